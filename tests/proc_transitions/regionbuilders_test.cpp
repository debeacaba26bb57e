// The region builders of the transition painters, probed from their layouts: bars along both axes in
// every mode, shreds and speckles beyond their random jitter, the chance of each speckle, and the
// polygon builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "ieregions.h"

namespace {

// Owns a region for one check.
struct Region {
  HRGN h;
  explicit Region(HRGN r) : h(r) {}
  ~Region() {
    if (h) DeleteObject(h);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  bool In(int x, int y) const { return h && PtInRegion(h, x, y) != 0; }
};

struct Probe {
  int x, y;
  bool in;
};

struct Case {
  const char* what;
  std::function<HRGN(TIERandom&)> make;
  std::vector<Probe> probes;
};

// A frame of 400 x 300: bars 7 thick (300 div 50 + 1), shreds 2 thick with no remainder, shred jitter
// of 40 columns (30 rows) either side of an extent short of the frame, speckle cells 2 wide within 40
// columns (30 rows) ahead of the solid part.
const int W = 400, H = 300;
auto Bars(int X, int Y, int hm, int vm) {
  return [=](TIERandom&) { return CreateBarsRegion(X, Y, W, H, hm, vm); };
}
auto Shreds(int X, int Y, int hm, int vm) {
  return [=](TIERandom& rng) { return CreateShreddedRegion(X, Y, W, H, hm, vm, rng); };
}
auto Speckles(int X, int Y, int hm, int vm) {
  return [=](TIERandom& rng) { return CreateSpeckledRegion(X, Y, W, H, hm, vm, rng); };
}

const Case kCases[] = {
    // bars across rows: first phase the even bands [0, 7), [14, 21), ...; past the frame (X 500) the
    // odd bands [7, 14), ... take their part and the even bands are whole
    {"bars rows mode 2", Bars(100, 0, 2, 0), {{50, 3, true}, {99, 14, true}, {150, 3, false}, {50, 10, false}}},
    {"bars rows mode 2 second phase", Bars(500, 0, 2, 0),
     {{399, 0, true}, {50, 10, true}, {150, 14, true}, {150, 10, false}}},
    {"bars rows mode 3", Bars(100, 0, 3, 0),
     {{350, 3, true}, {50, 10, true}, {350, 10, false}, {50, 3, false}, {200, 3, false}}},
    {"bars rows mode 3 second phase", Bars(500, 0, 3, 0),
     {{200, 3, true}, {200, 10, false}, {50, 10, false}, {350, 10, false}}},
    {"bars rows mode 4", Bars(100, 0, 4, 0), {{50, 3, true}, {350, 3, false}, {50, 10, false}}},
    {"bars rows mode 4 second phase", Bars(500, 0, 4, 0), {{350, 10, true}, {50, 3, true}, {50, 10, false}}},
    {"bars rows mode 5", Bars(100, 0, 5, 0), {{350, 3, true}, {50, 3, false}, {350, 10, false}}},
    {"bars rows mode 5 second phase", Bars(500, 0, 5, 0), {{50, 10, true}, {350, 3, true}, {350, 10, false}}},
    // bars across columns: bottom (1), top (2), both (3), top then bottom (4), bottom then top (5)
    {"bars columns mode 1", Bars(0, 100, 0, 1), {{3, 250, true}, {3, 150, false}, {10, 250, false}}},
    {"bars columns mode 1 second phase", Bars(0, 400, 0, 1),
     {{3, 50, true}, {10, 250, true}, {10, 150, false}}},
    {"bars columns mode 2", Bars(0, 100, 0, 2), {{3, 50, true}, {3, 150, false}, {10, 50, false}}},
    {"bars columns mode 2 second phase", Bars(0, 400, 0, 2),
     {{10, 50, true}, {3, 250, true}, {10, 150, false}}},
    {"bars columns mode 3", Bars(0, 100, 0, 3),
     {{3, 250, true}, {10, 50, true}, {3, 50, false}, {10, 250, false}, {3, 150, false}}},
    {"bars columns mode 3 second phase", Bars(0, 400, 0, 3), {{3, 150, true}, {10, 150, false}, {10, 50, false}}},
    {"bars columns mode 4", Bars(0, 100, 0, 4), {{3, 50, true}, {3, 150, false}, {10, 50, false}}},
    {"bars columns mode 4 second phase", Bars(0, 400, 0, 4), {{10, 250, true}, {10, 150, false}, {3, 150, true}}},
    {"bars columns mode 5", Bars(0, 100, 0, 5), {{3, 250, true}, {3, 150, false}, {10, 250, false}}},
    {"bars columns mode 5 second phase", Bars(0, 400, 0, 5), {{10, 50, true}, {10, 150, false}, {3, 150, true}}},
    // both axes: the union
    {"bars rows and columns", Bars(100, 100, 2, 1),
     {{50, 3, true}, {3, 250, true}, {52, 10, false}, {150, 3, false}, {3, 150, false}}},

    // shreds at an extent of 200 columns (150 rows): jagged within 40 (30) of it
    {"shreds rows mode 1", Shreds(200, 0, 1, 0), {{250, 50, true}, {399, 299, true}, {150, 50, false}}},
    {"shreds rows mode 3", Shreds(200, 0, 3, 0),
     {{200, 50, true}, {130, 50, true}, {270, 50, true}, {70, 50, false}, {330, 50, false}}},
    {"shreds rows mode 4", Shreds(200, 0, 4, 0),
     {{50, 50, true}, {350, 50, true}, {200, 50, false}, {130, 50, false}, {270, 50, false}}},
    {"shreds columns mode 1", Shreds(0, 150, 0, 1), {{50, 200, true}, {50, 100, false}}},
    {"shreds columns mode 2", Shreds(0, 150, 0, 2), {{50, 100, true}, {50, 200, false}}},
    {"shreds columns mode 3", Shreds(0, 150, 0, 3),
     {{50, 150, true}, {50, 100, true}, {50, 200, true}, {50, 50, false}, {50, 250, false}}},
    {"shreds columns mode 4", Shreds(0, 150, 0, 4), {{50, 30, true}, {50, 270, true}, {50, 150, false}}},
    // at the frame size the jitter is 0: exactly half of it from each side
    {"shreds rows mode 4 exact", Shreds(400, 0, 4, 0), {{0, 7, true}, {399, 7, true}, {199, 0, true}, {200, 299, true}}},
    {"shreds columns mode 3 exact", Shreds(0, 300, 0, 3), {{0, 0, true}, {399, 299, true}, {7, 150, true}}},

    // speckles: the solid part and the two cells next to it always; nothing beyond 40 (30)
    {"speckles rows mode 1", Speckles(100, 0, 1, 0),
     {{350, 50, true}, {297, 50, true}, {296, 51, true}, {250, 50, false}, {150, 50, false}}},
    {"speckles columns mode 1", Speckles(0, 100, 0, 1),
     {{50, 250, true}, {50, 197, true}, {50, 160, false}, {50, 100, false}}},
    {"speckles columns mode 2", Speckles(0, 100, 0, 2),
     {{50, 50, true}, {50, 102, true}, {50, 140, false}, {50, 250, false}}},

    // polygons: (highest index + 1) div 2 points, filled by winding (a pentagram's centre is inside)
    {"square from coordinates",
     [](TIERandom&) {
       static const int c[] = {10, 10, 90, 10, 90, 90, 10, 90};
       return CreatePolygonFromCoords(c, 7);
     },
     {{50, 50, true}, {85, 85, true}, {5, 50, false}, {95, 50, false}}},
    {"an odd count drops the last number",
     [](TIERandom&) {
       static const int c[] = {10, 10, 90, 10, 90, 90, 10, 90};
       return CreatePolygonFromCoords(c, 6);
     },
     {{80, 20, true}, {20, 80, false}}},
    {"pentagram from coordinates",
     [](TIERandom&) {
       static const int c[] = {50, 10, 74, 82, 12, 38, 88, 38, 26, 82};
       return CreatePolygonFromCoords(c, 9);
     },
     {{50, 50, true}, {50, 20, true}, {20, 40, true}, {10, 10, false}, {50, 90, false}}},
    {"triangle", [](TIERandom&) { return CreateTriangleRegion(10, 10, 90, 10, 10, 90); },
     {{20, 20, true}, {45, 45, true}, {15, 80, true}, {80, 80, false}, {5, 5, false}}},
    {"triangle turned the other way", [](TIERandom&) { return CreateTriangleRegion(10, 90, 90, 10, 10, 10); },
     {{20, 20, true}, {45, 45, true}, {80, 80, false}}},
};
}  // namespace

TEST(RegionBuilders, CoverWhatTheirLayoutSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    for (uint32_t seed : {1u, 2u, 3u}) {
      TIERandom rng(seed);
      Region r(c.make(rng));
      ASSERT_NE(nullptr, r.h);
      for (const Probe& p : c.probes) EXPECT_EQ(p.in, r.In(p.x, p.y)) << "(" << p.x << ", " << p.y << ") seed " << seed;
    }
  }
}

// Shreds are bands of two rows, each of one jittered length within 40 columns of the extent, and the
// lengths differ from band to band. With an odd height each band is a row taller (the remainder of the
// height), so neighbouring bands overlap: the row they share shows the longer of the two.
TEST(RegionBuilders, ShredsAreBandsOfOneJitteredLength) {
  for (int h : {300, 301}) {
    SCOPED_TRACE(h);
    TIERandom rng(11);
    Region r(CreateShreddedRegion(200, 0, 400, h, 2, 0, rng));
    std::vector<int> length;
    for (int y = 0; y < h; ++y) {
      int x = 0;
      while (x < 400 && r.In(x, y)) ++x;
      ASSERT_GE(x, 160) << y;
      ASSERT_LT(x, 240) << y;
      length.push_back(x);
    }
    int changes = 0;
    for (int y = 1; y < h; ++y) changes += length[size_t(y)] != length[size_t(y - 1)];
    if (h == 300) {
      for (int y = 0; y < h; y += 2) EXPECT_EQ(length[size_t(y)], length[size_t(y + 1)]) << y;
    } else {
      for (int y = 2; y < h - 1; y += 2)
        EXPECT_EQ(std::max(length[size_t(y - 1)], length[size_t(y + 1)]), length[size_t(y)]) << y;
    }
    EXPECT_GT(changes, h / 4);  // a new length for most bands
    EXPECT_TRUE(r.In(0, h - 1));
  }
}

// Cell i ahead of the solid part is taken with chance 1 for i <= 2, 2 / i up to t = 15 (3 g / 4 c with
// g = 40, c = 2), and 1 / i beyond; rows step by half a cell, so a pixel shows when the cell of its own
// row or of the row above was taken: 1 - (1 - chance)^2.
TEST(RegionBuilders, SpeckleCellsAreTakenWithTheirChance) {
  const int kH = 2000, X = 100;
  TIERandom rng(2024);
  Region r(CreateSpeckledRegion(X, 0, 400, kH, 2, 0, rng));
  for (int i = 1; i <= 21; ++i) {
    const int x = X + 2 * i - 2;  // the first column of cell i
    int shown = 0;
    for (int y = 1; y < kH - 1; ++y) shown += r.In(x, y);
    const double chance = i > 20 ? 0 : i <= 2 ? 1 : i <= 15 ? 2.0 / i : 1.0 / i;
    const double expected = 1 - (1 - chance) * (1 - chance);
    EXPECT_NEAR(expected, double(shown) / (kH - 2), 0.05) << "cell " << i;
  }
  for (int y = 0; y < kH; y += 97) EXPECT_TRUE(r.In(X - 1, y)) << y;  // the solid part
}

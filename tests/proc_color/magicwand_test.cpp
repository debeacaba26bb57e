// Magic wand: the flood at tolerance 0 selects what PIL's ImageDraw.floodfill fills; the outline,
// filled again with TIEMask::FillPolygon, gives back that region with its holes filled, a pixel that
// the background reaches only through a corner counting as a hole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hostenv.h"
#include "iebitmap.h"
#include "iemagicwand.h"
#include "iemask.h"

namespace {

// Random blob images of three or four colours; for each, seeds and the image PIL fills from each
// seed with a colour the image does not hold. The last picture is wide and tall enough that a copy of
// it in a temporary file is read in many bands of rows, more than the first copies hold, and its last
// band is short.
const char kScript[] = R"PY(
import random
from PIL import Image, ImageDraw
random.seed(9)
for n in range(7):
    w, h = (random.randint(20, 60), random.randint(15, 45)) if n < 6 else (1500, 603)
    pal = [(random.randrange(10, 256), random.randrange(10, 256), random.randrange(10, 256)) for _ in range(random.randint(2, 4))]
    im = Image.new('RGB', (w, h), pal[0])
    px = im.load()
    for _ in range(w * h // 6):  # random walks of other colours make blobs, holes and pinches
        x, y, c = random.randrange(w), random.randrange(h), random.choice(pal)
        for _ in range(random.randint(1, 12)):
            px[x, y] = c
            x = min(w - 1, max(0, x + random.choice((-1, 0, 1))))
            y = min(h - 1, max(0, y + random.choice((-1, 0, 1))))
    im.save('blob%d.ppm' % n)
    for k in range(4):
        sx, sy = random.randrange(w), random.randrange(h)
        f = im.copy()
        ImageDraw.floodfill(f, (sx, sy), (1, 2, 3))
        f.save('blob%d_%d.ppm' % (n, k))
        print(n, k, sx, sy)
)PY";

// A binary PGM or PPM: its size and samples (one or three a pixel, top row first).
struct Pnm {
  int w = 0, h = 0, channels = 0;
  std::vector<unsigned char> samples;
};

bool ReadPnm(const std::string& name, Pnm& p) {
  std::vector<unsigned char> f;
  if (!tq::ReadFileBytes(tq::WorkFile(name), f)) return false;
  std::istringstream in(std::string(f.begin(), f.begin() + std::min<size_t>(f.size(), 40)));
  std::string magic;
  int maxval;
  in >> magic >> p.w >> p.h >> maxval;
  p.channels = magic == "P5" ? 1 : magic == "P6" ? 3 : 0;
  const size_t pos = size_t(in.tellg()) + 1, n = size_t(p.w) * p.h * p.channels;
  if (!p.channels || maxval != 255 || f.size() < pos + n) return false;
  p.samples.assign(f.begin() + pos, f.begin() + pos + n);
  return true;
}

// A PPM as an ie24RGB picture in memory.
bool ReadPpm(const std::string& name, TIEBitmap& bmp) {
  Pnm p;
  if (!ReadPnm(name, p) || p.channels != 3) return false;
  bmp.Allocate(p.w, p.h, ie24RGB);
  for (int y = 0, pos = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x, pos += 3)
      bmp.SetRGB(x, y, TIERGB{p.samples[size_t(pos) + 2], p.samples[size_t(pos) + 1], p.samples[size_t(pos)]});
  return true;
}

// The region (`in`) with its holes filled: every pixel that background pixels cannot reach from
// outside the image through pixel sides. The outline runs round the outside of the region's border,
// so a background pixel that meets the rest of the background only at corners is shut in.
std::vector<uint8_t> FillHoles(const std::function<bool(int, int)>& region, int w, int h) {
  std::vector<uint8_t> outside(size_t(w + 2) * (h + 2), 0);
  auto in = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && region(x, y); };
  std::vector<std::pair<int, int>> stack = {{-1, -1}};
  outside[0] = 1;
  static const int kSides[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    for (const auto& d : kSides) {
      int nx = x + d[0], ny = y + d[1];
      if (nx < -1 || ny < -1 || nx > w || ny > h || in(nx, ny)) continue;
      uint8_t& o = outside[size_t(ny + 1) * (w + 2) + nx + 1];
      if (!o) { o = 1; stack.push_back({nx, ny}); }
    }
  }
  std::vector<uint8_t> filled(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) filled[size_t(y) * w + x] = !outside[size_t(y + 1) * (w + 2) + x + 1];
  return filled;
}

TEST(MagicWand, MatchesPilFloodfillAndOutlineRefills) {
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("blobs.py"), kScript, sizeof kScript - 1));
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 blobs.py", &out), 0) << out;
  std::istringstream in(out);
  int n, k, sx, sy, cases = 0;
  while (in >> n >> k >> sx >> sy) {
    SCOPED_TRACE("blob" + std::to_string(n) + "_" + std::to_string(k));
    ++cases;
    TIEBitmap src, filled;
    ASSERT_TRUE(ReadPpm("blob" + std::to_string(n) + ".ppm", src));
    ASSERT_TRUE(ReadPpm("blob" + std::to_string(n) + "_" + std::to_string(k) + ".ppm", filled));
    const int w = src.GetImageWidth(), h = src.GetImageHeight();
    TIEMask mask;
    ASSERT_TRUE(mask.Allocate(w, h, 1));
    ASSERT_TRUE(IEMagicWandFill(&src, sx, sy, 255, &mask, 0, false));
    int diff = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        TIERGB p = filled.GetRGB(x, y);
        bool pil = p.r == 1 && p.g == 2 && p.b == 3;
        diff += pil != mask.IsSelected(x, y);
      }
    EXPECT_EQ(diff, 0);
    // the same picture kept in a temporary file, read by bands of rows, selects the same pixels
    TIEBitmap onDisk;
    onDisk.SetMemoryThreshold(0);
    ASSERT_TRUE(onDisk.Allocate(w, h, ie24RGB));
    ASSERT_EQ(onDisk.GetLocation(), ieTempFile);
    for (int y = 0; y < h; ++y) std::memcpy(onDisk.GetRowAddress(y), src.GetRowAddress(y), size_t(w) * 3);
    TIEMask fromDisk;
    ASSERT_TRUE(fromDisk.Allocate(w, h, 1));
    ASSERT_TRUE(IEMagicWandFill(&onDisk, sx, sy, 255, &fromDisk, 0, false));
    diff = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) diff += mask.IsSelected(x, y) != fromDisk.IsSelected(x, y);
    EXPECT_EQ(diff, 0);

    std::vector<POINT> outline = IEMagicWandOutline(&src, sx, sy, 0, false);
    ASSERT_GE(outline.size(), 8u);
    TIEMask refill;
    ASSERT_TRUE(refill.Allocate(w, h, 8));
    refill.FillPolygon(255, outline.data(), int(outline.size()));
    // the region PIL filled, its holes filled
    const std::vector<uint8_t> want = FillHoles(
        [&](int x, int y) {
          TIERGB p = filled.GetRGB(x, y);
          return p.r == 1 && p.g == 2 && p.b == 3;
        },
        w, h);
    diff = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) diff += bool(want[size_t(y) * w + x]) != refill.IsSelected(x, y);
    EXPECT_EQ(diff, 0);
  }
  EXPECT_EQ(cases, 28);
}

// Pictures of one grey level out of two, of three grey levels and of three colours, with floods that
// PIL fills (a seed on the first level at tolerance 0, then a random seed at the picture's tolerance),
// each marking its region with a value the picture does not hold.
const char kFormatsScript[] = R"PY(
import random
from PIL import Image, ImageDraw
random.seed(4)
w, h = 300, 1200
kinds = [('bilevel', 'L', [0, 255], 128, 0), ('grey', 'L', [30, 90, 140], 255, 60),
         ('colour', 'RGB', [(200, 40, 90), (30, 180, 60), (90, 90, 250)], (1, 2, 3), 0)]
for name, mode, levels, mark, thresh in kinds:
    im = Image.new(mode, (w, h), levels[0])
    px = im.load()
    for _ in range(w * h // 6):
        x, y, c = random.randrange(w), random.randrange(h), random.choice(levels)
        for _ in range(random.randint(1, 12)):
            px[x, y] = c
            x = min(w - 1, max(0, x + random.choice((-1, 0, 1))))
            y = min(h - 1, max(0, y + random.choice((-1, 0, 1))))
    im.save(name + '.pnm')
    first = next((x, y) for y in range(h) for x in range(w) if px[x, y] == levels[0])
    for k, (seed, t) in enumerate([(first, 0), ((random.randrange(w), random.randrange(h)), thresh)]):
        f = im.copy()
        ImageDraw.floodfill(f, seed, mark, thresh=t)
        f.save('%s_%d.pnm' % (name, k))
        print(name, k, seed[0], seed[1], t)
)PY";

// Row y of the picture in `format`, every sample v stored as that format holds the grey or colour v.
void FormatRow(const Pnm& p, int y, TIEPixelFormat format, std::vector<uint8_t>& row) {
  std::fill(row.begin(), row.end(), 0);
  for (int x = 0; x < p.w; ++x) {
    const unsigned char* s = &p.samples[(size_t(y) * p.w + x) * p.channels];
    const uint8_t r = s[0], g = s[p.channels == 3 ? 1 : 0], b = s[p.channels == 3 ? 2 : 0];
    switch (format) {
      case ie1g: IESetBit(row.data(), x, r == 255); break;
      case ie8g: row[size_t(x)] = r; break;
      case ie16g: row[2 * size_t(x)] = r; row[2 * size_t(x) + 1] = r; break;  // r * 257, little-endian
      case ie32RGB: row[4 * size_t(x)] = b; row[4 * size_t(x) + 1] = g; row[4 * size_t(x) + 2] = r; break;
      case ieRGB48: {
        const uint8_t c[3] = {r, g, b};
        for (int i = 0; i < 3; ++i) row[6 * size_t(x) + 2 * i] = row[6 * size_t(x) + 2 * i + 1] = c[i];
        break;
      }
      default: break;
    }
  }
}

// Each pixel format the wand reads selects what PIL fills, from a picture in memory and from the same
// picture kept in a temporary file; but for the 1-bit one, whose rows all fit one read, the file's
// rows span more bands than the wand keeps copies of.
TEST(MagicWand, EveryPixelFormatSelectsAlikeInMemoryAndInATemporaryFile) {
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("formats.py"), kFormatsScript, sizeof kFormatsScript - 1));
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 formats.py", &out), 0) << out;
  struct Flood { std::string picture; int k, x, y, tolerance; };
  std::vector<Flood> floods;
  std::istringstream in(out);
  for (Flood f; in >> f.picture >> f.k >> f.x >> f.y >> f.tolerance;) floods.push_back(f);
  ASSERT_EQ(floods.size(), 6u);
  struct Case { const char* name; TIEPixelFormat format; const char* picture; };
  const Case kCases[] = {
      {"1-bit", ie1g, "bilevel"}, {"8-bit grey", ie8g, "grey"}, {"16-bit grey", ie16g, "grey"},
      {"32-bit", ie32RGB, "colour"}, {"48-bit", ieRGB48, "colour"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pnm src;
    ASSERT_TRUE(ReadPnm(std::string(c.picture) + ".pnm", src));
    TIEBitmap inMemory, onDisk;
    onDisk.SetMemoryThreshold(0);
    ASSERT_TRUE(inMemory.Allocate(src.w, src.h, c.format));
    ASSERT_TRUE(onDisk.Allocate(src.w, src.h, c.format));
    ASSERT_EQ(inMemory.GetLocation(), ieMemory);
    ASSERT_EQ(onDisk.GetLocation(), ieTempFile);
    std::vector<uint8_t> row(size_t(inMemory.GetRowLength()));
    for (int y = 0; y < src.h; ++y) {
      FormatRow(src, y, c.format, row);
      std::memcpy(inMemory.GetRowAddress(y), row.data(), row.size());
      std::memcpy(onDisk.GetRowAddress(y), row.data(), row.size());
    }
    for (const Flood& f : floods) {
      if (f.picture != c.picture) continue;
      SCOPED_TRACE("flood " + std::to_string(f.k));
      Pnm filled;
      ASSERT_TRUE(ReadPnm(f.picture + "_" + std::to_string(f.k) + ".pnm", filled));
      auto marked = [&](int x, int y) {
        const unsigned char* s = &filled.samples[(size_t(y) * src.w + x) * src.channels];
        return src.channels == 1 ? s[0] == (f.picture == "bilevel" ? 128 : 255) : s[0] == 1 && s[1] == 2 && s[2] == 3;
      };
      for (TIEBitmap* picture : {&inMemory, &onDisk}) {
        TIEMask mask;
        ASSERT_TRUE(mask.Allocate(src.w, src.h, 1));
        ASSERT_TRUE(IEMagicWandFill(picture, f.x, f.y, 255, &mask, f.tolerance, false));
        int selected = 0, diff = 0;
        for (int y = 0; y < src.h; ++y)
          for (int x = 0; x < src.w; ++x) {
            selected += mask.IsSelected(x, y);
            diff += marked(x, y) != mask.IsSelected(x, y);
          }
        EXPECT_EQ(diff, 0) << (picture == &onDisk ? "temporary file" : "memory");
        EXPECT_GT(selected, 0);
      }
    }
  }
}

// The outline's points for small regions, worked out by hand on the grid four times finer: a point
// where the walk turns, two at an outer corner (before and after the diagonal step round it), one at
// an inner corner; the start is the border nearest the top-left corner of the region's box and comes
// only once. The region is drawn in '#' on black, the seed on its first '#'.
TEST(MagicWand, OutlinePoints) {
  struct Case {
    const char* name;
    std::vector<const char*> rows;
    bool dilate;
    std::vector<POINT> points;
  };
  const Case kCases[] = {
      {"one pixel", {"...", ".#."}, false, {{1, 1}, {2, 1}, {2, 1}, {2, 2}, {2, 2}, {1, 2}, {1, 2}, {1, 1}}},
      // grown only within the flood's box, which is the pixel itself
      {"one pixel grown", {"...", ".#."}, true, {{1, 1}, {2, 1}, {2, 1}, {2, 2}, {2, 2}, {1, 2}, {1, 2}, {1, 1}}},
      {"an L", {"#..", "#..", "###"}, false,
       {{0, 0}, {1, 0}, {1, 0}, {1, 2}, {3, 2}, {3, 2}, {3, 3}, {3, 3}, {0, 3}, {0, 3}, {0, 0}}},
      // (4, 1) is shut in: the region meets itself at its top-left corner, and the outline passes
      // that corner on the outside, so the pixel lies inside
      {"a pixel shut in at a corner", {"....##", "..##.#", "...###"}, false,
       {{2, 1}, {4, 1}, {4, 0}, {4, 0}, {6, 0}, {6, 0}, {6, 3}, {6, 3}, {3, 3}, {3, 3}, {3, 2}, {2, 2}, {2, 2},
        {2, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int w = int(std::strlen(c.rows[0])), h = int(c.rows.size());
    TIEBitmap bmp(w, h, ie24RGB);
    bmp.Fill(0);
    int sx = -1, sy = -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (c.rows[size_t(y)][x] == '#') {
          bmp.SetRGB(x, y, TIERGB{9, 9, 9});
          if (sx < 0) sx = x, sy = y;
        }
    const std::vector<POINT> pts = IEMagicWandOutline(&bmp, sx, sy, 0, c.dilate);
    ASSERT_EQ(pts.size(), c.points.size());
    for (size_t i = 0; i < pts.size(); ++i) {
      EXPECT_EQ(pts[i].x, c.points[i].x) << i;
      EXPECT_EQ(pts[i].y, c.points[i].y) << i;
    }
  }
}

TEST(MagicWand, SmallCases) {
  TIEBitmap bmp(5, 4, ie24RGB);
  bmp.Fill(0);
  bmp.SetRGB(2, 1, TIERGB{9, 9, 9});
  bmp.SetRGB(3, 2, TIERGB{9, 9, 9});  // touches (2, 1) only at a corner

  EXPECT_TRUE(IEMagicWandOutline(&bmp, 5, 0, 0, false).empty());
  EXPECT_TRUE(IEMagicWandOutline(&bmp, 0, -1, 0, false).empty());

  TIEMask mask;
  ASSERT_TRUE(mask.Allocate(5, 4, 8));
  EXPECT_TRUE(IEMagicWandFill(&bmp, 2, 1, 200, &mask, 0, false));
  EXPECT_EQ(mask.GetPixel(2, 1), 200);
  EXPECT_EQ(mask.GetPixel(3, 2), 0);  // diagonal only
  // Tolerance 9 joins the black background with the two pixels.
  EXPECT_TRUE(IEMagicWandFill(&bmp, 0, 0, 100, &mask, 9, false));
  EXPECT_EQ(mask.GetPixel(3, 2), 100);

  // Dilated single pixel at the corner: 2 x 2 inside the image.
  TIEBitmap one(4, 4, ie24RGB);
  one.Fill(0);
  one.SetRGB(0, 0, TIERGB{1, 1, 1});
  TIEMask d;
  ASSERT_TRUE(d.Allocate(4, 4, 1));
  EXPECT_TRUE(IEMagicWandFill(&one, 0, 0, 1, &d, 0, true));
  int set = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) set += d.IsSelected(x, y);
  EXPECT_EQ(set, 4);
  EXPECT_TRUE(d.IsSelected(1, 1));
  EXPECT_EQ(IEMagicWandOutline(&one, 0, 0, 0, true).size(), 8u);

  // Similar colours: every matching pixel, connected or not; the seed is checked.
  TIEMask s;
  ASSERT_TRUE(s.Allocate(5, 4, 1));
  EXPECT_FALSE(IESelectSimilarColors(&bmp, 5, 0, 1, &s, 255));
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(IESelectSimilarColors(&bmp, 2, 1, 1, &s, 0));
  EXPECT_TRUE(s.IsSelected(3, 2));
  EXPECT_FALSE(s.IsSelected(0, 0));
  EXPECT_TRUE(IESelectSimilarColors(&bmp, 2, 1, 1, &s, 255));
  EXPECT_TRUE(s.CheckAllSet());
}

}  // namespace

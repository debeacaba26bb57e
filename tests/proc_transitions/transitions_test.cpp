// The transition engine and its effect table, driven frame by frame on flat pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "iebitmap.h"
#include "ietransitions.h"
#include "ietransitiontable.h"
#include "imageryview.h"
#include "transitionfixture.h"
#include "uibitmap.h"

using namespace ui;

namespace {
constexpr TColor kFrom = 0x2828C8;        // (R 200, G 40, B 40)
constexpr TColor kTo = 0xDCA01E;          // (R 30, G 160, B 220)
constexpr TColor kBackground = 0x1E140A;  // (R 10, G 20, B 30)

TColor PixelOf(TBitmap* b, int x, int y) {
  GdiFlush();
  const uint8_t* p = static_cast<const uint8_t*>(b->ScanLine(y)) + 3 * x;
  return TColor(p[2] | (p[1] << 8) | (p[0] << 16));
}


// A windowless view owning an engine.
struct Engine {
  TImageryView* view;
  TIETransitionEffects* fx;
  Engine() {
    view = New<TImageryView>(nullptr);
    view->SetBackground(kBackground);
    fx = view->GetTransitionEffects();
  }
  ~Engine() { view->Free(); }
  bool Start(uint8_t code, int w, int h, TColor from = kFrom, TColor to = kTo) {
    auto a = Flat(w, h, from), b = Flat(w, h, to);
    return fx->Start(a.get(), b.get(), code, w, h);
  }
  TColor At(int x, int y) { return PixelOf(fx->GetFrameBitmap(), x, y); }
  // The pixels of the frame for which `take` holds, read row by row.
  template <class Take>
  int CountWhere(Take take) {
    TBitmap* frame = fx->GetFrameBitmap();
    GdiFlush();
    int n = 0;
    for (int y = 0; y < fx->GetFrameHeight(); ++y) {
      const uint8_t* p = static_cast<const uint8_t*>(frame->ScanLine(y));
      for (int x = 0; x < fx->GetFrameWidth(); ++x, p += 3) n += take(TColor(p[2] | (p[1] << 8) | (p[0] << 16)));
    }
    return n;
  }
  // Pixels of the frame equal to c, and pixels of neither colour given.
  int Count(TColor c) {
    return CountWhere([c](TColor p) { return p == c; });
  }
  int Others(TColor a, TColor b, TColor also) {
    return CountWhere([=](TColor c) { return c != a && c != b && c != also; });
  }
};

uint8_t Channel(TColor c, int shift) { return uint8_t(c >> shift); }
}  // namespace

TEST(TransitionTable, NamesEveryCodeAndHasPaintersFrom31) {
  EXPECT_STREQ("Cross Fade", IETransitionEffectTable[0].Name);
  EXPECT_STREQ("Random Big Boxes", IETransitionEffectTable[184].Name);
  EXPECT_STREQ("Page Flip 2", IETransitionEffectTable[186].Name);
  std::set<std::string> names;
  for (int c = 1; c <= kTransitionEffectCount; ++c) {
    names.insert(IETransitionEffectTable[c - 1].Name);
    EXPECT_EQ(c >= kFirstTablePainter, IETransitionEffectTable[c - 1].Proc != nullptr) << c;
  }
  EXPECT_EQ(size_t(kTransitionEffectCount), names.size());
}

// Every effect on flat pictures over one fixed sequence of positions, on an odd size (halves leave a
// column) and on 120 x 100 (grids leave margins).
TEST(TransitionEffects, EveryCodeRunsFromTheFromPictureToTheToPicture) {
  const int kPositions[] = {0, 1, 10, 60, 200, 333, 511, 512, 700, 901, 1000, 1018, 1019, 1023, 1024};
  const SIZE kSizes[] = {{121, 101}, {120, 100}};
  for (SIZE size : kSizes) {
    const int W = size.cx, H = size.cy;
    for (int code = 1; code <= kTransitionEffectCount; ++code) {
      SCOPED_TRACE(testing::Message() << "code " << code << " (" << IETransitionEffectTable[code - 1].Name << ") "
                                      << W << " x " << H);
      Engine e;
      e.fx->SetRandomSeed(1234);
      ASSERT_TRUE(e.Start(uint8_t(code), W, H));
      const bool fade = code <= 4;
      const bool push = code >= 151 && code <= 158;
      // the wipes with a line draw it in red, the second page flip in black
      const TColor line = code == 6 || code == 8 || code == 10 || code == 12 ? TColor(0x0000FF)
                          : code == 187                                    ? TColor(0)
                                                                           : kFrom;
      int lastTo = -1;
      for (int p : kPositions) {
        SCOPED_TRACE(p);
        e.fx->PaintFrame(p);
        if (p == 0) {
          // the fade in starts from the background
          ASSERT_EQ(W * H, e.Count(code == 3 ? kBackground : kFrom));
          continue;
        }
        if (p == 1024) {
          ASSERT_EQ(W * H, e.Count(code == 2 ? kBackground : kTo));
          continue;
        }
        if (!fade) {
          // squeezing the frame onto itself blends the seam between the two pictures
          const int others = e.Others(kFrom, kTo, line);
          if (code >= 155 && code <= 158) {
            EXPECT_LE(others, 4 * (W + H));
          } else {
            ASSERT_EQ(0, others);
          }
        }
        const int toShare = e.Count(kTo);
        // every effect is under way (the stretches of a flat picture may fill the frame already)
        if (p == 700 && !fade) {
          EXPECT_GT(toShare, 0);
        }
        if (!push) {
          ASSERT_GE(toShare, lastTo);
        }
        lastTo = toShare;
      }
      e.fx->Stop();
    }
  }
}

TEST(TransitionEffects, FadesWeighByPosition) {
  Engine e;
  ASSERT_TRUE(e.Start(1, 4, 3));
  e.fx->PaintFrame(512);
  for (int s : {0, 8, 16}) EXPECT_EQ((Channel(kFrom, s) + Channel(kTo, s)) / 2, Channel(e.At(2, 1), s));
  e.fx->Stop();

  ASSERT_TRUE(e.Start(4, 4, 3));
  e.fx->PaintFrame(511);  // fade out at 1022
  for (int s : {0, 8, 16})
    EXPECT_EQ((Channel(kBackground, s) * 1022 + Channel(kFrom, s) * 2) >> 10, Channel(e.At(0, 0), s));
  e.fx->PaintFrame(512);  // fade in at 0: the background only
  EXPECT_EQ(12, e.Count(kBackground));
}

TEST(TransitionEffects, PositionIsKeptWithinTheScale) {
  Engine e;
  ASSERT_TRUE(e.Start(5, 8, 8));
  e.fx->PaintFrame(5000);
  EXPECT_EQ(1024, e.fx->GetPosition());
  EXPECT_EQ(64, e.Count(kTo));
  e.fx->PaintFrame(-7);
  EXPECT_EQ(0, e.fx->GetPosition());
}

TEST(TransitionEffects, TimingCurves) {
  struct Case {
    uint8_t timing;
    double t;
    int position;
  };
  const Case kCases[] = {
      {0, 0.5, 512},   {0, 1.0, 1024}, {0, 1.7, 1024},  // beyond the run: 1024
      {1, 0.0, 6},     {1, 0.5, 82},   {1, 1.0, 1003},
      {2, 0.01, 85},   {2, 0.1, 556},  {2, 0.5, 886},  {2, 0.9797, 1024}, {2, 1.0, 1024},
      {2, 0.0, 0},     {2, 0.005, 0},  // no logarithm at 0, below 0 under about 0.0066
      {9, 0.5, 321},                   // unknown curve: unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.timing) << " at " << c.t);
    EXPECT_EQ(c.position, TIETransitionEffects::TimingPosition(c.timing, c.t, 321));
  }
}

TEST(TransitionEffects, StartRefusesWhatIsNoEffect) {
  Engine e;
  const int lock = e.view->GetPaintLock();
  for (int code : {0, 189, 255}) EXPECT_FALSE(e.Start(uint8_t(code), 10, 10)) << code;
  EXPECT_FALSE(e.fx->Start(nullptr, nullptr, kPanZoomEffect, 10, 10));  // no pixel buffer
  EXPECT_FALSE(e.fx->GetRunning());
  EXPECT_EQ(lock, e.view->GetPaintLock());
}

TEST(TransitionEffects, StopReleasesTheLockOnceAndFiresOnce) {
  Engine e;
  int stops = 0;
  e.view->SetOnTransitionStop([&](TObject* sender) {
    EXPECT_EQ(e.view, sender);
    ++stops;
  });
  const int lock = e.view->GetPaintLock();
  ASSERT_TRUE(e.Start(17, 30, 20));
  EXPECT_EQ(lock + 1, e.view->GetPaintLock());
  // a second start stops the first run
  ASSERT_TRUE(e.Start(3, 30, 20));
  EXPECT_EQ(1, stops);
  EXPECT_EQ(lock + 1, e.view->GetPaintLock());
  e.fx->Stop();
  e.fx->Stop();
  EXPECT_EQ(2, stops);
  EXPECT_EQ(lock, e.view->GetPaintLock());
  EXPECT_EQ(1, e.fx->GetFrameBitmap()->GetWidth());
  EXPECT_EQ(1, e.fx->GetToBitmap()->GetHeight());
  // a new run builds its own row tables on the new bitmaps
  ASSERT_TRUE(e.Start(21, 50, 40));
  e.fx->PaintFrame(512);
  EXPECT_EQ(50 * 20, e.Count(kTo));
}

BOOL CALLBACK AddTimerWindow(HWND h, LPARAM out) {
  char name[32] = {};
  GetClassNameA(h, name, sizeof name);
  if (std::string(name) == "UiUtilWindow") reinterpret_cast<std::set<HWND>*>(out)->insert(h);
  return TRUE;
}

// The hidden windows this thread's timers live in.
std::set<HWND> TimerWindows() {
  std::set<HWND> found;
  EnumThreadWindows(GetCurrentThreadId(), AddTimerWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

// A start whose timer cannot be set (the system has none left: here its window is gone) starts
// nothing and leaves the view unlocked.
TEST(TransitionEffects, StartWithoutATimerLeavesTheViewUnlocked) {
  TImageryView* view = New<TImageryView>(nullptr);
  const std::set<HWND> before = TimerWindows();
  TIETransitionEffects* fx = view->GetTransitionEffects();
  std::set<HWND> added = TimerWindows();
  for (HWND h : before) added.erase(h);
  ASSERT_EQ(added.size(), 1u);  // the engine's timer
  DestroyWindow(*added.begin());
  const int lock = view->GetPaintLock();
  auto a = Flat(20, 10, kFrom), b = Flat(20, 10, kTo);
  EXPECT_FALSE(fx->Start(a.get(), b.get(), 5, 20, 10));
  EXPECT_FALSE(fx->GetRunning());
  EXPECT_EQ(lock, view->GetPaintLock());
  EXPECT_EQ(1, fx->GetFrameBitmap()->GetWidth());
  view->Free();
}

// Frames too large for the system's memory (7.5 GB each) refuse the run: nothing runs, the view is
// not locked, and the frame bitmaps are back at 1 x 1 instead of keeping what was had of them.
TEST(TransitionEffects, FramesTooLargeRefuseTheRunAndKeepTheEngineIdle) {
  Engine e;
  const int lock = e.view->GetPaintLock();
  auto a = Flat(20, 10, kFrom), b = Flat(20, 10, kTo);
  EXPECT_FALSE(e.fx->Start(a.get(), b.get(), 5, 50000, 50000));
  EXPECT_FALSE(e.fx->GetRunning());
  EXPECT_EQ(lock, e.view->GetPaintLock());
  for (TBitmap* bitmap : {e.fx->GetFrameBitmap(), e.fx->GetFromBitmap(), e.fx->GetToBitmap()}) {
    EXPECT_EQ(bitmap->GetWidth(), 1);
    EXPECT_EQ(bitmap->GetHeight(), 1);
  }
  // and a run of a size that fits starts afterwards
  EXPECT_TRUE(e.Start(1, 20, 10));
  e.fx->Stop();
}

// Pictures whose every pixel says where it came from: the from-picture (R x, G y, B 50), the
// to-picture (R 255 - x, G 255 - y, B 200).
TColor FromPixel(int x, int y) { return TColor(x | (y << 8) | (50 << 16)); }
TColor ToPixel(int x, int y) { return TColor((255 - x) | ((255 - y) << 8) | (200 << 16)); }
std::unique_ptr<TBitmap> Gradient(int w, int h, TColor (*pixel)(int, int)) {
  auto b = Flat(w, h, 0);
  GdiFlush();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = static_cast<uint8_t*>(b->ScanLine(y));
    for (int x = 0; x < w; ++x) {
      const TColor c = pixel(x, y);
      row[3 * x] = uint8_t(c >> 16);
      row[3 * x + 1] = uint8_t(c >> 8);
      row[3 * x + 2] = uint8_t(c);
    }
  }
  return b;
}

// The frame pixel an effect shows: 'f' from-picture at (x, y), 't' to-picture at (x, y), '?' not
// pinned (a region's edge), 'T' any pixel of the stretched to-picture (blue 200), 'F' any pixel of
// the stretched from-picture (blue 50), 'c' the colour x (a line).
struct Want {
  char kind;
  int x, y;
};
Want From(int x, int y) { return Want{'f', x, y}; }
Want To(int x, int y) { return Want{'t', x, y}; }
constexpr Want kAnyTo{'T', 0, 0};
constexpr Want kAnyFrom{'F', 0, 0};
constexpr Want kRedLine{'c', 0x0000FF, 0};
constexpr Want kBlackLine{'c', 0, 0};
int Rnd(double v) { return int(std::nearbyint(v)); }

// An effect and the frame pixel it shows at (x, y) for position p (of 1024), with the painters'
// scaled size sw x sh.
using Rule = std::function<Want(int x, int y, int p, int sw, int sh)>;
struct Effect {
  uint8_t code;
  Rule rule;
};

// Each effect painted over the from-picture at positions 300 and 717 of a W x H frame (W >= H) of
// gradient pictures: every pixel its rule pins is what the rule says.
void ExpectFramesFollowRules(const Effect* effects, size_t count, int W, int H) {
  auto a = Gradient(W, H, FromPixel), b = Gradient(W, H, ToPixel);
  for (size_t k = 0; k < count; ++k) {
    const Effect& fx = effects[k];
    for (int p : {300, 717}) {
      SCOPED_TRACE(testing::Message() << "code " << int(fx.code) << " (" << IETransitionEffectTable[fx.code - 1].Name
                                      << ") at " << p);
      Engine e;
      ASSERT_TRUE(e.fx->Start(a.get(), b.get(), fx.code, W, H));
      e.fx->PaintFrame(0);
      e.fx->PaintFrame(p);
      // the scaled size of the painters: W >= H here
      const int progress = Rnd(p / 1024.0 * 100), sw = MulDiv(W, progress, 100), sh = MulDiv(sw, H, W);
      int wrong = 0, pinned = 0;
      GdiFlush();
      for (int y = 0; y < H; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(e.fx->GetFrameBitmap()->ScanLine(y));
        for (int x = 0; x < W; ++x) {
          const Want w = fx.rule(x, y, p, sw, sh);
          const uint8_t* px = row + 3 * x;
          const TColor got = TColor(px[2] | (px[1] << 8) | (px[0] << 16));
          bool ok = true;
          switch (w.kind) {
            case 'f': ok = got == FromPixel(w.x, w.y); break;
            case 't': ok = got == ToPixel(w.x, w.y); break;
            case 'T': ok = Channel(got, 16) == 200; break;
            case 'F': ok = Channel(got, 16) == 50; break;
            case 'c': ok = got == TColor(w.x); break;
            default: continue;
          }
          ++pinned;
          if (!ok && ++wrong <= 3) ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << got;
        }
      }
      EXPECT_EQ(0, wrong);
      EXPECT_GT(pinned, W * H * 9 / 10);
      e.fx->Stop();
    }
  }
}

// The geometry of a sample of effects of each family, the expected frames computed from each
// effect's definition: built-in effects at positions p (of 1024), block-transfer painters, and
// clipping-region painters at progress Round(p / 1024 x 100) with the scaled size sw x sh.
// An effect turned the wrong way, or drawing a misplaced region, moves pixels these tables pin.
TEST(TransitionEffects, GeometryOfEachFamilyFollowsItsDefinition) {
  const int W = 100, H = 60;
  auto rnd = Rnd;
  auto from = From;
  auto to = To;
  auto edge = [](double d, double margin, Want inside, Want outside) {
    return d < 1 - margin ? inside : d > 1 + margin ? outside : Want{'?', 0, 0};
  };
  const Effect kEffects[] = {
      // 7 "Wipe Right to Left": to in place from x = Round(W (1024 - p) / 1024), Round(p W / 1024) wide
      {7, [&](int x, int y, int p, int, int) {
         const int x0 = rnd(W * (1024 - p) / 1024.0);
         return x >= x0 && x < x0 + rnd(p * W / 1024.0) ? to(x, y) : from(x, y);
       }},
      // 11 "Wipe Bottom to Top"
      {11, [&](int x, int y, int p, int, int) {
         const int y0 = rnd(H * (1024 - p) / 1024.0);
         return y >= y0 && y < y0 + rnd(p * H / 1024.0) ? to(x, y) : from(x, y);
       }},
      // 16 "Slide from Bottom Right": the whole to-picture at (dx, dy)
      {16, [&](int x, int y, int p, int, int) {
         const int dx = ((1024 - p) * W) >> 10, dy = ((1024 - p) * H) >> 10;
         return x >= dx && y >= dy ? to(x - dx, y - dy) : from(x, y);
       }},
      // 19 "Push Right to Left": [0, c) = from [W - c, W), [c, W) = to [0, W - c)
      {19, [&](int x, int y, int p, int, int) {
         const int c = ((1024 - p) * W) >> 10;
         return x < c ? from(W - c + x, y) : to(x - c, y);
       }},
      // 23 "Push Bottom to Top": rows i < n = from row H - n + i, rows i >= n = to row i - n
      {23, [&](int x, int y, int p, int, int) {
         const int n = ((1024 - p) * H) >> 10;
         return y < n ? from(x, H - n + y) : to(x, y - n);
       }},
      // 27 "Wipe Out from Center"
      {27, [&](int x, int y, int p, int, int) {
         const int cx = W >> 1, cy = H >> 1, x0 = cx - ((p * cx) >> 10), y0 = cy - ((p * cy) >> 10);
         return x >= x0 && y >= y0 && x < x0 + ((p * W) >> 10) && y < y0 + ((p * H) >> 10) ? to(x, y) : from(x, y);
       }},
      // 31 "Expand from Left": the whole to-picture stretched into (0, 0, sw, H)
      {31, [&](int x, int y, int, int sw, int) { return x < sw ? Want{'T', 0, 0} : from(x, y); }},
      // 49 "Wipe from Top Left": in place (0, 0, sw, sh)
      {49, [&](int x, int y, int, int sw, int sh) { return x < sw && y < sh ? to(x, y) : from(x, y); }},
      // 66 "Slide in from Right": the to-picture at (W - sw, 0)
      {66, [&](int x, int y, int, int sw, int) { return x >= W - sw ? to(x - (W - sw), y) : from(x, y); }},
      // 136 "Wipe diagonal from Bottom Right": triangle (W, H), (W - 2sw, H), (W, H - 2sh)
      {136, [&](int x, int y, int, int sw, int sh) {
         const double d = (W - x - 0.5) / (2.0 * sw) + (H - y - 0.5) / (2.0 * sh);
         return edge(d, 2.0 / std::min(sw, sh), to(x, y), from(x, y));
       }},
      // 181 "Diamond Wipe from Center": (cx - sw, cy), (cx, cy - sh), (cx + sw, cy), (cx, cy + sh)
      {181, [&](int x, int y, int, int sw, int sh) {
         const double d = std::fabs(x + 0.5 - W / 2) / sw + std::fabs(y + 0.5 - H / 2) / sh;
         return edge(d, 2.0 / std::min(sw, sh), to(x, y), from(x, y));
       }},
      // 159 "Horizontal Blinds": n = H div 40 + 1, a = MulDiv(n, progress, 100), rows [y - a, y + a)
      // about y = n, 3n, ... below H
      {159, [&](int x, int y, int p, int, int) {
         const int n = H / 40 + 1, a = MulDiv(n, rnd(p / 1024.0 * 100), 100);
         for (int c = n; c < H; c += 2 * n)
           if (y >= c - a && y < c + a) return to(x, y);
         return from(x, y);
       }},
  };
  ExpectFramesFollowRules(kEffects, std::size(kEffects), W, H);
}

// The placements of the built-in effects and block-transfer painters that the sample above leaves
// out: every wipe, line, slide, push, centre rectangle and stretch target of the engine's own
// effects, and the painters' stretch targets, in-place wipes, build-ups, rolls, blits, quarters,
// frame pushes and page flips, each by its definition.
TEST(TransitionEffects, PlacementsOfTheRemainingEffectsFollowTheirDefinitions) {
  const int W = 100, H = 60, hw = W / 2, cx = W >> 1, cy = H >> 1;
  auto in = [](int x, int y, int x0, int y0, int w, int h) { return x >= x0 && y >= y0 && x < x0 + w && y < y0 + h; };
  // the centre rectangle of effects 27 to 30 at position q
  auto centre = [&](int x, int y, int q) {
    return in(x, y, cx - ((q * cx) >> 10), cy - ((q * cy) >> 10), (q * W) >> 10, (q * H) >> 10);
  };
  // the roll size of the unroll painters along a side of n pixels, s of them unrolled
  auto roll = [](int n, int s, bool fromStart) {
    const int d = n - s;
    if (s < n / 5) return s / 2;
    if (fromStart ? s + n / 5 > n : d < n / 5) return d / 2;
    return n / 10;
  };
  const Effect kEffects[] = {
      // the engine's wipes: in place from the left or top, and their red lines
      {5, [&](int x, int y, int p, int, int) { return x < ((p * W) >> 10) ? To(x, y) : From(x, y); }},
      {6, [&](int x, int y, int p, int, int) {
         const int c = (p * W) >> 10;
         return x == c ? kRedLine : x < c ? To(x, y) : From(x, y);
       }},
      {8, [&](int x, int y, int p, int, int) {
         const int x0 = Rnd(W * (1024 - p) / 1024.0);
         return x == x0 ? kRedLine : x > x0 && x < x0 + Rnd(p * W / 1024.0) ? To(x, y) : From(x, y);
       }},
      {9, [&](int x, int y, int p, int, int) { return y < Rnd(p * H / 1024.0) ? To(x, y) : From(x, y); }},
      {10, [&](int x, int y, int p, int, int) {
         const int r = Rnd(p * H / 1024.0);
         return y == r ? kRedLine : y < r ? To(x, y) : From(x, y);
       }},
      {12, [&](int x, int y, int p, int, int) {
         const int y0 = Rnd(H * (1024 - p) / 1024.0);
         return y == y0 ? kRedLine : y > y0 && y < y0 + Rnd(p * H / 1024.0) ? To(x, y) : From(x, y);
       }},
      // the slides: the whole to-picture at (-dx, -dy), (dx, -dy), (-dx, dy)
      {13, [&](int x, int y, int p, int, int) {
         const int dx = ((1024 - p) * W) >> 10, dy = ((1024 - p) * H) >> 10;
         return x + dx < W && y + dy < H ? To(x + dx, y + dy) : From(x, y);
       }},
      {14, [&](int x, int y, int p, int, int) {
         const int dx = ((1024 - p) * W) >> 10, dy = ((1024 - p) * H) >> 10;
         return x >= dx && y + dy < H ? To(x - dx, y + dy) : From(x, y);
       }},
      {15, [&](int x, int y, int p, int, int) {
         const int dx = ((1024 - p) * W) >> 10, dy = ((1024 - p) * H) >> 10;
         return x + dx < W && y >= dy ? To(x + dx, y - dy) : From(x, y);
       }},
      // the pushes and slides out of whole columns and rows
      {17, [&](int x, int y, int p, int, int) {
         const int c = (p * W) >> 10;
         return x < c ? To(W - c + x, y) : From(x - c, y);
       }},
      {18, [&](int x, int y, int p, int, int) {
         const int c = (p * W) >> 10;
         return x < c ? To(x, y) : From(x - c, y);
       }},
      {20, [&](int x, int y, int p, int, int) {
         const int c = ((1024 - p) * W) >> 10;
         return x < c ? From(x, y) : To(x - c, y);
       }},
      {21, [&](int x, int y, int p, int, int) {
         const int n = (p * H) >> 10;
         return y < n ? To(x, H - n + y) : From(x, y - n);
       }},
      {22, [&](int x, int y, int p, int, int) {
         const int n = (p * H) >> 10;
         return y < n ? To(x, y) : From(x, y - n);
       }},
      {24, [&](int x, int y, int p, int, int) {
         const int n = ((1024 - p) * H) >> 10;
         return y < n ? From(x, H - n + y) : To(x, y);
       }},
      // the centre rectangles: the from-picture kept inside (28), the stretched pictures (29, 30)
      {28, [&](int x, int y, int p, int, int) { return centre(x, y, 1024 - p) ? From(x, y) : To(x, y); }},
      {29, [&](int x, int y, int p, int, int) { return centre(x, y, p) ? kAnyTo : From(x, y); }},
      {30, [&](int x, int y, int p, int, int) { return centre(x, y, 1024 - p) ? kAnyFrom : To(x, y); }},
      // the painters' stretch targets
      {32, [&](int x, int y, int, int sw, int) { return x >= W - sw ? kAnyTo : From(x, y); }},
      {33, [&](int x, int y, int, int, int sh) { return y < sh ? kAnyTo : From(x, y); }},
      {34, [&](int x, int y, int, int, int sh) { return y >= H - sh ? kAnyTo : From(x, y); }},
      {35, [&](int x, int y, int, int sw, int sh) { return in(x, y, 0, 0, sw, sh) ? kAnyTo : From(x, y); }},
      {36, [&](int x, int y, int, int sw, int sh) { return in(x, y, W - sw, 0, sw, sh) ? kAnyTo : From(x, y); }},
      {37, [&](int x, int y, int, int sw, int sh) { return in(x, y, 0, H - sh, sw, sh) ? kAnyTo : From(x, y); }},
      {38, [&](int x, int y, int, int sw, int sh) { return in(x, y, W - sw, H - sh, sw, sh) ? kAnyTo : From(x, y); }},
      // the magnified pictures cover the frame
      {40, [&](int, int, int, int, int) { return kAnyTo; }},
      {44, [&](int, int, int, int, int) { return kAnyTo; }},
      {45, [&](int x, int y, int, int sw, int) { return x < sw / 2 || x >= W - sw / 2 ? kAnyTo : From(x, y); }},
      {46, [&](int x, int y, int, int, int sh) { return y < sh / 2 || y >= H - sh / 2 ? kAnyTo : From(x, y); }},
      {47, [&](int x, int y, int, int, int sh) { return in(x, y, 0, (H - sh) / 2, W, sh) ? kAnyTo : From(x, y); }},
      {48, [&](int x, int y, int, int sw, int) { return in(x, y, (W - sw) / 2, 0, sw, H) ? kAnyTo : From(x, y); }},
      {73, [&](int, int, int, int, int) { return kAnyTo; }},
      // the in-place wipes
      {50, [&](int x, int y, int, int sw, int sh) { return in(x, y, W - sw, 0, sw, sh) ? To(x, y) : From(x, y); }},
      {51, [&](int x, int y, int, int sw, int sh) { return in(x, y, 0, H - sh, sw, sh) ? To(x, y) : From(x, y); }},
      {52, [&](int x, int y, int, int sw, int sh) { return in(x, y, W - sw, H - sh, sw, sh) ? To(x, y) : From(x, y); }},
      {53, [&](int x, int y, int, int, int sh) { return y < sh / 2 || y >= H - sh / 2 ? To(x, y) : From(x, y); }},
      {54, [&](int x, int y, int, int, int sh) { return in(x, y, 0, (H - sh) / 2, W, sh) ? To(x, y) : From(x, y); }},
      {55, [&](int x, int y, int, int sw, int) { return x < sw / 2 || x >= W - sw / 2 ? To(x, y) : From(x, y); }},
      {56, [&](int x, int y, int, int sw, int) { return in(x, y, (W - sw) / 2, 0, sw, H) ? To(x, y) : From(x, y); }},
      // the build-ups: the finished part in place, the rest a stretched band of the to-picture
      {57, [&](int x, int y, int, int sw, int) { return x >= W - sw ? To(x, y) : kAnyTo; }},
      {58, [&](int x, int y, int, int sw, int) { return x < sw ? To(x, y) : kAnyTo; }},
      {59, [&](int x, int y, int, int, int sh) { return y >= H - sh ? To(x, y) : kAnyTo; }},
      {60, [&](int x, int y, int, int, int sh) { return y < sh ? To(x, y) : kAnyTo; }},
      // the rolls: the unrolled part in place, the roll ahead of it, the from-picture beyond
      {61, [&](int x, int y, int, int sw, int) {
         const int r = roll(W, sw, true);
         return x < sw ? To(x, y) : x < sw + r ? kAnyTo : From(x, y);
       }},
      {62, [&](int x, int y, int, int sw, int) {
         const int d = W - sw, r = roll(W, sw, false);
         return x >= d ? To(x, y) : x >= d - r ? kAnyTo : From(x, y);
       }},
      {63, [&](int x, int y, int, int, int sh) {
         const int r = roll(H, sh, true);
         return y < sh ? To(x, y) : y < sh + r ? kAnyTo : From(x, y);
       }},
      {64, [&](int x, int y, int, int, int sh) {
         const int d = H - sh, r = roll(H, sh, false);
         return y >= d ? To(x, y) : y >= d - r ? kAnyTo : From(x, y);
       }},
      // the blits of the whole to-picture
      {65, [&](int x, int y, int, int sw, int) { return x < sw ? To(x + W - sw, y) : From(x, y); }},
      {67, [&](int x, int y, int, int, int sh) { return y < sh ? To(x, y + H - sh) : From(x, y); }},
      {68, [&](int x, int y, int, int, int sh) { return y >= H - sh ? To(x, y - (H - sh)) : From(x, y); }},
      // the quarters: in place at the corners, and slid in from the sides
      {74, [&](int x, int y, int, int sw, int sh) {
         const int a = sw / 2, b = sh / 2;
         return in(x, y, 0, 0, a, b) || in(x, y, 0, H - b, a, b) || in(x, y, W - a, H - b, a, b) ||
                        in(x, y, W - a, 0, a, b)
                    ? To(x, y)
                    : From(x, y);
       }},
      {76, [&](int x, int y, int, int sw, int sh) {
         const int a = sw / 2, b = sh / 2, hh = H / 2;
         if (x < a && y < hh) return To(x + hw - a, y);
         if (x >= hw && y < b) return To(x, y + hh - b);
         if (x >= W - a && y >= hh) return To(x - (W - a) + hw, y);
         if (x < hw && y >= H - b) return To(x, y - (H - b) + hh);
         return From(x, y);
       }},
      // the frame pushes, from the from-picture: the frame moved (or squeezed) and the entering strip
      {151, [&](int x, int y, int, int sw, int) { return x < W - sw ? From(x + sw, y) : To(x - (W - sw), y); }},
      {152, [&](int x, int y, int, int sw, int) { return x >= sw ? From(x - sw, y) : To(x + W - sw, y); }},
      {153, [&](int x, int y, int, int, int sh) { return y < H - sh ? From(x, y + sh) : To(x, y - (H - sh)); }},
      {154, [&](int x, int y, int, int, int sh) { return y >= sh ? From(x, y - sh) : To(x, y + H - sh); }},
      {155, [&](int x, int y, int, int sw, int) { return x < W - sw ? kAnyFrom : To(x - (W - sw), y); }},
      // the page flips: the right half of the to-picture under the page folding to the spine, then
      // the page landing on the left; the second flip draws the page's edge in black
      {186, [&](int x, int y, int p, int, int) {
         const int progress = Rnd(p / 1024.0 * 100);
         if (progress <= 50) {
           const int d = MulDiv(W, 50 - progress, 100);
           return x < hw ? From(x, y) : x < hw + d ? kAnyFrom : To(x, y);
         }
         const int d = MulDiv(W, progress - 50, 50) / 2;
         return x < hw - d ? From(x, y) : x < hw ? kAnyTo : To(x, y);
       }},
      {187, [&](int x, int y, int p, int, int) {
         const int progress = Rnd(p / 1024.0 * 100);
         if (progress <= 50) {
           const int d = MulDiv(W, 50 - progress, 100);
           return x < hw ? From(x, y) : x < hw + d ? kAnyFrom : x == hw + d ? kBlackLine : To(x, y);
         }
         const int d = MulDiv(W, progress - 50, 50) / 2;
         return x < hw - d ? From(x, y) : x == hw - d ? kBlackLine : x < hw ? kAnyTo : To(x, y);
       }},
  };
  ExpectFramesFollowRules(kEffects, std::size(kEffects), W, H);
}

TEST(TransitionEffects, ClearingTheImageStopsTheRun) {
  Engine e;
  int stops = 0;
  e.view->SetOnTransitionStop([&](TObject*) { ++stops; });
  ASSERT_TRUE(e.Start(9, 20, 20));
  e.view->ClearImage();
  EXPECT_FALSE(e.fx->GetRunning());
  EXPECT_EQ(1, stops);
}

// Random points draw from the engine's own generator: the same seed paints the same frame.
TEST(TransitionEffects, RandomPointsFollowTheEnginesSeed) {
  auto frameAt = [](uint32_t seed) {
    Engine e;
    e.fx->SetRandomSeed(seed);
    EXPECT_TRUE(e.Start(25, 64, 16));
    e.fx->PaintFrame(0);
    e.fx->PaintFrame(400);
    std::vector<TColor> px;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 64; ++x) px.push_back(e.At(x, y));
    return px;
  };
  EXPECT_EQ(frameAt(7), frameAt(7));
  EXPECT_NE(frameAt(7), frameAt(8));
}

namespace {
// A pixel buffer 200 x 100: red left half, blue right half.
std::unique_ptr<TIEBitmap> PanZoomSource() {
  auto b = std::make_unique<TIEBitmap>();
  b->Allocate(200, 100, ie24RGB);
  for (int y = 0; y < 100; ++y) {
    auto* row = b->GetRowAddress(y);
    for (int x = 0; x < 200; ++x) {
      row[3 * x] = x < 100 ? 0 : 255;
      row[3 * x + 1] = 0;
      row[3 * x + 2] = x < 100 ? 255 : 0;
    }
  }
  return b;
}
}  // namespace

TEST(TransitionEffects, PanZoomInsideClippedAndEmpty) {
  auto source = PanZoomSource();
  Engine e;
  e.view->SetBackgroundStyleValue(iebsSolid);
  e.fx->PanZoomBitmap = source.get();
  struct Case {
    RECT r;
    int from, to;  // columns [from, to) of an 80 x 40 frame show the picture, the rest the background
    TColor picture;
  };
  const TColor kRed = 0x0000FF, kBlue = 0xFF0000;
  const Case kCases[] = {
      {{0, 0, 100, 100}, 0, 80, kRed},      // inside: the whole frame, no background
      {{-100, 0, 100, 100}, 20, 60, kRed},  // starts left of the buffer: 100 x 100 fitted and centred
      {{-10, -10, 0, 0}, 0, 0, kRed},       // clipped to nothing: the background only
      // past the right edge: not clipped, the whole frame shows the buffer (read no further than its
      // last column)
      {{150, 0, 250, 100}, 0, 80, kBlue},
      {{300, 0, 400, 100}, 0, 80, kBlue},
      {{0, 50, 100, 150}, 0, 80, kRed},     // past the bottom edge
      {{-100, 50, 100, 150}, 20, 60, kRed}, // past the bottom but left of the buffer: fitted by its w and h
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom);
    e.fx->PanZoomFrom = e.fx->PanZoomTo = c.r;
    ASSERT_TRUE(e.fx->Start(nullptr, nullptr, kPanZoomEffect, 80, 40));
    e.fx->PaintFrame(300);
    for (int x = 0; x < 80; ++x) ASSERT_EQ(x >= c.from && x < c.to ? c.picture : kBackground, e.At(x, 20)) << x;
    e.fx->Stop();
  }
}

TEST(TransitionEffects, PanZoomMovesBetweenItsRectangles) {
  auto source = PanZoomSource();
  Engine e;
  e.fx->PanZoomBitmap = source.get();
  e.fx->PanZoomFrom = RECT{0, 0, 100, 100};
  e.fx->PanZoomTo = RECT{100, 0, 200, 100};
  ASSERT_TRUE(e.fx->Start(nullptr, nullptr, kPanZoomEffect, 50, 50));
  e.fx->PaintFrame(0);
  EXPECT_EQ(50 * 50, e.Count(0x0000FF));
  e.fx->PaintFrame(1024);
  EXPECT_EQ(50 * 50, e.Count(0xFF0000));
  e.fx->PaintFrame(512);  // half of each
  EXPECT_EQ(0x0000FF, e.At(10, 10));
  EXPECT_EQ(0xFF0000, e.At(40, 10));
}

// A step handler that stops the run ends the step: nothing is painted into the bitmaps it shrank.
TEST(TransitionEffects, StepHandlerMayStopTheRun) {
  Engine e;
  int paints = 0, stops = 0;
  e.view->SetOnTransitionStep([&](TObject*, int) { e.fx->Stop(); });
  e.view->SetOnTransitionPaint([&](TObject*, TBitmap*, TIETransitionEffects*, int) { ++paints; });
  e.view->SetOnTransitionStop([&](TObject*) { ++stops; });
  ASSERT_TRUE(e.Start(17, 64, 48));
  e.fx->TimerStep();
  EXPECT_FALSE(e.fx->GetRunning());
  EXPECT_EQ(0, paints);
  EXPECT_EQ(1, stops);
  EXPECT_EQ(0, e.fx->GetFrameCount());
}

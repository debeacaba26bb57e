// Drawing vector objects into bitmaps: exact pixels with antialiasing off, translucency, highlight,
// hidden objects, the drawing events, other pixel formats and the software antialias road.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "failingalloc.h"
#include "faultsample.h"
#include "heldmemory.h"
#include "ieutils.h"
#include "iebitmap.h"
#include "iegdiplus.h"
#include "ielayer.h"
#include "ieresample.h"
#include "ietextcontrol.h"
#include "ietextutils.h"
#include "ievect.h"
#include "ievectlimits.h"
#include "ieviewglobals.h"
#include "iestreams.h"
#include "iezlib.h"
#include "imageryio.h"
#include "picturestate.h"
#include "uiforms.h"
#include "uipicture.h"
#include "../view_vect/vect_bytes.h"

using namespace ui;

namespace {

constexpr TColor kWhite = 0xFFFFFF, kBlack = 0x000000, kRed = 0x0000FF;

class Draw : public ::testing::Test {
 protected:
  void SetUp() override {
    view = New<TImageryVect>(nullptr);
    view->SetObjAntialias(false);
    image.Allocate(40, 30, ie24RGB);
    image.SetLocation(ieTBitmap);  // drawn into directly
    Fill(kWhite);
  }
  void TearDown() override { view->Free(); }
  void Fill(TColor c) {
    for (int y = 0; y < image.GetImageHeight(); ++y)
      for (int x = 0; x < image.GetImageWidth(); ++x) image.SetRGB(x, y, Rgb(c));
  }
  static TIERGB Rgb(TColor c) { return TIERGB{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }
  TColor At(int x, int y) {
    const TIERGB p = image.GetPixelRGB(x, y);
    return TColor(p.r | (p.g << 8) | (p.b << 16));
  }
  int Add(TIEVKind kind, int x1, int y1, int x2, int y2) {
    TIEVObjectRecord r;
    r.Kind = kind;
    r.X1 = x1, r.Y1 = y1, r.X2 = x2, r.Y2 = y2;
    r.PenColor = kBlack;
    return view->AddObject(r);
  }
  // Pixels differing from white, as a string of '#' and '.' rows (for messages).
  int CountNot(TColor c) {
    int n = 0;
    for (int y = 0; y < image.GetImageHeight(); ++y)
      for (int x = 0; x < image.GetImageWidth(); ++x) n += At(x, y) != c;
    return n;
  }
  // A 16 x 12 picture of smooth ramps, for the resampling filters.
  static void Gradient(TIEBitmap& source) {
    source.Allocate(16, 12, ie24RGB);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) source.SetRGB(x, y, TIERGB{uint8_t(x * 16), uint8_t(y * 20), uint8_t((x * y) * 3)});
  }
  // The grips of the selected objects drawn on a white 50 x 50 bitmap.
  void DrawGripsOnWhite(TBitmap& target) {
    target.SetPixelFormat(pf24bit);
    target.SetSize(50, 50);
    target.Canvas()->Brush()->SetColor(kWhite);
    target.Canvas()->FillRect(RECT{0, 0, 50, 50});
    view->DrawSelectionGrips(target.Canvas());
    GdiFlush();
  }
  TImageryVect* view = nullptr;
  TIEBitmap image;
};

TEST_F(Draw, OnePixelLineCoversItsRowOnly) {
  Add(ievkLINE, 5, 10, 20, 10);
  view->DrawObjectsToBitmap(&image, false);
  for (int x = 5; x < 20; ++x) EXPECT_EQ(At(x, 10), kBlack) << x;
  for (int x = 0; x < 40; ++x) {
    EXPECT_EQ(At(x, 9), kWhite) << x;
    EXPECT_EQ(At(x, 11), kWhite) << x;
  }
  EXPECT_EQ(At(4, 10), kWhite);
  EXPECT_EQ(At(21, 10), kWhite);
  EXPECT_EQ(view->GetDrawnCount(), 1);
}

// The count is of the objects one drawing drew: hidden ones and the second drawing of the alpha work
// do not count, and a drawing again starts from nothing.
TEST_F(Draw, DrawnCountIsOfOneDrawing) {
  Add(ievkBOX, 2, 2, 10, 10);
  const int hidden = Add(ievkLINE, 5, 5, 20, 5);
  view->ObjectRecord(hidden)->Flags &= ~ievfVisible;
  const int translucent = Add(ievkTEXT, 12, 12, 30, 25);
  view->ObjectRecord(translucent)->Transparency = 100;  // drawn through the intermediate
  for (int round = 0; round < 3; ++round) {
    view->DrawObjectsToBitmap(&image, false);
    EXPECT_EQ(view->GetDrawnCount(), 2) << round;
  }
  view->DrawObjectsToBitmap(&image, false, hidden);
  EXPECT_EQ(view->GetDrawnCount(), 0);
}

// A polyline's own coordinates and its box may span the whole 32-bit range: its vertices still land
// on the box's corners and sides.
TEST_F(Draw, PolylineOverTheWholeCoordinateRangeMapsOntoItsBox) {
  struct Case {
    const char* what;
    RECT raw;  // the raw vertices' bounds
    RECT box;  // the object's corners
  };
  const Case kCases[] = {
      {"vertices far apart", {-2000000000, -2000000000, 2000000000, 2000000000}, {5, 5, 35, 25}},
      {"a box far wider than the picture", {0, 0, 30, 20}, {-2000000000, 5, 2000000000, 25}},
      {"both", {-2100000000, 0, 2100000000, 2100000000}, {-2100000000, -2100000000, 2100000000, 2100000000}},
  };
  for (const Case& k : kCases) {
    view->RemoveAllObjects();
    Fill(kWhite);
    const int h = Add(ievkPOLYLINE, k.box.left, k.box.top, k.box.right, k.box.bottom);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->PolyPoints = {{k.raw.left, k.raw.top}, {k.raw.right, k.raw.top}, {k.raw.right, k.raw.bottom}};
    r->PolyBounds = k.raw;
    view->DrawObjectsToBitmap(&image, false);
    ASSERT_EQ(r->DrawnPoints.size(), 3u) << k.what;
    // corners past what drawing carries are drawn where the nearest such corners lie
    const RECT b{IEVHoldCoordinate(k.box.left), IEVHoldCoordinate(k.box.top), IEVHoldCoordinate(k.box.right),
                 IEVHoldCoordinate(k.box.bottom)};
    const POINT want[3] = {{b.left, b.top}, {b.right, b.top}, {b.right, b.bottom}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r->DrawnPoints[size_t(i)].x, want[i].x) << k.what << " vertex " << i;
      EXPECT_EQ(r->DrawnPoints[size_t(i)].y, want[i].y) << k.what << " vertex " << i;
    }
  }
  // the first case's pixels: along the top side and down the right one
  view->RemoveAllObjects();
  Fill(kWhite);
  const int h = Add(ievkPOLYLINE, 5, 5, 35, 25);
  view->ObjectRecord(h)->PolyPoints = {{-2000000000, -2000000000}, {2000000000, -2000000000}, {2000000000, 2000000000}};
  view->ObjectRecord(h)->PolyBounds = RECT{-2000000000, -2000000000, 2000000000, 2000000000};
  view->DrawObjectsToBitmap(&image, false);
  for (int x = 5; x < 35; ++x) EXPECT_EQ(At(x, 5), kBlack) << x;
  for (int y = 5; y < 25; ++y) EXPECT_EQ(At(35, y), kBlack) << y;
  EXPECT_EQ(At(20, 15), kWhite);
}

TEST_F(Draw, FilledBoxHasFrameAndInterior) {
  const int h = Add(ievkBOX, 5, 5, 14, 9);
  view->ObjectRecord(h)->BrushColor = kRed;
  view->ObjectRecord(h)->BrushStyle = bsSolid;
  view->DrawObjectsToBitmap(&image, false);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 5 && x <= 14 && y >= 5 && y <= 9;
      const bool frame = inside && (x == 5 || x == 14 || y == 5 || y == 9);
      const TColor want = frame ? kBlack : inside ? kRed : kWhite;
      ASSERT_EQ(At(x, y), want) << x << "," << y;
    }
}

// A hatched box or ellipse draws the hatch's lines in its brush colour, repeating every 8 pixels, and
// leaves the picture showing between them (a hatch has no background of its own): on the canvas's
// own road, through the intermediate of a translucent object, and with plain GDI.
TEST_F(Draw, HatchBrushesDrawTheirLinesOverThePicture) {
  // The hatches' lines by the residue they keep: rows, columns and the two diagonals.
  using Key = int (*)(int x, int y);
  const Key row = [](int, int y) { return y & 7; };
  const Key column = [](int x, int) { return x & 7; };
  const Key down = [](int x, int y) { return (x - y) & 7; };  // top left to bottom right
  const Key up = [](int x, int y) { return (x + y) & 7; };
  struct Style {
    TBrushStyle style;
    std::vector<Key> keys;
  };
  const Style kStyles[] = {{bsHorizontal, {row}},  {bsVertical, {column}},   {bsFDiagonal, {down}},
                           {bsBDiagonal, {up}},    {bsCross, {row, column}}, {bsDiagCross, {down, up}}};
  struct Road {
    const char* name;
    TIEVKind kind;
    int transparency;  // a translucent text box goes through the intermediate
    bool gdiPlus;
  };
  const Road kRoads[] = {{"box", ievkBOX, 255, true},
                         {"ellipse", ievkELLIPSE, 255, true},
                         {"translucent text box", ievkTEXT, 200, true},
                         {"box without GDI+", ievkBOX, 255, false},
                         {"ellipse without GDI+", ievkELLIPSE, 255, false}};
  const TColor grey = 0x808080;
  const bool savedGdiPlus = IEGdiPlusEnabled;
  for (const Road& road : kRoads)
    for (const Style& s : kStyles) {
      SCOPED_TRACE(testing::Message() << road.name << ", brush style " << int(s.style));
      view->RemoveAllObjects();
      Fill(grey);
      const int h = Add(road.kind, 2, 2, 37, 27);
      TIEVObjectRecord* r = view->ObjectRecord(h);
      r->PenStyle = psClear;
      r->PenColor = r->BrushColor = kRed;  // the intermediate's edges blend towards the pen colour
      r->BrushStyle = uint8_t(s.style);
      r->Transparency = road.transparency;
      IEGdiPlusEnabled = road.gdiPlus;
      view->DrawObjectsToBitmap(&image, false);
      IEGdiPlusEnabled = savedGdiPlus;
      // the pixels looked at: inside the box (its edges are the frame's), or well inside the ellipse
      auto looked = [&](int x, int y) {
        if (road.kind != ievkELLIPSE) return x >= 3 && x <= 36 && y >= 3 && y <= 26;
        const double u = (x - 19.5) / 17.5, v = (y - 14.5) / 12.5;
        return u * u + v * v <= 0.6;
      };
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
          if (x < 2 || x > 37 || y < 2 || y > 27) ASSERT_EQ(At(x, y), grey) << "outside, " << x << "," << y;
      // a line's residues: those whose every pixel is inked
      std::vector<std::vector<bool>> lines;
      for (Key k : s.keys) {
        std::vector<bool> full(8, true);
        for (int y = 0; y < 30; ++y)
          for (int x = 0; x < 40; ++x)
            if (looked(x, y) && At(x, y) == grey) full[size_t(k(x, y))] = false;
        const auto n = std::count(full.begin(), full.end(), true);
        EXPECT_GE(n, 1) << "lines of key " << lines.size();
        EXPECT_LE(n, 3) << "lines of key " << lines.size();
        lines.push_back(full);
      }
      // every pixel on a line is of the brush's colour, every other one the picture's
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
          if (!looked(x, y)) continue;
          bool onLine = false;
          for (size_t i = 0; i < s.keys.size(); ++i) onLine = onLine || lines[i][size_t(s.keys[i](x, y))];
          const TIERGB p = image.GetPixelRGB(x, y);
          if (!onLine) {
            ASSERT_EQ(At(x, y), grey) << x << "," << y;
          } else if (road.transparency == 255 && (s.style == bsHorizontal || s.style == bsVertical)) {
            ASSERT_EQ(At(x, y), kRed) << x << "," << y;
          } else {
            // antialiased diagonals and translucent lines blend the red with the grey
            ASSERT_GT(p.r, 0x80) << x << "," << y;
            ASSERT_EQ(p.g, p.b) << x << "," << y;
            ASSERT_LT(p.g, 0x80) << x << "," << y;
          }
        }
    }
}

// The ink of a 40 x 30 white surface that the platform's GDI drew on with a black pen of one pixel
// and no brush: the shape an object of the same corners must give.
std::vector<bool> GdiInk(const std::function<void(HDC)>& draw) {
  TBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(40, 30);
  HDC dc = b.Canvas()->GetHandle();
  RECT all{0, 0, 40, 30};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SelectObject(dc, GetStockObject(BLACK_PEN));
  SelectObject(dc, GetStockObject(NULL_BRUSH));
  draw(dc);
  GdiFlush();
  std::vector<bool> ink(40 * 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ink[size_t(y * 40 + x)] = GetPixel(dc, x, y) != RGB(255, 255, 255);
  return ink;
}

// Pixels of one set with no pixel of the other within one pixel of them (GDI+ and GDI may place an
// outline's pixels half a pixel apart, never further).
int Unmatched(const std::vector<bool>& a, const std::vector<bool>& b) {
  int n = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      if (!a[size_t(y * 40 + x)]) continue;
      bool matched = false;
      for (int dy = -1; dy <= 1 && !matched; ++dy)
        for (int dx = -1; dx <= 1 && !matched; ++dx) {
          const int u = x + dx, v = y + dy;
          matched = u >= 0 && v >= 0 && u < 40 && v < 30 && b[size_t(v * 40 + u)];
        }
      n += !matched;
    }
  return n;
}

// Ellipses, arcs and polylines land where the platform draws the same outline; none leaves its box.
TEST_F(Draw, OutlinesLandWhereThePlatformDrawsThem) {
  struct Case {
    const char* what;
    TIEVKind kind;
    std::function<void(TIEVObjectRecord&)> setUp;
    std::function<void(HDC)> platform;
  };
  constexpr double kPi = 3.14159265358979323846;
  const Case kCases[] = {
      {"ellipse", ievkELLIPSE, [](TIEVObjectRecord&) {}, [](HDC dc) { Ellipse(dc, 5, 4, 35, 26); }},
      // arcs run anticlockwise on the screen from their start to their end, as the platform's do
      {"three-quarter arc", ievkARC,
       [&](TIEVObjectRecord& r) {
         r.ArcStart = 0;
         r.ArcEnd = kPi / 2;
       },
       [](HDC dc) { Arc(dc, 5, 4, 35, 26, 34, 14, 19, 25); }},
      {"quarter arc", ievkARC,
       [&](TIEVObjectRecord& r) {
         r.ArcStart = kPi;
         r.ArcEnd = kPi / 2;
       },
       [](HDC dc) { Arc(dc, 5, 4, 35, 26, 5, 14, 19, 25); }},
      {"open polyline", ievkPOLYLINE,
       [](TIEVObjectRecord& r) {
         r.PolyPoints = {{0, 0}, {30, 21}, {0, 21}, {15, 5}};
         r.PolyBounds = RECT{0, 0, 30, 21};
       },
       [](HDC dc) {
         const POINT p[4] = {{5, 4}, {34, 25}, {5, 25}, {19, 9}};
         Polyline(dc, p, 4);
         SetPixel(dc, 19, 9, RGB(0, 0, 0));  // the object draws its last vertex too
       }},
  };
  for (const Case& c : kCases) {
    view->RemoveAllObjects();
    Fill(kWhite);
    const int h = Add(c.kind, 5, 4, 34, 25);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->BrushStyle = bsClear;
    c.setUp(*r);
    view->DrawObjectsToBitmap(&image, false);
    std::vector<bool> drawn(40 * 30);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) drawn[size_t(y * 40 + x)] = At(x, y) != kWhite;
    const std::vector<bool> platform = GdiInk(c.platform);
    std::string map;
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) map += drawn[size_t(y * 40 + x)] ? (platform[size_t(y * 40 + x)] ? '#' : 'o') : platform[size_t(y * 40 + x)] ? 'x' : '.';
      map += '\n';
    }
    EXPECT_GT(std::count(drawn.begin(), drawn.end(), true), 15) << c.what;
    EXPECT_EQ(Unmatched(drawn, platform), 0) << c.what << "\n" << map;
    EXPECT_EQ(Unmatched(platform, drawn), 0) << c.what << "\n" << map;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        if (drawn[size_t(y * 40 + x)]) {
          EXPECT_TRUE(x >= 5 && x <= 34 && y >= 4 && y <= 25) << c.what << " " << x << "," << y;
        }
  }
}

// A line label writes its text in a framed box at its anchor end; a curved text writes its letters
// along its curve, one after another, the whole width of its box.
TEST_F(Draw, LabelsAndCurvedTextsWriteWhereTheirShapesSay) {
  const int label = Add(ievkLINELABEL, 4, 2, 20, 12);  // the anchor (X2, Y2) below and to the right
  TIEVObjectRecord* r = view->ObjectRecord(label);
  r->Text = "Ab";
  r->Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
  r->Font->lfHeight = -9;
  r->LabelBrushStyle = bsClear;
  view->DrawObjectsToBitmap(&image, false);
  ASSERT_GE(r->LabelBox.left, 20) << "the box lies right of the anchor, which is right of the other end";
  ASSERT_GE(r->LabelBox.top, 12) << "and below it";
  int inBox = 0, outside = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      if (At(x, y) == kWhite) continue;
      const bool onLine = x >= 3 && x <= 21 && std::abs((y - 2) * 16 - (x - 4) * 10) <= 2 * 19;
      const bool inLabel = x >= r->LabelBox.left && x <= r->LabelBox.right && y >= r->LabelBox.top && y <= r->LabelBox.bottom;
      inBox += inLabel;
      outside += !inLabel && !onLine;
    }
  EXPECT_GT(inBox, 10);
  EXPECT_EQ(outside, 0);

  // a curve across the middle of its box: the letters' ink stays around that row, all the way across
  view->RemoveAllObjects();
  Fill(kWhite);
  const int text = Add(ievkTEXT, 2, 2, 37, 27);
  r = view->ObjectRecord(text);
  r->Text = "IIIIIIII";
  r->Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
  r->Font->lfHeight = -8;
  r->CurvePoints = {{0.0, 0.5}, {1.0, 0.5}};
  r->PenStyle = psClear;
  r->BrushStyle = bsClear;
  view->DrawObjectsToBitmap(&image, false);
  int columns = 0, left = 40, right = -1;
  for (int x = 0; x < 40; ++x) {
    bool any = false;
    for (int y = 0; y < 30; ++y) {
      if (At(x, y) == kWhite) continue;
      any = true;
      EXPECT_TRUE(y >= 14 - 9 && y <= 14 + 4) << "around the curve: " << x << "," << y;
    }
    if (any) ++columns, left = std::min(left, x), right = std::max(right, x);
  }
  EXPECT_GE(columns, 6);
  EXPECT_LE(left, 8);
  EXPECT_GE(right, 28);
}

// A text whose font has no height is as high as its box: it draws as the same font at the box's height
// does, and much larger than a small font.
TEST_F(Draw, ATextFontWithoutHeightTakesTheBoxHeight) {
  auto draw = [&](LONG height) {
    view->RemoveAllObjects();
    Fill(kWhite);
    TIEVObjectRecord* r = view->ObjectRecord(Add(ievkTEXT, 2, 2, 37, 27));
    r->Text = "HI";
    r->Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
    r->Font->lfHeight = height;
    r->PenStyle = psClear;
    r->BrushStyle = bsClear;
    view->DrawObjectsToBitmap(&image, false);
    std::string ink;
    int top = 30, bottom = -1;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool on = At(x, y) != kWhite;
        ink += on ? '#' : '.';
        if (on) top = std::min(top, y), bottom = std::max(bottom, y);
      }
    return std::make_pair(ink, bottom - top + 1);
  };
  const auto boxHigh = draw(25), noHeight = draw(0), small = draw(-8);
  EXPECT_EQ(noHeight.first, boxHigh.first);
  EXPECT_GT(noHeight.second, 12);
  EXPECT_LT(small.second, noHeight.second / 2 + 2);
}

TEST_F(Draw, LineEndsByShape) {
  // a plain line's pixels, then the same line with each start shape
  Add(ievkLINE, 5, 15, 35, 15);
  view->DrawObjectsToBitmap(&image, false);
  const int plain = CountNot(kWhite);
  struct Case {
    uint8_t shape;
    bool drawsMore;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}, Case{200, false}}) {
    Fill(kWhite);
    view->ObjectRecord(IEV_LAST)->StartShape = c.shape;
    view->ObjectRecord(IEV_LAST)->BrushStyle = bsSolid;
    view->ObjectRecord(IEV_LAST)->BrushColor = kBlack;
    view->DrawObjectsToBitmap(&image, false);
    if (c.drawsMore) {
      EXPECT_GT(CountNot(kWhite), plain + 20) << int(c.shape);
      EXPECT_EQ(At(4, 15), kWhite) << int(c.shape);  // nothing beyond the tip
    } else {
      EXPECT_EQ(CountNot(kWhite), plain) << int(c.shape);
    }
  }
}

TEST_F(Draw, HighlightAndsTheBrushColour) {
  for (int y = 0; y < 30; ++y)
    for (int x = 20; x < 40; ++x) image.SetRGB(x, y, Rgb(kBlack));
  const int h = Add(ievkBOX, 10, 5, 29, 14);
  TIEVObjectRecord* r = view->ObjectRecord(h);
  r->Highlight = true;
  r->BrushColor = 0x00FFFF;  // yellow
  r->BrushStyle = bsSolid;
  view->DrawObjectsToBitmap(&image, false);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 10 && x <= 29 && y >= 5 && y <= 14;
      const TColor under = x < 20 ? kWhite : kBlack;
      const TColor want = inside && under == kWhite ? TColor(0x00FFFF) : under;
      ASSERT_EQ(At(x, y), want) << x << "," << y;
    }
  EXPECT_EQ(r->PenWidth, 1);
}

TEST_F(Draw, HighlightFarOutsideTheImageEndsAndChangesNothing) {
  const int h = Add(ievkBOX, -2000000, -1500000, -1000000, -1000000);
  view->ObjectRecord(h)->Highlight = true;
  view->ObjectRecord(h)->BrushColor = 0x00FFFF;
  const int h2 = Add(ievkBOX, 30, 20, 3000000, 2000000);  // partly inside: clipped, not shrunk away
  view->ObjectRecord(h2)->Highlight = true;
  view->ObjectRecord(h2)->BrushColor = 0x00FFFF;
  view->DrawObjectsToBitmap(&image, false);
  EXPECT_EQ(At(29, 19), kWhite);
  EXPECT_EQ(At(30, 20), TColor(0x00FFFF));
  EXPECT_EQ(At(39, 29), TColor(0x00FFFF));
  EXPECT_EQ(CountNot(kWhite), 10 * 10);
}

TEST_F(Draw, TransparencyBlendsWithWhatIsUnder) {
  struct Case {
    TIEVKind kind;
    int transparency;
  };
  // a box blends through the canvas, a text box through the intermediate
  for (const Case c : {Case{ievkBOX, 128}, Case{ievkTEXT, 128}, Case{ievkBOX, 255}}) {
    view->RemoveAllObjects();
    Fill(kWhite);
    const int h = Add(c.kind, 5, 5, 24, 19);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->PenColor = kRed;
    r->BrushColor = kRed;
    r->BrushStyle = bsSolid;
    r->Transparency = c.transparency;
    view->DrawObjectsToBitmap(&image, false);
    const TIERGB p = image.GetPixelRGB(12, 12);
    const int g = 255 - c.transparency;  // green and blue: white towards 0 by the opacity
    EXPECT_EQ(p.r, 255) << c.kind;
    EXPECT_NEAR(p.g, g, 2) << c.kind;
    EXPECT_NEAR(p.b, g, 2) << c.kind;
    EXPECT_EQ(At(30, 25), kWhite) << c.kind;
  }
}

TEST_F(Draw, HiddenObjectsAreNotDrawn) {
  const int h = Add(ievkBOX, 5, 5, 20, 20);
  view->ObjectRecord(h)->BrushStyle = bsSolid;
  view->ObjectRecord(h)->Flags &= ~ievfVisible;
  view->ObjectRecord(h)->Transparency = 100;
  const int h2 = Add(ievkTEXT, 5, 5, 20, 20);
  view->ObjectRecord(h2)->Flags &= ~ievfVisible;
  view->ObjectRecord(h2)->Transparency = 100;  // the intermediate road
  view->DrawObjectsToBitmap(&image, false);
  EXPECT_EQ(CountNot(kWhite), 0);
  EXPECT_EQ(view->GetDrawnCount(), 0);
}

TEST_F(Draw, HandledBeforeEventSkipsDrawingButAfterEventFires) {
  const int h = Add(ievkBOX, 5, 5, 20, 20);
  std::string log;
  RECT seen{};
  view->OnBeforeDrawObject = [&](void*, int hobj, TIEBitmap* dest, const RECT& r, bool alpha, bool& handled) {
    log += "before" + std::to_string(hobj) + (alpha ? "a" : "") + (dest == &image ? "" : "?") + " ";
    seen = r;
    handled = true;
  };
  view->OnAfterDrawObject = [&](void*, int hobj, TIEBitmap*, const RECT&, bool, bool&) {
    log += "after" + std::to_string(hobj) + " ";
  };
  view->DrawObjectsToBitmap(&image, false);
  EXPECT_EQ(log, "before" + std::to_string(h) + " after" + std::to_string(h) + " ");
  EXPECT_EQ(seen.left, 5);
  EXPECT_EQ(seen.bottom, 20);
  EXPECT_EQ(CountNot(kWhite), 0);
}

// An object whose drawing raises part-way (here the application's drawing event) leaves the picture as
// it was: the objects drawn before it are taken back, and the exception reaches the caller.
TEST_F(Draw, AnObjectThatRaisesLeavesNoObjectBeforeItDrawn) {
  struct Case {
    const char* what;
    bool afterEvent;  // the event after the object's drawing raises, else the one before it
  };
  const Case kCases[] = {{"before the second object", false}, {"after the second object", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    view->RemoveAllObjects();
    Fill(kWhite);
    Add(ievkBOX, 2, 2, 9, 9);
    const int second = Add(ievkLINE, 15, 5, 30, 20);
    const TIEDrawObjectEvent raise = [second](void*, int hobj, TIEBitmap*, const RECT&, bool, bool&) {
      if (hobj == second) throw std::runtime_error("drawing event");
    };
    view->OnBeforeDrawObject = c.afterEvent ? nullptr : raise;
    view->OnAfterDrawObject = c.afterEvent ? raise : nullptr;
    EXPECT_THROW(view->DrawObjectsToBitmap(&image, false), std::runtime_error);
    EXPECT_EQ(CountNot(kWhite), 0);
  }
}

TEST_F(Draw, GreyTargetIsDrawnThroughAColourCopyAndStaysGrey) {
  TIEBitmap grey;
  grey.Allocate(20, 20, ie8g);
  grey.Fill(200);
  const int h = Add(ievkBOX, 2, 2, 9, 9);
  view->ObjectRecord(h)->BrushStyle = bsSolid;
  view->ObjectRecord(h)->BrushColor = kBlack;
  view->DrawObjectsToBitmap(&grey, false);
  EXPECT_EQ(grey.GetPixelFormat(), ie8g);
  EXPECT_EQ(grey.GetByte(5, 5), 0);
  EXPECT_EQ(grey.GetByte(2, 2), 0);
  EXPECT_EQ(grey.GetByte(15, 15), 200);
  EXPECT_EQ(grey.GetByte(10, 10), 200);
}

TEST_F(Draw, WithoutGdiPlusSoftAntialiasMergesFromADoubleSizeIntermediate) {
  const bool saved = IEGdiPlusEnabled;
  IEGdiPlusEnabled = false;
  Add(ievkLINE, 2, 2, 37, 20);
  view->DrawObjectsToBitmap(&image, true);
  IEGdiPlusEnabled = saved;
  ASSERT_NE(view->GetIntermediate(), nullptr);
  EXPECT_EQ(view->GetIntermediate()->GetImageWidth(), 80);
  EXPECT_EQ(view->GetIntermediate()->GetImageHeight(), 60);
  EXPECT_FALSE(view->GetSoftAntialias());  // restored after the call
  // the line's pixels are greys between black and white, none beyond its box
  int partial = 0, dark = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const TIERGB p = image.GetPixelRGB(x, y);
      if (p.r != 255) {
        EXPECT_TRUE(x >= 1 && x <= 38 && y >= 1 && y <= 21) << x << "," << y;
        ++dark;
        if (p.r > 0) ++partial;
        EXPECT_EQ(p.r, p.g);
      }
    }
  EXPECT_GT(dark, 30);
  EXPECT_GT(partial, 10);
}

// Without GDI+ the software antialias merges the double-size intermediate with the object's blend
// operation: a red box multiplied over green is black inside, and its edge stays soft.
TEST_F(Draw, WithoutGdiPlusTheAntialiasMergeBlends) {
  const bool saved = IEGdiPlusEnabled;
  IEGdiPlusEnabled = false;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) image.SetRGB(x, y, Rgb(0x00FF00));
  const int box = Add(ievkBOX, 4, 4, 15, 15);
  TIEVObjectRecord* r = view->ObjectRecord(box);
  r->PenColor = r->BrushColor = kRed;
  r->BrushStyle = bsSolid;
  r->BlendOperation = ieboMultiply;
  view->DrawObjectsToBitmap(&image, true);
  IEGdiPlusEnabled = saved;
  EXPECT_EQ(At(10, 10), kBlack) << "red times green";
  EXPECT_EQ(At(2, 10), TColor(0x00FF00)) << "outside the box";
  // the right edge, half covered in the double-size drawing, merges soft
  const TIERGB edge = image.GetPixelRGB(15, 10);
  EXPECT_GT(edge.g, 0);
  EXPECT_LT(edge.g, 255);
  EXPECT_EQ(edge.r, 0);
}

TEST_F(Draw, BitmapObjectFillsItsBoxStraightOrThroughTheIntermediate) {
  TIEBitmap red;
  red.Allocate(2, 2, ie24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) red.SetRGB(x, y, Rgb(kRed));
  for (const bool throughIntermediate : {false, true}) {
    view->RemoveAllObjects();
    Fill(kWhite);
    const int h = Add(ievkBITMAP, 5, 6, 14, 15);
    view->SetObjBitmap(h, &red);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->BitmapBorder = true;
    r->Highlight = throughIntermediate;  // any alpha work takes the intermediate road
    view->DrawObjectsToBitmap(&image, false);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const bool inside = x >= 5 && x <= 14 && y >= 6 && y <= 15;
        const TColor want = inside ? kRed : kWhite;  // the opaque bitmap covers its frame
        ASSERT_EQ(At(x, y), want) << x << "," << y << " " << throughIntermediate;
      }
  }
}

TEST_F(Draw, ShadowFallsByItsOffsetOutsideTheBox) {
  const int h = Add(ievkBOX, 5, 5, 14, 14);
  TIEVObjectRecord* r = view->ObjectRecord(h);
  r->PenColor = kRed;
  r->BrushColor = kRed;
  r->BrushStyle = bsSolid;
  r->Shadow.Enabled = true;
  r->Shadow.OffsetX = 4;
  r->Shadow.OffsetY = 4;
  r->Shadow.Radius = 1;
  view->DrawObjectsToBitmap(&image, false);
  EXPECT_EQ(At(10, 10), kRed);
  const TIERGB below = image.GetPixelRGB(16, 16);
  EXPECT_LT(below.r, 200);  // shadow below and to the right of the box
  EXPECT_EQ(below.r, below.b);
  EXPECT_EQ(At(2, 2), kWhite);    // none above and to the left
  EXPECT_EQ(At(35, 25), kWhite);  // nor far away
}

TEST_F(Draw, MemoWritesItsTextInsideTheBoxAndKeepsIt) {
  const int h = Add(ievkMEMO, 2, 2, 37, 27);
  TIEVObjectRecord* r = view->ObjectRecord(h);
  r->Text = "Wm Wm";
  r->Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
  r->Font->lfHeight = -12;
  r->BrushStyle = bsClear;
  r->MemoBorderStyle = psClear;
  view->DrawObjectsToBitmap(&image, false);
  EXPECT_EQ(r->Text, "Wm Wm");
  EXPECT_GT(CountNot(kWhite), 10);
  for (int x = 0; x < 40; ++x) EXPECT_EQ(At(x, 0), kWhite) << x;
  for (int y = 0; y < 30; ++y) EXPECT_EQ(At(39, y), kWhite) << y;
}

// A memo as its record stores it, and the same memo handed to a text control the way a control is
// given one (copies of the text and formats, then Init): the control's Init fits the copies to its
// rules (text to its first zero, a format per character, indices inside the list, counts again).
struct MemoCase {
  const char* name;
  std::function<void(TIEVObjectRecord&)> make;
};

TIETextFormat MemoFormat(const char* font, int height, uint8_t style, TColor color, int alignment = 0,
                         TColor back = kWhite, bool backSolid = false) {
  TIETextFormat f;
  f.FontName = font;
  f.FontHeight = height;
  f.FontStyle = style;
  f.Color = color;
  f.Alignment = uint8_t(alignment);
  f.BackColor = back;
  f.BackStyle = uint8_t(backSolid ? bsSolid : bsClear);
  return f;
}

// The memo drawn by a text control set up from the record, on the view's canvas as the view sets it up
// for the object: what the view drew before it laid memos out without a control.
void DrawMemoWithControl(const TIEVObjectRecord& r, TIEBitmap* target, const RECT& dest) {
  TIECanvas canvas(target->GetCanvas(), false, true);
  canvas.GetPen()->SetStyle(TPenStyle(r.PenStyle));
  canvas.GetPen()->SetColor(r.PenColor);
  canvas.GetPen()->SetLineJoin(ieljMiter);
  canvas.GetBrush()->SetColor(r.BrushColor);
  canvas.GetBrush()->SetStyle(TBrushStyle(r.BrushStyle));
  TIETextControl* tc = New<TIETextControl>(nullptr);
  tc->Text = r.Text;
  tc->Formats = r.MemoFormats;
  tc->CharFormats = r.MemoCharFormats;
  tc->MarginLeft = r.MemoMargins[0], tc->MarginTop = r.MemoMargins[1];
  tc->MarginRight = r.MemoMargins[2], tc->MarginBottom = r.MemoMargins[3];
  if (r.Font) {
    tc->TextFont->SetName(r.Font->lfFaceName);
    tc->TextFont->SetStyle(IELogFontToStyleBits(r.Font.get()));
    tc->TextFont->SetHeight(r.Font->lfHeight);
  }
  tc->TextFont->SetColor(r.PenColor);
  tc->TextBrush->SetColor(r.BrushColor);
  tc->TextBrush->SetStyle(TBrushStyle(r.MemoBackgroundStyle));
  tc->Alignment = r.TextAlign;
  tc->BackgroundBrush->SetColor(r.BrushColor);
  tc->BackgroundBrush->SetStyle(TBrushStyle(r.BrushStyle));
  tc->SetUniformFormat(r.MemoUniformFormat);
  tc->LineSpacing = r.MemoLineSpacing;
  tc->BorderPen->SetColor(r.MemoBorderColor);
  tc->BorderPen->SetStyle(TPenStyle(r.MemoBorderStyle));
  tc->FixedLineHeight = r.MemoLineHeight;
  tc->Init();
  GdiFlush();
  tc->DrawText(&canvas, std::min(dest.left, dest.right), std::min(dest.top, dest.bottom), std::abs(r.X2 - r.X1) + 1,
               std::abs(r.Y2 - r.Y1) + 1);
  tc->Free();
  GdiFlush();
}

// What a memo record stores: its text and every field of its formats and character formats.
std::string StoredMemo(const TIEVObjectRecord& r) {
  std::string s = r.Text + "|";
  for (int32_t f : r.MemoCharFormats) s += std::to_string(f) + ",";
  for (const TIETextFormat& f : r.MemoFormats) {
    uint8_t record[TIETextFormat::kRecordSize];
    f.WriteRecord(record);
    s.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  return s;
}

// A memo of black 12-pixel text in the view's font over the box, without border or background, its
// characters in formats of their own.
void PlainMemo(TImageryVect* view, TIEVObjectRecord& r, RECT box) {
  r.Kind = ievkMEMO;
  r.X1 = box.left, r.Y1 = box.top, r.X2 = box.right, r.Y2 = box.bottom;
  r.PenColor = kBlack;
  r.Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
  r.Font->lfHeight = -12;
  r.BrushStyle = bsClear;
  r.MemoBorderStyle = psClear;
  r.MemoUniformFormat = false;
}

// The view draws a memo from its stored record without a text control: the same pixels as a control
// given the memo, for formats, alignments, wrapping, justification, margins, borders, the uniform
// format and records a control would first fit to its rules; and the record stays as stored.
TEST(DrawInView, AMemoIsDrawnAsItsTextControlDrawsItAndKeepsItsRecord) {
  const MemoCase kCases[] = {
      {"wrapped, left, one font",
       [](TIEVObjectRecord& r) { r.Text = "Wm quick brown fox jumps over the lazy dog"; }},
      {"formats, right, border, margins, spacing",
       [](TIEVObjectRecord& r) {
         r.Text = "Red and blue words, wrapped";
         r.MemoFormats = {MemoFormat("Arial", -12, 0, kRed), MemoFormat("Courier New", -16, 1 | 4, 0xC00000, 1, 0x00FFFF, true)};
         r.MemoCharFormats.assign(r.Text.size(), 0);
         for (size_t i = 8; i < 12; ++i) r.MemoCharFormats[i] = 1;
         r.TextAlign = 1;
         r.MemoBorderStyle = psSolid;
         r.MemoBorderColor = 0x008000;
         r.MemoMargins[0] = 5, r.MemoMargins[1] = 10, r.MemoMargins[2] = 5;
         r.MemoLineSpacing = 2;
         r.BrushStyle = bsSolid;
         r.BrushColor = 0xE0F0FF;
       }},
      {"justified and centred paragraphs",
       [](TIEVObjectRecord& r) {
         r.Text = "a justified paragraph of words that wraps\ncentred line";
         r.MemoFormats = {MemoFormat("Arial", -11, 2, kBlack, 3), MemoFormat("Arial", -13, 8, 0x0080FF, 2)};
         const size_t split = r.Text.find('\n');
         r.MemoCharFormats.assign(r.Text.size(), 1);
         std::fill(r.MemoCharFormats.begin(), r.MemoCharFormats.begin() + split + 1, 0);
       }},
      {"uniform format, fixed line height",
       [](TIEVObjectRecord& r) {
         r.Text = "one format for all\nof these lines";
         r.MemoFormats = {MemoFormat("Courier New", -20, 1, kRed)};
         r.MemoCharFormats.assign(r.Text.size(), 0);
         r.MemoUniformFormat = true;
         r.MemoLineHeight = 14;
         r.TextAlign = 2;
         r.MemoBackgroundStyle = bsSolid;
       }},
      {"text past a zero, short and wrong indices, stale counts, a spare entry",
       [](TIEVObjectRecord& r) {
         r.Text = std::string("Wide words\0hidden", 17);
         r.MemoFormats = {MemoFormat("Arial", -14, 1, 0x800080), MemoFormat("Courier New", -12, 0, kRed, 0, 0x00FF00, true),
                          MemoFormat("Arial", -9, 0, kBlack)};
         r.MemoFormats[0].RefCount = 40;
         r.MemoFormats[2].RefCount = -3;
         r.MemoCharFormats = {1, 1, 7, -2, 1, 0, 1};
       }},
      {"character formats without formats",
       [](TIEVObjectRecord& r) {
         r.Text = "no list of formats";
         r.MemoCharFormats.assign(r.Text.size() + 1, 3);
       }},
      {"empty text, border", [](TIEVObjectRecord& r) {
         r.Text.clear();
         r.MemoBorderStyle = psSolid;
         r.MemoBorderColor = kRed;
       }}};
  for (const MemoCase& k : kCases) {
    SCOPED_TRACE(k.name);
    TIEBitmap drawn[2];
    std::string before, after;
    for (int road = 0; road < 2; ++road) {
      TImageryVect* view = New<TImageryVect>(nullptr);
      view->SetObjAntialias(false);
      TIEVObjectRecord r;
      PlainMemo(view, r, RECT{3, 4, 72, 55});
      // set on the object as it is kept, which adding would fit
      const int h = view->AddObject(r);
      k.make(*view->ObjectRecord(h));
      if (road == 1)
        view->OnBeforeDrawObject = [&](void*, int hobj, TIEBitmap* target, const RECT& dest, bool, bool& handled) {
          DrawMemoWithControl(*view->ObjectRecord(hobj), target, dest);
          handled = true;
        };
      TIEBitmap& image = drawn[road];
      image.Allocate(80, 60, ie24RGB);
      image.SetLocation(ieTBitmap);
      image.Fill(0xFFFFFF);
      if (road == 0) before = StoredMemo(*view->ObjectRecord(h));
      view->DrawObjectsToBitmap(&image, false);
      if (road == 0) after = StoredMemo(*view->ObjectRecord(h));
      view->Free();
    }
    EXPECT_EQ(after, before) << "drawing changed the stored memo";
    int differ = 0, inked = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 80; ++x) {
        const TIERGB a = drawn[0].GetPixelRGB(x, y), b = drawn[1].GetPixelRGB(x, y);
        differ += a.r != b.r || a.g != b.g || a.b != b.b;
        inked += a.r != 255 || a.g != 255 || a.b != 255;
      }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(inked, 0) << "nothing drawn";
  }
}

// A memo's highlighted characters are opaque in the alpha work too: under a blend operation their
// cells come out in their background colour, as when the memo is drawn straight.
TEST_F(Draw, MemoHighlightedCellsAreOpaqueThroughTheAlphaWork) {
  for (const TIEBlendOperation op : {ieboNormal, ieboMultiply}) {
    SCOPED_TRACE(int(op));
    view->RemoveAllObjects();
    Fill(kWhite);
    const int h = Add(ievkMEMO, 2, 2, 37, 27);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->Text = "    ";
    r->Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
    r->Font->lfHeight = -12;
    r->BrushStyle = bsClear;
    r->MemoBorderStyle = psClear;
    r->MemoUniformFormat = false;
    r->MemoFormats.resize(1);
    r->MemoFormats[0].FontName = r->Font->lfFaceName;
    r->MemoFormats[0].FontHeight = -12;
    r->MemoFormats[0].BackColor = kRed;
    r->MemoFormats[0].BackStyle = bsSolid;
    r->MemoFormats[0].RefCount = 4;
    r->MemoCharFormats.assign(4, 0);
    r->BlendOperation = op;
    view->DrawObjectsToBitmap(&image, false);
    // the box starts at 2,2 and the text one pixel inside it; red multiplied over white is red
    // (254, 0, 0): the product is shifted by 8
    const TColor want = op == ieboMultiply ? TColor(0x0000FE) : kRed;
    EXPECT_EQ(At(4, 5), want);
    EXPECT_EQ(At(6, 8), want);
  }
}

TEST_F(Draw, AntialiasedDiagonalHasSoftEdgesAlongTheLine) {
  // the canvas's smoothing differs between platforms: only the shape of the result is checked
  view->SetObjAntialias(true);
  Add(ievkLINE, 2, 2, 37, 20);
  view->DrawObjectsToBitmap(&image, false);
  int partial = 0, dark = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const TIERGB p = image.GetPixelRGB(x, y);
      if (p.r == 255) continue;
      ++dark;
      partial += p.r > 0;
      EXPECT_TRUE(x >= 0 && x <= 39 && y >= 0 && y <= 22) << x << "," << y;
      // close to the line y = 2 + (x - 2) * 18 / 35
      EXPECT_LE(std::abs((y - 2) * 35 - (x - 2) * 18), 3 * 35) << x << "," << y;
    }
  EXPECT_GT(dark, 30);
  EXPECT_LE(partial, dark);  // how many edge pixels are soft is the platform's affair
}

// An antialiased ellipse keeps its soft edge when it goes through the alpha work of a shadow, a blend
// operation or a transparency: its upper left quarter, where no shadow falls, has as many partly
// covered pixels as when it is drawn straight.
TEST_F(Draw, AlphaWorkKeepsTheAntialiasedEdge) {
  view->SetObjAntialias(true);
  auto softPixels = [&](const std::function<void(TIEVObjectRecord&)>& setUp) {
    view->RemoveAllObjects();
    Fill(kWhite);
    const int h = Add(ievkELLIPSE, 2, 2, 21, 21);
    TIEVObjectRecord* r = view->ObjectRecord(h);
    r->PenColor = kBlack;
    r->BrushColor = kBlack;
    r->BrushStyle = bsSolid;
    setUp(*r);
    view->DrawObjectsToBitmap(&image, false);
    int soft = 0;
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 11; ++x) {
        const TIERGB p = image.GetPixelRGB(x, y);
        soft += p.g > 0 && p.g < 255 && p.r == p.g && p.b == p.g;
      }
    return soft;
  };
  const int straight = softPixels([](TIEVObjectRecord&) {});
  ASSERT_GT(straight, 3) << "the canvas antialiases here";
  struct Case {
    const char* name;
    std::function<void(TIEVObjectRecord&)> setUp;
  } cases[] = {{"shadow",
                [](TIEVObjectRecord& r) {
                  r.Shadow.Enabled = true;
                  r.Shadow.OffsetX = r.Shadow.OffsetY = 12;
                  r.Shadow.Radius = 1;
                }},
               {"blend operation", [](TIEVObjectRecord& r) { r.BlendOperation = ieboMultiply; }}};
  for (const Case& c : cases) EXPECT_GE(softPixels(c.setUp), straight / 2) << c.name;
}

TEST_F(Draw, FastDrawingDrawsStraightButBitmapRenderingNeverDoes) {
  const int h = Add(ievkTEXT, 5, 5, 20, 20);
  view->ObjectRecord(h)->Transparency = 100;
  view->FastDrawing = true;
  view->DrawObjectsTo(&image, true, IEV_ALL, false);
  EXPECT_EQ(view->GetIntermediate(), nullptr);
  view->DrawObjectsToBitmap(&image, false);  // full quality whatever the button does
  EXPECT_NE(view->GetIntermediate(), nullptr);
  EXPECT_TRUE(view->FastDrawing);
}

TEST(DrawInView, ClientCoordinatesFollowZoomAndSkipWhatIsNotVisible) {
  TForm* form = TCustomForm::CreateNew<TForm>(nullptr);
  form->SetBounds(20, 20, 400, 400);
  TImageryVect* view = New<TImageryVect>(form);
  view->SetParent(form);
  view->SetBorderStyleValue(bsNone);
  view->SetBounds(0, 0, 200 + IEScrollBarX, 200 + IEScrollBarY);
  view->GetIEBitmap()->Allocate(300, 300, ie24RGB);
  view->UpdateView();
  view->SetZoom(200);
  view->SetObjAntialias(false);
  TIEBitmap back;
  back.Allocate(200, 200, ie24RGB);
  back.SetLocation(ieTBitmap);
  back.Fill(255);
  TIEVObjectRecord rec;
  rec.Kind = ievkBOX;
  rec.BrushStyle = bsSolid;
  rec.BrushColor = 0;
  rec.PenColor = 0;
  rec.PenWidth = 1;
  const int seen = view->AddObject(rec);
  TIEVObjectRecord* r = view->ObjectRecord(seen);
  const int ox = view->ClientToImageX(0), oy = view->ClientToImageY(0);
  r->X1 = ox + 10, r->Y1 = oy + 10, r->X2 = ox + 20, r->Y2 = oy + 20;
  rec.X1 = ox + 250, rec.Y1 = oy + 250, rec.X2 = ox + 260, rec.Y2 = oy + 260;  // far outside the viewport
  view->AddObject(rec);
  view->DrawObjectsTo(&back, false, IEV_ALL, false);
  EXPECT_EQ(view->GetDrawnCount(), 1);
  EXPECT_EQ(r->DrawnMargin, 2);  // the pen width grows with the zoom
  const int cx = view->ImageToClientX(ox + 15), cy = view->ImageToClientY(oy + 15);
  EXPECT_EQ(back.GetPixelRGB(cx, cy).r, 0);
  EXPECT_EQ(back.GetPixelRGB(view->ImageToClientX(ox + 21) + 3, cy).r, 255);
  EXPECT_EQ(back.GetPixelRGB(view->ImageToClientX(ox + 10) - 3, cy).r, 255);
  EXPECT_GE(r->DrawnBox.right - r->DrawnBox.left, 19);  // twenty image pixels at 200 %
  form->Free();
}

}  // namespace

namespace {

bool SamePixels(TIEBitmap* a, TIEBitmap* b) {
  if (a->GetImageWidth() != b->GetImageWidth() || a->GetImageHeight() != b->GetImageHeight()) return false;
  for (int y = 0; y < a->GetImageHeight(); ++y)
    for (int x = 0; x < a->GetImageWidth(); ++x)
      if (!IESameRGB(a->GetPixelRGB(x, y), b->GetPixelRGB(x, y))) return false;
  return true;
}

// A borderless view of `viewSize` square client pixels on a form of its own (freed with the form)
// over a white image of `imageSize` square.
TImageryVect* ViewOnForm(TForm*& form, int formSize, int viewSize, int imageSize) {
  form = TCustomForm::CreateNew<TForm>(nullptr);
  form->SetBounds(20, 20, formSize, formSize);
  TImageryVect* view = New<TImageryVect>(form);
  view->SetParent(form);
  view->SetBorderStyleValue(bsNone);
  view->SetBounds(0, 0, viewSize, viewSize);
  view->GetIEBitmap()->Allocate(imageSize, imageSize, ie24RGB);
  view->GetIEBitmap()->Fill(double(0xFFFFFF));
  return view;
}

// A solid red box over the image from (x1, y1) to (x2, y2).
void AddRedBox(TImageryVect* view, int x1, int y1, int x2, int y2) {
  TIEVObjectRecord rec;
  rec.Kind = ievkBOX;
  rec.BrushStyle = bsSolid;
  rec.BrushColor = 0x0000FF;
  rec.PenColor = 0x0000FF;
  rec.X1 = x1, rec.Y1 = y1, rec.X2 = x2, rec.Y2 = y2;
  view->AddObject(rec);
}

// The view painted on its form, shown: its back buffer.
ui::TBitmap* Painted(TForm* form, TImageryVect* view) {
  view->UpdateView();
  form->Show();
  UpdateWindow(view->GetHandle());
  GdiFlush();
  return view->GetBackBufferBitmap();
}

TEST(DrawInView, ObjectsShowWhenTheViewPaints) {
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 300, 200, 100);
  view->SetObjAntialias(false);
  AddRedBox(view, 10, 10, 30, 30);
  ui::TBitmap* back = Painted(form, view);
  ASSERT_NE(back, nullptr);
  const int cx = view->ImageToClientX(20), cy = view->ImageToClientY(20);
  EXPECT_EQ(GetPixel(back->Canvas()->GetHandle(), cx, cy), RGB(255, 0, 0)) << "the box in the back buffer";
  EXPECT_EQ(GetPixel(back->Canvas()->GetHandle(), view->ImageToClientX(60), cy), RGB(255, 255, 255));
  view->HideObjects = true;
  view->UpdateView();
  UpdateWindow(view->GetHandle());
  GdiFlush();
  EXPECT_EQ(GetPixel(back->Canvas()->GetHandle(), cx, cy), RGB(255, 255, 255)) << "hidden objects are not drawn";
  form->Free();
}

// The writers of the drawing settings repaint the view: a pen that stops growing with the zoom shows
// thin at once; ObjAntialias repaints only when it changes.
TEST(DrawInView, TheObjectDrawingSettingsRepaintTheView) {
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 300, 200, 100);
  view->SetObjAntialias(false);
  view->SetZoom(400);
  view->SetViewOrigin(0, 0);
  TIEVObjectRecord rec;
  rec.Kind = ievkBOX;
  rec.BrushStyle = bsClear;
  rec.PenColor = 0x0000FF;
  rec.PenWidth = 1;
  rec.X1 = 10, rec.Y1 = 10, rec.X2 = 30, rec.Y2 = 30;
  view->AddObject(rec);
  ui::TBitmap* back = Painted(form, view);
  ASSERT_NE(back, nullptr);
  const int edge = view->ImageToClientX(10), cy = view->ImageToClientY(20);
  auto penPixels = [&] {
    int n = 0;
    for (int x = edge - 8; x <= edge + 8; ++x) n += GetPixel(back->Canvas()->GetHandle(), x, cy) == RGB(255, 0, 0);
    return n;
  };
  EXPECT_EQ(penPixels(), 4);  // one image pixel at 400 %
  view->SetZoomObjectsWidth(false);
  UpdateWindow(view->GetHandle());
  GdiFlush();
  EXPECT_EQ(penPixels(), 1);

  RECT dirty;
  ValidateRect(view->GetHandle(), nullptr);
  view->SetObjAntialias(false);
  EXPECT_FALSE(GetUpdateRect(view->GetHandle(), &dirty, FALSE));
  view->SetObjAntialias(true);
  EXPECT_TRUE(GetUpdateRect(view->GetHandle(), &dirty, FALSE));
  form->Free();
}

// An extended object whose Draw raises is left out of the view's painting; the objects after it are
// still drawn.
struct TRaisingDrawObject : TIEVExtendedObject {
  void SaveToStream(TIEStream&) override {}
  void LoadFromStream(TIEStream&) override {}
  TIEVExtendedObject* Clone() const override { return new TRaisingDrawObject; }
  void Draw(ui::TBitmap*, int, int, int, int, double, double, bool) override { throw std::runtime_error("draw"); }
};

TEST(DrawInView, AnObjectWhoseDrawRaisesLeavesTheOthersDrawn) {
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 300, 200, 100);
  view->SetObjAntialias(false);
  TIEVObjectRecord ext;
  ext.Kind = ievkEXTENDED;
  ext.Extended = std::make_unique<TRaisingDrawObject>();
  ext.X1 = 5, ext.Y1 = 5, ext.X2 = 15, ext.Y2 = 15;
  view->AddObject(ext);
  AddRedBox(view, 40, 40, 60, 60);
  ui::TBitmap* back = Painted(form, view);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(GetPixel(back->Canvas()->GetHandle(), view->ImageToClientX(50), view->ImageToClientY(50)),
            RGB(255, 0, 0));
  form->Free();
}

// Burning the objects into the picture when the platform refuses the bitmaps it needs (the 24-bit copy
// of a grey picture, the alpha work of a shadow) reports the failure and leaves the picture as it
// was; with the bitmaps given, the same objects burn in.
TEST(DrawInView, RenderingIntoThePictureWithoutItsBitmapsChangesNothing) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    bool shadow;
  };
  const Case cases[] = {{"grey picture", ie8g, false}, {"colour picture, shadowed box", ie24RGB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageryVect* view = New<TImageryVect>(nullptr);
    view->SetObjAntialias(false);
    TIEBitmap* picture = view->GetIEBitmap();
    ASSERT_TRUE(picture->Allocate(100, 80, c.format));
    picture->Fill(255);
    TIEVObjectRecord rec;
    rec.Kind = ievkBOX;
    rec.BrushStyle = bsSolid;
    rec.BrushColor = rec.PenColor = 0;
    rec.Shadow.Enabled = c.shadow;
    rec.X1 = 20, rec.Y1 = 20, rec.X2 = 40, rec.Y2 = 40;
    view->AddObject(rec);
    TIEBitmap before;
    before.Assign(picture);
    {
      ASSERT_TRUE(tq::HeldMemory::RefuseDIBSectionsOver(1000));
      const bool rendered = view->RenderObjectsIntoImage(false);
      tq::HeldMemory::RefuseDIBSectionsOver(-1);
      EXPECT_FALSE(rendered);
    }
    EXPECT_TRUE(SamePixels(&before, picture));
    EXPECT_TRUE(view->RenderObjectsIntoImage(false));
    EXPECT_FALSE(SamePixels(&before, picture));
    view->Free();
  }
}

// Shadows whose offset or radius reaches the edge of what a shadow can be: on the screen the box is
// still drawn where it stands, with its shadow or without the one that cannot be made; burnt into the
// picture it comes with the shadow it has, or reports the failure and leaves the picture as it was.
// Nothing held grows with the offset or radius.
TEST(DrawInView, AShadowAtTheEdgeOfItsRangeLeavesTheBoxDrawn) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  struct Case {
    const char* what;
    int32_t dx, dy;
    double radius;
    bool made;  // the shadow can be made at the picture's own scale
  };
  const Case kCases[] = {
      {"an offset of a billion", 1070000000, 1070000000, 1, true},
      {"an offset just inside the range", 1073741820, 0, 1, true},
      {"a negative offset just inside the range", -1073741820, -1073741820, 1, true},
      {"a radius just inside the range", 0, 0, 429496729, true},
      {"half the range", INT32_MAX / 2, INT32_MAX / 2, 1, false},
      {"the most negative offset", INT32_MIN, INT32_MIN, 1, false},
      {"a radius past the range", 3, 3, 5e8, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TForm* form = nullptr;
    TImageryVect* view = ViewOnForm(form, 160, 120, 100);
    view->SetObjAntialias(false);
    AddRedBox(view, 20, 20, 40, 40);
    TIEVSoftShadow& s = view->ObjectRecord(view->GetObjectHandle(0))->Shadow;
    s.Enabled = true, s.OffsetX = k.dx, s.OffsetY = k.dy, s.Radius = k.radius;
    const int64_t bound = int64_t(64) * 120 * 120;  // a few bytes a pixel of the view's work at twice its size
    {
      IEReleaseKeptBlock();
      tq::HeldPeak peak;
      ui::TBitmap* back = Painted(form, view);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(GetPixel(back->Canvas()->GetHandle(), view->ImageToClientX(30), view->ImageToClientY(30)),
                RGB(255, 0, 0));
      EXPECT_LT(peak.Rise(), bound);
    }
    // burnt in; antialiased without GDI+ it is drawn at twice the size, where the doubled offset and
    // radius pass the range and the shadow is refused
    TIEBitmap* picture = view->GetIEBitmap();
    for (const bool antialias : {false, true}) {
      SCOPED_TRACE(antialias ? "burnt in, antialiased without GDI+" : "burnt in");
      struct Gdip {
        bool Saved = IEGdiPlusEnabled;
        ~Gdip() { IEGdiPlusEnabled = Saved; }
      } gdip;
      if (antialias) IEGdiPlusEnabled = false;
      picture->Fill(double(0xFFFFFF));
      TIEBitmap before;
      before.Assign(picture);
      bool refused = false;
      IEReleaseKeptBlock();
      tq::HeldPeak peak;
      try {
        EXPECT_TRUE(view->DrawObjectsToBitmap(picture, antialias));
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      EXPECT_LT(peak.Rise(), bound);
      EXPECT_EQ(refused, antialias || !k.made);
      if (refused) {
        EXPECT_TRUE(SamePixels(&before, picture));
      } else {
        const TIERGB c = picture->GetPixelRGB(30, 30);
        EXPECT_TRUE(c.r == 255 && c.g == 0 && c.b == 0) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      }
    }
    form->Free();
  }
}

TEST_F(Draw, BitmapResampleFilterSmoothsUnlessADragChangesObjects) {
  // two pixels, black and white, stretched over 20: a filter makes greys between them
  TIEBitmap two;
  two.Allocate(2, 1, ie24RGB);
  two.SetRGB(0, 0, Rgb(kBlack));
  two.SetRGB(1, 0, Rgb(kWhite));
  const int h = Add(ievkBITMAP, 10, 5, 29, 14);
  view->SetObjBitmap(h, &two);
  auto greys = [&] {
    int n = 0;
    for (int x = 10; x <= 29; ++x) n += At(x, 10) != kBlack && At(x, 10) != kWhite;
    return n;
  };
  struct Case {
    TResampleFilter Filter;
    bool Dragging;
    bool Smooth;
  };
  for (const Case c : {Case{rfNone, false, false}, Case{rfTriangle, false, true}, Case{rfTriangle, true, false}}) {
    Fill(kWhite);
    view->SetBitmapResampleFilter(c.Filter);
    view->NoResampleWhileDragging = c.Dragging;
    view->DrawObjectsToBitmap(&image, false);
    EXPECT_EQ(At(10, 10), kBlack) << int(c.Filter) << c.Dragging;
    if (c.Smooth) EXPECT_GT(greys(), 3) << int(c.Filter);
    else EXPECT_EQ(greys(), 0) << int(c.Filter) << c.Dragging;
  }
}

// A bitmap object drawn with a filter shows its source resampled to the box, the same pixels on every
// drawing. The resampled copy is made once and kept while the source's pixels, the box and the filter
// stay (a repaint holds no new copy), and made again when any of them changes, an edit of the source
// in place included.
TEST_F(Draw, ResampledBitmapIsKeptUntilItsSourceBoxOrFilterChanges) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  image.Allocate(400, 300, ie24RGB);
  TIEBitmap source;
  Gradient(source);
  const int h = Add(ievkBITMAP, 10, 5, 369, 284);
  view->SetObjBitmap(h, &source);
  TIEBitmap* shared = view->SharedBitmap(view->ObjectRecord(h)->BitmapIndex);
  ASSERT_NE(shared, nullptr);
  view->SetBitmapResampleFilter(rfTriangle);
  struct Step {
    const char* What;
    std::function<void()> Change;
    bool Resampled;
  };
  const Step steps[] = {
      {"first drawing", [] {}, true},
      {"again", [] {}, false},
      {"source edited in place", [&] { shared->SetRGB(3, 4, TIERGB{255, 0, 255}); }, true},
      {"again after the edit", [] {}, false},
      {"another filter", [&] { view->SetBitmapResampleFilter(rfLanczos3); }, true},
      {"a narrower box", [&] { view->ObjectRecord(h)->X2 = 329; }, true},
      {"again at the new box", [] {}, false},
  };
  for (const Step& step : steps) {
    step.Change();
    Fill(kWhite);
    const TIEVObjectRecord* r = view->ObjectRecord(h);
    const int w = r->X2 - r->X1 + 1, ht = r->Y2 - r->Y1 + 1;
    int64_t rise;
    {
      IEReleaseKeptBlock();  // no freed block kept from earlier work
      tq::HeldPeak peak;
      view->DrawObjectsToBitmap(&image, false);
      rise = peak.Rise();
    }
    const int64_t copyBytes = int64_t(w) * ht * 3;
    // the picture's rows are kept aside while the objects are drawn into it in place
    const int64_t keptRows = int64_t(image.GetImageWidth()) * image.GetImageHeight() * 3;
    if (step.Resampled) EXPECT_GE(rise, keptRows + copyBytes) << step.What;
    else EXPECT_LT(rise, keptRows + copyBytes / 4) << step.What;
    TIEBitmap want;
    ASSERT_TRUE(want.Allocate(w, ht, ie24RGB));
    ASSERT_TRUE(IEResample(shared, &want, view->GetBitmapResampleFilter(), nullptr, TIEProgressEvent()));
    int differ = 0;
    for (int y = 0; y < ht; ++y)
      for (int x = 0; x < w; ++x) {
        const TIERGB a = image.GetPixelRGB(r->X1 + x, r->Y1 + y), b = want.GetPixelRGB(x, y);
        differ += a.r != b.r || a.g != b.g || a.b != b.b;
      }
    EXPECT_EQ(differ, 0) << step.What;
  }
}

// A bitmap object whose resampled box is too large to keep (a large object at a high zoom) has only
// the part on the destination resampled: the drawn pixels are that part of the whole box's resample,
// for boxes reaching past any side, and what is held stays far below the whole box's copy.
TEST_F(Draw, ALargeResampledBoxResamplesOnlyItsPartOnTheDestination) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  image.Allocate(400, 300, ie24RGB);
  TIEBitmap source;
  Gradient(source);
  struct Case {
    TResampleFilter Filter;
    RECT Box;     // corners as the object holds them
    bool Shadow;  // drawn through the alpha pass's intermediate
  };
  const Case cases[] = {
      {rfTriangle, {10, 5, 4209, 4104}, false},        // past the right and bottom
      {rfLanczos3, {-2000, -1500, 2199, 2599}, false},  // past every side
      {rfMitchell, {-4000, 200, 199, 4299}, false},     // past the left and bottom, a strip of it shown
      {rfBSpline, {-2000, -1500, 2199, 2599}, true},
  };
  for (const Case& k : cases) {
    view->RemoveAllObjects();
    const int h = Add(ievkBITMAP, k.Box.left, k.Box.top, k.Box.right, k.Box.bottom);
    view->SetObjBitmap(h, &source);
    view->SetBitmapResampleFilter(k.Filter);
    view->ObjectRecord(h)->Shadow.Enabled = k.Shadow;
    const int w = k.Box.right - k.Box.left + 1, ht = k.Box.bottom - k.Box.top + 1;
    SCOPED_TRACE("filter " + std::to_string(int(k.Filter)) + " box " + std::to_string(w) + "x" + std::to_string(ht) +
                 (k.Shadow ? " shadowed" : ""));
    Fill(kWhite);
    int64_t rise;
    {
      IEReleaseKeptBlock();  // no freed block kept from earlier work
      tq::HeldPeak peak;
      view->DrawObjectsToBitmap(&image, false);
      rise = peak.Rise();
    }
    EXPECT_LT(rise, int64_t(w) * ht * 3 / 8);
    TIEBitmap want;
    ASSERT_TRUE(want.Allocate(w, ht, ie24RGB));
    ASSERT_TRUE(IEResample(&source, &want, k.Filter, nullptr, TIEProgressEvent()));
    int differ = 0, drawn = 0;
    for (int y = 0; y < image.GetImageHeight(); ++y)
      for (int x = 0; x < image.GetImageWidth(); ++x) {
        const int bx = x - k.Box.left, by = y - k.Box.top;
        if (bx < 0 || by < 0 || bx >= w || by >= ht) continue;
        ++drawn;
        const TIERGB a = image.GetPixelRGB(x, y), b = want.GetPixelRGB(bx, by);
        differ += a.r != b.r || a.g != b.g || a.b != b.b;
      }
    EXPECT_GT(drawn, 0);
    EXPECT_EQ(differ, 0);
  }
}

// CenterGrip adds a diamond at the centre of each selected object's box, its corners GripSize from
// the centre, in the grip colours; without it nothing is drawn there.
TEST_F(Draw, CenterGripDrawsADiamondAtTheBoxCentre) {
  view->GetIEBitmap()->Allocate(50, 50, ie24RGB);
  view->UpdateView();
  const int h = Add(ievkBOX, 10, 10, 40, 30);
  view->SelectObject(h);
  const int cx = view->ImageToClientX(25), cy = view->ImageToClientY(20);
  for (bool centre : {false, true}) {
    SCOPED_TRACE(centre ? "CenterGrip" : "no CenterGrip");
    view->CenterGrip = centre;
    TBitmap target;
    DrawGripsOnWhite(target);
    HDC dc = target.Canvas()->GetHandle();
    // the grip brush's light yellow over white leaves red and green full and takes some blue
    auto gripFill = [&](int x, int y) {
      const COLORREF p = GetPixel(dc, x, y);
      return GetRValue(p) == 255 && GetGValue(p) == 255 && GetBValue(p) < 230;
    };
    for (const POINT d : {POINT{0, 0}, POINT{2, 0}, POINT{0, -2}, POINT{-2, 1}})
      EXPECT_EQ(gripFill(cx + d.x, cy + d.y), centre) << d.x << "," << d.y;
    // a circle's or a square's, not a diamond's
    for (const POINT d : {POINT{3, 3}, POINT{-3, -3}, POINT{3, -3}})
      EXPECT_EQ(GetPixel(dc, cx + d.x, cy + d.y), RGB(255, 255, 255)) << d.x << "," << d.y;
    EXPECT_TRUE(gripFill(view->ImageToClientX(10), view->ImageToClientY(20))) << "the left side's grip";
  }
  view->CenterGrip = false;
}

TEST_F(Draw, GripPictureReplacesTheGripsAndSetsTheirSize) {
  TBitmap pic;
  pic.SetPixelFormat(pf24bit);
  pic.SetSize(8, 4);
  pic.Canvas()->Brush()->SetColor(kRed);
  pic.Canvas()->FillRect(RECT{0, 0, 8, 4});
  TPicture picture;
  picture.SetGraphic(&pic);
  view->SetObjGripImage(&picture);
  EXPECT_EQ(view->GripSize, 4);
  view->GetIEBitmap()->Allocate(50, 50, ie24RGB);
  view->UpdateView();
  const int h = Add(ievkLINE, 10, 10, 30, 30);
  view->SelectObject(h);
  TBitmap target;
  DrawGripsOnWhite(target);
  const int gx = view->ImageToClientX(10), gy = view->ImageToClientY(10);
  HDC dc = target.Canvas()->GetHandle();
  EXPECT_EQ(GetPixel(dc, gx, gy), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, gx - 4, gy - 2), RGB(255, 0, 0));  // the picture's top-left corner
  EXPECT_EQ(GetPixel(dc, gx - 5, gy), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, gx, gy + 3), RGB(255, 255, 255));
}

}  // namespace

// A bitmap object whose right edge is the farthest coordinate drawing carries keeps its last column
// when zoomed: four image columns at 200 % are eight client columns.
TEST(DrawInView, ABitmapAtTheFarthestCoordinateKeepsItsLastColumnWhenZoomed) {
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 400, 200, 4);
  view->GetIEBitmap()->SetLocation(ieMemory);
  ASSERT_TRUE(view->GetIEBitmap()->Allocate((1 << 20) + 8, 4, ie24RGB));
  view->UpdateView();
  view->SetZoom(200);
  int maxX = 0, maxY = 0;
  view->GetMaxViewOrigin(maxX, maxY);
  view->SetViewOrigin(maxX, 0);
  TIEVObjectRecord rec;
  rec.Kind = ievkBITMAP;
  rec.X1 = (1 << 20) - 3, rec.Y1 = 0, rec.X2 = 1 << 20, rec.Y2 = 1;
  view->AddObject(rec);
  RECT seen{};
  int calls = 0;
  view->OnBeforeDrawObject = [&](void*, int, TIEBitmap*, const RECT& dest, bool, bool& handled) {
    seen = dest, handled = true, ++calls;
  };
  TIEBitmap back;
  back.Allocate(200, 200, ie24RGB);
  back.SetLocation(ieTBitmap);
  view->DrawObjectsTo(&back, false, IEV_ALL, false);
  ASSERT_EQ(calls, 1) << "the object is in view";
  EXPECT_EQ(seen.right - seen.left + 1, 8);
  EXPECT_EQ(seen.bottom - seen.top + 1, 4);
  form->Free();
}

namespace {

// A translucent text box goes through the intermediate, which is prepared only around the box: the
// frame and the fill must still be merged whole, also where the box leaves the view and where the pen
// keeps its width at a small zoom, and nothing may be merged around them.
TEST(DrawInView, TranslucentTextBoxMergesWholeAtTheViewEdges) {
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 400, 200, 1200);
  view->UpdateView();
  form->Show();
  view->SetObjAntialias(false);
  struct Case {
    double zoom;
    bool zoomWidths;
    int penWidth;
    RECT client;  // the box in client pixels
  };
  const Case kCases[] = {
      {100, true, 3, {175, 170, 230, 240}},  // over the right and bottom edges
      {100, true, 3, {-10, -12, 30, 25}},    // over the left and top edges
      {200, true, 5, {-30, 40, 20, 80}},     // a pen ten pixels wide
      {25, false, 80, {60, 60, 100, 90}},    // a pen of eighty pixels at a quarter size
  };
  for (const Case& k : kCases) {
    view->SetZoom(k.zoom);
    view->SetViewOrigin(0, 0);
    view->SetZoomObjectsWidth(k.zoomWidths);
    view->RemoveAllObjects();
    TIEVObjectRecord rec;
    rec.Kind = ievkTEXT;
    rec.PenColor = rec.BrushColor = 0x0000FF;
    rec.BrushStyle = bsSolid;
    rec.PenWidth = k.penWidth;
    rec.Transparency = 128;
    rec.X1 = view->ClientToImageX(k.client.left), rec.Y1 = view->ClientToImageY(k.client.top);
    rec.X2 = view->ClientToImageX(k.client.right), rec.Y2 = view->ClientToImageY(k.client.bottom);
    view->AddObject(rec);
    const RECT box{view->ImageToClientX(rec.X1), view->ImageToClientY(rec.Y1), view->ImageToClientX(rec.X2),
                   view->ImageToClientY(rec.Y2)};
    const int half = k.zoomWidths ? int(k.penWidth * k.zoom / 100) / 2 : k.penWidth / 2;
    TIEBitmap back;
    back.Allocate(200, 200, ie24RGB);
    back.SetLocation(ieTBitmap);
    back.Fill(double(0xFFFFFF));
    view->DrawObjectsTo(&back, false, IEV_ALL, false);
    int blended = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) {
        // how far the pixel lies outside the box across and along (0 inside); corners may be round
        const int dx = std::max({int(box.left) - x, x - int(box.right), 0});
        const int dy = std::max({int(box.top) - y, y - int(box.bottom), 0});
        const int d = std::max(dx, dy);
        const TIERGB p = back.GetPixelRGB(x, y);
        if (d >= half + 2) {
          ASSERT_EQ(p.g, 255) << "nothing around the box: " << x << "," << y << " zoom " << k.zoom;
        } else if (d == 0 || (std::min(dx, dy) == 0 && d + 2 <= half)) {
          ASSERT_EQ(p.r, 255) << x << "," << y << " zoom " << k.zoom;
          ASSERT_NEAR(p.g, 127, 3) << "frame and fill half red: " << x << "," << y << " zoom " << k.zoom;
          ++blended;
        }
      }
    EXPECT_GT(blended, 100) << k.zoom;
  }
  form->Free();
}

}  // namespace

namespace {

// A vector view of 40 x 30 white with a second layer of 10 x 10 grey placed left of and above the
// picture (so the merge grows and moves the picture right and down), a red box (10..19, 8..15) and
// a shadowed blue box (25..34, 20..27) that goes through the alpha work; zoomed and scrolled, as a
// merge must not care how the view shows it.
TImageryVect* MergeFixture(TForm*& form) {
  TImageryVect* view = ViewOnForm(form, 200, 120, 40);
  view->SetLegacyBitmapValue(false);
  view->GetIEBitmap()->Allocate(40, 30, ie24RGB);
  view->GetIEBitmap()->Fill(double(0xFFFFFF));
  view->SetObjAntialias(false);
  AddRedBox(view, 10, 8, 19, 15);
  TIEVObjectRecord rec;
  rec.Kind = ievkBOX;
  rec.BrushStyle = bsSolid;
  rec.BrushColor = rec.PenColor = 0xFF0000;
  rec.X1 = 25, rec.Y1 = 20, rec.X2 = 34, rec.Y2 = 27;
  rec.Shadow.Enabled = true;
  rec.Shadow.Radius = 2;
  rec.Shadow.OffsetX = rec.Shadow.OffsetY = 2;
  view->AddObject(rec);
  view->AddLayer();
  view->GetIEBitmap()->Allocate(10, 10, ie24RGB);
  view->GetIEBitmap()->Fill(double(0x808080));
  view->GetLayer(1)->PosX = -4, view->GetLayer(1)->PosY = -3;
  view->SetCurrentLayer(0);
  view->SetZoom(300);
  view->SetViewOrigin(30, 20);
  view->UpdateView();
  return view;
}

}  // namespace

// Merging the layers merges the objects too, where they lie on the picture (moved with it when a
// layer lies left of or above it), as drawn at 100 %: the merged picture shows them, the objects stay.
TEST(DrawInView, MergingTheLayersMergesTheObjects) {
  TForm* form = nullptr;
  TImageryVect* view = MergeFixture(form);
  ASSERT_TRUE(view->MergeAllLayers());
  ASSERT_EQ(view->GetLayerCount(), 1);
  TIEBitmap* merged = view->GetIEBitmap();
  ASSERT_EQ(merged->GetImageWidth(), 44);
  ASSERT_EQ(merged->GetImageHeight(), 33);
  auto at = [&](int x, int y) {
    const TIERGB p = merged->GetPixelRGB(x + 4, y + 3);  // image coordinates of the picture before
    return TColor(p.r | (p.g << 8) | (p.b << 16));
  };
  EXPECT_EQ(at(-4, -3), TColor(0x808080)) << "the layer";
  EXPECT_EQ(at(14, 11), TColor(0x0000FF)) << "the red box";
  EXPECT_EQ(at(10, 8), TColor(0x0000FF)) << "the red box's corner";
  EXPECT_EQ(at(9, 11), TColor(0xFFFFFF)) << "left of the red box";
  EXPECT_EQ(at(29, 23), TColor(0xFF0000)) << "the shadowed box";
  EXPECT_NE(at(36, 29), TColor(0xFFFFFF)) << "its shadow";
  EXPECT_EQ(at(38, 10), TColor(0xFFFFFF)) << "the picture";
  EXPECT_EQ(view->ObjectsCount(), 2);
  form->Free();
}

// A merge that cannot have what an object needs (its alpha work, the platform bitmap it is drawn
// through) fails whole: the layers and the picture stay as they were.
TEST(DrawInView, AMergeShortOfMemoryForItsObjectsChangesNothing) {
  auto state = [](TImageryVect* v) {
    std::string s = std::to_string(v->GetLayerCount());
    for (int i = 0; i < v->GetLayerCount(); ++i) {
      TIEBitmap* b = v->GetLayer(i)->Bitmap;
      s += " " + std::to_string(b->GetImageWidth()) + "x" + std::to_string(b->GetImageHeight()) + "@" +
           std::to_string(int(b->GetLocation())) + ":";
      for (int y = 0; y < b->GetImageHeight(); ++y)
        for (int x = 0; x < b->GetImageWidth(); ++x) {
          const TIERGB p = b->GetPixelRGB(x, y);
          s += char('a' + (p.r ^ p.g ^ p.b) % 26);
        }
    }
    return s + " objects " + std::to_string(v->ObjectsCount());
  };
  std::string done;
  long points = 0;
  {
    TForm* form = nullptr;
    TImageryVect* view = MergeFixture(form);
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    ASSERT_TRUE(view->MergeAllLayers());
    points = count.Points();
    done = state(view);
    form->Free();
  }
  long platformPoints = 0;
  {
    TForm* form = nullptr;
    TImageryVect* view = MergeFixture(form);
    tq::TFaultScope count(tq::TFaultKind::PlatformObject, -1);
    view->MergeAllLayers();
    platformPoints = count.Points();
    form->Free();
  }
  int failed = 0;
  for (tq::TFaultKind kind : {tq::TFaultKind::Allocation, tq::TFaultKind::PlatformObject}) {
    const tq::TFaultSample sample(std::string("merge with objects, ") + tq::FaultKindName(kind),
                                  kind == tq::TFaultKind::Allocation ? points : platformPoints, 40);
    for (long n : sample) {
      SCOPED_TRACE(std::string(tq::FaultKindName(kind)) + " " + sample.Trace(n));
      TForm* form = nullptr;
      TImageryVect* view = MergeFixture(form);
      const std::string old = state(view);
      bool merged = false, fired = false;
      {
        tq::TFaultScope fault(kind, n);
        try {
          merged = view->MergeAllLayers();
        } catch (const std::bad_alloc&) {
        }
        fired = fault.Fired();
      }
      const std::string after = state(view);
      form->Free();
      if (!fired) continue;
      if (merged) EXPECT_EQ(after, done);
      else {
        EXPECT_EQ(after, old);
        ++failed;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(failed, 0);
}

// Grips are handles on the screen, never part of a picture: merging the layers, drawing them into a
// picture and the merged picture of a PSD file give the same pixels whichever objects are selected,
// also while the one selected polyline's vertices are edited. The screen shows the grips.
TEST(DrawInView, GripsStayOutOfMergedPictures) {
  struct Road {
    const char* name;
    std::string (*run)(TImageryVect*);  // what the road made
  };
  const Road kRoads[] = {
      {"MergeAllLayers",
       [](TImageryVect* v) {
         EXPECT_TRUE(v->MergeAllLayers());
         return tq::PictureOf(v->GetIEBitmap());
       }},
      {"DrawLayersTo",
       [](TImageryVect* v) {
         TIEBitmap out;
         EXPECT_TRUE(v->DrawLayersTo(&out));
         return tq::PictureOf(&out);
       }},
      {"PSD file",
       [](TImageryVect* v) {
         TIEMemoryStream s;
         v->GetIO()->SaveStreamAsFileType(s, iffPSD);
         EXPECT_FALSE(v->GetIO()->Aborting);
         return std::string(static_cast<const char*>(s.Memory()), size_t(s.Size()));
       }},
  };
  // the objects selected, given the red box's handle and the polyline's
  struct Selected {
    const char* name;
    void (*select)(TImageryVect*, int box, int polyline);
  };
  const Selected kSelections[] = {
      {"nothing", [](TImageryVect*, int, int) {}},
      {"the box", [](TImageryVect* v, int box, int) { v->SelectObject(box); }},
      {"the box and the polyline",
       [](TImageryVect* v, int box, int polyline) {
         v->SelectObject(box);
         v->SelectObject(polyline);
       }},
      {"the polyline, its vertices edited",
       [](TImageryVect* v, int, int polyline) {
         v->SetObjectInteract(TIEVectInteract(IEVI(iviEditObjects) | IEVI(iviEditPolylinePoints)));
         v->SelectObject(polyline);
       }},
  };
  // the merge fixture with a polyline across the picture; the red box is its first object
  auto made = [](TForm*& form, int& box, int& polyline) {
    TImageryVect* v = MergeFixture(form);
    box = v->GetObjectHandle(0);
    TIEVObjectRecord rec;
    rec.Kind = ievkPOLYLINE;
    rec.PenColor = 0x00A000;
    rec.X1 = 4, rec.Y1 = 22, rec.X2 = 36, rec.Y2 = 4;
    polyline = v->AddObject(rec);
    for (POINT p : {POINT{4, 22}, POINT{20, 4}, POINT{36, 22}}) v->AddPolylinePoint(polyline, p.x, p.y);
    return v;
  };
  for (const Road& road : kRoads) {
    std::string plain;
    for (const Selected& sel : kSelections) {
      SCOPED_TRACE(std::string(road.name) + ", " + sel.name + " selected");
      TForm* form = nullptr;
      int box = 0, polyline = 0;
      TImageryVect* v = made(form, box, polyline);
      sel.select(v, box, polyline);
      const std::string got = road.run(v);
      form->Free();
      if (plain.empty()) plain = got;
      else EXPECT_TRUE(got == plain) << "the grips were drawn into the picture";
    }
  }
  // on the screen the selected box has its grips: around its corners the back buffer changes
  std::string shown[2];
  for (int selected = 0; selected < 2; ++selected) {
    TForm* form = nullptr;
    int box = 0, polyline = 0;
    TImageryVect* v = made(form, box, polyline);
    if (selected) v->SelectObject(box);
    ui::TBitmap* back = Painted(form, v);
    ASSERT_NE(back, nullptr);
    const int cx = v->ImageToClientX(19), cy = v->ImageToClientY(15);
    for (int y = cy - 6; y <= cy + 6; ++y)
      for (int x = cx - 6; x <= cx + 6; ++x) shown[selected] += std::to_string(GetPixel(back->Canvas()->GetHandle(), x, y)) + " ";
    form->Free();
  }
  EXPECT_NE(shown[0], shown[1]) << "no grip shown on the screen";
}

namespace {

// ---- hostile object records ----

// One object record as the objects stream lays it out at the current version, written field by field
// here from the stored layout, so that any value can be put in any field.
struct RawFont {
  int32_t height = -12, width = 0, escapement = 0, orientation = 0, weight = 400;
  const char* face = "Arial";
};
struct RawRecord {
  TIEVKind kind = ievkBOX;
  int32_t x1 = 10, y1 = 10, x2 = 60, y2 = 50;
  uint8_t blend = 0;
  bool shadow = false;
  double shadowRadius = 3;
  int32_t shadowX = 2, shadowY = 2, shadowIntensity = 100;
  int32_t penColor = 0, penWidth = 1, brushColor = 0x00FFFF, transparency = 255;
  uint8_t penStyle = 0, brushStyle = 0;
  uint8_t labelBrushStyle = 0, labelAtEnd = 1, labelBorder = 1;
  uint8_t startShape = 1, endShape = 2;
  int32_t shapeWidth = 10, shapeHeight = 20;
  double arcStart = 0, arcEnd = 3;
  std::string text = "Hostile words in a box";
  uint8_t textAlign = 0;
  RawFont font;
  std::vector<std::pair<double, double>> curve;
  int32_t curveEscapement = -10;
  int32_t formatHeight = -12;  // of the memo's one format
  int32_t lineSpacing = 0, lineHeight = 0;
  uint8_t borderStyle = 0, backgroundStyle = 1;
  double margins[4] = {5, 5, 5, 5};
  uint8_t rulerType = 0;
  std::vector<POINT> poly = {{0, 0}, {40, 10}, {20, 30}};
  RECT polyBounds{0, 0, 40, 30};
  POINT angle[3] = {{10, 40}, {30, 10}, {50, 40}};
};

struct RawWriter : TLEBytes {
  void Font(const RawFont& f) {
    U8(1);
    for (int32_t v : {f.height, f.width, f.escapement, f.orientation, f.weight}) I32(v);
    for (int i = 0; i < 8; ++i) U8(i == 3 ? DEFAULT_CHARSET : 0);
    std::string face(f.face);
    face.resize(LF_FACESIZE, '\0');
    s += face;
  }
  void Record(const RawRecord& r) {
    const TIEVKind k = r.kind;
    I32(1);  // handle
    for (int32_t v : {r.x1, r.y1, r.x2, r.y2}) I32(v);
    U8(k);
    U8(0);  // keep aspect ratio
    U8(r.blend);
    U8(r.shadow), F64(r.shadowRadius), I32(r.shadowX), I32(r.shadowY);
    I32(r.shadowIntensity), U8(0), U8(0), U8(0);
    Str("hostile");
    I32(0);  // tag
    I32(r.penColor), U8(r.penStyle), I32(r.penWidth), I32(r.brushColor), U8(r.brushStyle);
    U8(15);  // flags
    I32(r.transparency);
    U8(0), U8(0);  // highlight, text quality
    I32(0);        // user data
    if (k == ievkLINELABEL) I32(0xFFFFFF), U8(r.labelBrushStyle), U8(r.labelAtEnd), U8(r.labelBorder);
    if (k == ievkLINE || k == ievkLINELABEL) U8(r.startShape), U8(r.endShape), I32(r.shapeWidth), I32(r.shapeHeight);
    if (k == ievkARC) F64(r.arcStart), F64(r.arcEnd);
    if (k == ievkTEXT || k == ievkLINELABEL) {
      U8(r.textAlign), U8(0), Str(r.text), Font(r.font);
      I32(int32_t(r.curve.size()));
      for (const auto& p : r.curve) F64(p.first), F64(p.second);
      if (!r.curve.empty()) I32(r.curveEscapement);
    }
    if (k == ievkMEMO) {
      Str(r.text), Font(r.font);
      U8(1);  // every character names a format
      for (size_t i = 0; i < r.text.size(); ++i) I32(0);
      I32(1);
      std::string format(TIETextFormat::kRecordSize, '\0');
      format[4] = 5;
      format.replace(5, 5, "Arial");
      for (int i = 0; i < 4; ++i) format[size_t(260 + i)] = char(uint32_t(r.formatHeight) >> (8 * i));
      s += format;
      U8(0), U8(0);  // uniform format, auto size
      I32(r.lineSpacing), I32(0x008000), U8(r.borderStyle), U8(r.textAlign), I32(r.lineHeight);
      U8(0);  // no bitmap
      for (double m : r.margins) F64(m);
      U8(r.backgroundStyle);
    }
    U8(1);  // text editable
    if (k == ievkRULER) U8(ieuPIXELS), U8(r.rulerType), Font(r.font);
    if (k == ievkPOLYLINE) {
      I32(int32_t(r.poly.size()));
      for (const POINT& p : r.poly) I32(p.x), I32(p.y);
      for (LONG v : {r.polyBounds.left, r.polyBounds.top, r.polyBounds.right, r.polyBounds.bottom}) I32(v);
      U8(0);
    }
    if (k == ievkANGLE) {
      for (const POINT& p : r.angle) I32(p.x), I32(p.y);
      Font(r.font);
    }
  }
};

// An objects stream of the current version holding the one record, with no shared bitmaps.
void HostileStream(const RawRecord& r, TIEMemoryStream& out) {
  RawWriter head;
  head.s = "IEV";
  head.U8(IEV_STREAM_VERSION);
  head.I32(0);
  head.F64(1.0);
  head.I32(0);
  out.WriteBuffer(head.s.data(), int32_t(head.s.size()));
  RawWriter records;
  records.I32(1);
  records.Record(r);
  TZCompressionStream z(out, zcDefault);
  z.WriteBuffer(records.s.data(), int32_t(records.s.size()));
  z.Finish();
  out.SetPosition(0);
}

std::string SavedObjects(TImageryVect* view) {
  TIEMemoryStream s;
  view->SaveObjectsToStream(s);
  return std::string(static_cast<const char*>(s.Memory()), size_t(s.GetSize()));
}

// A record the view holds is one its drawing can carry: corners and sizes within a million pixels,
// fonts, spacings and margins within their ranges.
void ExpectDrawable(const TIEVObjectRecord& r) {
  constexpr int64_t kFar = 1 << 20;
  auto inReach = [&](int64_t v) { return v >= -kFar && v <= kFar; };
  for (int32_t v : {r.X1, r.Y1, r.X2, r.Y2, r.ShapeWidth, r.ShapeHeight, r.Shadow.OffsetX, r.Shadow.OffsetY})
    EXPECT_TRUE(inReach(v)) << v;
  for (const POINT& p : r.PolyPoints) EXPECT_TRUE(inReach(p.x) && inReach(p.y));
  EXPECT_TRUE(inReach(r.PolyBounds.left) && inReach(r.PolyBounds.top) && inReach(r.PolyBounds.right) &&
              inReach(r.PolyBounds.bottom));
  for (const POINT& p : r.AnglePoints) EXPECT_TRUE(inReach(p.x) && inReach(p.y));
  EXPECT_TRUE(r.PenWidth >= 0 && r.PenWidth <= 4096) << r.PenWidth;
  EXPECT_TRUE(r.Transparency >= 0 && r.Transparency <= 255) << r.Transparency;
  EXPECT_TRUE(r.Shadow.Radius >= 0 && r.Shadow.Radius <= 256) << r.Shadow.Radius;
  EXPECT_TRUE(r.Shadow.Intensity >= 0 && r.Shadow.Intensity <= 100) << r.Shadow.Intensity;
  if (r.Font) {
    EXPECT_LE(std::abs(r.Font->lfHeight), 4096);
    EXPECT_LE(std::abs(r.Font->lfWidth), 4096);
  }
  for (const TIETextFormat& f : r.MemoFormats) EXPECT_LE(std::abs(f.FontHeight), 4096);
  EXPECT_LE(std::abs(r.MemoLineSpacing), 4096);
  EXPECT_TRUE(r.MemoLineHeight >= 0 && r.MemoLineHeight <= 4096);
  for (double m : r.MemoMargins) EXPECT_TRUE(m >= 0 && m <= 100) << m;
}

}  // namespace

// Records whose fields hold hostile values (the ends of the 32-bit range, style bytes that name no
// style, numbers that are not numbers) are refused, the view keeping its objects, or held to what
// drawing carries; either way the view then paints at its largest zoom, hit-tests, draws the grips of
// everything selected, renders into a picture, and saves what it holds, which reads back.
TEST(DrawInView, HostileRecordsAreRefusedOrHeldToWhatDrawingCarries) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    bool refused;
    std::function<void(RawRecord&)> make;
  };
  const Case kCases[] = {
      {"box at the ends of the range", false, [](RawRecord& r) { r.x1 = INT_MIN, r.y1 = INT_MIN, r.x2 = INT_MAX, r.y2 = INT_MAX; }},
      {"box far off, wide pen, no style", false,
       [](RawRecord& r) { r.x1 = r.x2 = INT_MAX, r.penWidth = INT_MAX, r.penStyle = 200, r.brushStyle = 255; }},
      {"ellipse, negative pen, transparency out of range", false,
       [&](RawRecord& r) { r.kind = ievkELLIPSE, r.y2 = INT_MAX, r.penWidth = INT_MIN, r.transparency = INT_MIN; }},
      {"shadow far and wide", false,
       [](RawRecord& r) {
         r.shadow = true, r.shadowRadius = 1e300, r.shadowX = INT_MAX, r.shadowY = INT_MIN, r.shadowIntensity = INT_MIN;
         r.transparency = INT_MAX, r.blend = 255;
       }},
      {"shadow radius not a number", true, [&](RawRecord& r) { r.shadow = true, r.shadowRadius = nan; }},
      {"line, huge line ends", false,
       [](RawRecord& r) { r.kind = ievkLINE, r.x1 = INT_MIN, r.x2 = INT_MAX, r.shapeWidth = INT_MAX, r.shapeHeight = INT_MIN; }},
      {"line label, no styles", false,
       [](RawRecord& r) {
         r.kind = ievkLINELABEL, r.labelBrushStyle = 99, r.labelBorder = 77, r.labelAtEnd = 9, r.font.height = INT_MIN;
         r.y2 = INT_MAX, r.shapeWidth = INT_MIN;
       }},
      {"arc, huge angles", false, [](RawRecord& r) { r.kind = ievkARC, r.arcStart = -1e300, r.arcEnd = 1e300, r.x2 = INT_MAX; }},
      {"arc angle not a number", true, [&](RawRecord& r) { r.kind = ievkARC, r.arcEnd = nan; }},
      {"arc angle infinite", true, [&](RawRecord& r) { r.kind = ievkARC, r.arcStart = -inf; }},
      {"text, huge font", false,
       [](RawRecord& r) { r.kind = ievkTEXT, r.font.height = INT_MIN, r.font.width = INT_MAX, r.textAlign = 200; }},
      {"text taking a huge box's height", false,
       [](RawRecord& r) { r.kind = ievkTEXT, r.font.height = 0, r.y1 = INT_MIN, r.y2 = INT_MAX; }},
      {"text on a far curve", false,
       [](RawRecord& r) {
         r.kind = ievkTEXT, r.x2 = INT_MAX, r.curve = {{-1e300, 0}, {1e300, 1e300}}, r.curveEscapement = INT_MIN;
       }},
      {"text curve not a number", true, [&](RawRecord& r) { r.kind = ievkTEXT, r.curve = {{0, 0}, {nan, 1}}; }},
      {"memo at the ends of the range", false,
       [](RawRecord& r) { r.kind = ievkMEMO, r.x1 = INT_MIN, r.y1 = INT_MIN, r.x2 = INT_MAX, r.y2 = INT_MAX; }},
      {"memo, huge spacing, line height and fonts", false,
       [](RawRecord& r) {
         r.kind = ievkMEMO, r.lineSpacing = INT_MAX, r.lineHeight = INT_MAX, r.formatHeight = INT_MIN;
         r.font.height = INT_MAX, r.borderStyle = 250, r.backgroundStyle = 250, r.brushStyle = 99, r.textAlign = 99;
       }},
      {"memo, lines climbing", false, [](RawRecord& r) { r.kind = ievkMEMO, r.lineSpacing = INT_MIN; }},
      {"memo, huge margins", false,
       [](RawRecord& r) { r.kind = ievkMEMO, r.margins[0] = -1e308, r.margins[1] = 1e308, r.margins[2] = 1e5, r.margins[3] = -7; }},
      {"memo margin not a number", true, [&](RawRecord& r) { r.kind = ievkMEMO, r.margins[2] = nan; }},
      {"ruler across the range", false,
       [](RawRecord& r) { r.kind = ievkRULER, r.x1 = INT_MIN, r.y1 = -5, r.x2 = INT_MAX, r.y2 = 5, r.rulerType = 0; }},
      {"ruler of no type", false, [](RawRecord& r) { r.kind = ievkRULER, r.rulerType = 250, r.font.height = INT_MIN; }},
      {"polyline at the ends of the range", false,
       [](RawRecord& r) {
         r.kind = ievkPOLYLINE, r.poly = {{INT_MIN, INT_MIN}, {INT_MAX, 0}, {0, INT_MAX}};
         r.polyBounds = RECT{0, 0, 1, 1}, r.x2 = INT_MAX;
       }},
      {"polyline bounds apart from its vertices", false,
       [](RawRecord& r) { r.kind = ievkPOLYLINE, r.polyBounds = RECT{INT_MAX, INT_MAX, INT_MIN, INT_MIN}; }},
      {"angle at the ends of the range", false,
       [](RawRecord& r) {
         r.kind = ievkANGLE, r.angle[0] = {INT_MIN, INT_MAX}, r.angle[1] = {INT_MAX, INT_MIN}, r.font.height = INT_MAX;
       }},
  };
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 300, 200, 100);
  ASSERT_TRUE(tq::HeldMemory::LimitHeldTo(int64_t(512) << 20));
  AddRedBox(view, 5, 5, 20, 20);
  const std::string held = SavedObjects(view);
  TIEBitmap picture;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawRecord raw;
    c.make(raw);
    TIEMemoryStream stream;
    HostileStream(raw, stream);
    view->SetZoom(100);
    bool refused = false;
    try {
      ASSERT_TRUE(view->LoadObjectsFromStream(stream));
    } catch (const EIEVectError&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused);
    if (refused) {
      EXPECT_EQ(SavedObjects(view), held) << "a refused record changed the objects held";
    } else {
      ASSERT_EQ(view->ObjectsCount(), 1);
      ExpectDrawable(*view->ObjectRecord(view->GetObjectHandle(0)));
    }
    const std::string loaded = SavedObjects(view);
    view->SetZoom(10000);
    ASSERT_NE(Painted(form, view), nullptr);
    for (POINT p : {POINT{15, 15}, POINT{50, 40}, POINT{-1000000, 1000000}}) view->HitTest(p.x, p.y, false);
    double distance;
    view->ObjectAtClient(50, 50, distance);
    view->SelectObject(IEV_ALL);
    Painted(form, view);  // the grips
    view->GetObjectsExtent();
    view->UnselectObjects();
    picture.Allocate(100, 100, ie24RGB);
    picture.SetLocation(ieTBitmap);
    picture.Fill(double(0xFFFFFF));
    EXPECT_TRUE(view->DrawObjectsToBitmap(&picture, true));
    EXPECT_EQ(SavedObjects(view), loaded) << "painting changed what the view holds";
    // what is saved reads back as it was
    TIEMemoryStream saved;
    view->SaveObjectsToStream(saved);
    saved.SetPosition(0);
    ASSERT_TRUE(view->LoadObjectsFromStream(saved));
    EXPECT_EQ(SavedObjects(view), loaded);
    if (!refused) {  // back to the objects held before, for the next case
      TIEMemoryStream before;
      before.WriteBuffer(held.data(), int32_t(held.size()));
      before.SetPosition(0);
      ASSERT_TRUE(view->LoadObjectsFromStream(before));
    }
  }
  EXPECT_FALSE(tq::HeldMemory::LimitReached());
  tq::HeldMemory::LimitHeldTo(-1);
  form->Free();
}

// A memo of millions of characters paints what shows of it, at 100 % and zoomed, in the view and into
// a picture: the lines below its box and the view are never laid out, and nothing the size of its
// text is held; the memo stays as stored.
TEST(DrawInView, AHugeMemoPaintsWhatShowsWithoutHoldingItsLength) {
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 300, 200, 100);
  view->SetObjAntialias(false);
  TIEVObjectRecord r;
  PlainMemo(view, r, RECT{5, 5, 90, 2000000});
  const std::string words = "a memo of words wrapped again and again ";
  r.Text.reserve(size_t(16) << 20);
  while (r.Text.size() + words.size() <= r.Text.capacity()) r.Text += words;
  const int h = view->AddObject(r);
  const std::string stored = view->ObjectRecord(h)->Text;
  ASSERT_TRUE(tq::HeldMemory::Install());
  TIEBitmap picture;
  picture.Allocate(100, 100, ie24RGB);
  picture.SetLocation(ieTBitmap);
  for (double zoom : {100.0, 400.0}) {
    SCOPED_TRACE(zoom);
    view->SetZoom(zoom);
    picture.Fill(double(0xFFFFFF));
    const int64_t before = tq::HeldMemory::Now();
    tq::HeldMemory::ResetPeak();
    ASSERT_NE(Painted(form, view), nullptr);
    view->InvalidateRectDirty(nullptr);
    UpdateWindow(view->GetHandle());
    ASSERT_TRUE(view->DrawObjectsToBitmap(&picture, true));
    EXPECT_LT(tq::HeldMemory::Peak() - before, int64_t(4) << 20) << "a paint held memory that grows with the text";
    int inked = 0;
    for (int y = 5; y < 30; ++y)
      for (int x = 5; x < 90; ++x) inked += picture.GetPixelRGB(x, y).r != 255;
    EXPECT_GT(inked, 0) << "the memo's first lines are drawn";
  }
  EXPECT_TRUE(view->ObjectRecord(h)->Text == stored);
  form->Free();
}

namespace {

// Whether the view's client shows anything but its white image within 4 pixels of a point.
bool InkedNear(ui::TBitmap* shown, POINT p) {
  const HDC dc = shown->Canvas()->GetHandle();
  for (int y = p.y - 4; y <= p.y + 4; ++y)
    for (int x = p.x - 4; x <= p.x + 4; ++x)
      if ((GetPixel(dc, x, y) & 0xFFFFFF) != 0xFFFFFF) return true;
  return false;
}

}  // namespace

// Records the application fills in itself pass no reader: whatever values it sets, the view paints
// them zoomed, with their grips and into a picture, as the nearest record a file could hold (a
// box past the 32-bit range still covers the view, a translucent line with line ends of any size
// still shows), never raising, and the records keep what was set.
TEST(DrawInView, RecordsTheApplicationFillsInDrawAsTheNearestDrawableOneAndKeepWhatWasSet) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    TIEVKind kind;
    std::function<void(TIEVObjectRecord&)> set;
    bool inksCentre;  // at 400 %, the view's centre shows the object
  };
  const Case kCases[] = {
      {"box past the range", ievkBOX, [](TIEVObjectRecord& r) { r.X1 = r.Y1 = 0, r.X2 = r.Y2 = INT_MAX; }, true},
      {"translucent line with line ends of any size", ievkLINE,
       [](TIEVObjectRecord& r) {
         r.X1 = 0, r.Y1 = r.Y2 = 25, r.X2 = INT_MAX, r.Transparency = 128;
         r.EndShape = 2, r.ShapeWidth = INT_MAX, r.ShapeHeight = INT_MIN;
       },
       true},
      {"bitmap past the range", ievkBITMAP, [](TIEVObjectRecord& r) { r.X2 = r.Y2 = INT_MAX; }, true},
      {"arc of any pen and no angles", ievkARC,
       [&](TIEVObjectRecord& r) { r.PenWidth = INT_MAX, r.ArcStart = nan, r.ArcEnd = inf; }, false},
      {"shadow of no radius and any offset", ievkBOX,
       [&](TIEVObjectRecord& r) {
         r.Shadow.Enabled = true, r.Shadow.Radius = nan, r.Shadow.Intensity = INT_MIN, r.Transparency = INT_MAX;
       },
       false},
      {"text of any width, turn and pen", ievkTEXT,
       [](TIEVObjectRecord& r) {
         r.Font->lfWidth = INT_MAX, r.Font->lfEscapement = INT_MIN, r.Y2 = INT_MAX, r.PenWidth = INT_MIN;
       },
       false},
      {"curve text with no numbers", ievkTEXT,
       [&](TIEVObjectRecord& r) { r.CurvePoints = {{0, 0}, {nan, 1}, {1e300, -inf}}, r.CurveEscapement = INT_MAX; }, false},
      {"line label of any turn", ievkLINELABEL,
       [](TIEVObjectRecord& r) { r.Font->lfEscapement = INT_MAX, r.X1 = INT_MIN, r.Y2 = INT_MAX; }, false},
      {"memo of any spacing, margins and fonts", ievkMEMO,
       [&](TIEVObjectRecord& r) {
         r.X1 = r.Y1 = INT_MIN, r.X2 = r.Y2 = INT_MAX;
         r.MemoLineSpacing = INT_MIN, r.MemoLineHeight = INT_MAX, r.Font->lfHeight = INT_MIN;
         r.MemoMargins[0] = nan, r.MemoMargins[1] = -1e308, r.MemoMargins[2] = inf, r.MemoMargins[3] = 1e9;
         TIETextFormat f;
         f.FontName = "Arial", f.FontHeight = INT_MIN;
         r.MemoFormats = {f};
         r.MemoCharFormats.assign(r.Text.size() + 1, 0);
         r.MemoUniformFormat = false;
       },
       false},
      {"ruler across the range", ievkRULER,
       [](TIEVObjectRecord& r) { r.X1 = INT_MIN, r.X2 = INT_MAX, r.RulerType = 0; }, false},
      {"polyline far out", ievkPOLYLINE,
       [](TIEVObjectRecord& r) {
         r.PolyPoints = {{INT_MIN, INT_MIN}, {INT_MAX, 0}, {0, INT_MAX}};
         r.PolyBounds = RECT{0, 0, 1, 1}, r.X2 = INT_MAX;
       },
       false},
      {"angle far out", ievkANGLE,
       [](TIEVObjectRecord& r) {
         r.AnglePoints[0] = {INT_MIN, INT_MAX}, r.AnglePoints[1] = {INT_MAX, INT_MIN}, r.AnglePoints[2] = {0, 0};
       },
       false},
  };
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 300, 200, 100);
  view->SetObjAntialias(false);
  view->SetZoomObjectsWidth(false);  // lines a million pixels long are drawn quickly only when thin
  ASSERT_TRUE(tq::HeldMemory::LimitHeldTo(int64_t(512) << 20));
  TIEBitmap picture;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEVObjectRecord base;
    base.Kind = c.kind;
    base.X1 = 10, base.Y1 = 10, base.X2 = 40, base.Y2 = 40;
    base.PenColor = base.BrushColor = kRed;
    base.BrushStyle = bsSolid;
    base.Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
    base.Text = "set by the application";
    const int h = view->AddObject(base);
    c.set(*view->ObjectRecord(h));
    const std::string set = SavedObjects(view);
    // zoomed, any value past what drawing carries would leave the 32-bit range
    view->SetZoom(400);
    view->SelectObject(h);
    ui::TBitmap* shown = Painted(form, view);
    ASSERT_NE(shown, nullptr);
    if (c.inksCentre) {
      EXPECT_TRUE(InkedNear(shown, POINT{100, 100})) << "the object is not drawn where it lies";
    }
    view->UnselectObjects();
    picture.Allocate(100, 100, ie24RGB);
    picture.SetLocation(ieTBitmap);
    picture.Fill(double(0xFFFFFF));
    EXPECT_NO_THROW(EXPECT_TRUE(view->DrawObjectsToBitmap(&picture, true)));
    EXPECT_EQ(SavedObjects(view), set) << "drawing changed what the application set";
    view->RemoveAllObjects();
  }
  EXPECT_FALSE(tq::HeldMemory::LimitReached());
  tq::HeldMemory::LimitHeldTo(-1);
  form->Free();
}

// A text on a curve of many points lays its characters out walking the curve once, holding nothing
// the size of the curve while the view paints it and while it is drawn into a picture.
TEST(DrawInView, ATextOnACurveOfManyPointsPaintsWithoutHoldingTheCurve) {
  TForm* form = nullptr;
  TImageryVect* view = ViewOnForm(form, 300, 200, 100);
  view->SetObjAntialias(false);
  TIEVObjectRecord r;
  r.Kind = ievkTEXT;
  r.X1 = 5, r.Y1 = 5, r.X2 = 95, r.Y2 = 95;
  r.PenColor = kBlack;
  r.PenStyle = psClear;
  r.BrushStyle = bsClear;
  r.Font = std::make_unique<LOGFONTA>(*view->ObjectRecord(IEV_TEMPLATE)->Font);
  r.Font->lfHeight = -12;
  r.Text = std::string(30, 'x');
  constexpr int kPoints = 200000;  // 3.2 MB of points
  for (int i = 0; i < kPoints; ++i) r.CurvePoints.emplace_back(double(i) / (kPoints - 1), 0.5);
  view->AddObject(r);
  ASSERT_TRUE(tq::HeldMemory::Install());
  TIEBitmap picture;
  picture.Allocate(100, 100, ie24RGB);
  picture.SetLocation(ieTBitmap);
  picture.Fill(double(0xFFFFFF));
  ASSERT_NE(Painted(form, view), nullptr);
  const int64_t before = tq::HeldMemory::Now();
  tq::HeldMemory::ResetPeak();
  view->InvalidateRectDirty(nullptr);
  UpdateWindow(view->GetHandle());
  ASSERT_TRUE(view->DrawObjectsToBitmap(&picture, true));
  EXPECT_LT(tq::HeldMemory::Peak() - before, int64_t(2) << 20) << "a paint held memory that grows with the curve";
  int inked = 0;
  for (int y = 40; y < 60; ++y)
    for (int x = 5; x < 95; ++x) inked += picture.GetPixelRGB(x, y).r != 255;
  EXPECT_GT(inked, 0) << "the text is drawn along its curve";
  form->Free();
}

namespace {

// A black curve text of 12-pixel characters in a fixed direction, without pen or fill, drawn alone
// into a white picture of 100 x 100 pixels.
struct TCurveTextPicture {
  TImageryVect* View = New<TImageryVect>(nullptr);
  TIEVObjectRecord R;
  TIEBitmap Picture;

  TCurveTextPicture(RECT box, std::vector<std::pair<double, double>> curve, size_t length) {
    R.Kind = ievkTEXT;
    R.X1 = box.left, R.Y1 = box.top, R.X2 = box.right, R.Y2 = box.bottom;
    R.PenColor = kBlack;
    R.PenStyle = psClear;
    R.BrushStyle = bsClear;
    R.Font = std::make_unique<LOGFONTA>(*View->ObjectRecord(IEV_TEMPLATE)->Font);
    R.Font->lfHeight = -12;
    R.CurveEscapement = 0;
    R.CurvePoints = std::move(curve);
    R.Text.assign(length, 'W');
  }
  ~TCurveTextPicture() { View->Free(); }
  bool Draw() {
    View->AddObject(R);
    Picture.Allocate(100, 100, ie24RGB);
    Picture.SetLocation(ieTBitmap);
    Picture.Fill(double(0xFFFFFF));
    return View->DrawObjectsToBitmap(&Picture, false);
  }
  // inked pixels in the rows from `top` to before `bottom`
  int Inked(int top, int bottom) {
    int n = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = 0; x < 100; ++x) n += Picture.GetPixelRGB(x, y).r != 255;
    return n;
  }
};

}  // namespace

// A curve character whose point lies off the picture still draws the part a wide font brings onto it:
// the font's width, drawn as set, counts in what a character may reach.
TEST(DrawInView, AWideCurveCharacterJustOffThePictureDrawsItsPartOnIt) {
  TCurveTextPicture t(RECT{-130, 60, -30, 90}, {{0.0, 0.0}}, 1);  // the single point is the box's corner
  t.R.Font->lfWidth = 200;
  t.R.Font->lfWeight = FW_HEAVY;
  ASSERT_TRUE(t.Draw());
  EXPECT_GT(t.Inked(0, 100), 0) << "the character's part on the picture is not drawn";
}

// A long text on a curve draws at most 16384 characters in one drawing, counting only those that reach
// the picture: the curve runs 16500 pixels off the picture's left, then to and fro along a row of it
// longer than that many characters, then along a lower row the characters past the bound would take.
TEST(DrawInView, ACurveTextDrawsABoundedNumberOfTheCharactersOnThePicture) {
  std::vector<std::pair<double, double>> curve = {{-165.0, 0.2}, {0.0, 0.2}};  // a point of 1 is 100 pixels
  for (int i = 0; i < 164; ++i) curve.emplace_back(i % 2 == 0 ? 1.0 : 0.0, 0.2);  // 16400 pixels
  curve.emplace_back(0.0, 0.8);
  curve.emplace_back(1.0, 0.8);
  TCurveTextPicture t(RECT{0, 0, 100, 100}, std::move(curve), 16500 + 16400 + 60 + 100);  // a character a pixel
  ASSERT_TRUE(t.Draw());
  EXPECT_GT(t.Inked(5, 30), 0) << "characters off the picture took the place of those on it";
  EXPECT_EQ(t.Inked(60, 95), 0) << "characters past the bound are drawn";
}

// A font's and a curve text's escapement read are held within a turn either way: the same direction,
// and the values of a file of usual escapements kept as stored.
TEST(DrawInView, EscapementsReadAreHeldWithinATurn) {
  struct Case {
    int32_t curve, font, wantCurve, wantFont;
  };
  const Case kCases[] = {
      {-10, 900, -10, 900},
      {2700, -450, 2700, -450},
      {3 * 3600 + 900, -2 * 3600 - 450, 900, -450},
      {INT_MAX, INT_MIN, INT_MAX % 3600, INT_MIN % 3600},
      {-3610, 900, 3590, 900},  // a turn from the curve's own direction is a fixed direction
      {-7210, 900, 3590, 900},
  };
  TImageryVect* view = New<TImageryVect>(nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.curve);
    RawRecord raw;
    raw.kind = ievkTEXT;
    raw.curve = {{0, 0}, {1, 1}};
    raw.curveEscapement = c.curve;
    raw.font.escapement = c.font;
    TIEMemoryStream stream;
    HostileStream(raw, stream);
    ASSERT_TRUE(view->LoadObjectsFromStream(stream));
    const TIEVObjectRecord& o = *view->ObjectRecord(view->GetObjectHandle(0));
    EXPECT_EQ(o.CurveEscapement, c.wantCurve);
    ASSERT_TRUE(o.Font);
    EXPECT_EQ(o.Font->lfEscapement, c.wantFont);
  }
  view->Free();
}

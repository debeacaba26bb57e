// The view's background styles, read back pixel by pixel from a 24-bit bitmap.
#include <gtest/gtest.h>

#include <memory>

#include "iebackground.h"
#include "iedrawhelpers.h"
#include "ieviewdraw.h"
#include "ieplatformbitmap.h"
#include "ieviewglobals.h"
#include "imageryview.h"
#include "uibitmap.h"
#include "uipicture.h"

using namespace ui;

namespace {
// kComplement is 0xFFFFFF minus kColour, channel by channel: 0x20 + 0xDF, 0x40 + 0xBF and 0x60 +
// 0x9F each make 0xFF.
constexpr TColor kColour = 0x204060;
constexpr TColor kComplement = 0xDFBF9F;

// A 24-bit bitmap filled white, its platform wrapper and the pixel reader.
struct Target {
  // bmp is declared before adapter, so it is destroyed after it. The adapter holds a pointer to
  // bmp, so bmp must outlive it.
  TBitmap bmp;
  std::unique_ptr<TIETBitmapAdapter> adapter;
  Target(int w, int h) {
    // The 24-bit format gives three bytes per pixel, which the offset arithmetic in At relies on.
    bmp.SetPixelFormat(pf24bit);
    bmp.SetSize(w, h);
    adapter.reset(new TIETBitmapAdapter(&bmp));
    bmp.Canvas()->Brush()->SetStyle(bsSolid);
    bmp.Canvas()->Brush()->SetColor(clWhite);
    // Every pixel starts white, so a style that paints nothing leaves clWhite, as the soft shadow
    // test without a bitmap expects.
    bmp.Canvas()->FillRect(RECT{0, 0, w, h});
  }
  void Paint(TIEBackgroundStyle style, TColor colour, int x1, int y1, int x2, int y2, int size = 16,
             TBrushStyle brush = bsSolid, bool withBitmap = true, TPicture* wall = nullptr,
             TIEWallPaperStyle wallStyle = iewoNormal) {
    // Passing nullptr instead of the adapter takes the road without a bitmap, where a chessboard
    // starts with the complement. The 0xFF0000 end colour is blue in this byte order, which is
    // what the gradient test checks at the bottom.
    IEDrawBackground(false, bmp.Canvas(), withBitmap ? adapter.get() : nullptr, style, colour, 0, 0, bmp.GetWidth(),
                     bmp.GetHeight(), x1, y1, x2, y2, size, brush, 0xFF0000, wall, wallStyle);
    // Flushes any batched GDI drawing before At reads the bitmap's memory directly.
    GdiFlush();
  }
  TColor At(int x, int y) {
    // A scan line stores each pixel as blue, green, red, so byte p[2] is red.
    const uint8_t* p = static_cast<const uint8_t*>(bmp.ScanLine(y)) + 3 * x;
    // This rebuilds TColor with red in the low byte. For kColour the stored bytes are 0x20, 0x40,
    // 0x60, giving 0x60 | 0x4000 | 0x200000 = 0x204060.
    return TColor(p[2] | (p[1] << 8) | (p[0] << 16));
  }
  int Count(TColor c, int x0, int y0, int x1, int y1) {  // pixels of colour c in [x0, x1) x [y0, y1)
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += At(x, y) == c;
    return n;
  }
};
}  // namespace

TEST(Background, ChessboardIntoRowsStartsWithTheColour) {
  Target t(40, 40);
  // With the default square size of 16, square (col, row) takes the colour when col + row is even.
  // So (16, 0) is odd and gets the complement, while (39, 39) is square (2, 2) and gets the
  // colour.
  t.Paint(iebsChessboard, kColour, 0, 0, 0, 0);
  EXPECT_EQ(kColour, t.At(0, 0));
  EXPECT_EQ(kComplement, t.At(16, 0));
  EXPECT_EQ(kComplement, t.At(0, 16));
  EXPECT_EQ(kColour, t.At(15, 15));
  EXPECT_EQ(kColour, t.At(16, 16));
  EXPECT_EQ(kColour, t.At(39, 39));  // third band, third column
}

// A system colour's complement is that of the colour value: the default clBtnFace (0xFF00000F) pairs
// with 0xFFFFF0, whatever the button face resolves to.
TEST(Background, SystemColourChessboardTakesTheComplementOfTheValue) {
  Target t(40, 40);
  t.Paint(iebsChessboard, clBtnFace, 0, 0, 0, 0);
  EXPECT_EQ(TColor(ColorToRGB(clBtnFace)), t.At(0, 0));
  EXPECT_EQ(TColor(0xFFFFF0), t.At(16, 0));
  Target d(20, 20);
  d.Paint(iebsDiagonals, clBtnFace, 0, 0, 0, 0);
  EXPECT_EQ(TColor(0xFFFFF0), d.At(5, 5));
}

TEST(Background, ChessboardWithAHatchedBrushFillsSquaresStartingWithTheComplement) {
  Target t(40, 40);
  // With bsCross the parity flips: squares where col + row is even show the complement's hatch
  // lines.
  t.Paint(iebsChessboard, kColour, 0, 0, 0, 0, 16, bsCross);
  // a hatched square shows its colour on the lines and white between them
  EXPECT_GT(t.Count(kComplement, 0, 0, 16, 16), 0);
  EXPECT_EQ(0, t.Count(kColour, 0, 0, 16, 16));
  EXPECT_GT(t.Count(kColour, 16, 0, 32, 16), 0);
  EXPECT_EQ(0, t.Count(kComplement, 16, 0, 32, 16));
  EXPECT_GT(t.Count(kColour, 0, 16, 16, 32), 0);
  // Square (2, 2) is even, so it is hatched with the complement. The 40-pixel target cuts it to 8
  // pixels.
  EXPECT_GT(t.Count(kComplement, 32, 32, 40, 40), 0);  // clipped last square
}

TEST(Background, ChessboardSizeBelowOneCountsAsOne) {
  // Sizes of zero or below become one, so squares are single pixels and the colour changes at
  // every step in x or y.
  for (int size : {0, -3}) {
    SCOPED_TRACE(size);
    Target t(6, 4);
    t.Paint(iebsChessboard, kColour, 0, 0, 0, 0, size);
    EXPECT_EQ(kColour, t.At(0, 0));
    EXPECT_EQ(kComplement, t.At(1, 0));
    EXPECT_EQ(kComplement, t.At(0, 1));
    Target h(6, 4);
    // On the road without a bitmap the first pixel is the complement, the reverse of the bitmap
    // road.
    h.Paint(iebsChessboard, kColour, 0, 0, 0, 0, size, bsSolid, false);  // the FillRect road ends too
    EXPECT_EQ(kComplement, h.At(0, 0));
    EXPECT_EQ(kColour, h.At(1, 0));
  }
  TImageryView* view = New<TImageryView>(nullptr);
  // The view's setter clamps a size of 0 the same way, and it keeps the brush style.
  view->SetChessboardParams(0, bsCross);
  EXPECT_EQ(1, view->GetChessboardSize());
  EXPECT_EQ(bsCross, view->GetChessboardBrushStyle());
  view->Free();
}

TEST(Background, PhotoLikeIsGreyWithAnOutlineAndAChessboardOverTheImage) {
  Target t(40, 40);
  // The image covers (10, 10) to (30, 30). The outline lies on x and y 9 and on x and y 30. The
  // chessboard begins at the image corner, so (26, 10), which is 16 pixels in, is the second
  // square.
  t.Paint(iebsPhotoLike, kColour, 10, 10, 30, 30);
  EXPECT_EQ(0xB0B0B0, t.At(0, 0));
  EXPECT_EQ(0xB0B0B0, t.At(8, 8));
  EXPECT_EQ(clBlack, t.At(9, 9));
  EXPECT_EQ(clBlack, t.At(30, 30));
  EXPECT_EQ(clBlack, t.At(20, 9));
  EXPECT_EQ(0xB0B0B0, t.At(31, 31));
  EXPECT_EQ(kColour, t.At(10, 10));  // the chessboard starts at the image's corner
  EXPECT_EQ(kComplement, t.At(26, 10));
  EXPECT_EQ(kColour, t.At(29, 29));
  // no image: grey, and the outline's 2 x 2 square at (-1, -1)
  Target e(10, 10);
  e.Paint(iebsPhotoLike, kColour, 0, 0, 0, 0);
  // The outline square spans (-1, -1) to (0, 0), so only pixel (0, 0) of it lands on the bitmap.
  EXPECT_EQ(clBlack, e.At(0, 0));
  EXPECT_EQ(0xB0B0B0, e.At(1, 1));
  EXPECT_EQ(0xB0B0B0, e.At(1, 0));
}

TEST(Background, CroppedDrawsASunkenEdgeOnlyAroundAnImageOfTwoPixelsOrMore) {
  const TColor face = TColor(ColorToRGB(clBtnFace));
  Target one(30, 30);
  // An image one pixel wide gets no edge, so all 900 pixels keep the button face colour.
  one.Paint(iebsCropped, kColour, 10, 10, 11, 11);
  EXPECT_EQ(30 * 30, one.Count(face, 0, 0, 30, 30));
  Target two(30, 30);
  two.Paint(iebsCropped, kColour, 10, 10, 20, 20);
  EXPECT_EQ(face, two.At(0, 0));
  // IEEdgeX pixels to the left of x1 is the edge's outermost column.
  EXPECT_NE(face, two.At(10 - IEEdgeX, 15));  // the edge's outer left line
  EXPECT_NE(face, two.At(15, 20 + IEEdgeY - 1));  // and its outer bottom line
}

TEST(Background, CropShadowDarkensBesideAndBelowTheImage) {
  Target t(40, 40);
  // The shadow falls only on the right and bottom sides. At (35, 15), ten pixels past the image,
  // the area stays white.
  t.Paint(iebsCropShadow, clWhite, 5, 5, 25, 25);
  EXPECT_EQ(clWhite, t.At(0, 0));
  EXPECT_EQ(clWhite, t.At(20, 20));  // the image rectangle itself is left to the image
  EXPECT_NE(clWhite, t.At(26, 15));
  EXPECT_NE(clWhite, t.At(15, 26));
  EXPECT_EQ(clWhite, t.At(35, 15));
}

TEST(Background, GradientRunsFromTheColourAtTheTopToTheEndColourAtTheBottom) {
  Target t(8, 64);
  t.Paint(iebsGradient, clRed, 0, 0, 0, 0);
  // In this byte order red is the low byte and blue is bits 16 to 23, so each lambda reads one
  // channel.
  auto red = [&](int y) { return t.At(3, y) & 0xFF; };
  auto blue = [&](int y) { return (t.At(3, y) >> 16) & 0xFF; };
  EXPECT_GE(red(0), 0xF0);
  EXPECT_LE(blue(0), 0x10);
  EXPECT_LE(red(63), 0x10);
  EXPECT_GE(blue(63), 0xF0);
  // Red may only fall and blue may only rise, row after row.
  for (int y = 1; y < 64; ++y) {
    EXPECT_LE(red(y), red(y - 1)) << y;
    EXPECT_GE(blue(y), blue(y - 1)) << y;
  }
  EXPECT_EQ(t.At(0, 30), t.At(7, 30));  // each row is one colour
}

TEST(Background, PlainAndHatchedStylesFillTheArea) {
  const struct {
    TIEBackgroundStyle style;
    bool solid;
  } cases[] = {{iebsSolid, true},     {iebsHorizontal, false}, {iebsVertical, false},  {iebsFDiagonal, false},
               {iebsBDiagonal, false}, {iebsCross, false},     {iebsDiagCross, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.style));
    Target t(16, 16);
    t.Paint(c.style, kColour, 0, 0, 0, 0);
    // Hatched styles leave white between their lines, so their count lies strictly between 0 and
    // 256.
    const int n = t.Count(kColour, 0, 0, 16, 16);
    if (c.solid) {
      EXPECT_EQ(256, n);
    } else {
      EXPECT_GT(n, 0);
      EXPECT_LT(n, 256);
    }
  }
  Target d(20, 20);
  d.Paint(iebsDiagonals, kColour, 0, 0, 0, 0);
  EXPECT_EQ(kComplement, d.At(5, 5));
  EXPECT_EQ(kComplement, d.At(15, 5));  // the line from the top-right corner
  // (10, 2) lies off both diagonal lines, so it keeps the ground colour.
  EXPECT_EQ(kColour, d.At(10, 2));
}

TEST(Background, WallpaperIsDrawnOnceStretchedOrTiled) {
  TBitmap tile;
  tile.SetPixelFormat(pf24bit);
  tile.SetSize(10, 10);
  tile.Canvas()->Brush()->SetColor(clGreen);
  tile.Canvas()->FillRect(RECT{0, 0, 10, 10});
  // One red pixel marks each copy's origin. On a 25 by 15 target, tiles start at x 0, 10, 20 and y
  // 0, 10, so tiling gives 3 × 2 = 6 reds, while drawing once gives 1.
  tile.Canvas()->SetPixel(0, 0, clRed);
  TPicture picture;
  picture.Assign(&tile);
  const struct {
    TIEWallPaperStyle style;
    int reds;
  } cases[] = {{iewoNormal, 1}, {iewoTile, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.style));
    Target t(25, 15);
    t.Paint(iebsSolid, clWhite, 0, 0, 0, 0, 16, bsSolid, true, &picture, c.style);
    EXPECT_EQ(c.reds, t.Count(clRed, 0, 0, 25, 15));
    for (POINT p : {POINT{0, 0}, POINT{10, 0}, POINT{20, 0}, POINT{0, 10}, POINT{10, 10}, POINT{20, 10}})
      if (c.style == iewoTile) {
        EXPECT_EQ(clRed, t.At(p.x, p.y)) << p.x << "," << p.y;
      }
  }
  Target s(25, 15);
  // Stretching covers the whole area, so no white remains. The red corner stays at (0, 0), and the
  // bottom-right pixel is green.
  s.Paint(iebsSolid, clWhite, 0, 0, 0, 0, 16, bsSolid, true, &picture, iewoStretch);
  EXPECT_EQ(0, s.Count(clWhite, 0, 0, 25, 15));
  EXPECT_EQ(clRed, s.At(0, 0));
  EXPECT_EQ(clGreen, s.At(24, 14));
  // a graphic with no width tiles nothing and ends
  TBitmap empty;
  empty.SetPixelFormat(pf24bit);
  empty.SetSize(0, 10);
  TPicture none;
  none.Assign(&empty);
  Target e(25, 15);
  e.Paint(iebsSolid, clWhite, 0, 0, 0, 0, 16, bsSolid, true, &none, iewoTile);
  EXPECT_EQ(25 * 15, e.Count(clWhite, 0, 0, 25, 15));
}

TEST(Background, ViewPaintsItsBackgroundOntoAnyCanvas) {
  TImageryView* view = New<TImageryView>(nullptr);
  view->SetBounds(0, 0, 40, 20);
  view->SetBackgroundValue(kColour);
  view->SetBackgroundStyleValue(iebsChessboard);
  view->SetChessboardParams(8, bsSolid);
  Target t(40, 20);
  // The canvas alone is passed, with no bitmap, so squares are filled with FillRect and the first
  // one, 8 pixels wide, is the complement.
  view->PaintBackgroundTo(t.bmp.Canvas());
  GdiFlush();
  // no bitmap given: squares by FillRect, the first one the complement
  EXPECT_EQ(kComplement, t.At(0, 0));
  EXPECT_EQ(kColour, t.At(8, 0));
  EXPECT_EQ(kColour, t.At(0, 8));
  view->Free();
}

TEST(Background, SoftShadowSurroundsTheImageOnlyWhenABitmapIsGiven) {
  Target t(80, 60);
  t.Paint(iebsSoftShadow, kColour, 20, 15, 50, 40);
  EXPECT_EQ(kColour, t.At(2, 2));
  EXPECT_EQ(kColour, t.At(30, 30)) << "the image area keeps the ground";
  EXPECT_NE(kColour, t.At(51, 41)) << "darker right of and below the image";
  const TColor shade = t.At(51, 41);
  // The shade's red channel is below the ground's 0x60, so it is darker rather than only
  // different.
  EXPECT_LT(shade & 0xFF, kColour & 0xFF);
  Target none(80, 60);
  none.Paint(iebsSoftShadow, kColour, 20, 15, 50, 40, 16, bsSolid, false);
  EXPECT_EQ(clWhite, none.At(51, 41)) << "without a bitmap nothing is painted";
}

// The overlays draw through GDI+, which a view loads while it lives.
class Overlays : public ::testing::Test {
 protected:
  // Each test takes one use of the binding and gives it back in TearDown, keeping the use count
  // balanced between tests.
  void SetUp() override { IEGdiPlusLoad(); }
  void TearDown() override { IEGdiPlusUnload(); }
};

TEST_F(Overlays, ShadeOutsideDarkensTheBandsAroundTheInnerRectangle) {
  ASSERT_TRUE(IEGdiPlusAvailable());
  Target t(100, 100);
  // The outer area is (0, 0) to (99, 99) and the inner one is (20, 20) to (80, 80).
  IEShadeOutsideRect(t.bmp.Canvas(), 0, 0, 99, 99, 20, 20, 80, 80);
  GdiFlush();
  auto grey = [&](int x, int y) { return int(t.At(x, y) & 0xFF); };
  EXPECT_EQ(255, grey(50, 50)) << "inside untouched";
  // Black at transparency 150 over white leaves 255 − 150 = 105 in each channel.
  EXPECT_NEAR(255 * 105 / 255, grey(5, 50), 3) << "black at transparency 150 over white";
  // The fills' right and bottom edges are excluded: the bands meet without a gap or a double shade.
  const struct { int x, y, grey; } probes[] = {
      {20, 5, 105}, {21, 5, 105}, {50, 20, 105}, {50, 21, 255}, {50, 80, 255}, {50, 81, 105},
      {79, 50, 255}, {80, 50, 105}, {50, 98, 105}, {98, 98, 105}};
  // The probes show the top band reaching y = 20 while row 21 is untouched, and the right band
  // starting at x = 80 while x = 79 is untouched.
  for (const auto& p : probes) EXPECT_NEAR(p.grey, grey(p.x, p.y), 3) << p.x << "," << p.y;
  Target flat(40, 40);
  // An inner rectangle with x1 equal to x2 shades nothing, so all 1600 pixels stay white.
  IEShadeOutsideRect(flat.bmp.Canvas(), 0, 0, 39, 39, 10, 10, 10, 30);  // inner of zero width
  GdiFlush();
  EXPECT_EQ(40 * 40, flat.Count(clWhite, 0, 0, 40, 40));
}

TEST_F(Overlays, TextAndInfoBoxesStayOnTheCanvasAndSaveWhatTheyCover) {
  Target t(200, 100);
  // This marker sits where the box's top-left corner lands once x is clamped from -5 to 0, so the
  // saved copy must start with it.
  SetPixelV(t.bmp.Canvas()->GetHandle(), 0, 10, 0x123456);
  int x = -5, y = 10;
  TBitmap saved;
  TBrush brush;
  brush.SetColor(0x00FFFF);
  // x and y are updated in place: the box is moved to lie inside the 200 by 100 limit.
  IEDrawTextBox(t.bmp.Canvas(), x, y, "Zoom 100%", nullptr, &brush, &saved, 200, 100, clWhite, 0x808080);
  GdiFlush();
  EXPECT_EQ(0, x);
  EXPECT_EQ(10, y);
  EXPECT_GT(saved.GetWidth(), 12);
  EXPECT_EQ(COLORREF(0x123456), GetPixel(saved.Canvas()->GetHandle(), 0, 0)) << "the covered area was saved first";
  EXPECT_EQ(TColor(0x00FFFF), t.At(7, 17)) << "the box is filled with the brush";
  x = 500;  // moved back inside the width limit
  IEDrawTextBox(t.bmp.Canvas(), x, y, "Zoom 100%", nullptr, &brush, nullptr, 200, 100, clWhite, 0x808080);
  // From x = 500 the box is pulled back to 200 − width − 1, so it ends one pixel inside the limit.
  EXPECT_EQ(200 - saved.GetWidth() - 1, x);

  Target info(200, 100);
  int ix = -3, iy = -7;
  // Negative coordinates are clamped to 0 on both axes.
  IEDrawInfoBox(info.bmp.Canvas(), ix, iy, "0000 x 0000", "12 x 34");
  GdiFlush();
  EXPECT_EQ(0, ix);
  EXPECT_EQ(0, iy);
  const TColor c = info.At(10, 20);  // pale yellow, half transparent over white
  EXPECT_GT(int(c & 0xFF), 200);
  EXPECT_GT(int((c >> 8) & 0xFF), 200);
  // The pale yellow's blue byte is 0x60. Half-blended with white's 255 it gives about 175, while
  // red and green stay high.
  EXPECT_NEAR(int((c >> 16) & 0xFF), (0x60 + 255) / 2, 4);
}

// Wide text drawn and measured on the library's canvas, on both roads.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VelGraphics.h"
#include "road.h"
#include "uibitmap.h"

namespace {

// A white 24-bit bitmap to draw on, with its canvas's notifications counted.
class Surface {
 public:
  // The handlers are set after the white fill, so that fill is not counted and each counter starts
  // at zero.
  Surface() {
    bitmap_ = ui::Create<ui::TBitmap>();
    bitmap_->SetPixelFormat(ui::pf24bit);
    bitmap_->SetSize(120, 40);
    canvas_ = bitmap_->Canvas();
    canvas_->Brush()->SetColor(ui::clWhite);
    canvas_->FillRect(RECT{0, 0, 120, 40});
    canvas_->OnChanging = ui::TNotifyEvent([this](ui::TObject*) { ++changing; });
    canvas_->OnChange = ui::TNotifyEvent([this](ui::TObject*) { ++changed; });
  }
  ~Surface() { bitmap_->Free(); }
  ui::TCanvas* Canvas() const { return canvas_; }
  // Reads row by row, 120 × 40 = 4800 values, so two surfaces compare equal only when every pixel
  // matches.
  std::vector<COLORREF> Pixels() const {
    std::vector<COLORREF> p;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 120; ++x) p.push_back(GetPixel(canvas_->GetHandle(), x, y));
    return p;
  }
  int changing = 0, changed = 0;

 private:
  ui::TBitmap* bitmap_;
  ui::TCanvas* canvas_;
};

class WideCanvasText : public BothRoads {};

// The three characters lie outside the 8-bit code page, so this passes only if the wide path draws
// and measures them itself instead of through the canvas's 8-bit text.
TEST_P(WideCanvasText, DrawsAndMeasuresCharactersOutsideTheCodePage) {
  const std::wstring text = L"\u263A\u0391\u4E2D";
  Surface wide, reference, ansi;
  SIZE expected = {0, 0};
  // The reference is measured and drawn with raw GDI calls, so its handle and font must be made
  // valid first; otherwise the device context would hold a different font from the one the wide
  // calls select.
  reference.Canvas()->RequiredState(ui::TCanvas::csHandleValid | ui::TCanvas::csFontValid);
  // 3 is the character count of text; the result is the size the wide measure must match exactly.
  GetTextExtentPoint32W(reference.Canvas()->GetHandle(), text.c_str(), 3, &expected);
  SIZE got = WideCanvasTextExtent(wide.Canvas(), text);
  EXPECT_EQ(got.cx, expected.cx);
  EXPECT_EQ(got.cy, expected.cy);
  EXPECT_GT(WideCanvasTextWidth(wide.Canvas(), text), 0);
  EXPECT_EQ(WideCanvasTextHeight(wide.Canvas(), text), expected.cy);

  WideCanvasTextOut(wide.Canvas(), 4, 4, text);
  ExtTextOutW(reference.Canvas()->GetHandle(), 4, 4, 0, nullptr, text.c_str(), 3, nullptr);
  // Stands for the text after conversion to 8 bits; the wide drawing must differ from it.
  ansi.Canvas()->TextOut(4, 4, "???");
  EXPECT_EQ(wide.Pixels(), reference.Pixels());
  EXPECT_NE(wide.Pixels(), ansi.Pixels());
  // The pen ends at the start plus the measured width: 4 + got.cx.
  EXPECT_EQ(wide.Canvas()->PenPos().x, 4 + got.cx);
  // The measures above ran before the draw, yet each counter is 1: measuring sends no
  // notification, and one draw sends exactly one of each.
  EXPECT_EQ(wide.changing, 1);
  EXPECT_EQ(wide.changed, 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, WideCanvasText, ::testing::Bool(), RoadName);

TEST(WideCanvasTextFlags, DrawLikeTheCanvasOwnText) {
  // "abc!" as text, and as the font's glyph indices (the 8-bit form holds each index in two bytes).
  Surface probe;
  probe.Canvas()->RequiredState(ui::TCanvas::csHandleValid | ui::TCanvas::csFontValid);
  WORD glyphs[4] = {};
  // Converts through the canvas's own font, so the indices match what the drawing calls select.
  ASSERT_EQ(GetGlyphIndicesW(probe.Canvas()->GetHandle(), L"abc!", 4, glyphs, 0), 4u);
  const std::wstring wideGlyphs(glyphs, glyphs + 4);
  // Four 16-bit indices give 8 bytes, the form the 8-bit TextOut takes with ETO_GLYPH_INDEX.
  const std::string ansiGlyphs(reinterpret_cast<const char*>(glyphs), sizeof glyphs);
  struct Case {
    int flags;
    std::wstring wide;
    std::string ansi;
    bool changesTheDrawing;  // against "abc!" drawn without flags
  };
  const Case kCases[] = {{ETO_GLYPH_INDEX, wideGlyphs, ansiGlyphs, false},
                         {ETO_RTLREADING, L"abc!", "abc!", true},
                         {ETO_OPAQUE, L"abc!", "abc!", false},  // no rectangle: the background is the brush's anyway
                         {ETO_RTLREADING | ETO_OPAQUE, L"abc!", "abc!", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    Surface wide, ansi, plain;
    // A non-white brush makes any opaque background fill visible against the white surface.
    for (Surface* s : {&wide, &ansi, &plain}) s->Canvas()->Brush()->SetColor(ui::clYellow);  // the opaque background
    wide.Canvas()->TextFlags = c.flags;
    ansi.Canvas()->TextFlags = c.flags;
    WideCanvasTextOut(wide.Canvas(), 20, 4, c.wide);
    ansi.Canvas()->TextOut(20, 4, c.ansi);
    WideCanvasTextOut(plain.Canvas(), 20, 4, L"abc!");
    EXPECT_EQ(wide.Pixels(), ansi.Pixels());
    // Only the right-to-left cases may look different from plain "abc!".
    EXPECT_EQ(wide.Pixels() != plain.Pixels(), c.changesTheDrawing);
    // The pen ends after the glyphs drawn, whatever form they were given in.
    EXPECT_EQ(wide.Canvas()->PenPos().x, plain.Canvas()->PenPos().x);
    EXPECT_EQ(ansi.Canvas()->PenPos().x, plain.Canvas()->PenPos().x);
  }
}

TEST(WideCanvasTextEdges, EmptyTextOnlyNotifiesAndMovesThePen) {
  Surface s;
  const SIZE size = WideCanvasTextExtent(s.Canvas(), L"");
  EXPECT_EQ(size.cx, 0);
  EXPECT_EQ(size.cy, 0);
  const auto before = s.Pixels();
  WideCanvasTextOut(s.Canvas(), 7, 9, L"");
  EXPECT_EQ(s.Pixels(), before);
  EXPECT_EQ(s.Canvas()->PenPos().x, 7);
  EXPECT_EQ(s.Canvas()->PenPos().y, 9);
  EXPECT_EQ(s.changing, 1);
  EXPECT_EQ(s.changed, 1);
}

TEST(WideCanvasTextEdges, RightToLeftStartsAfterTheText) {
  Surface s;
  HDC dc = s.Canvas()->GetHandle();
  // With a mirrored layout, the start point the wide drawing is given is not where the platform
  // places the text.
  SetLayout(dc, LAYOUT_RTL);
  const int w = WideCanvasTextWidth(s.Canvas(), L"abc");
  ASSERT_GT(w, 0);
  WideCanvasTextOut(s.Canvas(), 10, 2, L"abc");
  // The draw starts at 10 + w + 1, then the pen advances by w; with w = 20 the pen ends at 51.
  EXPECT_EQ(s.Canvas()->PenPos().x, 10 + 2 * w + 1);
  // The ink is where the platform puts text drawn at x + w + 1, not where it puts text drawn at x.
  Surface shifted, unshifted;
  for (auto [surface, x] : {std::pair<Surface*, int>{&shifted, 10 + w + 1}, {&unshifted, 10}}) {
    surface->Canvas()->RequiredState(ui::TCanvas::csHandleValid | ui::TCanvas::csFontValid);
    SetLayout(surface->Canvas()->GetHandle(), LAYOUT_RTL);
    ExtTextOutW(surface->Canvas()->GetHandle(), x, 2, 0, nullptr, L"abc", 3, nullptr);
    // Layout is reset before reading, so GetPixel on every surface uses the same unmirrored
    // coordinates.
    SetLayout(surface->Canvas()->GetHandle(), 0);
  }
  SetLayout(dc, 0);
  EXPECT_EQ(s.Pixels(), shifted.Pixels());
  EXPECT_NE(s.Pixels(), unshifted.Pixels());
  // Mirroring is restored for the glyph-index draw, which must move the pen as far as the text
  // did.
  SetLayout(dc, LAYOUT_RTL);
  // The same glyphs given as indices move as far.
  WORD glyphs[3] = {};
  ASSERT_EQ(GetGlyphIndicesW(dc, L"abc", 3, glyphs, 0), 3u);
  s.Canvas()->TextFlags = ETO_GLYPH_INDEX;
  WideCanvasTextOut(s.Canvas(), 10, 2, std::wstring(glyphs, glyphs + 3));
  EXPECT_EQ(s.Canvas()->PenPos().x, 10 + 2 * w + 1);
  SetLayout(dc, 0);
}

// A null device context yields a zero size instead of a measure.
TEST(WideCanvasTextEdges, NoDeviceContextMeasuresNothing) {
  const SIZE size = WideTextExtent(nullptr, L"abc");
  EXPECT_EQ(size.cx, 0);
  EXPECT_EQ(size.cy, 0);
}

}  // namespace

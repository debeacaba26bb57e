// Wide text on the library's canvas.
#include "VelGraphics.h"

namespace {

// The canvas tells its listeners around every drawing; those notifications are the library's own.
struct CanvasNotify : ui::TCanvas {
  // A derived class may name the canvas's Changing and Changed; these member pointers let the free
  // functions below call them on any canvas.
  static constexpr void (ui::TCanvas::*kChanging)() = &CanvasNotify::Changing;
  static constexpr void (ui::TCanvas::*kChanged)() = &CanvasNotify::Changed;
};

}  // namespace

UI_IMPLEMENT_CLASS(TVelPicture, ui::TPicture, ui::DefaultFactory<TVelPicture>, nullptr, nullptr, nullptr)

SIZE WideTextExtent(HDC dc, const std::wstring& text) {
  SIZE size = {0, 0};
  // A failed measurement yields zero size instead of partial values.
  if (!GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size)) size = SIZE{0, 0};
  return size;
}

SIZE WideCanvasTextExtent(ui::TCanvas* canvas, const std::wstring& text) {
  // The handle and the font must be valid before measuring, otherwise the size would come from
  // whatever the context currently has selected.
  canvas->RequiredState(ui::TCanvas::csHandleValid | ui::TCanvas::csFontValid);
  return WideTextExtent(canvas->GetHandle(), text);
}

int WideCanvasTextWidth(ui::TCanvas* canvas, const std::wstring& text) { return WideCanvasTextExtent(canvas, text).cx; }

int WideCanvasTextHeight(ui::TCanvas* canvas, const std::wstring& text) {
  return WideCanvasTextExtent(canvas, text).cy;
}

void WideCanvasTextOut(ui::TCanvas* canvas, int x, int y, const std::wstring& text) {
  (canvas->*CanvasNotify::kChanging)();
  canvas->RequiredState(ui::TCanvas::csHandleValid | ui::TCanvas::csFontValid | ui::TCanvas::csBrushValid);
  HDC dc = canvas->GetHandle();
  const UINT options = static_cast<UINT>(canvas->TextFlags);
  // Glyph indices are no characters: they are measured as the glyphs they are.
  const int width =
      (options & ETO_GLYPH_INDEX) ? ui::GlyphIndexWidth(dc, text.data(), text.size()) : WideTextExtent(dc, text).cx;
  // In a right-to-left layout the start point moves past the text's width plus one.
  if (GetLayout(dc) & LAYOUT_RTL) x += width + 1;
  ExtTextOutW(dc, x, y, options, nullptr, text.c_str(), static_cast<UINT>(text.size()),
              nullptr);
  // The current position moves to the end of the text.
  MoveToEx(dc, x + width, y, nullptr);
  (canvas->*CanvasNotify::kChanged)();
}

// Layout and drawing of wide glyph buttons.
#include "VelButtons.h"

#include <memory>

#include "VelControls.h"
#include "VelForms.h"
#include "VelStdCtrls.h"
#include "VelScope.h"
#include "VelSysUtils.h"
#include "VelWindows.h"
#include "uifiler.h"
#include "uiimglist.h"
#include "uithemes.h"

using namespace ui;

namespace {

// The published Caption and Hint of the speed button, both wide, each stored in form files only as
// its stored callback decides.
std::vector<TPropInfo> VelSpeedButtonProps() {
  using T = TVelSpeedButton;
  return {WideCaptionProp<T>("Caption"), WideHintProp<T>()};
}
// The same two wide properties for the bitmap button.
std::vector<TPropInfo> VelBitBtnProps() {
  using T = TVelBitBtn;
  return {WideCaptionProp<T>("Caption"), WideHintProp<T>()};
}

// Theme parts and states: the push button of the "BUTTON" class and the button of the "TOOLBAR"
// class (a flat speed button) number their states alike.
constexpr int kPushButtonPart = 1;  // BP_PUSHBUTTON
// The flat speed button is drawn as the "TOOLBAR" class's button part; the push button part is
// used for everything else.
constexpr int kToolButtonPart = 1;  // TP_BUTTON
// One set of state numbers serves both parts, so one computed value can be paired with either
// class name.
enum ThemedButtonState { kThemedNormal = 1, kThemedHot = 2, kThemedPressed = 3, kThemedDisabled = 4, kThemedDefaulted = 5 };

// Down and exclusive (a latched group button) both map to pressed. Up and any other state map to
// normal, so the glyph itself never shows the hot look.
int ThemedGlyphState(TButtonState state) {
  switch (state) {
    case bsDisabled:
      return kThemedDisabled;
    case bsDown:
    case bsExclusive:
      return kThemedPressed;
    default:
      return kThemedNormal;
  }
}

// The glyph of `state` at `p` in the theme's look; the image list draws it (transparently, on the
// themed face) where the theme cannot.
void DrawThemedGlyph(TButtonGlyph* glyph, TCanvas* canvas, POINT p, TButtonState state) {
  // With no bitmap, an empty one, or a zero size there is nothing to draw, and the function
  // returns before a glyph image is requested.
  TBitmap* bitmap = glyph->GetGlyph();
  if (!bitmap || bitmap->Empty() || bitmap->GetWidth() == 0 || bitmap->GetHeight() == 0) return;
  // A negative index means the glyph object gave no image for this state, so nothing is drawn.
  const int index = glyph->CreateButtonGlyph(state);
  if (index < 0) return;
  // The bitmap holds GetNumGlyphs images side by side, so one image is a fraction of the width.
  // For example, a bitmap 64 pixels wide with 4 glyphs gives a rectangle 16 pixels wide.
  const RECT r = {p.x, p.y, p.x + bitmap->GetWidth() / glyph->GetNumGlyphs(), p.y + bitmap->GetHeight()};
  // When the theme's DrawIcon reports failure, the glyph object draws the same state itself, with
  // transparency on.
  if (!ThemeServices().DrawIcon(canvas->GetHandle(), {L"BUTTON", kPushButtonPart, ThemedGlyphState(state)}, r,
                                glyph->GlyphList()->GetHandle(), index))
    glyph->DrawButtonGlyph(canvas, p, state, true);
}

// Paints the parent's background under a windowless control: the parent erases into the control's
// device context moved to the parent's coordinates.
void EraseParentBackground(TControl* control, HDC dc) {
  // A parent that is missing or has no window handle cannot erase, and the control is left
  // unpainted.
  TWinControl* parent = control->GetParent();
  if (!parent || !parent->HandleAllocated()) return;
  POINT origin;
  GetWindowOrgEx(dc, &origin);
  // Moving the origin by the control's position makes the parent paint in its own coordinates. For
  // a control at (10,5), the parent's point (10,5) lands at the control's (0,0). The old origin is
  // restored afterwards.
  SetWindowOrgEx(dc, origin.x + control->GetLeft(), origin.y + control->GetTop(), nullptr);
  parent->Perform(WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(dc));
  SetWindowOrgEx(dc, origin.x, origin.y, nullptr);
}

// The caption is drawn over whatever is already there, because the brush is clear. Word wrap
// breaks the text into lines; otherwise it is centred both ways.
void DrawWideCaption(TCanvas* canvas, const std::wstring& caption, RECT r, TButtonState state, UINT biDiFlags,
                     bool wordWrap) {
  canvas->Brush()->SetStyle(bsClear);
  HDC dc = canvas->GetHandle();
  const UINT flags = (wordWrap ? DT_CENTER | DT_WORDBREAK : DT_CENTER | DT_VCENTER) | biDiFlags;
  // The disabled look is embossed: the text goes once in the highlight colour one pixel down and
  // right, then in the shadow colour in place.
  if (state == bsDisabled) {
    RECT moved = r;
    OffsetRect(&moved, 1, 1);
    SetTextColor(dc, ColorToRGB(clBtnHighlight));
    WideDrawText(dc, caption.c_str(), -1, &moved, flags);
    SetTextColor(dc, ColorToRGB(clBtnShadow));
  }
  WideDrawText(dc, caption.c_str(), -1, &r, flags);
}

}  // namespace

// Both classes come from the default factory with their wide property lists.
UI_IMPLEMENT_CLASS(TVelSpeedButton, TSpeedButton, DefaultFactory<TVelSpeedButton>, VelSpeedButtonProps, nullptr,
                   nullptr)
UI_IMPLEMENT_CLASS(TVelBitBtn, TBitBtn, DefaultFactory<TVelBitBtn>, VelBitBtnProps, nullptr, nullptr)

namespace {
// A static object registers both classes while the module loads, before any form file that names
// them is read.
struct Registered {
  Registered() { RegisterClasses({&TVelSpeedButton::StaticClassInfo, &TVelBitBtn::StaticClassInfo}); }
} registered;
}  // namespace

void LayoutWideGlyphButton(HDC dc, TButtonGlyph* glyph, const RECT& client, POINT offset, const std::wstring& caption,
                           TButtonLayout layout, int margin, int spacing, UINT biDiFlags, bool wordWrap,
                           POINT& glyphPos, RECT& textRect) {
  // With right-to-left reading, a glyph on the left moves to the right and the reverse. Top and
  // bottom layouts are kept.
  if (biDiFlags & DT_RIGHT) {
    if (layout == blGlyphLeft)
      layout = blGlyphRight;
    else if (layout == blGlyphRight)
      layout = blGlyphLeft;
  }
  const POINT clientSize = {client.right - client.left, client.bottom - client.top};
  TBitmap* bitmap = glyph->GetGlyph();
  POINT glyphSize = {0, 0};
  // The glyph size is one image of the strip, and stays zero when there is no bitmap.
  if (bitmap && !bitmap->Empty())
    glyphSize = {bitmap->GetWidth() / glyph->GetNumGlyphs(), bitmap->GetHeight()};

  POINT textSize = {0, 0};
  textRect = {0, 0, 0, 0};
  if (!caption.empty()) {
    // The caption is measured, not drawn, in a width of the client minus the glyph and 3 pixels.
    // With word wrap, DT_CALCRECT fills in the height of the wrapped lines.
    textRect = {0, 0, clientSize.x - glyphSize.x - 3, 0};
    WideDrawText(dc, caption.c_str(), -1, &textRect, DT_CALCRECT | biDiFlags | (wordWrap ? DT_WORDBREAK : 0));
    textSize = {textRect.right - textRect.left, textRect.bottom - textRect.top};
  }

  const bool horizontal = layout == blGlyphLeft || layout == blGlyphRight;
  POINT glyphAt = {0, 0}, textAt = {0, 0};
  if (horizontal) {
    // On the cross axis both parts are centred, and the +1 rounds up. For a client 23 high and a
    // glyph 16 high: (23-16+1)/2 = 4.
    glyphAt.y = (clientSize.y - glyphSize.y + 1) / 2;
    textAt.y = (clientSize.y - textSize.y + 1) / 2;
  } else {
    glyphAt.x = (clientSize.x - glyphSize.x + 1) / 2;
    textAt.x = (clientSize.x - textSize.x + 1) / 2;
  }
  // Spacing only separates two parts. With no text or no glyph it is zero, so a lone part is not
  // pushed off centre.
  if (textSize.x == 0 || glyphSize.x == 0) spacing = 0;

  // Sizes along the layout's axis.
  const int clientAxis = horizontal ? clientSize.x : clientSize.y;
  const int glyphAxis = horizontal ? glyphSize.x : glyphSize.y;
  const int textAxis = horizontal ? textSize.x : textSize.y;
  // A margin or spacing of -1 means computed. With both computed, the free room is split in three.
  // For example, client 75, glyph 16, text 29: margin = spacing = 10, the glyph sits at 10, the
  // text at 36, and 10 pixels are left after it.
  if (margin == -1 && spacing == -1) {
    margin = (clientAxis - (glyphAxis + textAxis)) / 3;
    spacing = margin;
  } else if (margin == -1) {
    // With only the margin computed, the glyph, spacing and text block is centred along the axis.
    margin = (clientAxis - (glyphAxis + spacing + textAxis) + 1) / 2;
  } else if (spacing == -1) {
    // With only the spacing computed, the text sits in the middle of the room left after the
    // margin and the glyph.
    spacing = (clientAxis - (margin + glyphAxis) - textAxis) / 2;
  }

  // The glyph is placed at the margin from its own edge, and the text follows it after the
  // spacing, towards the far side.
  switch (layout) {
    case blGlyphLeft:
      glyphAt.x = margin;
      textAt.x = glyphAt.x + glyphSize.x + spacing;
      break;
    case blGlyphRight:
      glyphAt.x = clientSize.x - margin - glyphSize.x;
      textAt.x = glyphAt.x - spacing - textSize.x;
      break;
    case blGlyphTop:
      glyphAt.y = margin;
      textAt.y = glyphAt.y + glyphSize.y + spacing;
      break;
    case blGlyphBottom:
      glyphAt.y = clientSize.y - margin - glyphSize.y;
      textAt.y = glyphAt.y - spacing - textSize.y;
      break;
  }
  // The glyph always moves by the pressed offset; the results are in the client's coordinates.
  glyphPos = {glyphAt.x + client.left + offset.x, glyphAt.y + client.top + offset.y};
  // The classic faces move the caption with the glyph when pressed; a themed caption stays.
  if (ThemeServices().ThemesEnabled())
    OffsetRect(&textRect, textAt.x + client.left, textAt.y + client.top);
  else
    OffsetRect(&textRect, textAt.x + client.left + offset.x, textAt.y + client.top + offset.y);
}

// The layout runs first on the same device context. The glyph is drawn next, through the theme
// when themes are on, and then the caption.
RECT DrawWideGlyphButton(TButtonGlyph* glyph, TCanvas* canvas, const RECT& client, POINT offset,
                         const std::wstring& caption, TButtonLayout layout, int margin, int spacing,
                         TButtonState state, bool transparent, UINT biDiFlags, bool wordWrap) {
  POINT glyphPos;
  RECT textRect;
  LayoutWideGlyphButton(canvas->GetHandle(), glyph, client, offset, caption, layout, margin, spacing, biDiFlags,
                        wordWrap, glyphPos, textRect);
  if (ThemeServices().ThemesEnabled())
    DrawThemedGlyph(glyph, canvas, glyphPos, state);
  else
    glyph->DrawButtonGlyph(canvas, glyphPos, state, transparent);
  DrawWideCaption(canvas, caption, textRect, state, biDiFlags, wordWrap);
  return textRect;
}

// ---- Speed button ---------------------------------------------------------------------------

std::wstring TVelSpeedButton::GetCaptionText() const {
  // The wide text helpers take a non-const control, so the const getter casts constness away.
  return WideGetControlText(const_cast<TVelSpeedButton*>(this));
}
void TVelSpeedButton::SetCaptionText(const std::wstring& value) { WideSetControlText(this, value); }
std::wstring TVelSpeedButton::GetHintText() const { return WideGetControlHint(const_cast<TVelSpeedButton*>(this)); }
void TVelSpeedButton::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }

// The hint is filled in the wide form, and the message still goes on to the library.
void TVelSpeedButton::WndProc(TMessage& m) {
  switch (m.Msg) {
    case CM_HINTSHOW:
      ProcessWideHintShow(reinterpret_cast<THintInfo*>(m.LParam));
      break;
    case CM_MOUSEENTER:
    case CM_MOUSELEAVE:
      // Whether the mouse is over the button drives the hot state in Paint.
      mouseInControl_ = m.Msg == CM_MOUSEENTER;
      // A themed button shows the hot state; the library repaints only flat ones.
      if (enabled_ && !GetFlat() && ThemeServices().ThemesEnabled()) Invalidate();
      break;
    case CM_DIALOGCHAR:
      // The wide caption's accelerator is matched only on a button that is enabled, visible and on
      // a showing parent. The message is then answered here and not passed on, so the library's
      // 8-bit check does not click it a second time.
      if (IsWideCharAccel(static_cast<unsigned>(m.WParam), GetCaptionText()) && enabled_ && visible_ && parent_ &&
          parent_->Showing()) {
        Click();
        m.Result = 1;
        return;
      }
      break;
  }
  inherited::WndProc(m);
}

void TVelSpeedButton::Paint() {
  // Without the Unicode platform the library's own 8-bit painting is used.
  if (!IsUnicodePlatform) {
    inherited::Paint();
    return;
  }
  TButtonState state = enabled_ ? State() : bsDisabled;
  // A button that is enabled but still holds the disabled state shows exclusive when it is down in
  // a group, and up otherwise.
  if (enabled_ && state == bsDisabled) state = GetDown() && GetGroupIndex() != 0 ? bsExclusive : bsUp;
  canvas_->SetFont(font_);
  RECT r = {0, 0, width_, height_};
  HDC dc = canvas_->GetHandle();
  const bool pressed = state == bsDown || state == bsExclusive;
  if (ThemeServices().ThemesEnabled()) {
    EraseParentBackground(this, dc);
    // The parent's erase may leave a different font selected, so the canvas font is selected
    // again.
    SelectObject(dc, canvas_->Font()->GetHandle());  // the parent's erasing may have put its own in
    // The priority is disabled, then pressed, then hot, then normal.
    const int themed = !enabled_ ? kThemedDisabled : pressed ? kThemedPressed : mouseInControl_ ? kThemedHot : kThemedNormal;
    const TThemedElementDetails face =
        GetFlat() ? TThemedElementDetails{L"TOOLBAR", kToolButtonPart, themed}
                  : TThemedElementDetails{L"BUTTON", kPushButtonPart, themed};
    ThemeServices().DrawElement(dc, face, r);
    // The glyph and caption are laid out inside the theme's content area, not the whole face.
    r = ThemeServices().ContentRect(dc, face, r);
    if (pressed && GetFlat()) canvas_->Font()->SetColor(clHighlightText);
    // Pressed, the themed face moves only the glyph one pixel to the right; the layout keeps a
    // themed caption in place.
    DrawWideGlyphButton(ButtonGlyph(), canvas_, r, POINT{pressed ? 1 : 0, 0}, GetCaptionText(), GetLayout(),
                        GetMargin(), GetSpacing(), state, GetTransparent(), DrawTextBiDiModeFlags(0), false);
    return;
  }
  if (!GetFlat()) {
    // DFCS_ADJUSTRECT shrinks r to the inside of the drawn frame, and the glyph and caption are
    // laid out there.
    DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_ADJUSTRECT | (pressed ? DFCS_PUSHED : 0));
  } else {
    // A flat button shows an edge only when it is pressed, under the mouse while enabled, or at
    // design time. Otherwise only the colour is filled, and only when it is not transparent.
    if (pressed || (mouseInControl_ && enabled_) || InState(csDesigning)) {
      RECT edge = r;
      DrawEdge(dc, &edge, pressed ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT | (GetTransparent() ? 0 : BF_MIDDLE));
    } else if (!GetTransparent()) {
      canvas_->Brush()->SetColor(color_);
      canvas_->FillRect(r);
    }
    // The one-pixel edge is kept out of the content area.
    InflateRect(&r, -1, -1);
  }
  // A latched button gets the checked pattern, except a flat one under the mouse.
  if (state == bsExclusive && (!GetFlat() || !mouseInControl_)) FillCheckedPattern(canvas_->GetHandle(), r);
  // The classic pressed look moves both glyph and caption one pixel down and right.
  const POINT offset = {pressed ? 1 : 0, pressed ? 1 : 0};
  DrawWideGlyphButton(ButtonGlyph(), canvas_, r, offset, GetCaptionText(), GetLayout(), GetMargin(), GetSpacing(),
                      state, GetTransparent(), DrawTextBiDiModeFlags(0), false);
}

// ---- Bitmap button --------------------------------------------------------------------------

TVelBitBtn::TVelBitBtn() = default;
TVelBitBtn::~TVelBitBtn() = default;

std::wstring TVelBitBtn::GetCaptionText() const { return WideGetControlText(const_cast<TVelBitBtn*>(this)); }
void TVelBitBtn::SetCaptionText(const std::wstring& value) { WideSetControlText(this, value); }
std::wstring TVelBitBtn::GetHintText() const { return WideGetControlHint(const_cast<TVelBitBtn*>(this)); }
void TVelBitBtn::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }

// The native window is created as the Unicode "BUTTON" class, so the system holds the wide
// caption.
void TVelBitBtn::CreateWindowHandle(const TCreateParams& params) { CreateUnicodeWindowHandle(this, params, L"BUTTON"); }

void TVelBitBtn::WndProc(TMessage& m) {
  switch (m.Msg) {
    case CM_DIALOGCHAR:
      // The wide accelerator handling answers the message entirely, and the library never sees it.
      WideButtonDialogChar(this, m);
      return;
    case CM_MOUSEENTER:
    case CM_MOUSELEAVE:
      mouseInControl_ = m.Msg == CM_MOUSEENTER;
      // Only the themed Unicode drawing shows a hot state, so only then does a mouse move repaint.
      if (enabled_ && IsUnicodePlatform && ThemeServices().ThemesEnabled()) Invalidate();
      break;
  }
  inherited::WndProc(m);
}

void TVelBitBtn::DrawItem(const DRAWITEMSTRUCT& di) {
  // Without Unicode or without themes, the library's owner-draw with the classic frame is used.
  if (!IsUnicodePlatform || !ThemeServices().ThemesEnabled()) {
    inherited::DrawItem(di);
    return;
  }
  std::unique_ptr<TControlCanvas> owned(new TControlCanvas(this));
  TControlCanvas* canvas = owned.get();
  // The device context is the system's: the canvas lets go of it on every road.
  const auto release = OnScopeEnd([canvas] { canvas->SetHandle(nullptr); });
  canvas->SetHandle(di.hDC);
  canvas->SetFont(font_);
  const bool down = (di.itemState & ODS_SELECTED) != 0;
  const bool focused = (di.itemState & ODS_FOCUS) != 0;
  const TButtonState state = !enabled_ ? bsDisabled : down ? bsDown : bsUp;
  // The priority is disabled, then pressed, then hot, then defaulted (focused or the default
  // button), then normal.
  const int themed = !enabled_       ? kThemedDisabled
                     : down          ? kThemedPressed
                     : mouseInControl_ ? kThemedHot
                     : (focused || GetDefault()) ? kThemedDefaulted
                                                 : kThemedNormal;
  const TThemedElementDetails face = {L"BUTTON", kPushButtonPart, themed};
  HDC dc = canvas->GetHandle();
  // The parent's background is painted only where the theme's face lets it show through.
  if (ThemeServices().HasTransparentParts(face)) ThemeServices().DrawParentBackground(handle_, dc, &di.rcItem);
  ThemeServices().DrawElement(dc, face, di.rcItem);
  RECT r = ThemeServices().ContentRect(dc, face, di.rcItem);
  // Pressed, the glyph moves one pixel right, as on the themed speed button.
  DrawWideGlyphButton(ButtonGlyph(), canvas, r, POINT{down ? 1 : 0, 0}, GetCaptionText(), GetLayout(), GetMargin(),
                      GetSpacing(), state, false, DrawTextBiDiModeFlags(0), false);
  if (focused && GetDefault()) {
    canvas->Pen()->SetColor(clWindowFrame);
    canvas->Brush()->SetColor(clBtnFace);
    DrawFocusRect(canvas->GetHandle(), &r);
  }
}

void TVelBitBtn::DrawFace(TCanvas* canvas, const RECT& r, TButtonState state, bool focused) {
  if (!IsUnicodePlatform) {
    inherited::DrawFace(canvas, r, state, focused);
    return;
  }
  // The wide glyph and caption go on the frame the library has already drawn, with no offset.
  DrawWideGlyphButton(ButtonGlyph(), canvas, r, POINT{0, 0}, GetCaptionText(), GetLayout(), GetMargin(), GetSpacing(),
                      state, false, DrawTextBiDiModeFlags(0), false);
  if (focused && GetDefault()) {
    RECT f = GetClientRect();
    // The focus rectangle sits 4 pixels inside the client area.
    InflateRect(&f, -4, -4);
    DrawFocusRect(canvas->GetHandle(), &f);
  }
}

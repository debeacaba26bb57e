// The wide standard controls: Unicode windows, wide texts, wide drawing and accelerators.
#include "VelStdCtrls.h"

#include <algorithm>
#include <cstdint>

#include <commctrl.h>

#include "VelControls.h"
#include "VelForms.h"
#include "VelGraphics.h"
#include "VelScope.h"
#include "VelSysUtils.h"
#include "VelWindows.h"
#include "uifiler.h"
#include "uithemes.h"

using namespace ui;

namespace {

// Theme part and states of the group box in the "BUTTON" class.
constexpr int kGroupBoxPart = 4;       // BP_GROUPBOX
constexpr int kGroupBoxNormal = 1;     // GBS_NORMAL
constexpr int kGroupBoxDisabled = 2;   // GBS_DISABLED
// Distance of a group box caption from the frame's left end.
constexpr int kCaptionIndent = 8;

// The 8-bit stand-in of a wide password character.
char PasswordSubstitute(wchar_t c) { return c < 256 ? static_cast<char>(c) : '*'; }

// Text is stored only when IsWideCaptionStored agrees; the hint is wide, and PasswordChar is a
// wide character property.
std::vector<TPropInfo> VelEditProps() {
  using T = TVelCustomEdit;
  TPropInfo text = prop::WStr("Text", &T::GetText, &T::SetText);
  text.Stored = [](TObject* o) { return IsWideCaptionStored(static_cast<T*>(o)); };
  return {text, WideHintProp<T>(),
          prop::Char("PasswordChar", &T::GetPasswordCharText, &T::SetPasswordCharText, true, L'\0')};
}
std::vector<TPropInfo> VelLabelProps() {
  using T = TVelCustomLabel;
  return {WideCaptionProp<T>("Caption"), WideHintProp<T>()};
}
std::vector<TPropInfo> VelButtonProps() {
  using T = TVelButton;
  return {WideCaptionProp<T>("Caption"), WideHintProp<T>()};
}
std::vector<TPropInfo> VelGroupBoxProps() {
  using T = TVelCustomGroupBox;
  return {WideCaptionProp<T>("Caption"), WideHintProp<T>()};
}

}  // namespace

UI_IMPLEMENT_CLASS(TVelCustomEdit, TCustomEdit, nullptr, VelEditProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelEdit, TVelCustomEdit, DefaultFactory<TVelEdit>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelCustomLabel, TCustomLabel, nullptr, VelLabelProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelLabel, TVelCustomLabel, DefaultFactory<TVelLabel>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelButton, TButton, DefaultFactory<TVelButton>, VelButtonProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelCustomGroupBox, TCustomGroupBox, nullptr, VelGroupBoxProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelGroupBox, TVelCustomGroupBox, DefaultFactory<TVelGroupBox>, nullptr, nullptr, nullptr)

namespace {
struct Registered {
  // Registers the four concrete controls when the module initialises.
  Registered() {
    RegisterClasses({&TVelEdit::StaticClassInfo, &TVelLabel::StaticClassInfo, &TVelButton::StaticClassInfo,
                     &TVelGroupBox::StaticClassInfo});
  }
} registered;
}  // namespace

void CreateUnicodeHandle_ComCtl(TWinControl* control, const TCreateParams& params, const std::wstring& className) {
  // An empty class name is refused, as this path is meant for Common Controls named by their
  // class.
  if (className.empty())
    throw EAssertionFailed("VEL Internal Error: Only call CreateUnicodeHandle_ComCtl for Common Controls.");
  CreateUnicodeWindowHandle(control, params, className);
  // CCM_SETUNICODEFORMAT with 1 makes the control send its notifications in wide form; this is
  // done only when a window was made.
  if (IsUnicodePlatform && control->HandleAllocated())
    SendMessageW(control->GetHandle(), CCM_SETUNICODEFORMAT, 1, 0);
}

// ---- Edit -----------------------------------------------------------------------------------

std::wstring TVelCustomEdit::GetText() const { return WideGetControlText(const_cast<TVelCustomEdit*>(this)); }
void TVelCustomEdit::SetText(const std::wstring& value) { WideSetControlText(this, value); }
std::wstring TVelCustomEdit::GetHintText() const { return WideGetControlHint(const_cast<TVelCustomEdit*>(this)); }
void TVelCustomEdit::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }

void TVelCustomEdit::CreateWindowHandle(const TCreateParams& params) {
  if (SysLocaleFarEast && !IsUnicodePlatform && (params.Style & ES_READONLY)) {
    // Read-only double-byte edits made read-only at creation lose their input method's display;
    // the style is applied after creation instead.
    TCreateParams copy = params;
    copy.Style &= ~static_cast<DWORD>(ES_READONLY);
    CreateUnicodeWindowHandle(this, copy, L"EDIT");
    // Off the Unicode platform, so the 8-bit message is used; wParam 1 sets the edit read-only.
    if (HandleAllocated()) SendMessageA(handle_, EM_SETREADONLY, 1, 0);
    return;
  }
  CreateUnicodeWindowHandle(this, params, L"EDIT");
}

void TVelCustomEdit::CreateWnd() {
  inherited::CreateWnd();
  // The base gave the new window an 8-bit substitute; the wide character is sent once the window
  // exists.
  const wchar_t c = GetPasswordCharText();
  if (IsUnicodePlatform && handle_) SendMessageW(handle_, EM_SETPASSWORDCHAR, c, 0);
}

wchar_t TVelCustomEdit::GetPasswordCharText() const {
  const char base = GetPasswordChar();
  // If the base's character was changed apart from the wide one, the base wins: wide U+25CF has
  // the substitute "*", so a base "*" keeps it while a base "#" gives "#". The unsigned char cast
  // keeps characters above 127 from turning negative.
  if (PasswordSubstitute(passwordChar_) != base) passwordChar_ = static_cast<unsigned char>(base);
  return passwordChar_;
}

void TVelCustomEdit::SetPasswordCharText(wchar_t c) {
  // An unchanged character causes no window traffic.
  if (c == GetPasswordCharText()) return;
  passwordChar_ = c;
  if (IsUnicodePlatform && handle_) {
    // The base is shown no window while it stores its 8-bit character, so that it does no window
    // work of its own; the wide character goes to the window afterwards.
    {
      const HWND window = handle_;
      handle_ = nullptr;
      const auto giveBack = OnScopeEnd([this, window] { handle_ = window; });
      inherited::SetPasswordChar(PasswordSubstitute(c));
    }
    // handle_ is back here, so the wide character replaces the substitute the base stored, and the
    // edit repaints.
    SendMessageW(handle_, EM_SETPASSWORDCHAR, c, 0);
    Invalidate();
  } else {
    // Without a window, only the substitute goes to the base; CreateWnd later sends the wide
    // character kept in passwordChar_.
    inherited::SetPasswordChar(PasswordSubstitute(c));
  }
}

int TVelCustomEdit::GetWideSelStart() {
  // The Unicode edit already counts in wide characters; otherwise its start is a byte offset into
  // the 8-bit text, converted by widening that prefix: two double-byte characters first and a byte
  // start of 4 give 2.
  if (IsUnicodePlatform) return inherited::GetSelStart();
  const std::string text = TControl::GetText();
  const size_t bytes = static_cast<size_t>(inherited::GetSelStart());
  return static_cast<int>(AnsiToWide(text.substr(0, bytes)).size());
}

void TVelCustomEdit::SetWideSelStart(int value) {
  if (IsUnicodePlatform) {
    inherited::SetSelStart(value);
    return;
  }
  const std::wstring text = GetText();
  // The reverse: the wide prefix is narrowed and its byte count becomes the start.
  inherited::SetSelStart(static_cast<int>(WideToAnsi(text.substr(0, static_cast<size_t>(value))).size()));
}

int TVelCustomEdit::GetWideSelLength() {
  if (IsUnicodePlatform) return inherited::GetSelLength();
  // The length is the wide size of the selected text.
  return static_cast<int>(GetWideSelText().size());
}

void TVelCustomEdit::SetWideSelLength(int value) {
  if (IsUnicodePlatform) {
    inherited::SetSelLength(value);
    return;
  }
  const std::wstring text = GetText();
  // The wide start, clamped to the text, is where the narrowed selection is measured from.
  const size_t start = std::min(static_cast<size_t>(std::max(GetWideSelStart(), 0)), text.size());
  if (value >= 0) {
    inherited::SetSelLength(static_cast<int>(WideToAnsi(text.substr(start, static_cast<size_t>(value))).size()));
    return;
  }
  // A negative length selects backwards from the start, as the native edit does.
  const size_t back = std::min(static_cast<size_t>(-static_cast<int64_t>(value)), start);
  inherited::SetSelLength(-static_cast<int>(WideToAnsi(text.substr(start - back, back)).size()));
}

std::wstring TVelCustomEdit::GetWideSelText() {
  if (!IsUnicodePlatform) return AnsiToWide(inherited::GetSelText());
  const std::wstring text = GetText();
  // Here start and length are in wide characters; a start at or past the end gives an empty text,
  // and substr cuts a length that runs past the end.
  const size_t start = static_cast<size_t>(inherited::GetSelStart());
  if (start >= text.size()) return std::wstring();
  return text.substr(start, static_cast<size_t>(inherited::GetSelLength()));
}

// ---- Label ----------------------------------------------------------------------------------

std::wstring TVelCustomLabel::GetCaptionText() const {
  return WideGetControlText(const_cast<TVelCustomLabel*>(this));
}
void TVelCustomLabel::SetCaptionText(const std::wstring& value) { WideSetControlText(this, value); }
std::wstring TVelCustomLabel::GetHintText() const { return WideGetControlHint(const_cast<TVelCustomLabel*>(this)); }
void TVelCustomLabel::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }
std::wstring TVelCustomLabel::GetWideLabelText() { return GetCaptionText(); }

void TVelCustomLabel::DoDrawText(RECT& r, UINT flags) {
  if (!IsUnicodePlatform) {
    inherited::DoDrawText(r, flags);
    return;
  }
  std::wstring text = GetWideLabelText();
  // A lone "&" counts as empty only while accelerators are shown, since only then does it draw
  // nothing.
  if ((flags & DT_CALCRECT) && (text.empty() || (GetShowAccelChar() && text == L"&"))) text += L' ';
  // Without accelerators, "&" is drawn as a plain character.
  if (!GetShowAccelChar()) flags |= DT_NOPREFIX;
  flags = DrawTextBiDiModeFlags(flags);
  canvas_->SetFont(font_);
  HDC dc = canvas_->GetHandle();
  // A disabled label draws a highlight copy one pixel down-right, moves r back, and sets the
  // shadow colour for the final draw.
  if (!enabled_) {
    OffsetRect(&r, 1, 1);
    SetTextColor(dc, ColorToRGB(clBtnHighlight));
    WideDrawText(dc, text.c_str(), -1, &r, flags);
    OffsetRect(&r, -1, -1);
    SetTextColor(dc, ColorToRGB(clBtnShadow));
  }
  WideDrawText(dc, text.c_str(), -1, &r, flags);
}

void TVelCustomLabel::WndProc(TMessage& m) {
  // The hint is prepared wide, and the message still goes on to the base.
  if (m.Msg == CM_HINTSHOW) ProcessWideHintShow(reinterpret_cast<THintInfo*>(m.LParam));
  // Dialog characters never reach the base, so its 8-bit accelerator match is not used; a matching
  // wide accelerator focuses the label's FocusControl.
  if (m.Msg == CM_DIALOGCHAR) {
    TWinControl* focus = GetFocusControl();
    if (focus && enabled_ && GetShowAccelChar() &&
        IsWideCharAccel(static_cast<unsigned>(m.WParam), GetCaptionText()) && focus->CanFocus()) {
      focus->SetFocus();
      m.Result = 1;
    }
    return;
  }
  inherited::WndProc(m);
}

// ---- Button ---------------------------------------------------------------------------------

std::wstring TVelButton::GetCaptionText() const { return WideGetControlText(const_cast<TVelButton*>(this)); }
void TVelButton::SetCaptionText(const std::wstring& value) { WideSetControlText(this, value); }
std::wstring TVelButton::GetHintText() const { return WideGetControlHint(const_cast<TVelButton*>(this)); }
void TVelButton::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }

void TVelButton::CreateWindowHandle(const TCreateParams& params) { CreateUnicodeWindowHandle(this, params, L"BUTTON"); }

bool WideButtonDialogChar(TButton* button, TMessage& m) {
  // Clicks the button when the character is its wide accelerator and the button can take focus;
  // Result 1 marks the character as handled.
  if (IsWideCharAccel(static_cast<unsigned>(m.WParam), WideGetControlText(button)) && button->CanFocus()) {
    button->Click();
    m.Result = 1;
    return true;
  }
  return false;
}

void TVelButton::WndProc(TMessage& m) {
  // A button has no children to pass an unmatched character on to.
  if (m.Msg == CM_DIALOGCHAR) {
    WideButtonDialogChar(this, m);
    return;
  }
  inherited::WndProc(m);
}

// ---- Group box ------------------------------------------------------------------------------

std::wstring TVelCustomGroupBox::GetCaptionText() const {
  return WideGetControlText(const_cast<TVelCustomGroupBox*>(this));
}
void TVelCustomGroupBox::SetCaptionText(const std::wstring& value) { WideSetControlText(this, value); }
std::wstring TVelCustomGroupBox::GetHintText() const {
  return WideGetControlHint(const_cast<TVelCustomGroupBox*>(this));
}
void TVelCustomGroupBox::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }

void TVelCustomGroupBox::CreateWindowHandle(const TCreateParams& params) {
  CreateUnicodeWindowHandle(this, params, std::wstring());
}

void TVelCustomGroupBox::WndProc(TMessage& m) {
  if (m.Msg == CM_DIALOGCHAR) {
    // Unmatched characters reach the children through the form's own search.
    if (IsWideCharAccel(static_cast<unsigned>(m.WParam), GetCaptionText()) && CanFocus()) {
      // The first control found from the start of the group box takes the focus.
      if (TWinControl* first = FindNextControl(nullptr, true, true, true)) first->SetFocus();
      m.Result = 1;
    }
    return;
  }
  inherited::WndProc(m);
}

void TVelCustomGroupBox::Paint() {
  if (!IsUnicodePlatform) {
    inherited::Paint();
    return;
  }
  canvas_->SetFont(font_);
  // The canvas font is set first, so both paths measure and draw with the control's font.
  if (ThemeServices().ThemesEnabled())
    PaintThemed();
  else
    PaintClassic();
}

void TVelCustomGroupBox::PaintThemed() {
  const std::wstring caption = GetCaptionText();
  HDC dc = canvas_->GetHandle();
  RECT captionRect = {0, 0, 0, 0};
  if (!caption.empty()) {
    const SIZE extent = WideTextExtent(dc, caption);
    captionRect = {kCaptionIndent, 0, kCaptionIndent + extent.cx, extent.cy};
    // Right-to-left moves the caption to the right end: a width of 200 and an extent of 50 give a
    // left of 142.
    if (UseRightToLeftAlignment()) OffsetRect(&captionRect, width_ - extent.cx - kCaptionIndent - captionRect.left, 0);
  }
  RECT frame = TCustomControl::GetClientRect();
  // The frame starts at half the caption's height, so its top line runs through the caption's
  // middle; with no caption it starts at 0.
  frame.top = (captionRect.bottom - captionRect.top) / 2;
  // Children and the parent's background show through where the theme leaves the box open.
  RECT all = TCustomControl::GetClientRect();
  canvas_->Brush()->SetColor(color_);
  canvas_->Brush()->SetStyle(bsSolid);
  canvas_->FillRect(all);
  dc = canvas_->GetHandle();
  // Clipping out the caption rectangle keeps the frame line from crossing the text; the clip is
  // reset before the caption is drawn.
  ExcludeClipRect(dc, captionRect.left, captionRect.top, captionRect.right, captionRect.bottom);
  const TThemedElementDetails box = {L"BUTTON", kGroupBoxPart, enabled_ ? kGroupBoxNormal : kGroupBoxDisabled};
  ThemeServices().DrawElement(dc, box, frame);
  SelectClipRgn(dc, nullptr);
  if (!TControl::GetText().empty()) {
    SetBkMode(dc, TRANSPARENT);
    // The theme's text drawing greys the caption of a disabled box.
    if (!ThemeServices().DrawText(dc, box, caption, captionRect, DT_LEFT))
      WideDrawText(dc, caption.c_str(), -1, &captionRect, DT_LEFT);
  }
}

void TVelCustomGroupBox::PaintClassic() {
  HDC dc = canvas_->GetHandle();
  // h is a line's height in the current font, measured from "0"; the frame's top sits at h/2 - 1.
  const int h = WideTextExtent(dc, L"0").cy;
  RECT all = TCustomControl::GetClientRect();
  canvas_->Brush()->SetColor(color_);
  canvas_->Brush()->SetStyle(bsSolid);
  canvas_->FillRect(all);
  RECT r = {0, h / 2 - 1, width_, height_};
  // With Ctl3D, a highlight frame one pixel down-right is followed by a shadow frame one pixel
  // up-left for an etched line; otherwise one frame is drawn in the window-frame colour.
  if (GetCtl3D()) {
    ++r.left;
    ++r.top;
    canvas_->Brush()->SetColor(clBtnHighlight);
    canvas_->FrameRect(r);
    OffsetRect(&r, -1, -1);
    canvas_->Brush()->SetColor(clBtnShadow);
  } else {
    canvas_->Brush()->SetColor(clWindowFrame);
  }
  canvas_->FrameRect(r);
  const std::wstring caption = GetCaptionText();
  if (caption.empty()) return;
  dc = canvas_->GetHandle();
  RECT t = {kCaptionIndent, 0, 0, h};
  // Right-to-left places the caption against the frame's right end.
  if (UseRightToLeftAlignment()) t.left = r.right - WideTextExtent(dc, caption).cx - kCaptionIndent;
  const UINT flags = DrawTextBiDiModeFlags(DT_SINGLELINE);
  // DT_CALCRECT sets t to the caption's extent, so the opaque background drawn next covers only
  // the caption.
  WideDrawText(dc, caption.c_str(), -1, &t, flags | DT_CALCRECT);
  canvas_->Brush()->SetColor(color_);
  canvas_->Brush()->SetStyle(bsSolid);
  dc = canvas_->GetHandle();
  // Drawing opaque in the control's colour blanks the frame line behind the caption.
  SetBkMode(dc, OPAQUE);
  WideDrawText(dc, caption.c_str(), -1, &t, flags);
}

// The wide panel's painting and the wide accessors of panel and image.
#include "VelExtCtrls.h"

#include "VelControls.h"
#include "VelSysUtils.h"
#include "VelWindows.h"
#include "uifiler.h"
#include "uithemes.h"

using namespace ui;

namespace {

// The panel's published properties: Caption and Hint as wide strings, read and written through the
// wide accessors defined below.
std::vector<TPropInfo> VelPanelProps() {
  using T = TVelCustomPanel;
  return {WideCaptionProp<T>("Caption"), WideHintProp<T>()};
}
std::vector<TPropInfo> VelImageProps() { return {WideHintProp<TVelImage>()}; }

}  // namespace

// The panel base gets no factory, so only TVelPanel and TVelImage can be made by class name; the
// registration below names just those two.
UI_IMPLEMENT_CLASS(TVelCustomPanel, TCustomPanel, nullptr, VelPanelProps, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelPanel, TVelCustomPanel, DefaultFactory<TVelPanel>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TVelImage, TImage, DefaultFactory<TVelImage>, VelImageProps, nullptr, nullptr)

namespace {
// A namespace-scope object whose constructor registers the two creatable classes when the module's
// statics are initialised.
struct Registered {
  Registered() { RegisterClasses({&TVelPanel::StaticClassInfo, &TVelImage::StaticClassInfo}); }
} registered;
}  // namespace

// The wide text helpers take a non-const control, hence the const_cast in the const getters.
std::wstring TVelCustomPanel::GetCaptionText() const { return WideGetControlText(const_cast<TVelCustomPanel*>(this)); }
void TVelCustomPanel::SetCaptionText(const std::wstring& value) { WideSetControlText(this, value); }
std::wstring TVelCustomPanel::GetHintText() const { return WideGetControlHint(const_cast<TVelCustomPanel*>(this)); }
void TVelCustomPanel::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }

void TVelCustomPanel::CreateWindowHandle(const TCreateParams& params) {
  CreateUnicodeWindowHandle(this, params, std::wstring());
}

// On the Unicode platform the panel paints itself in layers, each shrinking r: outer bevel,
// border, inner bevel, background fill, then the caption with a wide text call.
void TVelCustomPanel::Paint() {
  if (!IsUnicodePlatform) {
    inherited::Paint();
    return;
  }
  RECT r = TCustomControl::GetClientRect();
  // A lowered cut has shadow at the top left and highlight at the bottom right; any other cut gets
  // the reverse.
  auto colors = [](TBevelCut cut, TColor& topLeft, TColor& bottomRight) {
    topLeft = cut == bvLowered ? clBtnShadow : clBtnHighlight;
    bottomRight = cut == bvLowered ? clBtnHighlight : clBtnShadow;
  };
  TColor topLeft, bottomRight;
  if (GetBevelOuter() != bvNone) {
    colors(GetBevelOuter(), topLeft, bottomRight);
    Frame3D(canvas_, r, topLeft, bottomRight, GetBevelWidth());
  }
  // With themes a panel on its parent's background leaves the border open; otherwise the border is
  // a frame in the panel's colour.
  const bool parentBackground = ThemeServices().ThemesEnabled() && GetParentBackground();
  if (parentBackground) {
    InflateRect(&r, -GetBorderWidth(), -GetBorderWidth());
  } else {
    canvas_->Brush()->SetColor(color_);
    // Each pass frames r and shrinks it by one pixel, so a BorderWidth of 3 paints three nested
    // frames and leaves r 3 pixels smaller on each side, as the themed branch's InflateRect does.
    for (int i = 0; i < GetBorderWidth(); ++i) {
      canvas_->FrameRect(r);
      InflateRect(&r, -1, -1);
    }
  }
  if (GetBevelInner() != bvNone) {
    colors(GetBevelInner(), topLeft, bottomRight);
    Frame3D(canvas_, r, topLeft, bottomRight, GetBevelWidth());
  }
  // On the parent's background the interior is not filled, so the parent shows through.
  if (!parentBackground) {
    canvas_->Brush()->SetColor(color_);
    canvas_->Brush()->SetStyle(bsSolid);
    canvas_->FillRect(r);
  }

  // A clear brush leaves the area behind the caption's characters unpainted.
  canvas_->Brush()->SetStyle(bsClear);
  canvas_->SetFont(font_);
  HDC dc = canvas_->GetHandle();
  SIZE extent = {0, 0};
  // The height of "W" serves as the height of one text line.
  GetTextExtentPoint32W(dc, L"W", 1, &extent);
  // One text line, centred vertically whatever the panel's height.
  r.top = ((r.bottom + r.top) - extent.cy) / 2;
  r.bottom = r.top + extent.cy;
  // Indexed by the alignment value: 0 left, 1 right, 2 centre.
  static const UINT kAlign[] = {DT_LEFT, DT_RIGHT, DT_CENTER};
  const std::wstring caption = GetCaptionText();
  WideDrawText(dc, caption.c_str(), -1, &r, DrawTextBiDiModeFlags(DT_EXPANDTABS | DT_VCENTER | kAlign[GetAlignment()]));
}

// The picture is replaced by a TVelPicture, which the static_cast in GetPicture depends on.
TVelImage::TVelImage() { ReplacePictureObject(new TVelPicture); }

std::wstring TVelImage::GetHintText() const { return WideGetControlHint(const_cast<TVelImage*>(this)); }
void TVelImage::SetHintText(const std::wstring& value) { WideSetControlHint(this, value); }

void TVelImage::WndProc(TMessage& m) {
  // The wide hint is filled into the hint info before the inherited handling of CM_HINTSHOW.
  if (m.Msg == CM_HINTSHOW) ProcessWideHintShow(reinterpret_cast<THintInfo*>(m.LParam));
  inherited::WndProc(m);
}

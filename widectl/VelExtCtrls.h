// Wide panel (a wide caption it paints itself) and the image control with a wide hint.
#pragma once
#include <string>

#include "VelActnList.h"
#include "VelGraphics.h"

#include "uibuttons.h"
#include "uistdctrls.h"

// A panel whose caption and hint are wide; on the Unicode platform it paints its bevels, border
// and caption itself.
class TVelCustomPanel : public ui::TCustomPanel {
  UI_DECLARE_CLASS(TVelCustomPanel, ui::TCustomPanel)
 public:
  std::wstring GetCaptionText() const;
  void SetCaptionText(const std::wstring& value);
  std::wstring GetHintText() const;
  void SetHintText(const std::wstring& value);

 protected:
  void CreateWindowHandle(const ui::TCreateParams& params) override;
  void Paint() override;

  VEL_WIDE_CONTROL_PATTERN
};

class TVelPanel : public TVelCustomPanel {
  UI_DECLARE_CLASS(TVelPanel, TVelCustomPanel)
};

class TVelImage : public ui::TImage {
  UI_DECLARE_CLASS(TVelImage, ui::TImage)
 public:
  TVelImage();
  // The static_cast holds because the constructor installs a TVelPicture as the picture object.
  TVelPicture* GetPicture() const { return static_cast<TVelPicture*>(inherited::GetPicture()); }
  std::wstring GetHintText() const;
  void SetHintText(const std::wstring& value);

 protected:
  void WndProc(ui::TMessage& m) override;

  VEL_WIDE_CONTROL_PATTERN
};

// Theme services: whether visual themes are active, and drawing of theme elements. The theme library
// is loaded at run time; without it (or with themes off) every call reports "not themed".
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <string>

namespace ui {

// One element of a theme class: part and state as the system's theme library numbers them.
struct TThemedElementDetails {
  std::wstring ClassName;  // e.g. L"BUTTON"
  int Part;
  int State;
};

class TThemeServices {
 public:
  TThemeServices();
  ~TThemeServices();
  TThemeServices(const TThemeServices&) = delete;
  TThemeServices& operator=(const TThemeServices&) = delete;
  // Themes are available in this process and switched on for it.
  bool ThemesEnabled() const;
  // Draws `d` into `r`; false when not themed (the caller then draws the classic look).
  bool DrawElement(HDC dc, const TThemedElementDetails& d, const RECT& r, const RECT* clip = nullptr);
  // Draws `text` in `r` with the element's font colour and effects (DrawText `flags`); false when not
  // themed or the theme cannot.
  bool DrawText(HDC dc, const TThemedElementDetails& d, const std::wstring& text, const RECT& r, DWORD flags);
  // Draws image `index` of `images` into `r` in the element's look; false when not themed or the
  // theme cannot (the caller then draws the image itself).
  bool DrawIcon(HDC dc, const TThemedElementDetails& d, const RECT& r, HIMAGELIST images, int index);
  // The content rectangle of `d` inside `bounds` (bounds itself when not themed).
  RECT ContentRect(HDC dc, const TThemedElementDetails& d, const RECT& bounds);
  // Paints the parent's background under the child window `child` into `dc`.
  bool DrawParentBackground(HWND child, HDC dc, const RECT* r);
  bool HasTransparentParts(const TThemedElementDetails& d);
  // Forgets open theme handles (after WM_THEMECHANGED).
  void UpdateThemes();
  // Puts `entry` in place of the theme library's entry point `name` (bound by name at run time, so out
  // of reach of an import hook) and returns the one it replaces, null for a name the services do not
  // call: how a test sees the arguments the drawing hands the theme.
  FARPROC ReplaceEntryPoint(const char* name, FARPROC entry);

  struct Impl;

 private:
  void* Theme(const std::wstring& cls);
  Impl* impl_;
};

// The process's theme services, made on first use.
TThemeServices& ThemeServices();

}  // namespace ui

/*
 * Binds the theme library's entry points by name at run time and wraps each drawing call in the
 * same guard: themes must be enabled and a theme handle must open for the element's class, or the
 * call reports false or returns the rectangle unchanged. The constructor fills the function
 * pointers through ForEachEntryPoint, and ReplaceEntryPoint walks that same list to swap a single
 * one. Open handles are cached per class name until UpdateThemes closes and forgets them, which
 * the destructor also does before it unloads the library.
 */
#include "uithemes.h"

#include <cstring>
#include <map>
#include <type_traits>

namespace ui {

// Entry points of the theme library, looked up by name: older systems have no such library.
struct TThemeServices::Impl {
  // Null when the library failed to load; every pointer then stays null, so ThemesEnabled returns
  // false and every call falls back.
  HMODULE lib = nullptr;
  using HTHEME_ = void*;
  BOOL(WINAPI* IsThemeActive)() = nullptr;
  BOOL(WINAPI* IsAppThemed)() = nullptr;
  DWORD(WINAPI* GetThemeAppProperties)() = nullptr;
  HTHEME_(WINAPI* OpenThemeData)(HWND, LPCWSTR) = nullptr;
  HRESULT(WINAPI* CloseThemeData)(HTHEME_) = nullptr;
  HRESULT(WINAPI* DrawThemeBackground)(HTHEME_, HDC, int, int, const RECT*, const RECT*) = nullptr;
  HRESULT(WINAPI* GetThemeBackgroundContentRect)(HTHEME_, HDC, int, int, const RECT*, RECT*) = nullptr;
  HRESULT(WINAPI* DrawThemeParentBackground)(HWND, HDC, const RECT*) = nullptr;
  BOOL(WINAPI* IsThemeBackgroundPartiallyTransparent)(HTHEME_, int, int) = nullptr;
  HRESULT(WINAPI* DrawThemeText)(HTHEME_, HDC, int, int, LPCWSTR, int, DWORD, DWORD, const RECT*) = nullptr;
  HRESULT(WINAPI* DrawThemeIcon)(HTHEME_, HDC, int, int, const RECT*, HIMAGELIST, int) = nullptr;
  // Holds OpenThemeData results per class name, null results included, so a class the theme lacks
  // is not asked for again until UpdateThemes clears the map.
  std::map<std::wstring, HTHEME_> themes;
};

// Every entry point with its name, for binding and for replacing.
template <class Visit>
static void ForEachEntryPoint(TThemeServices::Impl& i, Visit&& visit) {
  visit(i.IsThemeActive, "IsThemeActive");
  visit(i.IsAppThemed, "IsAppThemed");
  visit(i.GetThemeAppProperties, "GetThemeAppProperties");
  visit(i.OpenThemeData, "OpenThemeData");
  visit(i.CloseThemeData, "CloseThemeData");
  visit(i.DrawThemeBackground, "DrawThemeBackground");
  visit(i.GetThemeBackgroundContentRect, "GetThemeBackgroundContentRect");
  visit(i.DrawThemeParentBackground, "DrawThemeParentBackground");
  visit(i.IsThemeBackgroundPartiallyTransparent, "IsThemeBackgroundPartiallyTransparent");
  visit(i.DrawThemeText, "DrawThemeText");
  visit(i.DrawThemeIcon, "DrawThemeIcon");
}

TThemeServices::TThemeServices() : impl_(new Impl) {
  impl_->lib = LoadLibraryA("uxtheme.dll");
  if (!impl_->lib) return;
  // A name the library does not export gets a null pointer from GetProcAddress; each optional
  // entry point is checked before it is called.
  ForEachEntryPoint(*impl_, [this](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(reinterpret_cast<void*>(GetProcAddress(impl_->lib, name)));
  });
}

// Matches by exact strcmp against the visited names; an unknown name changes nothing and returns
// null.
FARPROC TThemeServices::ReplaceEntryPoint(const char* name, FARPROC entry) {
  FARPROC previous = nullptr;
  ForEachEntryPoint(*impl_, [&](auto& f, const char* n) {
    if (std::strcmp(n, name) != 0) return;
    // The old pointer is captured before the overwrite, so a test can restore it with a second
    // call.
    previous = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(f));
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(reinterpret_cast<void*>(entry));
  });
  return previous;
}

TThemeServices::~TThemeServices() {
  // Closing must come before FreeLibrary, because CloseThemeData is code inside that library.
  UpdateThemes();
  if (impl_->lib) FreeLibrary(impl_->lib);
  delete impl_;
}

bool TThemeServices::ThemesEnabled() const {
  // An application that took themes from its controls (SetThemeAppProperties without
  // STAP_ALLOW_CONTROLS) draws them classic; not every system's IsAppThemed reflects that.
  constexpr DWORD kAllowControls = 2;  // STAP_ALLOW_CONTROLS
  // Four pointers are required; a missing GetThemeAppProperties counts as allowing controls, so
  // only a present one whose result lacks bit 2 turns themes off.
  return impl_->IsThemeActive && impl_->IsAppThemed && impl_->OpenThemeData && impl_->DrawThemeBackground &&
         impl_->IsThemeActive() && impl_->IsAppThemed() &&
         (!impl_->GetThemeAppProperties || (impl_->GetThemeAppProperties() & kAllowControls));
}

void TThemeServices::UpdateThemes() {
  if (impl_->CloseThemeData)
    for (auto& t : impl_->themes)
      if (t.second) impl_->CloseThemeData(t.second);
  impl_->themes.clear();
}

void* TThemeServices::Theme(const std::wstring& cls) {
  auto it = impl_->themes.find(cls);
  if (it != impl_->themes.end()) return it->second;
  // Callers have already passed ThemesEnabled, which guarantees OpenThemeData is bound; the handle
  // is opened without a window.
  void* h = impl_->OpenThemeData(nullptr, cls.c_str());
  impl_->themes[cls] = h;
  return h;
}

bool TThemeServices::DrawElement(HDC dc, const TThemedElementDetails& d, const RECT& r, const RECT* clip) {
  if (!ThemesEnabled()) return false;
  void* h = Theme(d.ClassName);
  return h && SUCCEEDED(impl_->DrawThemeBackground(h, dc, d.Part, d.State, &r, clip));
}

bool TThemeServices::DrawText(HDC dc, const TThemedElementDetails& d, const std::wstring& text, const RECT& r,
                              DWORD flags) {
  if (!ThemesEnabled() || !impl_->DrawThemeText) return false;
  void* h = Theme(d.ClassName);
  return h && SUCCEEDED(impl_->DrawThemeText(h, dc, d.Part, d.State, text.c_str(), static_cast<int>(text.size()),
                                             flags, 0, &r));
}

bool TThemeServices::DrawIcon(HDC dc, const TThemedElementDetails& d, const RECT& r, HIMAGELIST images, int index) {
  if (!ThemesEnabled() || !impl_->DrawThemeIcon || !images) return false;
  void* h = Theme(d.ClassName);
  // Only an exact S_OK counts as drawn here, not every success code.
  return h && impl_->DrawThemeIcon(h, dc, d.Part, d.State, &r, images, index) == S_OK;
}

RECT TThemeServices::ContentRect(HDC dc, const TThemedElementDetails& d, const RECT& bounds) {
  RECT out = bounds;
  if (!ThemesEnabled() || !impl_->GetThemeBackgroundContentRect) return out;
  void* h = Theme(d.ClassName);
  // On failure `out` may have been partly written, so it is reset to `bounds`.
  if (!h || FAILED(impl_->GetThemeBackgroundContentRect(h, dc, d.Part, d.State, &bounds, &out))) out = bounds;
  return out;
}

bool TThemeServices::DrawParentBackground(HWND child, HDC dc, const RECT* r) {
  return ThemesEnabled() && impl_->DrawThemeParentBackground &&
         SUCCEEDED(impl_->DrawThemeParentBackground(child, dc, r));
}

bool TThemeServices::HasTransparentParts(const TThemedElementDetails& d) {
  if (!ThemesEnabled() || !impl_->IsThemeBackgroundPartiallyTransparent) return false;
  void* h = Theme(d.ClassName);
  return h && impl_->IsThemeBackgroundPartiallyTransparent(h, d.Part, d.State);
}

TThemeServices& ThemeServices() {
  // A function-local static, made on the first call and destroyed at process exit, which closes
  // the cached handles.
  static TThemeServices services;
  return services;
}

}  // namespace ui

// A white memory bitmap to paint controls into, and what was painted on it.
#pragma once
#include <windows.h>

#include <algorithm>
#include <vector>

#include "uithemes.h"

// Themes on or off for this process's controls while it lives (the application's theme properties),
// with the theme services' handles made again on both sides.
class ScopedThemes {
 public:
  explicit ScopedThemes(bool on) : saved_(AppProperties()) {
    Set(on ? saved_ | kAllowControls : saved_ & ~kAllowControls);
  }
  ~ScopedThemes() { Set(saved_); }
  ScopedThemes(const ScopedThemes&) = delete;
  ScopedThemes& operator=(const ScopedThemes&) = delete;

 private:
  static constexpr DWORD kAllowControls = 2;  // STAP_ALLOW_CONTROLS
  using GetFn = DWORD(WINAPI*)();
  using SetFn = void(WINAPI*)(DWORD);
  static HMODULE Lib() {
    HMODULE h = GetModuleHandleW(L"uxtheme.dll");
    return h ? h : LoadLibraryW(L"uxtheme.dll");
  }
  static DWORD AppProperties() {
    auto get = reinterpret_cast<GetFn>(reinterpret_cast<void*>(GetProcAddress(Lib(), "GetThemeAppProperties")));
    return get ? get() : 0;
  }
  static void Set(DWORD properties) {
    if (auto set = reinterpret_cast<SetFn>(reinterpret_cast<void*>(GetProcAddress(Lib(), "SetThemeAppProperties"))))
      set(properties);
    ui::ThemeServices().UpdateThemes();
  }
  DWORD saved_;
};

// One of the theme library's entry points replaced in the theme services while it lives: `F` is the
// entry point's type, Previous() the one replaced (to forward to).
template <class F>
class ScopedThemeEntryPoint {
 public:
  ScopedThemeEntryPoint(const char* name, F entry) : name_(name) {
    previous_ = reinterpret_cast<F>(reinterpret_cast<void*>(
        ui::ThemeServices().ReplaceEntryPoint(name, reinterpret_cast<FARPROC>(reinterpret_cast<void*>(entry)))));
  }
  ~ScopedThemeEntryPoint() {
    ui::ThemeServices().ReplaceEntryPoint(name_, reinterpret_cast<FARPROC>(reinterpret_cast<void*>(previous_)));
  }
  ScopedThemeEntryPoint(const ScopedThemeEntryPoint&) = delete;
  ScopedThemeEntryPoint& operator=(const ScopedThemeEntryPoint&) = delete;
  F Previous() const { return previous_; }

 private:
  const char* name_;
  F previous_;
};

class MemorySurface {
 public:
  MemorySurface(int width, int height) : width_(width), height_(height) {
    HDC screen = GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen);
    bitmap_ = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    old_ = SelectObject(dc_, bitmap_);
    RECT all = {0, 0, width, height};
    FillRect(dc_, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  ~MemorySurface() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  MemorySurface(const MemorySurface&) = delete;
  MemorySurface& operator=(const MemorySurface&) = delete;

  HDC dc() const { return dc_; }
  std::vector<COLORREF> Pixels() const {
    std::vector<COLORREF> p;
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) p.push_back(GetPixel(dc_, x, y));
    return p;
  }
  // The bounding box of the pixels that `match` accepts, at least `inset` pixels inside the edges
  // (empty: right < left).
  template <class Match>
  RECT Box(Match match, int inset = 0) const {
    RECT box = {width_, height_, -1, -1};
    for (int y = inset; y < height_ - inset; ++y)
      for (int x = inset; x < width_ - inset; ++x)
        if (match(GetPixel(dc_, x, y))) {
          box.left = std::min<LONG>(box.left, x);
          box.top = std::min<LONG>(box.top, y);
          box.right = std::max<LONG>(box.right, x + 1);
          box.bottom = std::max<LONG>(box.bottom, y + 1);
        }
    return box;
  }

 private:
  int width_, height_;
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_;
};

inline bool IsDark(COLORREF c) { return GetRValue(c) < 80 && GetGValue(c) < 80 && GetBValue(c) < 80; }

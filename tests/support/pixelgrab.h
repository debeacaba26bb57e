// Pixels the platform drew, read back: a memory DC holding a top-down DIB section of 24 or 32 bits a
// pixel. A grab of the screen copies into one; a test may also draw into its DC itself (GDI+ playing
// a metafile, say) and read the result.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tq {

class TPixelGrab {
 public:
  // width x height pixels of bitCount (24 or 32) bits, every byte `fill`; not Ok() when the platform
  // refused the bitmap or the DC.
  TPixelGrab(int width, int height, int bitCount = 32, uint8_t fill = 0);
  ~TPixelGrab();
  TPixelGrab(TPixelGrab&& other) noexcept;
  TPixelGrab(const TPixelGrab&) = delete;
  TPixelGrab& operator=(const TPixelGrab&) = delete;
  TPixelGrab& operator=(TPixelGrab&&) = delete;

  bool Ok() const { return bits_ != nullptr; }
  HDC DC() const { return dc_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t Stride() const;  // bytes a row; rows are 4-byte aligned
  // The rows, the top one first (flush GDI first when drawing into DC() yourself).
  const uint8_t* Bits() const { return static_cast<const uint8_t*>(bits_); }
  uint32_t At(int x, int y) const;  // 0x00RRGGBB
  // Copies what `source` shows from (x, y) on over the whole picture; false when it could not.
  bool CopyFrom(HDC source, int x, int y);
  // Writes a BMP file of the picture's depth; false when it could not.
  bool WriteBmp(const std::string& winPath) const;

 private:
  int width_, height_, bitCount_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
};

// What the screen shows of `r` (screen coordinates).
TPixelGrab GrabScreen(const RECT& r, int bitCount = 32);

}  // namespace tq

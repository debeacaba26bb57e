/*
 * Implements TPixelGrab: the constructor makes a memory DC and selects a top-down DIB section into
 * it, so GDI drawing into DC() lands in memory readable through Bits(). CopyFrom fills it from
 * another DC, At reads one pixel, and WriteBmp saves it with rows flipped to bottom-up; GrabScreen
 * combines these for a screen rectangle. The destructor selects the DC's previous bitmap back
 * before deleting the DIB and then the DC.
 */
#include "pixelgrab.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace tq {

TPixelGrab::TPixelGrab(int width, int height, int bitCount, uint8_t fill)
    : width_(width), height_(height), bitCount_(bitCount) {
  // Any other size or depth leaves bits_ null, so Ok() is false.
  if (width <= 0 || height <= 0 || (bitCount != 24 && bitCount != 32)) return;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = WORD(bitCount);
  dc_ = CreateCompatibleDC(nullptr);
  if (!dc_) return;
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_ || !bits) return;
  old_ = SelectObject(dc_, bitmap_);
  bits_ = bits;
  std::memset(bits_, fill, Stride() * size_t(height));
}

TPixelGrab::TPixelGrab(TPixelGrab&& other) noexcept
    : width_(other.width_), height_(other.height_), bitCount_(other.bitCount_),
      dc_(std::exchange(other.dc_, nullptr)), bitmap_(std::exchange(other.bitmap_, nullptr)),
      old_(std::exchange(other.old_, nullptr)), bits_(std::exchange(other.bits_, nullptr)) {}

TPixelGrab::~TPixelGrab() {
  if (dc_ && old_) SelectObject(dc_, old_);
  if (bitmap_) DeleteObject(bitmap_);
  if (dc_) DeleteDC(dc_);
}

// Rows are padded to 4 bytes: a width of 5 at 24 bits is 15 bytes, stored as 16.
size_t TPixelGrab::Stride() const { return (size_t(width_) * size_t(bitCount_ / 8) + 3) & ~size_t(3); }

uint32_t TPixelGrab::At(int x, int y) const {
  const uint8_t* p = Bits() + size_t(y) * Stride() + size_t(x) * size_t(bitCount_ / 8);
  // Pixels are stored blue, green, red, so p[2] is red.
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool TPixelGrab::CopyFrom(HDC source, int x, int y) {
  if (!Ok()) return false;
  const bool copied = BitBlt(dc_, 0, 0, width_, height_, source, x, y, SRCCOPY) != FALSE;
  // GDI may batch the BitBlt, and flushing makes the copied pixels visible through Bits() before
  // the caller reads them.
  GdiFlush();
  return copied;
}

bool TPixelGrab::WriteBmp(const std::string& winPath) const {
  if (!Ok()) return false;
  GdiFlush();
  BITMAPINFOHEADER ih{};
  ih.biSize = sizeof ih;
  ih.biWidth = width_;
  ih.biHeight = height_;  // the file's rows go bottom up, as every reader takes them
  ih.biPlanes = 1;
  ih.biBitCount = WORD(bitCount_);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof ih;
  fh.bfSize = DWORD(fh.bfOffBits + Stride() * size_t(height_));
  FILE* f = std::fopen(winPath.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 && std::fwrite(&ih, sizeof ih, 1, f) == 1;
  // The file's first row is the picture's bottom one, which is the last row in memory.
  for (int y = height_ - 1; ok && y >= 0; --y) ok = std::fwrite(Bits() + size_t(y) * Stride(), Stride(), 1, f) == 1;
  return std::fclose(f) == 0 && ok;
}

TPixelGrab GrabScreen(const RECT& r, int bitCount) {
  TPixelGrab grab(r.right - r.left, r.bottom - r.top, bitCount);
  HDC screen = GetDC(nullptr);
  grab.CopyFrom(screen, r.left, r.top);
  ReleaseDC(nullptr, screen);
  return grab;
}

}  // namespace tq

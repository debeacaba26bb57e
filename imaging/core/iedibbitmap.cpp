/*
 * TIEDibbitmap keeps a bottom-up 1- or 24-bit GDI DIB section, with rows padded to 32 bits and
 * selected into its own memory DC; TIEWorkBitmap keeps a plain IEAutoAlloc block of any bit depth.
 * Both free their old storage before allocating, and both leave a null Bits when allocation fails,
 * so callers test the result or Bits.
 */
#include "iedibbitmap.h"

#include <cstring>

#include "ieutils.h"

// Rows are stored bottom-up, so y = 0 is the last stored row: with Height 10, y 0 lands at
// RowLength * 9.
uint8_t* TIEDibbitmap::GetRowAddress(int y) { return Bits + size_t(RowLength) * size_t(Height - 1 - y); }

TIEPixelFormat TIEDibbitmap::GetPixelFormat() {
  return BitCount == 1 ? ie1g : BitCount == 24 ? ie24RGB : ieNoFormat;
}

bool TIEDibbitmap::Allocate(int width, int height, TIEPixelFormat format) {
  if (format == ie1g) return AllocateDIB(width, height, 1);
  if (format == ie24RGB) return AllocateDIB(width, height, 24);
  return false;
}

void TIEDibbitmap::Assign(TIEBaseBitmap* source) {
  auto* s = dynamic_cast<TIEDibbitmap*>(source);
  // Both bitmaps are sized from the same width, height and bit count, so RowLength * Height bytes
  // fit in each.
  if (!s || s == this || !s->Bits) return;
  if (AllocateDIB(s->Width, s->Height, s->BitCount))
    std::memcpy(Bits, s->Bits, size_t(RowLength) * size_t(Height));
}

bool TIEDibbitmap::AllocateDIB(int width, int height, int bitCount) {
  if (width <= 0 || height <= 0 || (bitCount != 1 && bitCount != 24)) return false;
  FreeDIB();
  Width = width;
  Height = height;
  BitCount = bitCount;
  int64_t rl = IERowLength(width, bitCount, 32);
  // The whole pixel block must stay below 2^31 bytes, the same limit biSizeImage is computed
  // under.
  if (rl <= 0 || rl > INT32_MAX || uint64_t(rl) * uint64_t(height) > 0x7FFFFFFFu) return false;
  RowLength = int(rl);
  DibDC = CreateCompatibleDC(nullptr);
  if (!DibDC) return false;
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD colors[2];
  } bi = {};
  bi.h.biSize = sizeof(BITMAPINFOHEADER);
  bi.h.biWidth = width;
  bi.h.biHeight = height;  // bottom-up
  bi.h.biPlanes = 1;
  bi.h.biBitCount = WORD(bitCount);
  bi.h.biCompression = BI_RGB;
  bi.h.biSizeImage = DWORD(RowLength) * DWORD(height);
  // Colour 0 stays zeroed (black) and colour 1 becomes white; a 24-bit BI_RGB DIB does not use the
  // table.
  bi.colors[1] = RGBQUAD{255, 255, 255, 0};
  void* p = nullptr;
  DibSection = CreateDIBSection(DibDC, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &p, nullptr, 0);
  // One retry only, and only when IEReleaseKeptBlock reports that it released something.
  if ((!DibSection || !p) && IEReleaseKeptBlock()) {
    if (DibSection) DeleteObject(DibSection);
    DibSection = CreateDIBSection(DibDC, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &p, nullptr, 0);
  }
  if (!DibSection || !p) {
    // size and bit count stay as asked while Bits is null: callers test the result
    if (DibSection) DeleteObject(DibSection);
    DibSection = nullptr;
    return false;
  }
  Bits = static_cast<uint8_t*>(p);
  // The DC's previous bitmap is kept so that FreeDIB can select it back, since GDI does not delete
  // a bitmap still selected into a DC.
  OldBitmap = SelectObject(DibDC, DibSection);
  return true;
}

void TIEDibbitmap::FreeDIB() {
  if (DibDC && OldBitmap) SelectObject(DibDC, OldBitmap);
  if (DibSection) DeleteObject(DibSection);
  if (DibDC) DeleteDC(DibDC);
  DibDC = nullptr;
  DibSection = nullptr;
  OldBitmap = nullptr;
  Bits = nullptr;
  Width = Height = BitCount = 0;
}

TIEWorkBitmap::TIEWorkBitmap(int width, int height, int bitsPerPixel) {
  if (width > 0 && height > 0) Allocate(width, height, bitsPerPixel);
}

void TIEWorkBitmap::Allocate(int width, int height, int bitsPerPixel) {
  // a block refused before is asked for again
  if (Bits && width == Width && height == Height && bitsPerPixel == MaskBitDepth) return;
  Free();
  Width = width;
  Height = height;
  MaskBitDepth = bitsPerPixel;
  int64_t rl = IERowLength(width, bitsPerPixel, 32);
  // An overflowing row length leaves RowLength 0 and Bits null while Width and Height keep the
  // requested values.
  RowLength = rl > 0 && rl <= INT32_MAX ? int(rl) : 0;
  if (RowLength > 0 && height > 0) Bits = static_cast<uint8_t*>(IEAutoAlloc(uint64_t(RowLength) * uint64_t(height)));
}

void TIEWorkBitmap::Free() {
  if (Bits) IEAutoFree(Bits);
  Bits = nullptr;
  Width = Height = MaskBitDepth = RowLength = 0;
}

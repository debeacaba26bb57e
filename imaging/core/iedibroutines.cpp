#include "iedibroutines.h"

#include <algorithm>
#include <cstring>

#include "iebitmap.h"
#include "iedibbitmap.h"
#include "ieutils.h"

void IECopyBits(uint8_t* dst, const uint8_t* src, int dstBit, int srcBit, int count, int srcBytes) {
  if (count < 1 || dstBit < 0 || srcBit < 0) return;
  // a run is never read past the source's end, however long the caller says it is
  int64_t avail = (int64_t(srcBytes) - srcBit / 8) * 8 - (srcBit & 7);
  if (avail < count) count = avail > 0 ? int(avail) : 0;
  if (count < 1) return;
  if ((dstBit & 7) == 0 && (srcBit & 7) == 0) {
    int whole = count / 8;
    std::memcpy(dst + dstBit / 8, src + srcBit / 8, size_t(whole));
    dstBit += whole * 8;
    srcBit += whole * 8;
    count -= whole * 8;
  }
  IECopyBitsOneByOne(dst, src, dstBit, srcBit, count, 0);
}

void IECopyBitsOneByOne(uint8_t* dst, const uint8_t* src, int dstBit, int srcBit, int count, int /*extra*/) {
  if (count < 1 || dstBit < 0 || srcBit < 0) return;
  for (int i = 0; i < count; ++i) {
    int s = srcBit + i, d = dstBit + i;
    uint8_t m = uint8_t(0x80 >> (d & 7));
    if (src[s >> 3] & (0x80 >> (s & 7)))
      dst[d >> 3] |= m;
    else
      dst[d >> 3] &= uint8_t(~m);
  }
}

uint8_t IEExpand1To24Table[256][24];

void IEProcBuildExpandTable() {
  for (int b = 0; b < 256; ++b)
    for (int i = 0; i < 8; ++i) std::memset(&IEExpand1To24Table[b][3 * i], (b & (0x80 >> i)) ? 255 : 0, 3);
}

namespace {

// A packed DIB of a size the 32-bit platform can draw.
constexpr int kMaxDIBDimension = 65535;
constexpr double kInchesPerMetre = 39.3700787;

}  // namespace

HGLOBAL _CopyBitmaptoDIBEx(TIEBitmap* bitmap, int x1, int y1, int x2, int y2, int xDpi, int yDpi) {
  if (!bitmap) return nullptr;
  IEDebugLogWrite("_CopyBitmaptoDIBEx: begin");
  TIEPixelFormat f = bitmap->GetPixelFormat();
  if (f != ie1g && f != ie8p && f != ie8g && f != ie24RGB) {
    IEDebugLogWrite("_CopyBitmaptoDIBEx: not supported pixel format, converting to 24bit and recurse");
    TIEBitmap copy;
    copy.Assign(bitmap);
    copy.ConvertPixelFormat(ie24RGB);
    // no memory for the copy or its conversion: nothing, rather than rows of another format
    // packed as 24-bit ones
    if (copy.IsEmpty() || copy.GetPixelFormat() != ie24RGB) return nullptr;
    return _CopyBitmaptoDIBEx(&copy, x1, y1, x2, y2, xDpi, yDpi);
  }
  int w = bitmap->GetImageWidth(), h = bitmap->GetImageHeight();
  if (x2 == 0) x2 = w;
  if (y2 == 0) y2 = h;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, w);
  y2 = std::min(y2, h);
  int width = x2 - x1, height = y2 - y1;
  if (width <= 0 || height <= 0) return nullptr;
  int bits = f == ie1g ? 1 : (f == ie8p || f == ie8g) ? 8 : 24;
  int64_t rowBytes = IERowLength(width, bits, 32);
  uint64_t table = f == ie1g ? 8 : bits == 8 ? 1024 : 0;
  uint64_t size = 44 + table + uint64_t(rowBytes) * uint64_t(height);
  IEDebugLogWrite("_CopyBitmaptoDIBEx: allocate " + std::to_string(size) + " bytes");
  if (size > 0x7FFFFFFFu) return nullptr;
  HGLOBAL hg = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, SIZE_T(size));
  if (!hg) return nullptr;
  auto* p = static_cast<uint8_t*>(GlobalLock(hg));
  if (!p) {
    GlobalFree(hg);
    return nullptr;
  }
  try {
    std::memset(p, 0, size_t(size));
    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biBitCount = WORD(bits);
    bih.biCompression = BI_RGB;
    bih.biXPelsPerMeter = LONG(xDpi * kInchesPerMetre);
    bih.biYPelsPerMeter = LONG(yDpi * kInchesPerMetre);
    std::memcpy(p, &bih, sizeof(bih));
    uint8_t* t = p + sizeof(bih);
    IEDebugLogWrite(f == ie1g ? "_CopyBitmaptoDIBEx: ie1g"
                    : f == ie24RGB ? "_CopyBitmaptoDIBEx: ie24RGB"
                                   : "_CopyBitmaptoDIBEx: ie8g or ie8p");
    if (f == ie1g) {
      std::memset(t + 4, 255, 4);
    } else if (f == ie8p) {
      for (int i = 0; i < 256 && i < bitmap->GetPaletteCount(); ++i) {
        TIERGB c = bitmap->GetPaletteEntry(i);
        t[4 * i] = c.b;
        t[4 * i + 1] = c.g;
        t[4 * i + 2] = c.r;
      }
    } else if (f == ie8g) {
      for (int i = 0; i < 256; ++i) std::memset(t + 4 * i, i, 3);
    }
    uint8_t* rows = t + table;
    TIEScopedRowAccess read(bitmap, iraRead);
    for (int y = y2 - 1, out = 0; y >= y1; --y, ++out) {
      const uint8_t* src = bitmap->GetRowAddress(y);
      uint8_t* d = rows + size_t(rowBytes) * out;
      if (f == ie1g)
        IECopyBits(d, src, 0, x1, width, bitmap->GetRowLength());
      else
        std::memcpy(d, src + size_t(x1) * (bits / 8), size_t(width) * (bits / 8));
    }
  } catch (...) {
    // a row of a temporary file that cannot be read, or memory refused to the log's text: the block
    // goes with the failure
    GlobalUnlock(hg);
    GlobalFree(hg);
    throw;
  }
  GlobalUnlock(hg);
  return hg;
}

int IEDrawDIBToDibbitmap(void* dib, TIEDibbitmap* target, const void* bits, bool isPointer) {
  if (!dib || !target) return 0;
  const uint8_t* p = isPointer ? static_cast<const uint8_t*>(dib) : static_cast<const uint8_t*>(GlobalLock(dib));
  if (!p) return 0;
  // a handle tells its block size, so everything the header claims is checked against it
  uint64_t avail = isPointer ? UINT64_MAX : uint64_t(GlobalSize(dib));
  int result = 0;
  BITMAPINFOHEADER bih;
  if (avail >= sizeof(bih)) {
    std::memcpy(&bih, p, sizeof(bih));
    int w = bih.biWidth, h = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
    int bc = bih.biBitCount;
    result = bc;
    bool sane = bih.biSize >= sizeof(bih) && bih.biSize <= 1024 && w > 0 && h > 0 && w <= kMaxDIBDimension &&
                h <= kMaxDIBDimension && bih.biClrUsed <= 256;
    int64_t pixelAt = -1;
    if (sane) {
      const uint64_t colours = bih.biClrUsed;
      switch (bc) {
        case 1: pixelAt = bih.biSize + 4 * (colours ? colours : 2); break;
        case 4: pixelAt = bih.biSize + 4 * (colours ? colours : 16); break;
        case 8: pixelAt = bih.biSize + 4 * (colours ? colours : 256); break;
        case 24: pixelAt = bih.biSize; break;
        case 16:
        case 32:
          if (bih.biCompression == BI_BITFIELDS) pixelAt = bih.biSize + 12;
          else if (bih.biCompression == BI_RGB) pixelAt = bih.biSize;
          break;
        default: break;
      }
    }
    // run-length coded rows take what the header says they take, and are bottom-up only
    const bool rle = (bc == 8 && bih.biCompression == BI_RLE8) || (bc == 4 && bih.biCompression == BI_RLE4);
    if (rle && (bih.biSizeImage == 0 || bih.biHeight < 0)) pixelAt = -1;
    const uint64_t pixelBytes = rle ? uint64_t(bih.biSizeImage) : uint64_t(IERowLength(w, bc, 32)) * uint64_t(h);
    // A DIB with no pixels this routine can draw, or whose pixels are not in the block, gives nothing:
    // the target is not reserved at the size the header claims before the bytes show they are there.
    if (pixelAt < 0 || (!bits && uint64_t(pixelAt) + pixelBytes > avail)) {
      result = 0;
    } else if (!target->AllocateDIB(w, h, bc == 1 ? 1 : 24)) {
      result = -1;  // a drawable DIB, but the platform gave no bitmap (or no memory) to draw it into
    } else {
      // GDI's own DIB transfer rather than DrawDib: it converts every depth and colour table the
      // same way on every platform, where DrawDib leaves palette and bit-field DIBs undrawn on some
      const void* px = bits ? bits : p + pixelAt;
      SetDIBitsToDevice(target->GetDibDC(), 0, 0, DWORD(w), DWORD(h), 0, 0, 0, UINT(h), px,
                        reinterpret_cast<const BITMAPINFO*>(p), DIB_RGB_COLORS);
      GdiFlush();
    }
  }
  if (!isPointer) GlobalUnlock(dib);
  return result;
}

namespace {

// Colour table and rows of `source` into `target`, which has its size and pixel format already. The
// table goes first and is read back: a platform bitmap may keep its old one when the new one cannot
// be had (the user-interface bitmap reloads itself for it), and then no row is copied.
bool CopyPlatformPixels(TIEPlatformBitmap* source, TIEPlatformBitmap* target) {
  const int w = source->GetWidth(), h = source->GetHeight();
  RGBQUAD table[256], taken[256];
  const int n = source->GetColorTable(table, 256);
  if (n > 0) {
    target->SetColorTable(table, n);
    if (target->GetColorTable(taken, n) != n) return false;
    for (int i = 0; i < n; ++i)
      if (taken[i].rgbRed != table[i].rgbRed || taken[i].rgbGreen != table[i].rgbGreen ||
          taken[i].rgbBlue != table[i].rgbBlue)
        return false;
  }
  const int bits = IEPlatformFormatBitCount(source->GetPixelFormat());
  const size_t rowBytes = size_t(IERowLength(w, bits ? bits : 32, 32));
  for (int y = 0; y < h; ++y) std::memcpy(target->ScanLine(y), source->ScanLine(y), rowBytes);
  return true;
}

}  // namespace

bool IECopyTBitmap(TIEPlatformBitmap* source, TIEPlatformBitmap* target) {
  if (!source || !target) return false;
  if (source == target) return true;
  const TIEPlatformPixelFormat pf = source->GetPixelFormat();
  const int w = source->GetWidth(), h = source->GetHeight();
  const bool empty = w <= 0 || h <= 0;
  const int nw = empty ? 1 : w, nh = empty ? 1 : h;
  if (target->GetWidth() == nw && target->GetHeight() == nh && target->GetPixelFormat() == pf)
    return empty || CopyPlatformPixels(source, target);
  // A target of another size or format is made again aside, in a bitmap of its own kind, and takes
  // the copy whole: storage the platform refuses leaves it as it was.
  if (auto* dib = dynamic_cast<TIEDIBSectionBitmap*>(target)) {
    TIEDIBSectionBitmap aside;
    if (!aside.SetPixelFormat(pf) || !aside.SetSize(nw, nh) || (!empty && !CopyPlatformPixels(source, &aside)))
      return false;
    dib->Swap(aside);
    return true;
  }
  if (target->ExchangesPixels()) {
    TIETBitmapAdapter aside;
    if (!aside.SetPixelFormat(pf) || !aside.SetSize(nw, nh) || (!empty && !CopyPlatformPixels(source, &aside)))
      return false;
    return target->SwapPixels(aside);
  }
  // A kind of bitmap that can neither be made here nor exchange its pixels is changed in place,
  // first to 1 x 1 so that its old pixels are not converted to the new format; refused, it may be
  // left changed.
  if (!target->SetSize(1, 1) || !target->SetPixelFormat(pf) || !target->SetSize(nw, nh)) return false;
  return empty || CopyPlatformPixels(source, target);
}

std::unique_ptr<TIEPlatformBitmap> IECloneTBitmap(TIEPlatformBitmap* source) {
  std::unique_ptr<TIEPlatformBitmap> b(new TIEDIBSectionBitmap());
  if (!IECopyTBitmap(source, b.get())) return nullptr;
  return b;
}

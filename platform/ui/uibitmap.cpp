/*
 * Bitmaps and icons for the UI layer. TBitmap keeps its picture as a DIB section: a GDI handle
 * (dib_), direct pointer to its pixels (bits_), row stride and a copy of the BITMAPINFO header
 * with its colour table (info_). A logical palette, a transparency mask and a canvas whose memory
 * DC selects the DIB are made on demand and dropped whenever the DIB changes. Recreate is the one
 * path by which size and format change; LoadFromStream checks a whole BMP before handing the work
 * to Recreate. A process-wide set of live bitmaps lets SetDIBColors map a bare DIB handle back to
 * its owner, and TIcon keeps the file bytes it was loaded from so it can save them back unchanged.
 */
#include "uibitmap.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace ui {

UI_IMPLEMENT_CLASS(TBitmapCanvas, TCanvas, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TBitmap, TGraphic, DefaultFactory<TBitmap>, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TIcon, TGraphic, DefaultFactory<TIcon>, nullptr, nullptr, nullptr)

// A side above this is not a picture anybody draws, and the pixel memory stays well inside what a
// 32-bit process can map.
constexpr int64_t kMaxBitmapDimension = 32768;
// Both this cap and the side limit are checked in Recreate and LoadFromStream. Example: 32768 ×
// 32768 at 32 bits is 4 GiB and is refused, though each side is allowed.
constexpr int64_t kMaxBitmapBytes = 512LL * 1024 * 1024;
// LoadFromStream checks this cap before reading the whole icon file into memory.
constexpr uint32_t kMaxIconFileSize = 16 * 1024 * 1024;

namespace {

// Byte-by-byte, so the result does not depend on the host's byte order or alignment.
uint16_t ReadU16LE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t ReadU32LE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutU32LE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Every rejection of a BMP stream goes through here, so they all raise the same exception and
// message.
[[noreturn]] void Invalid() { throw EInvalidGraphic(SInvalidBitmap); }

// Palettes of new bitmaps: every one ends in white, so an all-ones fill is white in every format.
std::vector<RGBQUAD> DefaultColors(int bits) {
  std::vector<RGBQUAD> c;
  auto add = [&](int r, int g, int b) { c.push_back(RGBQUAD{uint8_t(b), uint8_t(g), uint8_t(r), 0}); };
  if (bits == 1) {
    add(0, 0, 0);
    add(255, 255, 255);
  } else if (bits == 4) {
    // The 16-colour table in the usual VGA order; index 15 is white.
    static const int kVga[16][3] = {{0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                    {0, 0, 128},   {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                    {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
                                    {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    for (auto& v : kVga) add(v[0], v[1], v[2]);
  } else if (bits == 8) {
    // 6 × 6 × 6 = 216 colour-cube entries, then 39 greys for indices 216 to 254 running from 0 up
    // to 248, then white, for 256 in all. Depths above 8 get an empty table.
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b) add(r * 51, g * 51, b * 51);
    for (int i = 216; i < 255; ++i) {
      int v = (i - 216) * 255 / 39;
      add(v, v, v);
    }
    add(255, 255, 255);
  }
  return c;
}

// The entry of a colour table nearest to white: what fills the new area of a resized indexed bitmap.
int NearestWhite(const RGBQUAD* colors, int count) {
  // Starting above the largest possible distance (3 × 255²) means the first entry is always taken.
  // A count of 0 returns 0.
  int best = 0, bestDistance = 3 * 255 * 255 + 1;
  for (int i = 0; i < count; ++i) {
    int dr = 255 - colors[i].rgbRed, dg = 255 - colors[i].rgbGreen, db = 255 - colors[i].rgbBlue;
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) bestDistance = d, best = i;
  }
  return best;
}

// Copies the first `bitCount` bits of a row; pixels of fewer than 8 bits are packed from the high bit.
void CopyRowBits(uint8_t* dst, const uint8_t* src, int64_t bitCount) {
  size_t whole = static_cast<size_t>(bitCount / 8);
  std::memcpy(dst, src, whole);
  // Example: bitCount 13 copies one whole byte, then rest 5 gives mask 0xF8, so the top 5 bits of
  // the second byte come from `src` and its low 3 bits stay as they were in `dst`.
  if (int rest = static_cast<int>(bitCount % 8)) {
    uint8_t mask = static_cast<uint8_t>(0xFF00 >> rest);
    dst[whole] = static_cast<uint8_t>((dst[whole] & ~mask) | (src[whole] & mask));
  }
}

}  // namespace

namespace {

// Every TBitmap alive, so that a DIB handed out by handle can be traced back to the bitmap (and the
// canvas DC) that holds it. Both are made once and never destroyed: bitmaps of forms the application
// frees at exit are destroyed after the function-local statics of this file would be.
std::mutex& LiveBitmapsLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_set<TBitmap*>& LiveBitmaps() {
  static auto* s = new std::unordered_set<TBitmap*>;
  return *s;
}

}  // namespace

// ---- TBitmapCanvas ----

TBitmapCanvas::~TBitmapCanvas() { FreeContext(); }

// FreeContext first, so a second call does not leak a DC. The objects displaced by selection are
// remembered so FreeContext can put them back before deleting the DC.
void TBitmapCanvas::CreateHandle() {
  FreeContext();
  memDC_ = CreateCompatibleDC(nullptr);
  if (!memDC_) throw EOutOfResources("Out of system resources");
  // With no DIB oldBitmap_ stays null; SetDIBColors reads a non-null oldBitmap_ as "this DC holds
  // the DIB".
  if (bitmap_->dib_) oldBitmap_ = SelectObject(memDC_, bitmap_->dib_);
  if (HPALETTE pal = bitmap_->GetPalette()) {
    oldPalette_ = SelectPalette(memDC_, pal, TRUE);
    RealizePalette(memDC_);
  }
  SetHandle(memDC_);
}

// The canvas stops using the DC before it is deleted. Selecting the old objects back releases the
// DIB and palette, which GDI needs before they can be deleted or selected into another DC.
void TBitmapCanvas::FreeContext() {
  if (!memDC_) return;
  SetHandle(nullptr);
  if (oldBitmap_) SelectObject(memDC_, oldBitmap_);
  if (oldPalette_) SelectPalette(memDC_, static_cast<HPALETTE>(oldPalette_), TRUE);
  DeleteDC(memDC_);
  memDC_ = nullptr;
  oldBitmap_ = oldPalette_ = nullptr;
}

// ---- TBitmap ----

TBitmap::TBitmap() {
  // Registered under the lock that SetDIBColors takes while scanning.
  std::lock_guard<std::mutex> lock(LiveBitmapsLock());
  LiveBitmaps().insert(this);
}

// The canvas outlives the DIB: FreeDib takes the DIB out of the canvas's DC, and the canvas itself
// goes with the members, after this body.
TBitmap::~TBitmap() {
  {
    std::lock_guard<std::mutex> lock(LiveBitmapsLock());
    LiveBitmaps().erase(this);
  }
  FreeDib();
}

void TBitmap::FreeMask() {
  if (mask_) DeleteObject(mask_);
  mask_ = nullptr;
}

// The mask was built from the pixels and transparent colour, either of which may have changed.
void TBitmap::Changed() {
  FreeMask();
  TGraphic::Changed();
}

// The canvas DC lets go of the DIB before DeleteObject, since an object selected into a DC cannot
// be deleted. Size and header are left alone; callers reset them.
void TBitmap::FreeDib() {
  FreeMask();
  if (canvas_) canvas_->FreeContext();
  if (dib_) DeleteObject(dib_);
  if (palette_) DeleteObject(palette_);
  dib_ = nullptr;
  palette_ = nullptr;
  bits_ = nullptr;
  stride_ = 0;
}

// pf15bit and pf16bit both store 16 bits per pixel; BuildHeader tells them apart by the 565 colour
// masks.
int TBitmap::BitCount() const {
  switch (pixelFormat_) {
    case pf1bit:
      return 1;
    case pf4bit:
      return 4;
    case pf8bit:
      return 8;
    case pf15bit:
    case pf16bit:
      return 16;
    case pf24bit:
      return 24;
    default:
      return 32;  // pfDevice and pf32bit: the depth of today's screens
  }
}

// The 565 case writes the red, green and blue masks in place of a colour table. Example: 8 bits
// with 256 colours gives a 40 + 1024-byte header.
void TBitmap::BuildHeader(int w, int h, int bits, const RGBQUAD* colors, int ncolors, bool bitfields565) {
  size_t extra = bitfields565 ? 3 * sizeof(DWORD) : size_t(ncolors) * sizeof(RGBQUAD);
  info_.assign(sizeof(BITMAPINFOHEADER) + extra, 0);
  auto* bih = reinterpret_cast<BITMAPINFOHEADER*>(info_.data());
  bih->biSize = sizeof(BITMAPINFOHEADER);
  bih->biWidth = w;
  bih->biHeight = h;  // bottom-up, as files store them
  bih->biPlanes = 1;
  bih->biBitCount = static_cast<WORD>(bits);
  bih->biCompression = bitfields565 ? BI_BITFIELDS : BI_RGB;
  bih->biClrUsed = static_cast<DWORD>(ncolors);
  uint8_t* tail = info_.data() + sizeof(BITMAPINFOHEADER);
  if (bitfields565) {
    PutU32LE(tail, 0xF800);
    PutU32LE(tail + 4, 0x07E0);
    PutU32LE(tail + 8, 0x001F);
  } else if (ncolors) {
    std::memcpy(tail, colors, size_t(ncolors) * sizeof(RGBQUAD));
  }
}

// On failure dib_ is left null when this throws; a caller that still holds an old DIB puts it
// back. Stride rounds each row up to whole 32-bit words: width 10 at 4 bits is 40 bits, so 8
// bytes.
void TBitmap::CreateDibFromInfo() {
  const auto* bih = reinterpret_cast<const BITMAPINFOHEADER*>(info_.data());
  void* p = nullptr;
  dib_ = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(info_.data()), DIB_RGB_COLORS, &p, nullptr, 0);
  if (!dib_) throw EOutOfResources("Not enough memory for the bitmap");
  bits_ = static_cast<uint8_t*>(p);
  stride_ = static_cast<int>(((int64_t(bih->biWidth) * bih->biBitCount + 31) / 32) * 4);
}

// Only for indexed bitmaps; count runs from 1 to 2^bits, so at most 16 for a 4-bit bitmap.
void TBitmap::SetColorTable(const RGBQUAD* colors, int count) {
  int bits = BitCount();
  if (!dib_ || bits > 8) throw EInvalidGraphicOperation("Only 1, 4 and 8-bit bitmaps have a colour table");
  if (!colors || count < 1 || count > (1 << bits)) throw EInvalidGraphicOperation("Invalid colour table size");
  // Pending GDI drawing has to reach the old bits before they are copied.
  GdiFlush();
  // A fresh DIB section with the new table: the section's own table then has exactly `count` entries,
  // as the header that Info, Draw and SaveToStream hand out says.
  std::vector<uint8_t> oldInfo = info_;
  HBITMAP oldDib = dib_;
  uint8_t* oldBits = bits_;
  // The old DIB must leave the canvas DC before it is deleted below.
  if (canvas_) canvas_->FreeContext();
  BuildHeader(width_, height_, bits, colors, count, false);
  try {
    CreateDibFromInfo();
  } catch (...) {
    info_ = oldInfo;
    dib_ = oldDib;
    bits_ = oldBits;
    throw;
  }
  // Width, height and depth are unchanged, so stride is too: the indices copy over as they are and
  // the new table gives them their colours.
  std::memcpy(bits_, oldBits, static_cast<size_t>(stride_) * static_cast<size_t>(height_));
  DeleteObject(oldDib);
  // GetPalette rebuilds the palette from the new table when it is next asked for.
  if (palette_) DeleteObject(palette_);
  palette_ = nullptr;
  Changed();
}

// Sets colours in a DIB section by handle. If a live bitmap owns it and its canvas DC has it
// selected, the table is set through that DC, since a bitmap can be selected into only one DC;
// otherwise a temporary DC is used. The owner's header and palette are then brought into line.
// Returns the number of entries set, 0 on bad input or failure.
UINT TBitmap::SetDIBColors(HBITMAP dib, UINT first, UINT count, const RGBQUAD* colors) {
  if (!dib || !colors || count == 0) return 0;
  TBitmap* owner = nullptr;
  UINT n = 0;
  {
    std::lock_guard<std::mutex> lock(LiveBitmapsLock());
    // The lock is held for the whole scan, so no bitmap can be destroyed while it is looked at.
    for (TBitmap* b : LiveBitmaps())
      if (b->dib_ == dib) owner = b;
    TBitmapCanvas* c = owner ? owner->canvas_.get() : nullptr;
    if (c && c->memDC_ && c->oldBitmap_) {
      GdiFlush();
      n = SetDIBColorTable(c->memDC_, first, count, colors);
    } else if (HDC dc = CreateCompatibleDC(nullptr)) {
      // If the DIB cannot be selected, n stays 0 and nothing else changes.
      if (HGDIOBJ old = SelectObject(dc, dib)) {
        n = SetDIBColorTable(dc, first, count, colors);
        SelectObject(dc, old);
      }
      DeleteDC(dc);
    }
    if (n && owner) owner->TakeColors(first, n, colors);
  }
  if (n && owner) owner->Changed();  // outside the lock: a handler may make or free bitmaps
  return n;
}

// Mirrors colours set on the DIB into info_ and the palette, clipped to the header's table.
// Example: biClrUsed 16, first 14, count 5 copies only 2 entries.
void TBitmap::TakeColors(UINT first, UINT count, const RGBQUAD* colors) {
  // A header with no colour table has nothing to update.
  if (info_.size() <= sizeof(BITMAPINFOHEADER)) return;
  const auto* bih = reinterpret_cast<const BITMAPINFOHEADER*>(info_.data());
  if (bih->biBitCount > 8 || first >= bih->biClrUsed) return;
  count = std::min<UINT>(count, bih->biClrUsed - first);
  std::memcpy(info_.data() + sizeof(BITMAPINFOHEADER) + first * sizeof(RGBQUAD), colors, count * sizeof(RGBQUAD));
  if (palette_) {  // changed in place: a canvas may hold it selected
    std::vector<PALETTEENTRY> entries(count);
    for (UINT i = 0; i < count; ++i)
      entries[i] = PALETTEENTRY{colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0};
    SetPaletteEntries(palette_, first, count, entries.data());
  }
}

// Builds a new DIB of the given size and format, white-filled, copying old pixels in when `keep`
// is set, and deletes the old DIB only once the new one exists. Any failure restores every old
// field, pixels included. It does not raise Changed; callers do.
void TBitmap::Recreate(int w, int h, TPixelFormat pf, bool keep) {
  if (w < 0 || h < 0 || w > kMaxBitmapDimension || h > kMaxBitmapDimension) throw EInvalidGraphicOperation(SInvalidBitmap);
  // the one copy that can fail comes before anything changes: a refused one leaves the bitmap whole
  std::vector<uint8_t> oldInfo = info_;
  TPixelFormat oldPf = pixelFormat_;
  pixelFormat_ = pf;
  int bits = BitCount();
  // Example: width 1000 at 24 bits is 24000 bits, rounded up to 750 words, so a 3000-byte row and
  // 3 MB for 1000 rows.
  int64_t stride = ((int64_t(w) * bits + 31) / 32) * 4;
  if (stride * h > kMaxBitmapBytes) {
    pixelFormat_ = oldPf;
    throw EOutOfResources("Not enough memory for the bitmap");
  }
  HBITMAP oldDib = dib_;
  int oldW = width_, oldH = height_;
  uint8_t* oldBits = bits_;
  const int oldStride = stride_;
  // An indexed bitmap that keeps its depth keeps its indices and its own colour table: a blit would
  // map the pixels through the default table instead.
  const bool keepIndices = keep && oldDib && bits <= 8 && oldPf == pf && oldInfo.size() > sizeof(BITMAPINFOHEADER);
  // Queued GDI drawing must land in the old pixels before they are read below.
  if (oldDib) GdiFlush();
  if (canvas_) canvas_->FreeContext();
  dib_ = nullptr;
  if (palette_) DeleteObject(palette_);
  palette_ = nullptr;
  width_ = w;
  height_ = h;
  bits_ = nullptr;
  stride_ = static_cast<int>(stride);
  // a failed change of size or format keeps the picture as it was: no pixels lost
  auto restore = [&] {
    dib_ = oldDib;
    info_ = std::move(oldInfo);
    pixelFormat_ = oldPf;
    width_ = oldW;
    height_ = oldH;
    bits_ = oldBits;
    stride_ = oldStride;
  };
  // A zero width or height leaves no DIB and no header: an empty bitmap.
  if (w > 0 && h > 0) {
    std::vector<RGBQUAD> colors;
    void* p = nullptr;
    try {
      if (keepIndices) {
        const auto* oldBih = reinterpret_cast<const BITMAPINFOHEADER*>(oldInfo.data());
        const auto* oldColors = reinterpret_cast<const RGBQUAD*>(oldInfo.data() + sizeof(BITMAPINFOHEADER));
        colors.assign(oldColors, oldColors + oldBih->biClrUsed);
      } else {
        colors = DefaultColors(bits);
      }
      BuildHeader(w, h, bits, colors.data(), static_cast<int>(colors.size()), pf == pf16bit);
      dib_ = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(info_.data()), DIB_RGB_COLORS, &p, nullptr, 0);
    } catch (...) {
      restore();
      throw;
    }
    if (!dib_) {
      restore();
      throw EOutOfResources("Not enough memory for the bitmap");
    }
    bits_ = static_cast<uint8_t*>(p);
    if (keepIndices) {
      // The new area takes the entry nearest white; every default table ends in white, so for those
      // this is the same all-ones fill as below.
      int white = NearestWhite(colors.data(), static_cast<int>(colors.size()));
      uint8_t fill = 0;
      // Repeats the index across a byte. Example: 4 bits with white at index 15 gives 0xFF; white
      // at 7 would give 0x77.
      for (int shift = 0; shift < 8; shift += bits) fill = static_cast<uint8_t>(fill | white << shift);
      std::memset(bits_, fill, static_cast<size_t>(stride * h));
      const int rows = std::min(h, oldH);
      const int64_t rowBits = int64_t(std::min(w, oldW)) * bits;
      for (int row = 0; row < rows; ++row)  // top rows: the rows are stored bottom-up
        CopyRowBits(bits_ + int64_t(h - 1 - row) * stride, oldBits + int64_t(oldH - 1 - row) * oldStride, rowBits);
    } else {
      // All-ones is white in 16, 24 and 32 bits, and in 1, 4 and 8 bits because every default
      // table ends in white.
      std::memset(bits_, 0xFF, static_cast<size_t>(stride * h));  // white
    }
    // GDI copies the overlapping top-left area, converting between formats; indexed pixels go
    // through the colour tables.
    if (keep && oldDib && !keepIndices) {
      HDC src = CreateCompatibleDC(nullptr), dst = CreateCompatibleDC(nullptr);
      HGDIOBJ o1 = SelectObject(src, oldDib), o2 = SelectObject(dst, dib_);
      BitBlt(dst, 0, 0, std::min(w, oldW), std::min(h, oldH), src, 0, 0, SRCCOPY);
      SelectObject(src, o1);
      SelectObject(dst, o2);
      DeleteDC(src);
      DeleteDC(dst);
    }
  } else {
    info_.clear();
  }
  // Reached only on success; every failure returned through restore first.
  if (oldDib) DeleteObject(oldDib);
}

// Keeps the overlapping pixels; new area is white.
void TBitmap::SetSize(int w, int h) {
  if (w == width_ && h == height_) return;
  Recreate(w, h, pixelFormat_, true);
  Changed();
}

// Both canvases release their DIBs and both masks go before the swap. Transparency settings and
// the canvas objects stay with each bitmap; only the pixels and their header move.
void TBitmap::SwapPixels(TBitmap& other) {
  if (&other == this) return;
  for (TBitmap* b : {this, &other}) {
    if (b->dib_) GdiFlush();
    if (b->canvas_) b->canvas_->FreeContext();  // its DC holds the DIB that leaves
    b->FreeMask();
  }
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  std::swap(pixelFormat_, other.pixelFormat_);
  std::swap(dib_, other.dib_);
  std::swap(bits_, other.bits_);
  std::swap(stride_, other.stride_);
  std::swap(palette_, other.palette_);
  info_.swap(other.info_);
  Changed();
  other.Changed();
}

void TBitmap::SetPixelFormat(TPixelFormat pf) {
  if (pf == pixelFormat_) return;
  if (pf == pfCustom) throw EInvalidGraphicOperation("Custom pixel format is not supported");
  Recreate(width_, height_, pf, true);
  Changed();
}

// Made on first use; canvas changes reach the bitmap through CanvasChanged.
TCanvas* TBitmap::Canvas() {
  if (!canvas_) {
    canvas_.reset(new TBitmapCanvas(this));
    canvas_->OnChange = TNotifyEvent(this, &TBitmap::CanvasChanged);
  }
  return canvas_.get();
}

HBITMAP TBitmap::GetHandle() { return dib_; }

// Takes ownership of `h`: the picture is copied into a DIB of its own and `h` is deleted. 16 bits
// maps to pf15bit, and depths other than 1, 4, 8, 16 and 24 to pf32bit. A null handle empties the
// bitmap.
void TBitmap::SetHandle(HBITMAP h) {
  if (h == dib_) return;
  if (!h) {
    FreeDib();
    width_ = height_ = 0;
    info_.clear();
    Changed();
    return;
  }
  BITMAP bm{};
  if (!GetObjectA(h, sizeof bm, &bm)) throw EInvalidGraphic(SInvalidBitmap);
  TPixelFormat pf = bm.bmBitsPixel == 1 ? pf1bit : bm.bmBitsPixel == 4 ? pf4bit : bm.bmBitsPixel == 8 ? pf8bit
                    : bm.bmBitsPixel == 16 ? pf15bit : bm.bmBitsPixel == 24 ? pf24bit : pf32bit;
  // A negative height marks a top-down bitmap, hence abs. `keep` is false: the DIB starts white
  // and the blit below covers all of it.
  Recreate(bm.bmWidth, std::abs(bm.bmHeight), pf, false);
  HDC screen = GetDC(nullptr);
  HDC src = CreateCompatibleDC(screen), dst = CreateCompatibleDC(screen);
  HGDIOBJ o1 = SelectObject(src, h), o2 = SelectObject(dst, dib_);
  BitBlt(dst, 0, 0, width_, height_, src, 0, 0, SRCCOPY);
  SelectObject(src, o1);
  SelectObject(dst, o2);
  DeleteDC(src);
  DeleteDC(dst);
  ReleaseDC(nullptr, screen);
  DeleteObject(h);  // the bitmap owns what it was given
  Changed();
}

// The caller owns the returned DIB. dib_ is cleared before FreeDib so that FreeDib leaves it alone
// while still freeing the mask and palette.
HBITMAP TBitmap::ReleaseHandle() {
  if (canvas_) canvas_->FreeContext();
  HBITMAP h = dib_;
  dib_ = nullptr;
  bits_ = nullptr;
  FreeDib();
  width_ = height_ = 0;
  info_.clear();
  return h;
}

// Builds a logical palette from the colour table once and caches it in palette_ until the table
// changes. Returns null above 8 bits or with no table.
HPALETTE TBitmap::GetPalette() {
  if (palette_ || info_.empty()) return palette_;
  auto* bih = reinterpret_cast<BITMAPINFOHEADER*>(info_.data());
  if (bih->biBitCount > 8 || bih->biClrUsed == 0) return nullptr;
  // Sized for 256 entries, the most an 8-bit table can hold.
  std::vector<uint8_t> buf(sizeof(LOGPALETTE) + 256 * sizeof(PALETTEENTRY));
  auto* lp = reinterpret_cast<LOGPALETTE*>(buf.data());
  lp->palVersion = 0x300;
  lp->palNumEntries = static_cast<WORD>(bih->biClrUsed);
  auto* colors = reinterpret_cast<RGBQUAD*>(info_.data() + sizeof(BITMAPINFOHEADER));
  for (DWORD i = 0; i < bih->biClrUsed; ++i)
    lp->palPalEntry[i] = PALETTEENTRY{colors[i].rgbRed, colors[i].rgbGreen, colors[i].rgbBlue, 0};
  palette_ = CreatePalette(lp);
  return palette_;
}

// Row 0 is the top. Example: height 100 returns the last stored line, 99 × stride bytes in.
void* TBitmap::ScanLine(int row) {
  if (!dib_ || row < 0 || row >= height_) throw EInvalidGraphicOperation("Scan line index out of range");
  GdiFlush();  // drawing through GDI may still be queued
  FreeMask();  // the caller may write the pixels
  return bits_ + static_cast<size_t>(height_ - 1 - row) * static_cast<size_t>(stride_);
}

// Writes a 14-byte file header, the header from info_ and the raw pixels; an empty bitmap writes
// nothing. Example: 10 × 10 at 24 bits has a 32-byte stride, 320 pixel bytes, offBits 14 + 40 = 54
// and a 374-byte file.
void TBitmap::SaveToStream(TStream* s) {
  if (!dib_) return;
  GdiFlush();
  uint64_t pixelBytes = uint64_t(stride_) * uint64_t(height_);
  uint64_t offBits = 14 + info_.size();
  uint8_t fh[14] = {'B', 'M'};
  PutU32LE(fh + 2, static_cast<uint32_t>(offBits + pixelBytes));
  PutU32LE(fh + 10, static_cast<uint32_t>(offBits));
  s->WriteBuffer(fh, 14);
  // Files carry the size of the pixel data; the in-memory header leaves it 0.
  std::vector<uint8_t> header = info_;
  // Offset 20 is the image size; 24 and 28 are the horizontal and vertical resolution.
  PutU32LE(header.data() + 20, static_cast<uint32_t>(pixelBytes));
  PutU32LE(header.data() + 24, 2835);  // 72 dpi in pixels per metre
  PutU32LE(header.data() + 28, 2835);
  s->WriteBuffer(header.data(), static_cast<int32_t>(header.size()));
  s->WriteBuffer(bits_, static_cast<int32_t>(pixelBytes));
}

// Reads a BMP from the stream's current position. Each read is first checked against the bytes
// left in the stream, and the current picture is replaced only once everything has passed.
void TBitmap::LoadFromStream(TStream* s) {
  const int64_t start = s->GetPosition();
  const int64_t avail = s->GetSize() - start;
  auto need = [&](uint64_t upto) {
    if (avail < 0 || upto > static_cast<uint64_t>(avail)) Invalid();
  };
  // 14 bytes of file header plus the 4-byte size that opens every info header.
  need(18);
  uint8_t fh[14];
  s->ReadBuffer(fh, 14);
  if (fh[0] != 'B' || fh[1] != 'M') Invalid();
  uint32_t offBits = ReadU32LE(fh + 10);
  uint8_t sizeBytes[4];
  s->ReadBuffer(sizeBytes, 4);
  uint32_t hdrSize = ReadU32LE(sizeBytes);
  // 12 is the old core header; 40 to 124 covers BITMAPINFOHEADER through BITMAPV5HEADER.
  if (hdrSize != 12 && (hdrSize < 40 || hdrSize > 124)) Invalid();
  need(14ull + hdrSize);
  std::vector<uint8_t> hdr(hdrSize);
  std::memcpy(hdr.data(), sizeBytes, 4);
  s->ReadBuffer(hdr.data() + 4, static_cast<int32_t>(hdrSize - 4));
  int64_t w, h;
  unsigned planes, bits, compression = BI_RGB, clrUsed = 0;
  // The core header has 16-bit width and height, no compression field and 3-byte colour entries.
  bool core = hdrSize == 12;
  if (core) {
    w = ReadU16LE(&hdr[4]);
    h = ReadU16LE(&hdr[6]);
    planes = ReadU16LE(&hdr[8]);
    bits = ReadU16LE(&hdr[10]);
  } else {
    w = static_cast<int32_t>(ReadU32LE(&hdr[4]));
    h = static_cast<int32_t>(ReadU32LE(&hdr[8]));
    planes = ReadU16LE(&hdr[12]);
    bits = ReadU16LE(&hdr[14]);
    compression = ReadU32LE(&hdr[16]);
    clrUsed = ReadU32LE(&hdr[32]);
  }
  // A negative height marks rows stored top-down.
  bool topDown = h < 0;
  if (topDown) h = -h;
  if (planes != 1 || w <= 0 || h <= 0 || w > kMaxBitmapDimension || h > kMaxBitmapDimension) Invalid();
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) Invalid();
  // Colour masks: in the header from version 4 on, else right after a 40-byte header.
  uint32_t masks[3] = {0, 0, 0};
  uint64_t pos = 14ull + hdrSize;
  if (compression == BI_BITFIELDS) {
    if (bits != 16 && bits != 32) Invalid();
    if (hdrSize >= 52) {
      for (int i = 0; i < 3; ++i) masks[i] = ReadU32LE(&hdr[40 + 4 * i]);
    } else {
      need(pos + 12);
      uint8_t m[12];
      s->ReadBuffer(m, 12);
      pos += 12;
      for (int i = 0; i < 3; ++i) masks[i] = ReadU32LE(m + 4 * i);
    }
  } else if (compression != BI_RGB) {
    Invalid();  // run-length and embedded JPEG/PNG data are not bitmaps this class holds
  }
  TPixelFormat pf;
  bool is565 = false;
  switch (bits) {
    case 1: pf = pf1bit; break;
    case 4: pf = pf4bit; break;
    case 8: pf = pf8bit; break;
    case 16:
      // 565 masks give pf16bit; plain 16-bit data or 555 masks give pf15bit; any other masks are
      // refused.
      if (compression == BI_BITFIELDS && masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F) {
        pf = pf16bit;
        is565 = true;
      } else if (compression == BI_RGB || (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F)) {
        pf = pf15bit;
      } else {
        Invalid();
      }
      break;
    case 24: pf = pf24bit; break;
    default:
      // 32-bit bitfields are taken only with the masks of plain 8-bit red, green and blue.
      if (compression == BI_BITFIELDS && !(masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF)) Invalid();
      pf = pf32bit;
      break;
  }
  std::vector<RGBQUAD> colors;
  if (bits <= 8) {
    // A clrUsed of 0 means the full table. Example: 4 bits with clrUsed 0 reads 16 entries.
    uint32_t n = clrUsed ? clrUsed : (1u << bits);
    if (n > (1u << bits)) Invalid();
    unsigned entry = core ? 3 : 4;
    need(pos + uint64_t(n) * entry);
    std::vector<uint8_t> raw(size_t(n) * entry);
    if (n) s->ReadBuffer(raw.data(), static_cast<int32_t>(raw.size()));
    pos += raw.size();
    for (uint32_t i = 0; i < n; ++i) colors.push_back(RGBQUAD{raw[i * entry], raw[i * entry + 1], raw[i * entry + 2], 0});
  }
  uint64_t stride = ((uint64_t(w) * bits + 31) / 32) * 4;
  uint64_t pixelBytes = stride * uint64_t(h);
  // The pixels may not start inside the headers or colour table, and must fit in the stream.
  if (pixelBytes > uint64_t(kMaxBitmapBytes) || offBits < pos) Invalid();
  need(uint64_t(offBits) + pixelBytes);

  // Everything checked: now replace the current picture.
  if (bits <= 8) {
    // The file's own colours replace the default palette. The DIB with them is had before the
    // current picture goes: a refused one leaves the picture as it was.
    std::vector<uint8_t> keptInfo = info_;
    void* p = nullptr;
    HBITMAP made = nullptr;
    // The new header is built in info_, where BuildHeader writes, then swapped back so Recreate
    // still sees the old header and can restore it if it fails.
    try {
      BuildHeader(static_cast<int>(w), static_cast<int>(h), static_cast<int>(bits), colors.data(),
                  static_cast<int>(colors.size()), false);
      made = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(info_.data()), DIB_RGB_COLORS, &p, nullptr, 0);
    } catch (...) {
      info_.swap(keptInfo);
      throw;
    }
    info_.swap(keptInfo);  // keptInfo now holds the new header
    if (!made) throw EOutOfResources("Not enough memory for the bitmap");
    try {
      // Frees the old DIB and palette and sets the format, leaving no DIB; the one made above is
      // then put in directly.
      Recreate(0, 0, pf, false);
    } catch (...) {
      DeleteObject(made);
      throw;
    }
    info_.swap(keptInfo);
    dib_ = made;
    bits_ = static_cast<uint8_t*>(p);
    stride_ = static_cast<int>(stride);
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
  } else {
    // Above 8 bits the default path is enough: no colour table, and 565 masks when pf is pf16bit.
    Recreate(static_cast<int>(w), static_cast<int>(h), pf, false);
  }
  (void)is565;
  // Relative to where the stream started, skipping any gap after the colour table.
  s->SetPosition(start + offBits);
  // A top-down file's first row is the top one and goes to the last stored line.
  if (topDown) {
    for (int64_t row = 0; row < h; ++row)
      s->ReadBuffer(bits_ + (h - 1 - row) * static_cast<int64_t>(stride), static_cast<int32_t>(stride));
  } else {
    s->ReadBuffer(bits_, static_cast<int32_t>(pixelBytes));
  }
  Changed();
}

// Copies another bitmap through an in-memory BMP. An empty source leaves this bitmap empty with
// the source's format.
void TBitmap::Assign(TPersistent* source) {
  if (auto* b = As<TBitmap>(source)) {
    if (b == this) return;
    if (b->Empty()) {
      TPixelFormat pf = b->pixelFormat_;
      Recreate(0, 0, pf, false);
      Changed();
      return;
    }
    TMemoryStream ms;
    b->SaveToStream(&ms);
    ms.SetPosition(0);
    LoadFromStream(&ms);
    pixelFormat_ = b->pixelFormat_;  // pfDevice reads back as 32 bits per pixel
    transparentColor_ = b->transparentColor_;
    transparentMode_ = b->transparentMode_;
    SetTransparent(b->GetTransparent());
    return;
  }
  TGraphic::Assign(source);
}

// In auto mode the key is the bottom-left pixel, read through the canvas in top-down coordinates.
// An empty bitmap gives clDefault.
TColor TBitmap::GetTransparentColor() {
  if (!dib_) return clDefault;
  if (transparentMode_ == tmFixed) return transparentColor_;
  return Canvas()->GetPixel(0, height_ - 1);
}

void TBitmap::SetTransparentColor(TColor c) {
  // Returns early only when both the colour and the mode it implies are already in place.
  if (c == transparentColor_ && (c == clDefault) == (transparentMode_ == tmAuto)) return;
  transparentColor_ = c;
  transparentMode_ = c == clDefault ? tmAuto : tmFixed;
  Changed();
}

// Switching to fixed keeps whatever colour auto mode currently gives.
void TBitmap::SetTransparentMode(TTransparentMode m) {
  if (m == transparentMode_) return;
  if (m == tmAuto)
    SetTransparentColor(clDefault);
  else
    SetTransparentColor(GetTransparentColor());
}

// Cached until Changed, ScanLine or a DIB change frees it.
HBITMAP TBitmap::MaskHandle() {
  if (mask_ || !dib_) return mask_;
  // The mask keeps only the RGB bytes.
  COLORREF key = ColorToRGB(GetTransparentColor()) & 0xFFFFFF;
  GdiFlush();
  if (canvas_) canvas_->FreeContext();  // a bitmap is selected into one DC at a time
  HBITMAP mask = CreateBitmap(width_, height_, 1, 1, nullptr);
  if (!mask) throw EOutOfResources("Out of system resources");
  HDC src = CreateCompatibleDC(nullptr), dst = CreateCompatibleDC(nullptr);
  HGDIOBJ o1 = SelectObject(src, dib_), o2 = SelectObject(dst, mask);
  // Colour to monochrome: pixels of the background colour become 1 (white), all others 0.
  SetBkColor(src, key);
  BitBlt(dst, 0, 0, width_, height_, src, 0, 0, SRCCOPY);
  SelectObject(src, o1);
  SelectObject(dst, o2);
  DeleteDC(src);
  DeleteDC(dst);
  mask_ = mask;
  return mask_;
}

// The clipboard gets its own copy of the DIB and a palette of its own, at most 256 entries, so it
// never shares this bitmap's handles. An empty bitmap hands out nulls.
void TBitmap::SaveToClipboardFormat(UINT& format, HANDLE& data, HPALETTE& palette) {
  format = CF_BITMAP;
  data = nullptr;
  palette = nullptr;
  if (!dib_) return;
  GdiFlush();
  if (canvas_) canvas_->FreeContext();
  data = CopyImage(dib_, IMAGE_BITMAP, 0, 0, 0);
  if (!data) throw EOutOfResources("Out of system resources");
  if (HPALETTE own = GetPalette()) {
    WORD n = 0;
    // GetObject on a palette fills a WORD with its entry count.
    GetObjectA(own, sizeof n, &n);
    std::vector<uint8_t> buf(sizeof(LOGPALETTE) + 256 * sizeof(PALETTEENTRY));
    auto* lp = reinterpret_cast<LOGPALETTE*>(buf.data());
    lp->palVersion = 0x300;
    lp->palNumEntries = static_cast<WORD>(GetPaletteEntries(own, 0, std::min<WORD>(n, 256), lp->palPalEntry));
    palette = CreatePalette(lp);
  }
}

// Other formats go to the base class.
void TBitmap::LoadFromClipboardFormat(UINT format, HANDLE data, HPALETTE palette) {
  if (format != CF_BITMAP) {
    TGraphic::LoadFromClipboardFormat(format, data, palette);
    return;
  }
  if (!data) throw EInvalidGraphic(SInvalidBitmap);
  // The clipboard keeps its handle: work on a copy.
  auto copy = static_cast<HBITMAP>(CopyImage(data, IMAGE_BITMAP, 0, 0, 0));
  if (!copy) throw EInvalidGraphic(SInvalidBitmap);
  SetHandle(copy);
}

// Draws from the pixel memory with COLORONCOLOR stretching; transparent bitmaps take the mask path
// instead.
void TBitmap::Draw(TCanvas* canvas, const RECT& r) {
  if (!dib_) return;
  GdiFlush();
  HDC dc = canvas->GetHandle();
  if (GetTransparent()) {
    DrawTransparent(dc, r);
    return;
  }
  int oldMode = SetStretchBltMode(dc, COLORONCOLOR);
  StretchDIBits(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, 0, 0, width_, height_, bits_,
                reinterpret_cast<BITMAPINFO*>(info_.data()), DIB_RGB_COLORS, SRCCOPY);
  SetStretchBltMode(dc, oldMode);
}

// Builds the masked source in a temporary bitmap at the picture's own size; only the two blits to
// `dc` stretch it to `r`. An empty rectangle draws nothing.
void TBitmap::DrawTransparent(HDC dc, const RECT& r) {
  HBITMAP mask = MaskHandle();
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  HDC maskDC = CreateCompatibleDC(dc), tmpDC = CreateCompatibleDC(dc);
  HBITMAP tmp = CreateCompatibleBitmap(dc, width_, height_);
  HGDIOBJ o1 = SelectObject(maskDC, mask), o3 = SelectObject(tmpDC, tmp);
  // The source with its transparent pixels black: mask bits 1 (transparent) -> black, 0 -> white, ANDed.
  SetDIBitsToDevice(tmpDC, 0, 0, width_, height_, 0, 0, 0, height_, bits_, Info(), DIB_RGB_COLORS);
  SetTextColor(tmpDC, RGB(255, 255, 255));
  SetBkColor(tmpDC, RGB(0, 0, 0));
  BitBlt(tmpDC, 0, 0, width_, height_, maskDC, 0, 0, SRCAND);
  // The target keeps its pixels under the transparent ones and goes black under the rest; then the
  // masked source is ORed in.
  COLORREF oldText = SetTextColor(dc, RGB(0, 0, 0)), oldBk = SetBkColor(dc, RGB(255, 255, 255));
  int oldMode = SetStretchBltMode(dc, COLORONCOLOR);
  StretchBlt(dc, r.left, r.top, w, h, maskDC, 0, 0, width_, height_, SRCAND);
  // The order matters: the target must be cut by the mask before the masked source is ORed in.
  StretchBlt(dc, r.left, r.top, w, h, tmpDC, 0, 0, width_, height_, SRCPAINT);
  SetStretchBltMode(dc, oldMode);
  SetTextColor(dc, oldText);
  SetBkColor(dc, oldBk);
  SelectObject(maskDC, o1);
  SelectObject(tmpDC, o3);
  DeleteObject(tmp);
  DeleteDC(maskDC);
  DeleteDC(tmpDC);
}

// ---- TIcon ----

TIcon::~TIcon() { Clear(); }

// Forgets the file bytes as well as destroying the icon, so an icon later set by handle cannot be
// saved.
void TIcon::Clear() {
  if (handle_) DestroyIcon(handle_);
  handle_ = nullptr;
  width_ = height_ = 0;
  data_.clear();
}

void TIcon::SetWidth(int) { throw EInvalidGraphicOperation("Cannot change the size of an icon"); }
void TIcon::SetHeight(int) { throw EInvalidGraphicOperation("Cannot change the size of an icon"); }

// Takes ownership of `h`. GetIconInfo hands back bitmaps the caller must delete. A monochrome
// icon's mask stacks two halves, hence half its height.
void TIcon::SetHandle(HICON h) {
  if (h == handle_) return;
  Clear();
  handle_ = h;
  ICONINFO ii{};
  if (h && GetIconInfo(h, &ii)) {
    BITMAP bm{};
    GetObjectA(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm);
    width_ = bm.bmWidth;
    height_ = ii.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
  }
  Changed();
}

// handle_ is cleared before Clear, so the returned icon is not destroyed.
HICON TIcon::ReleaseHandle() {
  HICON h = handle_;
  handle_ = nullptr;
  Clear();
  return h;
}

// Reads the rest of the stream. The directory needs reserved 0, type 1 and a non-zero count of
// 16-byte entries; a width or height byte of 0 means 256.
void TIcon::LoadFromStream(TStream* s) {
  int64_t avail = s->GetSize() - s->GetPosition();
  if (avail < 6 || avail > kMaxIconFileSize) throw EInvalidGraphic("Icon image is not valid");
  std::vector<uint8_t> data(static_cast<size_t>(avail));
  s->ReadBuffer(data.data(), static_cast<int32_t>(avail));
  if (ReadU16LE(&data[0]) != 0 || ReadU16LE(&data[2]) != 1) throw EInvalidGraphic("Icon image is not valid");
  unsigned count = ReadU16LE(&data[4]);
  if (count == 0 || 6ull + 16ull * count > data.size()) throw EInvalidGraphic("Icon image is not valid");
  // The largest image with the most colours is the one shown.
  int best = -1, bestW = 0, bestBits = 0;
  // Width decides first, then bits per pixel. Example: 32 wide at 32 bits and 48 wide at 8 bits:
  // the 48 wins.
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* e = &data[6 + 16 * i];
    int w = e[0] ? e[0] : 256;
    int bitsPer = ReadU16LE(e + 6);
    uint64_t size = ReadU32LE(e + 8), off = ReadU32LE(e + 12);
    // Entries with no data or data past the end are skipped, not fatal.
    if (size == 0 || off + size > data.size()) continue;
    if (w > bestW || (w == bestW && bitsPer > bestBits)) {
      best = static_cast<int>(i);
      bestW = w;
      bestBits = bitsPer;
    }
  }
  if (best < 0) throw EInvalidGraphic("Icon image is not valid");
  const uint8_t* e = &data[6 + 16 * static_cast<unsigned>(best)];
  int w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
  HICON icon = CreateIconFromResourceEx(&data[ReadU32LE(e + 12)], ReadU32LE(e + 8), TRUE, 0x00030000, w, h, LR_DEFAULTCOLOR);
  if (!icon) throw EInvalidGraphic("Icon image is not valid");
  // The old icon goes only once the new one exists, so a failed load leaves it as it was.
  Clear();
  handle_ = icon;
  width_ = w;
  height_ = h;
  data_.swap(data);
  Changed();
}

// Writes back the exact file bytes it was loaded from.
void TIcon::SaveToStream(TStream* s) {
  if (data_.empty()) {
    if (handle_) throw EInvalidGraphicOperation("Cannot save an icon that was not loaded from a file");
    return;
  }
  s->WriteBuffer(data_.data(), static_cast<int32_t>(data_.size()));
}

// Copies through the file bytes when there are any, otherwise through a copy of the handle that
// this icon then owns.
void TIcon::Assign(TPersistent* source) {
  if (auto* i = As<TIcon>(source)) {
    if (i == this) return;
    Clear();
    if (!i->data_.empty()) {
      TMemoryStream ms;
      ms.WriteBuffer(i->data_.data(), static_cast<int32_t>(i->data_.size()));
      ms.SetPosition(0);
      LoadFromStream(&ms);
    } else if (i->handle_) {
      SetHandle(CopyIcon(i->handle_));
    }
    return;
  }
  TGraphic::Assign(source);
}

// Stretches the icon to fill the rectangle.
void TIcon::Draw(TCanvas* canvas, const RECT& r) {
  if (handle_) DrawIconEx(canvas->GetHandle(), r.left, r.top, handle_, r.right - r.left, r.bottom - r.top, 0, nullptr, DI_NORMAL);
}

}  // namespace ui

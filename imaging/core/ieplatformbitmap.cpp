/*
 * Implements the platform-bitmap interface twice, as a DIB section owned outright and as an
 * adapter over the user-interface TBitmap, plus shared helpers for bit counts and for decoding
 * packed rows. IEMakeAddressablePlatformBitmap copies a bitmap's rows aside, asks it for a wider
 * format, then refills the rows itself with the row decoders. TIEDIBSectionBitmap sends every size
 * or format change through Rebuild, which makes the new section before releasing the old one and
 * carries pixels over only at the same bit depth. TIETBitmapAdapter forwards most calls to the
 * TBitmap, but for 1-, 4- and 8-bit bitmaps it saves rows and table and reloads them through an
 * in-memory BMP stream so that indices survive. Callers address rows top first, while both kinds
 * store them bottom-up.
 */
#include "ieplatformbitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "ieutils.h"
#include "uibitmap.h"
#include "uistreams.h"

// Storage bits per pixel: the 15-bit format takes 16 like the 16-bit one, and the device format
// gives 0, which callers here read as 32 or as not indexed.
int IEPlatformFormatBitCount(TIEPlatformPixelFormat pf) {
  switch (pf) {
    case iepf1bit: return 1;
    case iepf4bit: return 4;
    case iepf8bit: return 8;
    case iepf15bit: return 16;
    case iepf16bit: return 16;
    case iepf24bit: return 24;
    case iepf32bit: return 32;
    default: return 0;
  }
}

void IEExpand4BitRow(const uint8_t* s, uint8_t* d, int n) {
  // Two pixels per byte, high nibble first: a source byte 0xA3 gives index 10 for the even pixel
  // and 3 for the odd one.
  for (int x = 0; x < n; ++x) d[x] = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
}

void IEExpand16BitRow(const uint8_t* s, uint8_t* d, int n, bool green6) {
  for (int x = 0; x < n; ++x, d += 3) {
    // The two bytes form a little-endian value; the output goes B, G, R at d[0], d[1], d[2], three
    // bytes per pixel.
    const int v = s[2 * x] | (s[2 * x + 1] << 8);
    if (green6) {
      // 5-6-5 layout, each channel shifted up to 8 bits: 0xF800 gives red 248, green 0, blue 0.
      d[2] = uint8_t((v >> 11) << 3);
      d[1] = uint8_t(((v >> 5) & 63) << 2);
    } else {
      // 5-5-5 layout with the top bit ignored: 0x7C00 gives red 248, green 0, blue 0.
      d[2] = uint8_t(((v >> 10) & 31) << 3);
      d[1] = uint8_t(((v >> 5) & 31) << 3);
    }
    d[0] = uint8_t((v & 31) << 3);
  }
}

bool IEMakeAddressablePlatformBitmap(TIEPlatformBitmap* pb) {
  const TIEPlatformPixelFormat pf = pb->GetPixelFormat();
  TIEPlatformPixelFormat to;
  // Only these four formats are converted; every other one returns true with the bitmap untouched.
  switch (pf) {
    case iepf4bit: to = iepf8bit; break;
    case iepf15bit: case iepf16bit: to = iepf24bit; break;
    case iepfDevice: to = iepf32bit; break;
    default: return true;
  }
  const int w = pb->GetWidth(), h = pb->GetHeight();
  // An empty bitmap has no rows to keep, so only the format changes.
  if (w <= 0 || h <= 0) return pb->SetPixelFormat(to);
  // The platform's own conversion maps indices through a default table and loses the device
  // format's fourth byte: the rows are kept aside and decoded here instead.
  const int bits = pf == iepfDevice ? 32 : IEPlatformFormatBitCount(pf);
  // Row bytes rounded up to whole 32-bit words: w = 5 at 4 bits is 20 bits, one word, 4 bytes.
  const uint64_t stride64 = uint64_t(((int64_t(w) * bits + 31) / 32) * 4);
  if (stride64 * uint64_t(h) > SIZE_MAX) return false;
  const size_t stride = size_t(stride64);
  std::vector<uint8_t> old;
  try {
    old.resize(stride * size_t(h));
  } catch (const std::bad_alloc&) {
    return false;  // no room to keep the rows aside: the bitmap is refused, not converted blind
  }
  // ScanLine(0) is the top row, so `old` holds the rows top first, each `stride` bytes.
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = pb->ScanLine(y);
    if (!s) return false;
    std::memcpy(old.data() + stride * size_t(y), s, stride);
  }
  RGBQUAD table[256] = {};
  // Only the 4-bit source has a table to keep; it is read before the format changes.
  const int tn = pf == iepf4bit ? pb->GetColorTable(table, 16) : 0;
  // The decoders below write w pixels of the target layout into each row, so the bitmap must
  // really report the requested format and its old size before any row is written.
  if (!pb->SetPixelFormat(to) || pb->GetPixelFormat() != to || pb->GetWidth() != w || pb->GetHeight() != h)
    return false;
  // At least 16 entries are set so that every 4-bit index, 0 to 15, keeps a colour after
  // expansion; entries past those read stay zero.
  if (to == iepf8bit) pb->SetColorTable(table, std::max(tn, 16));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = old.data() + stride * size_t(y);
    uint8_t* d = pb->ScanLine(y);
    if (!d) return false;
    switch (pf) {
      case iepf4bit: IEExpand4BitRow(s, d, w); break;
      case iepf15bit: IEExpand16BitRow(s, d, w, false); break;
      case iepf16bit: IEExpand16BitRow(s, d, w, true); break;
      // The device format was read as 32-bit rows and the target is 32 bits, so the strides agree
      // and rows are copied unchanged.
      default: std::memcpy(d, s, stride); break;
    }
  }
  return true;
}

TIEDIBSectionBitmap::~TIEDIBSectionBitmap() { Release(); }

void TIEDIBSectionBitmap::Release() {
  // The bitmap first selected into the DC is put back, so the section is no longer selected when
  // it is deleted.
  if (DC) {
    if (OldBitmap) SelectObject(DC, OldBitmap);
    DeleteDC(DC);
  }
  if (Section) DeleteObject(Section);
  // All handles are cleared so that a second Release, as from the destructor, frees nothing twice.
  DC = nullptr;
  OldBitmap = nullptr;
  Section = nullptr;
  Bits = nullptr;
}

bool TIEDIBSectionBitmap::Rebuild(int width, int height, TIEPlatformPixelFormat pf) {
  // the device format is taken as 32 bits, what a true-colour screen gives
  int bits = IEPlatformFormatBitCount(pf);
  if (bits == 0) bits = 32;
  // Pixels are carried over only when old and new formats store the same bits per pixel, the
  // device format counting as 32; a change between, say, 8 and 24 bits yields an all-zero bitmap.
  const bool sameDepth = bits == (IEPlatformFormatBitCount(Format) ? IEPlatformFormatBitCount(Format) : 32);
  // a section's byte count is a 32-bit signed quantity to the platform: beyond it the size is refused
  // here rather than left to how the platform reckons it
  const uint64_t stride64 = ((uint64_t(std::max(width, 0)) * uint64_t(bits) + 31) / 32) * 4;
  if (stride64 * uint64_t(std::max(height, 0)) > uint64_t(INT32_MAX)) return false;
  // No section is kept for a zero or negative size; Format still records pf so later calls rebuild
  // at it.
  if (width <= 0 || height <= 0) {
    Release();
    Width = Height = Stride = 0;
    Format = pf;
    return true;
  }
  struct {
    BITMAPINFOHEADER h;
    RGBQUAD colors[256];
  } bi = {};
  bi.h.biSize = sizeof(BITMAPINFOHEADER);
  bi.h.biWidth = width;
  bi.h.biHeight = height;  // bottom-up, as the user-interface bitmap keeps its rows
  bi.h.biPlanes = 1;
  bi.h.biBitCount = WORD(bits);
  // The 15- and 16-bit formats need explicit channel masks, which the platform reads right after
  // the header, where a colour table would stand.
  bi.h.biCompression = (pf == iepf15bit || pf == iepf16bit) ? BI_BITFIELDS : BI_RGB;
  if (pf == iepf16bit) {
    DWORD masks[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(bi.colors, masks, sizeof(masks));
  } else if (pf == iepf15bit) {
    DWORD masks[3] = {0x7C00, 0x03E0, 0x001F};
    std::memcpy(bi.colors, masks, sizeof(masks));
  } else if (bits <= 8) {
    int n = 1 << bits;
    // Table[0] is still zero, black, so only the white entry needs setting.
    if (TableCount == 0 && bits == 1) {  // a new monochrome bitmap: black and white
      Table[1].rgbRed = Table[1].rgbGreen = Table[1].rgbBlue = 255;
      TableCount = 2;
    }
    // The full table of 2^bits entries goes to the platform, taken from Table, which keeps entries
    // set while no section existed.
    bi.h.biClrUsed = n;
    std::memcpy(bi.colors, Table, sizeof(RGBQUAD) * n);
  }
  // The new section is made before the old one goes: one the platform refuses leaves the bitmap as it
  // was, pixels and all.
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return false;
  void* p = nullptr;
  HBITMAP section = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &p, nullptr, 0);
  // When creation fails and IEReleaseKeptBlock returns true, creation is tried once more; a
  // section returned without bits is deleted first.
  if ((!section || !p) && IEReleaseKeptBlock()) {
    if (section) DeleteObject(section);
    section = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &p, nullptr, 0);
  }
  if (!section || !p) {
    if (section) DeleteObject(section);
    DeleteDC(dc);
    return false;
  }
  HGDIOBJ oldBitmap = SelectObject(dc, section);
  uint8_t* bitsPtr = static_cast<uint8_t*>(p);
  const int stride = int(stride64);
  std::memset(bitsPtr, 0, size_t(stride) * size_t(height));
  // Bits is non-null only when an old section exists. Row y from the top lives at index height - 1
  // - y in bottom-up memory. E.g. 100x50 at 24 bits (stride 300) to 80x60 (stride 240): 50 rows of
  // 240 bytes are copied, rows 50 to 59 stay 0.
  if (Bits && sameDepth) {  // keep the top-left pixels that still fit
    const int rows = std::min(Height, height), bytes = std::min(Stride, stride);
    for (int y = 0; y < rows; ++y)
      std::memcpy(bitsPtr + size_t(stride) * size_t(height - 1 - y), Bits + size_t(Stride) * size_t(Height - 1 - y),
                  size_t(bytes));
  }
  Release();
  DC = dc;
  Section = section;
  OldBitmap = oldBitmap;
  Bits = bitsPtr;
  Width = width;
  Height = height;
  Stride = stride;
  Format = pf;
  return true;
}

bool TIEDIBSectionBitmap::SetPixelFormat(TIEPlatformPixelFormat pf) {
  // An unchanged format returns at once, so the section and its pixels stay in place.
  if (pf == Format) return true;
  return Rebuild(Width, Height, pf);
}

bool TIEDIBSectionBitmap::SetSize(int width, int height) {
  if (width == Width && height == Height) return true;
  return Rebuild(width, height, Format);
}

bool TIEDIBSectionBitmap::Reshape(int width, int height, TIEPlatformPixelFormat pf) {
  if (width == Width && height == Height && pf == Format) return true;
  return Rebuild(width, height, pf);  // one new section, made before the old one goes
}

// Bottom-up storage: y = 0 maps to the last stored row.
uint8_t* TIEDIBSectionBitmap::ScanLine(int y) {
  return Bits ? Bits + size_t(Stride) * (Height - 1 - y) : nullptr;
}

int TIEDIBSectionBitmap::GetColorTable(RGBQUAD* entries, int count) const {
  int bits = IEPlatformFormatBitCount(Format);
  // Only the 1-, 4- and 8-bit formats have a table; min(count, 2^bits) entries are copied from
  // Table whatever TableCount says.
  if (bits == 0 || bits > 8) return 0;
  int n = std::min(count, 1 << bits);
  std::memcpy(entries, Table, sizeof(RGBQUAD) * n);
  return n;
}

void TIEDIBSectionBitmap::SetColorTable(const RGBQUAD* entries, int count) {
  int n = std::min(count, 256);
  std::memcpy(Table, entries, sizeof(RGBQUAD) * n);
  // TableCount only grows, recording how many entries were ever set; Rebuild's monochrome default
  // looks for it being 0.
  TableCount = std::max(TableCount, n);
  // Without a section the entries wait in Table and reach the next section Rebuild makes.
  if (DC && Section) SetDIBColorTable(DC, 0, n, Table);
}

HDC TIEDIBSectionBitmap::GetDC() { return DC; }

void TIEDIBSectionBitmap::Swap(TIEDIBSectionBitmap& other) noexcept {
  std::swap(Format, other.Format);
  std::swap(Width, other.Width);
  std::swap(Height, other.Height);
  std::swap(Stride, other.Stride);
  std::swap(Section, other.Section);
  std::swap(DC, other.DC);
  std::swap(OldBitmap, other.OldBitmap);
  std::swap(Bits, other.Bits);
  std::swap(Table, other.Table);
  std::swap(TableCount, other.TableCount);
}

// ---- TIETBitmapAdapter ----

namespace {

void PutLE(uint8_t* p, uint32_t v, int bytes) {
  // Least significant byte first: PutLE(p, 0x0102, 2) writes 02, then 01.
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Rounded up to 32-bit words: width 10 at 4 bits is 40 bits, two words, 8 bytes.
int RowStride(int width, int bits) { return int(((int64_t(width) * bits + 31) / 32) * 4); }

}  // namespace

TIETBitmapAdapter::TIETBitmapAdapter() : Bitmap(new ui::TBitmap()), Owned(true) {}

TIETBitmapAdapter::TIETBitmapAdapter(ui::TBitmap* bitmap) : Bitmap(bitmap), Owned(false) {}

TIETBitmapAdapter::~TIETBitmapAdapter() {
  // Only the TBitmap the adapter made is given to Free; a borrowed one stays with its caller.
  if (Owned) Bitmap->Free();
}

ui::TCanvas* TIETBitmapAdapter::GetCanvas() { return Bitmap->Canvas(); }

TIEPlatformPixelFormat TIETBitmapAdapter::GetPixelFormat() const {
  switch (Bitmap->GetPixelFormat()) {
    case ui::pf1bit: return iepf1bit;
    case ui::pf4bit: return iepf4bit;
    case ui::pf8bit: return iepf8bit;
    case ui::pf15bit: return iepf15bit;
    case ui::pf16bit: return iepf16bit;
    case ui::pf24bit: return iepf24bit;
    case ui::pf32bit: return iepf32bit;
    default: return iepfDevice;
  }
}

int TIETBitmapAdapter::IndexedBitCount() const {
  int bits = IEPlatformFormatBitCount(GetPixelFormat());
  return bits >= 1 && bits <= 8 ? bits : 0;
}

int TIETBitmapAdapter::GetWidth() const { return Bitmap->GetWidth(); }
int TIETBitmapAdapter::GetHeight() const { return Bitmap->GetHeight(); }

bool TIETBitmapAdapter::SetPixelFormat(TIEPlatformPixelFormat pf) {
  // Indexed by the enum's value, so this order must match TIEPlatformPixelFormat from iepfDevice
  // to iepf32bit.
  static const ui::TPixelFormat kUi[] = {ui::pfDevice, ui::pf1bit,  ui::pf4bit,  ui::pf8bit,
                                         ui::pf15bit,  ui::pf16bit, ui::pf24bit, ui::pf32bit};
  if (pf > iepf32bit) return false;
  try {
    Bitmap->SetPixelFormat(kUi[pf]);  // the TBitmap converts what it holds
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TIETBitmapAdapter::SetSize(int width, int height) {
  if (width == GetWidth() && height == GetHeight()) return true;
  try {
    int bits = IndexedBitCount();
    if (bits == 0 || Bitmap->Empty() || width <= 0 || height <= 0) {
      // the TBitmap keeps true-colour pixels itself
      Bitmap->SetSize(width, height);
      return true;
    }
    // The TBitmap would keep indexed pixels by their colours through a new default table, which
    // changes indices; keep the indices and the table here instead.
    std::vector<RGBQUAD> table = CurrentTable();
    // Rows are gathered top first, the order ReloadIndexed expects; after SetSize they are written
    // back, growing leaving new pixels 0 and shrinking keeping the top-left part.
    int oldStride = Bitmap->BytesPerLine(), oldHeight = GetHeight();
    std::vector<uint8_t> rows(size_t(oldStride) * size_t(oldHeight));
    for (int y = 0; y < oldHeight; ++y)
      std::memcpy(rows.data() + size_t(oldStride) * y, Bitmap->ScanLine(y), size_t(oldStride));
    Bitmap->SetSize(width, height);
    return ReloadIndexed(table, rows, oldStride, oldHeight);
  } catch (const std::exception&) {
    return false;
  }
}

bool TIETBitmapAdapter::SwapPixels(TIEPlatformBitmap& other) {
  // Only another adapter can exchange pixels; any other kind returns false with both unchanged.
  auto* o = dynamic_cast<TIETBitmapAdapter*>(&other);
  if (!o || !Bitmap || !o->Bitmap) return false;
  Bitmap->SwapPixels(*o->Bitmap);
  return true;
}

uint8_t* TIETBitmapAdapter::ScanLine(int y) {
  if (Bitmap->Empty() || y < 0 || y >= GetHeight()) return nullptr;
  return static_cast<uint8_t*>(Bitmap->ScanLine(y));
}

std::vector<RGBQUAD> TIETBitmapAdapter::CurrentTable() const {
  std::vector<RGBQUAD> t;
  const BITMAPINFO* info = Bitmap->Empty() ? nullptr : Bitmap->Info();
  if (!info || info->bmiHeader.biBitCount > 8) return t;
  // biClrUsed gives the count, 0 meaning all, capped at 2^bits: an 8-bit bitmap with biClrUsed 0
  // or 300 gives 256 entries.
  DWORD n = std::min<DWORD>(info->bmiHeader.biClrUsed ? info->bmiHeader.biClrUsed : 1u << info->bmiHeader.biBitCount,
                            1u << info->bmiHeader.biBitCount);
  t.assign(info->bmiColors, info->bmiColors + n);
  return t;
}

int TIETBitmapAdapter::GetColorTable(RGBQUAD* entries, int count) const {
  // read in place, not through a copy: every size or format query of a paletted bitmap reads the
  // table, and a query must not fail for want of memory
  const BITMAPINFO* info = Bitmap->Empty() ? nullptr : Bitmap->Info();
  if (!info || info->bmiHeader.biBitCount > 8 || count <= 0) return 0;
  const DWORD all = 1u << info->bmiHeader.biBitCount;
  const DWORD used = std::min<DWORD>(info->bmiHeader.biClrUsed ? info->bmiHeader.biClrUsed : all, all);
  const int n = std::min(count, int(used));
  std::memcpy(entries, info->bmiColors, sizeof(RGBQUAD) * size_t(n));
  return n;
}

void TIETBitmapAdapter::SetColorTable(const RGBQUAD* entries, int count) {
  int bits = IndexedBitCount();
  if (bits == 0 || Bitmap->Empty() || count <= 0) return;
  std::vector<RGBQUAD> table = CurrentTable();
  // Padded to the full 2^bits entries, the new ones zero, since the stream carries a full table.
  table.resize(size_t(1) << bits);
  int n = std::min(count, int(table.size()));
  // The reserved byte is ignored; when the first n entries already match, the rows are not
  // reloaded.
  if (std::equal(entries, entries + n, table.begin(), [](const RGBQUAD& a, const RGBQUAD& b) {
        return a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed;
      }))
    return;  // reloading moves the rows: not for nothing
  for (int i = 0; i < n; ++i) table[size_t(i)] = RGBQUAD{entries[i].rgbBlue, entries[i].rgbGreen, entries[i].rgbRed, 0};
  try {
    int stride = Bitmap->BytesPerLine(), height = GetHeight();
    std::vector<uint8_t> rows(size_t(stride) * size_t(height));
    for (int y = 0; y < height; ++y)
      std::memcpy(rows.data() + size_t(stride) * y, Bitmap->ScanLine(y), size_t(stride));
    ReloadIndexed(table, rows, stride, height);
  } catch (const std::exception&) {
    // the bitmap keeps its previous table
  }
}

bool TIETBitmapAdapter::ReloadIndexed(const std::vector<RGBQUAD>& table, const std::vector<uint8_t>& oldRows,
                                      int oldStride, int oldHeight) {
  // The TBitmap takes a colour table only from a bitmap stream, so the pixels travel through one.
  int w = GetWidth(), h = GetHeight(), bits = IndexedBitCount();
  if (bits == 0 || w <= 0 || h <= 0) return false;
  int stride = RowStride(w, bits);
  uint32_t colours = 1u << bits;
  // File header 14 bytes, info header 40, four bytes per colour: at 8 bits, 14 + 40 + 1024 = 1078
  // bytes before the rows.
  uint64_t headerBytes = 14 + 40 + uint64_t(colours) * 4;
  uint64_t total = headerBytes + uint64_t(stride) * uint64_t(h);
  if (total > INT32_MAX) return false;
  // Zero fill leaves compression at offset 30 as BI_RGB, the resolution fields 0 and any rows not
  // copied 0.
  std::vector<uint8_t> file(size_t(total), 0);
  uint8_t* p = file.data();
  p[0] = 'B';
  p[1] = 'M';
  PutLE(p + 2, uint32_t(total), 4);
  PutLE(p + 10, uint32_t(headerBytes), 4);
  PutLE(p + 14, 40, 4);
  PutLE(p + 18, uint32_t(w), 4);
  PutLE(p + 22, uint32_t(h), 4);  // bottom-up
  PutLE(p + 26, 1, 2);
  PutLE(p + 28, uint32_t(bits), 2);
  PutLE(p + 34, uint32_t(stride) * uint32_t(h), 4);
  PutLE(p + 46, colours, 4);
  for (uint32_t i = 0; i < colours && i < table.size(); ++i) {
    uint8_t* e = p + 54 + 4 * i;
    e[0] = table[i].rgbBlue;
    e[1] = table[i].rgbGreen;
    e[2] = table[i].rgbRed;
  }
  int copyBytes = std::min(stride, oldStride);
  // Old row y, top first, goes to file row h - 1 - y because the file is bottom-up; only the
  // smaller stride and the smaller height are copied.
  for (int y = 0; y < std::min(h, oldHeight); ++y)
    std::memcpy(p + headerBytes + size_t(stride) * size_t(h - 1 - y), oldRows.data() + size_t(oldStride) * y,
                size_t(copyBytes));
  // The format is taken before loading so it can be restored if loading from the stream changes
  // it.
  ui::TPixelFormat pf = Bitmap->GetPixelFormat();
  ui::TMemoryStream ms;
  ms.WriteBuffer(file.data(), int32_t(total));
  ms.SetPosition(0);
  Bitmap->LoadFromStream(&ms);
  if (Bitmap->GetPixelFormat() != pf) Bitmap->SetPixelFormat(pf);
  return true;
}

HDC TIETBitmapAdapter::GetDC() {
  // An empty TBitmap gives no device context rather than making a canvas for it.
  if (Bitmap->Empty()) return nullptr;
  try {
    return Bitmap->Canvas()->GetHandle();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// TIEBitmap: rectangle copies, fills, single-pixel access and whole-image scans.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "iebitmap.h"
#include "iebitmapservices.h"
#include "iedibroutines.h"
#include "ieicc.h"
#include "ieutils.h"

namespace {

// Gives the bytes per pixel of the byte-aligned formats and 0 for everything else, ie1g included.
// CopyRectTo treats 0 as "cannot copy same-format bytes".
int PixelBytes(TIEPixelFormat f) {
  switch (f) {
    case ie8p: case ie8g: return 1;
    case ie16g: return 2;
    case ie24RGB: case ieCIELab: return 3;
    case ie32f: case ieCMYK: case ie32RGB: return 4;
    case ieRGB48: return 6;
    default: return 0;
  }
}

// One pixel of the colour formats for the platform colour `v`.
void ColourPixel(TIEPixelFormat f, TColor v, uint8_t* px) {
  // The colour is turned into RGB once, and each case then stores it in that format's byte layout.
  TIERGB c = IEColorToRGB(v);
  switch (f) {
    case ie24RGB: std::memcpy(px, &c, 3); break;
    case ie32RGB: std::memcpy(px, &c, 3); break;  // the fourth byte is left as it is
    case ieCMYK: {
      // The channels are packed as r << 16 | g << 8 | b, so pure red packs as 0xFF0000 before
      // conversion to CMYK.
      uint32_t k = IEConversionServices.RGBToCMYK((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b);
      std::memcpy(px, &k, 4);
      break;
    }
    case ieRGB48: {
      // Multiplying by 257 maps 0 to 0 and 255 to 65535, so 128 becomes 32896.
      uint16_t s[3] = {uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      std::memcpy(px, s, 6);
      break;
    }
    case ieCIELab: {
      TIECIELab lab;
      IERGBToCIELab(lab, c);
      std::memcpy(px, &lab, 3);
      break;
    }
    default: break;
  }
}

// Lists the formats ColourPixel writes. For other formats FillRect leaves the pixel bytes zero.
bool IsColourFormat(TIEPixelFormat f) {
  return f == ie24RGB || f == ieCMYK || f == ieRGB48 || f == ieCIELab || f == ie32RGB;
}

}  // namespace

TIEPixelDecoder::TIEPixelDecoder(TIEBitmap* b, bool onePixel)
    : F(b->GetPixelFormat()), Palette(b->GetPalette()), PaletteCount(b->GetPaletteCount()) {
  // Only a full-image CMYK decoder sets up Picture, sized to the pixel count computed in 64 bits.
  if (F == ieCMYK && !onePixel) Picture.emplace(int64_t(b->GetImageWidth()) * b->GetImageHeight());
}

// Builds a one-pixel decoder, so no per-picture state is set up for a single read.
TIERGB IEDecodePixelRGB(TIEBitmap* b, const uint8_t* row, int x) { return TIEPixelDecoder(b, true)(row, x); }

TIERGB TIEPixelDecoder::operator()(const uint8_t* row, int x) const {
  switch (F) {
    case ie1g: { uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; return IEMakeRGB(v, v, v); }
    // An index at or past PaletteCount reads as black instead of reading past the palette.
    case ie8p: return row[x] < PaletteCount ? Palette[row[x]] : IEMakeRGB(0, 0, 0);
    case ie8g: return IEMakeRGB(row[x], row[x], row[x]);
    // Keeps the second byte of each sample, the high byte in little-endian storage, so 0x1234
    // shows as 0x12.
    case ie16g: { uint8_t v = row[2 * x + 1]; return IEMakeRGB(v, v, v); }
    case ie24RGB: { TIERGB c; std::memcpy(&c, row + 3 * x, 3); return c; }
    case ie32f: {
      float f;
      std::memcpy(&f, row + 4 * x, 4);
      double d = double(f) * 255;
      // Floats in 0..1 scale to 0..255 and saturate at both ends: 0.5 gives 127, -0.2 gives 0 and
      // 1.3 gives 255.
      uint8_t v = d > 0 ? (d < 255 ? uint8_t(d) : 255) : 0;
      return IEMakeRGB(v, v, v);
    }
    case ieCMYK: { uint32_t k; std::memcpy(&k, row + 4 * x, 4); TIERGB c; IEConversionServices.CMYKToRGB(k, c); return c; }
    // Keeps the high byte of each 16-bit channel, as for ie16g.
    case ieRGB48: return IEMakeRGB(row[6 * x + 1], row[6 * x + 3], row[6 * x + 5]);
    case ieCIELab: { TIECIELab lab; std::memcpy(&lab, row + 3 * x, 3); TIERGB c; IECIELabToRGB(c, lab); return c; }
    case ie32RGB: { TIERGB c; std::memcpy(&c, row + 4 * x, 3); return c; }
    default: return IEMakeRGB(0, 0, 0);
  }
}

// Copies a width x height rectangle from (sx0, sy0) of this bitmap to (dx0, dy0) of dest, clipped
// to both images; when either image has no pixels, or the pair of formats is not one it handles,
// dest is left untouched.
void TIEBitmap::CopyRectTo(TIEBitmap* dest, int sx0, int sy0, int dx0, int dy0, int width, int height) {
  if (!dest) return;
  int sw = GetImageWidth(), sh = GetImageHeight(), dw = dest->GetImageWidth(), dh = dest->GetImageHeight();
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  int dx = IEClamp(dx0, 0, dw - 1), dy = IEClamp(dy0, 0, dh - 1);
  // A negative destination origin cuts the hidden part off the source start. For example, dx0 =
  // -3, sx0 = 5 and width = 10 give dx = 0, sx = 8 and w = 7.
  int sx = IEClamp(sx0 + (dx0 < 0 ? -dx0 : 0), 0, sw - 1), sy = IEClamp(sy0 + (dy0 < 0 ? -dy0 : 0), 0, sh - 1);
  int w = width + (dx0 < 0 ? dx0 : 0), h = height + (dy0 < 0 ? dy0 : 0);
  // The width is then limited to what remains in both images. For example, sw = 100 with sx = 95
  // leaves at most 5 columns.
  w = std::min(w, std::min(sw - sx, dw - dx));
  h = std::min(h, std::min(sh - sy, dh - dy));
  if (w <= 0 || h <= 0) return;
  TIEPixelFormat sf = PixelFormat, df = dest->PixelFormat;
  int pb = PixelBytes(sf);
  // Only three pairs of formats are copied: ie1g to ie1g bit by bit, ie1g to ie24RGB expanded to
  // bytes, and the same byte-aligned format on both sides. Every other pair returns before dest is
  // changed.
  bool bits = sf == ie1g && df == ie1g, expand = sf == ie1g && df == ie24RGB, same = sf == df && pb > 0;
  if (!bits && !expand && !same) return;
  // the destination stays all 255 only when what comes in is
  if (!IsAll255) dest->IsAll255 = false;
  TIEScopedRowAccess read(this, iraRead), readWrite(dest, iraRead | iraWrite);
  // Each source row is first copied whole into srow, so a copy within one bitmap reads its row
  // before any part of that row is written.
  std::vector<uint8_t> srow(static_cast<size_t>(RowLength));
  // onto itself with the rows moving down, the bottom row goes first: top-down would overwrite rows
  // still to be read
  const bool upward = dest == this && dy > sy;
  for (int k = 0; k < h; ++k) {
    const int i = upward ? h - 1 - k : k;
    std::memcpy(srow.data(), GetRowAddress(sy + i), srow.size());
    uint8_t* d = dest->GetRowAddress(dy + i);
    if (bits) {
      IECopyBits(d, srow.data(), dx, sx, w, RowLength);
    } else if (expand) {
      for (int x = 0; x < w; ++x)
        std::memset(d + 3 * (dx + x), (srow[(sx + x) >> 3] & (0x80 >> ((sx + x) & 7))) ? 255 : 0, 3);
    } else {
      // The byte offset is the column times the pixel size. For example, ie24RGB column 10 starts
      // at byte 30.
      std::memmove(d + size_t(dx) * pb, srow.data() + size_t(sx) * pb, size_t(w) * pb);
    }
  }
}

// Merges an 8-bit alpha rectangle into dest's alpha by keeping the larger byte, so 100 over 200
// stays 200. A bitmap marked IsAlpha is used as its own channel, and both channels must be ie8g.
// Clipping follows CopyRectTo.
void TIEBitmap::CombineAlphaRectTo(TIEBitmap* dest, int sx0, int sy0, int dx0, int dy0, int width, int height) {
  if (!dest) return;
  TIEBitmap* sa = IsAlpha ? this : GetAlphaChannel();
  TIEBitmap* da = dest->IsAlpha ? dest : dest->GetAlphaChannel();
  if (!sa || !da || sa->PixelFormat != ie8g || da->PixelFormat != ie8g) return;
  int sw = sa->Width, sh = sa->Height, dw = da->Width, dh = da->Height;
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  int dx = IEClamp(dx0, 0, dw - 1), dy = IEClamp(dy0, 0, dh - 1);
  int sx = IEClamp(sx0 + (dx0 < 0 ? -dx0 : 0), 0, sw - 1), sy = IEClamp(sy0 + (dy0 < 0 ? -dy0 : 0), 0, sh - 1);
  int w = width + (dx0 < 0 ? dx0 : 0), h = height + (dy0 < 0 ? dy0 : 0);
  w = std::min(w, std::min(sw - sx, dw - dx));
  h = std::min(h, std::min(sh - sy, dh - dy));
  // A negative RowLength gives an empty buffer instead of a huge one.
  std::vector<uint8_t> srow(size_t(std::max(sa->RowLength, 0)));
  const bool upward = sa == da && dy > sy;  // as in CopyRectTo
  // No early return guards an empty width, so the loop itself stops when w is not positive.
  for (int k = 0; k < h && w > 0; ++k) {
    const int i = upward ? h - 1 - k : k;
    std::memcpy(srow.data(), sa->GetRowAddress(sy + i), srow.size());
    uint8_t* d = da->GetRowAddress(dy + i);
    for (int x = 0; x < w; ++x) d[dx + x] = std::max(d[dx + x], srow[sx + x]);
  }
}

// Builds one row pattern from the value, truncated toward zero (200.7 gives 200, -1.5 gives -1),
// then copies it into every row and sets IsAll255 to match the fill.
void TIEBitmap::Fill(double value) {
  TIEPixelFormat f = GetPixelFormat();
  if (f == ieNoFormat || IsEmpty()) return;
  TIEScopedRowAccess access(this, iraWrite);
  int64_t t = int64_t(std::trunc(value));
  std::vector<uint8_t> row(size_t(RowLength), 0);
  switch (f) {
    // For ie1g, any non-zero value sets every bit.
    case ie1g: std::memset(row.data(), t != 0 ? 255 : 0, row.size()); IsAll255 = t != 0; break;
    // Only the low byte is written, so 300 fills with 44.
    case ie8p: case ie8g: std::memset(row.data(), int(t & 255), row.size()); IsAll255 = t == 255; break;
    case ie16g: {
      // The value wraps modulo 65536 into the 16-bit sample.
      uint16_t v = uint16_t(t);
      for (int x = 0; x < Width; ++x) std::memcpy(row.data() + 2 * x, &v, 2);
      IsAll255 = t == 65535;
      break;
    }
    case ie32f: {
      float v = float(value);
      for (int x = 0; x < Width; ++x) std::memcpy(row.data() + 4 * x, &v, 4);
      IsAll255 = value == 1.0;
      break;
    }
    default: {
      int pb = PixelBytes(f);
      uint8_t px[8] = {};
      // The colour formats read the truncated value as a platform colour, and ColourPixel lays it
      // out as the format's bytes.
      ColourPixel(f, TColor(t), px);
      for (int x = 0; x < Width; ++x) std::memcpy(row.data() + size_t(pb) * x, px, size_t(pb));
      TIERGB c = IEColorToRGB(TColor(t));
      IsAll255 = c.r == 255 && c.g == 255 && c.b == 255;
      break;
    }
  }
  if (f == ie32RGB) {
    // the fourth byte of each pixel keeps its value: rows are read and only B, G, R written
    RowAccess = iraRead | iraWrite;
    for (int y = 0; y < Height; ++y) {
      uint8_t* d = GetRowAddress(y);
      for (int x = 0; x < Width; ++x) std::memcpy(d + 4 * x, row.data() + 4 * x, 3);
    }
  } else {
    for (int y = 0; y < Height; ++y) std::memcpy(GetRowAddress(y), row.data(), row.size());
  }
}

// Corners are inclusive and clipped to the image, so x1 = -5 with x2 = Width + 10 covers whole
// rows. A rectangle that is empty after clipping returns before anything is written.
void TIEBitmap::FillRect(int x1, int y1, int x2, int y2, double value) {
  TIEPixelFormat f = GetPixelFormat();
  if (f == ieNoFormat || IsEmpty()) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Width - 1);
  y2 = std::min(y2, Height - 1);
  if (y2 < y1 || x2 < x1) return;
  int64_t v = int64_t(std::trunc(value));
  int pb = PixelBytes(f);
  uint8_t px[8] = {};
  switch (f) {
    // For 8-bit formats the low byte is stored, so 256 writes 0.
    case ie8p: case ie8g: px[0] = uint8_t(v); break;
    case ie16g: { uint16_t s = uint16_t(v); std::memcpy(px, &s, 2); break; }
    case ie32f: { float s = float(v); std::memcpy(px, &s, 4); break; }
    default: if (IsColourFormat(f)) ColourPixel(f, TColor(v), px); break;
  }
  // For ie32RGB three bytes are written at a stride of four, leaving each pixel's fourth byte as
  // it was.
  if (f == ie32RGB) pb = 3;  // B, G, R only
  int stride = f == ie32RGB ? 4 : pb;
  // Bytes other than 255 end the all-255 state: an alpha channel filled below opaque must not be
  // skipped by the renderer and the codecs.
  bool all255;
  switch (f) {
    case ie1g: all255 = v != 0; break;
    case ie8p: case ie8g: all255 = px[0] == 255; break;
    case ie16g: all255 = uint16_t(v) == 65535; break;
    case ie32f: all255 = float(v) >= 1.0f; break;
    default: all255 = std::all_of(px, px + pb, [](uint8_t b) { return b == 255; }); break;
  }
  // IsAll255 is only ever lowered here, never raised. A 255 fill over a mixed image leaves it
  // false until UpdateOpaqueFlag rescans.
  if (!all255) IsAll255 = false;
  TIEScopedRowAccess readWrite(this, iraRead | iraWrite);
  for (int y = y1; y <= y2; ++y) {
    uint8_t* d = GetRowAddress(y);
    if (f == ie1g) {
      for (int x = x1; x <= x2; ++x) {
        uint8_t m = uint8_t(0x80 >> (x & 7));
        // In ie1g, bit 7 of each byte is the leftmost pixel, so x = 9 changes byte 1 with mask
        // 0x40.
        if (v != 0) d[x >> 3] |= m; else d[x >> 3] &= uint8_t(~m);
      }
    } else if (pb == 1) {
      std::memset(d + x1, px[0], size_t(x2 - x1 + 1));
    } else {
      for (int x = x1; x <= x2; ++x) std::memcpy(d + size_t(stride) * x, px, size_t(pb));
    }
  }
}

uint8_t TIEBitmap::GetByte(int x, int y) { return GetRowAddress(y)[x]; }
// Setters lower IsAll255 when they write less than full; writing a full value never raises it
// again.
void TIEBitmap::SetByte(int x, int y, uint8_t v) {
  GetRowAddress(y)[x] = v;
  if (v != 255) IsAll255 = false;
}
uint16_t TIEBitmap::GetWord(int x, int y) { uint16_t v; std::memcpy(&v, GetRowAddress(y) + 2 * x, 2); return v; }
void TIEBitmap::SetWord(int x, int y, uint16_t v) {
  std::memcpy(GetRowAddress(y) + 2 * x, &v, 2);
  if (v != 65535) IsAll255 = false;
}
float TIEBitmap::GetFloat(int x, int y) { float v; std::memcpy(&v, GetRowAddress(y) + 4 * x, 4); return v; }
void TIEBitmap::SetFloat(int x, int y, float v) {
  std::memcpy(GetRowAddress(y) + 4 * x, &v, 4);
  // A float sample counts as full at 1.0 or above.
  if (v < 1.0f) IsAll255 = false;
}
uint32_t TIEBitmap::GetDWord(int x, int y) { uint32_t v; std::memcpy(&v, GetRowAddress(y) + 4 * x, 4); return v; }
// SetDWord and SetRGB leave IsAll255 as it is.
void TIEBitmap::SetDWord(int x, int y, uint32_t v) { std::memcpy(GetRowAddress(y) + 4 * x, &v, 4); }
TIERGB TIEBitmap::GetRGB(int x, int y) { TIERGB v; std::memcpy(&v, GetRowAddress(y) + 3 * x, 3); return v; }
void TIEBitmap::SetRGB(int x, int y, TIERGB v) { std::memcpy(GetRowAddress(y) + 3 * x, &v, 3); }
// The pointer aims into the row storage and stays usable only as long as that row address does.
TIERGB* TIEBitmap::GetRGBPixelPtr(int x, int y) { return reinterpret_cast<TIERGB*>(GetRowAddress(y) + 3 * x); }
TIERGB48 TIEBitmap::GetRGB48(int x, int y) { TIERGB48 v; std::memcpy(&v, GetRowAddress(y) + 6 * x, 6); return v; }
void TIEBitmap::SetRGB48(int x, int y, TIERGB48 v) {
  std::memcpy(GetRowAddress(y) + 6 * x, &v, 6);
  if (v.r < 65535 || v.g < 65535 || v.b < 65535) IsAll255 = false;
}
TIERGB TIEBitmap::GetPixelRGB(int x, int y) {
  SyncWithTBitmap();
  // one pixel of this picture: converted through a profile, it takes the road the whole picture takes
  // when it is converted or shown, so that it reads as it displays
  const TIEICCPicture picture(int64_t(GetImageWidth()) * GetImageHeight());
  return IEDecodePixelRGB(this, GetRowAddress(y), x);
}

uint8_t TIEBitmap::GetAlphaAt(int x, int y) {
  TIEBitmap* a = IsAlpha ? this : GetAlphaChannel();
  // A bitmap marked IsAlpha is read as its own channel, otherwise its alpha channel is read.
  if (!a || a->IsEmpty()) return 255;  // no channel could be made: the picture reads as opaque
  return a->GetRowAddress(y)[x];
}

void TIEBitmap::SetAlphaAt(int x, int y, uint8_t v) {
  TIEBitmap* a = IsAlpha ? this : GetAlphaChannel();
  if (!a || a->IsEmpty()) return;  // no memory for a channel: nothing to write into
  a->GetRowAddress(y)[x] = v;
  // Both the channel's flag and this bitmap's flag are lowered, so neither is treated as fully
  // opaque afterwards.
  if (v != 255) {
    a->IsAll255 = false;
    IsAll255 = false;
  }
}

namespace {

// Scans the pixel bytes of every row (padding excluded) while `keep` holds for each byte.
template <typename Pred>
bool ScanAll(TIEBitmap* b, Pred keep) {
  // Counts the bytes that hold pixels, rounded up, with the product taken in 64 bits. For example,
  // 10 pixels at 1 bit take 2 bytes and 10 pixels at 24 bits take 30 bytes.
  int n = int((int64_t(b->GetImageWidth()) * b->GetBitCount() + 7) / 8);
  TIEScopedRowAccess read(b, iraRead);
  bool all = true;
  // The scan stops at the first byte for which keep fails.
  for (int y = 0; y < b->GetImageHeight() && all; ++y) {
    const uint8_t* r = b->GetRowAddress(y);
    for (int i = 0; i < n && all; ++i) all = keep(r[i]);
  }
  return all;
}

}  // namespace

// Tests every pixel byte, not whole pixels, so one byte below 255 in any sample clears the flag.
void TIEBitmap::UpdateOpaqueFlag() { IsAll255 = ScanAll(this, [](uint8_t v) { return v == 255; }); }
bool TIEBitmap::IsAllZero() { return ScanAll(this, [](uint8_t v) { return v == 0; }); }

bool TIEBitmap::HasOnlyGrays() {
  TIEPixelFormat f = GetPixelFormat();
  // For ie8p, every palette entry is checked, including entries that no pixel uses.
  if (f == ie8p) {
    for (const TIERGB& p : Palette)
      if (p.r != p.g || p.g != p.b) return false;
    return true;
  }
  // Formats other than ie8p and the three RGB layouts are reported as grey without reading pixels.
  if (f != ie24RGB && f != ieRGB48 && f != ie32RGB) return true;
  TIEScopedRowAccess read(this, iraRead);
  bool grey = true;
  for (int y = 0; y < Height && grey; ++y) {
    const uint8_t* r = GetRowAddress(y);
    for (int x = 0; x < Width && grey; ++x) {
      if (f == ieRGB48) {
        TIERGB48 p;
        std::memcpy(&p, r + 6 * x, 6);
        grey = p.r == p.g && p.g == p.b;
      } else {
        // ie32RGB compares the first three bytes of each pixel and ignores the fourth.
        const uint8_t* p = r + (f == ie24RGB ? 3 : 4) * x;
        grey = p[0] == p[1] && p[1] == p[2];
      }
    }
  }
  return grey;
}

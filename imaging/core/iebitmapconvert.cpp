// TIEBitmap: whole-image copies and the pixel-format conversion matrix.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "iebitmap.h"
#include "iebitmapservices.h"
#include "iedibbitmap.h"
#include "ieicc.h"
#include "iemask.h"
#include "ieutils.h"
#include "vodevovur.h"

namespace {

// 8 x 8 ordered-dither matrix, row by row; a 1-bit pixel at (x, y) is white when entry
// (x mod 8) x 8 + (y mod 8) is smaller than the pixel's level 0..63.
const uint8_t kBayer8[64] = {
    0,  32, 8,  40, 2,  34, 10, 42, 48, 16, 56, 24, 50, 18, 58, 26,
    12, 44, 4,  36, 14, 46, 6,  38, 60, 28, 52, 20, 62, 30, 54, 22,
    3,  35, 11, 43, 1,  33, 9,  41, 51, 19, 59, 27, 49, 17, 57, 25,
    15, 47, 7,  39, 13, 45, 5,  37, 63, 31, 55, 23, 61, 29, 53, 21};

inline int Grey8(int r, int g, int b) {
  return (r * IEGrayWeightRed + g * IEGrayWeightGreen + b * IEGrayWeightBlue) / 100;
}
inline uint16_t Grey16(int r, int g, int b) {
  return uint16_t((int64_t(r) * 54484 + int64_t(g) * 183241 + int64_t(b) * 19275) / 1000);
}
inline float GreyF(double r, double g, double b) { return float((r * 0.2126 + g * 0.7152 + b * 0.0722) / 255.0); }

// Float samples outside 0..1 are limited to the range instead of keeping the low bits of the product.
inline uint32_t FloatTo(float v, uint32_t scale) {
  double d = double(v) * scale;
  if (!(d > 0)) return 0;
  if (d >= scale) return scale;
  return uint32_t(d);
}

inline uint16_t Rd16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline void Wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline float RdF(const uint8_t* p) { float v; std::memcpy(&v, p, 4); return v; }
inline void WrF(uint8_t* p, float v) { std::memcpy(p, &v, 4); }
inline uint32_t Rd32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void Wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

void PutColour(TIEPixelFormat df, uint8_t* d, int x, int r, int g, int b) {
  switch (df) {
    case ie24RGB: d[3 * x] = uint8_t(b); d[3 * x + 1] = uint8_t(g); d[3 * x + 2] = uint8_t(r); break;
    case ie32RGB: d[4 * x] = uint8_t(b); d[4 * x + 1] = uint8_t(g); d[4 * x + 2] = uint8_t(r); d[4 * x + 3] = 255; break;
    case ie8g: d[x] = uint8_t(Grey8(r, g, b)); break;
    case ie16g: Wr16(d + 2 * x, Grey16(r, g, b)); break;
    case ie32f: WrF(d + 4 * x, GreyF(r, g, b)); break;
    case ieRGB48: Wr16(d + 6 * x, uint16_t(r * 257)); Wr16(d + 6 * x + 2, uint16_t(g * 257)); Wr16(d + 6 * x + 4, uint16_t(b * 257)); break;
    case ieCMYK: Wr32(d + 4 * x, IEConversionServices.RGBToCMYK((uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b))); break;
    case ieCIELab: {
      TIECIELab lab;
      IERGBToCIELab(lab, IEMakeRGB(uint8_t(r), uint8_t(g), uint8_t(b)));
      std::memcpy(d + 3 * x, &lab, 3);
      break;
    }
    default: break;
  }
}

void PutGrey(TIEPixelFormat df, uint8_t* d, int x, int v8) { PutColour(df, d, x, v8, v8, v8); }

void SetGreyPalette(TIEBitmap* b) {
  for (int i = 0; i < 256; ++i) b->SetPaletteEntry(i, IEMakeRGB(uint8_t(i), uint8_t(i), uint8_t(i)));
}

// True when the pair has a rule of its own; the others go through ie24RGB.
bool HasDirectRule(TIEPixelFormat s, TIEPixelFormat d) {
  switch (s) {
    case ie1g: case ie8p: case ie8g: case ie16g: case ie32f:
      return d != ieCMYK && d != ieCIELab;
    case ieRGB48: return d != ieCMYK && d != ieCIELab && d != ie8p;
    case ie24RGB: return true;
    case ieCMYK: case ieCIELab: case ie32RGB: return d == ie24RGB || (d == ie32RGB && s != ie32RGB);
    default: return false;
  }
}

// The 1-bit level 0..63 of the ordered dither, by source format.
int DitherLevel(TIEPixelFormat sf, const uint8_t* s, int x, TIEBitmap* src) {
  switch (sf) {
    case ie8p: { TIERGB p = src->GetPaletteEntry(s[x]); return Grey8(p.r, p.g, p.b) / 4; }
    case ie8g: return s[x] / 4;
    case ie16g: return Rd16(s + 2 * x) >> 10;
    case ie24RGB: return Grey8(s[3 * x + 2], s[3 * x + 1], s[3 * x]) / 4;
    case ie32f: return int(FloatTo(RdF(s + 4 * x), 255)) / 4;
    case ieRGB48: return Grey8(Rd16(s + 6 * x) / 256, Rd16(s + 6 * x + 2) / 256, Rd16(s + 6 * x + 4) / 256) / 4;
    default: return 0;
  }
}

// The busiest pairs without per-pixel dispatch; false for every other pair.
bool FastRow(TIEPixelFormat sf, TIEPixelFormat df, const uint8_t* s, uint8_t* d, int w) {
  if (sf == ie24RGB && df == ie32RGB) {
    for (int x = 0; x < w; ++x, s += 3, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
    return true;
  }
  if (sf == ie32RGB && df == ie24RGB) {
    // four bytes a pixel, the fourth landing on the next pixel's first and written over by it: half
    // the loads and stores of a byte-by-byte copy
    int x = 0;
    for (; x + 1 < w; ++x, s += 4, d += 3) std::memcpy(d, s, 4);
    if (x < w) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
    return true;
  }
  if (sf == ie24RGB && df == ie8g) {
    const int wr = IEGrayWeightRed, wg = IEGrayWeightGreen, wb = IEGrayWeightBlue;
    for (int x = 0; x < w; ++x, s += 3) d[x] = uint8_t((s[2] * wr + s[1] * wg + s[0] * wb) / 100);
    return true;
  }
  if (sf == ieCMYK && df == ie24RGB) {
    IEConversionServices.CMYKRowToRGB(s, reinterpret_cast<TIERGB*>(d), w);
    return true;
  }
  return false;
}

// CMYK into 24-bit colour in one call of the rows service (bands of rows on the library's workers)
// when both bitmaps keep their rows in one block of memory; false otherwise.
bool CMYKRowsAtOnce(TIEBitmap* source, TIEBitmap* dest) {
  auto oneBlock = [](TIEBitmap* b) { return b->GetLocation() == ieMemory && b->GetSegmentCount() == 0; };
  const int h = dest->GetImageHeight();
  if (source->GetPixelFormat() != ieCMYK || dest->GetPixelFormat() != ie24RGB || h < 2 || !oneBlock(source) ||
      !oneBlock(dest))
    return false;
  const uint8_t* s0 = source->GetRowAddress(0);
  uint8_t* d0 = dest->GetRowAddress(0);
  IEConversionServices.CMYKRowsToRGB(s0, source->GetRowAddress(1) - s0, reinterpret_cast<TIERGB*>(d0),
                                     dest->GetRowAddress(1) - d0, dest->GetImageWidth(), h);
  return true;
}

}  // namespace

TIEPixelFormat IEPlatformHeldFormat(TIEPixelFormat f) {
  switch (f) {
    case ie16g: case ie32f: return ie8g;
    case ieCMYK: case ieRGB48: case ieCIELab: return ie24RGB;
    default: return f;
  }
}

void TIEBitmap::RowCopyFrom(TIEBitmap* source) {
  TIEScopedRowAccess read(source, iraRead), write(this, iraWrite);
  if (Location == ieTempFile && source->Location == ieTempFile && RowLength == source->RowLength) {
    source->ReleaseAllRowViews();
    ReleaseAllRowViews();
    source->FileBuffer->CopyTo(*FileBuffer, int64_t(RowLength) * Height, 0);
  } else {
    int n = std::min(RowLength, source->RowLength), rows = std::min(Height, source->Height);
    for (int y = 0; y < rows; ++y) std::memcpy(GetRowAddress(y), source->GetRowAddress(y), size_t(n));
  }
}

void TIEBitmap::Assign(TIEBaseBitmap* src) {
  auto* source = dynamic_cast<TIEBitmap*>(src);
  if (!source || source == this) return;
  CopyWhole(source);
}

bool TIEBitmap::CopyWhole(TIEBitmap* source) {
  if (!source) return false;
  if (source == this) return true;  // already a copy of itself
  source->SyncWithTBitmap();
  TIEPixelFormat f = source->PixelFormat;
  if (Location == ieTBitmap && IEPlatformHeldFormat(f) != f) {
    // a platform bitmap cannot hold these: the copy is converted on the way
    TIEBitmap tmp;
    if (!tmp.CopyWhole(source)) return false;
    tmp.ConvertPixelFormat(IEPlatformHeldFormat(f));
    return tmp.PixelFormat == IEPlatformHeldFormat(f) && tmp.Width == source->Width &&
           tmp.Height == source->Height && CopyWhole(&tmp);
  }
  // a platform bitmap keeps its picture under an empty source (the view empties its own bitmap itself)
  if (Location == ieTBitmap && source->IsEmpty()) return false;
  const bool inPlace = Location == ieTBitmap && PlatformBitmapNotOwned && !PlatformImageExchanges();
  if (inPlace) return CopyIntoFixedPlatform(source);
  if (source->IsEmpty()) return AssignInPlace(source);
  // The copy is built aside and takes the place of the old image only once it is whole: storage that
  // cannot be had leaves the old image, pixels, palette and alpha, as it was.
  TIEBitmap aside;
  if (!CopyAside(source, aside)) return false;
  aside.IsAll255 = source->IsAll255;
  if (!IsAlpha && source->AlphaChannel) {
    if (!aside.CopyAlphaFrom(source)) return false;
  }
  aside.BlackWhiteMethod = source->BlackWhiteMethod;
  return TakeAside(aside);
}

bool TIEBitmap::CopyAlphaFrom(TIEBitmap* source) {
  if (IsAlpha) return false;
  // A missing channel starts with no pixels: an opaque fill would only be overwritten, and would
  // hold a second plane while the copy is made.
  std::unique_ptr<TIEBitmap> made(AlphaChannel ? nullptr : CreateAlphaBitmap(0, 0, Location));
  TIEBitmap* alpha = made ? made.get() : AlphaChannel;
  // copied aside too: a copy that found no storage leaves the channel as it was
  TIEBitmap aside;
  if (!alpha->CopyAside(source->AlphaChannel, aside)) return false;
  aside.IsAll255 = source->AlphaChannel->IsAll255;
  alpha->TakeAside(aside);
  if (made) AlphaChannel = made.release();
  return true;
}

bool TIEBitmap::CopyAside(TIEBitmap* source, TIEBitmap& aside, bool ownAlignment) {
  aside.MemoryThreshold = MemoryThreshold;
  aside.Location = Location;
  aside.IsAlpha = IsAlpha;
  aside.RowAlignment = ownAlignment ? RowAlignment : source->RowAlignment;
  aside.Width = source->Width;
  aside.Height = source->Height;
  aside.PixelFormat = source->PixelFormat;
  if (!aside.AllocateStorage()) return false;
  aside.RowCopyFrom(source);
  source->CopyPaletteTo(&aside);
  aside.ReallocPending = false;
  return source->PixelFormat != ie8p || !aside.Palette.empty();
}

bool TIEBitmap::TakeAside(TIEBitmap& aside) {
  const int target = aside.PaletteColorTarget;  // goes with the palette
  if (Location == ieTBitmap && PlatformBitmapNotOwned) {
    // the caller's platform bitmap stays the storage
    if (!TakePlatformImageFrom(aside)) return false;
    PaletteColorTarget = target;
    return true;
  }
  aside.MoveStorageTo(this);
  PaletteColorTarget = target;
  return true;
}

bool TIEBitmap::AssignInPlace(TIEBitmap* source) {
  const TIEPixelFormat f = source->PixelFormat;
  ReallocPending = true;
  if (Location != ieTBitmap || !PlatformBitmapNotOwned) FreeStorage(true);
  RowAlignment = source->RowAlignment;
  Width = source->Width;
  Height = source->Height;
  PixelFormat = f;
  bool whole = true;
  if (!source->IsEmpty()) {
    if (!AllocateStorage()) Width = Height = 0, whole = false;
  }
  ReallocPending = source->IsEmpty();
  IsAll255 = source->IsAll255;
  RowCopyFrom(source);
  if (!IsAlpha) {
    if (source->AlphaChannel) {
      TIEBitmap* alpha = GetAlphaChannel();
      whole = alpha && alpha->CopyWhole(source->AlphaChannel) && whole;
    } else {
      DiscardAlphaChannel(false);
    }
  }
  source->CopyPaletteTo(this);
  BlackWhiteMethod = source->BlackWhiteMethod;
  return whole;
}

bool TIEBitmap::CopyIntoFixedPlatform(TIEBitmap* source, bool keepAlpha) {
  // The pixels can only be copied over the old ones: everything that can be refused (the alpha
  // channel and palette, made aside; the platform bitmap's new size and format, had at once) comes
  // before the first of them changes, and the copy after it cannot fail.
  SyncWithTBitmap();
  const TIEPixelFormat f = source->PixelFormat;
  TIEPlatformPixelFormat pf;
  switch (f) {
    case ie1g: pf = iepf1bit; break;
    case ie8p: case ie8g: pf = iepf8bit; break;
    case ie24RGB: pf = iepf24bit; break;
    case ie32RGB: pf = iepf32bit; break;
    default: return false;  // converted by the caller to one the platform holds
  }
  if (IsAlpha || source->IsEmpty() || (f == ie8p && source->Palette.empty())) return false;
  const int64_t rowLength = IERowLength(source->Width, IEPixelFormatBitCount[f], 32);
  if (rowLength <= 0 || rowLength > INT32_MAX ||
      IEPhysicalMemory(false) / rowLength < int64_t(source->Height))
    return false;
  std::unique_ptr<TIEBitmap> alpha;
  std::vector<TIERGB> palette;
  TIEBitmap inMemory;
  TIEBitmap* pixels = source;
  try {
    TIEBitmap* from = keepAlpha ? AlphaChannel : source->AlphaChannel;
    if (from && !(keepAlpha && from->Width == source->Width && from->Height == source->Height)) {
      alpha.reset(CreateAlphaBitmap(0, 0, Location));
      TIEBitmap aside;
      if (!alpha->CopyAside(from, aside)) return false;
      aside.IsAll255 = from->IsAll255;
      alpha->TakeAside(aside);
      // one kept is brought to the new size
      if (keepAlpha && !FitAlpha(alpha.get(), source->Width, source->Height, Location)) return false;
    }
    palette = source->Palette;
    // rows of a temporary file are read through views the heap may refuse half way: read them here
    if (source->Location == ieTempFile) {
      inMemory.SetMemoryThreshold(INT64_MAX);
      inMemory.SetLocation(ieMemory);
      inMemory.Assign(source);
      if (inMemory.IsEmpty() || inMemory.Location != ieMemory || inMemory.Width != source->Width || inMemory.Height != source->Height)
        return false;
      pixels = &inMemory;
    }
    RowTable.reserve(size_t(source->Height));  // the row table rebuilt below takes no new memory
    if (!PlatformBitmap->Reshape(source->Width, source->Height, pf)) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (PlatformBitmap->GetWidth() != source->Width || PlatformBitmap->GetHeight() != source->Height ||
      PlatformBitmap->GetPixelFormat() != pf)
    return false;
  if (f == ie8g && !IESetGrayColorTable(PlatformBitmap)) return false;
  Width = source->Width;
  Height = source->Height;
  RowAlignment = 32;
  TakeFormatFields(f);
  BuildRowTable();
  ReallocPending = false;
  RowCopyFrom(pixels);
  Palette.swap(palette);
  PaletteColorTarget = Palette.empty() ? 256 : source->PaletteColorTarget;
  UpdateTBitmapPalette();
  IsAll255 = keepAlpha ? false : source->IsAll255;
  if (alpha || !keepAlpha) {
    delete AlphaChannel;
    AlphaChannel = alpha.release();
  }
  if (!keepAlpha) BlackWhiteMethod = source->BlackWhiteMethod;
  return true;
}

bool TIEBitmap::TakeImageFrom(TIEBitmap& result) {
  if (&result == this) return !IsEmpty();  // it holds that image already
  if (result.IsEmpty()) return false;
  const int w = result.GetImageWidth(), h = result.GetImageHeight();
  // Row views of a temporary file still to be written back (the last row a result was made through)
  // are written now, while this image is as it was: a full disk then refuses the taking, instead of
  // raising at some later read of this image or being lost when it goes.
  try {
    ReleaseViewsOf(result);
    ReleaseViewsOf(*this);
  } catch (const std::exception&) {
    return false;
  }
  // how this image turns to 1-bit is its own, not the working copy's
  const uint8_t blackWhite = BlackWhiteMethod;
  bool taken;
  if (PlatformImageExchanges()) {
    taken = TakePlatformImageFrom(result);
  } else if (Location == ieTBitmap) {
    taken = CopyWhole(&result) && Width == w && Height == h;
  } else {
    const bool alpha = IsAlpha;
    const int target = result.PaletteColorTarget;
    result.MoveStorageTo(this);
    IsAlpha = alpha;
    PaletteColorTarget = target;
    taken = true;
  }
  BlackWhiteMethod = blackWhite;
  return taken;
}

void TIEBitmap::ReleaseViewsOf(TIEBitmap& b) {
  b.ReleaseAllRowViews();
  if (b.AlphaChannel) b.AlphaChannel->ReleaseAllRowViews();
}

void TIEBitmap::CopyImageFrom(TIEBitmap* source) {
  if (!source || source == this || source->IsEmpty()) return;
  source->SyncWithTBitmap();
  TIEPixelFormat f = source->PixelFormat;
  if (Location == ieTBitmap && IEPlatformHeldFormat(f) != f) {
    TIEBitmap tmp;
    tmp.Assign(source);
    tmp.ConvertPixelFormat(IEPlatformHeldFormat(f));
    // a conversion that found no memory leaves the copy as it was: nothing is copied then
    if (tmp.PixelFormat == IEPlatformHeldFormat(f)) CopyImageFrom(&tmp);
    return;
  }
  if (Location == ieTBitmap && PlatformBitmapNotOwned && !PlatformImageExchanges()) {
    CopyIntoFixedPlatform(source, true);  // refused: the old picture stays
    return;
  }
  // built aside, as Assign does; the alpha channel stays, brought to the new size. Only the picture
  // is copied: the row alignment and the way to turn to 1 bit stay this image's own.
  TIEBitmap aside;
  if (!CopyAside(source, aside, true)) return;
  aside.BlackWhiteMethod = BlackWhiteMethod;
  std::unique_ptr<TIEBitmap> keepAlpha(DetachAlphaChannel());
  try {
    TakeAside(aside);
  } catch (const std::exception&) {
    AlphaChannel = keepAlpha.release();  // refused before anything moved
    throw;
  }
  delete AlphaChannel;
  AlphaChannel = keepAlpha.release();
  FitAlphaChannel();  // kept, at the new size
}

void TIEBitmap::SetPixelFormat(TIEPixelFormat format) {
  if (format != GetPixelFormat()) ConvertPixelFormat(format);
}

void TIEBitmap::ConvertPixelFormat(TIEPixelFormat format) {
  if (Location == ieTBitmap) {
    // converted through a memory copy; the platform bitmap then takes the result (a format it cannot
    // hold ends as the nearest one it can, IEPlatformHeldFormat)
    TIEBitmap tmp;
    tmp.Assign(this);
    tmp.ConvertPixelFormat(format);
    Assign(&tmp);
    return;
  }
  TIEBitmap tmp;
  MoveStorageTo(&tmp);
  TIEPixelFormat old = tmp.PixelFormat;
  Width = tmp.Width;
  Height = tmp.Height;
  PixelFormat = format;
  RowAlignment = tmp.RowAlignment;
  BlackWhiteMethod = tmp.BlackWhiteMethod;
  if (!AllocateStorage()) {
    Width = Height = 0;
    // no memory for the converted image: the old one stays, with its alpha channel
    if (old != ieNoFormat && !tmp.IsEmpty()) return TakeBackStorage(&tmp);
  }
  ReallocPending = false;
  if (old != ieNoFormat) {
    // rows that could not be converted (no memory on the way through ie24RGB, or for the alpha
    // channel's copy): the old image stays
    bool converted;
    try {
      converted = ConvertFrom(&tmp);
    } catch (const std::exception&) {
      converted = false;
    }
    if (!converted) return TakeBackStorage(&tmp);
    // the alpha channel comes back with the conversion; without one it is taken over here
    if (!AlphaChannel && tmp.AlphaChannel) AlphaChannel = tmp.DetachAlphaChannel();
  }
}

bool TIEBitmap::ConvertFrom(TIEBitmap* source) {
  if (!source) return false;
  if (source == this) return Location != ieTBitmap && PixelFormat != ieNoFormat;  // nothing to convert
  source->SyncWithTBitmap();
  if (Location == ieTBitmap || source->Width != Width || source->Height != Height || source->PixelFormat == ieNoFormat)
    return false;
  TIEPixelFormat sf = source->PixelFormat, df = PixelFormat;
  // CMYK colours through the built-in profiles take one road for the whole picture, whether its rows
  // are converted at once, a row per call or a pixel per call
  // (opened only then: other conversions need nothing of the thread's state)
  std::optional<TIEICCPicture> picture;
  if (sf == ieCMYK || df == ieCMYK) picture.emplace(int64_t(Width) * Height);
  if (sf == df) {
    RowCopyFrom(source);
    source->CopyPaletteTo(this);
  } else if (!HasDirectRule(sf, df)) {
    // through ie24RGB on a copy: the caller's source keeps its format and pixels
    TIEBitmap mid;
    mid.MemoryThreshold = MemoryThreshold;
    mid.Location = Location;
    mid.BlackWhiteMethod = BlackWhiteMethod;
    if (!mid.Allocate(Width, Height, ie24RGB) || !mid.ConvertFrom(source)) return false;
    mid.DiscardAlphaChannel(false);
    if (!ConvertFrom(&mid)) return false;
  } else if (df == ie1g && BlackWhiteMethod != 0) {
    IEConversionServices.ThresholdTo1Bit(source, this, -1);
  } else if (sf == ie24RGB && df == ie8p) {
    IEConversionServices.QuantizeToPalette(source, this, PaletteColorTarget);
  } else {
    if (df == ie8p) {
      if (sf == ie1g) {
        SetPaletteEntry(0, IEMakeRGB(0, 0, 0));
        SetPaletteEntry(1, IEMakeRGB(255, 255, 255));
      } else {
        SetGreyPalette(this);
      }
    }
    TIEScopedRowAccess read(source, iraRead), write(this, iraWrite);
    const int w = Width;
    const double rangeSpan = InputRangeHigh - InputRangeLow;
    const int rows = CMYKRowsAtOnce(source, this) ? 0 : Height;
    // the last Lab value converted and its colour: runs of one value (flat areas, a one-pixel column)
    // skip the powers of the conversion, which cost the most of a Lab picture's conversion
    uint32_t lastLab = UINT32_MAX;
    TIERGB lastLabColour{};
    for (int y = 0; y < rows; ++y) {
      const uint8_t* s = source->GetRowAddress(y);
      uint8_t* d = GetRowAddress(y);
      if (FastRow(sf, df, s, d, w)) continue;
      if (df == ie1g) {  // ordered dither (BlackWhiteMethod 0)
        std::memset(d, 0, size_t(RowLength));
        for (int x = 0; x < w; ++x)
          if (kBayer8[(x & 7) * 8 + (y & 7)] < DitherLevel(sf, s, x, source)) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        continue;
      }
      switch (sf) {
        case ie1g:
          for (int x = 0; x < w; ++x) {
            bool b = Bit(s, x);
            switch (df) {
              case ie8p: d[x] = b ? 1 : 0; break;
              case ie16g: Wr16(d + 2 * x, b ? 65535 : 0); break;
              case ie32f: WrF(d + 4 * x, b ? 1.0f : 0.0f); break;
              case ieRGB48: for (int k = 0; k < 3; ++k) Wr16(d + 6 * x + 2 * k, b ? 65535 : 0); break;
              default: PutGrey(df, d, x, b ? 255 : 0); break;
            }
          }
          break;
        case ie8p:
          for (int x = 0; x < w; ++x) {
            TIERGB p = source->GetPaletteEntry(s[x]);
            PutColour(df, d, x, p.r, p.g, p.b);
          }
          break;
        case ie8g:
          if (df == ie8p) {
            std::memcpy(d, s, size_t(w));
          } else if (df == ie16g) {
            for (int x = 0; x < w; ++x) Wr16(d + 2 * x, uint16_t(s[x] * 257));
          } else if (df == ie32f) {
            for (int x = 0; x < w; ++x) WrF(d + 4 * x, float(s[x] / 255.0));
          } else {
            for (int x = 0; x < w; ++x) PutGrey(df, d, x, s[x]);
          }
          break;
        case ie16g:
          for (int x = 0; x < w; ++x) {
            uint16_t v = Rd16(s + 2 * x);
            switch (df) {
              case ie8p: case ie8g: d[x] = uint8_t(v >> 8); break;
              case ie32f: WrF(d + 4 * x, float(v / 65535.0)); break;
              case ieRGB48: for (int k = 0; k < 3; ++k) Wr16(d + 6 * x + 2 * k, v); break;
              case ie24RGB:
                if (rangeSpan != 0) {
                  int lo = int(InputRangeLow), hi = int(InputRangeHigh);
                  int sv = v;
                  if (sv <= lo) sv = lo;
                  if (sv >= hi) sv = hi;
                  int c = IEClampToByte(int((sv - lo) / rangeSpan * 255));
                  PutGrey(df, d, x, c);
                } else {
                  PutGrey(df, d, x, v >> 8);
                }
                break;
              default: PutGrey(df, d, x, v >> 8); break;
            }
          }
          break;
        case ie24RGB:
          for (int x = 0; x < w; ++x) PutColour(df, d, x, s[3 * x + 2], s[3 * x + 1], s[3 * x]);
          break;
        case ie32f:
          for (int x = 0; x < w; ++x) {
            float v = RdF(s + 4 * x);
            switch (df) {
              case ie16g: Wr16(d + 2 * x, uint16_t(FloatTo(v, 65535))); break;
              case ieRGB48: for (int k = 0; k < 3; ++k) Wr16(d + 6 * x + 2 * k, uint16_t(FloatTo(v, 65535))); break;
              case ie8p: d[x] = uint8_t(FloatTo(v, 255)); break;
              default: PutGrey(df, d, x, int(FloatTo(v, 255))); break;
            }
          }
          break;
        case ieRGB48:
          for (int x = 0; x < w; ++x) {
            int r = Rd16(s + 6 * x), g = Rd16(s + 6 * x + 2), b = Rd16(s + 6 * x + 4);
            switch (df) {
              case ie16g: Wr16(d + 2 * x, uint16_t((int64_t(r) * 212 + int64_t(g) * 713 + int64_t(b) * 75) / 1000)); break;
              case ie32f: WrF(d + 4 * x, GreyF(r / 256.0, g / 256.0, b / 256.0)); break;
              default: PutColour(df, d, x, r >> 8, g >> 8, b >> 8); break;
            }
          }
          break;
        case ieCMYK:
          for (int x = 0; x < w; ++x) {
            TIERGB c;
            IEConversionServices.CMYKToRGB(Rd32(s + 4 * x), c);
            PutColour(df, d, x, c.r, c.g, c.b);
          }
          break;
        case ieCIELab:
          for (int x = 0; x < w; ++x) {
            const uint32_t key = uint32_t(s[3 * x]) | uint32_t(s[3 * x + 1]) << 8 | uint32_t(s[3 * x + 2]) << 16;
            if (key != lastLab) {
              TIECIELab lab;
              std::memcpy(&lab, s + 3 * x, 3);
              IECIELabToRGB(lastLabColour, lab);
              lastLab = key;
            }
            const TIERGB& c = lastLabColour;
            PutColour(df, d, x, c.r, c.g, c.b);
          }
          break;
        case ie32RGB:
          for (int x = 0; x < w; ++x) PutColour(df, d, x, s[4 * x + 2], s[4 * x + 1], s[4 * x]);
          break;
        default: break;
      }
    }
  }
  if (source->AlphaChannel && !IsAlpha && !CopyAlphaFrom(source)) return false;
  UpdateTBitmapPalette();
  return true;
}

void TIEBitmap::TakeFromDIB(TIEDibbitmap* source) {
  if (!source || !source->GetBits()) return;
  TIEPixelFormat f = source->GetPixelFormat();
  if (f == ieNoFormat) return;
  ReallocPending = true;
  if (!Allocate(source->GetImageWidth(), source->GetImageHeight(), f)) return;
  TIEScopedRowAccess write(this, iraWrite);
  int n = std::min(RowLength, source->GetRowLength());
  for (int y = 0; y < Height; ++y) std::memcpy(GetRowAddress(y), source->GetRowAddress(y), size_t(n));
}

void TIEBitmap::AssignTBitmap(TIEPlatformBitmap* source) {
  if (!source) return;
  // through a memory copy, so the caller's bitmap keeps its format; and a platform bitmap of this
  // image's own (its alpha channel's among them), which the storage freed below takes with it, is read
  // whole before
  if (Location == ieTBitmap || source == PlatformBitmap || (AlphaChannel && source == AlphaChannel->PlatformBitmap)) {
    TIEBitmap tmp;
    tmp.AssignTBitmap(source);
    if (!tmp.IsEmpty()) Assign(&tmp);
    return;
  }
  const TIEPlatformPixelFormat pf = source->GetPixelFormat();
  const int w = source->GetWidth(), h = source->GetHeight();
  RGBQUAD table[256];
  const int tn = source->GetColorTable(table, 256);
  bool mono = pf == iepf1bit &&
              (tn < 2 || (table[0].rgbRed == 0 && table[0].rgbGreen == 0 && table[0].rgbBlue == 0 &&
                          table[1].rgbRed == 255 && table[1].rgbGreen == 255 && table[1].rgbBlue == 255));
  TIEPixelFormat f;
  switch (pf) {
    case iepf1bit: f = mono ? ie1g : ie8p; break;
    case iepf4bit: case iepf8bit: f = ie8p; break;
    case iepf15bit: case iepf16bit: case iepf24bit: f = ie24RGB; break;
    case iepf32bit: f = ie32RGB; break;
    default: return;
  }
  ReallocPending = true;
  if (!Allocate(w, h, f)) return;
  if (f == ie8p)
    for (int i = 0; i < tn; ++i) Palette[i] = TIERGB{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
  const int srcRowLength = int(IERowLength(w, IEPlatformFormatBitCount(pf), 32));
  TIEScopedRowAccess write(this, iraWrite);
  for (int y = 0; y < Height; ++y) {
    const uint8_t* s = source->ScanLine(y);
    uint8_t* d = GetRowAddress(y);
    switch (pf) {
      case iepf1bit:
        if (mono) std::memcpy(d, s, size_t(std::min(RowLength, srcRowLength)));
        else for (int x = 0; x < w; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
        break;
      case iepf4bit: IEExpand4BitRow(s, d, w); break;
      case iepf15bit:
      case iepf16bit: IEExpand16BitRow(s, d, w, pf == iepf16bit); break;
      default: std::memcpy(d, s, size_t(std::min(RowLength, srcRowLength))); break;
    }
  }
  IsAll255 = false;
}

void TIEBitmap::CopyFromMask(TIEMask* mask) {
  if (!mask) {
    Fill(255);
    return;
  }
  if (mask->MaskBitDepth != 1 && mask->MaskBitDepth != 8) return;
  if (!Allocate(mask->Width, mask->Height, mask->MaskBitDepth == 1 ? ie1g : ie8g)) return;
  int bytes = std::min(GetRowLength(), mask->RowLength);
  for (int y = 0; y < Height; ++y) std::memcpy(GetRowAddress(y), mask->GetRowAddress(y), size_t(bytes));
  IsAll255 = mask->AllSet();
}

bool TIEBitmap::CopyToMask(TIEMask* mask) {
  if (!mask) return false;
  TIEPixelFormat f = GetPixelFormat();
  if (f != ie1g && f != ie8g) return false;
  if (!mask->Allocate(Width, Height, f == ie1g ? 1 : 8)) return false;
  int bytes = std::min(RowLength, mask->RowLength);
  for (int y = 0; y < Height; ++y) std::memcpy(mask->GetRowAddress(y), GetRowAddress(y), size_t(bytes));
  // the rows, not IsAll255 (which a client may have left stale), decide the all-set flag and the box
  mask->CheckAllSet();
  mask->RecomputeBoundingBox();
  return true;
}

// TIEBitmap: data model, storage rules, row addressing, palette and alpha channel.
#include "iebitmap.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "ieutils.h"
#include "vodevovur.h"

namespace {

// Rows of the single memory block start on this boundary; the block is over-allocated by twice it.
constexpr uintptr_t kRowBlockAlign = 64;
constexpr uint64_t kRowBlockSlack = 128;
// Row segments smaller than this are not tried beyond the first attempt with four segments.
constexpr uint64_t kMinSegmentBytes = 10485760;

const char* PlatformFormatMessage(TIEPixelFormat f) {
  switch (f) {
    case ie32f: return "ie32f pixel format not allowed when Location=ieTBitmap Please set TImageryView.LegacyBitmap=false.";
    case ieCMYK: return "ieCMYK pixel format not allowed when Location=ieTBitmap. Please set TImageryView.LegacyBitmap=false.";
    case ieRGB48: return "ieRGB48 pixel format not allowed when Location=ieTBitmap Please set TImageryView.LegacyBitmap=false.";
    case ieCIELab: return "ieCIELab pixel format not allowed when Location=ieTBitmap Please set TImageryView.LegacyBitmap=false.";
    default: return nullptr;
  }
}

}  // namespace

// False when the platform kept another table (a refused reload): the bitmap would read as paletted.
bool IESetGrayColorTable(TIEPlatformBitmap* pb) {
  RGBQUAD t[256];
  for (int i = 0; i < 256; ++i) t[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
  pb->SetColorTable(t, 256);
  RGBQUAD got[256];
  if (pb->GetColorTable(got, 256) != 256) return false;
  for (int i = 0; i < 256; ++i)
    if (got[i].rgbRed != i || got[i].rgbGreen != i || got[i].rgbBlue != i) return false;
  return true;
}

TIEBitmap::TIEBitmap() : FileBuffer(new TIEFileBuffer()), MemoryThreshold(IEEffectiveMemoryThreshold()) {}

TIEBitmap::TIEBitmap(int width, int height, TIEPixelFormat format) : TIEBitmap() {
  Allocate(width, height, format);
}

TIEBitmap::~TIEBitmap() {
  try {
    FreeStorage(true);
  } catch (...) {
    // a temporary-file write-back that fails while the image goes away loses nothing anyone reads
  }
}

void TIEBitmap::TakeFormatFields(TIEPixelFormat f) {
  PixelFormat = f;
  BitCount = IEPixelFormatBitCount[f];
  ChannelCount = IEPixelFormatChannelCount[f];
  int64_t rl = IERowLength(Width, BitCount, RowAlignment);
  RowLength = rl > 0 && rl <= INT32_MAX ? int(rl) : 0;
}

int TIEBitmap::GetBitCount() { SyncWithTBitmap(); return BitCount; }
int TIEBitmap::GetImageHeight() { SyncWithTBitmap(); return Height; }
int TIEBitmap::GetImageWidth() { SyncWithTBitmap(); return Width; }
TIEPixelFormat TIEBitmap::GetPixelFormat() { SyncWithTBitmap(); return PixelFormat; }
int TIEBitmap::GetRowLength() { SyncWithTBitmap(); return RowLength; }
int TIEBitmap::GetChannelCount() { SyncWithTBitmap(); return ChannelCount; }

bool TIEBitmap::Allocate(int width, int height, TIEPixelFormat format) {
  if (!ReallocPending && width == Width && height == Height && format == PixelFormat) return true;
  if (!PlatformBitmapNotOwned) {
    FreeStorage(true);
  } else {
    delete AlphaChannel;
    AlphaChannel = nullptr;
  }
  Width = width;
  Height = height;
  PixelFormat = format;
  bool ok = AllocateStorage();
  if (!ok) Width = Height = 0;
  ReallocPending = false;
  return ok;
}

bool TIEBitmap::AllocateStorage() {
  if (Width < 1 || Height < 1 || PixelFormat == ieNoFormat || !IEIsValidPixelFormat(PixelFormat)) return false;
  if (PixelFormat == ie8p) {
    // cleared, so that entries nobody set never reach a file as stale memory
    try {
      Palette.assign(256, TIERGB{0, 0, 0});
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  TakeFormatFields(PixelFormat);
  if (RowLength == 0) return false;
  uint64_t size = uint64_t(RowLength) * uint64_t(Height);
  if (Location == ieTempFile && int64_t(size) < MemoryThreshold) Location = ieMemory;
  if (Location == ieMemory && int64_t(size) > MemoryThreshold) Location = ieTempFile;
  if (Location == ieTempFile && !AllocateTempFile(size)) Location = ieMemory;
  if (Location == ieMemory) {
    if (!AllocateAlignedBlock(size) && !AllocateRowSegments()) {
      if (!IETempFileFallback) return false;
      Location = ieTempFile;
      if (!AllocateTempFile(size)) return false;
    }
  }
  if (Location == ieTBitmap && !AllocatePlatformBitmap(size)) return false;
  IsAll255 = false;
  return true;
}

bool TIEBitmap::AllocateAlignedBlock(uint64_t size) {
  if (size > UINT64_MAX - kRowBlockSlack || size + kRowBlockSlack > SIZE_MAX) return false;
  RawBlock = IEAutoAlloc(size + kRowBlockSlack);
  if (!RawBlock) return false;
  // large blocks come zero-filled from global memory; small heap blocks are cleared here, so no stale
  // memory reaches a file through rows a reader or writer leaves untouched
  if (IEAutoAllocOrigin(RawBlock) == 0) std::memset(RawBlock, 0, size_t(size + kRowBlockSlack));
  uintptr_t p = reinterpret_cast<uintptr_t>(RawBlock);
  AlignedBlock = reinterpret_cast<uint8_t*>((p + kRowBlockAlign - 1) & ~(kRowBlockAlign - 1));
  return true;
}

bool TIEBitmap::AllocateRowSegments() {
  if (!IERowSegmentFallback) return false;
  for (int n = 4;;) {
    int rowsPer = (Height + n - 1) / n;
    uint64_t bytes = uint64_t(rowsPer) * uint64_t(RowLength);
    if (bytes < kMinSegmentBytes && n > 4) return false;
    std::vector<void*> segs;
    // room for every segment first: a list that grew while the segments were being had could be
    // refused its memory between a segment and the list, and lose those already had
    try {
      segs.reserve(size_t(n));
    } catch (const std::bad_alloc&) {
      return false;
    }
    bool all = bytes <= SIZE_MAX;
    for (int i = 0; all && i < n; ++i) {
      void* s = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, SIZE_T(bytes));
      if (!s) all = false; else segs.push_back(s);
    }
    if (all) {
      Segments = std::move(segs);
      SegmentCount = n;
      RowsPerSegment = rowsPer;
      return true;
    }
    for (void* s : segs) GlobalFree(s);
    n *= 2;
    if (n >= Height) return false;
  }
}

bool TIEBitmap::AllocateTempFile(uint64_t size) {
  return FileBuffer->AllocateFile("IMG", true, int64_t(size));
}

bool TIEBitmap::AllocatePlatformBitmap(uint64_t size) {
  if (uint64_t(IEPhysicalMemory(false)) < size) return false;
  // the platform bitmap's rows are padded to 32 bits whatever alignment was asked for
  RowAlignment = 32;
  TakeFormatFields(PixelFormat);
  try {
    if (!PlatformBitmap) {
      PlatformBitmap = new TIETBitmapAdapter();
      PlatformBitmapNotOwned = false;
    }
    PlatformBitmap->SetSize(1, 1);
    PlatformBitmap->SetPixelFormat(iepfDevice);
    TIEPlatformPixelFormat pf;
    switch (PixelFormat) {
      case ie1g: pf = iepf1bit; break;
      case ie8p: pf = iepf8bit; break;
      case ie8g: pf = iepf8bit; break;
      case ie16g: pf = iepf8bit; TakeFormatFields(ie8g); break;
      case ie24RGB: pf = iepf24bit; break;
      case ie32RGB: pf = iepf32bit; break;
      default: throw std::runtime_error(PlatformFormatMessage(PixelFormat));
    }
    if (!PlatformBitmap->SetPixelFormat(pf) || !PlatformBitmap->SetSize(Width, Height))
      throw std::runtime_error("platform bitmap allocation failed");
    if (PixelFormat == ie8g && !IESetGrayColorTable(PlatformBitmap))
      throw std::runtime_error("platform bitmap allocation failed");
    BuildRowTable();
    // the user-interface bitmap starts white; new storage starts cleared at every location
    for (int y = 0; y < Height; ++y)
      if (RowTable[y]) std::memset(RowTable[y], 0, size_t(RowLength));
    return true;
  } catch (const std::exception&) {
    // the messages are raised and caught here: they never reach the caller; a bitmap of our own is
    // dropped, and one we were given is left empty, so that the queries do not re-derive from it a
    // size whose pixels were never made (a resize can succeed and what follows it fail)
    if (!PlatformBitmapNotOwned) {
      delete PlatformBitmap;
      PlatformBitmap = nullptr;
    } else {
      PlatformBitmap->SetSize(0, 0);
    }
    RowTable.clear();
    return false;
  }
}

void TIEBitmap::BuildRowTable() {
  RowTable.assign(size_t(std::max(Height, 0)), nullptr);
  if (!PlatformBitmap) return;
  for (int y = 0; y < Height; ++y) RowTable[y] = PlatformBitmap->ScanLine(y);
}

void TIEBitmap::SyncWithTBitmap() {
  if (Location != ieTBitmap || !PlatformBitmap) return;
  // a format whose rows this bitmap does not address, set behind its back, is converted first; one
  // the platform refuses to convert leaves the image empty rather than read with the wrong rows
  if (!IEMakeAddressablePlatformBitmap(PlatformBitmap)) {
    Width = Height = 0;
    TakeFormatFields(PixelFormat);
    RowTable.clear();
    FitAlphaChannel();
    return;
  }
  TIEPixelFormat f;
  RGBQUAD table[256];
  int tn = 0;
  switch (PlatformBitmap->GetPixelFormat()) {
    case iepf1bit: f = ie1g; break;
    case iepf8bit: {
      tn = PlatformBitmap->GetColorTable(table, 256);
      bool grey = true;
      for (int i = 0; i < tn && grey; ++i)
        grey = table[i].rgbRed == i && table[i].rgbGreen == i && table[i].rgbBlue == i;
      f = (IsAlpha || grey) ? ie8g : ie8p;
      break;
    }
    case iepf32bit: f = ie32RGB; break;
    default: f = ie24RGB; break;
  }
  int w = PlatformBitmap->GetWidth(), h = PlatformBitmap->GetHeight();
  if (w != Width || h != Height || f != PixelFormat) {
    Width = w;
    Height = h;
    TakeFormatFields(f);
    FitAlphaChannel();
    BuildRowTable();
  } else if (Height > 0 && !RowTable.empty() && PlatformBitmap->ScanLine(0) != RowTable[0]) {
    BuildRowTable();
  }
  if (f == ie8p) {
    if (Palette.size() != 256) Palette.assign(256, TIERGB{0, 0, 0});
    for (int i = 0; i < tn; ++i) Palette[i] = TIERGB{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
  }
}

uint8_t* TIEBitmap::GetRowAddress(int y) {
  switch (Location) {
    case ieMemory:
      if (SegmentCount == 0) return AlignedBlock + size_t(RowLength) * size_t(Height - 1 - y);
      return static_cast<uint8_t*>(Segments[y / RowsPerSegment]) + size_t(y % RowsPerSegment) * RowLength;
    case ieTempFile:
      ReleaseCurrentRowView();
      CurrentRowView = FileBuffer->MapView(RowAccess, RowLength, int64_t(y) * RowLength);
      return CurrentRowView;
    case ieTBitmap:
      return RowTable[y];
  }
  return nullptr;
}

uint8_t* TIEBitmap::AcquireRow(int y) {
  if (Location != ieTempFile) return GetRowAddress(y);
  ReleaseCurrentRowView();
  // room first: a view mapped and then not listed would never be written back
  AcquiredViews.reserve(AcquiredViews.size() + 1);
  uint8_t* v = FileBuffer->MapView(RowAccess, RowLength, int64_t(y) * RowLength);
  AcquiredViews.emplace_back(y, v);
  return v;
}

void TIEBitmap::CopyRows(int first, int count, uint8_t* dst) {
  const size_t rowBytes = size_t(RowLength);
  if (Location != ieTempFile) {
    for (int k = 0; k < count; ++k) std::memcpy(dst + size_t(k) * rowBytes, GetRowAddress(first + k), rowBytes);
    return;
  }
  ReleaseCurrentRowView();
  FileBuffer->Read(int64_t(first) * RowLength, dst, int64_t(count) * RowLength);
}

void TIEBitmap::ReleaseRow(int y) {
  if (Location != ieTempFile) return;
  for (size_t i = 0; i < AcquiredViews.size(); ++i) {
    if (AcquiredViews[i].first == y) {
      FileBuffer->ReleaseView(AcquiredViews[i].second);  // kept, and listed, when its write-back fails
      AcquiredViews.erase(AcquiredViews.begin() + i);
      return;
    }
  }
}

// A write-back that fails (a full disk) keeps the view and its bytes, and this pointer to it: the
// next release tries again, and the row the caller was given stays valid meanwhile.
void TIEBitmap::ReleaseCurrentRowView() {
  if (!CurrentRowView) return;
  FileBuffer->ReleaseView(CurrentRowView);
  CurrentRowView = nullptr;
}

void TIEBitmap::ReleaseAllRowViews() {
  ReleaseCurrentRowView();
  while (!AcquiredViews.empty()) {
    FileBuffer->ReleaseView(AcquiredViews.back().second);
    AcquiredViews.pop_back();
  }
}

void TIEBitmap::FreeStorage(bool withAlpha) {
  // the one step that can raise (a write-back refused by a full disk) comes first: the image is then
  // still whole, alpha channel and palette with it
  ReleaseAllRowViews();
  if (withAlpha) {
    delete AlphaChannel;
    AlphaChannel = nullptr;
  }
  Palette.clear();
  Palette.shrink_to_fit();
  FileBuffer->Close();
  if (RawBlock) IEAutoFree(RawBlock);
  RawBlock = nullptr;
  AlignedBlock = nullptr;
  if (PlatformBitmap && !PlatformBitmapNotOwned) delete PlatformBitmap;
  PlatformBitmap = nullptr;
  RowTable.clear();
  for (void* s : Segments) GlobalFree(s);
  Segments.clear();
  SegmentCount = RowsPerSegment = 0;
  Width = Height = RowLength = BitCount = ChannelCount = 0;
  IsAll255 = false;
  PlatformBitmapNotOwned = false;
}

bool TIEBitmap::AttachTBitmap(TIEPlatformBitmap* bitmap, bool freeFirst) {
  if (freeFirst) FreeStorage(true);
  if (!bitmap) return true;
  // 4-, 15- and 16-bit and device rows are not what any format of this bitmap addresses: the
  // bitmap is converted to one that is, or refused
  if (!IEMakeAddressablePlatformBitmap(bitmap)) return false;
  TIEPlatformPixelFormat pf = bitmap->GetPixelFormat();
  TIEPixelFormat cls = pf == iepf1bit ? ie1g : pf == iepf8bit ? ie8p : pf == iepf32bit ? ie32RGB : ie24RGB;
  if (bitmap == PlatformBitmap && bitmap->GetWidth() == Width && bitmap->GetHeight() == Height && cls == PixelFormat)
    return true;
  if (PlatformBitmap && PlatformBitmap != bitmap && !PlatformBitmapNotOwned) delete PlatformBitmap;
  RowAlignment = 32;
  Location = ieTBitmap;
  PlatformBitmapNotOwned = true;
  PlatformBitmap = bitmap;
  // the size and format are derived from the bitmap now, not at the next query: the row length
  // must never describe rows of another depth
  Width = Height = -1;
  SyncWithTBitmap();
  return true;
}

TIERGB TIEBitmap::GetPaletteEntry(int i) {
  if (i >= 0 && i < int(Palette.size())) return Palette[i];
  return TIERGB{0, 0, 0};
}

void TIEBitmap::SetPaletteEntry(int i, TIERGB c) {
  if (i < 0 || i >= int(Palette.size())) return;
  Palette[i] = c;
  UpdateTBitmapPalette();
}

void TIEBitmap::UpdateTBitmapPalette() {
  if (Location != ieTBitmap || !PlatformBitmap || Palette.empty()) return;
  RGBQUAD t[256];
  int n = std::min<int>(int(Palette.size()), 256);
  for (int i = 0; i < n; ++i) t[i] = RGBQUAD{Palette[i].b, Palette[i].g, Palette[i].r, 0};
  PlatformBitmap->SetColorTable(t, n);
  BuildRowTable();  // a new colour table may have moved the platform bitmap's rows
}

void TIEBitmap::CopyPaletteTo(TIEBaseBitmap* dest) {
  auto* d = dynamic_cast<TIEBitmap*>(dest);
  if (!d || d == this) return;
  d->Palette.clear();
  d->PaletteColorTarget = 256;
  if (!Palette.empty()) {
    d->Palette = Palette;
    d->PaletteColorTarget = PaletteColorTarget;
    d->UpdateTBitmapPalette();
  }
}

TIEBitmap* TIEBitmap::CreateAlphaBitmap(int width, int height, TIELocation ownerLocation) {
  std::unique_ptr<TIEBitmap> a(new TIEBitmap());  // not left behind when the fill raises
  a->IsAlpha = true;
  a->Location = ownerLocation == ieTBitmap ? ieMemory : ownerLocation;
  // a channel with no storage for a picture that has pixels is not made: attached, it would read
  // as present while its rows lead nowhere
  if (!a->Allocate(width, height, ie8g) && width > 0 && height > 0) return nullptr;
  a->Fill(255);
  return a.release();
}

TIEBitmap* TIEBitmap::GetAlphaChannel() {
  if (IsAlpha) return AlphaChannel;
  // nullptr when the memory for it is refused; the next call tries again
  if (!AlphaChannel) AlphaChannel = CreateAlphaBitmap(Width, Height, Location);
  return AlphaChannel;
}

bool TIEBitmap::FitAlpha(TIEBitmap* alpha, int width, int height, TIELocation ownerLocation) {
  if (alpha->GetImageWidth() == width && alpha->GetImageHeight() == height && alpha->GetPixelFormat() == ie8g)
    return true;
  // Every reader of the alpha channel walks it with the image's geometry: one of another size or
  // depth is brought to the image's, keeping what overlaps and making the rest opaque.
  std::unique_ptr<TIEBitmap> fitted(CreateAlphaBitmap(width, height, ownerLocation));
  if (!fitted || fitted->IsEmpty()) return false;
  if (!alpha->IsEmpty()) {
    if (alpha->GetPixelFormat() != ie8g) alpha->ConvertPixelFormat(ie8g);
    if (alpha->GetPixelFormat() == ie8g) {
      const int w = std::min(width, alpha->GetImageWidth()), h = std::min(height, alpha->GetImageHeight());
      TIEScopedRowAccess read(alpha, iraRead);
      for (int y = 0; y < h; ++y) std::memcpy(fitted->GetRowAddress(y), alpha->GetRowAddress(y), size_t(w));
      fitted->IsAll255 = false;
    }
  }
  const bool all255 = fitted->IsAll255;
  fitted->MoveStorageTo(alpha);
  alpha->IsAll255 = all255;
  return true;
}

void TIEBitmap::FitAlphaChannel() {
  if (!AlphaChannel || IsAlpha) return;
  // an image without pixels keeps no alpha; one there is no memory to fit is dropped, never kept at
  // a size its readers would walk past
  if (IsEmpty() || !FitAlpha(AlphaChannel, Width, Height, Location)) {
    delete AlphaChannel;
    AlphaChannel = nullptr;
  }
}

TIEBitmap* TIEBitmap::AttachAlphaChannel(TIEBitmap* alpha) {
  TIEBitmap* previous = AlphaChannel;
  if (alpha && alpha != previous && !IsAlpha && !IsEmpty() && !FitAlpha(alpha, Width, Height, Location)) {
    delete alpha;  // refused: no memory for a channel of the right size
    alpha = nullptr;
  }
  AlphaChannel = alpha;
  if (alpha) alpha->IsAlpha = true;
  return previous == alpha ? nullptr : previous;
}

TIEBitmap* TIEBitmap::DetachAlphaChannel() {
  TIEBitmap* a = AlphaChannel;
  AlphaChannel = nullptr;
  return a;
}

void TIEBitmap::DiscardAlphaChannel(bool blend, TColor background) {
  if (IsAlpha || !AlphaChannel) return;
  // an attached alpha channel of another size is dropped without blending rather than read past
  if (blend && PixelFormat == ie24RGB && AlphaChannel->Width == Width && AlphaChannel->Height == Height &&
      AlphaChannel->PixelFormat == ie8g) {
    TIERGB bg = IEColorToRGB(background);
    const int c[3] = {bg.b, bg.g, bg.r};
    std::vector<uint8_t> arow(size_t(AlphaChannel->RowLength));
    TIEScopedRowAccess readWrite(this, iraRead | iraWrite);
    for (int y = 0; y < Height; ++y) {
      std::memcpy(arow.data(), AlphaChannel->GetRowAddress(y), arow.size());
      uint8_t* p = GetRowAddress(y);
      for (int x = 0; x < Width; ++x) {
        // c + (p - c) x a / 255, rounded to nearest: alpha 255 keeps the colour exactly and alpha 0
        // gives the background (dividing by 256 would turn opaque white over black into 254)
        int a = arow[x];
        for (int k = 0; k < 3; ++k) {
          int d = (int(p[3 * x + k]) - c[k]) * a;
          int q = d >= 0 ? (d + 127) / 255 : -((-d + 127) / 255);
          p[3 * x + k] = uint8_t(c[k] + q);
        }
      }
    }
  }
  delete AlphaChannel;
  AlphaChannel = nullptr;
}

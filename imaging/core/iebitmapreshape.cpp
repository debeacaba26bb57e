// TIEBitmap: moving the storage, relocation, row alignment, size changes and canvas resizing.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "iebitmap.h"
#include "uigraphics.h"

void TIEBitmap::MoveStorageTo(TIEBitmap* t) {
  if (!t || t == this) return;
  // Nothing is allocated here: the only step that can raise is the write-back of t's row views in
  // FreeStorage, before any field moves. This bitmap is left t's file buffer, closed by then.
  t->FreeStorage(true);
  t->Width = Width;
  t->Height = Height;
  t->BitCount = BitCount;
  t->ChannelCount = ChannelCount;
  t->CurrentRowView = CurrentRowView;
  t->RowLength = RowLength;
  t->PixelFormat = PixelFormat;
  t->Palette.swap(Palette);
  t->AlphaChannel = AlphaChannel;
  t->IsAlpha = IsAlpha;
  t->AlignedBlock = AlignedBlock;
  t->RawBlock = RawBlock;
  t->PlatformBitmap = PlatformBitmap;
  t->Location = Location;
  t->IsAll255 = IsAll255;
  t->PlatformBitmapNotOwned = PlatformBitmapNotOwned;
  t->RowTable.swap(RowTable);
  t->SegmentCount = SegmentCount;
  t->RowsPerSegment = RowsPerSegment;
  t->Segments.swap(Segments);
  t->FileBuffer.swap(FileBuffer);
  t->AcquiredViews.swap(AcquiredViews);
  t->BlackWhiteMethod = BlackWhiteMethod;
  t->RowAlignment = RowAlignment;
  t->ReallocPending = ReallocPending;

  AcquiredViews.clear();
  RowTable.clear();
  Segments.clear();
  Palette.clear();
  Width = Height = BitCount = ChannelCount = RowLength = 0;
  SegmentCount = RowsPerSegment = 0;
  CurrentRowView = nullptr;
  PixelFormat = ieNoFormat;
  AlphaChannel = nullptr;
  AlignedBlock = nullptr;
  RawBlock = nullptr;
  PlatformBitmap = nullptr;
  IsAll255 = false;
  PlatformBitmapNotOwned = false;
  ReallocPending = true;
}

// Copies every row that both have from `source` (the smaller row length); the bytes of this bitmap
// beyond the source's rows and row length are cleared, so a grown image holds no stale memory.
void TIEBitmap::CopyRowsFrom(TIEBitmap* source) {
  TIEScopedRowAccess read(source, iraRead), write(this, iraWrite);
  int n = std::min(RowLength, source->RowLength), rows = std::min(Height, source->Height);
  for (int y = 0; y < Height; ++y) {
    uint8_t* d = GetRowAddress(y);
    if (y < rows) {
      std::memcpy(d, source->GetRowAddress(y), size_t(n));
      if (RowLength > n) std::memset(d + n, 0, size_t(RowLength - n));
    } else {
      std::memset(d, 0, size_t(RowLength));
    }
  }
}

void TIEBitmap::TakeBackStorage(TIEBitmap* tmp) {
  // New storage could not be had: the image goes back to what it was, pixels, palette and alpha
  // channel included, instead of being freed with the temporary bitmap.
  tmp->MoveStorageTo(this);
  ReallocPending = false;
}

bool TIEBitmap::TakePlatformImageFrom(TIEBitmap& source) {
  // it holds that image already, in the platform bitmap it is held in
  if (&source == this) return !IsAlpha && Location == ieTBitmap && PlatformBitmap && !IsEmpty();
  if (IsAlpha || Location != ieTBitmap || !PlatformBitmap || source.IsEmpty()) return false;
  const int w = source.Width, h = source.Height;
  const TIEPixelFormat f = IEPlatformHeldFormat(source.PixelFormat);
  try {
    if (source.Location != ieTBitmap || !source.PlatformBitmap) source.SetLocation(ieTBitmap);  // converts
    else if (source.PixelFormat != f) source.ConvertPixelFormat(f);
    if (f == ie8p && source.PixelFormat == f) source.UpdateTBitmapPalette();  // the colours it is shown with
  } catch (const std::exception&) {
    return false;  // only `source` was touched
  }
  if (source.Location != ieTBitmap || !source.PlatformBitmap || source.PixelFormat != f || source.Width != w ||
      source.Height != h || int(source.RowTable.size()) != h || (f == ie8p && source.Palette.empty()))
    return false;
  if (f == ie8p) {
    // a colour table the platform refused to reload leaves the old one, which the next look at the
    // bitmap would take for the palette
    RGBQUAD held[256];
    const int n = std::min<int>(int(source.Palette.size()), 256);
    if (source.PlatformBitmap->GetColorTable(held, n) != n) return false;
    for (int i = 0; i < n; ++i)
      if (held[i].rgbRed != source.Palette[size_t(i)].r || held[i].rgbGreen != source.Palette[size_t(i)].g ||
          held[i].rgbBlue != source.Palette[size_t(i)].b)
        return false;
  }
  auto exchange = [&] {
    std::swap(Width, source.Width);
    std::swap(Height, source.Height);
    std::swap(BitCount, source.BitCount);
    std::swap(ChannelCount, source.ChannelCount);
    std::swap(RowLength, source.RowLength);
    std::swap(PixelFormat, source.PixelFormat);
    std::swap(RowAlignment, source.RowAlignment);
    std::swap(IsAll255, source.IsAll255);
    std::swap(AlphaChannel, source.AlphaChannel);
    Palette.swap(source.Palette);
    RowTable.swap(source.RowTable);
  };
  // the fields first, so that whoever the platform bitmap's change notice reaches sees them whole
  exchange();
  if (!PlatformBitmap->SwapPixels(*source.PlatformBitmap)) {
    exchange();
    return false;
  }
  ReallocPending = false;
  return true;
}

// A picture's storage is rebuilt (at another location, alignment or size) in `built`, aside: the old
// pixels stay in place until the new ones are whole, so a refused row view or write-back on the way
// leaves the image, its alpha channel and palette as they were.
bool TIEBitmap::BuildStorageAside(TIEBitmap& built, TIELocation location, int alignment, int w, int h,
                                  TIEPixelFormat format, TIEBitmap* pixels) {
  ReleaseViewsOf(*this);  // a write-back refused here raises with nothing changed
  built.MemoryThreshold = MemoryThreshold;
  built.Location = location;
  built.RowAlignment = alignment;
  built.IsAlpha = IsAlpha;
  built.BlackWhiteMethod = BlackWhiteMethod;
  if (!built.Allocate(w, h, format)) return false;
  built.CopyRowsFrom(pixels ? pixels : this);
  if (!Palette.empty()) {
    built.Palette = Palette;
    built.UpdateTBitmapPalette();
    if (built.Location == ieTBitmap && built.PlatformBitmap) {
      // a colour table the platform refused to load would be read back as the palette
      RGBQUAD held[256];
      const int n = std::min<int>(int(Palette.size()), 256);
      if (built.PlatformBitmap->GetColorTable(held, n) != n) return false;
      for (int i = 0; i < n; ++i)
        if (held[i].rgbRed != Palette[size_t(i)].r || held[i].rgbGreen != Palette[size_t(i)].g ||
            held[i].rgbBlue != Palette[size_t(i)].b)
          return false;
    }
  }
  built.ReleaseAllRowViews();
  ReleaseAllRowViews();
  return true;
}

void TIEBitmap::TakeBuiltStorage(TIEBitmap& built) {
  const int target = PaletteColorTarget;
  TIEBitmap* alpha = DetachAlphaChannel();
  try {
    built.MoveStorageTo(this);  // refused only before anything moves
  } catch (...) {
    AlphaChannel = alpha;
    throw;
  }
  AlphaChannel = alpha;
  PaletteColorTarget = target;
}

void TIEBitmap::SetLocation(TIELocation location) {
  if (location == Location) return;
  if (PixelFormat != ieNoFormat && !IsEmpty()) {
    TIEPixelFormat f = PixelFormat;
    std::unique_ptr<TIEBitmap> converted;
    if (location == ieTBitmap && IEPlatformHeldFormat(f) != f) {
      // a platform bitmap cannot hold the samples: they are converted, not moved as raw bytes
      f = IEPlatformHeldFormat(f);
      converted.reset(new TIEBitmap());
      if (!CopyAside(this, *converted)) return;
      converted->ConvertPixelFormat(f);
      if (converted->PixelFormat != f) return;
    }
    TIEBitmap built;
    if (!BuildStorageAside(built, location, location == ieTBitmap ? 32 : RowAlignment, Width, Height, f,
                           converted.get()))
      return;
    if (converted) {
      built.Palette.swap(converted->Palette);
      built.UpdateTBitmapPalette();
    }
    built.IsAll255 = IsAll255;
    TakeBuiltStorage(built);
    return;
  }
  ReallocPending = true;
  TIEBitmap tmp;
  MoveStorageTo(&tmp);
  Location = location;
  TIEPixelFormat f = tmp.PixelFormat;
  const bool convert = location == ieTBitmap && IEPlatformHeldFormat(f) != f;
  if (convert) f = IEPlatformHeldFormat(f);
  RowAlignment = location == ieTBitmap ? 32 : tmp.RowAlignment;
  BlackWhiteMethod = tmp.BlackWhiteMethod;
  Allocate(tmp.Width, tmp.Height, f);  // an image without pixels: nothing to keep
}

void TIEBitmap::ResetPlatformTransform() {
  // a client that drew with a world transform must not leave it to the next one
  HDC dc = PlatformBitmap ? PlatformBitmap->GetDC() : nullptr;
  if (dc && GetGraphicsMode(dc) == GM_ADVANCED) ModifyWorldTransform(dc, nullptr, MWT_IDENTITY);
}

TIEPlatformBitmap* TIEBitmap::GetTBitmap() {
  SetLocation(ieTBitmap);
  ResetPlatformTransform();
  return PlatformBitmap;
}

ui::TCanvas* TIEBitmap::GetCanvas() {
  if (Location != ieTBitmap) SetLocation(ieTBitmap);
  auto* adapter = dynamic_cast<TIETBitmapAdapter*>(PlatformBitmap);
  if (Location != ieTBitmap || !adapter || IsEmpty()) return nullptr;
  ResetPlatformTransform();
  return adapter->GetCanvas();
}

void TIEBitmap::SetRowAlignment(int bits) {
  if (bits == RowAlignment) return;
  ReallocPending = true;
  if (Location != ieMemory) return;
  // row lengths are whole bytes: alignments that are not a positive multiple of 8 are refused
  if (bits <= 0 || bits % 8 != 0) return;
  if (PixelFormat == ieNoFormat || Width == 0) {
    RowAlignment = bits;
    return;
  }
  // the alpha channel stays as it is (it keeps its own alignment)
  TIEBitmap built;
  if (!BuildStorageAside(built, Location, bits, Width, Height, PixelFormat, nullptr)) return;
  built.IsAll255 = IsAll255;
  TakeBuiltStorage(built);
}

bool TIEBitmap::ResizePlatformInPlace(int w, int h) {
  // The platform bitmap keeps its identity: a caller's picture or a view's bitmap stays the storage
  // and shows the resized image. It keeps the top-left pixels itself; what is new is cleared here,
  // as at the other locations.
  if (!PlatformBitmap) return false;
  if (!PlatformBitmap->SetSize(w, h)) {
    // refused: whatever the platform bitmap holds now is what the rows and sizes describe
    Width = Height = -1;
    SyncWithTBitmap();
    return false;
  }
  const int oldWidth = Width, oldHeight = Height;
  Width = PlatformBitmap->GetWidth();
  Height = PlatformBitmap->GetHeight();
  TakeFormatFields(PixelFormat);
  BuildRowTable();
  // the bytes past the old pixels are new, the old row padding included
  const int keep = int(std::min<int64_t>((int64_t(std::min(oldWidth, Width)) * BitCount + 7) / 8, RowLength));
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = RowTable[y];
    if (!row) continue;
    if (y >= oldHeight) std::memset(row, 0, size_t(RowLength));
    else if (RowLength > keep) std::memset(row + keep, 0, size_t(RowLength - keep));
  }
  IsAll255 = false;
  ReallocPending = false;
  return true;
}

bool TIEBitmap::ResizeImage(int w, int h) {
  // All or nothing: the image and its alpha channel are both built aside at the new size before
  // either takes its new rows (the image first: a size it cannot have costs no channel's rows).
  const bool storage = Location == ieTBitmap ||
                       (PixelFormat != ieNoFormat && ((Width > 0 && Height > 0) || (w > 0 && h > 0)));
  if (!storage) {
    Width = w;
    Height = h;
    if (AlphaChannel) AlphaChannel->ResizeImage(w, h);
    return true;
  }
  TIEBitmap alpha;
  const bool alphaFollows = AlphaChannel && !IsAlpha && !AlphaChannel->IsEmpty() && w > 0 && h > 0 &&
                            (AlphaChannel->Width != w || AlphaChannel->Height != h);
  auto buildAlpha = [&] {
    return !alphaFollows || AlphaChannel->BuildStorageAside(alpha, AlphaChannel->Location,
                                                            AlphaChannel->RowAlignment, w, h,
                                                            AlphaChannel->PixelFormat, nullptr);
  };
  if (Location == ieTBitmap && PlatformBitmap) {
    // the platform bitmap is resized in place; a pure growth is undone when the channel cannot follow
    const int oldWidth = Width, oldHeight = Height;
    if (!ResizePlatformInPlace(w, h)) {
      FitAlphaChannel();  // the platform bitmap may hold another size now
      return false;
    }
    bool alphaHad = false;
    try {
      alphaHad = buildAlpha();
    } catch (const std::exception&) {
    }
    if (!alphaHad && w >= oldWidth && h >= oldHeight) {
      ResizePlatformInPlace(oldWidth, oldHeight);
      FitAlphaChannel();
      return false;
    }
    if (!alphaHad) {
      FitAlphaChannel();
      return Width == w && Height == h;
    }
  } else {
    TIEBitmap built;
    if (!BuildStorageAside(built, Location, RowAlignment, w, h, PixelFormat, nullptr) || !buildAlpha())
      return false;
    TakeBuiltStorage(built);
    IsAll255 = false;
  }
  if (Width != w || Height != h) {
    FitAlphaChannel();
    return false;
  }
  if (alphaFollows) {
    AlphaChannel->TakeBuiltStorage(alpha);  // cannot fail: its row views were written back when built
    AlphaChannel->IsAll255 = false;
  }
  FitAlphaChannel();
  return true;
}

void TIEBitmap::SetImageWidth(int w) {
  SyncWithTBitmap();
  if (w != Width) ResizeImage(w, Height);
}

void TIEBitmap::SetImageHeight(int h) {
  SyncWithTBitmap();
  if (h != Height) ResizeImage(Width, h);
}

void TIEBitmap::MoveRect(int x1, int y1, int x2, int y2, int destX, int destY, double fill, bool fillFirst) {
  int w = x2 - x1 + 1, h = y2 - y1 + 1;
  if (w <= 0 || h <= 0) return;
  TIEBitmap tmp;
  tmp.Location = ieMemory;
  if (tmp.Allocate(w, h, GetPixelFormat())) {
    CopyRectTo(&tmp, x1, y1, 0, 0, w, h);
    if (fillFirst) FillRect(x1, y1, x2, y2, fill);
    tmp.CopyRectTo(this, 0, 0, destX, destY, w, h);
    return;
  }
  // No room for the temporary: the copy onto itself reads each row before writing it and goes
  // bottom-up when the rows move down, so the pixels move in place; then what the moved rectangle
  // does not cover of the old one is filled, which gives the same pixels as filling first.
  CopyRectTo(this, x1, y1, destX, destY, w, h);
  if (!fillFirst) return;
  const int64_t mx1 = destX, my1 = destY, mx2 = int64_t(destX) + w - 1, my2 = int64_t(destY) + h - 1;
  auto fillPart = [&](int64_t l, int64_t t, int64_t r, int64_t b) {
    if (l <= r && t <= b) FillRect(int(l), int(t), int(r), int(b), fill);
  };
  fillPart(x1, y1, x2, std::min<int64_t>(y2, my1 - 1));  // above the moved rectangle
  fillPart(x1, std::max<int64_t>(y1, my2 + 1), x2, y2);  // below it
  const int64_t top = std::max<int64_t>(y1, my1), bottom = std::min<int64_t>(y2, my2);
  fillPart(x1, top, std::min<int64_t>(x2, mx1 - 1), bottom);  // left of it
  fillPart(std::max<int64_t>(x1, mx2 + 1), top, x2, bottom);  // right of it
}

void TIEBitmap::ResizeCanvas(int newWidth, int newHeight, double fill, int alphaFill, uint8_t hPlace, uint8_t vPlace) {
  SyncWithTBitmap();
  const int W = Width, H = Height;
  // 1. shrinking: the part that stays is kept aside before the resize and put at the top left after
  // it, so that a refused resize leaves the image as it was
  const int fromX = newWidth < W ? (hPlace == 1 ? (W - newWidth) / 2 : hPlace == 2 ? W - newWidth : 0) : 0;
  const int fromY = newHeight < H ? (vPlace == 1 ? (H - newHeight) / 2 : vPlace == 2 ? H - newHeight : 0) : 0;
  const int keptW = std::min(W, newWidth), keptH = std::min(H, newHeight);
  std::unique_ptr<TIEBitmap> kept, keptAlpha;
  if ((fromX > 0 || fromY > 0) && keptW > 0 && keptH > 0) {
    auto keepAside = [&](TIEBitmap* b) -> TIEBitmap* {
      std::unique_ptr<TIEBitmap> t(new TIEBitmap());
      t->Location = ieMemory;
      if (!t->Allocate(keptW, keptH, b->GetPixelFormat())) return nullptr;
      b->CopyRectTo(t.get(), fromX, fromY, 0, 0, keptW, keptH);
      return t.release();
    };
    kept.reset(keepAside(this));
    if (!kept) return;  // no room to keep the content: the image keeps its size
    if (AlphaChannel) {
      keptAlpha.reset(keepAside(AlphaChannel));
      if (!keptAlpha) return;
    }
  }
  // 2. both sizes at once; the content stays at the top left
  if (!ResizeImage(newWidth, newHeight)) return;  // refused: the image keeps its old size and pixels
  TIEBitmap* alpha = AlphaChannel;
  if (kept) kept->CopyRectTo(this, 0, 0, 0, 0, keptW, keptH);
  if (keptAlpha && alpha) keptAlpha->CopyRectTo(alpha, 0, 0, 0, 0, keptW, keptH);
  // 3. growing: fill the new part, then move the old content into place
  auto grow = [&](TIEBitmap* b, double value) {
    if (!b) return;
    if (W < newWidth) {
      b->FillRect(W, 0, newWidth - 1, newHeight - 1, value);
      if (hPlace == 1 || hPlace == 2) {
        int shift = hPlace == 1 ? (newWidth - W) / 2 : newWidth - W;
        b->MoveRect(0, 0, W - 1, std::min(H, newHeight) - 1, shift, 0, value, true);
      }
    }
    if (H < newHeight) {
      b->FillRect(0, H, newWidth - 1, newHeight - 1, value);
      if (vPlace == 1 || vPlace == 2) {
        int shift = vPlace == 1 ? (newHeight - H) / 2 : newHeight - H;
        b->MoveRect(0, 0, newWidth - 1, H - 1, 0, shift, value, true);
      }
    }
  };
  grow(this, fill);
  grow(alpha, alphaFill);
}

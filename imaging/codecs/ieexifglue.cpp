#include "ieexifglue.h"

#include <cstring>
#include <exception>
#include <memory>

#include "iebitmap.h"
#include "ierotate.h"
#include "ioparams.h"
#include "jpegfilt.h"
#include "tifdecode.h"
#include "tifdirectory.h"
#include "tifencode.h"

namespace {

// The XMP namespace identifier with its NUL, as every XMP APP1 payload starts.
const char kXMPNamespace[] = "http://ns.adobe.com/xap/1.0/";
constexpr size_t kXMPHeaderSize = sizeof(kXMPNamespace);  // 29
// Shorter payloads hold no packet; only the first 24 bytes of the identifier are compared.
constexpr size_t kXMPMinPayload = 30;
constexpr size_t kXMPCompared = 24;

// What one APP1 marker can carry.
constexpr size_t kMaxMarkerPayload = 65533;
// A thumbnail is a small picture: JPEG data claiming more pixels than this is not decoded.
constexpr int64_t kMaxThumbnailPixels = int64_t(1) << 22;
// EXIF thumbnails are written at the resolution readers take for them when none is given.
constexpr int kThumbnailDpi = 72;

// Opens an EXIF block's TIFF structure and reads its first directory; false when it has none.
bool OpenExifTIFF(const uint8_t* tiff, size_t size, TIETIFFFile& f, TIETIFFDirectory& first, uint64_t& firstAt,
                  uint64_t& next) {
  if (size < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) return false;
  f.OpenMemory(tiff, size);
  f.bigEndian = tiff[0] == 'M';
  if (f.U16(2) != 42) return false;
  firstAt = f.U32(4);
  return IETIFFReadDirectory(f, firstAt, first, next);
}

// Whether the main directory of an EXIF block states both resolutions (tags 282 and 283). Without
// them the TIFF reader fills in the library's default, which says nothing about this picture.
bool ExifStatesResolution(const uint8_t* tiff, size_t size) {
  TIETIFFFile f;
  TIETIFFDirectory first;
  uint64_t firstAt = 0, next = 0;
  return OpenExifTIFF(tiff, size, f, first, firstAt, next) && first.Rational(282) > 0 && first.Rational(283) > 0;
}

// The second directory of an EXIF block's TIFF structure into `thumb`: its JPEG interchange data
// (tags 513, 514) when it has them, else its strips through the TIFF reader. Anything unreadable
// leaves `thumb` empty.
void LoadExifThumbnail(const uint8_t* tiff, size_t size, TIEBitmap& thumb) {
  thumb.FreeStorage(true);
  TIETIFFFile f;
  TIETIFFDirectory first, second;
  uint64_t firstAt = 0, next = 0, after = 0;
  if (!OpenExifTIFF(tiff, size, f, first, firstAt, next) || next == 0 || next == firstAt) return;
  if (!IETIFFReadDirectory(f, next, second, after)) return;

  std::atomic<bool> aborting{false};
  TIECodecProgress progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIOParamsVals> tp(new TIOParamsVals(nullptr));
  const uint32_t at = second.Value(513), length = second.Value(514);
  if (second.Find(513) && length > 0 && f.Has(at, length)) {
    TIEMemStream js(tiff + at, int64_t(length));
    TIEBitmap none;
    TIEJPEGReadOptions o;
    o.ParamsOnly = true;
    IEJPEGRead(js, nullptr, none, *tp, progress, o);
    if (aborting || int64_t(tp->Width) * tp->Height > kMaxThumbnailPixels) return;
    js.SetPosition(0);
    IEJPEGRead(js, nullptr, thumb, *tp, progress, TIEJPEGReadOptions());
  } else {
    // strips through the TIFF reader as a thumbnail: over 400 pixels either way is refused unread
    TIEMemStream ts(tiff, int64_t(size));
    tp->SetImageIndexValue(1);
    int pages = 0;
    TIEBitmap* noAlpha = nullptr;
    TIETIFFReadOptions o;
    o.IgnoreAlpha = o.IsThumbnail = true;
    IETIFFRead(thumb, ts, pages, tp.get(), progress, noAlpha, o);
    delete noAlpha;
  }
  if (aborting) thumb.FreeStorage(true);
}

// The EXIF block of params into a new[] block, with its thumbnail as the second directory when asked.
// Returns the block's length; 0 (and no block) when the fields could not be written.
size_t SaveExif(const TIOParamsVals* params, uint8_t*& buffer, bool withHeader, bool withThumbnail) {
  TIEMemoryStream s;
  std::atomic<bool> aborting{false};
  TIECodecProgress progress;
  progress.Aborting = &aborting;
  IETIFFWrite(s, false, nullptr, *params, progress);
  TIEBitmap* thumb = params->ExifThumbnail.get();
  TIEBitmap stored;  // the thumbnail as the orientation written says it lies (loading turned it upright)
  const int o = params->TIFFOrientation;
  if (withThumbnail && thumb && !thumb->IsEmpty() && o >= 2 && o <= 8) {
    stored.Assign(thumb);
    // the other turns undo themselves; a thumbnail that cannot be turned back is left out
    thumb = IEApplyExifOrientation(&stored, o == 6 ? 8 : o == 8 ? 6 : o) ? &stored : nullptr;
  }
  if (withThumbnail && thumb && !thumb->IsEmpty()) {
    std::unique_ptr<TIOParamsVals> tp(new TIOParamsVals(nullptr));
    tp->SetImageIndexValue(1);
    tp->TIFFCompression = 6;  // JPEG interchange data, as EXIF thumbnails are
    // the resolution readers assume for a thumbnail, rather than the 0 of an unowned parameter set
    tp->SetDpiX(kThumbnailDpi);
    tp->SetDpiY(kThumbnailDpi);
    s.SetPosition(0);
    std::atomic<bool> failed{false};
    progress.Aborting = &failed;
    try {
      IETIFFWrite(s, true, thumb, *tp, progress);
    } catch (const EIEError&) {
      failed = true;
    }
    if (failed) {  // the block without its thumbnail
      s.Clear();
      progress.Aborting = &aborting;
      IETIFFWrite(s, false, nullptr, *params, progress);
    }
  }
  if (aborting) {  // no block rather than part of one
    buffer = nullptr;
    return 0;
  }
  const size_t header = withHeader ? 6 : 0;
  const size_t length = size_t(s.GetSize()) + header;
  buffer = new uint8_t[length];
  std::memcpy(buffer, "Exif\0\0", header);
  std::memcpy(buffer + header, s.Memory(), length - header);
  return length;
}

// A quarter turn of one bitmap into `out`; false when the turned copy could not be allocated.
bool Turned(TIEBitmap* source, bool clockwise, TIEBitmap& out) {
  if (!IETurn(source, &out, clockwise ? 3 : 1)) return false;
  return out.GetImageWidth() == source->GetImageHeight() && out.GetImageHeight() == source->GetImageWidth() &&
         out.GetPixelFormat() == source->GetPixelFormat();
}

// The pixels of `b` replaced by those of `by`, b's alpha channel object kept; false when the copy into a
// platform bitmap could not be made.
bool Replace(TIEBitmap* b, TIEBitmap& by) {
  const int w = by.GetImageWidth(), h = by.GetImageHeight();
  std::unique_ptr<TIEBitmap> alpha(b->DetachAlphaChannel());
  if (b->GetLocation() == ieTBitmap) b->Assign(&by);
  else by.MoveStorageTo(b);
  if (alpha) delete b->AttachAlphaChannel(alpha.release());
  return b->GetImageWidth() == w && b->GetImageHeight() == h;
}

// Mirrors each of `parts` (a bitmap with its alpha channel, a mask beside it); when one cannot be
// mirrored, those already done are mirrored back, so all change or none.
bool FlipParts(TIEBitmap* const* parts, int n, TIEFlipAxis axis) {
  for (int i = 0; i < n; ++i)
    if (!IEFlip(parts[i], axis)) {
      while (i-- > 0) IEFlip(parts[i], axis);  // the buffers it takes were just had
      return false;
    }
  return true;
}

// Turns each of `parts` a quarter (and mirrors it left-right when `mirror`) into new bitmaps, then puts
// them in place: nothing changes unless every part could be turned.
bool TurnParts(TIEBitmap* const* parts, int n, bool clockwise, bool mirror) {
  TIEBitmap turned[3];
  for (int i = 0; i < n; ++i)
    if (!Turned(parts[i], clockwise, turned[i]) || (mirror && !IEFlip(&turned[i], faHorizontal))) return false;
  bool ok = true;
  for (int i = 0; i < n; ++i) ok = Replace(parts[i], turned[i]) && ok;
  return ok;
}

}  // namespace

bool IEApplyExifOrientation(TIEBitmap* bitmap, int orientation, TIEBitmap* mask) {
  if (!bitmap || bitmap->IsEmpty() || orientation < 2 || orientation > 8) return true;
  if (mask && mask->IsEmpty()) mask = nullptr;
  try {
    if (orientation <= 4) {  // IEFlip mirrors the bitmap's alpha channel with it
      TIEBitmap* const parts[2] = {bitmap, mask};
      const int n = mask ? 2 : 1;
      if (orientation != 3) return FlipParts(parts, n, orientation == 2 ? faHorizontal : faVertical);
      if (!FlipParts(parts, n, faVertical)) return false;
      if (FlipParts(parts, n, faHorizontal)) return true;
      FlipParts(parts, n, faVertical);
      return false;
    }
    TIEBitmap* parts[3] = {bitmap, nullptr, nullptr};
    int n = 1;
    if (bitmap->AlphaPresent()) parts[n++] = bitmap->GetAlphaChannel();
    if (mask) parts[n++] = mask;
    // 5 transpose: row y becomes column y; 7 transverse: the transpose about the other diagonal
    return TurnParts(parts, n, orientation == 5 || orientation == 6, orientation == 5 || orientation == 7);
  } catch (const std::exception&) {
    return false;
  }
}

bool IELoadExifFromMarker(const uint8_t* data, size_t length, TIOParamsVals* params) {
  if (!params || !IEIsExifMarker(data, length) || length <= 6) return false;
  TIEMemStream s(data + 6, int64_t(length - 6));
  // a scratch object of no component: what it reads must not reach a view
  std::unique_ptr<TIOParamsVals> read(new TIOParamsVals(nullptr));
  TIEBitmap none;
  std::atomic<bool> aborting{false};  // a block of tags only has no image to decode: that is no failure here
  TIECodecProgress progress;
  progress.Aborting = &aborting;
  IETIFFRead(s, none, *read, progress, true);
  const int dpiX = params->DpiX, dpiY = params->DpiY;
  IECopyExifParams(*read, *params);
  if (!ExifStatesResolution(data + 6, length - 6)) {
    // a block without resolution leaves the one the file states elsewhere (a JFIF density)
    const double exifX = params->ExifXResolution, exifY = params->ExifYResolution;
    params->SetDpiX(dpiX);
    params->SetDpiY(dpiY);
    params->ExifXResolution = exifX;
    params->ExifYResolution = exifY;
  }
  params->SetExifOrientation(read->ExifOrientation);
  params->TIFFImageDescription = read->ExifImageDescription;
  params->HasExifData = true;
  if (!params->ExifThumbnail) params->ExifThumbnail = std::make_shared<TIEBitmap>();
  LoadExifThumbnail(data + 6, length - 6, *params->ExifThumbnail);
  // a thumbnail that cannot be turned upright is dropped rather than kept sideways
  if (!IEApplyExifOrientation(params->ExifThumbnail.get(), params->ExifOrientation))
    params->ExifThumbnail->FreeStorage(true);
  return true;
}

void IECopyExifParams(const TIOParamsVals& source, TIOParamsVals& dest) {
  static_cast<TIEExifFields&>(dest) = source;
  dest.ExifMakerNote.Assign(&source.ExifMakerNote);
  // The EXIF resolution is the picture's resolution: the DPI follow it (truncated), while it keeps
  // its fraction. The fields already hold dots per inch (the reader turns centimetres into inches).
  const auto dpi = [](double v) { return v < 65536 ? int(v) : 65535; };
  if (source.ExifXResolution > 0) {
    dest.SetDpiX(dpi(source.ExifXResolution));
    dest.ExifXResolution = source.ExifXResolution;
  }
  if (source.ExifYResolution > 0) {
    dest.SetDpiY(dpi(source.ExifYResolution));
    dest.ExifYResolution = source.ExifYResolution;
  }
}

void IESaveExifToBuffer(const TIOParamsVals* params, uint8_t*& buffer, size_t& length, bool withHeader) {
  length = SaveExif(params, buffer, withHeader, true);
}

bool IEStoreExifMarker(TIOParamsVals* params) {
  if (!params->HasExifData) return true;
  uint8_t* block = nullptr;
  size_t length = SaveExif(params, block, true, true);
  if (length > kMaxMarkerPayload) {  // the thumbnail does not fit beside the fields: they go alone
    delete[] block;
    block = nullptr;
    length = SaveExif(params, block, true, false);
  }
  std::unique_ptr<uint8_t[]> hold(block);
  if (length == 0 || length > kMaxMarkerPayload) return false;
  TIEMarkerList& list = params->JPEGMarkerList;
  for (int i = 0; i < list.Count(); ++i)
    if (list.GetMarkerType(i) == 0xE1 && IEIsExifMarker(list.GetMarkerData(i), size_t(list.GetMarkerLength(i)))) {
      list.Delete(i);
      break;
    }
  list.AddMarker(0xE1, block, int32_t(length));
  return true;
}

bool IEStoreXMPMarker(TIOParamsVals* params) {
  uint8_t* block = nullptr;
  size_t length = 0;
  if (!params->XMPInfo.empty()) IESaveXMPToBuffer(params, block, length);
  std::unique_ptr<uint8_t[]> hold(block);
  if (length > kMaxMarkerPayload) return false;
  TIEMarkerList& list = params->JPEGMarkerList;
  for (int i = 0; i < list.Count(); ++i)
    if (list.GetMarkerType(i) == 0xE1 && IEFindXMPPacket(list.GetMarkerData(i), size_t(list.GetMarkerLength(i)))) {
      list.Delete(i);
      break;
    }
  if (block && length > 0) list.AddMarker(0xE1, block, int32_t(length));
  return true;
}

const uint8_t* IEFindXMPPacket(const uint8_t* data, size_t length) {
  if (!data || length < kXMPMinPayload || std::memcmp(data, kXMPNamespace, kXMPCompared) != 0) return nullptr;
  const void* nul = std::memchr(data, 0, length);
  return nul ? static_cast<const uint8_t*>(nul) + 1 : nullptr;
}

bool IELoadXMPFromMarker(const uint8_t* data, size_t length, TIOParamsVals* params) {
  const uint8_t* packet = IEFindXMPPacket(data, length);
  if (!packet || !params) return false;
  params->XMPInfo.assign(reinterpret_cast<const char*>(packet), size_t(data + length - packet));
  return true;
}

void IESaveXMPToBuffer(TIOParamsVals* params, uint8_t*& buffer, size_t& length) {
  const std::string& text = params->XMPInfo;
  length = kXMPHeaderSize + text.size();
  buffer = new uint8_t[length];
  std::memcpy(buffer, kXMPNamespace, kXMPHeaderSize);
  if (!text.empty()) std::memcpy(buffer + kXMPHeaderSize, text.data(), text.size());
}

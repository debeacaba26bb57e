// Pieces every codec of this folder shares: the limits on sizes taken from files, the row-progress
// step and the conversion of a writer's input into the pixel format the writer encodes.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <cstddef>
#include <vector>

#include "iebitmap.h"
#include "ioparams.h"

// No image of this library is larger; a header that claims more is refused before anything is
// allocated (2^28 pixels is 768 MB at 24 bits).
constexpr uint64_t kIEMaxImagePixels = uint64_t(1) << 28;
constexpr int64_t kIEMaxImageDimension = 1 << 20;

inline bool IEImageSizeAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kIEMaxImageDimension && height <= kIEMaxImageDimension &&
         uint64_t(width) * uint64_t(height) <= kIEMaxImagePixels;
}

// The byte count a × b × c in 64 bits, narrowed once: false (and `bytes` 0) when a factor is negative,
// the product overflows 64 bits or exceeds `limit` or what this build can address. Sizes of buffers
// made from image dimensions go through here, so a large picture is refused in 32 bits rather than
// wrapping round to a small buffer.
inline bool IESizeProduct(int64_t a, int64_t b, int64_t c, size_t& bytes, uint64_t limit = UINT64_MAX) {
  bytes = 0;
  if (a < 0 || b < 0 || c < 0) return false;
  uint64_t n = uint64_t(a);
  for (const uint64_t f : {uint64_t(b), uint64_t(c)}) {
    if (f != 0 && n > UINT64_MAX / f) return false;
    n *= f;
  }
  if (n > limit || n > uint64_t(SIZE_MAX)) return false;
  bytes = size_t(n);
  return true;
}

// A bitmap copy, conversion or alpha channel that finds no memory leaves less than was asked for
// without raising: an empty bitmap, or an alpha channel of no size. A reader checks with these and
// ends with its abort flag, never delivering an image without the pixels or the transparency its
// file holds.
// The bitmap's alpha channel at the bitmap's size, created when missing; nullptr: no memory for it.
inline TIEBitmap* IEAlphaOfSize(TIEBitmap& b) {
  TIEBitmap* a = b.GetAlphaChannel();
  return a && a->GetImageWidth() == b.GetImageWidth() && a->GetImageHeight() == b.GetImageHeight() ? a : nullptr;
}
// True when `b` is `width` x `height` and so is its alpha channel, when it has one.
inline bool IEPictureWhole(TIEBitmap& b, int width, int height) {
  if (b.GetImageWidth() != width || b.GetImageHeight() != height) return false;
  return !b.AlphaPresent() || IEAlphaOfSize(b);
}

// A codec's abort flag: the caller's, or one of the codec's own when the caller gave none, so that
// a codec always has a flag to set, test and hand to the stream checks and library callbacks.
class TIEAbortFlag {
 public:
  explicit TIEAbortFlag(const TIECodecProgress& progress) : flag_(progress.Aborting ? *progress.Aborting : own_) {}
  TIEAbortFlag(const TIEAbortFlag&) = delete;
  TIEAbortFlag& operator=(const TIEAbortFlag&) = delete;
  TIEAbortFlag& operator=(bool value) {
    flag_ = value;
    return *this;
  }
  operator std::atomic<bool>&() { return flag_; }
  operator bool() const { return flag_; }
  std::atomic<bool>* get() { return &flag_; }  // for records that keep the flag by address

 private:
  std::atomic<bool> own_{false};
  std::atomic<bool>& flag_;
};

inline bool IEIsBlack(TIERGB c) { return c.r == 0 && c.g == 0 && c.b == 0; }
inline bool IEIsWhite(TIERGB c) { return c.r == 255 && c.g == 255 && c.b == 255; }
// The two colours of a 1-bit palette are black and white, in either order.
inline bool IEBlackAndWhite(TIERGB c0, TIERGB c1) {
  return (IEIsBlack(c0) && IEIsWhite(c1)) || (IEIsWhite(c0) && IEIsBlack(c1));
}

// Every pixel of an 8-bit mask (alpha channel) is `value`: all 255 is opaque, all 0 transparent.
inline bool IEMaskAll(TIEBitmap& mask, uint8_t value) {
  const int w = mask.GetImageWidth(), h = mask.GetImageHeight();
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask.GetRowAddress(y);
    for (int x = 0; x < w; ++x)
      if (m[x] != value) return false;
  }
  return true;
}

// Makes `mask` an 8-bit mask of w x h, opaque: a picture's transparency before its file says
// otherwise. False when there is no memory for it (the fill may throw).
inline bool IEMakeOpaqueMask(TIEBitmap& mask, int w, int h) {
  if (!mask.Allocate(w, h, ie8g)) return false;
  mask.Fill(255);
  return true;
}

// Progress after a row: counter + 1, percentage Trunc(counter x factor) when it changed.
struct TIERowProgress {
  explicit TIERowProgress(TIECodecProgress& p, int rows) : progress(p) {
    p.Val = 0;
    p.Per1 = rows > 0 ? 100.0 / rows : 0;
  }
  void Step() {
    ++progress.Val;
    const int per = int(progress.Val * progress.Per1);
    if (per != last) {
      last = per;
      progress.Report(per);
    }
  }
  TIECodecProgress& progress;
  int last = -1;
};

// The bitmap to encode in `format`: the caller's own when it already has it, else a converted copy
// that the holder frees. The caller's bitmap is never converted. For ie8p, `paletteColours` is the
// colour count of the conversion. A picture of exactly two colours becomes ie1g with the darker as 0
// and the two colours in Colours; any other picture goes through the plain conversion and its
// Colours are black and white, or both the picture's colour when it has only one.
class TIEWriterSource {
 public:
  TIEWriterSource(TIEBitmap& source, TIEPixelFormat format, int paletteColours = 256);
  TIEBitmap* get() const { return bitmap_; }
  TIEBitmap* operator->() const { return bitmap_; }
  // A picture to encode: the source, or a copy that is whole (the format asked for, the source's
  // size, its alpha channel at that size when it has one). A copy that found no memory is not: a
  // writer would read it as another format, or write an empty picture. Writers test this and
  // nothing else of the conversion.
  bool Valid() const { return valid_; }
  TIERGB Colours[2] = {{0, 0, 0}, {255, 255, 255}};  // of ie1g: the colours of 0 and 1

 private:
  bool valid_ = false;
  void MakeCopy(TIEBitmap& source, TIEPixelFormat format, int paletteColours);
  static bool OneColour(TIEBitmap& source, TIERGB& colour);  // every pixel the same; which
  std::unique_ptr<TIEBitmap> copy_;
  TIEBitmap* bitmap_ = nullptr;
};

// The samples of a stored colour depth of the bitmap and targa files (1, 4, 8: indices; 16: 5-bit RGB;
// 24: RGB; 32: RGB and alpha) into Params; false, leaving them as they were, for any other depth.
inline bool IESetStoredDepth(TIOParamsVals& Params, int depth) {
  switch (depth) {
    case 1: case 4: case 8: Params.BitsPerSample = depth; Params.SamplesPerPixel = 1; return true;
    case 16: Params.BitsPerSample = 5; Params.SamplesPerPixel = 3; return true;
    case 24: Params.BitsPerSample = 8; Params.SamplesPerPixel = 3; return true;
    case 32: Params.BitsPerSample = 8; Params.SamplesPerPixel = 4; return true;
    default: return false;
  }
}

// A channel of `bits` bits (1 .. 32) as 8 bits: narrower ones repeat their high bits below
// themselves, so the largest value becomes 255 and 0 stays 0; wider ones keep their top 8 bits.
inline uint8_t IEWidenToByte(uint32_t v, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 8) return uint8_t(v >> (bits - 8));
  uint32_t r = 0;
  for (int shift = 8 - bits; shift > -bits; shift -= bits) r |= shift >= 0 ? v << shift : v >> -shift;
  return uint8_t(r);
}

// The IPTC records as bare datasets, as the TIFF tag and the PSD resource hold them, padded with zeros
// to a multiple of `align` bytes; empty when there are none. False when the list cannot be written
// whole (a record or dataset number above 255, a block over 2 GB): the save then fails rather than
// leaving the records out.
bool IEIPTCDatasets(const TIEIPTCInfoList& iptc, std::vector<uint8_t>& out, size_t align = 1);

// Reads exactly `count` bytes; false (and abort set) when the stream holds fewer.
bool IEReadExact(TIEStream& stream, TIECodecProgress& progress, void* buffer, int64_t count);

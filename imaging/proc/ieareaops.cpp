/*
 * Area operations on TIEBitmap pixels, each clipping its rectangle with IEClipRect first so no
 * loop reaches a pixel outside the image. Cropping builds the result in a separate bitmap through
 * IECropInto and lets it replace the original only once it is whole; IECropToOpaqueArea feeds
 * IEFindOpaqueBounds into IECropBitmap. Histogram matching counts the reference's three channels
 * and hands each to IEMatchChannelHistogram, which composes an equalising map of the target with
 * the inverse of the reference's cumulative curve. The pixel-writing loops hold a scoped
 * read-write row access while they run.
 */
#include "ieareaops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "iebitmap.h"
#include "ierotate.h"

// Example: {-5, 2, 200, 50} on a 100 x 40 image gives {0, 2, 99, 39}; a rectangle wholly right of
// the image has Left above Right and comes back as the default empty one.
TIERect IEClipRect(const TIERect& r, int width, int height) {
  TIERect c{std::max(r.Left, 0), std::max(r.Top, 0), std::min(r.Right, width - 1), std::min(r.Bottom, height - 1)};
  if (c.IsEmpty()) return TIERect{};
  return c;
}

void IEFillRect(TIEBitmap* bitmap, const TIERect& rect, TIERGB color, void* Sender, const TIEProgressEvent& progress) {
  if (!bitmap || bitmap->IsEmpty()) return;
  const TIERect r = IEClipRect(rect, bitmap->GetImageWidth(), bitmap->GetImageHeight());
  if (r.IsEmpty()) return;
  const TIEPixelFormat f = bitmap->GetPixelFormat();
  uint8_t px[8];
  // px holds the colour already in the bitmap's own pixel layout, copied as is into every pixel;
  // the ie1g branch sets bits instead and does not use it.
  IEBackgroundPixel(bitmap, IERGBToColor(color), px);
  // 1-bit fills follow the red channel alone, as black-and-white pens do
  const bool white = color.r != 0;
  const int pb = IEPixelFormatBitCount[f] / 8;
  const int written = f == ie32RGB ? 3 : pb;  // the fourth byte of ie32RGB is not colour
  const int rows = r.Bottom - r.Top + 1;
  TIEScopedRowAccess keep(bitmap, iraRead | iraWrite);
  for (int y = r.Top; y <= r.Bottom; ++y) {
    uint8_t* row = bitmap->GetRowAddress(y);
    if (f == ie1g) {
      for (int x = r.Left; x <= r.Right; ++x) {
        // Bits run from the high bit: x = 10 is byte 1, mask 0x80 >> 2 = 0x20.
        if (white) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      }
    } else {
      for (int x = r.Left; x <= r.Right; ++x) std::memcpy(row + size_t(x) * pb, px, written);
    }
    // The divisor rows + 0.5 keeps every report under 100: with 10 rows the last one is 95.
    if (progress) progress(Sender, int(100.0 * (y - r.Top + 1) / (rows + 0.5)));
  }
  bitmap->IsAll255 = false;
}

bool IECropInto(TIEBitmap* bitmap, const TIERect& rect, TIEBitmap& cropped) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  // clipped first, so no part of the result is left without pixels
  const TIERect r = IEClipRect(rect, bitmap->GetImageWidth(), bitmap->GetImageHeight());
  if (r.IsEmpty()) return false;
  const int w = r.Right - r.Left + 1, h = r.Bottom - r.Top + 1;
  // The copy keeps the source's memory threshold setting.
  cropped.SetMemoryThreshold(bitmap->GetMemoryThreshold());
  if (!cropped.Allocate(w, h, bitmap->GetPixelFormat())) return false;
  bitmap->CopyRectTo(&cropped, r.Left, r.Top, 0, 0, w, h);
  bitmap->CopyPaletteTo(&cropped);
  if (bitmap->AlphaPresent()) {
    TIEBitmap* alpha = cropped.GetAlphaChannel();
    // An alpha channel of another size fails the crop; only `cropped` holds the partial work, so
    // the bitmap stays as it was.
    if (!alpha || alpha->GetImageWidth() != w || alpha->GetImageHeight() != h) return false;
    bitmap->GetAlphaChannel()->CopyRectTo(alpha, r.Left, r.Top, 0, 0, w, h);
    alpha->IsAll255 = bitmap->GetAlphaChannel()->IsAll255;
  }
  return true;
}

bool IECropBitmap(TIEBitmap* bitmap, const TIERect& rect, const std::function<void()>& beforeTaking) {
  if (!bitmap || bitmap->IsEmpty()) return false;
  const int W = bitmap->GetImageWidth(), H = bitmap->GetImageHeight();
  const TIERect r = IEClipRect(rect, W, H);
  if (r.IsEmpty()) return false;
  // A rectangle covering the whole image succeeds without copying, and `beforeTaking` does not
  // run.
  if (r.Left == 0 && r.Top == 0 && r.Right == W - 1 && r.Bottom == H - 1) return true;
  // the cropped image and alpha channel are made aside and take the old ones' place together
  TIEBitmap cropped;
  if (!IECropInto(bitmap, r, cropped)) return false;
  // Runs only after the copy succeeded, so it never sees a crop that will not happen.
  if (beforeTaking) beforeTaking();
  return bitmap->TakeImageFrom(cropped);
}

TIERect IEFindOpaqueBounds(TIEBitmap* bitmap) {
  if (!bitmap || bitmap->IsEmpty()) return TIERect{};
  const int W = bitmap->GetImageWidth(), H = bitmap->GetImageHeight();
  if (!bitmap->AlphaPresent()) return TIERect{0, 0, W - 1, H - 1};
  TIEBitmap* a = bitmap->GetAlphaChannel();
  // Starts inverted so the first opaque pixel sets all four sides; with none the rectangle stays
  // empty. Bottom is simply y because rows are scanned downwards.
  TIERect r{W, H, -1, -1};
  for (int y = 0; y < H; ++y) {
    const uint8_t* row = a->GetRowAddress(y);
    for (int x = 0; x < W; ++x)
      if (row[x]) {
        r.Left = std::min(r.Left, x);
        r.Right = std::max(r.Right, x);
        r.Top = std::min(r.Top, y);
        r.Bottom = y;
      }
  }
  if (r.IsEmpty()) return TIERect{};
  return r;
}

bool IECropToOpaqueArea(TIEBitmap* bitmap) {
  const TIERect r = IEFindOpaqueBounds(bitmap);
  return !r.IsEmpty() && IECropBitmap(bitmap, r);
}

void IEMatchHistograms(TIEBitmap* reference, TIEBitmap* target) {
  if (!reference || !target || reference->GetPixelFormat() != ie24RGB || reference->IsEmpty() || target->IsEmpty())
    return;
  uint64_t hist[3][256] = {};
  for (int y = 0; y < reference->GetImageHeight(); ++y) {
    const uint8_t* row = reference->GetRowAddress(y);
    for (int x = 0; x < reference->GetImageWidth(); ++x)
      for (int c = 0; c < 3; ++c) ++hist[c][row[3 * x + c]];
  }
  // The reference's pixel count, which is also the total of each channel's histogram.
  const uint64_t count = uint64_t(reference->GetImageWidth()) * uint64_t(reference->GetImageHeight());
  for (int c = 0; c < 3; ++c) IEMatchChannelHistogram(target, c, hist[c], count);
}

void IEMatchChannelHistogram(TIEBitmap* target, int channel, const uint64_t referenceHistogram[256], uint64_t count) {
  if (!target || target->IsEmpty() || channel < 0 || channel > 2 || count == 0) return;
  const TIEPixelFormat f = target->GetPixelFormat();
  if (f != ie24RGB && f != ieRGB48) return;
  const int W = target->GetImageWidth(), H = target->GetImageHeight();
  // ieRGB48 holds R, G, B: blue is its third sample
  const int sample = f == ie24RGB ? channel : 2 - channel;
  auto level = [&](const uint8_t* row, int x) -> int {
    if (f == ie24RGB) return row[3 * x + sample];
    uint16_t v;
    std::memcpy(&v, row + 6 * x + 2 * sample, 2);
    // 16-bit samples are placed by their high byte: 0x1234 falls in level 0x12.
    return v >> 8;
  };
  // 1. equalising map of the target channel
  uint64_t hist[256] = {};
  for (int y = 0; y < H; ++y) {
    const uint8_t* row = target->GetRowAddress(y);
    for (int x = 0; x < W; ++x) ++hist[level(row, x)];
  }
  const double total = double(W) * double(H);
  int equal[256];
  uint64_t cum = 0;
  for (int v = 0; v < 256; ++v) {
    cum += hist[v];
    // Example: a target with two pixels at 0 and two at 255 gives equal[0] = trunc(2 * 255 / 4) =
    // 127 and equal[255] = 255.
    equal[v] = int(std::trunc(cum * 255.0 / total));
  }
  // 2. the reference's cumulative curve on the same 0..255 scale, 3. its inverse
  double ref[256];
  cum = 0;
  for (int i = 0; i < 256; ++i) {
    cum += referenceHistogram[i];
    ref[i] = 255.0 * double(cum) / double(count);
  }
  int inverse[256];
  // The nearest level j whose reference curve value is closest to i; on a tie the lower level is
  // kept, since only a strictly smaller distance replaces best.
  for (int i = 0; i < 256; ++i) {
    int best = 0;
    for (int j = 1; j < 256; ++j)
      if (std::fabs(ref[j] - i) < std::fabs(ref[best] - i)) best = j;
    inverse[i] = best;
  }
  int map[256];
  // Target level, to its equalised value, to the reference level with that cumulative value.
  for (int v = 0; v < 256; ++v) map[v] = inverse[equal[v]];
  // 4. both maps at once
  TIEScopedRowAccess keep(target, iraRead | iraWrite);
  for (int y = 0; y < H; ++y) {
    uint8_t* row = target->GetRowAddress(y);
    for (int x = 0; x < W; ++x) {
      const int m = map[level(row, x)];
      if (f == ie24RGB) {
        row[3 * x + sample] = uint8_t(m);
      } else {
        // Multiplying by 257 spreads 8 bits over 16: 255 becomes 65535 and 0x12 becomes 0x1212.
        uint16_t v = uint16_t(m * 257);
        std::memcpy(row + 6 * x + 2 * sample, &v, 2);
      }
    }
  }
  target->IsAll255 = false;
}

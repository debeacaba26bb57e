#include "ieshadow.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "iebitmap.h"
#include "iesizes.h"

namespace {

// The box blur of the shadow when no radius is given.
const int32_t kBlurFilter[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr int32_t kBlurDivisor = 9;
constexpr double kDefaultShadowRadius = 2;

// The border by which the shadow spreads around the object, in 64 bits: offsets and radii near
// the ends of int pass what it holds. -1 when the border itself does not fit an int (or the radius is
// not a number).
int64_t ShadowBorder(int dx, int dy, double radius) {
  const double spread = std::trunc(radius * 5);
  if (!(spread < double(INT32_MAX))) return -1;
  const int64_t offset = std::max(std::llabs(int64_t(dx)), std::llabs(int64_t(dy)));
  const int64_t border = std::max<int64_t>(2 * offset + (spread > double(INT32_MIN) ? int64_t(spread) : INT32_MIN), 1);
  return border <= INT32_MAX ? border : -1;
}

// The object grown by `by` on every side, clipped to a w x h image (sums in 64 bits).
TIERect GrownClipped(const TIERect& object, int64_t by, int w, int h) {
  auto limit = [](int64_t v, int high) { return int(std::clamp<int64_t>(v, -1, high)); };
  return IEClipRect(TIERect{limit(object.Left - by, w), limit(object.Top - by, h), limit(object.Right + by, w),
                            limit(object.Bottom + by, h)},
                    w, h);
}

}  // namespace

bool IEGaussianBlurGray8(TIEBitmap* bitmap, const TIERect& rect, double radius) {
  if (!bitmap || bitmap->GetPixelFormat() != ie8g || bitmap->IsEmpty() || !(radius > 0)) return true;
  const TIERect r = IEClipRect(rect, bitmap->GetImageWidth(), bitmap->GetImageHeight());
  if (r.IsEmpty()) return true;
  TIEGaussianKernel kernel;
  IEBuildGaussianKernel(kernel, radius);
  const int w = r.Right - r.Left + 1, h = r.Bottom - r.Top + 1;
  std::vector<uint8_t> area, line, out;
  if (!IEAllocWorkBuffer(area, uint64_t(w), uint64_t(h)) || !IEAllocWorkBuffer(line, uint64_t(std::max(w, h))) ||
      !IEAllocWorkBuffer(out, uint64_t(std::max(w, h))))
    return false;
  TIEScopedRowAccess keep(bitmap, iraRead);
  for (int y = 0; y < h; ++y) {
    IEBlurLine(kernel, bitmap->GetRowAddress(r.Top + y) + r.Left, &area[size_t(y) * w], w);
  }
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) line[y] = area[size_t(y) * w + x];
    IEBlurLine(kernel, line.data(), out.data(), h);
    for (int y = 0; y < h; ++y) area[size_t(y) * w + x] = out[y];
  }
  bitmap->RowAccess = iraRead | iraWrite;
  for (int y = 0; y < h; ++y) std::memcpy(bitmap->GetRowAddress(r.Top + y) + r.Left, &area[size_t(y) * w], w);
  bitmap->IsAll255 = false;
  return true;
}

bool IEApplyFilter3x3Gray8(TIEBitmap* bitmap, const int32_t coefficients[9], int32_t divisor, const TIERect& rect) {
  if (!bitmap || bitmap->GetPixelFormat() != ie8g || bitmap->IsEmpty()) return true;
  const int W = bitmap->GetImageWidth(), H = bitmap->GetImageHeight();
  const TIERect r = IEClipRect(rect, W, H);
  if (r.IsEmpty()) return true;
  if (divisor == 0) divisor = 1;
  // the rectangle plus one pixel around it, edges repeated
  const int w = r.Right - r.Left + 1, h = r.Bottom - r.Top + 1;
  std::vector<uint8_t> src;
  if (!IEAllocWorkBuffer(src, uint64_t(w) + 2, uint64_t(h) + 2)) return false;
  TIEScopedRowAccess keep(bitmap, iraRead);
  for (int y = -1; y <= h; ++y) {
    const uint8_t* row = bitmap->GetRowAddress(std::clamp(r.Top + y, 0, H - 1));
    for (int x = -1; x <= w; ++x) src[size_t(y + 1) * (w + 2) + (x + 1)] = row[std::clamp(r.Left + x, 0, W - 1)];
  }
  bitmap->RowAccess = iraRead | iraWrite;
  for (int y = 0; y < h; ++y) {
    uint8_t* out = bitmap->GetRowAddress(r.Top + y) + r.Left;
    for (int x = 0; x < w; ++x) {
      int64_t sum = 0;
      for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 3; ++n) sum += int64_t(coefficients[3 * m + n]) * src[size_t(y + m) * (w + 2) + x + n];
      out[x] = uint8_t(std::min<int64_t>(std::llabs(sum) / std::llabs(int64_t(divisor)), 255));
    }
  }
  bitmap->IsAll255 = false;
  return true;
}

int IEAddSoftShadow(TIEBitmap* bitmap, int dx, int dy, const TIERect& object, uint32_t color, int intensity,
                    double radius, bool* shadowed) {
  if (shadowed) *shadowed = true;
  const bool box = radius == 0;
  if (box) radius = kDefaultShadowRadius;
  const int64_t wide = ShadowBorder(dx, dy, radius);
  if (wide < 0) {
    // a shadow wider than any image is refused: the bitmap stays as it was and no area grows
    if (shadowed) *shadowed = false;
    return 0;
  }
  const int border = int(wide);
  if (!bitmap || bitmap->IsEmpty()) return border;
  const int half = border / 2;
  const int W = bitmap->GetImageWidth(), H = bitmap->GetImageHeight();
  // the shadow is blurred and moved on a copy of the alpha channel: whatever fails on the way leaves
  // the bitmap as it was, and the last pass (nothing in it can fail) writes the bitmap and its channel
  const bool hadAlpha = bitmap->AlphaPresent();
  TIEBitmap* alpha = bitmap->GetAlphaChannel();
  TIEBitmap shade;
  if (alpha && !alpha->IsEmpty()) shade.Assign(alpha);
  auto unchanged = [&] {
    if (!hadAlpha) bitmap->DiscardAlphaChannel(false);
    if (shadowed) *shadowed = false;
    return border;
  };
  if (shade.GetImageWidth() != W || shade.GetImageHeight() != H) return unchanged();
  const TIERect blurRect = GrownClipped(object, half, W, H);
  try {
    const bool blurred = box ? IEApplyFilter3x3Gray8(&shade, kBlurFilter, kBlurDivisor, blurRect)
                             : IEGaussianBlurGray8(&shade, blurRect, radius);
    if (!blurred) return unchanged();
    if (dx != 0 || dy != 0) {
      // a move by the image's size or more takes the rectangle wholly out, as that size does
      const TIERect& b = blurRect;
      const int mx = std::clamp(dx, -W, W), my = std::clamp(dy, -H, H);
      if (!b.IsEmpty()) shade.MoveRect(b.Left, b.Top, b.Right, b.Bottom, b.Left + mx, b.Top + my, 0, true);
    }
  } catch (const std::exception&) {
    unchanged();
    throw;
  }
  const TIEPixelFormat f = bitmap->GetPixelFormat();
  const TIERect c = GrownClipped(object, border, W, H);
  alpha->IsAll255 = false;
  if ((f != ie1g && f != ie24RGB) || c.IsEmpty()) {
    // no colours to shade: the channel takes the blurred shadow as it is
    for (int y = 0; y < H; ++y) std::memcpy(alpha->GetRowAddress(y), shade.GetRowAddress(y), size_t(W));
    return border;
  }
  intensity = std::clamp(intensity, 0, 100);
  const uint8_t shadow[3] = {uint8_t(color), uint8_t(color >> 8), uint8_t(color >> 16)};  // B, G, R
  const double fade = 3 - 2 * intensity / 100.0;
  for (int y = c.Top; y <= c.Bottom; ++y) {
    const uint8_t* srow = shade.GetRowAddress(y);
    uint8_t* arow = alpha->GetRowAddress(y);
    uint8_t* row = bitmap->GetRowAddress(y);
    for (int x = c.Left; x <= c.Right; ++x) {
      const int o = arow[x], a = srow[x];
      if (o != 0 || o == a) {
        if (f == ie24RGB && o > 0 && o < 255) {
          // the pixel over the shadow beneath it, both partly transparent
          const double N = a / 255.0, R = o / 255.0;
          for (int k = 0; k < 3; ++k) {
            const int under = int(N * shadow[k] + (1 - N) * row[3 * x + k]);
            row[3 * x + k] = uint8_t(R * row[3 * x + k] + (1 - R) * under);
          }
          arow[x] = uint8_t((R + N * (1 - R)) * 255);
        }
      } else if (f == ie1g) {
        row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        arow[x] = uint8_t(a);
      } else {
        std::memcpy(row + 3 * x, shadow, 3);
        arow[x] = uint8_t(fade != 1 ? a / fade : a);
      }
    }
  }
  // outside the shaded area the blurred and moved shadow stays in the channel, as it always has
  for (int y = 0; y < H; ++y) {
    if (y >= c.Top && y <= c.Bottom) {
      uint8_t* arow = alpha->GetRowAddress(y);
      const uint8_t* srow = shade.GetRowAddress(y);
      std::memcpy(arow, srow, size_t(c.Left));
      std::memcpy(arow + c.Right + 1, srow + c.Right + 1, size_t(W - 1 - c.Right));
    } else {
      std::memcpy(alpha->GetRowAddress(y), shade.GetRowAddress(y), size_t(W));
    }
  }
  bitmap->IsAll255 = false;
  return border;
}

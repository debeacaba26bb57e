/*
 * Default colour services. The conversion table starts out holding the defaults in this file, and
 * the resample table starts out empty. The CMYK defaults reach each other through the table, per
 * pixel and per row, so a converter installed later also serves the row loops. The threshold and
 * the quantizer read the source bitmap row by row, build each output row in a local buffer and
 * then copy it into the destination bitmap.
 */
#include "iebitmapservices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iebitmap.h"
#include "ieutils.h"

// The initialiser follows the member order of TIEConversionServices, so the defaults must stay in
// that order.
TIEConversionServices IEConversionServices = {IEDefaultCMYKToRGB, IEDefaultRGBToCMYK,
                                              IEDefaultThresholdTo1Bit, IEDefaultQuantizeToPalette,
                                              IEDefaultCMYKRowToRGB, IEDefaultCMYKRowsToRGB};

// All four resamplers stay null until a layer installs them, so every caller has to test a pointer
// before calling it.
TIEResampleServices IEResampleServices = {nullptr, nullptr, nullptr, nullptr};

void IEDefaultCMYKRowToRGB(const uint8_t* src, TIERGB* dst, int n) {
  for (int x = 0; x < n; ++x) {
    uint32_t packed;
    // Copying the bytes avoids an unaligned read; on a little-endian host the C byte lands in bits
    // 0-7, as the packed layout expects.
    std::memcpy(&packed, src + 4 * x, 4);
    // The call goes through the table, so an installed CMYK converter replaces the default pixel
    // by pixel.
    IEConversionServices.CMYKToRGB(packed, dst[x]);
  }
}

void IEDefaultCMYKRowsToRGB(const uint8_t* src, ptrdiff_t srcStride, TIERGB* dst, ptrdiff_t dstStride, int n,
                             int rows) {
  // Both strides are in bytes and may exceed n*4 or n*3, which is why dst is offset through a byte
  // pointer.
  for (int y = 0; y < rows; ++y)
    IEConversionServices.CMYKRowToRGB(src + y * srcStride,
                                      reinterpret_cast<TIERGB*>(reinterpret_cast<uint8_t*>(dst) + y * dstStride), n);
}

void IEDefaultCMYKToRGB(uint32_t c, TIERGB& rgb) {
  // The channels are stored inverted (255 means no ink), so each colour channel is the product
  // scaled back: C=128 with K=255 gives r=128, and K=0, which is full black ink, gives 0 whatever
  // C is.
  uint32_t C = c & 255, M = (c >> 8) & 255, Y = (c >> 16) & 255, K = c >> 24;
  rgb.r = uint8_t(C * K / 255);
  rgb.g = uint8_t(M * K / 255);
  rgb.b = uint8_t(Y * K / 255);
}

uint32_t IEDefaultRGBToCMYK(uint32_t v) {
  uint32_t R = (v >> 16) & 255, G = (v >> 8) & 255, B = v & 255;
  // K is the largest channel, and each channel is scaled by 255/K. For example R=100, G=50, B=0
  // packs as C=255, M=127, Y=0, K=100. Black would give K=0, so it is raised to 1 to avoid
  // dividing by zero, and black packs as 0,0,0 with K=1.
  uint32_t K = R > G ? R : G;
  if (B > K) K = B;
  if (K == 0) K = 1;
  return (R * 255 / K) | ((G * 255 / K) << 8) | ((B * 255 / K) << 16) | (K << 24);
}

namespace {

// Channels of one pixel of a row copy for the threshold's mean colour: 48-bit samples scaled by
// 255 / 65535, everything else as the pixel's colour.
void MeanSample(const TIEPixelDecoder& decode, const uint8_t* row, int x, int& r, int& g, int& bl) {
  if (decode.Format() == ieRGB48) {
    TIERGB48 p;
    std::memcpy(&p, row + 6 * x, 6);
    // Each sample is scaled with a truncating integer division: 65535 maps to 255 and 32768 maps
    // to 127.
    r = int(p.r * 255u / 65535u);
    g = int(p.g * 255u / 65535u);
    bl = int(p.b * 255u / 65535u);
    return;
  }
  TIERGB c = decode(row, x);
  r = c.r;
  g = c.g;
  bl = c.b;
}

}  // namespace

void IEDefaultThresholdTo1Bit(TIEBitmap* src, TIEBitmap* dst, int threshold) {
  int w = src->GetImageWidth(), h = src->GetImageHeight();
  // If dst is not an ie1g image of the source's size, the function returns and dst is left
  // untouched.
  if (dst->GetPixelFormat() != ie1g || dst->GetImageWidth() != w || dst->GetImageHeight() != h) return;
  if (src->GetPixelFormat() == ie1g) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = src->GetRowAddress(y);
      // Only the shorter of the two row lengths is copied, so the copy never runs past either row.
      std::memcpy(dst->GetRowAddress(y), row, size_t(std::min(dst->GetRowLength(), src->GetRowLength())));
    }
    return;
  }
  const bool rgb = src->GetPixelFormat() == ie24RGB;
  const TIEPixelDecoder decode(src);
  if (threshold == -1) {
    int64_t sr = 0, sg = 0, sb = 0;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = src->GetRowAddress(y);
      int64_t rr = 0, rg = 0, rb = 0;
      // The ie24RGB path reads the B, G, R bytes directly instead of going through the decoder.
      for (int x = 0; rgb && x < w; ++x) {
        rb += row[3 * x];
        rg += row[3 * x + 1];
        rr += row[3 * x + 2];
      }
      for (int x = 0; !rgb && x < w; ++x) {
        int r, g, b;
        MeanSample(decode, row, x, r, g, b);
        rr += r;
        rg += g;
        rb += b;
      }
      // Each row's mean is truncated before it is added. For example, red values 10 and 21 over
      // two pixels add 15. The threshold is then the grey of the mean of the row means.
      sr += rr / w;
      sg += rg / w;
      sb += rb / w;
    }
    threshold = IERGBToGray(IEMakeRGB(uint8_t(sr / h), uint8_t(sg / h), uint8_t(sb / h)));
  }
  std::vector<uint8_t> out(size_t(dst->GetRowLength()));
  for (int y = 0; y < h; ++y) {
    // The buffer is cleared for every row, so a pixel below the threshold stays black.
    std::memset(out.data(), 0, out.size());
    const uint8_t* row = src->GetRowAddress(y);
    if (rgb) {
      const int wr = IEGrayWeightRed, wg = IEGrayWeightGreen, wb = IEGrayWeightBlue;
      // These are the library's grey weights applied inline. For example B=50, G=100, R=200 gives
      // 11700/100 = 117. Pixel x sets bit 0x80 >> (x & 7) of byte x >> 3, so x=10 sets 0x20 in
      // byte 1.
      for (int x = 0; x < w; ++x, row += 3)
        if ((row[2] * wr + row[1] * wg + row[0] * wb) / 100 >= threshold) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else {
      for (int x = 0; x < w; ++x)
        if (IERGBToGray(decode(row, x)) >= threshold) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    std::memcpy(dst->GetRowAddress(y), out.data(), out.size());
  }
}

void IEDefaultQuantizeToPalette(TIEBitmap* src, TIEBitmap* dst, int colours) {
  int w = src->GetImageWidth(), h = src->GetImageHeight();
  // Any count outside 1..256 is treated as 256.
  if (colours < 1 || colours > 256) colours = 256;
  std::vector<TIERGB> pal;
  // first pass: the image's first `colours` distinct colours
  for (int y = 0; y < h && int(pal.size()) < colours; ++y) {
    const TIERGB* row = reinterpret_cast<const TIERGB*>(src->GetRowAddress(y));
    for (int x = 0; x < w && int(pal.size()) < colours; ++x) {
      bool known = false;
      // The search is linear, so an image with many colours costs up to `colours` comparisons per
      // pixel.
      for (const TIERGB& p : pal) known = known || IESameRGB(p, row[x]);
      if (!known) pal.push_back(row[x]);
    }
  }
  // All 256 palette entries are written, and entries beyond the colours found are black.
  for (int i = 0; i < 256; ++i) dst->SetPaletteEntry(i, i < int(pal.size()) ? pal[i] : TIERGB{0, 0, 0});
  std::vector<uint8_t> out(size_t(dst->GetRowLength()), 0);
  for (int y = 0; y < h; ++y) {
    const TIERGB* row = reinterpret_cast<const TIERGB*>(src->GetRowAddress(y));
    for (int x = 0; x < w; ++x) {
      // The start value of 1000 is above the largest possible distance of 765, so the first
      // palette entry always wins at first.
      int best = 0, bestD = 1000;
      // Distance is the sum of absolute channel differences; (10,20,30) against (12,18,30) gives
      // 4. The loop stops at an exact match, and a tie keeps the lower index.
      for (int i = 0; i < int(pal.size()) && bestD > 0; ++i) {
        int d = std::abs(pal[i].r - row[x].r) + std::abs(pal[i].g - row[x].g) + std::abs(pal[i].b - row[x].b);
        if (d < bestD) { bestD = d; best = i; }
      }
      // Every x below w is written for each row, and the buffer's trailing bytes stay 0 from its
      // construction.
      out[x] = uint8_t(best);
    }
    std::memcpy(dst->GetRowAddress(y), out.data(), out.size());
  }
}

/*
 * Holds an uncompressed raster whose rows are padded to 32-bit boundaries and zero-filled at
 * creation. It also makes 24-bit blue-green-red copies of a pixel source, looking up palette
 * indices in the source's palette.
 */
#include "gifbitmap.h"

#include "gifimage.h"
#include "gifutil.h"

TGIFBitmap::TGIFBitmap(int width, int height, int bitsPerPixel)
    : width_(width), height_(height), bits_(bitsPerPixel) {
  // Dimensions are checked before any size is computed, so a negative width never reaches the
  // unsigned stride calculation.
  if (width < 0 || height < 0) RaiseGIFError("Invalid image dimensions");
  // Sized in 64 bits and bounded as a frame is: a 32-bit size_t would wrap first.
  if (uint64_t(width) * uint64_t(height) > TGIFImage::kMaxFramePixels) RaiseGIFError("Image dimensions too large");
  stride_ = AlignedRowBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(bitsPerPixel), 32);
  pixels_.assign(stride_ * static_cast<size_t>(height), 0);
}

std::unique_ptr<TGIFBitmap> TGIFBitmap::Copy24(const TGIFPixelSource& source) {
  auto copy = std::make_unique<TGIFBitmap>(source.Width(), source.Height(), 24);
  const int bits = source.BitsPerPixel();
  const TGIFPalette& pal = source.Palette();
  for (int y = 0; y < source.Height(); ++y) {
    const uint8_t* s = source.Row(y);
    uint8_t* d = copy->Row(y);
    for (int x = 0; x < source.Width(); ++x, d += 3) {
      if (bits == 24) {
        d[0] = s[3 * x]; d[1] = s[3 * x + 1]; d[2] = s[3 * x + 2];
        continue;
      }
      // At 4 bits the left pixel of each byte is in the high nibble, so x=3 reads the low nibble
      // of s[1]. Any depth other than 24, 8 and 4 is read as 1 bit per pixel, most significant bit
      // first.
      int index = bits == 8   ? s[x]
                  : bits == 4 ? (s[x >> 1] >> ((x & 1) ? 0 : 4)) & 15
                              : (s[x >> 3] >> (7 - (x & 7))) & 1;
      // An index past the palette, or any index when the palette is empty, becomes black instead
      // of reading out of range.
      TGIFColor c = index < int(pal.size()) ? pal[size_t(index)] : TGIFColor{0, 0, 0};
      // Destination bytes are blue, green, red. The 24-bit branch above copies the source bytes
      // unchanged.
      d[0] = c.Blue; d[1] = c.Green; d[2] = c.Red;
    }
  }
  return copy;
}

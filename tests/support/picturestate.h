// A picture written down as a string, for tests that compare a whole state before and after.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "iebitmap.h"

namespace tq {

inline uint32_t HashBytes(uint32_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Size, format, every pixel's bytes (the palette of a paletted one) and the alpha channel's.
inline std::string PictureOf(TIEBitmap* b) {
  std::ostringstream s;
  s << b->GetImageWidth() << "x" << b->GetImageHeight() << " f" << int(b->GetPixelFormat());
  const int bytes = int((int64_t(b->GetImageWidth()) * b->GetBitCount() + 7) / 8);
  uint32_t h = 2166136261u;
  for (int y = 0; y < b->GetImageHeight(); ++y) h = HashBytes(h, b->GetRowAddress(y), size_t(bytes));
  if (b->GetPixelFormat() == ie8p)
    for (int i = 0; i < 256; ++i) {
      const TIERGB c = b->GetPaletteEntry(i);
      h = HashBytes(h, &c.r, 1), h = HashBytes(h, &c.g, 1), h = HashBytes(h, &c.b, 1);
    }
  s << " #" << h;
  if (b->AlphaPresent()) s << " alpha " << PictureOf(b->GetAlphaChannel());
  return s.str();
}

}  // namespace tq

// TIFF reading, sample placement: decoded rows of chunks into the page's sample plane or straight
// into its bitmap.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "iebitmap.h"
#include "tiflayout.h"

namespace tiffread {

// Where a page's decoded samples go: 8 bits a sample into the sample plane (packed rows at their own
// depth for samples of fewer bits), or straight into the page's bitmap.
enum class TTIFFTarget {
  kSamples,  // the sample plane, stored into the bitmap afterwards
  kDirect,   // plain 8-bit grey or R, G, B into an ie8g or ie24RGB bitmap
  kDirect16, // 16-bit grey or R, G, B kept whole in an ie16g or ieRGB48 bitmap
  kDirect1,  // bilevel rows kept in one bit per pixel in an ie1g bitmap
};

// One row of the sample plane in bytes.
inline uint64_t SampleRowBytes(const TTIFFVars& l, bool packed) {
  return packed ? (uint64_t(l.width) * l.spp * l.bps + 7) / 8 : uint64_t(l.width) * l.spp;
}

// Placement: decoded rows of chunks into the page, in the target chosen when it is made.
class TSamplePlacer {
 public:
  // `bitmap`: the page's bitmap, allocated at its size, for the direct targets. `packed`: samples of
  // fewer than 8 bits are kept in the plane at their own depth, rows packed as in the file, and
  // widened a row at a time when stored.
  TSamplePlacer(const TTIFFVars& l, uint32_t sppc, bool bigEndian, TTIFFTarget target, TIEBitmap* bitmap, bool packed)
      : l_(l), sppc_(sppc), bigEndian_(bigEndian), target_(target), bitmap_(bitmap), packed_(packed) {}

  bool InBitmap() const { return target_ != TTIFFTarget::kSamples; }
  // The sample plane at the page's size, all 0; false when it cannot be had.
  bool AllocateSamples();
  std::vector<uint8_t>& Samples() { return samples_; }
  uint8_t* SampleRow(uint64_t y) { return samples_.data() + size_t(y * SampleRowBytes(l_, packed_)); }

  // Copies `rows` decoded rows of a chunk (clipped to the image), the first of them image row y0,
  // into the page.
  void Place(const uint8_t* raw, uint64_t rowBytes, uint32_t x0, uint32_t y0, uint32_t plane, uint64_t rows);

 private:
  // The w x h samples of a chunk's rows (sppc a pixel, the first of them sample `plane`) into the
  // packed rows of samples_ at x0, y0: whole bytes where the chunk's pixels start on one and carry
  // every sample, else bit by bit.
  void PlacePacked(const uint8_t* raw, uint64_t rowBytes, uint32_t x0, uint32_t y0, uint32_t plane, uint32_t w,
                   uint32_t h);

  const TTIFFVars& l_;
  const uint32_t sppc_;
  const bool bigEndian_;
  const TTIFFTarget target_;
  TIEBitmap* const bitmap_;
  const bool packed_;
  // flipping the sign bit of a two's complement sample offsets it by half the range
  const uint8_t sign8_ = l_.signedSamples ? 0x80 : 0;
  const uint16_t sign16_ = l_.signedSamples ? 0x8000 : 0;
  std::vector<uint8_t> samples_;
  std::vector<uint8_t> inverted_;  // a bilevel row whose set bits are black, turned
};


}  // namespace tiffread

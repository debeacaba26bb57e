/*
 * Copies the decoded rows of a TIFF chunk into a page, either straight into the page's bitmap (the
 * three direct targets) or into a sample plane of one byte a sample, or of the file's own bit
 * depth when packed. Place clips the chunk to the image and then picks one path by target and
 * layout: bilevel bits, 16-bit words, 8-bit bytes, 5-5-5 words, packed bits or plain samples. The
 * plane paths write into samples_ unchecked, so AllocateSamples must succeed before Place is
 * called for them. Signed samples are moved to the unsigned range by flipping their top bit.
 */
#include "tifsamples.h"

#include <algorithm>

#include "iebitmapservices.h"
#include "iecodeccommon.h"
#include "iedibroutines.h"
#include "ieutils.h"

namespace tiffread {

bool TSamplePlacer::AllocateSamples() {
  size_t bytes = 0;
  // A row length times height that the size type cannot hold returns false rather than allocating
  // a plane too short for it.
  if (!IESizeProduct(int64_t(SampleRowBytes(l_, packed_)), int64_t(l_.height), 1, bytes)) return false;
  samples_.assign(bytes, 0);
  return true;
}

void TSamplePlacer::Place(const uint8_t* raw, uint64_t rowBytes, uint32_t x0, uint32_t y0, uint32_t plane, uint64_t rows) {
  if (y0 >= l_.height || x0 >= l_.width) return;
  const uint32_t sppc = sppc_;
  // A chunk at the right edge may reach past the image: with width 100, chunkW 64 and x0 64, w is
  // 36.
  const uint32_t w = std::min(l_.chunkW, l_.width - x0);
  const uint32_t h = uint32_t(std::min<uint64_t>(rows, l_.height - y0));
  if (target_ == TTIFFTarget::kDirect1) {
    // set bits are white in the bitmap. A tile whose width is not a multiple of 8 (the format asks
    // for 16, not every writer keeps to it) starts inside a byte and ends inside one: such pixels
    // are placed by bits, the neighbours' bits kept.
    const size_t bytes = (size_t(w) + 7) / 8;
    // Whole bytes are copied only when the chunk starts on a byte and either ends on one or ends
    // at the image's last pixel, whose spare bits are row padding. For example, x0 16, w 20 and
    // width 36 copy 3 bytes.
    const bool byBytes = x0 % 8 == 0 && (w % 8 == 0 || x0 + w == l_.width);
    // rows come one at a time: the scratch row is kept from call to call
    if (l_.photometric == 0 && inverted_.size() < bytes) inverted_.resize(bytes);
    uint8_t* inverted = inverted_.data();
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
      if (l_.photometric == 0) {
        for (size_t i = 0; i < bytes; ++i) inverted[i] = uint8_t(~r[i]);
        r = inverted;
      }
      uint8_t* d = bitmap_->GetRowAddress(int(y0 + y));
      if (byBytes) std::memcpy(d + x0 / 8, r, bytes);
      else IECopyBits(d, r, int(x0), 0, int(w), int(bytes));
    }
    return;
  }
  if (target_ == TTIFFTarget::kDirect16) {
    // samples in the file's byte order into native words; grey that says white is zero inverted
    const uint32_t out = l_.spp;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
      uint8_t* d = bitmap_->GetRowAddress(int(y0 + y)) + size_t(x0) * out * 2;
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t s = 0; s < sppc; ++s) {
          const uint8_t* v = r + (size_t(x) * sppc + s) * 2;
          uint16_t word = bigEndian_ ? uint16_t(v[0] << 8 | v[1]) : uint16_t(v[1] << 8 | v[0]);
          if (l_.photometric == 0) word = uint16_t(~word);
          // The sign flip comes after the inversion, on the word as the file means it.
          word = uint16_t(word ^ sign16_);
          IEWriteU16LE(d + (size_t(x) * out + plane + s) * 2, word);
        }
    }
    return;
  }
  if (target_ == TTIFFTarget::kDirect) {
    const bool rgb = l_.spp == 3;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
      uint8_t* d = bitmap_->GetRowAddress(int(y0 + y)) + size_t(x0) * (rgb ? 3 : 1);
      if (rgb) {
        IECopySwapRB(d, r, int(w));
      } else if (l_.photometric == 0) {
        for (uint32_t x = 0; x < w; ++x) d[x] = uint8_t(255 - r[x]);
      } else {
        std::memcpy(d, r, w);
      }
      if (sign8_)
        for (size_t i = 0; i < size_t(w) * (rgb ? 3 : 1); ++i) d[i] ^= sign8_;
    }
    return;
  }
  if (l_.rgb555) {
    // one 16-bit word per pixel: red in bits 10-14, green 5-9, blue 0-4
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
      // The 5-5-5 plane holds 3 bytes a pixel whatever spp says.
      uint8_t* d = &samples_[(size_t(y0 + y) * l_.width + x0) * 3];
      for (uint32_t x = 0; x < w; ++x, r += 2, d += 3) {
        const uint32_t v = bigEndian_ ? uint32_t(r[0] << 8 | r[1]) : uint32_t(r[1] << 8 | r[0]);
        d[0] = IEWidenToByte(v >> 10 & 31, 5);
        d[1] = IEWidenToByte(v >> 5 & 31, 5);
        d[2] = IEWidenToByte(v & 31, 5);
      }
    }
    return;
  }
  if (packed_) {
    PlacePacked(raw, rowBytes, x0, y0, plane, w, h);
    return;
  }
  // 8-bit samples as they are, 16-bit ones brought to 8 bits (fewer bits are kept packed)
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
    uint8_t* d = &samples_[(size_t(y0 + y) * l_.width + x0) * l_.spp + plane];
    // Chunky 8-bit rows match the plane's layout byte for byte.
    if (l_.bps == 8 && sppc == l_.spp) {
      std::memcpy(d, r, size_t(w) * sppc);
      if (sign8_)
        for (size_t i = 0; i < size_t(w) * sppc; ++i) d[i] ^= sign8_;
      continue;
    }
    if (l_.bps == 8) {
      // Planar 8-bit rows carry one sample a pixel, written every spp bytes from sample `plane`.
      for (uint32_t x = 0; x < w; ++x) d[size_t(x) * l_.spp] = uint8_t(r[x] ^ sign8_);
      continue;
    }
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t s = 0; s < sppc; ++s) {
        const uint8_t* p = r + 2 * (uint64_t(x) * sppc + s);
        // The sign flip comes before the shift, so the kept high bits are already unsigned.
        const uint32_t word = (bigEndian_ ? uint32_t(p[0] << 8 | p[1]) : uint32_t(p[1] << 8 | p[0])) ^ sign16_;
        d[size_t(x) * l_.spp + s] = uint8_t(word >> l_.shift16);
      }
  }
}

void TSamplePlacer::PlacePacked(const uint8_t* raw, uint64_t rowBytes, uint32_t x0, uint32_t y0, uint32_t plane, uint32_t w,
                                uint32_t h) {
  const uint32_t bps = l_.bps, spp = l_.spp, sppc = sppc_;
  const uint64_t outRow = SampleRowBytes(l_, true);
  // The chunk's first bit in a plane row: x0 3, spp 1 and bps 4 give bit 12, inside a byte, so the
  // bit path is taken.
  const uint64_t firstBit = uint64_t(x0) * spp * bps;
  const bool whole = sppc == spp && firstBit % 8 == 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
    uint8_t* d = &samples_[size_t(uint64_t(y0 + y) * outRow)];
    if (whole) {
      // The last chunk's rows may be wider than what is left of the plane row; the copy stops at
      // the row's end.
      const uint64_t bytes = std::min<uint64_t>((uint64_t(w) * spp * bps + 7) / 8, outRow - firstBit / 8);
      std::memcpy(d + firstBit / 8, r, size_t(bytes));
      continue;
    }
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t s = 0; s < sppc; ++s) {
        const uint64_t from = (uint64_t(x) * sppc + s) * bps;
        // Plane rows interleave all spp samples of a pixel, so the target bit skips the samples
        // this chunk does not carry.
        const uint64_t to = ((uint64_t(x0) + x) * spp + plane + s) * bps;
        for (uint32_t k = 0; k < bps; ++k) {
          const uint64_t a = from + k, b = to + k;
          const uint8_t mask = uint8_t(0x80 >> (b & 7));
          // Bits run most significant first within each byte, in the source and in the plane.
          if ((r[size_t(a >> 3)] >> (7 - (a & 7))) & 1) d[size_t(b >> 3)] |= mask;
          else d[size_t(b >> 3)] &= uint8_t(~mask);
        }
      }
  }
}

}  // namespace tiffread

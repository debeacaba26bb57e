// TIFF reading, fax rows: the rows of a strip or tile coded as Modified Huffman, T.4 or T.6.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tifccitt.h"
#include "tiflayout.h"

namespace tiffread {

// The fax rows of one chunk (Modified Huffman, T.4 one- or two-dimensional, T.6), decoded one by one
// as stored samples: a white run is sample 0 whatever the photometric says (the decoders give set
// bits for white runs). A chunk whose codes run out leaves its remaining rows white.
class TFaxRows {
 public:
  // The row decoders read no byte past the n they are given: the coded bytes are read where they are.
  TFaxRows(const TTIFFVars& l, const uint8_t* s, size_t n) : l_(l), data_(s), n_(n) {
    // every strip or tile starts from an all-white reference row
    const size_t scratch = (size_t(l.chunkW) + 31) / 32 * 4 + 4;
    reference_.assign(scratch, 0xFF);
    work_.assign(scratch, 0xFF);
    carry_.referenceChanges.assign(size_t(l.chunkW) + 4, int32_t(l.chunkW));
    carry_.rowChanges.assign(size_t(l.chunkW) + 4, int32_t(l.chunkW));
  }

  // Row y into its place in out; returns the bytes it gave.
  size_t Row(uint64_t y, std::vector<uint8_t>& out);

 private:
  const TTIFFVars& l_;
  const uint8_t* data_;                             // the coded bytes
  size_t n_;
  std::vector<uint8_t> reference_, work_;           // the 2-D reference and scratch rows
  TIECCITTDecoderCarry carry_;                      // the reference's changes
  int64_t bytePos_ = 0, bitPos_ = 0;                // how far the codes have been read
};

}  // namespace tiffread

/*
 * Decodes one fax-coded row per call into its place in out, keeping the read position and the 2-D
 * reference row between calls, so rows must be asked for in order from the chunk's first. Each row
 * is inverted after decoding, turning the decoders' set white bits into 0 samples.
 */
#include "tiffaxrows.h"

#include <cstring>

namespace tiffread {

size_t TFaxRows::Row(uint64_t y, std::vector<uint8_t>& out) {
  const int width = int(l_.chunkW);
  const size_t rowBytes = (size_t(width) + 7) / 8;
  const int fill = int(l_.fillOrder);
  const int64_t length = int64_t(n_);
  uint8_t* row = &out[size_t(y) * rowBytes];
  // Modified Huffman rows start on byte boundaries, so their position counts bytes; T.4 and T.6
  // count bits. Once the codes run out, the row is filled with 0xFF, which the inversion below
  // turns into white zeros.
  if ((l_.compression == 2 ? bytePos_ : bitPos_ >> 3) >= length) {
    std::memset(row, 0xFF, rowBytes);
  } else if (l_.compression == 2) {
    bytePos_ += IECCITTDecodeMHRow(row, data_ + bytePos_, length - bytePos_, fill, width);
  } else if (l_.compression == 3 && !(l_.t4Options & 1)) {
    bitPos_ = IECCITTDecode1DRow(row, data_, length, fill, bitPos_, width);
  } else {
    const bool skipFill = l_.compression == 3 || (l_.t4Options & 4) != 0;
    bitPos_ = IECCITTDecode2DRow(work_.data(), data_, length, skipFill, fill, bitPos_,
                                 reference_.data(), width, carry_);
    const uint8_t* decoded = reference_.data();  // copied and inverted in one pass
    for (size_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(~decoded[i]);
    return rowBytes;
  }
  for (size_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(~row[i]);
  return rowBytes;
}

}  // namespace tiffread

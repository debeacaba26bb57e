// TIFF reading, chunk fetching: a strip's or tile's coded bytes taken from the file and their coding
// undone (stored, PackBits, LZW, Deflate, fax, JPEG), with the predictor and the YCbCr data units.
#pragma once
#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iepackbits.h"
#include "iestreams.h"
#include "tiffaxrows.h"
#include "tiflayout.h"
#include "tiflzw.h"

namespace tiffread {

// The bits of a byte in the opposite order (fill order 2).
uint8_t Reverse(uint8_t b);

struct TInflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using TInflater = std::unique_ptr<libdeflate_decompressor, TInflaterFree>;

// Deflate into out, at most out.size() bytes; returns the bytes inflated before the data ended or
// was found bad. Fast: a whole, sound stream is inflated by libdeflate in one call (made when
// first needed and kept in `d`). A stream it does not take whole (cut or damaged data, a bad check
// sum, more data than the chunk's rows) goes to zlib, which keeps what it inflated before the fault.
size_t Inflate(const uint8_t* s, size_t n, std::vector<uint8_t>& out, TInflater& d);

// The frame size of a JPEG stream as the decoder reads it from its header (the decoder steps over
// stray bytes between markers, so no scanner of our own can be trusted to agree); false when the
// header does not read.
bool JPEGFrameSize(TIEMemStream& in, TIEMemStream* tables, uint32_t& w, uint32_t& h);

// Rows a JPEG chunk is decoded into: the decoder's output interleaved at 8 bits, `samples` per
// pixel (1 grey, 3 R G B, 4 stored ink), clipped to width x rows. False when the data does not
// decode, holds other samples, or claims a frame larger than width x frameRows (a chunk's frame is
// never allocated beyond what the image can hold). With halfIsEnough a stream that breaks off after
// more than half its rows counts as decoded (old-style JPEG strips often end that way). colorSpace
// (a JPEGColorSpace code, -1: none) is the container's word on the samples, over the stream's own.
bool DecodeJPEGChunk(const uint8_t* data, size_t n, const std::string& tables, uint32_t samples, uint32_t width,
                     uint32_t rows, uint32_t frameRows, uint8_t* out, size_t rowBytes, bool halfIsEnough,
                     int colorSpace = -1);

// Horizontal differencing undone on `rows` rows of rowBytes bytes (8- or 16-bit samples, sppc to a
// pixel, 16-bit ones in the file's byte order).
void IETIFFUndoPredictor(uint8_t* buf, uint64_t rows, uint64_t rowBytes, uint32_t sppc, uint32_t bps, bool bigEndian);

// Subsampled YCbCr data units (rows of unitRowBytes) into Y, Cb, Cr per pixel, each chroma pair
// shared by its unit; `rows` pixel rows of the chunk's width.
void ExpandUnits(const TTIFFVars& l, const uint8_t* raw, uint64_t unitRowBytes, uint64_t rows,
                 std::vector<uint8_t>& out);

// Fetching: the coded bytes of a chunk from the file, and their coding undone.
class TChunkFetcher {
 public:
  TChunkFetcher(const TFile& f, const TTIFFVars& l, TIETIFFLZWDecompressor lzw) : f_(f), l_(l), lzw_(lzw) {}

  // The len bytes at off (a strip or tile, a JPEG block) into buf; false when the file holds less.
  bool Fetch(uint64_t off, uint64_t len, std::vector<uint8_t>& buf) const;

  // Our LZW coder and Deflate write straight into the rows: only what they did not reach needs
  // clearing.
  bool ClearsItself() const {
    return (l_.compression == 5 && lzw_ == IETIFFLZWDecompress) || l_.compression == 8 || l_.compression == 32946;
  }

  // Whether FetchRows may run on a worker, beside other fetchers of the page, and that pays: Deflate,
  // and LZW by our own coder (no other one, which may keep state of its own). PackBits decodes about
  // as fast as its rows are copied: handing it out costs more than it saves.
  bool DecodesAnywhere() const { return ClearsItself(); }

  // Makes the inflater now (in the calling thread), not at the first chunk; one that cannot be had
  // leaves the chunks to zlib.
  void MakeInflater() {
    if ((l_.compression == 8 || l_.compression == 32946) && !inflater_) inflater_.reset(libdeflate_alloc_decompressor());
  }

  // Decodes the `rows` coded rows of one chunk of n coded bytes into out; returns the bytes they
  // gave. LZW, Deflate, PackBits and stored chunks cannot be cut at rows.
  size_t FetchRows(const uint8_t* s, size_t n, uint64_t rows, std::vector<uint8_t>& out);

 private:
  // Undoes the compression of coded row y of the chunk into its place in out; returns the bytes it
  // gave. Fax rows come one by one; other chunks are decoded whole with their first row, and later
  // rows give nothing more.
  size_t IETIFFFetchRow(TFaxRows* fax, const uint8_t* s, size_t n, uint64_t y, std::vector<uint8_t>& out) {
    if (fax) return fax->Row(y, out);
    return y == 0 ? DecodeWhole(s, n, out) : 0;
  }

  // A whole chunk of n coded bytes (not fax) into out; returns the bytes it gave.
  size_t DecodeWhole(const uint8_t* s, size_t n, std::vector<uint8_t>& out);

  const TFile& f_;
  const TTIFFVars& l_;
  TIETIFFLZWDecompressor lzw_;  // the parameter object's coder, else the process-wide one
  TInflater inflater_;          // made at the first Deflate chunk, kept for the page's others
};

}  // namespace tiffread

#include "tifchunks.h"

#include <emmintrin.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "iebitmap.h"
#include "iecodeccommon.h"
#include "ioparams.h"

namespace tiffread {

namespace {
// Horizontal differencing undone on one row of n 8-bit samples, sppc to a pixel. One, three and four
// samples a pixel go sixteen bytes at a time: the differences are summed inside the word by adding it
// to itself shifted one, two, four... pixels along, and the last pixel of the word before is added to
// all of its pixels.
void UndoPredictor8(uint8_t* r, size_t n, uint32_t sppc) {
  size_t i = 0;
  __m128i carry = _mm_setzero_si128();
  if (sppc == 3) {
    // four pixels a word: twelve of its sixteen bytes are written
    const __m128i three = _mm_cvtsi32_si128(0xFFFFFF);
    for (; i + 16 <= n; i += 12) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
      v = _mm_add_epi8(v, carry);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(r + i), v);
      const uint32_t last = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
      std::memcpy(r + i + 8, &last, 4);
      const __m128i p = _mm_and_si128(_mm_srli_si128(v, 9), three);
      carry = _mm_or_si128(p, _mm_slli_si128(p, 3));
      carry = _mm_or_si128(carry, _mm_slli_si128(carry, 6));
    }
  } else if (sppc == 4) {
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi8(v, carry);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), v);
      carry = _mm_shuffle_epi32(v, 0xFF);
    }
  } else if (sppc == 1) {
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi8(v, carry);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), v);
      carry = _mm_set1_epi8(char(r[i + 15]));
    }
  }
  for (i = std::max<size_t>(i, sppc); i < n; ++i) r[i] = uint8_t(r[i] + r[i - sppc]);
}

// Deflate into out, at most out.size() bytes; returns the bytes inflated before the data ended or
// zlib rejected it.
size_t InflateKeepingWhatCame(const uint8_t* s, size_t n, std::vector<uint8_t>& out) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit(&z) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(s);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  inflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  return produced;
}
}  // namespace

uint8_t Reverse(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The same answer, faster: a whole, sound stream is inflated by libdeflate in one call (made when
// first needed and kept in `d`). A stream it does not take whole (cut or damaged data, a bad check
// sum, more data than the chunk's rows) goes to zlib, which keeps what it inflated before the fault.
size_t Inflate(const uint8_t* s, size_t n, std::vector<uint8_t>& out, TInflater& d) {
  if (!d) d.reset(libdeflate_alloc_decompressor());
  size_t got = 0;
  if (d && libdeflate_zlib_decompress_ex(d.get(), s, n, out.data(), out.size(), nullptr, &got) == LIBDEFLATE_SUCCESS)
    return got;
  return InflateKeepingWhatCame(s, n, out);
}

// The frame size of a JPEG stream as the decoder reads it from its header (the decoder steps over
// stray bytes between markers, so no scanner of our own can be trusted to agree); false when the
// header does not read.
bool JPEGFrameSize(TIEMemStream& in, TIEMemStream* tables, uint32_t& w, uint32_t& h) {
  TIOParamsVals header(nullptr);
  std::atomic<bool> failed{false};
  TIECodecProgress p;
  p.Aborting = &failed;
  TIEBitmap none;
  TIEJPEGReadOptions o;
  o.ParamsOnly = o.NativePixelFormat = true;
  try {
    IEJPEGRead(in, tables, none, header, p, o);
  } catch (const std::exception&) {
    failed = true;
  }
  in.SetPosition(0);
  if (tables) tables->SetPosition(0);
  if (failed || header.StoredWidth <= 0 || header.StoredHeight <= 0) return false;
  w = uint32_t(header.StoredWidth);
  h = uint32_t(header.StoredHeight);
  return true;
}


// Rows a JPEG chunk is decoded into: the decoder's output interleaved at 8 bits, `samples` per
// pixel (1 grey, 3 R G B, 4 stored ink), clipped to width x rows. False when the data does not
// decode, holds other samples, or claims a frame larger than width x frameRows (a chunk's frame is
// never allocated beyond what the image can hold). With halfIsEnough a stream that breaks off after
// more than half its rows counts as decoded (old-style JPEG strips often end that way). colorSpace
// (a JPEGColorSpace code, -1: none) is the container's word on the samples, over the stream's own.
bool DecodeJPEGChunk(const uint8_t* data, size_t n, const std::string& tables, uint32_t samples, uint32_t width,
                     uint32_t rows, uint32_t frameRows, uint8_t* out, size_t rowBytes, bool halfIsEnough,
                     int colorSpace) {
  TIEMemStream in(data, int64_t(n));
  TIEMemStream tab(tables.data(), int64_t(tables.size()));
  uint32_t fw = 0, fh = 0;
  if (!JPEGFrameSize(in, tables.empty() ? nullptr : &tab, fw, fh) || fw > width + 16 || fh > frameRows + 16)
    return false;
  TIOParamsVals scratch(nullptr);
  std::atomic<bool> failed{false};
  TIECodecProgress p;
  p.Aborting = &failed;
  TIEBitmap tmp;
  int decoded = 0;
  TIEJPEGReadOptions o;
  o.MaxRows = int(rows);
  o.NativePixelFormat = true;
  o.DeclaredColorSpace = colorSpace;
  o.DeclaredOverMarkers = colorSpace >= 0;
  try {
    decoded = IEJPEGRead(in, tables.empty() ? nullptr : &tab, tmp, scratch, p, o);
  } catch (const std::exception&) {
    failed = true;
  }
  const TIEPixelFormat fmt = tmp.GetPixelFormat();
  const uint32_t got = fmt == ie8g ? 1 : fmt == ie24RGB ? 3 : fmt == ieCMYK ? 4 : 0;
  if (failed && halfIsEnough && uint64_t(std::max(decoded, 0)) * 2 > rows) failed = false;
  if (failed || tmp.IsEmpty() || got == 0) return false;
  const uint32_t w = std::min<uint32_t>(width, uint32_t(tmp.GetImageWidth()));
  const uint32_t h = std::min<uint32_t>(rows, uint32_t(tmp.GetImageHeight()));
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* r = tmp.GetRowAddress(int(y));
    uint8_t* d = out + size_t(y) * rowBytes;
    for (uint32_t x = 0; x < w; ++x, d += samples) {
      const uint8_t* px = r + size_t(x) * got;
      if (got == samples) {
        if (got == 3) {
          d[0] = px[2];
          d[1] = px[1];
          d[2] = px[0];
        } else {
          std::memcpy(d, px, got);
        }
      } else if (samples == 1 && got == 3) {
        d[0] = px[1];
      } else if (samples == 3 && got == 1) {
        d[0] = d[1] = d[2] = px[0];
      } else {
        return false;
      }
    }
  }
  return true;
}

// Horizontal differencing undone on `rows` rows of rowBytes bytes (8- or 16-bit samples, sppc to a
// pixel, 16-bit ones in the file's byte order).
void IETIFFUndoPredictor(uint8_t* buf, uint64_t rows, uint64_t rowBytes, uint32_t sppc, uint32_t bps, bool bigEndian) {
  for (uint64_t y = 0; y < rows; ++y) {
    uint8_t* r = buf + size_t(y * rowBytes);
    if (bps == 8) {
      UndoPredictor8(r, size_t(rowBytes), sppc);
    } else if (bps == 16) {
      const uint64_t n = rowBytes / 2;
      for (uint64_t i = sppc; i < n; ++i) {
        uint8_t* a = r + 2 * i;
        const uint8_t* b = r + 2 * (i - sppc);
        const int hi = bigEndian ? 0 : 1, lo = 1 - hi;
        const uint16_t v = uint16_t((a[hi] << 8 | a[lo]) + (b[hi] << 8 | b[lo]));
        a[hi] = uint8_t(v >> 8);
        a[lo] = uint8_t(v);
      }
    }
  }
}

// Subsampled YCbCr data units (rows of unitRowBytes) into Y, Cb, Cr per pixel, each chroma pair
// shared by its unit; `rows` pixel rows of the chunk's width.
void ExpandUnits(const TTIFFVars& l, const uint8_t* raw, uint64_t unitRowBytes, uint64_t rows,
                 std::vector<uint8_t>& out) {
  const uint32_t h = l.subH, v = l.subV, unit = h * v + 2;
  const uint64_t rowBytes = uint64_t(l.chunkW) * 3;
  for (uint64_t uy = 0; uy * v < rows; ++uy) {
    const uint8_t* u = &raw[size_t(uy * unitRowBytes)];
    for (uint32_t ux = 0; uint64_t(ux) * h < l.chunkW; ++ux, u += unit)
      for (uint32_t j = 0; j < v; ++j)
        for (uint32_t i = 0; i < h; ++i) {
          const uint64_t x = uint64_t(ux) * h + i, y = uy * v + j;
          if (x >= l.chunkW || y >= rows) continue;
          uint8_t* d = &out[size_t(y * rowBytes + x * 3)];
          d[0] = u[j * h + i];
          d[1] = u[h * v];
          d[2] = u[h * v + 1];
        }
  }
}

bool TChunkFetcher::Fetch(uint64_t off, uint64_t len, std::vector<uint8_t>& buf) const {
  if (!f_.Has(off, len) || len > SIZE_MAX / 2) return false;
  buf.resize(size_t(len));
  return f_.Read(off, buf.data(), len);
}

size_t TChunkFetcher::FetchRows(const uint8_t* s, size_t n, uint64_t rows, std::vector<uint8_t>& out) {
  std::unique_ptr<TFaxRows> fax;
  if (l_.compression >= 2 && l_.compression <= 4) fax.reset(new TFaxRows(l_, s, n));
  size_t produced = 0;
  for (uint64_t y = 0; y < rows; ++y) produced += IETIFFFetchRow(fax.get(), s, n, y, out);
  return produced;
}

size_t TChunkFetcher::DecodeWhole(const uint8_t* s, size_t n, std::vector<uint8_t>& out) {
  std::vector<uint8_t> flipped;
  if (l_.fillOrder == 2 && l_.compression != 5) {
    flipped.assign(s, s + n);
    for (auto& b : flipped) b = Reverse(b);
    s = flipped.data();
  }
  switch (l_.compression) {
    case 1:
      std::memcpy(out.data(), s, std::min(n, out.size()));
      return std::min(n, out.size());
    case 32773: return IEUnpackBits(s, n, out.data(), out.size());
    case 8: case 32946: return Inflate(s, n, out, inflater_);
    case 5: {
      // The coder ends at the strip's last byte; rows it did not reach stay zero. Our own coder
      // tells how far it got; another one is taken at its word.
      if (!lzw_) return 0;
      if (lzw_ == IETIFFLZWDecompress) {
        const int64_t got = IETIFFLZWDecodeStrip(s, int64_t(n), out.data(), int64_t(out.size()), int(l_.fillOrder));
        return got < 0 ? 0 : size_t(got);  // bad data keeps nothing, as the calls' null return says
      }
      TIETIFFLZWDecoderState* lzwState = nullptr;
      const uint8_t* r = lzw_(s, int64_t(n), int(out.size()), lzwState, int(l_.fillOrder));
      if (r) std::memcpy(out.data(), r, out.size());
      const size_t got = !r ? 0 : lzw_ == IETIFFLZWDecompress ? size_t(IETIFFLZWDecodedBytes(lzwState)) : out.size();
      lzw_(nullptr, 0, 0, lzwState, 0);
      return got;
    }
    default: return 0;
  }
}

}  // namespace tiffread

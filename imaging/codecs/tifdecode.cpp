// TIFF reading.
#include "tifdecode.h"

#include <emmintrin.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "iebands.h"
#include "iebitmapservices.h"
#include "iecmyk.h"
#include "iecodeccommon.h"
#include "iedibroutines.h"
#include "ieexifglue.h"
#include "ieicc.h"
#include "iepackbits.h"
#include "ieutils.h"
#include "jpegfilt.h"
#include "tifccitt.h"
#include "tifdirectory.h"
#include "tifexif.h"
#include "tiflzw.h"
#include "vodevovur.h"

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

constexpr int kMaxPages = 65536;
// Chunks decoded whole (compressed ones) are held in one buffer of at most this size.
constexpr uint64_t kMaxChunkBytes = uint64_t(1) << 30;
// The 8-bit sample plane of a page must be addressable in the product's 32 bits.
constexpr uint64_t kMaxPlaneBytes = uint64_t(SIZE_MAX / 2);
// Uncompressed rows are read from the file in bands of about this size.
constexpr uint64_t kBandBytes = uint64_t(1) << 20;
// Chunks decoded on the library's workers go in groups of at most this many coded and decoded bytes
// (a single larger chunk alone) and this many chunks.
constexpr uint64_t kAheadBytes = uint64_t(8) << 20;
constexpr size_t kAheadChunks = 64;
constexpr uint64_t kInkBandRows = 64;  // ink rows converted to colours in one call, at most
// The largest expansion of each coding, coded bytes to decoded bytes: Deflate's is 1032:1; a
// PackBits record of two bytes gives 128; an LZW code of at least 9 bits gives a string of at most
// 4096 bytes; a JPEG block takes at least one bit of its scans and gives 64 samples of up to 16
// pixels' worth of colour. Longer coded counts than kMaxCodedBytes are not looked at (no file is
// that large), which keeps the products in 64 bits.
constexpr uint64_t kDeflateMaxExpansion = 1032;
constexpr uint64_t kPackBitsMaxExpansion = 64;
constexpr uint64_t kLZWMaxExpansion = 4096 * 8 / 9 + 1;
constexpr uint64_t kLZWMaxString = 4096;
constexpr uint64_t kJPEGMaxExpansion = 1024;
constexpr uint64_t kMaxCodedBytes = uint64_t(1) << 48;
// An uncompressed or old-style JPEG page whose data can make up less than a quarter of it is refused
// before anything is allocated (another compressed one is cut to what its data can make); pages of
// up to this many decoded bytes are always read (what there is of them).
constexpr uint64_t kMissingFactor = 4;
constexpr uint64_t kAlwaysDecodedBytes = uint64_t(1) << 20;
// A page that reserves more than kMissingFactor times its decoded bytes (a few bits a pixel held as
// a byte a sample and delivered in 24 bits) and more than this in all gets no such slack: its bytes
// must be able to decode to the whole of it.
constexpr uint64_t kAlwaysReservedBytes = uint64_t(64) << 20;
// An EXIF thumbnail is a small picture; a larger directory read as one is refused.
constexpr uint32_t kThumbnailMaxSize = 400;

enum : uint16_t {
  kTagWidth = 256, kTagHeight = 257, kTagBitsPerSample = 258, kTagCompression = 259,
  kTagPhotometric = 262, kTagFillOrder = 266, kTagStripOffsets = 273, kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278, kTagStripByteCounts = 279, kTagXResolution = 282, kTagYResolution = 283,
  kTagPlanar = 284, kTagResolutionUnit = 296, kTagPredictor = 317, kTagColorMap = 320,
  kTagTileWidth = 322, kTagTileLength = 323, kTagTileOffsets = 324, kTagTileByteCounts = 325,
  kTagT4Options = 292, kTagExtraSamples = 338, kTagDocumentName = 269, kTagPageName = 285,
  kTagXPosition = 286, kTagYPosition = 287, kTagPageNumber = 297, kTagSubIFDs = 330, kTagJPEGTables = 347,
  kTagJPEGInterchange = 513, kTagJPEGInterchangeLength = 514, kTagYCbCrSubSampling = 530, kTagXMP = 700,
  kTagAnnotations = 32932, kTagIPTC = 33723, kTagICC = 34675, kTagSoftware = 305, kTagSampleFormat = 339,
};
// SampleFormat values: unsigned integers (also the "undefined" 4), two's complement signed integers.
enum : uint32_t { kSampleUnsigned = 1, kSampleSigned = 2, kSampleUndefined = 4 };
// The tags the pixels are decoded by: a page that has lost one of them cannot be read right. Every
// other tag costs only its own value: descriptions, names, dates, resolutions, and the colour tags
// this reader does not apply (transfer function, YCbCr coefficients and positioning, reference
// black and white, the old-style JPEG tables and coding its streams carry themselves).
constexpr uint16_t kPixelTags[] = {
    kTagWidth,        kTagHeight,          kTagBitsPerSample,  kTagCompression,   kTagPhotometric,
    kTagFillOrder,    kTagStripOffsets,    kTagSamplesPerPixel, kTagRowsPerStrip, kTagStripByteCounts,
    kTagPlanar,       kTagT4Options,       kTagPredictor,       kTagColorMap,     kTagTileWidth,
    kTagTileLength,   kTagTileOffsets,     kTagTileByteCounts,  kTagExtraSamples, kTagSampleFormat,
    kTagJPEGTables,   kTagJPEGInterchange, kTagJPEGInterchangeLength, kTagYCbCrSubSampling};
// Of them, the tables that say only where the chunks lie: a read of the parameters only, which
// decodes no chunk, gets the page's size and samples without them.
constexpr uint16_t kChunkTableTags[] = {kTagStripOffsets, kTagStripByteCounts, kTagTileOffsets, kTagTileByteCounts,
                                        kTagJPEGTables,   kTagJPEGInterchange, kTagJPEGInterchangeLength};

enum : uint32_t { kCompOJPEG = 6, kCompJPEG = 7 };

const std::string kMolliSoftware = "Look@Molli v1.1";

using TFile = TIETIFFFile;
using TEntry = TIETIFFEntry;
using TIFD = TIETIFFDirectory;

bool ReadIFD(const TFile& f, uint64_t off, TIFD& ifd, uint64_t& next) { return IETIFFReadDirectory(f, off, ifd, next); }

// The directory offsets of the page chain; a chain that comes back to any directory it has been
// through ends there.
std::vector<uint64_t> PageChain(const TFile& f, uint64_t first) {
  std::vector<uint64_t> pages;
  std::set<uint64_t> seen;
  uint64_t off = first;
  while (off != 0 && int(pages.size()) < kMaxPages && seen.insert(off).second) {
    uint64_t next = 0;
    if (!IETIFFNextDirectory(f, off, next)) break;
    pages.push_back(off);
    off = next;
  }
  return pages;
}

uint8_t Reverse(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

struct TInflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using TInflater = std::unique_ptr<libdeflate_decompressor, TInflaterFree>;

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

struct TTIFFVars {
  uint32_t width = 0, height = 0, bps = 1, spp = 1, compression = 1, photometric = 1, fillOrder = 1;
  uint32_t planar = 1, predictor = 1, t4Options = 0;
  bool tiled = false;
  bool rgb555 = false;      // one 16-bit word per RGB pixel (5 bits each); spp is then the 3 decoded samples
  // Two's complement samples (8 or 16 bits, grey or RGB): placed offset by half their range, so the
  // lowest value is black and the highest white.
  bool signedSamples = false;
  uint32_t shift16 = 8;     // 16-bit samples to 8 bits: shifted right by this, the low byte kept
  uint32_t chunkW = 0, chunkH = 0;  // strip: image width x rows per strip
  // YCbCr data units: subH x subV luma samples, then Cb and Cr (1 x 1: plain chunky samples).
  uint32_t subH = 1, subV = 1;
  // Samples that need a colour conversion once decoded (JPEG data arrives as RGB already).
  bool ycbcr = false, lab = false, labUnsigned = false;
  // The colour space the Photometric tag gives JPEG data (a JPEGColorSpace code, -1: the stream's
  // own): it holds over the stream's markers, as other TIFF readers take it.
  int jpegColorSpace = -1;
  // Only one tile (TIFFGetTile): its index, and the tiles across and down the whole image.
  int64_t onlyTile = -1;
  uint32_t imageTilesAcross = 0, imageTilesDown = 0;
  // The page's height in the file when only its top rows are read (a cut page), else 0: the chunks
  // of each plane are counted from it.
  uint32_t storedHeight = 0;
};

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
                     int colorSpace = -1) {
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

// How far the decoding of a page got.
enum class TTIFFDecodeState {
  kComplete,  // every chunk decoded to its full size
  kPartial,   // a chunk was cut by the end of the file or decoded far short: the rows decoded are kept
  kRefused,   // the layout or the data gives no picture: nothing is delivered
};

// Where a chunk's coded bytes lie, as far as the file holds them.
struct TChunkSpan {
  uint64_t off = 0, len = 0;
  bool cut = false;  // the file ends before the bytes the chunk declares (or needs, uncompressed)
  bool sparse = false;  // offset and count 0: the file leaves the chunk out, it is blank
};

// The coded shape of a page's chunks.
struct TChunkGeometry {
  uint32_t sppc = 1;              // samples per pixel within one chunk (1 for a plane)
  uint64_t rowBytes = 0;          // one decoded row of a chunk
  bool units = false;             // subsampled YCbCr coded in data units of subV rows
  uint64_t codedRowBytes = 0;     // one coded row (or row of data units)
  uint64_t chunkBytes = 0;        // a whole coded chunk
  uint32_t across = 0, down = 0, planes = 1;
  uint64_t perPlane = 0;          // chunks of one plane in the file (all tiles when only one is read)
  uint16_t offTag = 0, cntTag = 0;
  uint64_t planeBytes = 0;        // the 8-bit sample plane of the whole page
};

// The bounds of one page layout: where its chunks lie in the file and the most their bytes can
// decode to. The layout is kept as it was given (a page cut to fewer rows gets bounds of its own),
// the geometry is worked out once, and every member is a query.
class TChunkBounds {
 public:
  TChunkBounds(const TFile& f, const TIFD& ifd, const TTIFFVars& l) : f_(f), ifd_(ifd), l_(l) {
    valid_ = MakeGeometry();
  }
  TChunkBounds(const TChunkBounds&) = delete;
  TChunkBounds& operator=(const TChunkBounds&) = delete;

  const TFile& File() const { return f_; }
  const TIFD& Directory() const { return ifd_; }
  const TTIFFVars& Layout() const { return l_; }
  const TChunkGeometry& Geometry() const { return g_; }
  // False when the directory holds fewer chunks than the page needs, for a coding the reader does
  // not know, or for sizes beyond what memory can address.
  bool Valid() const { return valid_; }

  uint64_t CodedRows(uint64_t rows) const { return g_.units ? (rows + l_.subV - 1) / l_.subV : rows; }

  // Calls fn(index, plane, cx, cy, rows) for every chunk of the page in file order; false when fn
  // asked to stop.
  template <typename Fn>
  bool ForEachChunk(Fn fn) const {
    const TChunkGeometry& g = g_;
    for (uint32_t plane = 0; plane < g.planes; ++plane)
      for (uint32_t cy = 0; cy < g.down; ++cy)
        for (uint32_t cx = 0; cx < g.across; ++cx) {
          const uint64_t at = l_.onlyTile >= 0 ? uint64_t(l_.onlyTile) : uint64_t(cy) * g.across + cx;
          const uint32_t index = uint32_t(plane * g.perPlane + at);
          const uint64_t rowsHere = l_.tiled ? l_.chunkH : std::min<uint64_t>(l_.chunkH, l_.height - uint64_t(cy) * l_.chunkH);
          if (!fn(index, plane, cx, cy, rowsHere)) return false;
        }
    return true;
  }

  // What the page's chunks take decoded, in coded bytes.
  uint64_t NeededBytes() const {
    uint64_t needed = 0;
    ForEachChunk([&](uint32_t, uint32_t, uint32_t, uint32_t, uint64_t rowsHere) {
      needed += CodedRows(rowsHere) * g_.codedRowBytes;
      return true;
    });
    return needed;
  }

  // Whether the page's data can decode to the page at all: what every chunk's bytes can expand to
  // at most, by the coding, against the bytes the page's rows need; `reserved` is what the page will
  // reserve (sample plane, bitmap and alpha mask). Checked before anything of the page's size is
  // allocated, so a few bytes claiming a huge picture cost nothing. Chunks may share their bytes
  // (legally): the bytes are counted once whatever points at them.
  bool Fits(uint64_t reserved) const {
    if (l_.compression == kCompOJPEG) return OldJPEGFits(reserved);
    if (!valid_) return false;
    uint64_t needed = 0;
    std::vector<TChunkSpan> spans;
    ForEachChunk([&](uint32_t index, uint32_t, uint32_t, uint32_t, uint64_t rowsHere) {
      const uint64_t full = CodedRows(rowsHere) * g_.codedRowBytes;
      needed += full;
      spans.push_back(SpanOf(index, full));
      return true;
    });
    return PageFits(needed, std::min(needed, Capacity(spans)), reserved);
  }

  // The rows from the top of a page that does not fit that its bytes can bound.
  struct THeldRows {
    uint32_t rows = 0;        // 0: they bound none
    bool byCapacity = false;  // bounded by what compressed bytes can decode to, over the whole page
  };
  // Uncompressed chunks: the whole rows the file holds in every plane and every tile across
  // (exactly). Compressed ones: the share of the page's rows that the most its bytes can decode to
  // makes up; the rows they really decode to are known only once decoded (RowsToKeep).
  THeldRows RowsHeld() const {
    THeldRows held;
    if (l_.compression == kCompOJPEG || l_.onlyTile >= 0 || !valid_ || g_.units) return held;
    if (l_.compression != 1) {
      uint64_t needed = 0;
      std::vector<TChunkSpan> spans;
      ForEachChunk([&](uint32_t index, uint32_t, uint32_t, uint32_t, uint64_t rowsHere) {
        const uint64_t full = rowsHere * g_.codedRowBytes;
        needed += full;
        spans.push_back(SpanOf(index, full));
        return true;
      });
      const uint64_t rowBytes = needed / l_.height;  // of the whole page: every chunk across, every plane
      const uint64_t rows = rowBytes ? Capacity(spans) / rowBytes : 0;
      if (rows > 0 && rows < l_.height) {
        held.rows = uint32_t(rows);
        held.byCapacity = true;
      }
      return held;
    }
    // the rows held in each band of chunks across the page (a strip, a row of tiles)
    std::vector<uint64_t> band(g_.down, UINT64_MAX);
    std::vector<uint64_t> bandRows(g_.down, 0);
    ForEachChunk([&](uint32_t index, uint32_t, uint32_t, uint32_t cy, uint64_t rowsHere) {
      const uint64_t whole = SpanOf(index, rowsHere * g_.rowBytes).len / g_.rowBytes;
      band[cy] = std::min(band[cy], std::min(whole, rowsHere));
      bandRows[cy] = rowsHere;
      return true;
    });
    uint64_t y = 0;
    for (uint32_t cy = 0; cy < g_.down; ++cy) {
      y += band[cy];
      if (band[cy] < bandRows[cy]) break;
    }
    if (y < l_.height) held.rows = uint32_t(y);
    return held;
  }

  // The bytes of chunk `index` as far as the file holds them. `full`: the bytes its rows take
  // uncompressed. Uncompressed chunks take the larger of their declared and their full size (writers
  // that leave the count 0 or too short are common); other chunks without a count (or with a count
  // of 0) run to the next chunk's start, or the end of the file.
  TChunkSpan SpanOf(uint32_t index, uint64_t full) const {
    return ChunkSpan(g_.offTag, g_.cntTag, index, l_.compression == 1 ? full : 0);
  }

  // The old-style JPEG strip s as far as the file holds it.
  TChunkSpan OldJPEGStrip(uint32_t s) const { return ChunkSpan(kTagStripOffsets, kTagStripByteCounts, s, 0); }

  // The length of the interchange block at jif, measured when the directory gives none.
  uint64_t InterchangeLength(uint64_t jif) const {
    uint64_t len = ifd_.Value(kTagJPEGInterchangeLength);
    if (len == 0 && f_.Stream()) {
      f_.Stream()->SetPosition(f_.Base() + int64_t(jif));
      len = uint64_t(std::max<int64_t>(IEJPEGLength(*f_.Stream()), 0));
    }
    return std::min(len, f_.Size() - jif);
  }

  // The most bytes n coded bytes of the page's coding can decode to.
  uint64_t MaxDecoded(uint64_t n) const {
    if (n > kMaxCodedBytes) n = kMaxCodedBytes;
    switch (l_.compression) {
      case 1: return n;
      case 2: case 3: case 4: return (8 * n + 1) * g_.codedRowBytes;  // a fax row takes a bit at least
      case 5: return n * kLZWMaxExpansion + kLZWMaxString;
      case kCompJPEG: case kCompOJPEG: return n * kJPEGMaxExpansion;
      case 8: case 32946: return n * kDeflateMaxExpansion + kDeflateMaxExpansion;
      case 32773: return n * kPackBitsMaxExpansion + kPackBitsMaxExpansion;
      default: return 0;
    }
  }

 private:
  bool MakeGeometry() {
    TChunkGeometry& g = g_;
    g.sppc = l_.planar == 2 || l_.rgb555 ? 1 : l_.spp;
    g.rowBytes = (uint64_t(l_.chunkW) * g.sppc * l_.bps + 7) / 8;
    g.units = l_.subH * l_.subV > 1;
    g.codedRowBytes = g.units ? (uint64_t(l_.chunkW) + l_.subH - 1) / l_.subH * (l_.subH * l_.subV + 2) : g.rowBytes;
    g.chunkBytes = g.codedRowBytes * CodedRows(l_.chunkH);
    g.across = uint32_t((uint64_t(l_.width) + l_.chunkW - 1) / l_.chunkW);
    g.down = uint32_t((uint64_t(l_.height) + l_.chunkH - 1) / l_.chunkH);
    g.planes = l_.planar == 2 ? l_.spp : 1;
    // a tiled page whose writer listed its tiles under the strip tags is read from them
    const bool tileTags = l_.tiled && ifd_.Find(kTagTileOffsets);
    g.offTag = tileTags ? kTagTileOffsets : kTagStripOffsets;
    g.cntTag = tileTags ? kTagTileByteCounts : kTagStripByteCounts;
    // A single tile (TIFFGetTile) is found among the chunks of the whole image.
    const uint64_t storedDown = l_.storedHeight ? (uint64_t(l_.storedHeight) + l_.chunkH - 1) / l_.chunkH : g.down;
    g.perPlane = l_.onlyTile >= 0 ? uint64_t(l_.imageTilesAcross) * l_.imageTilesDown : uint64_t(g.across) * storedDown;
    g.planeBytes = uint64_t(l_.width) * l_.height * l_.spp;
    if (g.chunkBytes == 0 || g.planeBytes > kMaxPlaneBytes) return false;
    if (l_.onlyTile >= 0 && uint64_t(l_.onlyTile) >= g.perPlane) return false;
    if (MaxDecoded(1) == 0) return false;
    // A directory that lists fewer chunks than the image needs is damaged; surplus ones are not read.
    return ifd_.Count(g.offTag) >= g.perPlane * g.planes;
  }

  // The span of chunk `index` of the offset and count tags given; `full`, when not 0, the size the
  // chunk is taken to have at least (uncompressed rows).
  TChunkSpan ChunkSpan(uint16_t offTag, uint16_t cntTag, uint32_t index, uint64_t full) const {
    TChunkSpan s;
    s.off = ifd_.Value(offTag, index);
    uint64_t len = ifd_.Count(cntTag) > index ? ifd_.Value(cntTag, index) : 0;
    const bool counted = len != 0;
    const uint64_t size = f_.Size();
    if (s.off == 0) {
      // no chunk starts at the header: offset 0 means no bytes at all (a sparse file's missing chunk
      // when its count is 0 too, damage else)
      s.sparse = !counted;
      s.cut = counted;
      return s;
    }
    if (full) len = std::max(len, full);
    else if (!counted) len = s.off < size ? NextStart(offTag, s.off) - s.off : 1;
    s.len = s.off < size ? std::min(len, size - s.off) : 0;
    // uncompressed rows are all there once their full size is
    s.cut = s.len < (full ? full : len);
    return s;
  }

  // Where the first chunk (of offTag) after `off` starts, else the end of the file.
  uint64_t NextStart(uint16_t offTag, uint64_t off) const {
    if (startsTag_ != offTag) {
      const std::vector<uint32_t> v = ifd_.Values(offTag, ifd_.Count(offTag));
      starts_.assign(v.begin(), v.end());
      std::sort(starts_.begin(), starts_.end());
      startsTag_ = offTag;
    }
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), off);
    return next == starts_.end() ? f_.Size() : std::min<uint64_t>(*next, f_.Size());
  }

  // The most the chunks' bytes can decode to, each byte counted once however many chunks share it.
  uint64_t Capacity(std::vector<TChunkSpan> spans) const {
    std::sort(spans.begin(), spans.end(), [](const TChunkSpan& a, const TChunkSpan& b) { return a.off < b.off; });
    uint64_t capacity = 0, from = 0, to = 0;  // the run of bytes being joined: [from, to)
    for (const TChunkSpan& s : spans) {
      if (s.len == 0) continue;
      if (s.off > to || to == from) {
        if (to > from) capacity += MaxDecoded(to - from);
        from = s.off;
      }
      to = std::max(to, s.off + s.len);
    }
    if (to > from) capacity += MaxDecoded(to - from);
    return capacity;
  }

  // A page whose data can make up only a small part of it is refused; a small page is always read.
  // Of compressed data only the most it could decode to is known, already far above what it gives:
  // it gets no slack beyond that.
  bool PageFits(uint64_t needed, uint64_t capacity, uint64_t reserved) const {
    if (reserved > kAlwaysReservedBytes && reserved / kMissingFactor > needed) return needed <= capacity;
    if (needed <= kAlwaysDecodedBytes) return true;
    // old-style JPEG strips are never cut to rows, and their bound (1024 bytes a byte) is far above
    // what JPEG data gives: like uncompressed data, they need to be able to make a quarter of the page
    if (l_.compression == 1 || l_.compression == kCompOJPEG) return needed / kMissingFactor <= capacity;
    return needed <= capacity;
  }

  // The old-style JPEG counterpart of Fits.
  bool OldJPEGFits(uint64_t reserved) const {
    const uint64_t planeBytes = uint64_t(l_.width) * l_.height * l_.spp;
    if (planeBytes > kMaxPlaneBytes) return false;
    std::vector<TChunkSpan> spans;
    const uint64_t jif = ifd_.Value(kTagJPEGInterchange);
    if (ifd_.Find(kTagJPEGInterchange) && jif > 0 && jif < f_.Size()) {
      TChunkSpan block;
      block.off = jif;
      block.len = InterchangeLength(jif);
      spans.push_back(block);
    }
    const uint64_t rps = l_.chunkH;
    for (uint32_t s = 0; s < ifd_.Count(kTagStripOffsets) && uint64_t(s) * rps < l_.height; ++s)
      spans.push_back(OldJPEGStrip(s));
    return PageFits(planeBytes, Capacity(spans), reserved);
  }

  const TFile& f_;
  const TIFD& ifd_;
  const TTIFFVars l_;
  TChunkGeometry g_;
  bool valid_ = false;
  // The chunk offsets of one tag in file order (for the end of a chunk without a count), sorted
  // when first asked for.
  mutable std::vector<uint64_t> starts_;
  mutable uint16_t startsTag_ = 0;
};

// Whether the page of layout l can be decoded from its data, checked before anything of its size is
// allocated; `reserved(l)` is what the page reserves. A page that does not fit is cut to the rows
// from its top its data bounds (l.height; l.storedHeight its height in the file; `cut` set), when
// there are any. False: the page is refused.
template <typename Reserved>
bool BoundPage(const TFile& f, const TIFD& ifd, TTIFFVars& l, Reserved reserved, bool& cut) {
  cut = false;
  const TChunkBounds whole(f, ifd, l);
  if (whole.Fits(reserved(l))) return true;
  const TChunkBounds::THeldRows held = whole.RowsHeld();
  if (held.rows == 0) return false;
  l.storedHeight = l.height;
  l.height = held.rows;
  cut = true;
  const TChunkBounds part(f, ifd, l);
  // rows bounded by what compressed bytes can decode to were counted over the whole page, every
  // plane and every tile it has: they need no second look
  return held.byCapacity ? part.Valid() : part.Fits(reserved(l));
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
  size_t Row(uint64_t y, std::vector<uint8_t>& out) {
    const int width = int(l_.chunkW);
    const size_t rowBytes = (size_t(width) + 7) / 8;
    const int fill = int(l_.fillOrder);
    const int64_t length = int64_t(n_);
    uint8_t* row = &out[size_t(y) * rowBytes];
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

 private:
  const TTIFFVars& l_;
  const uint8_t* data_;                             // the coded bytes
  size_t n_;
  std::vector<uint8_t> reference_, work_;           // the 2-D reference and scratch rows
  TIECCITTDecoderCarry carry_;                      // the reference's changes
  int64_t bytePos_ = 0, bitPos_ = 0;                // how far the codes have been read
};

// Fetching: the coded bytes of a chunk from the file, and their coding undone.
class TChunkFetcher {
 public:
  TChunkFetcher(const TFile& f, const TTIFFVars& l, TIETIFFLZWDecompressor lzw) : f_(f), l_(l), lzw_(lzw) {}

  // The len bytes at off (a strip or tile, a JPEG block) into buf; false when the file holds less.
  bool Fetch(uint64_t off, uint64_t len, std::vector<uint8_t>& buf) const {
    if (!f_.Has(off, len) || len > SIZE_MAX / 2) return false;
    buf.resize(size_t(len));
    return f_.Read(off, buf.data(), len);
  }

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
  size_t FetchRows(const uint8_t* s, size_t n, uint64_t rows, std::vector<uint8_t>& out) {
    std::unique_ptr<TFaxRows> fax;
    if (l_.compression >= 2 && l_.compression <= 4) fax.reset(new TFaxRows(l_, s, n));
    size_t produced = 0;
    for (uint64_t y = 0; y < rows; ++y) produced += IETIFFFetchRow(fax.get(), s, n, y, out);
    return produced;
  }

 private:
  // Undoes the compression of coded row y of the chunk into its place in out; returns the bytes it
  // gave. Fax rows come one by one; other chunks are decoded whole with their first row, and later
  // rows give nothing more.
  size_t IETIFFFetchRow(TFaxRows* fax, const uint8_t* s, size_t n, uint64_t y, std::vector<uint8_t>& out) {
    if (fax) return fax->Row(y, out);
    return y == 0 ? DecodeWhole(s, n, out) : 0;
  }

  // A whole chunk of n coded bytes (not fax) into out; returns the bytes it gave.
  size_t DecodeWhole(const uint8_t* s, size_t n, std::vector<uint8_t>& out) {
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

  const TFile& f_;
  const TTIFFVars& l_;
  TIETIFFLZWDecompressor lzw_;  // the parameter object's coder, else the process-wide one
  TInflater inflater_;          // made at the first Deflate chunk, kept for the page's others
};

// Where a page's decoded samples go: 8 bits a sample into the sample plane (packed rows at their own
// depth for samples of fewer bits), or straight into the page's bitmap.
enum class TTIFFTarget {
  kSamples,  // the sample plane, stored into the bitmap afterwards
  kDirect,   // plain 8-bit grey or R, G, B into an ie8g or ie24RGB bitmap
  kDirect16, // 16-bit grey or R, G, B kept whole in an ie16g or ieRGB48 bitmap
  kDirect1,  // bilevel rows kept in one bit per pixel in an ie1g bitmap
};

// One row of the sample plane in bytes.
uint64_t SampleRowBytes(const TTIFFVars& l, bool packed) {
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
  bool AllocateSamples() {
    size_t bytes = 0;
    if (!IESizeProduct(int64_t(SampleRowBytes(l_, packed_)), int64_t(l_.height), 1, bytes)) return false;
    samples_.assign(bytes, 0);
    return true;
  }
  std::vector<uint8_t>& Samples() { return samples_; }
  uint8_t* SampleRow(uint64_t y) { return samples_.data() + size_t(y * SampleRowBytes(l_, packed_)); }

  // Copies `rows` decoded rows of a chunk (clipped to the image), the first of them image row y0,
  // into the page.
  void Place(const uint8_t* raw, uint64_t rowBytes, uint32_t x0, uint32_t y0, uint32_t plane, uint64_t rows) {
    if (y0 >= l_.height || x0 >= l_.width) return;
    const uint32_t sppc = sppc_;
    const uint32_t w = std::min(l_.chunkW, l_.width - x0);
    const uint32_t h = uint32_t(std::min<uint64_t>(rows, l_.height - y0));
    if (target_ == TTIFFTarget::kDirect1) {
      // set bits are white in the bitmap. A tile whose width is not a multiple of 8 (the format asks
      // for 16, not every writer keeps to it) starts inside a byte and ends inside one: such pixels
      // are placed by bits, the neighbours' bits kept.
      const size_t bytes = (size_t(w) + 7) / 8;
      const bool byBytes = x0 % 8 == 0 && (w % 8 == 0 || x0 + w == l_.width);
      std::vector<uint8_t> inverted(l_.photometric == 0 ? bytes : 0);
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
        if (l_.photometric == 0) {
          for (size_t i = 0; i < bytes; ++i) inverted[i] = uint8_t(~r[i]);
          r = inverted.data();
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
      if (l_.bps == 8 && sppc == l_.spp) {
        std::memcpy(d, r, size_t(w) * sppc);
        if (sign8_)
          for (size_t i = 0; i < size_t(w) * sppc; ++i) d[i] ^= sign8_;
        continue;
      }
      if (l_.bps == 8) {
        for (uint32_t x = 0; x < w; ++x) d[size_t(x) * l_.spp] = uint8_t(r[x] ^ sign8_);
        continue;
      }
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t s = 0; s < sppc; ++s) {
          const uint8_t* p = r + 2 * (uint64_t(x) * sppc + s);
          const uint32_t word = (bigEndian_ ? uint32_t(p[0] << 8 | p[1]) : uint32_t(p[1] << 8 | p[0])) ^ sign16_;
          d[size_t(x) * l_.spp + s] = uint8_t(word >> l_.shift16);
        }
    }
  }

 private:
  // The w x h samples of a chunk's rows (sppc a pixel, the first of them sample `plane`) into the
  // packed rows of samples_ at x0, y0: whole bytes where the chunk's pixels start on one and carry
  // every sample, else bit by bit.
  void PlacePacked(const uint8_t* raw, uint64_t rowBytes, uint32_t x0, uint32_t y0, uint32_t plane, uint32_t w,
                   uint32_t h) {
    const uint32_t bps = l_.bps, spp = l_.spp, sppc = sppc_;
    const uint64_t outRow = SampleRowBytes(l_, true);
    const uint64_t firstBit = uint64_t(x0) * spp * bps;
    const bool whole = sppc == spp && firstBit % 8 == 0;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* r = raw + size_t(uint64_t(y) * rowBytes);
      uint8_t* d = &samples_[size_t(uint64_t(y0 + y) * outRow)];
      if (whole) {
        const uint64_t bytes = std::min<uint64_t>((uint64_t(w) * spp * bps + 7) / 8, outRow - firstBit / 8);
        std::memcpy(d + firstBit / 8, r, size_t(bytes));
        continue;
      }
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t s = 0; s < sppc; ++s) {
          const uint64_t from = (uint64_t(x) * sppc + s) * bps;
          const uint64_t to = ((uint64_t(x0) + x) * spp + plane + s) * bps;
          for (uint32_t k = 0; k < bps; ++k) {
            const uint64_t a = from + k, b = to + k;
            const uint8_t mask = uint8_t(0x80 >> (b & 7));
            if ((r[size_t(a >> 3)] >> (7 - (a & 7))) & 1) d[size_t(b >> 3)] |= mask;
            else d[size_t(b >> 3)] &= uint8_t(~mask);
          }
        }
    }
  }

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
};

// One compressed chunk on its way into the page: where it goes, its coded bytes and its decoded rows.
struct TChunkJob {
  uint32_t index = 0, plane = 0, x0 = 0, y0 = 0;
  uint64_t rowsHere = 0;     // the chunk's rows (a tile's all of them, a strip's within the page)
  TChunkSpan span;
  uint64_t rowsUsed = 0;     // of them, the rows within the page
  uint64_t want = 0;         // what those rows take decoded
  uint64_t codedRows = 0;    // the coded rows decoded: no more than the chunk's bytes can make
  uint64_t rawRows = 0;      // the pixel rows they hold
  bool fetched = false;      // the coded bytes were read
  size_t produced = 0;       // the bytes the coding gave
  std::vector<uint8_t> coded, raw;

  void Set(uint32_t i, uint32_t p, uint32_t x, uint32_t y, uint64_t rows) {
    index = i, plane = p, x0 = x, y0 = y, rowsHere = rows;
  }
};

// Decodes a page's chunks through its bounds, fetcher and placer, keeping count of how far the
// decoding got.
class TDecoder {
 public:
  TDecoder(const TChunkBounds& bounds, TSamplePlacer& placer, TIECodecProgress& p, TIETIFFLZWDecompressor lzw)
      : bounds_(bounds),
        l_(bounds.Layout()),
        g_(bounds.Geometry()),
        ifd_(bounds.Directory()),
        fetcher_(bounds.File(), bounds.Layout(), lzw),
        lzw_(lzw),
        placer_(placer),
        progress_(p),
        rowwise_(l_.compression == 1 && !g_.units) {}

  // Decodes every chunk into the placer's target.
  TTIFFDecodeState Run() {
    const TChunkGeometry& g = g_;
    // a chunk is decoded as far as the page's rows go (fewer than its own when the page was cut, or
    // for a tile below its foot); its buffer is sized chunk by chunk (DecodeChunk)
    const uint64_t mostRows = std::min(l_.chunkH, l_.height);
    if (!rowwise_ && (g.codedRowBytes * CodedRows(mostRows) > kMaxChunkBytes || g.rowBytes * mostRows > kMaxChunkBytes))
      return TTIFFDecodeState::kRefused;
    if (!placer_.InBitmap() && !placer_.AllocateSamples()) return TTIFFDecodeState::kRefused;
    tables_ = l_.compression == kCompJPEG ? ifd_.Bytes(kTagJPEGTables) : std::string();
    reached_.assign(g.down, UINT64_MAX);
    neededBytes_ = bounds_.NeededBytes();
    TIERowProgress rows(progress_, int(g.across * g.down * g.planes));
    const bool done = l_.tiled ? IETIFFReadTiles(rows) : IETIFFReadStrips(rows);
    // the chunk's buffers are given back before the page's bitmap is allocated
    std::vector<uint8_t>().swap(job_.raw);
    std::vector<uint8_t>().swap(job_.coded);
    std::vector<uint8_t>().swap(decoded_);
    slots_.clear();
    if (!done) return TTIFFDecodeState::kRefused;
    return partial_ ? TTIFFDecodeState::kPartial : TTIFFDecodeState::kComplete;
  }

  // Old-style JPEG: a whole JPEG stream at the interchange offset, or strips that each hold a JPEG
  // (the tables, when the strips lack them, from the interchange block or from the first strip).
  // A strip that decodes more than half its rows counts as read.
  TTIFFDecodeState IETIFFReadOldJPEG() {
    const uint32_t sppc = l_.spp;
    const uint64_t rowBytes = uint64_t(l_.width) * sppc;  // old-style JPEG samples are never packed
    if (!placer_.AllocateSamples()) return TTIFFDecodeState::kRefused;
    const uint64_t size = bounds_.File().Size();
    std::string header;
    const uint64_t jif = ifd_.Value(kTagJPEGInterchange);
    std::vector<uint8_t> block;
    if (ifd_.Find(kTagJPEGInterchange) && jif > 0 && jif < size) {
      const uint64_t len = bounds_.InterchangeLength(jif);
      if (!fetcher_.Fetch(jif, len, block)) return TTIFFDecodeState::kRefused;
      const uint8_t* d = block.data();
      if (FindMarker(d, size_t(len), 0xDA) >= 0)
        return DecodeJPEGChunk(d, size_t(len), std::string(), sppc, l_.width, l_.height, l_.height,
                               placer_.SampleRow(0), size_t(rowBytes), false)
                   ? TTIFFDecodeState::kComplete
                   : TTIFFDecodeState::kRefused;
      header.assign(reinterpret_cast<const char*>(d), size_t(len));
      if (header.size() >= 2 && uint8_t(header[header.size() - 2]) == 0xFF && uint8_t(header.back()) == 0xD9)
        header.resize(header.size() - 2);
    }
    const uint32_t strips = ifd_.Count(kTagStripOffsets);
    const uint64_t rps = l_.chunkH;
    if (strips == 0 || uint64_t(strips) * rps < l_.height) return TTIFFDecodeState::kRefused;
    TIERowProgress progress(progress_, int(strips));
    std::vector<uint8_t> stream;
    bool partial = false;
    for (uint32_t s = 0; uint64_t(s) * rps < l_.height; ++s) {
      const TChunkSpan span = bounds_.OldJPEGStrip(s);
      partial = partial || span.cut;
      if (span.len == 0 || !fetcher_.Fetch(span.off, span.len, chunk_)) continue;
      const uint64_t len = span.len;
      const uint8_t* d = chunk_.data();
      stream.clear();
      const bool own = len >= 2 && d[0] == 0xFF && d[1] == 0xD8;
      if (!own) {
        if (header.empty() && s > 0) {
          // the tables of the first strip, up to its scan
          const TChunkSpan first = bounds_.OldJPEGStrip(0);
          std::vector<uint8_t> bytes;
          if (first.len == 0 || !fetcher_.Fetch(first.off, first.len, bytes)) return TTIFFDecodeState::kRefused;
          const int64_t sos = FindMarker(bytes.data(), bytes.size(), 0xDA);
          if (sos < 0) return TTIFFDecodeState::kRefused;
          stream.assign(bytes.data(), bytes.data() + sos);
        } else {
          stream.assign(header.begin(), header.end());
        }
      }
      stream.insert(stream.end(), d, d + len);
      const uint64_t rowsHere = std::min<uint64_t>(rps, l_.height - uint64_t(s) * rps);
      if (!DecodeJPEGChunk(stream.data(), stream.size(), std::string(), sppc, l_.width, uint32_t(rowsHere),
                           l_.height, placer_.SampleRow(uint64_t(s) * rps), size_t(rowBytes), true))
        partial = true;
      progress.Step();
      if (progress_.Aborted()) return TTIFFDecodeState::kRefused;
    }
    return partial ? TTIFFDecodeState::kPartial : TTIFFDecodeState::kComplete;
  }

  // After Run, for a page whose data fell short: the rows it is delivered with (0: none); `reserved`
  // is what the page reserves. Rows below the last one any chunk reached are dropped. Rows above it
  // that a damaged chunk left blank are kept (as a strip of garbage or a sparse tile) while the
  // memory they take is small, or, for a page not widened many times over its data, while the data
  // decoded makes up a quarter of the rows kept; else only the rows from the top that every chunk
  // decoded are.
  uint32_t RowsToKeep(uint64_t reserved) const {
    const uint64_t rows = std::min<uint64_t>(lastRow_, l_.height);
    if (rows == 0 || neededBytes_ == 0) return 0;
    const double rowBytes = double(neededBytes_) / l_.height;
    const double kept = rowBytes * double(rows);
    const double missing = std::max(0.0, kept - double(decodedBytes_));
    const double widening = double(reserved) / double(neededBytes_);
    const bool smallLoss = missing * widening <= double(kAlwaysReservedBytes);
    const bool enoughData = reserved / kMissingFactor <= neededBytes_ &&
                            double(decodedBytes_) * double(kMissingFactor) >= kept;
    return smallLoss || enoughData ? uint32_t(rows) : RowsReached();
  }

 private:
  uint64_t CodedRows(uint64_t rows) const { return bounds_.CodedRows(rows); }

  // Decodes all strips, plane after plane for planar data; false when the progress record asked to stop.
  bool IETIFFReadStrips(TIERowProgress& rows) {
    auto walk = [&](auto each) {
      return bounds_.ForEachChunk([&](uint32_t index, uint32_t plane, uint32_t, uint32_t cy, uint64_t rowsHere) {
        return each(index, plane, 0, cy * l_.chunkH, rowsHere);
      });
    };
    if (ReadsAhead()) return ReadAhead(walk, rows);
    return walk([&](uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint64_t rowsHere) {
      return DecodeChunk(index, plane, x0, y0, rowsHere, rows);
    });
  }

  // Decodes all tiles, or only the one TIFFGetTile selects (the page is then that tile); false when
  // the progress record asked to stop.
  bool IETIFFReadTiles(TIERowProgress& rows) {
    auto walk = [&](auto each) {
      return bounds_.ForEachChunk([&](uint32_t index, uint32_t plane, uint32_t cx, uint32_t cy, uint64_t rowsHere) {
        return each(index, plane, cx * l_.chunkW, cy * l_.chunkH, rowsHere);
      });
    };
    if (ReadsAhead()) return ReadAhead(walk, rows);
    return walk([&](uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint64_t rowsHere) {
      return DecodeChunk(index, plane, x0, y0, rowsHere, rows);
    });
  }

  // After Run: the rows from the top of the page that every chunk decoded in full (in every plane
  // and every chunk across).
  uint32_t RowsReached() const {
    uint64_t y = 0;
    for (uint32_t cy = 0; cy < g_.down && cy < reached_.size(); ++cy) {
      const uint64_t band = std::min<uint64_t>(l_.chunkH, l_.height - uint64_t(cy) * l_.chunkH);
      y += std::min(band, reached_[cy]);
      if (reached_[cy] < band) break;
    }
    return uint32_t(std::min<uint64_t>(y, l_.height));
  }

  // Decodes chunk `index` of plane `plane` (its first pixel at x0, y0; rowsHere rows of it in the
  // page) into the image; false when the progress record asked to stop.
  bool DecodeChunk(uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint64_t rowsHere,
                   TIERowProgress& rows) {
    const TChunkGeometry& g = g_;
    const uint64_t full = CodedRows(rowsHere) * g.codedRowBytes;
    const TChunkSpan span = bounds_.SpanOf(index, full);
    partial_ = partial_ || span.cut;
    uint64_t& reached = reached_[y0 / l_.chunkH];
    // the rows of the chunk within the page (a tile's below its foot are not decoded)
    const uint64_t rowsUsed = std::min<uint64_t>(rowsHere, l_.height - y0);
    if (span.sparse) {
      // a chunk the file leaves out on purpose is blank: its rows are stored samples of 0
      reached = std::min(reached, rowsUsed);
      Reached(y0, rowsUsed, 0);
      const uint64_t step = std::max<uint64_t>(1, kBandBytes / g.rowBytes / l_.subV) * l_.subV;
      for (uint64_t y = 0; y < rowsUsed; y += step) {
        const uint64_t n = std::min(step, rowsUsed - y);
        SizeChunkBuffers(CodedRows(n) * g.codedRowBytes, n);
        std::fill(job_.raw.begin(), job_.raw.end(), 0);
        ConvertRows(job_.raw.data(), n, plane, x0, uint32_t(y0 + y));
      }
    } else if (rowwise_) {
      partial_ = !ReadRows(span, rowsHere, plane, x0, y0) || partial_;
      const uint64_t got = std::min(rowsHere, span.len / g.rowBytes);
      reached = std::min(reached, got);
      Reached(y0, got, std::min(span.len, rowsHere * g.rowBytes));
    } else {
      job_.Set(index, plane, x0, y0, rowsHere);
      PrepareJob(job_, true);
      DecodeJob(job_, fetcher_);
      return FinishJob(job_, rows);
    }
    rows.Step();
    return !progress_.Aborted();
  }

  // Sizes the job's decoded rows and fetches its coded bytes (in the calling thread, which owns the
  // file). reuse: the job's buffers keep their storage from its last chunk; else, when `spare` is
  // given, they take storage from it where one of its buffers is large enough.
  void PrepareJob(TChunkJob& job, bool reuse, std::vector<std::vector<uint8_t>>* spare = nullptr) {
    const TChunkGeometry& g = g_;
    job.span = bounds_.SpanOf(job.index, CodedRows(job.rowsHere) * g.codedRowBytes);
    // the rows of the chunk within the page (a tile's below its foot are not decoded)
    job.rowsUsed = std::min<uint64_t>(job.rowsHere, l_.height - job.y0);
    job.produced = 0;
    job.fetched = false;
    if (job.span.sparse) return;
    // what the rows kept take decoded, and the part of it the chunk's bytes can make at most: the
    // chunk's buffer holds no more (a few bytes claiming a huge tile cost nothing)
    job.want = CodedRows(job.rowsUsed) * g.codedRowBytes;
    const uint64_t most = job.span.len ? bounds_.MaxDecoded(job.span.len) : 0;
    job.codedRows = std::min(CodedRows(job.rowsUsed), (most + g.codedRowBytes - 1) / g.codedRowBytes);
    job.rawRows = std::min(job.rowsUsed, g.units ? job.codedRows * l_.subV : job.codedRows);
    if (reuse) {
      SizeChunkBuffers(job.codedRows * g.codedRowBytes, job.rawRows);
      if (!fetcher_.ClearsItself()) std::fill(job.raw.begin(), job.raw.end(), 0);
    } else {
      TakeSpare(spare, job.raw, job.codedRows * g.codedRowBytes);
      job.raw.assign(size_t(job.codedRows * g.codedRowBytes), 0);
    }
    if (!job.raw.empty()) TakeSpare(spare, job.coded, job.span.len);
    job.fetched = !job.raw.empty() && fetcher_.Fetch(job.span.off, job.span.len, job.coded);
  }

  // The storage of a buffer of `spare` (when given) that holds n bytes into v (empty), that buffer
  // taken out. Memory already touched is had again without the platform clearing it anew.
  static void TakeSpare(std::vector<std::vector<uint8_t>>* spare, std::vector<uint8_t>& v, uint64_t n) {
    if (!spare) return;
    for (std::vector<uint8_t>& s : *spare)
      if (s.capacity() >= n) {
        v.swap(s);
        s.swap(spare->back());
        spare->pop_back();
        return;
      }
  }

  // Undoes the job's coding and predictor into its decoded rows; runs on a worker for the codings
  // the fetcher decodes anywhere, with a fetcher of that worker's own.
  void DecodeJob(TChunkJob& job, TChunkFetcher& fetcher) const {
    if (job.span.sparse) return;
    const TChunkGeometry& g = g_;
    std::vector<uint8_t>& raw = job.raw;
    if (job.fetched) {
      if (l_.compression == kCompJPEG) {
        if (DecodeJPEGChunk(job.coded.data(), job.coded.size(), tables_, g.sppc, l_.chunkW, uint32_t(job.rawRows),
                            l_.chunkH, raw.data(), size_t(g.rowBytes), false, l_.jpegColorSpace))
          job.produced = raw.size();
      } else {
        job.produced = fetcher.FetchRows(job.coded.data(), job.coded.size(), job.codedRows, raw);
      }
    }
    // a chunk that decodes to less than its rows is damaged; what it gave stays
    if (fetcher.ClearsItself()) std::fill(raw.begin() + ptrdiff_t(std::min(job.produced, raw.size())), raw.end(), 0);
    if (l_.predictor == 2) IETIFFUndoPredictor(raw.data(), job.rawRows, g.rowBytes, g.sppc, l_.bps, bounds_.File().bigEndian);
  }

  // Counts what the job's chunk gave and places its rows in the page, then steps the progress; false
  // when the progress record asked to stop.
  bool FinishJob(TChunkJob& job, TIERowProgress& rows) {
    if (job.span.sparse) return DecodeChunk(job.index, job.plane, job.x0, job.y0, job.rowsHere, rows);
    const TChunkGeometry& g = g_;
    partial_ = partial_ || job.span.cut;
    uint64_t& reached = reached_[job.y0 / l_.chunkH];
    if (job.produced < job.want) partial_ = true;
    const uint64_t gotCoded = job.produced / g.codedRowBytes;
    const uint64_t got = std::min(job.rowsUsed, g.units ? gotCoded * l_.subV : gotCoded);
    reached = std::min(reached, got);
    Reached(job.y0, got, std::min<uint64_t>(job.produced, job.want));
    // the chunks of a group were sized apart from this buffer, which their rows pass through
    SizeUnitRows(job.rawRows);
    PlaceRows(job.raw.data(), job.rawRows, job.plane, job.x0, job.y0);
    rows.Step();
    return !progress_.Aborted();
  }

  // Decodes the page's chunks (walk(each) calls each for every chunk, in the page's order) on the
  // library's workers, a group at a time: while the workers decode one group, this thread places the
  // one before, in the page's order, as the chunk by chunk road would. A group holds less than
  // kAheadBytes of coded and decoded buffers and one more chunk, of kAheadBytes at most (a larger chunk
  // is decoded alone, as by that road); the buffers of the group placed last are kept for the next
  // one's chunks. Three groups' worth at most are held, whatever the strip table claims, where that
  // road held one chunk. False when the progress record asked to stop; the chunks decoded ahead of
  // that are dropped unplaced.
  template <typename Walk>
  bool ReadAhead(Walk walk, TIERowProgress& rows) {
    std::vector<TChunkJob> ready, next;  // decoded and waiting to be placed; fetched, to be decoded
    std::vector<std::vector<uint8_t>> spare;  // the buffers of the group placed last
    uint64_t held = 0;                   // what `next` holds
    bool going = true;
    auto step = [&] {
      IEForPiecesBeside(
          int(next.size()), int(slots_.size()) - 1, 1,
          [&](int first, int, int slot) { DecodeJob(next[size_t(first)], *slots_[size_t(slot)]); },
          [&] {
            for (size_t i = 0; i < ready.size() && going; ++i) going = FinishJob(ready[i], rows);
          });
      std::vector<std::vector<uint8_t>>().swap(spare);
      spare.reserve(2 * ready.size());
      for (TChunkJob& j : ready)
        for (std::vector<uint8_t>* b : {&j.raw, &j.coded}) {
          b->clear();
          spare.push_back(std::move(*b));
        }
      ready.swap(next);
      next.clear();
      held = 0;
      return going;
    };
    const bool walked = walk([&](uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint64_t rowsHere) {
      if (Outsized(index, y0, rowsHere)) {
        // a chunk larger than a group goes alone, in this thread, once the groups before are placed
        // and their buffers given back: held beside others, a few such chunks would be more than one
        // core holds (on 32 bits, more than the address space gives)
        if (!step() || !step()) return false;
        std::vector<std::vector<uint8_t>>().swap(spare);
        const bool on = DecodeChunk(index, plane, x0, y0, rowsHere, rows);
        std::vector<uint8_t>().swap(job_.raw);
        std::vector<uint8_t>().swap(job_.coded);
        return on;
      }
      next.emplace_back();
      next.back().Set(index, plane, x0, y0, rowsHere);
      PrepareJob(next.back(), false, &spare);
      held += next.back().raw.capacity() + next.back().coded.capacity();
      return held < kAheadBytes && next.size() < kAheadChunks ? true : step();
    });
    if (!walked) return false;
    return step() && step();
  }

  // Whether the chunk's coded bytes and the rows they can decode to are more than a group holds.
  bool Outsized(uint32_t index, uint32_t y0, uint64_t rowsHere) const {
    const TChunkSpan span = bounds_.SpanOf(index, CodedRows(rowsHere) * g_.codedRowBytes);
    if (span.sparse) return false;
    const uint64_t rowsUsed = std::min<uint64_t>(rowsHere, l_.height - y0);
    const uint64_t most = span.len ? bounds_.MaxDecoded(span.len) + g_.codedRowBytes : 0;
    return span.len + std::min(CodedRows(rowsUsed) * g_.codedRowBytes, most) > kAheadBytes;
  }

  // Whether the chunks go on the library's workers: a coding decoded anywhere, more than one chunk,
  // and more than one core. Makes the workers' fetchers.
  bool ReadsAhead() {
    if (!fetcher_.DecodesAnywhere() || uint64_t(g_.across) * g_.down * g_.planes < 2 || l_.onlyTile >= 0) return false;
    const int cores = IEProcessorCount();
    if (cores < 2) return false;
    slots_.reserve(size_t(cores));
    for (int i = 0; i < cores; ++i) {
      std::unique_ptr<TChunkFetcher> slot(new TChunkFetcher(bounds_.File(), l_, lzw_));
      slot->MakeInflater();
      slots_.push_back(std::move(slot));
    }
    return true;
  }

  // job_.raw to `bytes` decoded bytes (its storage grown only to what is asked, never doubled), and
  // decoded_ to `pixelRows` rows of pixels for subsampled data.
  void SizeChunkBuffers(uint64_t bytes, uint64_t pixelRows) {
    SizeBuffer(job_.raw, bytes);
    SizeUnitRows(pixelRows);
  }

  // decoded_ to `pixelRows` rows of pixels when the data is subsampled.
  void SizeUnitRows(uint64_t pixelRows) {
    if (g_.units) SizeBuffer(decoded_, g_.rowBytes * pixelRows);
  }

  // v to n bytes, its storage grown only to what is asked, never doubled.
  static void SizeBuffer(std::vector<uint8_t>& v, uint64_t n) {
    if (n > v.capacity()) {
      std::vector<uint8_t>().swap(v);
      v.reserve(size_t(n));
    }
    v.resize(size_t(n));
  }

  // A chunk whose first row is y0 decoded `rows` whole rows, `bytes` bytes in all.
  void Reached(uint32_t y0, uint64_t rows, uint64_t bytes) {
    decodedBytes_ += bytes;
    if (rows) lastRow_ = std::max(lastRow_, y0 + rows);
  }

  // `n` decoded rows of a chunk or band, the first of them image row y0, into the image: the
  // predictor undone, subsampled YCbCr units spread over their pixels, then the rows placed.
  void ConvertRows(uint8_t* rows, uint64_t n, uint32_t plane, uint32_t x0, uint32_t y0) {
    if (l_.predictor == 2) IETIFFUndoPredictor(rows, n, g_.rowBytes, g_.sppc, l_.bps, bounds_.File().bigEndian);
    PlaceRows(rows, n, plane, x0, y0);
  }

  // The same for rows whose predictor is already undone.
  void PlaceRows(uint8_t* rows, uint64_t n, uint32_t plane, uint32_t x0, uint32_t y0) {
    if (l_.planar == 2) IETIFFDecodePlanarRows(rows, n, plane, x0, y0);
    else IETIFFDecodeRows(rows, n, x0, y0);
  }

  // Places the decoded rows of one chunky strip or tile (or band of one).
  void IETIFFDecodeRows(uint8_t* rows, uint64_t n, uint32_t x0, uint32_t y0) {
    if (g_.units) {
      ExpandUnits(l_, rows, g_.codedRowBytes, n, decoded_);
      placer_.Place(decoded_.data(), g_.rowBytes, x0, y0, 0, n);
    } else {
      placer_.Place(rows, g_.rowBytes, x0, y0, 0, n);
    }
  }

  // The same for planar data: the rows of one plane's strip or tile (one sample per pixel) into
  // that sample of the image's pixels.
  void IETIFFDecodePlanarRows(uint8_t* rows, uint64_t n, uint32_t plane, uint32_t x0, uint32_t y0) {
    placer_.Place(rows, g_.rowBytes, x0, y0, plane, n);
  }

  // Uncompressed rows of one chunk from the file, a band at a time, into the image; false when the
  // file ends before the chunk's rows do (the rows before stay, the rest are zero).
  bool ReadRows(const TChunkSpan& span, uint64_t rowsHere, uint32_t plane, uint32_t x0, uint32_t y0) {
    const uint64_t rowBytes = g_.rowBytes;
    const uint64_t bandRows = std::max<uint64_t>(1, std::min<uint64_t>(rowsHere, kBandBytes / rowBytes));
    band_.resize(size_t(bandRows * rowBytes));
    // rows of an edge tile below the image are not read
    const uint64_t rowsUsed = std::min<uint64_t>(rowsHere, l_.height - y0);
    bool whole = true;
    for (uint64_t y = 0; y < rowsUsed; y += bandRows) {
      const uint64_t n = std::min(bandRows, rowsUsed - y), at = y * rowBytes;
      uint64_t have = span.len > at ? std::min(span.len - at, n * rowBytes) : 0;
      if (have && !bounds_.File().Read(span.off + at, band_.data(), have)) have = 0;
      std::fill(band_.begin() + ptrdiff_t(have), band_.begin() + ptrdiff_t(n * rowBytes), 0);  // what the file lacks
      if (have < n * rowBytes) whole = false;
      if (l_.fillOrder == 2)
        for (uint64_t i = 0; i < have; ++i) band_[size_t(i)] = Reverse(band_[size_t(i)]);
      ConvertRows(band_.data(), n, plane, x0, uint32_t(y0 + y));
    }
    return whole;
  }

  // Offset of the first FF <marker> in a JPEG stream's marker segments (-1: none before the data ends).
  static int64_t FindMarker(const uint8_t* d, size_t n, uint8_t marker) {
    size_t i = 2;
    if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) return -1;
    while (i + 4 <= n) {
      if (d[i] != 0xFF) return -1;
      const uint8_t m = d[i + 1];
      if (m == marker) return int64_t(i);
      if (m == 0xFF) {
        ++i;
        continue;
      }
      i += 2 + (size_t(d[i + 2]) << 8 | d[i + 3]);
    }
    return -1;
  }

  const TChunkBounds& bounds_;
  const TTIFFVars& l_;       // the bounds' layout, fixed for the decoder's life
  const TChunkGeometry& g_;
  const TIFD& ifd_;
  TChunkFetcher fetcher_;
  const TIETIFFLZWDecompressor lzw_;
  // Fetchers of the threads that decode chunks at once (the library's workers and this one), made
  // when the page's chunks go on the workers.
  std::vector<std::unique_ptr<TChunkFetcher>> slots_;
  TSamplePlacer& placer_;
  TIECodecProgress& progress_;
  const bool rowwise_;       // uncompressed rows are read from the file in bands, however large the chunk
  std::string tables_;       // the page's JPEG tables
  std::vector<uint8_t> chunk_;    // the coded bytes of the old-style JPEG strip being decoded
  std::vector<uint8_t> band_;     // uncompressed rows read from the file
  TChunkJob job_;                 // the chunk being decoded, chunk by chunk
  std::vector<uint8_t> decoded_;  // those rows with their YCbCr units spread over the pixels
  // How far the decoding got, kept chunk by chunk.
  std::vector<uint64_t> reached_;  // per band of chunks across: the fewest rows a chunk decoded
  uint64_t lastRow_ = 0;           // the row below the last one a chunk decoded
  uint64_t decodedBytes_ = 0;      // what the chunks decoded, in coded bytes
  uint64_t neededBytes_ = 0;       // what the page's chunks take decoded
  bool partial_ = false;           // a chunk was cut or decoded far short
};

// The page's layout; false for a layout the reader cannot decode. getTile >= 0 reads only that tile.
bool LayoutOf(const TIFD& ifd, TTIFFVars& l, int getTile) {
  l.width = ifd.Value(kTagWidth);
  l.height = ifd.Value(kTagHeight);
  l.spp = ifd.Value(kTagSamplesPerPixel, 0, 1);
  l.bps = ifd.Value(kTagBitsPerSample, 0, 1);
  for (uint32_t i = 1; i < ifd.Count(kTagBitsPerSample) && i < l.spp; ++i)
    if (ifd.Value(kTagBitsPerSample, i) != l.bps) return false;
  l.compression = ifd.Value(kTagCompression, 0, 1);
  l.photometric = ifd.Value(kTagPhotometric, 0, l.spp >= 3 ? 2 : 1);
  l.fillOrder = ifd.Value(kTagFillOrder, 0, 1);
  l.planar = ifd.Value(kTagPlanar, 0, 1);
  l.predictor = ifd.Value(kTagPredictor, 0, 1);
  l.t4Options = ifd.Value(kTagT4Options, 0, 0);
  // old-style JPEG: also an interchange block without a compression that says so
  if (l.compression != 5 && l.compression != kCompJPEG && ifd.Value(kTagJPEGInterchange) != 0)
    l.compression = kCompOJPEG;
  if (l.compression == kCompOJPEG) {
    // old-style JPEG pages often lack the tags their stream states: as other readers take them, 8-bit
    // samples, YCbCr when Photometric is missing (grey for a single sample), and three samples for
    // colour
    if (!ifd.Find(kTagPhotometric)) l.photometric = ifd.Find(kTagSamplesPerPixel) && l.spp < 3 ? 1 : 6;
    if (!ifd.Find(kTagBitsPerSample)) l.bps = 8;
    if (!ifd.Find(kTagSamplesPerPixel)) l.spp = l.photometric == 2 || l.photometric == 6 ? 3 : 1;
  }
  // a 1-bit single-sample page labelled RGB, uncompressed or fax coded, is white-is-zero
  if (l.compression >= 1 && l.compression <= 4 && l.photometric == 2 && l.spp == 1 && l.bps == 1) l.photometric = 0;
  l.tiled = ifd.Find(kTagTileWidth) != nullptr;
  if (l.tiled) {
    l.chunkW = ifd.Value(kTagTileWidth);
    l.chunkH = ifd.Value(kTagTileLength);
  } else {
    l.chunkW = l.width;
    l.chunkH = std::min(ifd.Value(kTagRowsPerStrip, 0, 0xFFFFFFFFu), l.height);
    if (l.chunkH == 0) l.chunkH = l.height;
  }
  if (getTile >= 0) {
    if (!l.tiled || l.chunkW == 0 || l.chunkH == 0) return false;
    l.onlyTile = getTile;
    l.imageTilesAcross = uint32_t((uint64_t(l.width) + l.chunkW - 1) / l.chunkW);
    l.imageTilesDown = uint32_t((uint64_t(l.height) + l.chunkH - 1) / l.chunkH);
    l.width = l.chunkW;
    l.height = l.chunkH;
  }
  if (!IEImageSizeAllowed(l.width, l.height) || l.chunkW == 0 || l.chunkH == 0 ||
      l.chunkW > kIEMaxImageDimension || l.chunkH > kIEMaxImageDimension)
    return false;
  if (l.spp < 1 || l.spp > 8 || !(l.bps <= 8 || l.bps == 16) || l.bps == 0) return false;
  // One program wrote 16-bit grey of 12 significant bits.
  if (l.bps == 16 && l.spp == 1 && l.photometric <= 1 &&
      ifd.Bytes(kTagSoftware).compare(0, kMolliSoftware.size(), kMolliSoftware) == 0)
    l.shift16 = 4;
  if (l.planar != 1 && l.planar != 2) return false;
  // Signed integers are taken where placing them offset is all they need; floating point and the
  // other formats are refused rather than read as unsigned integers.
  for (uint32_t i = 0; i < std::max<uint32_t>(ifd.Count(kTagSampleFormat), 1) && i < l.spp; ++i) {
    const uint32_t format = ifd.Value(kTagSampleFormat, i, kSampleUnsigned);
    if (i == 0) l.signedSamples = format == kSampleSigned;
    else if ((format == kSampleSigned) != l.signedSamples) return false;
    if (format != kSampleUnsigned && format != kSampleSigned && format != kSampleUndefined) return false;
  }
  if (l.signedSamples &&
      ((l.bps != 8 && l.bps != 16) || (l.photometric != 1 && l.photometric != 2) ||
       l.compression == kCompJPEG || l.compression == kCompOJPEG || (l.photometric == 2 && l.spp < 3)))
    return false;
  if (l.compression >= 2 && l.compression <= 4 && (l.bps != 1 || l.spp != 1 || l.photometric > 1)) return false;
  if (l.predictor != 1 && !(l.predictor == 2 && (l.bps == 8 || l.bps == 16))) return false;
  const bool jpeg = l.compression == kCompJPEG || l.compression == kCompOJPEG;
  if (jpeg) {
    // the JPEG decoder delivers 8-bit grey, RGB (from YCbCr too) or ink
    if (l.bps != 8 || l.predictor != 1) return false;
    if (l.compression == kCompOJPEG && (l.tiled || l.planar != 1 || getTile >= 0)) return false;
    if (l.compression == kCompJPEG && l.planar == 1 && l.spp == 3)
      l.jpegColorSpace = l.photometric == 6 ? 2 : l.photometric == 2 ? 0 : -1;
    if (l.photometric == 6) l.photometric = 2;
    const uint32_t spc = l.planar == 2 ? 1 : l.spp;
    if (!(spc == 1 || (spc == 3 && l.photometric == 2) || (spc == 4 && l.photometric == 5))) return false;
  }
  switch (l.photometric) {
    case 0: case 1: return true;
    case 2:
      if (l.spp == 1 && l.bps == 16 && !jpeg) {
        // 5-5-5 RGB in one 16-bit sample, decoded to three
        l.rgb555 = true;
        l.spp = 3;
        l.planar = 1;
        return true;
      }
      return l.spp >= 3;
    case 5: return l.spp >= 4;
    case 3: return l.bps <= 8 && l.spp <= 2 && ifd.Count(kTagColorMap) >= 3u << l.bps;
    case 6: {
      // YCbCr (JPEG data was taken as RGB above): 8-bit samples, subsampling 1, 2 or 4 across and
      // down (down not above across), in data units only when chunky
      if (l.spp != 3 || l.bps != 8 || l.predictor != 1) return false;
      l.ycbcr = true;
      l.subH = ifd.Find(kTagYCbCrSubSampling) ? ifd.Value(kTagYCbCrSubSampling, 0) : 2;
      l.subV = ifd.Count(kTagYCbCrSubSampling) > 1 ? ifd.Value(kTagYCbCrSubSampling, 1) : 2;
      auto ok = [](uint32_t v) { return v == 1 || v == 2 || v == 4; };
      if (!ok(l.subH) || !ok(l.subV) || l.subV > l.subH) return false;
      if (l.planar == 2) return l.subH == 1 && l.subV == 1;
      // units never straddle strips or tiles
      if (l.chunkW % l.subH != 0 && l.tiled) return false;
      if (l.chunkH % l.subV != 0 && l.chunkH != l.height) return false;
      return true;
    }
    case 8: case 9:
      // CIELab, a and b signed; ICCLab, a and b offset by 128
      l.lab = true;
      l.labUnsigned = l.photometric == 9;
      return l.spp >= 3 && (l.bps == 8 || l.bps == 16);
    default: return false;
  }
}

// An ASCII tag up to its first NUL.
std::string Text(const TIFD& ifd, uint16_t tag) {
  std::string t = ifd.Bytes(tag);
  const size_t nul = t.find('\0');
  if (nul != std::string::npos) t.resize(nul);
  return t;
}

int CompressionCode(uint32_t tag, uint32_t t4) {
  switch (tag) {
    case 1: return 0;
    case 2: return 1;
    case 3: return (t4 & 1) ? 3 : 2;
    case 4: return 4;
    case 5: return 5;
    case 6: return 6;
    case 7: return 7;
    case 32773: return 8;
    case 32946: return 9;
    case 8: return 10;
    default: return 11;
  }
}

// The page's descriptive tags and metadata blocks into Params.
void ReadPageInfo(const TIFD& ifd, TIOParamsVals& Params) {
  Params.TIFFDocumentName = Text(ifd, kTagDocumentName);
  Params.TIFFPageName = Text(ifd, kTagPageName);
  Params.TIFFPageNumber = int(ifd.Value(kTagPageNumber, 0, 0));
  Params.TIFFPageCount = int(ifd.Value(kTagPageNumber, 1, 0));
  const uint32_t fill = ifd.Value(kTagFillOrder, 0, 1);
  Params.TIFFFillOrder = fill == 2 ? 2 : 1;
  const uint32_t comp = ifd.Value(kTagCompression, 0, 1);
  Params.TIFFCompression = CompressionCode(comp, ifd.Value(kTagT4Options));
  const uint32_t photo = ifd.Value(kTagPhotometric, 0, 2);
  if (photo <= 6) Params.TIFFPhotometric = int(photo);
  else if (photo == 8) Params.TIFFPhotometric = 7;
  const double unit = ifd.Value(kTagResolutionUnit, 0, 2) == 3 ? 2.54 : 1.0;
  Params.TIFFXPos = int(ifd.Rational(kTagXPosition) * unit);
  Params.TIFFYPos = int(ifd.Rational(kTagYPosition) * unit);
  Params.IPTCInfo.Clear();
  const std::string iptc = ifd.Bytes(kTagIPTC);
  if (!iptc.empty()) Params.IPTCInfo.LoadFromBuffer(iptc.data(), int32_t(iptc.size()));
  Params.XMPInfo.clear();
  if (const TIETIFFEntry* e = ifd.Find(kTagXMP))
    if (e->type == 1 || e->type == 7) Params.XMPInfo = ifd.Bytes(kTagXMP);
  const std::string annot = ifd.Bytes(kTagAnnotations);
  if (!annot.empty()) Params.GetImagingAnnot().LoadFromBuffer(annot.data(), int32_t(annot.size()));
  const std::string icc = ifd.Bytes(kTagICC);
  if (!icc.empty()) Params.InputICCProfile.LoadFromBuffer(icc.data(), int64_t(icc.size()));
}

// Opens the TIFF structure at the stream's position: its byte order into f and the offset of its
// first directory into first. False, with the abort flag set, for a stream that starts otherwise.
bool OpenTIFF(TFile& f, TIEStream& Stream, bool offsetsFromStart, TIECodecProgress& Progress, uint64_t& first) {
  // the header is at the position; the offsets count from there or from the stream's start
  const int64_t position = Stream.GetPosition();
  f.Open(Stream, offsetsFromStart ? position : 0);
  const uint64_t headerAt = offsetsFromStart ? 0 : uint64_t(std::max<int64_t>(position, 0));
  uint8_t header[8];
  if (!f.Read(headerAt, header, 8)) {
    Progress.Abort();
    return false;
  }
  if (!(header[0] == 'I' && header[1] == 'I') && !(header[0] == 'M' && header[1] == 'M')) {
    Progress.Abort();
    return false;
  }
  // The magic is not looked at: camera raw files put their own in its place.
  f.bigEndian = header[0] == 'M';
  first = f.U32(headerAt + 4);
  return true;
}

// Reads the directory of page Params.TIFFImageIndex (or of its sub-image TIFFSubIndex) into ifd, and
// its camera metadata and descriptive tags into Params. False for a page past the last (nothing
// happens) and, with the abort flag set, for a chain without pages or an unreadable sub-image.
bool ReadTIFFPageDirectory(const TFile& f, const std::vector<uint64_t>& pages, TIOParamsVals& Params,
                           TIECodecProgress& Progress, TIFD& ifd) {
  Params.SetImageCount(int(pages.size()));
  if (pages.empty()) {
    Progress.Abort();
    return false;
  }
  Params.TIFFByteOrder = f.bigEndian ? 0 : 1;
  const int page = Params.TIFFImageIndex;
  if (page < 0 || page >= int(pages.size())) return false;
  uint64_t next = 0;
  ReadIFD(f, pages[size_t(page)], ifd, next);
  {
    // the camera metadata, also of a directory without an image (an EXIF block)
    TIFD exif, gps;
    uint64_t unused = 0;
    const bool hasExif = ifd.Find(34665) && ReadIFD(f, ifd.Value(34665), exif, unused);
    const bool hasGPS = ifd.Find(34853) && ReadIFD(f, ifd.Value(34853), gps, unused);
    IETIFFReadExifTags(ifd, hasExif ? &exif : nullptr, hasGPS ? &gps : nullptr, Params);
    Params.TIFFImageDescription = Params.ExifImageDescription;
  }
  ReadPageInfo(ifd, Params);
  if (Params.TIFFSubIndex >= 0) {
    // a sub-image of the page (a reduced-resolution copy, say) in place of the page itself
    const uint32_t sub = ifd.Value(kTagSubIFDs, uint32_t(Params.TIFFSubIndex), 0);
    if (sub != 0) {
      TIFD subIFD;
      if (!ReadIFD(f, sub, subIFD, next)) {
        Progress.Abort();
        return false;
      }
      ifd = subIFD;
    }
  }
  return true;
}

// The page's layout into l, and its size, samples, resolution and colour map into Params; false when
// its pixels cannot be decoded. Of such a page a read of the parameters only still gets what its
// directory says (the abort flag is set for a pixel read, or when the directory gives no size).
bool ReadTIFFLayout(const TIFD& ifd, TIOParamsVals& Params, TIECodecProgress& Progress, TTIFFVars& l,
                    bool ParamsOnly) {
  // centimetres to inches; every other unit (1, none, included) is taken as inches
  const double unit = ifd.Value(kTagResolutionUnit, 0, 2) == 3 ? 2.54 : 1.0;
  // to the nearest whole dot, halves to the even one; 0 (the default) when out of range
  const auto dots = [&](uint16_t tag) {
    const double v = ifd.Rational(tag) * unit;
    return v > 0 && v < INT32_MAX ? IERound(v) : 0;
  };
  const int dpiX = dots(kTagXResolution), dpiY = dots(kTagYResolution);
  if (!LayoutOf(ifd, l, Params.TIFFGetTile)) {
    const uint32_t w = ifd.Value(kTagWidth, 0, 0), h = ifd.Value(kTagHeight, 0, 0);
    const bool sized = w > 0 && h > 0 && w <= uint32_t(INT32_MAX) && h <= uint32_t(INT32_MAX);
    if (ParamsOnly && sized && Params.TIFFGetTile < 0) {
      Params.Width = Params.StoredWidth = int(w);
      Params.Height = Params.StoredHeight = int(h);
      Params.BitsPerSample = int(std::min<uint32_t>(ifd.Value(kTagBitsPerSample, 0, 1), 64));
      Params.SamplesPerPixel = int(std::min<uint32_t>(ifd.Value(kTagSamplesPerPixel, 0, 1), 0xFFFF));
      Params.SetDpiX(dpiX > 0 ? dpiX : IEDefaultDPIX);
      Params.SetDpiY(dpiY > 0 ? dpiY : IEDefaultDPIY);
      Params.FreeColorMap();
    } else {
      Progress.Abort();
    }
    return false;
  }
  Params.Width = int(l.width);
  Params.Height = int(l.height);
  Params.StoredWidth = Params.Width;
  Params.StoredHeight = Params.Height;
  Params.BitsPerSample = int(l.bps);
  Params.SamplesPerPixel = l.rgb555 ? 1 : int(l.spp);
  Params.SetDpiX(dpiX > 0 ? dpiX : IEDefaultDPIX);
  Params.SetDpiY(dpiY > 0 ? dpiY : IEDefaultDPIY);
  if (l.photometric == 3) {
    const int n = 1 << l.bps;
    std::vector<TIERGB> map(static_cast<size_t>(n));
    const std::vector<uint32_t> v = ifd.Values(kTagColorMap, uint32_t(3 * n));
    if (v.size() == size_t(3 * n))
      for (int i = 0; i < n; ++i)
        map[size_t(i)] = IEMakeRGB(uint8_t(v[size_t(i)] >> 8), uint8_t(v[size_t(n + i)] >> 8),
                                   uint8_t(v[size_t(2 * n + i)] >> 8));
    Params.SetColorMap(map.data(), n);
  } else {
    Params.FreeColorMap();
  }
  return true;
}

// What a page is delivered as, and how its samples get there.
struct TTIFFOutput {
  TIEPixelFormat fmt = ie24RGB;
  bool bilevel = false, cmyk = false, palette = false, grey = false, rgb = false;
  uint32_t colours = 1;  // colour samples before the extra ones
  // The first extra sample after the colour ones, when it is alpha: 1 associated (colours
  // premultiplied), 2 unassociated; else 0.
  uint32_t extra = 0;
  bool hasAlpha = false;  // the alpha sample goes to the alpha mask
  bool managed = false;   // colour rows go through the page's own profile to sRGB
  bool direct = false;    // plain 8-bit grey and RGB are decoded into the bitmap itself
  bool direct16 = false;  // 16-bit grey and RGB, kept whole, likewise
  bool direct1 = false;   // bilevel, in one bit, likewise
};

// The output of a page from its layout, the caller's format wishes and the colour management asked for.
TTIFFOutput ChooseTIFFOutput(const TIFD& ifd, const TTIFFVars& l, TIOParamsVals& Params, bool IgnoreAlpha) {
  TTIFFOutput o;
  o.bilevel = l.bps == 1 && (l.photometric == 0 || l.photometric == 1);
  o.cmyk = l.photometric == 5;
  o.palette = l.photometric == 3;
  const bool native = Params.IsNativePixelFormat;
  o.colours = o.cmyk ? 4 : (l.photometric == 2 || l.ycbcr || l.lab) ? 3 : 1;
  o.extra = l.spp > o.colours && !o.bilevel ? ifd.Value(kTagExtraSamples, 0, 0) : 0;
  o.hasAlpha = !IgnoreAlpha && (o.extra == 1 || o.extra == 2);
  o.grey = l.photometric <= 1 && !l.ycbcr && !l.lab;
  o.rgb = l.photometric == 2 && !l.ycbcr && !l.lab;
  // Without the native format every colour or grey image arrives as ie24RGB.
  o.fmt = o.bilevel                                                                   ? ie1g
          : native && o.palette && l.bps == 8 && l.spp == 1 && !o.hasAlpha            ? ie8p
          : native && o.grey && l.bps == 8 && l.spp == 1                              ? ie8g
          : native && o.grey && l.bps == 16 && l.spp == 1                             ? ie16g
          : native && o.cmyk && (l.bps == 8 || (l.bps == 16 && l.spp == 4))           ? ieCMYK
          : native && o.rgb && l.bps == 16 && l.spp == 3 && !l.rgb555                 ? ieRGB48
                                                                                      : ie24RGB;
  o.managed = IECMSEnabled && IEApplyICCProfiles && Params.InputICCProfile.IsValid() &&
              !Params.InputICCProfile.Applied &&
              ((o.fmt == ie24RGB && (o.rgb || o.cmyk || l.ycbcr || l.lab)) || o.fmt == ieRGB48);
  o.direct = !o.managed && l.bps == 8 && l.planar == 1 && !l.ycbcr && !l.lab && l.compression != kCompOJPEG &&
             ((o.fmt == ie24RGB && o.rgb && l.spp == 3) || o.fmt == ie8g);
  o.direct16 = o.fmt == ie16g || o.fmt == ieRGB48;
  o.direct1 = o.fmt == ie1g && l.spp == 1 && l.planar == 1;
  return o;
}

bool AllocateTIFFBitmap(TIEBitmap& Bitmap, const TTIFFVars& l, TIEPixelFormat fmt, bool clear,
                        TIECodecProgress& Progress) {
  if (!Bitmap.Allocate(int(l.width), int(l.height), fmt)) {
    Progress.Abort();
    return false;
  }
  if (clear) Bitmap.Fill(0);
  Bitmap.DiscardAlphaChannel(false);
  return true;
}

// The alpha mask of the page's size, opaque, created (the caller's) when AlphaMask is nullptr;
// nullptr, with the abort flag set, when it cannot be allocated.
TIEBitmap* PrepareTIFFAlpha(TIEBitmap*& AlphaMask, const TTIFFVars& l, TIECodecProgress& Progress) {
  if (!AlphaMask) AlphaMask = new TIEBitmap();
  if (!AlphaMask->Allocate(int(l.width), int(l.height), ie8g)) {
    Progress.Abort();
    return nullptr;
  }
  AlphaMask->Fill(255);
  AlphaMask->IsAll255 = false;
  return AlphaMask;
}

// Stored ink, kept inverted (255 = no ink) as the library holds CMYK, into an ieCMYK row d or, for
// an ie24RGB one, into `ink` (converted with its band, see ConvertTIFFInk).
void StoreCMYKRow(uint8_t*& s, uint8_t* d, const TTIFFOutput& o, const TTIFFVars& l, uint8_t* ink) {
  uint8_t* c = o.fmt == ieCMYK ? d : ink;
  for (uint32_t x = 0; x < l.width; ++x, s += l.spp)
    for (int k = 0; k < 4; ++k) c[4 * x + k] = uint8_t(255 - s[k]);
}

// `count` rows of ink (StoreCMYKRow) into the ie24RGB rows from y0 on, a band per call of the
// conversion where the bitmap's rows lie in one block.
void ConvertTIFFInk(const uint8_t* ink, uint32_t count, TIEBitmap& Bitmap, uint32_t y0, const TTIFFOutput& o,
                    const TTIFFVars& l, TIOParamsVals& Params) {
  const ptrdiff_t inkRow = ptrdiff_t(l.width) * 4;
  auto convert = [&](uint32_t first, uint32_t rows, ptrdiff_t stride) {
    const uint8_t* in = ink + first * inkRow;
    uint8_t* out = Bitmap.GetRowAddress(int(y0 + first));
    if (o.managed)
      IEConvertPixelRows(in, inkRow, iccCMYKInv, out, stride, &Params, int(l.width), int(rows), iccBGR);
    else
      IEConversionServices.CMYKRowsToRGB(in, inkRow, reinterpret_cast<TIERGB*>(out), stride, int(l.width), int(rows));
  };
  if (count > 1 && Bitmap.GetLocation() == ieMemory && Bitmap.GetSegmentCount() == 0) {
    convert(0, count, Bitmap.GetRowAddress(int(y0 + 1)) - Bitmap.GetRowAddress(int(y0)));
  } else {
    for (uint32_t y = 0; y < count; ++y) convert(y, 1, 0);
  }
}

// One pixel's CIELab samples, a and b signed.
TIECIELab LabOf(const uint8_t* s, const TTIFFVars& l) {
  TIECIELab v;
  v.l = s[0];
  v.a = int8_t(l.labUnsigned ? s[1] - 128 : s[1]);
  v.b = int8_t(l.labUnsigned ? s[2] - 128 : s[2]);
  return v;
}

// The colour of one pixel's samples (associated alpha already taken out).
TIERGB TIFFPixelColour(const uint8_t* s, const TTIFFOutput& o, const TTIFFVars& l, const TIOParamsVals& Params) {
  TIERGB c{};
  if (o.palette) {
    c = s[0] < Params.ColorMapCount ? Params.ColorMap[s[0]] : TIERGB{};
  } else if (l.ycbcr) {
    IEYCbCrToRGB(c, s[0], s[1], s[2]);
  } else if (l.lab) {
    IECIELabToRGB(c, LabOf(s, l));
  } else {
    c = IEMakeRGB(s[0], s[1], s[2]);
  }
  return c;
}

// Any other row, pixel by pixel into the output format.
void StorePixelRow(uint8_t*& s, uint8_t* d, const TTIFFOutput& o, const TTIFFVars& l, TIOParamsVals& Params) {
  for (uint32_t x = 0; x < l.width; ++x, s += l.spp) {
    if (o.extra == 1 && !o.palette) {
      // Associated alpha: colours back to full strength, clipped where the file's colour
      // exceeds its alpha.
      const uint32_t av = std::max<uint32_t>(s[o.colours], 1);
      for (uint32_t k = 0; k < o.colours; ++k) s[k] = uint8_t(std::min<uint32_t>(255, s[k] * 255u / av));
    }
    TIERGB c = TIFFPixelColour(s, o, l, Params);
    switch (o.fmt) {
      case ie1g: {
        const bool white = (s[0] != 0) == (l.photometric == 1);
        if (white) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        break;
      }
      case ie8g: d[x] = l.photometric == 0 ? uint8_t(255 - s[0]) : s[0]; break;
      case ie8p: d[x] = s[0]; break;
      default:
        if (o.colours == 1 && !o.palette) {
          const uint8_t v = l.photometric == 0 ? uint8_t(255 - s[0]) : s[0];
          c = IEMakeRGB(v, v, v);
        }
        d[3 * x] = c.b;
        d[3 * x + 1] = c.g;
        d[3 * x + 2] = c.r;
    }
  }
  if (o.managed && (o.rgb || l.ycbcr)) IEColorConversionHook(d, iccBGR, d, &Params, int(l.width), iccBGR);
}

// A CIELab row through the page's profile (the samples of each pixel first brought to signed a, b).
void StoreManagedLabRow(uint8_t*& s, uint8_t* d, const TTIFFVars& l, TIOParamsVals& Params, uint8_t* lab) {
  for (uint32_t x = 0; x < l.width; ++x, s += l.spp) {
    const TIECIELab v = LabOf(s, l);
    std::memcpy(&lab[size_t(x) * 3], &v, 3);
  }
  IEColorConversionHook(lab, iccLab, d, &Params, int(l.width), iccBGR);
}

// One row of decoded samples (s moves past them) into bitmap row d and alpha row a (when given);
// `ink` is the row's scratch of the ink (left for ConvertTIFFInk) or CIELab conversions.
void StoreTIFFRow(uint8_t*& s, uint8_t* d, uint8_t* a, const TTIFFOutput& o, const TTIFFVars& l,
                  TIOParamsVals& Params, uint8_t* ink) {
  if (o.fmt == ie1g) std::memset(d, 0, (l.width + 7) / 8);
  if (a)
    for (uint32_t x = 0; x < l.width; ++x) a[x] = s[size_t(x) * l.spp + o.colours];
  if (o.cmyk) {
    StoreCMYKRow(s, d, o, l, ink);
  } else if (l.lab && o.managed && o.extra != 1) {
    StoreManagedLabRow(s, d, l, Params, ink);
  } else if (o.fmt == ie24RGB && o.rgb && o.extra == 0) {
    // plain R, G, B (and skipped extra samples) into B, G, R
    uint8_t* p = d;
    for (uint32_t x = 0; x < l.width; ++x, s += l.spp, p += 3) {
      p[0] = s[2];
      p[1] = s[1];
      p[2] = s[0];
    }
    if (o.managed) IEColorConversionHook(d, iccBGR, d, &Params, int(l.width), iccBGR);
  } else if (o.fmt == ie8g && o.extra == 0 && l.spp == 1) {
    if (l.photometric == 0)
      for (uint32_t x = 0; x < l.width; ++x) d[x] = uint8_t(255 - s[x]);
    else
      std::memcpy(d, s, l.width);
    s += l.width;
  } else {
    StorePixelRow(s, d, o, l, Params);
  }
}

// A packed row of samples of fewer than 8 bits widened to a byte each: palette indexes as they are,
// other samples scaled to 0-255.
void WidenTIFFRow(const uint8_t* in, uint8_t* out, const TTIFFVars& l) {
  const uint32_t bps = l.bps, maxv = (1u << bps) - 1;
  const bool palette = l.photometric == 3;
  const uint64_t n = uint64_t(l.width) * l.spp;
  for (uint64_t i = 0, bit = 0; i < n; ++i, bit += bps) {
    const uint32_t u = uint32_t(in[size_t(bit >> 3)] << 8 | (bit + bps > ((bit >> 3) + 1) * 8 ? in[size_t(bit >> 3) + 1] : 0));
    const uint32_t v = (u >> (16 - bps - (bit & 7))) & maxv;
    out[size_t(i)] = palette ? uint8_t(v) : uint8_t(v * 255 / maxv);
  }
}

// The decoded samples (packed: below 8 bits, at their own depth) into a newly allocated bitmap
// (and the alpha sample into AlphaMask); false, with the abort flag set, when either cannot be
// allocated.
bool StoreTIFFSamples(std::vector<uint8_t>& samples, bool packed, const TTIFFOutput& o, const TTIFFVars& l,
                      TIOParamsVals& Params, TIEBitmap& Bitmap, TIEBitmap*& AlphaMask, TIECodecProgress& Progress) {
  if (!AllocateTIFFBitmap(Bitmap, l, o.fmt, false, Progress)) return false;
  TIEBitmap* alpha = nullptr;
  if (o.hasAlpha && !(alpha = PrepareTIFFAlpha(AlphaMask, l, Progress))) return false;
  // scratch of the CIELab conversions, or a band of ink rows converted in one call
  const bool inked = o.cmyk && o.fmt == ie24RGB;
  const uint32_t bandRows =
      inked ? uint32_t(std::max<uint64_t>(1, std::min<uint64_t>({kInkBandRows, kBandBytes / (uint64_t(l.width) * 4), l.height})))
            : 1;
  std::vector<uint8_t> ink(inked || (l.lab && o.managed) ? size_t(l.width) * 4 * bandRows : 0);
  if (o.fmt == ie8p)
    for (int i = 0; i < Params.ColorMapCount; ++i) Bitmap.SetPaletteEntry(i, Params.ColorMap[size_t(i)]);
  uint8_t* s = samples.data();
  std::vector<uint8_t> wide(packed ? size_t(l.width) * l.spp : 0);
  const size_t packedRow = (size_t(l.width) * l.spp * l.bps + 7) / 8;
  for (uint32_t y = 0; y < l.height; ++y) {
    uint8_t* row = s;
    if (packed) {
      WidenTIFFRow(samples.data() + size_t(y) * packedRow, wide.data(), l);
      row = wide.data();
    }
    const uint32_t inBand = y % bandRows;
    StoreTIFFRow(row, Bitmap.GetRowAddress(int(y)), alpha ? alpha->GetRowAddress(int(y)) : nullptr, o, l, Params,
                 ink.empty() ? nullptr : ink.data() + size_t(inBand) * l.width * 4);
    if (inked && (inBand + 1 == bandRows || y + 1 == l.height))
      ConvertTIFFInk(ink.data(), inBand + 1, Bitmap, y - inBand, o, l, Params);
    if (!packed) s = row;
  }
  return true;
}

// Turns the page (and its alpha) upright by its Orientation tag, when the caller asks for it.
void TurnTIFFUpright(TIEBitmap& Bitmap, TIEBitmap* AlphaMask, bool hasAlpha, TIOParamsVals& Params) {
  if (!Params.TIFFEnableAdjustOrientation) return;
  const int orientation = Params.TIFFOrientation;
  // a page that could not be turned keeps the orientation that says how it lies
  if (!IEApplyExifOrientation(&Bitmap, orientation, hasAlpha ? AlphaMask : nullptr)) {
    Params.TIFFWarning = "Orientation not applied";
    return;
  }
  Params.SetExifOrientation(1);
  Params.Width = Bitmap.GetImageWidth();
  Params.Height = Bitmap.GetImageHeight();
}

}  // namespace

void IETIFFRead(TIEBitmap& Bitmap, TIEStream& Stream, int& PageCount, TIOParamsVals* ParamsPtr,
                TIECodecProgress& Progress, TIEBitmap*& AlphaMask, const TIETIFFReadOptions& Options) {
  PageCount = 0;
  TFile f;
  uint64_t first = 0;
  if (!OpenTIFF(f, Stream, Options.OffsetsFromStart, Progress, first) || first == 0) return;
  const std::vector<uint64_t> pages = PageChain(f, first);
  PageCount = int(pages.size());
  if (!ParamsPtr) return;
  TIOParamsVals& Params = *ParamsPtr;
  Params.TIFFWarning.clear();
  TIFD ifd;
  if (!ReadTIFFPageDirectory(f, pages, Params, Progress, ifd)) return;
  Params.TIFFPlanarConfig = int(ifd.Value(kTagPlanar, 0, 1));
  // A prepared colour transform of the page's profile lives for this read only.
  struct TransformRelease {
    TIOParamsVals& p;
    ~TransformRelease() {
      if (p.InputICCProfile.HasTransform()) p.InputICCProfile.FreeTransform();
    }
  } release{Params};
  // A tag whose values lie outside the file costs only its own values, with a warning; the page is
  // damaged only when the tag shapes its pixels, as read without it they would come out wrong. A
  // read of the parameters only still gets the page's layout without the tables of its chunks.
  const auto listed = [](const auto& tags, uint16_t tag) {
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
  };
  for (uint16_t tag : ifd.dropped) {
    if (listed(kPixelTags, tag)) {
      if (!Options.ParamsOnly || !listed(kChunkTableTags, tag)) {
        Progress.Abort();
        return;
      }
    }
    Params.TIFFWarning = "Tag " + std::to_string(tag) + " lies outside the file";
  }
  TTIFFVars l;
  if (!ReadTIFFLayout(ifd, Params, Progress, l, Options.ParamsOnly) || Options.ParamsOnly) return;
  if (Options.IsThumbnail && (l.width > kThumbnailMaxSize || l.height > kThumbnailMaxSize)) {
    Progress.Abort();
    return;
  }

  const TTIFFOutput o = ChooseTIFFOutput(ifd, l, Params, Options.IgnoreAlpha);
  const TTIFFTarget target = o.direct     ? TTIFFTarget::kDirect
                             : o.direct16 ? TTIFFTarget::kDirect16
                             : o.direct1  ? TTIFFTarget::kDirect1
                                          : TTIFFTarget::kSamples;
  const bool inBitmap = target != TTIFFTarget::kSamples;
  const bool packed = !inBitmap && l.bps < 8 && l.compression != kCompOJPEG;
  // the page's bitmap and alpha mask
  auto output = [&](const TTIFFVars& v) {
    const uint64_t pixels = uint64_t(v.width) * v.height;
    const uint64_t bytesPerPixel = o.fmt == ie8p || o.fmt == ie8g ? 1 : o.fmt == ie16g ? 2 : o.fmt == ieCMYK ? 4
                                   : o.fmt == ieRGB48 ? 6 : 3;
    const uint64_t bitmap = o.fmt == ie1g ? (uint64_t(v.width) + 7) / 8 * v.height : pixels * bytesPerPixel;
    return bitmap + (o.hasAlpha ? pixels : 0);
  };
  // what the page reserves: its bitmap, alpha mask and sample plane
  auto reserved = [&](const TTIFFVars& v) {
    return output(v) + (inBitmap ? 0 : SampleRowBytes(v, packed) * v.height);
  };
  // Nothing of the page's size is allocated before its data is known to be able to fill it; of a
  // page cut short, the rows its data bounds are read.
  bool cut = false;
  const bool fits = BoundPage(f, ifd, l, reserved, cut);
  if (cut) Params.Height = int(l.height);
  if (!fits) {
    Progress.Abort();
    return;
  }
  const TChunkBounds bounds(f, ifd, l);
  try {
    if (inBitmap) {
      if (!AllocateTIFFBitmap(Bitmap, l, o.fmt, Options.IsThumbnail, Progress)) return;
      // rows the data does not reach are stored samples of 0, as the sample plane starts
      if (o.direct1)
        for (uint32_t y = 0; y < l.height; ++y)
          std::memset(Bitmap.GetRowAddress(int(y)), l.photometric == 0 ? 0xFF : 0, (l.width + 7) / 8);
    }
    TSamplePlacer placer(bounds.Layout(), bounds.Geometry().sppc, f.bigEndian, target, inBitmap ? &Bitmap : nullptr,
                         packed);
    TDecoder dec(bounds, placer, Progress,
                 Params.TIFFLZWDecompress ? Params.TIFFLZWDecompress : IEGlobalTIFFLZWDecompressor);
    const TTIFFDecodeState state = l.compression == kCompOJPEG ? dec.IETIFFReadOldJPEG() : dec.Run();
    if (state == TTIFFDecodeState::kRefused) {
      Progress.Abort();
      return;
    }
    // A large page held as samples whose data fell short gets a bitmap for the rows its data bears
    // out (RowsToKeep).
    if (!inBitmap && state == TTIFFDecodeState::kPartial && l.compression != kCompOJPEG &&
        output(l) > kAlwaysReservedBytes) {
      const uint32_t reached = dec.RowsToKeep(reserved(l));
      if (reached == 0) {
        Progress.Abort();
        return;
      }
      if (reached < l.height) {
        l.height = reached;
        Params.Height = int(reached);
      }
    }
    // the whole page's colours take one road
    const TIEColorJob job(o.managed ? &Params : nullptr, int64_t(l.width) * l.height);
    if (!inBitmap && !StoreTIFFSamples(placer.Samples(), packed, o, l, Params, Bitmap, AlphaMask, Progress))
      return;
    if (o.managed && o.fmt == ieRGB48)
      for (uint32_t y = 0; y < l.height; ++y) {
        uint8_t* row = Bitmap.GetRowAddress(int(y));
        IEColorConversionHook(row, iccRGB48, row, &Params, int(l.width), iccRGB48);
      }
    TurnTIFFUpright(Bitmap, AlphaMask, o.hasAlpha, Params);
    if (state == TTIFFDecodeState::kPartial || cut) {
      // the rows that were there stay; the caller learns the page is incomplete
      Params.TIFFWarning = "Premature end of data";
      Progress.Abort();
    }
  } catch (const std::bad_alloc&) {
    Progress.Abort();
  } catch (const std::length_error&) {
    Progress.Abort();
  }
}

void IETIFFRead(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIECodecProgress& Progress,
                bool ParamsOnly) {
  int pages = 0;
  TIEBitmap* alpha = nullptr;
  TIETIFFReadOptions o;
  o.ParamsOnly = ParamsOnly;
  try {
    IETIFFRead(Bitmap, Stream, pages, &Params, Progress, alpha, o);
  } catch (...) {
    delete alpha;  // the mask a page handed over before the reader threw
    throw;
  }
  std::unique_ptr<TIEBitmap> owned(alpha);
  if (owned && !Progress.Aborted() && !ParamsOnly && owned->GetImageWidth() == Bitmap.GetImageWidth() &&
      owned->GetImageHeight() == Bitmap.GetImageHeight()) {
    owned->UpdateOpaqueFlag();
    delete Bitmap.AttachAlphaChannel(owned.release());
  }
}

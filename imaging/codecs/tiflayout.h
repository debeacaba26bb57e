// TIFF reading, the page's layout: the tags a page is decoded by, the limits of what a page may
// reserve, the layout taken from a directory, and the bounds of where its chunks lie and what their
// bytes can decode to.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "jpegfilt.h"
#include "tifdirectory.h"

namespace tiffread {

inline constexpr int kMaxPages = 65536;
// Chunks decoded whole (compressed ones) are held in one buffer of at most this size.
inline constexpr uint64_t kMaxChunkBytes = uint64_t(1) << 30;
// The 8-bit sample plane of a page must be addressable in the product's 32 bits.
inline constexpr uint64_t kMaxPlaneBytes = uint64_t(SIZE_MAX / 2);
// Uncompressed rows are read from the file in bands of about this size.
inline constexpr uint64_t kBandBytes = uint64_t(1) << 20;
// Chunks decoded on the library's workers go in groups of at most this many coded and decoded bytes
// (a single larger chunk alone) and this many chunks.
inline constexpr uint64_t kAheadBytes = uint64_t(8) << 20;
inline constexpr size_t kAheadChunks = 64;
inline constexpr uint64_t kInkBandRows = 64;  // ink rows converted to colours in one call, at most
// The largest expansion of each coding, coded bytes to decoded bytes: Deflate's is 1032:1; a
// PackBits record of two bytes gives 128; an LZW code of at least 9 bits gives a string of at most
// 4096 bytes; a JPEG block takes at least one bit of its scans and gives 64 samples of up to 16
// pixels' worth of colour. Longer coded counts than kMaxCodedBytes are not looked at (no file is
// that large), which keeps the products in 64 bits.
inline constexpr uint64_t kDeflateMaxExpansion = 1032;
inline constexpr uint64_t kPackBitsMaxExpansion = 64;
inline constexpr uint64_t kLZWMaxExpansion = 4096 * 8 / 9 + 1;
inline constexpr uint64_t kLZWMaxString = 4096;
inline constexpr uint64_t kJPEGMaxExpansion = 1024;
inline constexpr uint64_t kMaxCodedBytes = uint64_t(1) << 48;
// An uncompressed or old-style JPEG page whose data can make up less than a quarter of it is refused
// before anything is allocated (another compressed one is cut to what its data can make); pages of
// up to this many decoded bytes are always read (what there is of them).
inline constexpr uint64_t kMissingFactor = 4;
inline constexpr uint64_t kAlwaysDecodedBytes = uint64_t(1) << 20;
// A page that reserves more than kMissingFactor times its decoded bytes (a few bits a pixel held as
// a byte a sample and delivered in 24 bits) and more than this in all gets no such slack: its bytes
// must be able to decode to the whole of it.
inline constexpr uint64_t kAlwaysReservedBytes = uint64_t(64) << 20;
// An EXIF thumbnail is a small picture; a larger directory read as one is refused.
inline constexpr uint32_t kThumbnailMaxSize = 400;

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
inline constexpr uint16_t kPixelTags[] = {
    kTagWidth,        kTagHeight,          kTagBitsPerSample,  kTagCompression,   kTagPhotometric,
    kTagFillOrder,    kTagStripOffsets,    kTagSamplesPerPixel, kTagRowsPerStrip, kTagStripByteCounts,
    kTagPlanar,       kTagT4Options,       kTagPredictor,       kTagColorMap,     kTagTileWidth,
    kTagTileLength,   kTagTileOffsets,     kTagTileByteCounts,  kTagExtraSamples, kTagSampleFormat,
    kTagJPEGTables,   kTagJPEGInterchange, kTagJPEGInterchangeLength, kTagYCbCrSubSampling};
// Of them, the tables that say only where the chunks lie: a read of the parameters only, which
// decodes no chunk, gets the page's size and samples without them.
inline constexpr uint16_t kChunkTableTags[] = {kTagStripOffsets, kTagStripByteCounts, kTagTileOffsets, kTagTileByteCounts,
                                        kTagJPEGTables,   kTagJPEGInterchange, kTagJPEGInterchangeLength};

enum : uint32_t { kCompOJPEG = 6, kCompJPEG = 7 };

using TFile = TIETIFFFile;
using TEntry = TIETIFFEntry;
using TIFD = TIETIFFDirectory;

inline bool ReadIFD(const TFile& f, uint64_t off, TIFD& ifd, uint64_t& next) { return IETIFFReadDirectory(f, off, ifd, next); }

// The directory offsets of the page chain; a chain that comes back to any directory it has been
// through ends there.
std::vector<uint64_t> PageChain(const TFile& f, uint64_t first);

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
  // Only one tile (TIFFTileIndex): its index, and the tiles across and down the whole image.
  int64_t onlyTile = -1;
  uint32_t imageTilesAcross = 0, imageTilesDown = 0;
  // The page's height in the file when only its top rows are read (a cut page), else 0: the chunks
  // of each plane are counted from it.
  uint32_t storedHeight = 0;
};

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
  bool ForEachChunk(Fn fn) const;

  // What the page's chunks take decoded, in coded bytes.
  uint64_t NeededBytes() const;

  // Whether the page's data can decode to the page at all: what every chunk's bytes can expand to
  // at most, by the coding, against the bytes the page's rows need; `reserved` is what the page will
  // reserve (sample plane, bitmap and alpha mask). Checked before anything of the page's size is
  // allocated, so a few bytes claiming a huge picture cost nothing. Chunks may share their bytes
  // (legally): the bytes are counted once whatever points at them.
  bool Fits(uint64_t reserved) const;

  // The rows from the top of a page that does not fit that its bytes can bound.
  struct THeldRows {
    uint32_t rows = 0;        // 0: they bound none
    bool byCapacity = false;  // bounded by what compressed bytes can decode to, over the whole page
  };
  // Uncompressed chunks: the whole rows the file holds in every plane and every tile across
  // (exactly). Compressed ones: the share of the page's rows that the most its bytes can decode to
  // makes up; the rows they really decode to are known only once decoded (RowsToKeep).
  THeldRows RowsHeld() const;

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
  uint64_t InterchangeLength(uint64_t jif) const;

  // The most bytes n coded bytes of the page's coding can decode to.
  uint64_t MaxDecoded(uint64_t n) const;

 private:
  bool MakeGeometry();

  // The span of chunk `index` of the offset and count tags given; `full`, when not 0, the size the
  // chunk is taken to have at least (uncompressed rows).
  TChunkSpan ChunkSpan(uint16_t offTag, uint16_t cntTag, uint32_t index, uint64_t full) const;

  // Where the first chunk (of offTag) after `off` starts, else the end of the file.
  uint64_t NextStart(uint16_t offTag, uint64_t off) const;

  // The most the chunks' bytes can decode to, each byte counted once however many chunks share it.
  uint64_t Capacity(std::vector<TChunkSpan> spans) const;

  // A page whose data can make up only a small part of it is refused; a small page is always read.
  // Of compressed data only the most it could decode to is known, already far above what it gives:
  // it gets no slack beyond that.
  bool PageFits(uint64_t needed, uint64_t capacity, uint64_t reserved) const;

  // The old-style JPEG counterpart of Fits.
  bool OldJPEGFits(uint64_t reserved) const;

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

template <typename Fn>
bool TChunkBounds::ForEachChunk(Fn fn) const {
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

// The page's layout; false for a layout the reader cannot decode. getTile >= 0 reads only that tile.
bool LayoutOf(const TIFD& ifd, TTIFFVars& l, int getTile);

}  // namespace tiffread

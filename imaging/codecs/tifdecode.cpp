// TIFF reading: the page chain, a page's decoding (chunks fetched, on the workers when that pays,
// and placed) and its delivery into the bitmap. The layout, chunk fetching, fax rows and sample
// placement each have a file of their own.
#include "tifdecode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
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
#include "tifchunks.h"
#include "tifdirectory.h"
#include "tifexif.h"
#include "tiffaxrows.h"
#include "tiflayout.h"
#include "tiflzw.h"
#include "tifsamples.h"
#include "vodevovur.h"

using namespace tiffread;

namespace {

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
    // progress goes by the rows placed, every plane's and every tile's across counted
    totalRows_ = 0;
    bounds_.ForEachChunk([&](uint32_t, uint32_t, uint32_t, uint32_t cy, uint64_t rowsHere) {
      totalRows_ += std::min<uint64_t>(rowsHere, l_.height - std::min<uint64_t>(l_.height, uint64_t(cy) * l_.chunkH));
      return true;
    });
    progress_.Val = 0;
    const bool done = l_.tiled ? IETIFFReadTiles() : IETIFFReadStrips();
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
  bool IETIFFReadStrips() {
    auto walk = [&](auto each) {
      return bounds_.ForEachChunk([&](uint32_t index, uint32_t plane, uint32_t, uint32_t cy, uint64_t rowsHere) {
        return each(index, plane, 0, cy * l_.chunkH, rowsHere);
      });
    };
    if (ReadsAhead()) return ReadAhead(walk);
    return walk([&](uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint64_t rowsHere) {
      return DecodeChunk(index, plane, x0, y0, rowsHere);
    });
  }

  // Decodes all tiles, or only the one TIFFTileIndex selects (the page is then that tile); false when
  // the progress record asked to stop.
  bool IETIFFReadTiles() {
    auto walk = [&](auto each) {
      return bounds_.ForEachChunk([&](uint32_t index, uint32_t plane, uint32_t cx, uint32_t cy, uint64_t rowsHere) {
        return each(index, plane, cx * l_.chunkW, cy * l_.chunkH, rowsHere);
      });
    };
    if (ReadsAhead()) return ReadAhead(walk);
    return walk([&](uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint64_t rowsHere) {
      return DecodeChunk(index, plane, x0, y0, rowsHere);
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
  bool DecodeChunk(uint32_t index, uint32_t plane, uint32_t x0, uint32_t y0, uint64_t rowsHere) {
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
      for (uint64_t y = 0; y < rowsUsed && !progress_.Aborted(); y += step) {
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
      return FinishJob(job_);
    }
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
  bool FinishJob(TChunkJob& job) {
    if (job.span.sparse) return DecodeChunk(job.index, job.plane, job.x0, job.y0, job.rowsHere);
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
    // rows the chunk did not decode count as done all the same
    for (uint64_t y = job.rawRows; y < job.rowsUsed && !progress_.Aborted(); ++y) RowDone();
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
  bool ReadAhead(Walk walk) {
    std::vector<TChunkJob> ready, next;  // decoded and waiting to be placed; fetched, to be decoded
    std::vector<std::vector<uint8_t>> spare;  // the buffers of the group placed last
    uint64_t held = 0;                   // what `next` holds
    bool going = true;
    auto step = [&] {
      IEForPiecesBeside(
          int(next.size()), int(slots_.size()) - 1, 1,
          [&](int first, int, int slot) { DecodeJob(next[size_t(first)], *slots_[size_t(slot)]); },
          [&] {
            for (size_t i = 0; i < ready.size() && going; ++i) going = FinishJob(ready[i]);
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
        const bool on = DecodeChunk(index, plane, x0, y0, rowsHere);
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
      PlaceEach(decoded_.data(), x0, y0, 0, n);
    } else {
      PlaceEach(rows, x0, y0, 0, n);
    }
  }

  // The same for planar data: the rows of one plane's strip or tile (one sample per pixel) into
  // that sample of the image's pixels.
  void IETIFFDecodePlanarRows(uint8_t* rows, uint64_t n, uint32_t plane, uint32_t x0, uint32_t y0) {
    PlaceEach(rows, x0, y0, plane, n);
  }

  // Rows of g_.rowBytes placed one at a time, each reported; a stop asked for (from the progress
  // handler or another thread) is seen after the row during which it came, the rest left unplaced.
  void PlaceEach(const uint8_t* rows, uint32_t x0, uint32_t y0, uint32_t plane, uint64_t n) {
    for (uint64_t y = 0; y < n && !progress_.Aborted(); ++y) {
      placer_.Place(rows + size_t(y * g_.rowBytes), g_.rowBytes, x0, uint32_t(y0 + y), plane, 1);
      RowDone();
    }
  }

  // One more row placed: its percentage of the page's rows, reported when it changed.
  void RowDone() {
    ++doneRows_;
    progress_.Val = int32_t(std::min<uint64_t>(doneRows_, INT32_MAX));
    const int per = totalRows_ ? int(doneRows_ * 100 / totalRows_) : 100;
    if (per != lastPercent_) {
      lastPercent_ = per;
      progress_.Report(per);
    }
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
    for (uint64_t y = 0; y < rowsUsed && !progress_.Aborted(); y += bandRows) {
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
  // Progress, by rows placed.
  uint64_t totalRows_ = 0, doneRows_ = 0;
  int lastPercent_ = -1;
};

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
  // The camera metadata above is the page's, which its sub-images share; what describes the pixels
  // (coding, names, profile and the other embedded records) is the sub-image's own.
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
  ReadPageInfo(ifd, Params);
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
  if (!LayoutOf(ifd, l, Params.TIFFTileIndex)) {
    const uint32_t w = ifd.Value(kTagWidth, 0, 0), h = ifd.Value(kTagHeight, 0, 0);
    const bool sized = w > 0 && h > 0 && w <= uint32_t(INT32_MAX) && h <= uint32_t(INT32_MAX);
    if (ParamsOnly && sized && Params.TIFFTileIndex < 0) {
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
  bool alphaInverted = false;  // the sample counts transparency: alpha is 255 minus it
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
  const bool beyond = l.spp > o.colours && !o.bilevel;  // samples past the colour ones
  o.extra = beyond ? ifd.Value(kTagExtraSamples, 0, 0) : 0;
  // The first sample past the colours is alpha where the file says so, and also where writers
  // leave it unsaid or unspecified: a fourth sample of RGB, the second of an 8-bit page of two
  // samples, an extra sample of any kind on a page of four samples or more.
  const bool declared = beyond && ifd.Count(kTagExtraSamples) > 0;
  o.hasAlpha = !IgnoreAlpha && beyond &&
               (o.extra == 1 || o.extra == 2 || (l.spp >= 4 && declared) || (l.spp == 2 && l.bps == 8) ||
                (l.spp == 4 && l.photometric == 2));
  // an undeclared second sample of a palette page counts transparency (what such files hold)
  o.alphaInverted = o.hasAlpha && o.palette && o.extra != 1 && o.extra != 2;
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

// The page's bitmap; a picture refused its memory raises std::bad_alloc, which the read turns into
// its abort flag (or passes on, when the caller asked to learn of refused memory).
void AllocateTIFFBitmap(TIEBitmap& Bitmap, const TTIFFVars& l, TIEPixelFormat fmt, bool clear) {
  if (!Bitmap.Allocate(int(l.width), int(l.height), fmt)) throw std::bad_alloc();
  if (clear) Bitmap.Fill(0);
  Bitmap.DiscardAlphaChannel(false);
}

// The alpha mask of the page's size, opaque, created (the caller's) when AlphaMask is nullptr;
// std::bad_alloc when it cannot be allocated, as for the bitmap.
TIEBitmap* PrepareTIFFAlpha(TIEBitmap*& AlphaMask, const TTIFFVars& l) {
  if (!AlphaMask) AlphaMask = new TIEBitmap();
  if (!AlphaMask->Allocate(int(l.width), int(l.height), ie8g)) throw std::bad_alloc();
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
  if (a) {
    const uint8_t flip = o.alphaInverted ? 255 : 0;
    for (uint32_t x = 0; x < l.width; ++x) a[x] = uint8_t(flip ^ s[size_t(x) * l.spp + o.colours]);
  }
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
  AllocateTIFFBitmap(Bitmap, l, o.fmt, false);
  TIEBitmap* alpha = nullptr;
  if (o.hasAlpha) alpha = PrepareTIFFAlpha(AlphaMask, l);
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
      AllocateTIFFBitmap(Bitmap, l, o.fmt, Options.IsThumbnail);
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
    if (Options.RaiseRefusedMemory) throw;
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

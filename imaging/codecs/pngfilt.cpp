// PNG reading. libpng reports errors through a callback that must not return; a C++ exception cannot
// unwind through its C frames, so the callback jumps back to the frame that called setjmp
// (DecodePNG). Everything that has to be freed lives in TPNGReadState, owned by the caller of that
// frame, and no frame between setjmp and a libpng call holds an object with a destructor.
#include "pngfilt.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "iecodeccommon.h"
#include "ieutils.h"

namespace {

const uint8_t kSignature[4] = {137, 80, 78, 71};
// zlib's deflate never packs more than 1032 bytes into one compressed byte: an image whose rows
// need more than that many times the bytes left in the stream cannot be in the file.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr int32_t kReadChunk = 1 << 30;
// An image whose bitmap is more than this and more than kMaxWidening times its coded rows (a few bits
// a pixel widened to 24) has its data decoded once on its own before the bitmap is allocated: only
// the rows the data reaches get one.
constexpr uint64_t kAlwaysAllocatedBytes = uint64_t(64) << 20;
constexpr uint64_t kMaxWidening = 4;
// The largest window a zlib stream can declare.
constexpr uint64_t kFullZlibWindow = 32768;
// Image data that inflates to at most this is inflated in one piece by libdeflate (InflateWhole); the
// inflated bytes are held beside the bitmap while rows are read, so less in a 32-bit address space
// (a bitmap that finds no room beside them is read without them, IEPNGRead).
constexpr uint64_t kWholeInflateBytes = uint64_t(sizeof(void*) == 4 ? 64 : 128) << 20;
constexpr uint32_t kStoredBlock = 65535;  // the most bytes a stored deflate block holds
// The most bytes of image data libpng asks of the stream at once (its own default).
constexpr int64_t kImageDataReadSize = 8192;

// The image data of a file, inflated in one piece, and the zlib stream of stored blocks around it
// that libpng is handed in place of the file's image data chunks: one image data chunk, read as
// pieces (headers of ours, then spans of the inflated bytes).
struct TWholeImageData {
  int64_t dataStart = 0, dataEnd = 0;  // the file's image data chunks, headers and CRCs included
  std::unique_ptr<uint8_t[]> inflated;
  std::vector<uint8_t> headers;  // chunk header, zlib header, each block's header, Adler-32, CRC
  struct Piece {
    const uint8_t* bytes;
    size_t size;
  };
  std::vector<Piece> pieces;
  size_t piece = 0, offset = 0;  // the next byte handed out
};

struct TPNGReadState {
  TIEStream* stream = nullptr;
  TIEBitmap* bitmap = nullptr;
  TIOParamsVals* params = nullptr;
  TIECodecProgress* progress = nullptr;
  bool paramsOnly = false;
  int64_t start = 0;  // where the file starts in the stream
  uint32_t rows = 0;  // rows the data reaches, when fewer than the image's
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> buffer;  // 4-channel rows: one row, or every row of an interlaced image
  bool swapRB = false;          // 3-channel colour rows are read as R, G, B and swapped here
  bool readingRows = false;     // between BeginImageData and EndImageData
  bool dataCheckFailed = false;  // zlib found the end of the image data damaged
  std::jmp_buf jump;
  bool raised = false;  // a step of ours raised (DecodePNG's Step)
  bool refused = false;  // the bitmap or its alpha channel could not be allocated
  // Memory was refused on the way (libpng's, zlib's, a stream's or ours): the rows read so far are
  // not what the file holds up to there, as a cut file's are, but what the memory allowed.
  bool outOfMemory = false;
  // The image data chunks' CRCs, checked here as their bytes pass (see TChunkCheck).
  struct TChunkCheck {
    uint64_t at = 0;        // bytes of the file passed so far
    uint64_t partStart = 0, partEnd = 8;  // the present part: the signature, then each chunk's parts
    int part = 0;           // 0 signature, 1 length and type, 2 data, 3 CRC
    uint8_t head[8];        // the length and type, gathered
    uint8_t crc[4];         // the stored CRC, gathered
    bool imageData = false; // the chunk is an image data chunk
    uint32_t sum = 0;       // its CRC so far
  } check;
  TWholeImageData* whole = nullptr;  // when set, the image data comes from here (ReadData)
};

void ErrorFn(png_structp png, png_const_charp) {
  TPNGReadState* st = static_cast<TPNGReadState*>(png_get_error_ptr(png));
  std::longjmp(st->jump, 1);
}

// libpng's and zlib's blocks: a refusal is noted, so that libpng's error after it (which reads as a
// damaged file) is known to be the memory's.
png_voidp MallocFn(png_structp png, png_alloc_size_t size) {
  void* p = std::malloc(size);
  if (!p) static_cast<TPNGReadState*>(png_get_mem_ptr(png))->outOfMemory = true;
  return p;
}

void FreeFn(png_structp, png_voidp p) { std::free(p); }

// While rows are read, libpng warns only about what follows the last row in the compressed data: that
// the stream held more than the image, said once zlib has reached the stream's end and verified it,
// or that zlib's checks failed there (the Adler-32 of the inflated data among them). Rows whose
// inflated bytes do not match their checksum are damaged, even when every chunk's CRC matched what the
// writer stored: the load fails, keeping the rows read.
void WarningFn(png_structp png, png_const_charp message) {
  TPNGReadState* st = static_cast<TPNGReadState*>(png_get_error_ptr(png));
  if (st->readingRows && !std::strstr(message, "Extra compressed data") && !std::strstr(message, "Too much image data"))
    st->dataCheckFailed = true;
}

// While rows are read only image data chunks pass, whose CRCs ReadData checks: libpng skips its own.
void BeginImageData(TPNGReadState* st) {
  png_set_crc_action(st->png, PNG_CRC_QUIET_USE, PNG_CRC_NO_CHANGE);
  st->readingRows = true;
}

void EndImageData(TPNGReadState* st) {
  png_set_crc_action(st->png, PNG_CRC_DEFAULT, PNG_CRC_NO_CHANGE);
  if (st->whole) png_set_option(st->png, PNG_IGNORE_ADLER32, PNG_OPTION_OFF);
  st->readingRows = false;
}

// Up to n bytes of the stored stream of `whole`; the count handed out.
size_t ReadWhole(TWholeImageData& whole, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n && whole.piece < whole.pieces.size()) {
    const TWholeImageData::Piece& p = whole.pieces[whole.piece];
    const size_t k = std::min(n - done, p.size - whole.offset);
    std::memcpy(out + done, p.bytes + whole.offset, k);
    done += k;
    whole.offset += k;
    if (whole.offset == p.size) {
      ++whole.piece;
      whole.offset = 0;
    }
  }
  return done;
}

// libpng reads the file front to back through ReadData, every byte once. The image data chunks'
// CRCs are checked here, with a CRC routine several times faster than the one libpng uses (the CRC
// of every compressed byte of a photograph costs some 4 % of its load that way); libpng checks every
// other chunk itself. A mismatch fails the load when the chunk's stored CRC is read, as libpng fails
// it. False: the CRC just read does not match.
bool CheckChunks(TPNGReadState::TChunkCheck& c, const uint8_t* p, size_t n) {
  while (n > 0) {
    const size_t take = size_t(std::min<uint64_t>(n, c.partEnd - c.at));
    const size_t into = size_t(c.at - c.partStart);
    if (c.part == 1) std::memcpy(c.head + into, p, take);
    if (c.part == 2 && c.imageData) c.sum = libdeflate_crc32(c.sum, p, take);
    if (c.part == 3) std::memcpy(c.crc + into, p, take);
    c.at += take;
    p += take;
    n -= take;
    if (c.at < c.partEnd) break;
    // the part is complete: on to the next
    c.partStart = c.at;
    switch (c.part) {
      case 1:
        c.imageData = std::memcmp(c.head + 4, "IDAT", 4) == 0;
        c.sum = c.imageData ? uint32_t(libdeflate_crc32(0, c.head + 4, 4)) : 0;
        c.part = 2;
        c.partEnd = c.at + IEReadU32BE(c.head);
        if (c.partEnd > c.at) break;
        [[fallthrough]];  // no data
      case 2:
        c.part = 3;
        c.partEnd = c.at + 4;
        break;
      default:  // the signature or a CRC
        if (c.part == 3 && c.imageData && c.sum != IEReadU32BE(c.crc)) return false;
        c.part = 1;
        c.partEnd = c.at + 8;
        break;
    }
  }
  return true;
}

// Delivers exactly n bytes or raises a libpng error; stream exceptions stop here, before libpng's
// frames. With the image data inflated whole, the file's own image data chunks are passed over and
// the stored stream is read in their place.
void ReadData(png_structp png, png_bytep out, png_size_t n) {
  TPNGReadState* st = static_cast<TPNGReadState*>(png_get_io_ptr(png));
  TWholeImageData* whole = st->whole;
  bool ok = true, crcOk = true;
  try {
    while (n > 0 && ok) {
      int64_t limit = int64_t(kReadChunk);
      if (whole && whole->piece < whole->pieces.size()) {
        const int64_t pos = st->stream->GetPosition();
        if (pos >= whole->dataStart) {
          // whole chunks of ours in place of whole chunks of the file: CheckChunks sees neither
          const size_t k = ReadWhole(*whole, out, n);
          out += k;
          n -= k;
          if (whole->piece == whole->pieces.size()) st->stream->SetPosition(whole->dataEnd);
          continue;
        }
        limit = std::min(limit, whole->dataStart - pos);
      }
      const int32_t want = int32_t(std::min(int64_t(n), limit));
      ok = st->stream->Read(out, want) == want;
      if (ok && !CheckChunks(st->check, out, size_t(want))) crcOk = false;
      out += want;
      n -= png_size_t(want);
    }
  } catch (const std::bad_alloc&) {
    st->outOfMemory = true;
    ok = false;
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "unexpected end of data");
  if (!crcOk) png_error(png, "IDAT: CRC error");
  // A read of more than the stream has fails whole: libpng's next read of image data asks for no
  // more than is left, so that the bytes of a file cut short reach zlib and give the rows they hold.
  if (!whole) {
    const int64_t left = st->stream->GetSize() - st->stream->GetPosition();
    png_set_compression_buffer_size(png, size_t(std::max<int64_t>(1, std::min(left, kImageDataReadSize))));
  }
}

void PutU32BE(std::vector<uint8_t>& v, uint32_t x) {
  const uint8_t b[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
  v.insert(v.end(), b, b + 4);
}

// zlib's inflate is most of the load of a large PNG, and libdeflate inflates a whole stream in about
// two thirds of its time. A file whose image data is one run of chunks that inflates, whole and
// checked, to exactly the rows of a non-interlaced image of at most kWholeInflateBytes has it read
// here, its chunks' CRCs checked, and libpng then reads the inflated bytes as stored blocks (a copy, no
// Adler-32 to recompute). Every other file (damaged or cut short among them) is read as before, from
// the stream: false then.
bool ReadWholeImageData(TIEStream& stream, int64_t start, TWholeImageData& whole) {
  const int64_t size = stream.GetSize();
  uint8_t head[8 + 8 + 13];
  stream.SetPosition(start);
  if (stream.Read(head, int32_t(sizeof head)) != int32_t(sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0)
    return false;
  const uint32_t w = IEReadU32BE(head + 16), h = IEReadU32BE(head + 20);
  const int depth = head[24], colorType = head[25], interlace = head[28];
  const int channels = colorType == 0 || colorType == 3 ? 1 : colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 0;
  if (channels == 0 || interlace != 0 || w == 0 || h == 0 || depth == 0 || depth > 16 || (depth & (depth - 1)))
    return false;
  const uint64_t rowBytes = (uint64_t(w) * uint64_t(channels * depth) + 7) / 8;
  const uint64_t inflatedSize = (rowBytes + 1) * h;
  if (inflatedSize > kWholeInflateBytes) return false;
  // the run of image data chunks: where it lies and how many bytes it holds
  int64_t at = start + 8, dataStart = -1;
  uint64_t compressedSize = 0;
  uint8_t chunk[8];
  for (;;) {
    stream.SetPosition(at);
    if (stream.Read(chunk, 8) != 8) return false;
    const uint32_t len = IEReadU32BE(chunk);
    const bool idat = std::memcmp(chunk + 4, "IDAT", 4) == 0;
    if (!idat && dataStart >= 0) break;  // read by libpng, as ever
    if (len > 0x7FFFFFFFu || at + 12 + int64_t(len) > size) return false;
    if (idat && dataStart < 0) dataStart = at;
    if (idat) compressedSize += len;
    at += 12 + int64_t(len);
  }
  // (stored blocks make a stream a little longer than its data)
  if (compressedSize == 0 || compressedSize > inflatedSize + inflatedSize / 8 + 1024 ||
      inflatedSize > compressedSize * kMaxDeflateRatio + kMaxDeflateRatio)
    return false;
  std::unique_ptr<uint8_t[]> compressed(new uint8_t[size_t(compressedSize)]);  // every byte is read into
  uint8_t* to = compressed.get();
  for (int64_t c = dataStart; c < at;) {
    stream.SetPosition(c);
    if (stream.Read(chunk, 8) != 8) return false;
    const uint32_t len = IEReadU32BE(chunk);
    if (len > 0 && stream.Read(to, int32_t(len)) != int32_t(len)) return false;
    uint8_t crc[4];
    if (stream.Read(crc, 4) != 4 ||
        libdeflate_crc32(libdeflate_crc32(0, chunk + 4, 4), to, len) != IEReadU32BE(crc))
      return false;
    to += len;
    c += 12 + int64_t(len);
  }
  // A stream that declares a window smaller than its data may reach back further than the window,
  // which libpng refuses and libdeflate (having no window) would not notice: such a file takes
  // libpng's road, so that one file gets one answer whatever its size.
  if ((uint64_t(1) << ((compressed[0] >> 4) + 8)) < std::min<uint64_t>(inflatedSize, kFullZlibWindow)) return false;
  whole.inflated.reset(new uint8_t[size_t(inflatedSize)]);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return false;
  size_t used = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(d, compressed.get(), size_t(compressedSize),
                                                            whole.inflated.get(), size_t(inflatedSize), &used, nullptr);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return false;
  const uint32_t adler = IEReadU32BE(compressed.get() + used - 4);
  compressed.reset();
  // one image data chunk: zlib header, stored blocks, Adler-32; its CRC goes unread (ReadData)
  const uint64_t blocks = (inflatedSize + kStoredBlock - 1) / kStoredBlock;
  std::vector<uint8_t>& hd = whole.headers;
  hd.reserve(size_t(8 + 2 + 5 * blocks + 8));
  PutU32BE(hd, uint32_t(2 + 5 * blocks + inflatedSize + 4));
  hd.insert(hd.end(), {'I', 'D', 'A', 'T', 0x78, 0x01});
  const size_t firstBlock = hd.size();
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint32_t n = uint32_t(std::min(uint64_t(kStoredBlock), inflatedSize - b * kStoredBlock));
    hd.insert(hd.end(), {uint8_t(b + 1 == blocks), uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
  }
  PutU32BE(hd, adler);
  PutU32BE(hd, 0);
  whole.pieces.reserve(size_t(2 * blocks + 2));
  whole.pieces.push_back({hd.data(), firstBlock + 5});
  for (uint64_t b = 0; b < blocks; ++b) {
    const uint64_t from = b * kStoredBlock;
    whole.pieces.push_back({whole.inflated.get() + from, size_t(std::min(uint64_t(kStoredBlock), inflatedSize - from))});
    if (b + 1 < blocks) whole.pieces.push_back({hd.data() + firstBlock + 5 * (b + 1), 5});
  }
  whole.pieces.push_back({hd.data() + hd.size() - 8, 8});
  whole.dataStart = dataStart;
  whole.dataEnd = at;
  return true;
}

// ReadWholeImageData, keeping the stream's position; what it raises means "no".
bool InflateWhole(TIEStream& stream, int64_t start, TWholeImageData& whole) {
  bool ok = false;
  try {
    const int64_t pos = stream.GetPosition();
    ok = ReadWholeImageData(stream, start, whole);
    stream.SetPosition(pos);
  } catch (...) {
    ok = false;
  }
  if (!ok) whole = TWholeImageData();
  return ok;
}

// Callbacks and limits, before the signature is read. The image data chunks' CRCs are left to
// ReadData.
void SetUpRead(TPNGReadState* st) {
  st->check = TPNGReadState::TChunkCheck();
  png_set_read_fn(st->png, st, ReadData);
  png_set_user_limits(st->png, png_uint_32(kIEMaxImageDimension), png_uint_32(kIEMaxImageDimension));
}

void CollectTexts(TPNGReadState* st) {
  TIOParamsVals& p = *st->params;
  p.PNGTextKeys.clear();
  p.PNGTextValues.clear();
  png_textp text = nullptr;
  const int n = png_get_text(st->png, st->info, &text, nullptr);
  for (int i = 0; i < n; ++i) {
    p.PNGTextKeys.push_back(text[i].key ? text[i].key : "");
    p.PNGTextValues.push_back(text[i].text ? text[i].text : "");
  }
}

// A bKGD value of the file's sample depth as an 8-bit level.
uint8_t BackgroundLevel(png_uint_16 v, int depth, bool grey) {
  if (depth == 16) return uint8_t(v >> 8);
  if (grey && depth < 8) {
    const int max = (1 << depth) - 1;
    return uint8_t(IEMin(int(v), max) * 255 / max);
  }
  return uint8_t(v);
}

// What the image data decodes to: the rows from the top it reaches (of an interlaced image, all of
// them only once every pass is read), and, across the passes of an interlaced image, the bytes at
// the file's depth it gave against the bytes of all its passes.
struct TDecodable {
  uint32_t rows = 0;
  uint64_t bytes = 0, total = 0;
};

// The frame that calls setjmp for DecodableRows: every row of the image read at the file's own depth
// into one buffer, counted into *d as it is read.
bool ProbeRows(TPNGReadState* st, TDecodable* d) {
  if (setjmp(st->jump)) return false;
  SetUpRead(st);
  png_read_info(st->png, st->info);
  const int passes = png_set_interlace_handling(st->png);
  png_read_update_info(st->png, st->info);
  st->buffer.resize(png_get_rowbytes(st->png, st->info));
  const png_uint_32 w = png_get_image_width(st->png, st->info), h = png_get_image_height(st->png, st->info);
  const uint64_t bits = uint64_t(png_get_channels(st->png, st->info)) * png_get_bit_depth(st->png, st->info);
  // the bytes a row of the pass takes (none for a row outside the pass)
  auto passRow = [&](int pass, png_uint_32 y) -> uint64_t {
    if (passes == 1) return (uint64_t(w) * bits + 7) / 8;
    if (!PNG_ROW_IN_INTERLACE_PASS(y, pass)) return 0;
    return (uint64_t(PNG_PASS_COLS(w, pass)) * bits + 7) / 8;
  };
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) d->total += passRow(pass, y);
  BeginImageData(st);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(st->png, st->buffer.data(), nullptr);
      d->bytes += passRow(pass, y);
      if (passes == 1) d->rows = y + 1;
    }
  d->rows = h;
  return true;
}

// What the image data of the file at `start` decodes to; the stream's position is kept.
TDecodable DecodableRows(TIEStream& stream, int64_t start) {
  const int64_t pos = stream.GetPosition();
  TPNGReadState probe;
  probe.stream = &stream;
  probe.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &probe, ErrorFn, WarningFn);
  probe.info = probe.png ? png_create_info_struct(probe.png) : nullptr;
  TDecodable d;
  if (probe.info) {
    stream.SetPosition(start);
    ProbeRows(&probe, &d);
  }
  png_destroy_read_struct(probe.png ? &probe.png : nullptr, probe.info ? &probe.info : nullptr, nullptr);
  stream.SetPosition(pos);
  return d;
}

// Header, transformations and parameters. False: the image is refused.
bool ReadHeader(TPNGReadState* st, int& passes) {
  png_structp png = st->png;
  png_infop info = st->info;
  TIOParamsVals& p = *st->params;
  png_uint_32 w = 0, h = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
  CollectTexts(st);
  png_color_16p bg = nullptr;
  if (png_get_valid(png, info, PNG_INFO_bKGD) && png_get_bKGD(png, info, &bg) && bg) {
    const bool grey = (colorType & PNG_COLOR_MASK_COLOR) == 0;
    const int bgDepth = colorType == PNG_COLOR_TYPE_PALETTE ? 8 : depth;
    p.PNGBackground = IEMakeRGB(BackgroundLevel(bg->red, bgDepth, grey), BackgroundLevel(bg->green, bgDepth, grey),
                                BackgroundLevel(bg->blue, bgDepth, grey));
  }
  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  const bool grey = colorType == PNG_COLOR_TYPE_GRAY;
  const bool native = p.IsNativePixelFormat && (palette || (grey && depth >= 8));
  const bool hasTRNS = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (native) {
    if (depth == 16) png_set_swap(png);
    if (depth < 8) png_set_packing(png);
  } else if (depth > 1 || palette) {
    // a 1-bit palette image is expanded as the deeper ones are, so that its tRNS gives alpha
    if (palette) png_set_palette_to_rgb(png);
    if (grey && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16) png_set_strip_16(png);
    if (depth == 2 || depth == 4) png_set_packing(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // libpng swaps a byte at a time; rows that land whole in the bitmap (three channels, no passes)
    // are swapped there, a block at a time. Grey rows need no swap.
    const bool alphaOut = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || hasTRNS;
    if (alphaOut || interlace != PNG_INTERLACE_NONE) png_set_bgr(png);
    else st->swapRB = (colorType & PNG_COLOR_MASK_COLOR) != 0;
    if (hasTRNS) png_set_tRNS_to_alpha(png);
  }
  const png_size_t fileRowBytes = png_get_rowbytes(png, info);
  passes = png_set_interlace_handling(png);
  // Image data inflated whole was checked by libdeflate: zlib skips the Adler-32 of the copy. libpng
  // sets zlib up for the image data here; EndImageData turns the check back on for what follows.
  if (st->whole) png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_read_update_info(png, info);

  p.SetImageCount(1);
  p.Width = p.StoredWidth = int(w);
  p.Height = p.StoredHeight = int(h);
  p.BitsPerSample = depth;
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: p.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: p.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: p.SamplesPerPixel = 4; break;
    default: p.SamplesPerPixel = 1; break;
  }
  const int dpiX = IERound(png_get_x_pixels_per_meter(png, info) / 100.0 * 2.54);
  const int dpiY = IERound(png_get_y_pixels_per_meter(png, info) / 100.0 * 2.54);
  p.SetDpiX(dpiX ? dpiX : IEDefaultDPIX);
  p.SetDpiY(dpiY ? dpiY : IEDefaultDPIY);
  p.FreeColorMap();
  png_colorp pal = nullptr;
  int palCount = 0;
  if (palette && png_get_PLTE(png, info, &pal, &palCount) && palCount > 0) {
    p.ColorMap.resize(size_t(palCount));
    for (int i = 0; i < palCount; ++i) p.ColorMap[size_t(i)] = IEMakeRGB(pal[i].red, pal[i].green, pal[i].blue);
    p.ColorMapCount = palCount;
  }
  p.PNGInterlaced = interlace != PNG_INTERLACE_NONE;
  if (st->paramsOnly) return true;

  if (!IEImageSizeAllowed(w, h)) return false;
  const int64_t left = st->stream->GetSize() - st->stream->GetPosition();
  if (uint64_t(h) * (uint64_t(fileRowBytes) + 1) > uint64_t(left > 0 ? left : 0) * kMaxDeflateRatio + kMaxDeflateRatio)
    return false;

  TIEBitmap& b = *st->bitmap;
  TIEPixelFormat format = ie24RGB;
  if (grey && depth == 1 && !native) format = ie1g;
  else if (native && palette) format = ie8p;
  else if (native) format = depth == 16 ? ie16g : ie8g;
  const uint64_t pixels = uint64_t(w) * h;
  const uint64_t bitmapBytes = format == ie1g ? (uint64_t(w) + 7) / 8 * h
                               : (format == ie24RGB ? 3 : format == ie16g ? 2 : 1) * pixels +
                                     (png_get_channels(png, info) == 4 ? pixels : 0);
  // (image data inflated whole has already shown that it reaches every row)
  if (!st->whole && bitmapBytes > kAlwaysAllocatedBytes && bitmapBytes / kMaxWidening > uint64_t(h) * (fileRowBytes + 1)) {
    const TDecodable d = DecodableRows(*st->stream, st->start);
    uint32_t rows = d.rows;
    // An interlaced image cut short has its passes spread over every row: it is read whole (what
    // the passes gave, with the abort flag) while its data made up a quarter of it, or the part it
    // did not make takes little of the bitmap.
    if (rows == 0 && passes > 1 && d.total > 0 &&
        (d.bytes * kMaxWidening >= d.total ||
         double(d.total - d.bytes) / double(d.total) * double(bitmapBytes) <= double(kAlwaysAllocatedBytes)))
      rows = h;
    if (rows == 0) return false;
    if (rows < h) {
      st->rows = rows;
      h = rows;
    }
  }
  if (!b.Allocate(int(w), int(h), format)) {
    st->refused = true;
    return false;
  }
  if (format == ie8p) {
    const int entries = 1 << IEMin(depth, 8);
    for (int i = 0; i < entries; ++i)
      b.SetPaletteEntry(i, i < p.ColorMapCount ? p.ColorMap[size_t(i)] : IEMakeRGB(0, 0, 0));
  }
  // rows are read straight into the bitmap, except rows with alpha, which go through a buffer
  return png_get_channels(png, info) == 4 || png_get_rowbytes(png, info) <= png_size_t(b.GetRowLength());
}

// Rows of every pass, top row first. No object with a destructor lives here: png_read_row may jump.
void ReadRows(TPNGReadState* st, int passes) {
  png_structp png = st->png;
  TIEBitmap& b = *st->bitmap;
  const int w = b.GetImageWidth(), h = b.GetImageHeight();
  const bool split = png_get_channels(png, st->info) == 4;
  TIEBitmap* alpha = nullptr;
  if (split) {
    alpha = IEAlphaOfSize(b);
    if (!alpha) {
      st->refused = true;
      return;
    }
    alpha->IsAll255 = false;
    const uint64_t bytes = uint64_t(w) * 4 * (passes > 1 ? uint64_t(h) : 1);
    if (bytes > SIZE_MAX) {
      st->progress->Abort();
      return;
    }
    st->buffer.resize(size_t(bytes));
  }
  TIERowProgress progress(*st->progress, h * passes);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < h; ++y) {
      if (split) {
        uint8_t* row = st->buffer.data() + (passes > 1 ? size_t(y) * size_t(w) * 4 : 0);
        png_read_row(png, row, nullptr);
        uint8_t* out = b.GetRowAddress(y);
        uint8_t* a = alpha->GetRowAddress(y);
        for (int x = 0; x < w; ++x) {
          out[3 * x] = row[4 * x];
          out[3 * x + 1] = row[4 * x + 1];
          out[3 * x + 2] = row[4 * x + 2];
          a[x] = row[4 * x + 3];
        }
      } else {
        png_read_row(png, b.GetRowAddress(y), nullptr);
        if (st->swapRB) IESwapRowRB(b.GetRowAddress(y), w);
      }
      progress.Step();
      if (st->progress->Aborted()) return;
    }
}

// A native palette image with tRNS: the alpha of each index, in the top `rows` rows (the rest keep
// the alpha channel's opaque start).
void ApplyPaletteTransparency(TPNGReadState* st, int rows) {
  png_bytep trans = nullptr;
  int count = 0;
  if (!png_get_valid(st->png, st->info, PNG_INFO_tRNS) || !png_get_tRNS(st->png, st->info, &trans, &count, nullptr) ||
      !trans || count <= 0)
    return;
  TIEBitmap& b = *st->bitmap;
  TIEBitmap* alpha = IEAlphaOfSize(b);
  if (!alpha) {
    st->progress->Abort();
    return;
  }
  alpha->IsAll255 = false;
  for (int y = 0; y < IEMin(rows, b.GetImageHeight()); ++y) {
    const uint8_t* ix = b.GetRowAddress(y);
    uint8_t* a = alpha->GetRowAddress(y);
    for (int x = 0; x < b.GetImageWidth(); ++x) a[x] = ix[x] < count ? trans[ix[x]] : 255;
  }
}

// One of our steps between the libpng calls of the setjmp frame. What it raises (no memory) stops
// here: an exception must not unwind the frame that called setjmp, whose caller's registers the
// unwinder does not restore soundly (the 64-bit build lost a field of the component that way).
template <class F>
bool Step(TPNGReadState* st, F step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    st->raised = st->outOfMemory = true;
    return false;
  } catch (...) {
    st->raised = true;
    return false;
  }
}

// The frame that calls setjmp. False: libpng failed, a step raised or the image was refused.
bool DecodePNG(TPNGReadState* st) {
  if (setjmp(st->jump)) return false;
  SetUpRead(st);
  png_read_info(st->png, st->info);
  int passes = 1;
  if (!Step(st, [&] { return ReadHeader(st, passes); })) return false;
  if (st->paramsOnly) return true;
  BeginImageData(st);
  if (!Step(st, [&] {
        ReadRows(st, passes);
        return !st->refused;
      }))
    return false;
  EndImageData(st);
  // every row is read: the inflated copy has been handed out, only its stream's end may be left
  if (st->whole && st->whole->piece + 1 >= st->whole->pieces.size()) st->whole->inflated.reset();
  if (st->progress->Aborted()) return true;
  // a palette image keeps its transparency on every road that keeps its rows
  if (st->bitmap->GetPixelFormat() == ie8p && !Step(st, [&] {
        ApplyPaletteTransparency(st, st->bitmap->GetImageHeight());
        return true;
      }))
    return false;
  if (st->dataCheckFailed) return false;
  if (st->rows) {
    // the rows the data reached are kept, with their transparency; the caller learns the image is
    // incomplete
    st->params->Height = int(st->rows);
    st->progress->Abort();
    return true;
  }
  png_read_end(st->png, st->info);
  // text chunks after the image data too
  return Step(st, [&] {
    CollectTexts(st);
    return true;
  });
}

// The rows libpng wrote into the bitmap before it jumped out: those of the first pass up to where it
// stopped, every row once a later pass has begun (it adds pixels to rows begun before).
int RowsWritten(TPNGReadState* st) {
  const int h = st->bitmap->GetImageHeight();
  if (png_get_current_pass_number(st->png) > 0) return h;
  return int(std::min(png_get_current_row_number(st->png), png_uint_32(h)));
}

// One reading of the file at `start`, from `whole` when given. False: it failed (`refused`: for want
// of memory, for the bitmap, its alpha channel or anything on the way).
bool ReadPNG(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIECodecProgress& progress, bool paramsOnly,
             int64_t start, TWholeImageData* whole, bool& refused) {
  TPNGReadState st;
  st.stream = &stream;
  st.bitmap = &bitmap;
  st.params = &params;
  st.progress = &progress;
  st.paramsOnly = paramsOnly;
  st.start = start;
  st.whole = whole;
  st.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &st, ErrorFn, WarningFn, &st, MallocFn, FreeFn);
  st.info = st.png ? png_create_info_struct(st.png) : nullptr;
  if (!st.info) st.outOfMemory = true;
  bool ok = false;
  if (st.info) {
    try {
      ok = DecodePNG(&st);
    } catch (const std::bad_alloc&) {
      st.outOfMemory = true;
      ok = false;
    } catch (...) {
      ok = false;
    }
  }
  // libpng jumped out while rows were read (the file cut short, an image data chunk's CRC wrong): the
  // rows it wrote stay, with their transparency. Its structures still answer what they hold.
  if (!ok && st.readingRows && !st.raised && !st.refused && !st.outOfMemory && bitmap.GetPixelFormat() == ie8p) {
    try {
      ApplyPaletteTransparency(&st, RowsWritten(&st));
    } catch (...) {
    }
  }
  png_destroy_read_struct(st.png ? &st.png : nullptr, st.info ? &st.info : nullptr, nullptr);
  refused = st.refused || st.outOfMemory;
  return ok;
}

}  // namespace

bool IEPNGTest(TIEStream& Stream) {
  const int64_t pos = Stream.GetPosition();
  uint8_t b[8];
  const bool ok = Stream.Read(b, 8) == 8 && std::memcmp(b, kSignature, 4) == 0;
  Stream.SetPosition(pos);
  return ok;
}

void IEPNGRead(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIECodecProgress& Progress,
               bool ParamsOnly) {
  const int64_t start = Stream.GetPosition();
  TWholeImageData whole;
  const bool inflated = !ParamsOnly && InflateWhole(Stream, start, whole);
  bool refused = false;
  bool ok = ReadPNG(Stream, Bitmap, Params, Progress, ParamsOnly, start, inflated ? &whole : nullptr, refused);
  if (!ok && refused && inflated) {
    // the inflated copy may have taken the room the bitmap needed: without it, rows are inflated
    // as they are read, from the file
    whole = TWholeImageData();
    Stream.SetPosition(start);
    ok = ReadPNG(Stream, Bitmap, Params, Progress, ParamsOnly, start, nullptr, refused);
  }
  if (!ok) {
    // a read that memory stopped delivers nothing: the caller's picture stays, where a cut file's
    // rows would have been kept
    if (refused) Bitmap.FreeStorage(true);
    Progress.Abort();
  }
}

// libjpeg reports errors through a callback that must not return. C++ exceptions cannot cross its C
// frames with this compiler's unwinder, so every library call runs inside JpegGuard: setjmp there,
// longjmp in the error exit. The guarded bodies hold no object with a destructor; the callers turn a
// jump into the abort flag (reading) or into EIEJpegException (writing).
//
// Rows: libjpeg is asked for B, G, R output and takes B, G, R input (its extended colour spaces), so
// 24-bit rows go straight between the bitmap and the library.
#include "jpegfilt.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "iebands.h"
#include "iebitmapservices.h"
#include "iecmyk.h"
#include "ieexifglue.h"
#include "iecodeccommon.h"
#include "vodevovur.h"

namespace {

constexpr int kStreamBufferSize = 65536;  // source and destination managers
constexpr int kScanBufferSize = 8192;     // ICC and length scans
constexpr int kSOISearchSpan = 150;       // the start of image may follow this many bytes, less one
constexpr unsigned kMaxSavedMarker = 0xFFFF;
constexpr int kLastPartMessage = 123;     // the message codes this codec names; later ones are "Corrupted"
constexpr int kTooFewScanlines = 67;      // "Application transferred too few scanlines": never fatal
constexpr int kICCHeaderSize = 14;        // "ICC_PROFILE\0", sequence number, chunk count
constexpr int kMaxJPEGSide = 65500;      // the library's largest width and height (JPEG_MAX_DIMENSION)
constexpr int kRowsPerRead = 16;          // rows asked of the library per call: a 4:2:0 row group
constexpr int kBandRows = 64;             // rows converted in one call of the colour conversion, at most,
constexpr size_t kBandBytes = 1 << 20;    // and the bytes they take at most (but at least one row)
constexpr int kPieceRows = 4;             // rows of a band a worker converts at a time (CMYK bands)
// Every 8 x 8 block of every component costs at least a bit of its first scan (one Huffman code);
// half a bit is allowed for arithmetic coding. A frame with more blocks than the stream's bytes can
// code is refused before the library reserves its rows and coefficients; frames of up to
// kAlwaysDecodedBlocks are always read (what there is of them).
constexpr uint64_t kMaxBlocksPerCodedByte = 16;
constexpr uint64_t kAlwaysDecodedBlocks = 16384;
const char kICCSignature[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

// ---- error manager ----

struct TJpegError {
  jpeg_error_mgr pub;  // first: libjpeg sees only this part
  std::atomic<bool>* aborting = nullptr;
  std::jmp_buf jump;
  bool outOfMemory = false;  // the library was refused its memory
  int warnings = 0;
  int lastWarning = 0;
  char text[JMSG_LENGTH_MAX];
};

TJpegError& ErrorOf(j_common_ptr cinfo) { return *reinterpret_cast<TJpegError*>(cinfo->err); }

void ErrorExit(j_common_ptr cinfo) {
  TJpegError& e = ErrorOf(cinfo);
  if (e.aborting) *e.aborting = true;
  const int code = cinfo->err->msg_code;
  if (code == kTooFewScanlines) return;  // the library goes on finishing
  if (code == JERR_OUT_OF_MEMORY) e.outOfMemory = true;
  {  // the string is gone before the jump, which would skip its destructor
    const std::string text = IEJPEGMessageText(code);
    std::snprintf(e.text, sizeof e.text, "%s", text.c_str());
  }
  std::longjmp(e.jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level);


void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer) { buffer[0] = 0; }

void ResetErrorMgr(j_common_ptr cinfo) {
  TJpegError& e = ErrorOf(cinfo);
  e.warnings = 0;
  e.lastWarning = 0;
  cinfo->err->msg_code = 0;
}

jpeg_error_mgr* InitError(TJpegError& e, std::atomic<bool>* aborting) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = ErrorExit;
  e.pub.emit_message = EmitMessage;
  e.pub.output_message = OutputMessage;
  e.pub.format_message = FormatMessage;
  e.pub.reset_error_mgr = ResetErrorMgr;
  e.aborting = aborting;
  e.text[0] = 0;
  return &e.pub;
}

// Runs `body`; false when libjpeg left it through the error exit.
template <class F>
bool JpegGuard(TJpegError& e, F&& body) {
  if (setjmp(e.jump)) return false;
  body();
  return true;
}

// ---- source manager ----

struct TJpegSource {
  jpeg_source_mgr pub;  // first
  TIEStream* stream = nullptr;
  std::atomic<bool>* aborting = nullptr;
  bool startOfFile = true;
  bool atEnd = false;    // the stream gave nothing more; the buffer holds the inserted end of image
  bool starved = false;  // the decoder wanted coded data past that end: what follows is filled in
  unsigned scanned = 0;  // the components (a bit per index in the frame) some scan has begun to carry
  uint8_t buffer[kStreamBufferSize];
};

TJpegSource& SourceOf(j_decompress_ptr cinfo) { return *reinterpret_cast<TJpegSource*>(cinfo->src); }

void EmitMessage(j_common_ptr cinfo, int level) {
  // a scan header names its components one by one: a file of several sequential scans that ends
  // before one of them leaves that component without data, and nothing else says so
  if (cinfo->is_decompressor && cinfo->err->msg_code == JTRC_SOS_COMPONENT) {
    const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    for (int c = 0; c < d->num_components && c < 32; ++c)
      if (d->comp_info && d->comp_info[c].component_id == cinfo->err->msg_parm.i[0]) SourceOf(d).scanned |= 1u << c;
  }
  if (level != -1) return;
  TJpegError& e = ErrorOf(cinfo);
  ++e.warnings;
  e.lastWarning = cinfo->err->msg_code;
  // the entropy decoder ran into the marker put in at the stream's end: it pads with zeros from here
  if (cinfo->is_decompressor && cinfo->err->msg_code == JWRN_HIT_MARKER) {
    TJpegSource& s = SourceOf(reinterpret_cast<j_decompress_ptr>(cinfo));
    if (s.atEnd) s.starved = true;
  }
}

void InitSource(j_decompress_ptr cinfo) {
  TJpegSource& s = SourceOf(cinfo);
  s.startOfFile = true;
  s.atEnd = false;
  s.starved = false;
  s.scanned = 0;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  TJpegSource& s = SourceOf(cinfo);
  int32_t n = 0;
  try {
    n = s.stream->Read(s.buffer, kStreamBufferSize);
  } catch (...) {
    n = 0;  // a failing stream ends the data like its end does
  }
  if (n <= 0) {
    if (s.startOfFile && s.aborting) *s.aborting = true;  // empty input
    // as the library's own source manager says it, once per read however often the library asks
    // again: the rows past a cut are filled by the library, and the reader decides whether the
    // file was cut once they are delivered (not here, which would stop the rows before the library
    // filled them; nor for a file whose only loss is its end-of-image marker)
    if (!s.startOfFile && !s.atEnd) WARNMS(cinfo, JWRN_JPEG_EOF);
    s.buffer[0] = 0xFF;
    s.buffer[1] = JPEG_EOI;
    n = 2;
    s.atEnd = true;
  }
  s.startOfFile = false;
  s.pub.next_input_byte = s.buffer;
  s.pub.bytes_in_buffer = size_t(n);
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  TJpegSource& s = SourceOf(cinfo);
  if (count <= 0) return;
  while (size_t(count) > s.pub.bytes_in_buffer) {
    if (s.atEnd) return;  // keep the inserted end of image for the library to find
    count -= long(s.pub.bytes_in_buffer);
    FillInputBuffer(cinfo);
  }
  s.pub.next_input_byte += count;
  s.pub.bytes_in_buffer -= size_t(count);
}

void TermSource(j_decompress_ptr) {}

void AttachSource(j_decompress_ptr cinfo, TJpegSource& s, TIEStream& stream, std::atomic<bool>* aborting) {
  s.stream = &stream;
  s.aborting = aborting;
  s.pub.init_source = InitSource;
  s.pub.fill_input_buffer = FillInputBuffer;
  s.pub.skip_input_data = SkipInputData;
  s.pub.resync_to_restart = jpeg_resync_to_restart;
  s.pub.term_source = TermSource;
  s.pub.bytes_in_buffer = 0;
  s.pub.next_input_byte = nullptr;
  cinfo->src = &s.pub;
}

// ---- destination manager ----

struct TJpegDest {
  jpeg_destination_mgr pub;  // first
  TIEStream* stream = nullptr;
  std::atomic<bool>* aborting = nullptr;
  uint8_t buffer[kStreamBufferSize];
};

TJpegDest& DestOf(j_compress_ptr cinfo) { return *reinterpret_cast<TJpegDest*>(cinfo->dest); }

void InitDestination(j_compress_ptr cinfo) {
  TJpegDest& d = DestOf(cinfo);
  d.pub.next_output_byte = d.buffer;
  d.pub.free_in_buffer = kStreamBufferSize;
}

// A short write sets the abort flag; a stream that raises ends the compression as a write error.
void FlushDest(j_compress_ptr cinfo, int32_t count) {
  TJpegDest& d = DestOf(cinfo);
  if (count <= 0) return;
  bool failed = false;
  try {
    if (d.stream->Write(d.buffer, count) != count && d.aborting) *d.aborting = true;
  } catch (...) {
    failed = true;
  }
  if (failed) ERREXIT(cinfo, JERR_FILE_WRITE);
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  FlushDest(cinfo, kStreamBufferSize);
  TJpegDest& d = DestOf(cinfo);
  d.pub.next_output_byte = d.buffer;
  d.pub.free_in_buffer = kStreamBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  TJpegDest& d = DestOf(cinfo);
  FlushDest(cinfo, int32_t(kStreamBufferSize - d.pub.free_in_buffer));
}

// ---- helpers ----

J_DCT_METHOD DCTMethod(int m) {
  switch (m) {
    case 1: return JDCT_IFAST;
    case 2: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

// Reads a big-endian 16-bit value; false at the end of the stream.
bool ReadU16BE(TIEStream& s, int& v) {
  uint8_t b[2];
  if (s.Read(b, 2) != 2) return false;
  v = IEReadU16BE(b);
  return true;
}

bool ReadByte(TIEStream& s, uint8_t& b) { return s.Read(&b, 1) == 1; }

// The denominator of the scaled decode for Params.JPEGScale (0: the smallest covering Width x Height).
int ScaleDenominator(const TIOParamsVals& p, int imageWidth, int imageHeight) {
  switch (p.JPEGScale) {
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    case 0:
      if (p.Width > 0 && p.Height > 0)
        for (int d : {8, 4, 2})
          if (imageWidth / d >= p.Width && imageHeight / d >= p.Height) return d;
      return 1;
    default: return 1;
  }
}

// How each file colour space is named in the parameters and delivered: colour as B, G, R.
struct TColorSpaceRoute {
  J_COLOR_SPACE file;
  uint8_t code;  // Params.JPEGColorSpace
  int samples;
  J_COLOR_SPACE output;
};
const TColorSpaceRoute kColorSpaces[] = {
    {JCS_GRAYSCALE, 1, 1, JCS_GRAYSCALE}, {JCS_RGB, 0, 3, JCS_EXT_BGR}, {JCS_YCbCr, 2, 3, JCS_EXT_BGR},
    {JCS_CMYK, 3, 4, JCS_CMYK},           {JCS_YCCK, 4, 4, JCS_CMYK},
};

// One decompression: the library's record and managers, and what the read has decided and done.
// Members the guarded bodies change live here, in memory a jump out of the library leaves intact.
struct TJpegReadState {
  jpeg_decompress_struct cinfo;
  std::unique_ptr<TJpegError> err{new TJpegError()};
  std::unique_ptr<TJpegSource> src{new TJpegSource()};
  std::atomic<bool>* aborting = nullptr;
  bool created = false;  // the record exists and must be destroyed
  bool managed = false;  // colour rows go through the image's own profile to sRGB
  J_COLOR_SPACE outSpace = JCS_UNKNOWN;  // JCS_UNKNOWN: a colour space the reader does not deliver
  int rows = 0;          // rows decoded
  bool refused = false;  // the bitmap was refused its memory
  // The record goes on every way out: copying the saved markers, the metadata or the header's
  // parameters may find no memory, and the exception then passes FinishJPEGRead.
  TJpegReadState() = default;
  TJpegReadState(const TJpegReadState&) = delete;
  TJpegReadState& operator=(const TJpegReadState&) = delete;
  ~TJpegReadState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

}  // namespace

std::string IEJPEGMessageText(int code) {
  if (code == 73 || code == 74) return std::string();  // copyright and version notices
  if (code < 0 || code > kLastPartMessage) return "Corrupted";
  jpeg_error_mgr table;
  jpeg_std_error(&table);
  if (code > table.last_jpeg_message || !table.jpeg_message_table[code]) return "Corrupted";
  // every printf placeholder of the library's text becomes "?"
  const char* s = table.jpeg_message_table[code];
  std::string out;
  while (*s) {
    if (*s != '%') {
      out += *s++;
      continue;
    }
    ++s;
    while (*s && std::strchr("0123456789.-+ #lhz", *s)) ++s;
    if (*s) ++s;
    out += '?';
  }
  return out;
}

int64_t IEJPEGFindSOI(TIEStream& Stream, bool Search) {
  const int64_t p = Stream.GetPosition();
  uint8_t b[kSOISearchSpan + 2];
  const int want = Search ? int(sizeof b) : 3;
  int n = 0;
  try {
    n = Stream.Read(b, want);
  } catch (...) {
    n = 0;
  }
  Stream.SetPosition(p);
  for (int i = 0; i + 2 < n; ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return Search ? p + i : 0;
  return -1;
}

void IEJPEGReadICC(TIEStream& Stream, TIOParamsVals& Params) {
  const int64_t start = Stream.GetPosition();
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<bool> present;
  int stored = 0;
  {
    TIEBufferedReadStream s(Stream, kScanBufferSize, false);
    std::vector<uint8_t> segment;
    uint8_t b = 0;
    bool scanning = true;
    while (scanning && ReadByte(s, b)) {
      if (b != 0xFF) continue;
      uint8_t m = 0;
      if (!ReadByte(s, m)) break;
      if (m < 192 || (m >= 208 && m <= 216) || m == 255) {
        if (m == 255) s.Seek(-1, soFromCurrent);  // fill byte: the next FF may start a marker
        continue;
      }
      int length = 0;
      if (m == 196 || m == 200 || m == 204 || (m >= 218 && m <= 225) || (m >= 227 && m <= 254)) {
        if (!ReadU16BE(s, length) || length < 2) break;
        s.Seek(length - 2, soFromCurrent);
        continue;
      }
      if (m != 226) break;  // a frame header or the end of the image
      if (!ReadU16BE(s, length) || length < 2) break;
      segment.resize(size_t(length - 2));
      if (s.Read(segment.data(), length - 2) != length - 2) break;
      if (segment.size() < size_t(kICCHeaderSize) || std::memcmp(segment.data(), kICCSignature, 12) != 0)
        continue;
      const int seq = segment[12], count = segment[13];
      if (count == 0) continue;
      if (chunks.empty()) {
        chunks.resize(size_t(count));
        present.assign(size_t(count), false);
      }
      // a chunk that disagrees with the first on the count, or repeats a number, is not trusted
      if (size_t(count) != chunks.size() || seq < 1 || seq > count || present[size_t(seq - 1)]) continue;
      chunks[size_t(seq - 1)].assign(segment.begin() + kICCHeaderSize, segment.end());
      present[size_t(seq - 1)] = true;
      if (++stored == count) scanning = false;
    }
  }
  Stream.SetPosition(start);
  if (stored == 0 || stored != int(chunks.size())) return;  // none, or incomplete: dropped
  std::vector<uint8_t> joined;
  for (const auto& c : chunks) joined.insert(joined.end(), c.begin(), c.end());
  Params.InputICCProfile.LoadFromBuffer(joined.data(), int64_t(joined.size()));
}

int64_t IEJPEGLength(TIEStream& Stream) {
  const int64_t start = Stream.GetPosition();
  int64_t end = start;
  {
    TIEBufferedReadStream s(Stream, kScanBufferSize, false);
    uint8_t b = 0;
    while (ReadByte(s, b)) {
      if (b != 0xFF) continue;
      uint8_t m = 0;
      if (!ReadByte(s, m)) break;
      if (m == 217) break;
      if ((m >= 192 && m <= 207) || (m >= 218 && m <= 254)) {
        int length = 0;
        if (!ReadU16BE(s, length)) break;
        if (length >= 2) s.Seek(length - 2, soFromCurrent);
      } else if (m == 0xFF) {
        s.Seek(-1, soFromCurrent);  // fill byte
      }
    }
    end = s.GetPosition();
    const int64_t size = Stream.GetSize();
    if (end > size) end = size;
  }
  Stream.SetPosition(start);
  return end - start;
}

namespace {

// With Params.JPEGReadExifThumbnail: runs readParams (a parameters-only read with metadata), and
// when the EXIF block held a thumbnail, delivers it in Bitmap and returns true. Otherwise the stream
// is back at its position and the caller's requested size restored.
template <class ReadParams>
bool DeliverExifThumbnail(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, ReadParams&& readParams) {
  if (Params.ExifThumbnail) Params.ExifThumbnail->FreeStorage(true);
  const int64_t entry = Stream.GetPosition();
  const int width = Params.Width, height = Params.Height;
  // switched off for the parameters read only, also when that read raises
  struct TRestore {
    TIOParamsVals& p;
    bool readThumbnail, exifThumbnail;
    ~TRestore() {
      p.ReadThumbnail = readThumbnail;
      p.JPEGReadExifThumbnail = exifThumbnail;
    }
  };
  {
    TRestore restore{Params, Params.ReadThumbnail, Params.JPEGReadExifThumbnail};
    Params.SetReadThumbnail(false);
    readParams();
  }
  Stream.SetPosition(entry);
  if (Params.ExifThumbnail && !Params.ExifThumbnail->IsEmpty()) {
    Bitmap.Assign(Params.ExifThumbnail.get());
    return true;
  }
  Params.Width = Params.StoredWidth = width;
  Params.Height = Params.StoredHeight = height;
  return false;
}

// Creates the library's record and reads the tables (from TablesStream when it is another stream)
// and the image's header, keeping its COM and APPn markers.
bool ReadJPEGHeader(TJpegReadState& r, TIEStream& Stream, TIEStream* TablesStream) {
  std::memset(&r.cinfo, 0, sizeof r.cinfo);
  r.cinfo.err = InitError(*r.err, r.aborting);
  return JpegGuard(*r.err, [&] {
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    if (TablesStream && TablesStream != &Stream) {
      AttachSource(&r.cinfo, *r.src, *TablesStream, r.aborting);
      jpeg_read_header(&r.cinfo, FALSE);
    }
    AttachSource(&r.cinfo, *r.src, Stream, r.aborting);
    jpeg_save_markers(&r.cinfo, JPEG_COM, kMaxSavedMarker);
    for (int i = 0; i < 16; ++i) jpeg_save_markers(&r.cinfo, JPEG_APP0 + i, kMaxSavedMarker);
    jpeg_read_header(&r.cinfo, TRUE);
  });
}

// The header's colour space, resolution and scaling into Params, and the output colour space and
// scale into the library's record.
void StoreJPEGHeaderParams(TJpegReadState& r, TIOParamsVals& Params, bool KeepYCbCr, int DeclaredColorSpace,
                           bool DeclaredOverMarkers) {
  jpeg_decompress_struct& cinfo = r.cinfo;
  Params.SetImageCount(1);
  Params.BitsPerSample = 8;
  // Without a JFIF or Adobe marker libjpeg only guesses the colour space (three components are
  // taken for YCbCr unless their ids read R, G, B): a container that states it knows better. Some
  // containers' word holds over the markers too, but components sampled apart are no RGB.
  bool subsampled = false;
  for (int i = 1; i < cinfo.num_components; ++i)
    subsampled = subsampled || cinfo.comp_info[i].h_samp_factor != cinfo.comp_info[0].h_samp_factor ||
                 cinfo.comp_info[i].v_samp_factor != cinfo.comp_info[0].v_samp_factor;
  const bool declaredFits = !(DeclaredOverMarkers && subsampled && DeclaredColorSpace == 0);
  if (declaredFits && ((!cinfo.saw_JFIF_marker && !cinfo.saw_Adobe_marker) || DeclaredOverMarkers))
    for (const TColorSpaceRoute& c : kColorSpaces)
      if (c.code == DeclaredColorSpace && c.samples == cinfo.num_components) cinfo.jpeg_color_space = c.file;
  for (const TColorSpaceRoute& c : kColorSpaces)
    if (c.file == cinfo.jpeg_color_space) {
      Params.JPEGColorSpace = c.code;
      Params.SamplesPerPixel = c.samples;
      r.outSpace = c.output;
    }
  // any other colour space: no parameters and no rows
  if (KeepYCbCr && r.outSpace != JCS_UNKNOWN) r.outSpace = JCS_YCbCr;
  cinfo.out_color_space = r.outSpace;
  cinfo.dct_method = DCTMethod(Params.JPEGDCTMethod);
  if (cinfo.density_unit == 2) {
    Params.SetDpiX(int(cinfo.X_density * 2.54));
    Params.SetDpiY(int(cinfo.Y_density * 2.54));
  } else {
    Params.SetDpiX(cinfo.X_density);
    Params.SetDpiY(cinfo.Y_density);
  }
  Params.FreeColorMap();
  Params.JPEGProgressive = jpeg_has_multiple_scans(&cinfo) != 0;
  Params.StoredWidth = int(cinfo.image_width);
  Params.StoredHeight = int(cinfo.image_height);
  const int d = ScaleDenominator(Params, int(cinfo.image_width), int(cinfo.image_height));
  cinfo.scale_num = 1;
  cinfo.scale_denom = unsigned(d);
  Params.JPEGScaleUsed = d;
}

// The 8 x 8 blocks of the frame the header read, over all its components.
uint64_t FrameBlocks(const jpeg_decompress_struct& cinfo) {
  int hmax = 1, vmax = 1;
  for (int i = 0; i < cinfo.num_components; ++i) {
    hmax = std::max(hmax, cinfo.comp_info[i].h_samp_factor);
    vmax = std::max(vmax, cinfo.comp_info[i].v_samp_factor);
  }
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const uint64_t w = (uint64_t(cinfo.image_width) * uint64_t(cinfo.comp_info[i].h_samp_factor) + hmax - 1) / hmax;
    const uint64_t h = (uint64_t(cinfo.image_height) * uint64_t(cinfo.comp_info[i].v_samp_factor) + vmax - 1) / vmax;
    blocks += (w + 7) / 8 * ((h + 7) / 8);
  }
  return blocks;
}

// Starts the decompression, or for a parameters-only read gives the image's size; false when no
// rows are to be read (the abort flag set unless the read asked for none). `coded`: the bytes the
// stream holds from the start of the image (0 when not known).
bool StartJPEGDecompress(TJpegReadState& r, TIOParamsVals& Params, bool ParamsOnly, int64_t coded) {
  if (ParamsOnly) {
    Params.Width = int(r.cinfo.image_width);
    Params.Height = int(r.cinfo.image_height);
    return false;
  }
  const uint64_t blocks = FrameBlocks(r.cinfo);
  const bool fits = coded <= 0 || blocks <= kAlwaysDecodedBlocks || blocks / kMaxBlocksPerCodedByte <= uint64_t(coded);
  if (!fits || r.outSpace == JCS_UNKNOWN || !JpegGuard(*r.err, [&] { jpeg_start_decompress(&r.cinfo); })) {
    *r.aborting = true;
    return false;
  }
  return true;
}

// The output size into Params and the bitmap allocated: grey as ie8g and CMYK as ieCMYK when the
// caller keeps the native format, else ie24RGB. False, with the abort flag set, for a size over the
// library's limit or one that cannot be allocated.
bool AllocateJPEGBitmap(TJpegReadState& r, TIEBitmap& Bitmap, TIOParamsVals& Params, bool NativePixelFormat,
                        TIEPixelFormat& format) {
  const int w = int(r.cinfo.output_width), h = int(r.cinfo.output_height);
  Params.Width = w;
  Params.Height = h;
  format = ie24RGB;
  if (NativePixelFormat && r.outSpace == JCS_GRAYSCALE) format = ie8g;
  if (NativePixelFormat && r.outSpace == JCS_CMYK) format = ieCMYK;
  if (!IEImageSizeAllowed(w, h)) {
    *r.aborting = true;
    return false;
  }
  if (!Bitmap.Allocate(w, h, format)) {
    *r.aborting = true;
    r.refused = true;
    return false;
  }
  return true;
}

// `count` rows the library gave into `band` (rowBytes apart) into 24-bit bitmap rows from y0 on:
// grey spread, colour through the profile, CMYK (inverted first with InvertCMYK) converted, a band
// per call of the conversion where the bitmap's rows lie in one block.
void ConvertJPEGBand(const TJpegReadState& r, std::vector<uint8_t>& band, size_t rowBytes, TIEBitmap& Bitmap, int y0,
                     int count, int w, TIOParamsVals& Params, bool InvertCMYK) {
  if (count <= 0) return;
  uint8_t* b = band.data();
  if (r.outSpace == JCS_GRAYSCALE) {
    for (int y = 0; y < count; ++y) {
      const uint8_t* g = b + y * rowBytes;
      uint8_t* row = Bitmap.GetRowAddress(y0 + y);
      for (int x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = g[x];
    }
    return;
  }
  const bool cmyk = r.outSpace != JCS_EXT_BGR;  // else colour through the profile
  if (cmyk && InvertCMYK)
    for (size_t i = 0; i < count * rowBytes; ++i) b[i] = uint8_t(255 - b[i]);
  auto convert = [&](int first, int rows, ptrdiff_t stride) {
    const uint8_t* in = b + first * rowBytes;
    uint8_t* out = Bitmap.GetRowAddress(y0 + first);
    if (!cmyk || r.managed)
      IEConvertPixelRows(in, ptrdiff_t(rowBytes), cmyk ? iccCMYKInv : iccBGR, out, stride, &Params, w, rows, iccBGR);
    else
      IEConversionServices.CMYKRowsToRGB(in, ptrdiff_t(rowBytes), reinterpret_cast<TIERGB*>(out), stride, w, rows);
  };
  // a temporary-file bitmap maps one row at a time, a segmented one keeps its rows apart
  if (count > 1 && Bitmap.GetLocation() == ieMemory && Bitmap.GetSegmentCount() == 0) {
    convert(0, count, Bitmap.GetRowAddress(y0 + 1) - Bitmap.GetRowAddress(y0));
  } else {
    for (int y = 0; y < count; ++y) convert(y, 1, 0);
  }
}

// CMYK rows into the 24-bit rows of a bitmap in one memory block through the built-in profiles, in
// bands of bandRows rows: each band converted on the workers (TIECMYKRows) while this thread decodes
// the next into a second band, rather than the decoder waiting at every band. Rows decoded, counted
// and kept after a stop as ReadJPEGRows keeps them: a stop asked in a progress report ends the read
// with the band reported.
void ReadCMYKBandsBeside(TJpegReadState& r, TIEBitmap& Bitmap, TIERowProgress& rowProgress, int MaxRows,
                         bool InvertCMYK, size_t rowBytes, int bandRows) {
  jpeg_decompress_struct& cinfo = r.cinfo;
  const int w = int(cinfo.output_width), h = int(cinfo.output_height);
  std::vector<uint8_t> bands[2] = {std::vector<uint8_t>(size_t(bandRows) * rowBytes),
                                   std::vector<uint8_t>(size_t(bandRows) * rowBytes)};
  const int wanted = std::max(0, std::min(IEProcessorCount() - 1, (bandRows + kPieceRows - 1) / kPieceRows));
  TIECMYKRows convert(int64_t(w) * h, wanted + 1);
  const int workers = convert.Slots() - 1;
  uint8_t* const row0 = Bitmap.GetRowAddress(0);
  const ptrdiff_t stride = Bitmap.GetRowAddress(1) - row0;
  // kept in memory: the library's error exit jumps back over the loop that counts them
  volatile int first[2] = {0, 0}, count[2] = {0, 0};
  volatile bool ended = false;  // the library gave no row
  bool decoded = true;          // and it did not stop on an error
  auto fill = [&](int b) {
    first[b] = int(cinfo.output_scanline);
    count[b] = 0;
    return JpegGuard(*r.err, [&] {
      JSAMPROW targets[kRowsPerRead];
      while (count[b] < bandRows && int(cinfo.output_scanline) < h && r.rows < MaxRows && !*r.aborting) {
        const int y = int(cinfo.output_scanline);
        const int want = IEMin(IEMin(kRowsPerRead, bandRows - count[b]), IEMin(h - y, MaxRows - r.rows));
        for (int i = 0; i < want; ++i) targets[i] = bands[b].data() + size_t(count[b] + i) * rowBytes;
        const int got = int(jpeg_read_scanlines(&cinfo, targets, JDIMENSION(want)));
        if (got <= 0) {
          ended = true;
          break;
        }
        r.rows += got;
        count[b] = count[b] + got;
      }
    });
  };
  decoded = fill(0);
  for (int cur = 0; count[cur] > 0; cur ^= 1) {
    const int next = cur ^ 1, y0 = first[cur];
    count[next] = 0;
    const bool more = decoded && !ended && int(cinfo.output_scanline) < h && r.rows < MaxRows && !*r.aborting;
    uint8_t* const band = bands[cur].data();
    IEForPiecesBeside(
        count[cur], workers, kPieceRows,
        [&](int f, int c, int slot) {
          uint8_t* in = band + size_t(f) * rowBytes;
          if (InvertCMYK)
            for (size_t i = 0; i < size_t(c) * rowBytes; ++i) in[i] = uint8_t(255 - in[i]);
          convert.Run(slot, in, ptrdiff_t(rowBytes), reinterpret_cast<TIERGB*>(row0 + (y0 + f) * stride), stride, w, c);
        },
        [&] {
          if (more) decoded = fill(next);
        });
    // a row counts once it is in the bitmap in its final colours; the same percentages as row by row
    const bool stoppedBefore = *r.aborting;
    for (int i = 0; i < count[cur]; ++i) rowProgress.Step();
    if (!stoppedBefore && *r.aborting) {
      // the stop came in a report of this band: the rows decoded ahead of it were not yet asked for
      // when decoding one band after another, so they are neither kept nor reported
      r.rows -= count[next];
      break;
    }
  }
  if (!decoded) *r.aborting = true;
}

// Decodes up to MaxRows rows (-1: all) into the allocated bitmap; fewer sets the abort flag.
void ReadJPEGRows(TJpegReadState& r, TIEBitmap& Bitmap, TIEPixelFormat format, TIOParamsVals& Params,
                  TIECodecProgress& Progress, int MaxRows, bool InvertCMYK) {
  jpeg_decompress_struct& cinfo = r.cinfo;
  const int w = int(cinfo.output_width), h = int(cinfo.output_height);
  if (MaxRows < 0) MaxRows = h;
  TIERowProgress rowProgress(Progress, h);
  // Rows the library can write themselves go straight into the bitmap, several per call; the
  // others gather in a band (up to kBandRows rows, kBandBytes) that is converted in one call.
  // A temporary-file bitmap maps one row at a time.
  const bool direct = format != ie24RGB || (r.outSpace == JCS_EXT_BGR && !r.managed) || r.outSpace == JCS_YCbCr;
  const int perCall = Bitmap.GetLocation() != ieTempFile || !direct ? kRowsPerRead : 1;
  const size_t rowBytes = size_t(w) * size_t(IEMax(cinfo.output_components, 1));
  const int bandRows = direct ? 0 : int(std::max<size_t>(1, std::min<size_t>(kBandRows, kBandBytes / rowBytes)));
  std::vector<uint8_t> band(size_t(bandRows) * rowBytes);
  // kept in memory: the library's error exit jumps back over the loop that counts them
  volatile int bandFirst = 0, bandCount = 0;
  // the whole picture's colours take one road, however many rows this read asks for
  const TIEColorJob job(r.managed ? &Params : nullptr, int64_t(w) * h);
  if (!direct && r.outSpace == JCS_CMYK && !r.managed && IEConversionServices.CMYKRowsToRGB == IECMYKRowsToRGB &&
      h > 1 && Bitmap.GetLocation() == ieMemory && Bitmap.GetSegmentCount() == 0) {
    ReadCMYKBandsBeside(r, Bitmap, rowProgress, MaxRows, InvertCMYK, rowBytes, bandRows);
    if (r.rows < MaxRows) *r.aborting = true;
    return;
  }
  const bool ok = JpegGuard(*r.err, [&] {
    JSAMPROW targets[kRowsPerRead];
    while (int(cinfo.output_scanline) < h && r.rows < MaxRows && !*r.aborting) {
      const int y = int(cinfo.output_scanline);
      int want = IEMin(perCall, IEMin(h - y, MaxRows - r.rows));
      if (direct) {
        for (int i = 0; i < want; ++i) targets[i] = Bitmap.GetRowAddress(y + i);
      } else {
        if (bandCount == 0) bandFirst = y;
        want = IEMin(want, bandRows - bandCount);
        for (int i = 0; i < want; ++i) targets[i] = band.data() + (bandCount + i) * rowBytes;
      }
      const int got = int(jpeg_read_scanlines(&cinfo, targets, JDIMENSION(want)));
      r.rows += IEMax(got, 0);
      // a row counts once it is in the bitmap in its final colours; the same percentages as row by row
      if (direct) {
        for (int i = 0; i < got; ++i) rowProgress.Step();
      } else if (got > 0 && (bandCount = bandCount + got) == bandRows) {
        ConvertJPEGBand(r, band, rowBytes, Bitmap, bandFirst, bandCount, w, Params, InvertCMYK);
        for (int i = 0; i < bandRows; ++i) rowProgress.Step();
        bandCount = 0;
      }
      if (got <= 0) break;
    }
  });
  // the rows decoded before a stop or a damaged stream are kept as row by row
  ConvertJPEGBand(r, band, rowBytes, Bitmap, bandFirst, bandCount, w, Params, InvertCMYK);
  for (int i = 0; i < bandCount; ++i) rowProgress.Step();
  if (!ok) *r.aborting = true;
  if (r.rows < MaxRows) *r.aborting = true;
}

// True when the stream ended before the rows had all their coded data: the decoder ran out inside a
// scan, a file of sequential scans ended before a component's scan, or a progressive file ended
// before its last scan (some coefficient still lacks bits).
bool JPEGDataCut(const TJpegReadState& r) {
  if (!r.src->atEnd) return false;
  if (r.src->starved) return true;
  const jpeg_decompress_struct& cinfo = r.cinfo;
  if (!r.created) return false;
  if (!cinfo.progressive_mode) {
    for (int c = 0; c < cinfo.num_components && c < 32; ++c)
      if (!(r.src->scanned & (1u << c))) return true;
    return false;
  }
  if (!cinfo.coef_bits) return false;
  for (int c = 0; c < cinfo.num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (cinfo.coef_bits[c][k] != 0) return true;
  return false;
}

// The markers the library saved into Params (also after a failed or parameters-only read), the
// decompression finished when it went well, and the library's record destroyed.
void FinishJPEGRead(TJpegReadState& r, TIOParamsVals& Params, bool ParamsOnly) {
  if (!r.created) return;
  Params.JPEGMarkerList.Clear();
  bool firstAPP0 = true;
  for (jpeg_saved_marker_ptr m = r.cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 && firstAPP0) {
      firstAPP0 = false;
      continue;
    }
    Params.JPEGMarkerList.AddMarker(uint8_t(m->marker), m->data, int32_t(m->data_length));
  }
  if (r.managed && Params.DefaultICCProfile && Params.DefaultICCProfile->HasTransform())
    Params.DefaultICCProfile->FreeTransform();
  if (r.managed && Params.InputICCProfile.HasTransform()) {
    // the pixels are sRGB now: the profile is spent and is not written back with them
    Params.InputICCProfile.FreeTransform();
    for (int i = Params.JPEGMarkerList.Count() - 1; i >= 0; --i)
      if (Params.JPEGMarkerList.GetMarkerType(i) == JPEG_APP0 + 2) Params.JPEGMarkerList.Delete(i);
  }
  if (!*r.aborting && !ParamsOnly) {
    r.err->aborting = nullptr;
    JpegGuard(*r.err, [&] { jpeg_finish_decompress(&r.cinfo); });
  }
  jpeg_destroy_decompress(&r.cinfo);
  r.created = false;
}

// IPTC, EXIF and XMP from the saved markers into Params; the resolution an EXIF block states replaces
// the JFIF density, and its orientation turns the decoded image upright when that is asked for.
void ReadJPEGMetadata(TIOParamsVals& Params, TIEBitmap& Bitmap, bool ParamsOnly, int rows) {
  TIEMarkerList& list = Params.JPEGMarkerList;
  for (int i = 0; i < list.Count(); ++i)
    if (list.GetMarkerType(i) == JPEG_APP0 + 13 &&
        Params.IPTCInfo.LoadFromBuffer(list.GetMarkerData(i), list.GetMarkerLength(i)))
      break;
  bool exif = false;
  for (int i = 0; i < list.Count() && !exif; ++i)
    exif = list.GetMarkerType(i) == JPEG_APP0 + 1 &&
           IELoadExifFromMarker(list.GetMarkerData(i), size_t(list.GetMarkerLength(i)), &Params);
  if (exif) {
    // a JFIF density of 1 x 1 states only the aspect, and a block without resolution left it: the
    // EXIF resolution (the library's default then) says more
    if (Params.DpiX == 1 && Params.DpiY == 1 && Params.ExifXResolution >= 1 && Params.ExifYResolution >= 1) {
      const double x = Params.ExifXResolution, y = Params.ExifYResolution;  // in inches
      Params.SetDpiX(x < 65536 ? int(x) : 65535);
      Params.SetDpiY(y < 65536 ? int(y) : 65535);
    }
    if (Params.JPEGEnableAdjustOrientation && !ParamsOnly && rows > 0) {
      // a picture that could not be turned keeps the orientation that says how it lies
      if (IEApplyExifOrientation(&Bitmap, Params.ExifOrientation)) {
        Params.SetExifOrientation(1);
        Params.Width = Bitmap.GetImageWidth();
        Params.Height = Bitmap.GetImageHeight();
      } else {
        ++Params.JPEGWarningCount;
      }
    }
  }
  for (int i = 0; i < list.Count(); ++i)
    if (list.GetMarkerType(i) == JPEG_APP0 + 1 &&
        IELoadXMPFromMarker(list.GetMarkerData(i), size_t(list.GetMarkerLength(i)), &Params))
      break;
}

}  // namespace

int IEJPEGRead(TIEStream& Stream, TIEStream* TablesStream, TIEBitmap& Bitmap, TIOParamsVals& Params,
               TIECodecProgress& Progress, const TIEJPEGReadOptions& Options) {
  TIEAbortFlag abortFlag(Progress);
  std::atomic<bool>* aborting = abortFlag.get();
  // the EXIF block (and its thumbnail) of a parameters-only read stands in for the image
  if (Params.JPEGReadExifThumbnail && DeliverExifThumbnail(Stream, Bitmap, Params, [&] {
        TIEJPEGReadOptions header = Options;
        header.ParamsOnly = header.ReadMetadata = true;
        header.ReadICC = false;
        IEJPEGRead(Stream, TablesStream, Bitmap, Params, Progress, header);
      }))
    return 0;

  Params.JPEGWarningCount = 0;
  Params.JPEGWarningCode = 0;
  const int64_t soi = IEJPEGFindSOI(Stream, true);
  if (soi < 0) {
    *aborting = true;
    return 0;
  }
  Stream.SetPosition(soi);
  if (Options.ReadICC) IEJPEGReadICC(Stream, Params);

  TJpegReadState r;
  r.aborting = aborting;
  // the file's own profile, else the application's default one for files without a profile
  r.managed = Options.ApplyICC && IECMSEnabled && IEInputProfileOf(&Params) != nullptr;
  if (!ReadJPEGHeader(r, Stream, TablesStream)) {
    *aborting = true;
  } else {
    StoreJPEGHeaderParams(r, Params, Options.KeepYCbCr, Options.DeclaredColorSpace, Options.DeclaredOverMarkers);
    TIEPixelFormat format = ie24RGB;
    if (StartJPEGDecompress(r, Params, Options.ParamsOnly, Stream.GetSize() - soi) &&
        AllocateJPEGBitmap(r, Bitmap, Params, Options.NativePixelFormat, format)) {
      try {
        ReadJPEGRows(r, Bitmap, format, Params, Progress, Options.MaxRows, Options.InvertCMYK);
      } catch (...) {
        // no memory to convert the colours: the load stops, and the library's record goes with it
        *aborting = true;
        FinishJPEGRead(r, Params, Options.ParamsOnly);
        throw;
      }
    }
  }
  // A file cut short keeps the rows that came, and says it was cut. That is decided from the rows,
  // before finishing: a file whose end-of-image marker is missing or damaged, or that ends in
  // debris the library stumbles on while finishing, is whole.
  const bool cut = JPEGDataCut(r);
  FinishJPEGRead(r, Params, Options.ParamsOnly);
  if (cut && !Options.ParamsOnly) *aborting = true;
  if (Options.RaiseRefusedMemory && (r.refused || r.err->outOfMemory)) throw std::bad_alloc();
  if (r.err->warnings > 0) {
    Params.JPEGWarningCount = r.err->warnings;
    Params.JPEGWarningCode = r.err->lastWarning;
  }
  if (Options.ReadMetadata) ReadJPEGMetadata(Params, Bitmap, Options.ParamsOnly, r.rows);
  return r.rows;
}

void IEJPEGWrite(TIEStream& Stream, TIEBitmap& Bitmap, const TIOParamsVals& Params, TIECodecProgress& Progress) {
  IEJPEGWriteAs(Stream, Bitmap, Params, Progress, Params.JPEGColorSpace);
}

void IEJPEGWriteAs(TIEStream& Stream, TIEBitmap& Bitmap, const TIOParamsVals& Params, TIECodecProgress& Progress,
                   int ColorSpace) {
  TIEAbortFlag abortFlag(Progress);
  std::atomic<bool>* aborting = abortFlag.get();
  TIEWriterSource source(Bitmap, ie24RGB);
  if (!source.Valid()) {
    *aborting = true;
    return;
  }
  TIEBitmap& bmp = *source.get();
  const int w = bmp.GetImageWidth(), h = bmp.GetImageHeight();
  if (w <= 0 || h <= 0 || w > kMaxJPEGSide || h > kMaxJPEGSide) {
    *aborting = true;
    return;
  }

  std::unique_ptr<TJpegError> err(new TJpegError());
  std::unique_ptr<TJpegDest> dest(new TJpegDest());
  // The compressor is destroyed on every way out: a progress handler, the colour hook or the stream
  // may raise between library calls, and the exception then passes the guard.
  struct TCompressor {
    jpeg_compress_struct cinfo;
    bool created = false;
    ~TCompressor() {
      if (created) jpeg_destroy_compress(&cinfo);
    }
  } compressor;
  jpeg_compress_struct& cinfo = compressor.cinfo;
  bool& created = compressor.created;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = InitError(*err, aborting);
  std::vector<uint8_t> cmyk;
  int lastPercent = -1;
  TIEMarkerList list;  // written in marker order; the caller's list keeps its own
  list.Assign(&Params.JPEGMarkerList);
  list.Sort();
  // CMYK rows are converted one per call: the image is one picture, its colours one road throughout
  const TIEColorJob colours(nullptr, int64_t(w) * h);

  const bool ok = JpegGuard(*err, [&] {
    jpeg_create_compress(&cinfo);
    created = true;
    dest->stream = &Stream;
    dest->aborting = aborting;
    dest->pub.init_destination = InitDestination;
    dest->pub.empty_output_buffer = EmptyOutputBuffer;
    dest->pub.term_destination = TermDestination;
    cinfo.dest = &dest->pub;
    if (*aborting) return;

    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    J_COLOR_SPACE fileSpace = JCS_RGB;
    switch (ColorSpace) {
      case 1: fileSpace = JCS_GRAYSCALE; break;
      case 2: fileSpace = JCS_YCbCr; break;
      case 3:
        cinfo.in_color_space = JCS_CMYK;
        cinfo.input_components = 4;
        fileSpace = JCS_CMYK;
        break;
      case 4:
        cinfo.in_color_space = JCS_CMYK;
        cinfo.input_components = 4;
        fileSpace = JCS_YCCK;
        break;
      default: break;
    }
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, fileSpace);
    cinfo.density_unit = 1;
    const int dx = Params.DpiX ? Params.DpiX : IEDefaultDPIX;
    const int dy = Params.DpiY ? Params.DpiY : IEDefaultDPIY;
    cinfo.X_density = UINT16(IEMax(0, IEMin(dx, 65535)));
    cinfo.Y_density = UINT16(IEMax(0, IEMin(dy, 65535)));
    cinfo.dct_method = DCTMethod(Params.JPEGDCTMethod);
    cinfo.optimize_coding = Params.JPEGOptimalHuffman ? TRUE : FALSE;
    cinfo.smoothing_factor = IEMax(0, IEMin(Params.JPEGSmooth, 100));
    jpeg_set_quality(&cinfo, Params.JPEGQuality, TRUE);
    if (fileSpace == JCS_YCbCr) {
      static const int kSampling[3][2] = {{2, 1}, {2, 2}, {1, 1}};
      const int s = Params.JPEGChromaSubsampling >= 0 && Params.JPEGChromaSubsampling <= 2
                        ? Params.JPEGChromaSubsampling : 1;
      cinfo.comp_info[0].h_samp_factor = kSampling[s][0];
      cinfo.comp_info[0].v_samp_factor = kSampling[s][1];
      for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (fileSpace == JCS_CMYK || fileSpace == JCS_YCCK) cinfo.write_Adobe_marker = TRUE;
    if (Params.JPEGProgressive) jpeg_simple_progression(&cinfo);

    jpeg_start_compress(&cinfo, TRUE);
    for (int i = 0; i < list.Count(); ++i)
      if (list.GetMarkerType(i) != JPEG_APP0 + 14)
        jpeg_write_marker(&cinfo, list.GetMarkerType(i), list.GetMarkerData(i),
                          unsigned(list.GetMarkerLength(i)));

    if (cinfo.in_color_space == JCS_CMYK) cmyk.resize(size_t(w) * 4);
    int done = 0;
    while (int(cinfo.next_scanline) < h && !*aborting) {
      JSAMPROW row = bmp.GetRowAddress(int(cinfo.next_scanline));
      if (!cmyk.empty()) {  // a row per conversion call; the file keeps the inverted samples
        IEColorConversionHook(row, iccBGR, cmyk.data(), nullptr, w, iccCMYKInv);
        row = cmyk.data();
      }
      done += int(jpeg_write_scanlines(&cinfo, &row, 1));
      const int per = int(int64_t(done) * 100 / h);
      if (per != lastPercent) {
        lastPercent = per;
        Progress.Report(per);
      }
    }
    if (!*aborting) jpeg_finish_compress(&cinfo);
  });
  if (!ok) {
    *aborting = true;
    throw EIEJpegException(err->text);
  }
}

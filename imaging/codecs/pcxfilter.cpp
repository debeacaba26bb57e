// PCX reading and writing, DCX page tables.
#include "pcxfilter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "iecodeccommon.h"
#include "ieutils.h"

namespace {

constexpr int kHeaderSize = 128;
constexpr int kEndPaletteSize = 768;
constexpr uint32_t kDCXMagic = 0x3ADE68B1;
constexpr int kMaxDCXPages = 1024;
// A run code of two bytes expands to at most 63 bytes.
constexpr uint64_t kMaxRLEBytesPerByte = 32;
constexpr int64_t kMaxPCXField = 65535;  // the corners and the bytes per plane line are 16-bit fields

constexpr int kReadBlock = 65536;  // bytes of coded data read from the stream at a time

// Plane-line decoder over the image data in the stream, read a block at a time: a run may continue
// into the next plane line.
class TLineDecoder {
 public:
  TLineDecoder(TIEStream& stream, int64_t size, bool compressed)
      : stream_(stream), left_(size), compressed_(compressed), block_(size_t(std::min<int64_t>(size, kReadBlock))) {}
  // Fills `n` bytes; false when the data ends first.
  bool Line(uint8_t* out, int n) {
    int i = 0;
    while (i < n) {
      if (runCount_ > 0) {
        const int k = IEMin(runCount_, n - i);
        std::memset(out + i, runValue_, size_t(k));
        i += k;
        runCount_ -= k;
        continue;
      }
      if (pos_ == end_ && !Refill()) return false;
      if (!compressed_) {
        const int k = int(std::min<int64_t>(end_ - pos_, n - i));
        std::memcpy(out + i, block_.data() + pos_, size_t(k));
        i += k;
        pos_ += k;
        continue;
      }
      // Literal bytes and runs with both of their bytes in the block are decoded here, a byte at a
      // time: a photograph's stretches and runs are a few bytes long, too short for a library call
      // to pay. A count at the block's end, or a run longer than the line, goes the long way.
      const uint8_t* b = block_.data();
      int k = pos_;
      while (i < n && k < end_) {
        const uint8_t c = b[k];
        if (c < 192) {
          out[i++] = c;
          ++k;
          continue;
        }
        const int count = c & 63;
        if (k + 1 == end_ || count > n - i) break;
        const uint8_t v = b[k + 1];
        k += 2;
        for (int e = i + count; i < e; ++i) out[i] = v;
      }
      pos_ = k;
      if (i == n) break;
      if (pos_ == end_) continue;
      const uint8_t code = b[pos_++];
      if (pos_ == end_ && !Refill()) return false;
      runCount_ = code & 63;
      runValue_ = block_[size_t(pos_++)];
    }
    return true;
  }

 private:
  bool Refill() {
    if (left_ <= 0) return false;
    const int32_t want = int32_t(std::min<int64_t>(left_, int64_t(block_.size())));
    const int32_t got = stream_.Read(block_.data(), want);
    if (got <= 0) return false;
    left_ -= got;
    pos_ = 0;
    end_ = got;
    return true;
  }
  TIEStream& stream_;
  int64_t left_;  // bytes of the data not read yet
  bool compressed_;
  std::vector<uint8_t> block_;
  int pos_ = 0, end_ = 0;  // the unread bytes of the block
  int runCount_ = 0;       // bytes of the current run still to produce
  uint8_t runValue_ = 0;
};

// Codes n samples into `out`, which has room for 2 n bytes; returns the bytes written. A sample
// that differs from the next is written alone (behind a count of one when it would read as a
// count); equal ones go out as runs of at most 63.
size_t EncodeLine(const uint8_t* s, int n, uint8_t* out) {
  uint8_t* o = out;
  int i = 0;
  while (i < n) {
    // a stretch of single samples; the escape is stored always and kept only where it is needed
    while (i + 1 < n && s[i] != s[i + 1]) {
      const uint8_t v = s[i++];
      *o = 193;
      o += v >= 192;
      *o++ = v;
    }
    if (i >= n) break;
    const uint8_t v = s[i];
    const int stop = IEMin(n - i, 63);
    int c = 1;
    while (c < stop && s[i + c] == v) ++c;
    if (c >= 2 || v >= 192) *o++ = uint8_t(192 + c);
    *o++ = v;
    i += c;
  }
  return size_t(o - out);
}

// Splits a row of 24-bit pixels (blue, green, red in memory) into the red, green and blue plane
// lines, four pixels to a word.
void SplitPlanes(const uint8_t* s, int w, uint8_t* r, uint8_t* g, uint8_t* b) {
  int x = 0;
  for (; x + 4 <= w; x += 4, s += 12) {
    // b0 g0 r0 b1 | g1 r1 b2 g2 | r2 b3 g3 r3
    const uint32_t p = IEReadU32LE(s), q = IEReadU32LE(s + 4), t = IEReadU32LE(s + 8);
    IEWriteU32LE(b + x, (p & 0xFF) | ((p >> 16) & 0xFF00) | (q & 0xFF0000) | ((t << 16) & 0xFF000000));
    IEWriteU32LE(g + x, ((p >> 8) & 0xFF) | ((q << 8) & 0xFF00) | ((q >> 8) & 0xFF0000) | ((t << 8) & 0xFF000000));
    IEWriteU32LE(r + x, ((p >> 16) & 0xFF) | (q & 0xFF00) | ((t << 16) & 0xFF0000) | (t & 0xFF000000));
  }
  for (; x < w; ++x, s += 3) {
    b[x] = s[0];
    g[x] = s[1];
    r[x] = s[2];
  }
}

// Joins the red, green and blue plane lines into a row of 24-bit pixels (blue, green, red in
// memory), four pixels to a word: the reverse of SplitPlanes.
void MergePlanes(const uint8_t* r, const uint8_t* g, const uint8_t* b, int w, uint8_t* d) {
  int x = 0;
  for (; x + 4 <= w; x += 4, d += 12) {
    const uint32_t R = IEReadU32LE(r + x), G = IEReadU32LE(g + x), B = IEReadU32LE(b + x);
    // b0 g0 r0 b1 | g1 r1 b2 g2 | r2 b3 g3 r3
    IEWriteU32LE(d, (B & 0xFF) | ((G & 0xFF) << 8) | ((R & 0xFF) << 16) | ((B & 0xFF00) << 16));
    IEWriteU32LE(d + 4, ((G >> 8) & 0xFF) | (R & 0xFF00) | (B & 0xFF0000) | ((G & 0xFF0000) << 8));
    IEWriteU32LE(d + 8, ((R >> 16) & 0xFF) | ((B >> 16) & 0xFF00) | ((G >> 8) & 0xFF0000) | (R & 0xFF000000));
  }
  for (; x < w; ++x, d += 3) {
    d[0] = b[x];
    d[1] = g[x];
    d[2] = r[x];
  }
}

}  // namespace

void IEPCXRead(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, int64_t DataSize,
               TIECodecProgress& Progress, bool ParamsOnly) {
  const int64_t start = Stream.GetPosition();
  const int64_t avail = Stream.GetSize() - start;
  if (DataSize > avail) DataSize = avail;
  uint8_t h[kHeaderSize];
  if (DataSize < kHeaderSize || !IEReadExact(Stream, Progress, h, kHeaderSize)) {
    Progress.Abort();
    return;
  }
  const int bits = h[3], planes = h[65], encoding = h[2];
  if (h[0] != 10 || bits > 8 || bits == 0 || encoding > 1) {
    Progress.Abort();
    return;
  }
  Params.SetImageCount(1);
  int dx = IEReadU16LE(h + 12), dy = IEReadU16LE(h + 14);
  if (dx == 0 || dy == 0) dx = IEDefaultDPIX, dy = IEDefaultDPIY;
  Params.SetDpiX(dx);
  Params.SetDpiY(dy);
  TIERGB headerPal[16], endPal[256] = {};
  for (int i = 0; i < 16; ++i) headerPal[i] = IEMakeRGB(h[16 + 3 * i], h[17 + 3 * i], h[18 + 3 * i]);
  if (planes == 1 && bits > 4 && DataSize >= kHeaderSize + kEndPaletteSize) {
    uint8_t p[kEndPaletteSize];
    Stream.SetPosition(start + DataSize - kEndPaletteSize);
    if (!IEReadExact(Stream, Progress, p, kEndPaletteSize)) return;
    for (int i = 0; i < 256; ++i) endPal[i] = IEMakeRGB(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    Stream.SetPosition(start + kHeaderSize);
  }
  const int xmin = IEReadU16LE(h + 4), ymin = IEReadU16LE(h + 6), xmax = IEReadU16LE(h + 8), ymax = IEReadU16LE(h + 10);
  const int width = xmax - xmin + 1, height = ymax - ymin + 1;
  const int bpl = IEReadU16LE(h + 66);
  Params.BitsPerSample = bits;
  Params.SamplesPerPixel = planes;
  Params.Width = Params.StoredWidth = width;
  Params.Height = Params.StoredHeight = height;
  Params.PCXVersion = h[1];
  Params.FreeColorMap();
  if (bits == 8) {
    Params.SetColorMap(endPal, 256);
  } else if (bits == 1 && planes == 4) {
    Params.SetColorMap(headerPal, 16);
    Params.BitsPerSample = 4;
    Params.SamplesPerPixel = 1;
  } else if (bits < 8) {
    Params.SetColorMap(headerPal, IEMin(1 << bits, 16));
  }
  if (ParamsOnly) return;

  const bool layoutKnown = (planes == 1 && (bits == 8 || bits == 4 || bits == 1)) || (planes == 3 && bits == 8) ||
                           (planes == 4 && bits == 1);
  const int64_t minLine = (int64_t(width) * bits + 7) / 8;
  const int64_t dataBytes = DataSize - kHeaderSize;
  if (!layoutKnown || width <= 0 || height <= 0 || !IEImageSizeAllowed(width, height) || bpl < minLine ||
      dataBytes <= 0) {
    Progress.Abort();
    return;
  }
  const uint64_t decoded = uint64_t(bpl) * planes * uint64_t(height);
  if (decoded > uint64_t(dataBytes) * (encoding ? kMaxRLEBytesPerByte : 1)) {
    Progress.Abort();  // the data cannot hold the rows the header claims
    return;
  }
  // 1-bit images are ie1g when their two colours are black and white (white first: the bits are
  // inverted) or both black, as writers that store no colours leave them; other pairs are decoded
  // through the palette, so that saving again at 1 bit keeps them.
  const bool oneBit = bits == 1 && planes == 1;
  const bool whiteFirst = IEIsWhite(headerPal[0]) && IEIsBlack(headerPal[1]);
  const bool mono = oneBit && (IEBlackAndWhite(headerPal[0], headerPal[1]) ||
                               (IEIsBlack(headerPal[0]) && IEIsBlack(headerPal[1])));
  if (!Bitmap.Allocate(width, height, mono ? ie1g : ie24RGB)) {
    Progress.Abort();
    return;
  }
  TLineDecoder dec(Stream, dataBytes, encoding == 1);
  std::vector<uint8_t> line(size_t(bpl) * planes * 2 + 32);
  int last = -1;
  for (int y = 0; y < height; ++y) {
    const int per = int(int64_t(y) * 100 / height);
    if (per != last) {
      last = per;
      Progress.Report(per);
    }
    if (Progress.Aborted()) break;
    bool ok = true;
    for (int p = 0; p < planes && ok; ++p) ok = dec.Line(&line[size_t(p) * bpl], bpl);
    if (!ok) {
      Progress.Abort();  // the data ends before the rows
      break;
    }
    uint8_t* d = Bitmap.GetRowAddress(y);
    if (planes == 1 && bits == 8) {
      for (int x = 0; x < width; ++x) std::memcpy(d + 3 * x, &endPal[line[size_t(x)]], 3);
    } else if (planes == 1 && bits == 4) {
      for (int x = 0; x < width; ++x) {
        const uint8_t b = line[size_t(x >> 1)];
        std::memcpy(d + 3 * x, &headerPal[(x & 1) ? (b & 15) : (b >> 4)], 3);
      }
    } else if (mono) {
      std::memcpy(d, line.data(), size_t(IEMin(int(minLine), Bitmap.GetRowLength())));
      if (whiteFirst)
        for (int i = 0; i < Bitmap.GetRowLength(); ++i) d[i] = uint8_t(~d[i]);
    } else if (oneBit) {
      for (int x = 0; x < width; ++x)
        std::memcpy(d + 3 * x, &headerPal[(line[size_t(x >> 3)] >> (7 - (x & 7))) & 1], 3);
    } else if (planes == 3) {
      MergePlanes(line.data(), &line[size_t(bpl)], &line[size_t(bpl) * 2], width, d);
    } else {  // four 1-bit planes: bits 0..3 of a 16-colour index
      for (int x = 0; x < width; ++x) {
        int ix = 0;
        for (int p = 0; p < 4; ++p)
          if (line[size_t(p) * bpl + (x >> 3)] & (0x80 >> (x & 7))) ix |= 1 << p;
        std::memcpy(d + 3 * x, &headerPal[ix], 3);
      }
    }
  }
}

void IEPCXWrite(TIEStream& Stream, TIEBitmap& Bitmap, const TIOParamsVals& Params, TIECodecProgress& Progress) {
  TIEAbortFlag abort(Progress);
  const int w = Bitmap.GetImageWidth(), h = Bitmap.GetImageHeight();
  if (w <= 0 || h <= 0 || w > kMaxPCXField + 1 || h > kMaxPCXField + 1) {
    Progress.Abort();  // the header holds 16-bit corners
    return;
  }
  const int samples = IEMin(Params.SamplesPerPixel, 3);  // the caller's value stays for other writers
  const int depth = Params.BitsPerSample == 1 ? 1 : Params.BitsPerSample * samples;
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24) {
    Progress.Abort();  // no PCX layout for this depth
    return;
  }
  int64_t lineBytes = depth == 1 ? (int64_t(w) + 7) / 8 : depth == 4 ? (int64_t(w) + 1) / 2 : w;
  lineBytes += lineBytes & 1;  // plane lines are of even length
  if (lineBytes > kMaxPCXField) {
    Progress.Abort();
    return;
  }
  // A palette picture of more colours than a 4-bit file holds goes through RGB to a palette of 16,
  // as its own indices above 15 would not fit in 4 bits.
  const bool manyColours = depth == 4 && Bitmap.GetPixelFormat() == ie8p && Bitmap.GetPaletteCount() > 16;
  TIEWriterSource first(Bitmap, depth == 1 ? ie1g : depth <= 8 && !manyColours ? ie8p : ie24RGB,
                        depth == 4 ? 16 : 256);
  std::unique_ptr<TIEWriterSource> second;
  if (manyColours) second.reset(new TIEWriterSource(*first.get(), ie8p, 16));
  TIEWriterSource& src = second ? *second : first;
  if (!first.Valid() || (second && !second->Valid())) {
    Progress.Abort();
    return;
  }
  uint8_t hd[kHeaderSize] = {};
  hd[0] = 10;
  hd[1] = uint8_t(Params.PCXVersion);
  hd[2] = Params.PCXCompression ? 1 : 0;
  IEWriteU16LE(hd + 8, uint16_t(w - 1));
  IEWriteU16LE(hd + 10, uint16_t(h - 1));
  IEWriteU16LE(hd + 12, uint16_t(Params.DpiX));
  IEWriteU16LE(hd + 14, uint16_t(Params.DpiY));
  IEWriteU16LE(hd + 68, 1);
  int bpl, planes = 1;
  switch (depth) {
    case 1:
      hd[3] = 1;
      bpl = (w + 7) / 8;
      for (int i = 0; i < 2; ++i) {  // the picture's two colours, or black and white
        hd[16 + 3 * i] = src.Colours[i].r; hd[17 + 3 * i] = src.Colours[i].g; hd[18 + 3 * i] = src.Colours[i].b;
      }
      break;
    case 4: hd[3] = 4; bpl = (w + 1) / 2; break;
    case 8: hd[3] = 8; bpl = w; break;
    default: hd[3] = 8; planes = 3; bpl = w; IEWriteU16LE(hd + 68, 0); break;
  }
  if (depth == 4)
    for (int i = 0; i < 16; ++i) {
      const TIERGB c = src->GetPaletteEntry(i);
      hd[16 + 3 * i] = c.r; hd[17 + 3 * i] = c.g; hd[18 + 3 * i] = c.b;
    }
  bpl += bpl & 1;
  hd[65] = uint8_t(planes);
  IEWriteU16LE(hd + 66, uint16_t(bpl));
  // the plain size, and an eighth more for coded lines, where a bright sample alone takes two bytes
  const int64_t plain = kHeaderSize + int64_t(bpl) * planes * h + (depth == 8 ? 1 + kEndPaletteSize : 0);
  Stream.ExpectWrite(Params.PCXCompression ? plain + plain / 8 : plain);
  IEStreamWriteCheck(Stream, abort, hd, kHeaderSize);
  std::vector<uint8_t> line(size_t(bpl) * planes, 0), out(Params.PCXCompression ? line.size() * 2 : 0);
  for (int y = 0; y < h && !abort; ++y) {
    Progress.Report(int(int64_t(y) * 100 / h));
    const uint8_t* s = src->GetRowAddress(y);
    // the padding at each plane line's end is never written and stays 0
    switch (depth) {
      case 1: std::memcpy(line.data(), s, size_t((w + 7) / 8)); break;
      case 4:
        std::fill(line.begin(), line.end(), 0);
        for (int x = 0; x < w; ++x) line[size_t(x >> 1)] |= uint8_t((s[x] & 15) << ((x & 1) ? 0 : 4));
        break;
      case 8: std::memcpy(line.data(), s, size_t(w)); break;
      default: SplitPlanes(s, w, line.data(), line.data() + bpl, line.data() + 2 * size_t(bpl));
    }
    if (Params.PCXCompression) {
      size_t n = 0;
      for (int p = 0; p < planes; ++p) n += EncodeLine(&line[size_t(p) * bpl], bpl, out.data() + n);
      IEStreamWriteCheck(Stream, abort, out.data(), int32_t(n));
    } else {
      IEStreamWriteCheck(Stream, abort, line.data(), int32_t(line.size()));
    }
  }
  if (depth == 8 && !abort) {
    uint8_t p[1 + kEndPaletteSize];
    p[0] = 12;
    for (int i = 0; i < 256; ++i) {
      const TIERGB c = src->GetPaletteEntry(i);
      p[1 + 3 * i] = c.r; p[2 + 3 * i] = c.g; p[3 + 3 * i] = c.b;
    }
    IEStreamWriteCheck(Stream, abort, p, sizeof p);
  }
}

namespace {
// The page table of a DCX at `start`; false when the stream holds none. The offsets count from the
// file's first byte (its magic), wherever in the stream the file lies.
bool ReadDCXTable(TIEStream& s, int64_t start, std::vector<uint32_t>& pages) {
  const int64_t size = s.GetSize();
  s.SetPosition(start);
  uint8_t b[4];
  if (s.Read(b, 4) != 4 || IEReadU32LE(b) != kDCXMagic) return false;
  pages.clear();
  for (int i = 0; i < kMaxDCXPages; ++i) {
    if (s.Read(b, 4) != 4) return false;
    const uint32_t off = IEReadU32LE(b);
    if (off == 0) break;
    if (start + int64_t(off) >= size) return false;
    pages.push_back(off);
  }
  return true;
}

// A stream call moves at most 2 GB; pages and documents are moved in pieces of this size.
constexpr int64_t kCopyPiece = int64_t(1) << 20;

// `count` bytes from `from` to `to`, piece by piece; false when `from` ends first.
bool CopyPieces(TIEStream& from, TIEStream& to, int64_t count) {
  std::vector<uint8_t> piece(size_t(std::min(count, kCopyPiece)));
  while (count > 0) {
    const int32_t n = int32_t(std::min(count, kCopyPiece));
    if (from.Read(piece.data(), n) != n) return false;
    to.WriteBuffer(piece.data(), n);
    count -= n;
  }
  return true;
}

// Puts `document` in place of the `size` bytes of the old one at `start`; only what lies from the
// start position on is replaced. A stream gives no way to swap a whole document in, so the old one is
// overwritten, never truncated first: the stream first grows to the new size (a stream or disk
// without the room refuses here, before any old byte changed), and a write refused part-way puts the
// old bytes and size back. The old document is not held twice for that: its pages are in `document`
// already (`pages`: where each old page starts, and where its copy does, in the old order; every page
// runs to the next one, the last to the end), and only the bytes before the first page are kept aside.
// A failure leaves the old document and sets `abort`.
void ReplaceDocument(TIEStream& stream, int64_t start, int64_t size, TIEMemoryStream& document,
                     const std::map<int64_t, uint32_t>& pages, std::atomic<bool>& abort) {
  const int64_t newSize = document.GetSize();
  const int64_t headSize = pages.empty() ? size : pages.begin()->first;
  // an old document whose head this machine cannot hold aside is not overwritten
  if (uint64_t(headSize) > uint64_t(SIZE_MAX) / 2) {
    abort = true;
    stream.SetPosition(start);
    return;
  }
  std::vector<uint8_t> head(static_cast<size_t>(headSize));
  stream.SetPosition(start);
  for (int64_t at = 0; at < headSize; at += kCopyPiece) {
    const int32_t n = int32_t(std::min(kCopyPiece, headSize - at));
    if (stream.Read(head.data() + at, n) != n) {
      abort = true;
      stream.SetPosition(start);
      return;
    }
  }
  // `count` bytes at the stream's position on
  auto writeAll = [&](const uint8_t* bytes, int64_t count) {
    for (int64_t at = 0; at < count; at += kCopyPiece) {
      const int32_t n = int32_t(std::min(kCopyPiece, count - at));
      if (stream.Write(bytes + at, n) != n) return false;
    }
    return true;
  };
  // what this road changed is undone as far as the stream lets it: the old bytes (the head, then
  // each page from its copy), then the old size
  auto putBack = [&] {
    try {
      stream.SetPosition(start);
      bool ok = writeAll(head.data(), headSize);
      const auto* copies = static_cast<const uint8_t*>(document.Memory());
      for (auto p = pages.begin(); ok && p != pages.end(); ++p) {
        const auto next = std::next(p);
        ok = writeAll(copies + p->second, (next == pages.end() ? size : next->first) - p->first);
      }
      stream.SetSize(start + size);
    } catch (const std::exception&) {
    }
    stream.SetPosition(start);
  };
  try {
    if (newSize > size) stream.SetSize(start + newSize);
  } catch (const std::exception&) {
    // a refused grow changed nothing
    abort = true;
    stream.SetPosition(start);
    return;
  }
  bool written;
  try {
    stream.SetPosition(start);
    written = writeAll(static_cast<const uint8_t*>(document.Memory()), newSize);
    if (written && newSize < size) stream.SetSize(start + newSize);
  } catch (...) {
    putBack();
    throw;
  }
  if (!written) {
    abort = true;
    putBack();
  }
}
}  // namespace

bool IEDCXTest(TIEStream& Stream) {
  const int64_t pos = Stream.GetPosition();
  std::vector<uint32_t> pages;
  const bool ok = ReadDCXTable(Stream, pos, pages);
  Stream.SetPosition(pos);
  return ok;
}

void IEDCXRead(TIEStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& Params, TIECodecProgress& Progress,
               bool ParamsOnly) {
  const int64_t pos = Stream.GetPosition();
  std::vector<uint32_t> pages;
  if (!ReadDCXTable(Stream, pos, pages) || pages.empty()) {
    Stream.SetPosition(pos);
    Progress.Abort();
    return;
  }
  int index = IEClamp(Params.DCXImageIndex, 0, int(pages.size()) - 1);
  if (Params.DCXImageIndex < 0) index = 0;
  Params.SetImageIndexValue(index);
  const int64_t size = Stream.GetSize() - pos;  // of the file, from its first byte
  const uint32_t off = pages[size_t(index)];
  int64_t next = size;
  for (uint32_t o : pages)
    if (o > off && o < next) next = o;
  Stream.SetPosition(pos + off);
  IEPCXRead(Stream, Bitmap, Params, next - off, Progress, ParamsOnly);
}

void IEDCXInsertPage(TIEStream& Stream, TIEBitmap& Bitmap, const TIOParamsVals& Params, TIECodecProgress& Progress) {
  TIEAbortFlag abort(Progress);
  const int64_t start = Stream.GetPosition();
  const int64_t size = Stream.GetSize() - start;  // of the file there, from its first byte
  std::vector<uint32_t> pages;
  if (size > 0 && !ReadDCXTable(Stream, start, pages)) {
    Stream.SetPosition(start);
    Progress.Abort();
    return;
  }
  // old pages and their sizes, in stream order of the table
  std::vector<std::pair<int64_t, int64_t>> old;
  for (uint32_t off : pages) {
    int64_t next = size;
    for (uint32_t o : pages)
      if (o > off && o < next) next = o;
    old.emplace_back(int64_t(off), next - off);
  }
  TIEMemoryStream mem;
  const int total = int(old.size()) + 1;
  std::vector<uint8_t> table(size_t(4 + 4 * (total + 1)), 0);
  IEWriteU32LE(table.data(), kDCXMagic);
  mem.WriteBuffer(table.data(), int32_t(table.size()));
  std::vector<uint32_t> offsets;
  std::map<int64_t, uint32_t> copied;  // old page offset -> where its copy starts
  size_t nextOld = 0;
  const int insertAt = Params.DCXImageIndex;
  // the table holds 32-bit offsets: a page starting further on cannot be listed
  auto addOffset = [&]() {
    const int64_t at = mem.GetPosition();
    if (at > int64_t(UINT32_MAX)) abort = true;
    else offsets.push_back(uint32_t(at));
    return !abort;
  };
  for (int p = 0; !abort; ++p) {
    if (p == insertAt) {
      if (!addOffset()) break;
      // the new page reports a failure on this function's own flag, also when the caller gave none
      TIECodecProgress pageProgress = Progress;
      pageProgress.Aborting = abort.get();
      IEPCXWrite(mem, Bitmap, Params, pageProgress);
    }
    if (nextOld >= old.size()) {
      if (p >= insertAt) break;
      if (insertAt > int(old.size())) break;
      continue;
    }
    // a page the table lists more than once is copied once, and listed again at its new place
    const int64_t from = old[nextOld].first;
    const auto seen = copied.find(from);
    if (seen != copied.end()) {
      offsets.push_back(seen->second);
      ++nextOld;
      continue;
    }
    if (!addOffset()) break;
    copied.emplace(from, offsets.back());
    Stream.SetPosition(start + from);
    if (!CopyPieces(Stream, mem, old[nextOld].second)) {
      abort = true;
      break;
    }
    ++nextOld;
  }
  if (abort) {
    Stream.SetPosition(start);
    return;
  }
  for (size_t i = 0; i < offsets.size(); ++i) IEWriteU32LE(&table[4 + 4 * i], offsets[i]);
  mem.SetPosition(0);
  mem.WriteBuffer(table.data(), int32_t(table.size()));
  ReplaceDocument(Stream, start, size, mem, copied, abort);
}

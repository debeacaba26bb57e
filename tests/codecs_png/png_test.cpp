// PNG reading and writing, checked against the host's PIL, pnmtopng, ImageMagick and pngcheck.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "../io/iotest_util.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "imageryio.h"
#include "pngfilt.h"
#include "pngfiltw.h"

using namespace iotest;

namespace {

using misctest::FileBytes;
using misctest::W;

// R, G, B, A of every pixel; alpha 255 without an alpha channel.
std::vector<uint8_t> RGBAOf(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.GetImageHeight(); ++y)
    for (int x = 0; x < b.GetImageWidth(); ++x) {
      const TIERGB c = b.GetPixelRGB(x, y);
      out.push_back(c.r);
      out.push_back(c.g);
      out.push_back(c.b);
      out.push_back(b.AlphaPresent() ? b.GetAlphaAt(x, y) : 255);
    }
  return out;
}

// Index of the first differing pixel, -1 when equal.
int FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Vectors of unequal size count as differing at pixel 0, so an image of the wrong size never
  // passes as equal.
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return int(i / 4);
  return -1;
}

// The lines of NAME.txt that png_dump.py wrote, as key -> value.
std::map<std::string, std::string> PILInfo(const std::string& name) {
  std::vector<uint8_t> t = FileBytes(tq::WorkFile(name + ".txt"));
  std::map<std::string, std::string> m;
  std::istringstream in(std::string(t.begin(), t.end()));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // Lines without '=' are skipped. The value is everything after the first '=', and a repeated
    // key keeps its last value.
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Chunk data of the first chunk of that type.
std::vector<uint8_t> Chunk(const std::vector<uint8_t>& png, const char* type) {
  // Scanning starts past the 8-byte signature. Each chunk is a 4-byte big-endian length, a 4-byte
  // type, the data and a 4-byte CRC, hence the step of 12 + len. A match whose data would run past
  // the end is not returned, and an empty vector means no such chunk.
  for (size_t i = 8; i + 12 <= png.size();) {
    const size_t len = IEReadU32BE(&png[i]);
    if (std::memcmp(&png[i + 4], type, 4) == 0 && i + 8 + len <= png.size())
      return std::vector<uint8_t>(png.begin() + long(i) + 8, png.begin() + long(i + 8 + len));
    i += 12 + len;
  }
  return {};
}

void AppendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  uint8_t len[4] = {uint8_t(data.size() >> 24), uint8_t(data.size() >> 16), uint8_t(data.size() >> 8), uint8_t(data.size())};
  png.insert(png.end(), len, len + 4);
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, which is why it starts at start, four
  // bytes past the length.
  const uLong crc = crc32(0, &png[start], uInt(png.size() - start));
  const uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
  png.insert(png.end(), c, c + 4);
}

// The signature and a header chunk of a non-interlaced image.
std::vector<uint8_t> PNGStart(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType) {
  std::vector<uint8_t> png = {137, 80, 78, 71, 13, 10, 26, 10};
  // The 13 IHDR bytes are width and height (big-endian), depth and colour type, then the
  // compression, filter and interlace methods, which stay 0.
  std::vector<uint8_t> ihdr(13, 0);
  for (int i = 0; i < 4; ++i) {
    ihdr[size_t(i)] = uint8_t(w >> (24 - 8 * i));
    ihdr[size_t(4 + i)] = uint8_t(h >> (24 - 8 * i));
  }
  ihdr[8] = depth;
  ihdr[9] = colourType;
  AppendChunk(png, "IHDR", ihdr);
  return png;
}

bool ToolsHere() { return tq::UnderWine() && tq::RunHost("test -x /usr/bin/pngcheck && test -x /usr/bin/pnmtopng") == 0; }

// The host-made files, made once for the whole program in the folder "fx".
const std::vector<std::string>& HostFiles() {
  static std::vector<std::string> names;
  static bool made = false;
  // made is set before the host run, so a failed run is not repeated by later tests; they see
  // whatever names it printed.
  if (!made) {
    made = true;
    std::string out;
    const int rc = tq::RunHost(
        "rm -rf fx && mkdir fx && cd fx && /usr/bin/python3 \"$TQ_SOURCE_DIR/tests/codecs_png/tools/png_fixtures.py\"",
        &out);
    EXPECT_EQ(rc, 0) << out;
    // The script's output holds a name, width and height per file, and only the names are kept.
    std::istringstream in(out);
    std::string name;
    int w, h;
    while (in >> name >> w >> h) names.push_back(name);
  }
  return names;
}

TIEBitmap* LoadFx(TImageryIO& io, const std::string& name) {
  // LoadByContent picks the format from the bytes, which is why the tests check FileType after the
  // load.
  io.LoadByContent(W(tq::WorkFile("fx\\" + name + ".png")));
  return io.GetIEBitmap();
}

}  // namespace

TEST(PNGRead, EveryColourTypeAndDepthGivesPILsPixelsAndAlpha) {
  if (!ToolsHere()) GTEST_SKIP() << "host tools unreachable";
  const std::vector<std::string>& names = HostFiles();
  ASSERT_EQ(names.size(), 20u);
  for (const std::string& n : names) {
    TIEBitmap b;
    TImageryIO io(&b);
    LoadFx(io, n);
    ASSERT_FALSE(io.Aborting) << n;
    EXPECT_EQ(io.Params.FileType, iffPNG) << n;
    // The .rgba file beside each fixture holds PIL's R, G, B, A bytes per pixel, in the order that
    // RGBAOf uses.
    const std::vector<uint8_t> pil = FileBytes(tq::WorkFile("fx\\" + n + ".rgba"));
    const int diff = FirstDifference(RGBAOf(b), pil);
    EXPECT_EQ(diff, -1) << n << ": pixel " << diff << " differs from PIL's";
  }
}

// Image data whose zlib header declares a 256-byte window while its matches reach 650 bytes back:
// libpng (pngtopnm) refuses it, and so do we, whichever road the file would take; the same data
// declaring the full window reads.
TEST(PNGRead, AWindowTooSmallForTheDataGetsOneAnswer) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  // In the script, z[0] is replaced by the given CMF byte. z[1] keeps its top three bits, and its
  // low five are recomputed so CMF × 256 + FLG is a multiple of 31, as the zlib header check
  // requires. The declared window is then the only thing that differs.
  Host("/usr/bin/python3 -c \"import zlib, struct, random\n"
       "r = random.Random(3)\n"
       "rows = [bytes([0] + [r.randrange(256) for _ in range(64)]) for _ in range(10)]\n"
       "raw = b''.join(rows[k % 10] for k in range(64))\n"
       "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
       "def png(name, cmf):\n"
       "    z = bytearray(zlib.compress(raw, 9))\n"
       "    z[0] = cmf\n"
       "    z[1] = (z[1] & 0xE0) + (31 - ((cmf * 256 + (z[1] & 0xE0)) % 31)) % 31\n"
       "    open(name, 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 64, 64, 8, 0, 0, 0, 0))"
       " + chunk(b'IDAT', bytes(z)) + chunk(b'IEND', b''))\n"
       "png('window256.png', 0x08)\n"
       "png('window32k.png', 0x78)\"");
  for (const char* name : {"window256.png", "window32k.png"}) {
    SCOPED_TRACE(name);
    // pngtopnm's exit code stands for libpng's verdict. Only the full-window file may pass, and
    // the reader must agree with libpng for both files.
    const bool libpng = tq::RunHost(std::string("pngtopnm ") + name + " > " + name + ".pgm 2>/dev/null") == 0;
    EXPECT_EQ(libpng, std::string(name) == "window32k.png");
    TIEBitmap b;
    TImageryIO io(&b);
    io.LoadAsFileType(W(tq::WorkFile(name)), iffPNG);
    EXPECT_EQ(!io.Aborting, libpng);
  }
}

TEST(PNGRead, ParametersFromTheChunks) {
  if (!ToolsHere()) GTEST_SKIP() << "host tools unreachable";
  // Called only for its side effect of making the fixtures.
  HostFiles();
  struct Case {
    const char* name;
    int bits, samples, dpi;
    bool interlaced;
    std::vector<std::string> texts;  // key, value, key, value ...
  };
  const Case cases[] = {
      {"pil_rgb8", 8, 3, 72, false, {"Title", "Seven slides", "Comment", "second text"}},
      {"pil_rgba8", 8, 4, 300, false, {}},  // no pHYs: the library default
      {"pnm_rgb_interlaced_bkgd", 8, 3, 300, true, {"Author", "Tevarnic", "Software", "slides"}},
      {"pil_greyalpha8", 8, 2, 300, false, {}},
      {"pil_palette4_trns", 2, 1, 300, false, {}},
      {"im_rgba16", 16, 4, 300, false, {}},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    TImageryIO io(&b);
    LoadFx(io, c.name);
    ASSERT_FALSE(io.Aborting) << c.name;
    EXPECT_EQ(io.Params.BitsPerSample, c.bits) << c.name;
    EXPECT_EQ(io.Params.SamplesPerPixel, c.samples) << c.name;
    EXPECT_EQ(io.Params.DpiX, c.dpi) << c.name;
    EXPECT_EQ(io.Params.PNGInterlaced, c.interlaced) << c.name;
    std::vector<std::string> texts;
    for (size_t i = 0; i < io.Params.PNGTextKeys.size(); ++i) {
      if (io.Params.PNGTextKeys[i].rfind("date:", 0) == 0) continue;  // ImageMagick's own stamps
      texts.push_back(io.Params.PNGTextKeys[i]);
      texts.push_back(io.Params.PNGTextValues[i]);
    }
    EXPECT_EQ(texts, c.texts) << c.name;
  }
  // A separate load checks values that fit no column of the table: the bKGD colour and a 200-entry
  // palette.
  TIEBitmap b;
  TImageryIO io(&b);
  LoadFx(io, "pnm_rgb_interlaced_bkgd");
  EXPECT_EQ(io.Params.PNGBackground.r, 0x12);
  EXPECT_EQ(io.Params.PNGBackground.g, 0x34);
  EXPECT_EQ(io.Params.PNGBackground.b, 0x56);
  LoadFx(io, "pil_palette200_trns");
  EXPECT_EQ(io.Params.ColorMapCount, 200);
  EXPECT_EQ(io.Params.ColorMap[1].r, 53);
}

TEST(PNGRead, NativeFormatsKeepSamplesAndIndexes) {
  if (!ToolsHere()) GTEST_SKIP() << "host tools unreachable";
  HostFiles();
  TIEBitmap b;
  TImageryIO io(&b);
  io.Params.IsNativePixelFormat = true;
  LoadFx(io, "pil_grey16");
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(b.GetPixelFormat(), ie16g);
  // (5 × 1733 + 7 × 911) = 8665 + 6377 = 15042. The & 0xFFFF keeps the expected value within a
  // 16-bit sample.
  EXPECT_EQ(b.GetWord(5, 7), uint16_t((5 * 1733 + 7 * 911) & 0xFFFF));
  EXPECT_EQ(b.GetWord(36, 22), uint16_t((36 * 1733 + 22 * 911) & 0xFFFF));

  // Set again before the second load, so the check does not rest on what the first load left in
  // the parameters.
  io.Params.IsNativePixelFormat = true;
  LoadFx(io, "pil_palette16_trns");
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(b.GetPixelFormat(), ie8p);
  for (int x : {0, 5, 36}) {
    // For x = 36 the index is 110 mod 16 = 14. Its alpha is 14 × 41 & 255 = 62, and its palette
    // green is (14 × 97 + 30) & 255 = 108.
    const int ix = (x * 3 + 2) % 16;
    EXPECT_EQ(b.GetByte(x, 2), ix);
    EXPECT_EQ(b.GetAlphaAt(x, 2), (ix * 41) & 255);
    EXPECT_EQ(b.GetPaletteEntry(ix).g, (ix * 97 + 30) & 255);
  }
}

TEST(PNGRead, InterlacedProgressRunsOverAllPassesTo100) {
  if (!ToolsHere()) GTEST_SKIP() << "host tools unreachable";
  HostFiles();
  std::vector<uint8_t> f = FileBytes(tq::WorkFile("fx\\im_palette_interlaced.png"));
  // The test reads through IEPNGRead on a memory stream, so the progress handler and abort flag
  // are the test's own.
  TIEMemStream s(f.data(), int64_t(f.size()));
  TIEBitmap b;
  TIOParamsVals p(nullptr);
  std::atomic<bool> abort{false};
  std::vector<int> seen;
  TIECodecProgress progress;
  progress.Aborting = &abort;
  progress.OnProgress = [&seen](void*, int per) { seen.push_back(per); };
  IEPNGRead(s, b, p, progress, false);
  ASSERT_FALSE(abort);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen.back(), 99);  // Trunc(161 x 100 / 161) may fall a hair short in floating point
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.size(), 50u);  // 7 passes over 23 rows, one report per new percentage
}

TEST(PNGRead, HeadersClaimingMoreThanTheFileHoldsAreRefusedBeforeAllocating) {
  const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  struct Case {
    uint32_t width, height;
  };
  // Each header claims far more than a 64-byte image holds: 30000 × 30000 RGB would be 2.7 GB of
  // samples, and the other two reach past 2^20 columns or 2^31 - 1 rows.
  for (const Case c : {Case{30000, 30000}, Case{(1u << 20) + 1, 1}, Case{16, 0x7FFFFFFF}}) {
    std::vector<uint8_t> png(sig, sig + 8);
    std::vector<uint8_t> ihdr(13, 0);
    for (int i = 0; i < 4; ++i) {
      ihdr[size_t(i)] = uint8_t(c.width >> (24 - 8 * i));
      ihdr[size_t(4 + i)] = uint8_t(c.height >> (24 - 8 * i));
    }
    ihdr[8] = 8;
    ihdr[9] = 2;
    AppendChunk(png, "IHDR", ihdr);
    std::vector<uint8_t> raw(64, 0), packed(256);
    uLongf n = uLongf(packed.size());
    compress(packed.data(), &n, raw.data(), uLong(raw.size()));
    packed.resize(n);
    AppendChunk(png, "IDAT", packed);
    AppendChunk(png, "IEND", {});
    TIEMemStream s(png.data(), int64_t(png.size()));
    TIEBitmap b;
    // The bitmap starts at 3 × 3, so the width × height check after the load shows it was never
    // resized to the claimed size.
    ASSERT_TRUE(b.Allocate(3, 3, ie24RGB));
    TImageryIO io(&b);
    io.LoadStreamAsFileType(s, iffPNG);
    EXPECT_TRUE(io.Aborting) << c.width << " x " << c.height;
    EXPECT_LE(int64_t(b.GetImageWidth()) * b.GetImageHeight(), 9) << c.width << " x " << c.height;
  }
}

// Damaged image data aborts the load wherever the damage shows: in a chunk's CRC, or in zlib's Adler-32
// of the inflated rows, also when the stream's end lies in a chunk of its own, read only after the last
// row. The image data is a stream of stored blocks, so a changed byte in it still inflates and only the
// checks tell, whether the byte changed in the file (its chunk's CRC disagrees) or was written so (the
// CRC agrees).
TEST(PNGRead, DamagedImageDataAbortsWhereverItsStreamEnds) {
  const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const int w = 7, h = 5;
  std::vector<uint8_t> rows;  // filter byte 0, then R G B of each pixel
  for (int y = 0; y < h; ++y) {
    rows.push_back(0);
    for (int i = 0; i < 3 * w; ++i) rows.push_back(uint8_t(y * 40 + i * 5));
  }
  std::vector<uint8_t> z(rows.size() + 64);
  uLongf n = uLongf(z.size());
  // Level 0 is used. The buffer gives 64 bytes of room over the 110 row bytes for the zlib header,
  // the block header and the Adler-32.
  ASSERT_EQ(compress2(z.data(), &n, rows.data(), uLong(rows.size()), 0), Z_OK);
  z.resize(n);
  ASSERT_EQ(z[2], 1);  // one final stored block: its rows' bytes follow its 5-byte header
  enum TDamage { dmNone, dmImageDataCRC, dmRowByte, dmRowByteUnderCRC, dmAdlerUnderCRC, dmBytesAfterStream, dmHeaderCRC,
                 dmEndCRC };
  struct Case {
    const char* name;
    TDamage damage;
    bool endApart;  // the stream's last 4 bytes (its Adler-32) in an image data chunk of their own
    bool aborts;
  };
  const Case cases[] = {
      {"intact", dmNone, false, false},
      {"intact, end apart", dmNone, true, false},
      {"wrong image data CRC, data intact", dmImageDataCRC, false, true},
      {"wrong CRC of the first image data chunk", dmImageDataCRC, true, true},
      {"a row byte changed", dmRowByte, false, true},
      {"a row byte changed, end apart", dmRowByte, true, true},
      {"a row byte changed under its CRC", dmRowByteUnderCRC, false, true},
      {"a row byte changed under its CRC, end apart", dmRowByteUnderCRC, true, true},
      {"Adler-32 changed under its CRC, end apart", dmAdlerUnderCRC, true, true},
      {"bytes after the stream", dmBytesAfterStream, false, false},
      {"bytes after the stream, end apart", dmBytesAfterStream, true, false},
      {"wrong header CRC", dmHeaderCRC, false, true},
      {"wrong end chunk CRC", dmEndCRC, true, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = z;
    // end is where the 4-byte Adler-32 starts. With endApart the first image data chunk stops
    // there, and the checksum gets a chunk of its own.
    const size_t end = data.size() - 4;
    // The offset is 2 zlib header bytes, 5 block header bytes and two 22-byte rows, then byte 7 of
    // the third row, the red sample of its third pixel: 58.
    const size_t rowByte = 2 + 5 + 2 * (3 * w + 1) + 7;  // in the stream: a pixel's byte in the third row
    if (c.damage == dmRowByteUnderCRC) data[rowByte] ^= 0x10;
    if (c.damage == dmAdlerUnderCRC) data.back() ^= 1;
    if (c.damage == dmBytesAfterStream) data.insert(data.end(), {1, 2, 3});
    const size_t split = c.endApart ? end : data.size();
    std::vector<uint8_t> png(sig, sig + 8);
    std::vector<uint8_t> ihdr(13, 0);
    ihdr[3] = uint8_t(w);
    ihdr[7] = uint8_t(h);
    ihdr[8] = 8;
    ihdr[9] = 2;
    AppendChunk(png, "IHDR", ihdr);
    AppendChunk(png, "IDAT", std::vector<uint8_t>(data.begin(), data.begin() + long(split)));
    // Flips the last CRC byte of the first image data chunk, which was just appended.
    if (c.damage == dmImageDataCRC) png.back() ^= 1;
    // In the file the stream starts after the signature (8), the whole IHDR chunk (25) and the
    // IDAT's length and type (8). The flip comes after AppendChunk computed the CRC, so the CRC
    // disagrees.
    if (c.damage == dmRowByte) png[8 + 25 + 8 + rowByte] ^= 0x10;
    if (split < data.size()) AppendChunk(png, "IDAT", std::vector<uint8_t>(data.begin() + long(split), data.end()));
    AppendChunk(png, "IEND", {});
    // 8 + 8 + 13 is the first byte of the IHDR chunk's CRC.
    if (c.damage == dmHeaderCRC) png[8 + 8 + 13] ^= 1;
    if (c.damage == dmEndCRC) png.back() ^= 1;
    TIEMemStream s(png.data(), int64_t(png.size()));
    TIEBitmap b;
    TImageryIO io(&b);
    io.LoadStreamAsFileType(s, iffPNG);
    EXPECT_EQ(io.Aborting, c.aborts) << c.name;
    // Only loads that succeed have pixels to compare.
    if (c.aborts || io.Aborting) continue;
    ASSERT_EQ(b.GetImageWidth(), w) << c.name;
    ASSERT_EQ(b.GetImageHeight(), h) << c.name;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Each source row is 3 × w + 1 bytes, and its samples start after the filter byte.
        const uint8_t* p = &rows[size_t(y * (3 * w + 1) + 1 + 3 * x)];
        const TIERGB px = b.GetPixelRGB(x, y);
        ASSERT_TRUE(px.r == p[0] && px.g == p[1] && px.b == p[2]) << c.name << " at " << x << ", " << y;
      }
  }
}

// Image data of many chunks that inflates to many times the largest stored block, with a text chunk
// after it: every row and the text arrive, at the width of any row length.
TEST(PNGRead, ImageDataOfManyChunksGivesEveryRowAndTheTextAfterIt) {
  const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  struct Case {
    int w, h, colourType, channels;
    size_t chunk;  // bytes of compressed data per image data chunk
  };
  // The cases are 300 × 250 RGB cut into 4000-byte chunks (225250 inflated bytes), 257 × 131 RGBA
  // in 65536-byte chunks, and a one-pixel-wide, 70000-row RGB image with one compressed byte per
  // chunk.
  for (const Case c : {Case{300, 250, 2, 3, 4000}, Case{257, 131, 6, 4, 65536}, Case{1, 70000, 2, 3, 1}}) {
    const std::string name = std::to_string(c.w) + " x " + std::to_string(c.h) + " type " + std::to_string(c.colourType);
    const size_t rowBytes = size_t(c.w) * size_t(c.channels);
    std::vector<uint8_t> rows;  // filter byte 0, then the samples
    uint32_t seed = 12345;
    for (int y = 0; y < c.h; ++y) {
      rows.push_back(0);
      for (size_t i = 0; i < rowBytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Every seventh byte is pseudo-random and the rest follow i + y, so the data still
        // compresses while no two rows are alike.
        rows.push_back(uint8_t(i % 7 == 0 ? seed >> 24 : (i + size_t(y)) & 0xFF));
      }
    }
    std::vector<uint8_t> z(compressBound(uLong(rows.size())));
    uLongf n = uLongf(z.size());
    ASSERT_EQ(compress2(z.data(), &n, rows.data(), uLong(rows.size()), 6), Z_OK);
    z.resize(n);
    std::vector<uint8_t> png(sig, sig + 8);
    std::vector<uint8_t> ihdr(13, 0);
    for (int i = 0; i < 4; ++i) {
      ihdr[size_t(i)] = uint8_t(uint32_t(c.w) >> (24 - 8 * i));
      ihdr[size_t(4 + i)] = uint8_t(uint32_t(c.h) >> (24 - 8 * i));
    }
    ihdr[8] = 8;
    ihdr[9] = uint8_t(c.colourType);
    AppendChunk(png, "IHDR", ihdr);
    // The last chunk takes what is left, which may be shorter than c.chunk.
    for (size_t at = 0; at < z.size(); at += c.chunk)
      AppendChunk(png, "IDAT", std::vector<uint8_t>(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + c.chunk))));
    // tEXt holds the keyword, a NUL and the text. sizeof - 1 drops the literal's own terminating
    // NUL.
    const char text[] = "After\0the image data";
    AppendChunk(png, "tEXt", std::vector<uint8_t>(text, text + sizeof text - 1));
    AppendChunk(png, "IEND", {});
    TIEMemStream s(png.data(), int64_t(png.size()));
    TIEBitmap b;
    TImageryIO io(&b);
    io.LoadStreamAsFileType(s, iffPNG);
    ASSERT_FALSE(io.Aborting) << name;
    ASSERT_EQ(b.GetImageWidth(), c.w) << name;
    ASSERT_EQ(b.GetImageHeight(), c.h) << name;
    // Colour type 6 carries alpha, so the bitmap must have an alpha channel in that case and only
    // then.
    ASSERT_EQ(b.AlphaPresent(), c.channels == 4) << name;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const uint8_t* p = &rows[size_t(y) * (rowBytes + 1) + 1 + size_t(x) * size_t(c.channels)];
        const TIERGB px = b.GetPixelRGB(x, y);
        ASSERT_TRUE(px.r == p[0] && px.g == p[1] && px.b == p[2]) << name << " at " << x << ", " << y;
        if (c.channels == 4) {
          ASSERT_EQ(b.GetAlphaAt(x, y), p[3]) << name << " at " << x << ", " << y;
        }
      }
    ASSERT_EQ(io.Params.PNGTextKeys.size(), 1u) << name;
    EXPECT_EQ(io.Params.PNGTextKeys[0], "After") << name;
    EXPECT_EQ(io.Params.PNGTextValues[0], "the image data") << name;
  }
}

// A platform bitmap with room for itself but not for the image data inflated whole beside it: the
// rows are inflated as they are read instead, and every one arrives.
TEST(PNGRead, BitmapWithoutRoomBesideTheInflatedDataStillLoads) {
  const int w = 1024, h = 1024;
  const size_t rowBytes = size_t(w) * 3;
  std::vector<uint8_t> rows;  // filter byte 0, then R G B of each pixel
  for (int y = 0; y < h; ++y) {
    rows.push_back(0);
    for (size_t i = 0; i < rowBytes; ++i) rows.push_back(uint8_t((i * 7 + size_t(y) * 3) ^ (i >> 5)));
  }
  std::vector<uint8_t> z(compressBound(uLong(rows.size())));
  uLongf n = uLongf(z.size());
  ASSERT_EQ(compress2(z.data(), &n, rows.data(), uLong(rows.size()), 6), Z_OK);
  z.resize(n);
  // The compressed data must stay small beside the inflated rows, so the file's own bytes do not
  // eat into the room the limit leaves.
  ASSERT_LT(z.size(), rows.size() / 4);
  std::vector<uint8_t> png = PNGStart(w, h, 8, 2);
  AppendChunk(png, "IDAT", z);
  AppendChunk(png, "IEND", {});
  TIEMemStream s(png.data(), int64_t(png.size()));
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  TIOParamsVals p(nullptr);
  std::atomic<bool> abort{false};
  TIECodecProgress progress;
  progress.Aborting = &abort;
  IEReleaseKeptBlock();
  // The limit allows the bitmap's 1024 × 3072 = 3145728 bytes over what is held now, plus half of
  // the 3146752 inflated bytes. The whole inflated data beside the bitmap would exceed it.
  ASSERT_TRUE(tq::HeldMemory::RefuseDIBSectionsBeyond(tq::HeldMemory::Now() + int64_t(rowBytes) * h + int64_t(rows.size()) / 2));
  IEPNGRead(s, b, p, progress, false);
  // The limit is lifted before any ASSERT, so a failing check cannot leave it on for later tests.
  tq::HeldMemory::RefuseDIBSectionsBeyond(-1);
  ASSERT_FALSE(abort);
  ASSERT_EQ(b.GetImageWidth(), w);
  ASSERT_EQ(b.GetImageHeight(), h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = &rows[size_t(y) * (rowBytes + 1) + 1];
    for (int x = 0; x < w; ++x, p += 3) {
      const TIERGB px = b.GetPixelRGB(x, y);
      ASSERT_TRUE(px.r == p[0] && px.g == p[1] && px.b == p[2]) << x << ", " << y;
    }
  }
}

// A palette image whose data is damaged or cut short keeps the rows read and their transparency,
// with the abort flag: whether zlib's check fails after the last row, a chunk's CRC is wrong or the
// file ends in a row.
TEST(PNGRead, PaletteImageWithDamagedChecksumKeepsItsTransparency) {
  const int w = 4, h = 2;
  // Row 0 has indexes 0, 1, 2, 1, and row 1 has 2, 1, 0, 0.
  const std::vector<uint8_t> rows = {0, 0, 1, 2, 1, 0, 2, 1, 0, 0};  // filter byte, then w indexes
  std::vector<uint8_t> z(rows.size() + 64);
  uLongf n = uLongf(z.size());
  ASSERT_EQ(compress2(z.data(), &n, rows.data(), uLong(rows.size()), 0), Z_OK);
  z.resize(n);
  enum TDamage { dmAdler, dmImageDataCRC, dmCut };
  struct Case {
    const char* name;
    TDamage damage;
    int rowsKept;
  };
  const Case cases[] = {
      {"Adler-32 wrong under its chunk's CRC", dmAdler, 2},
      {"image data CRC wrong, data intact", dmImageDataCRC, 2},
      {"file ending in the second row", dmCut, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data = z;
    if (c.damage == dmAdler) data.back() ^= 1;
    std::vector<uint8_t> png = PNGStart(w, h, 8, 3);
    AppendChunk(png, "PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255});
    // tRNS gives entry 0 alpha 0 and entry 1 alpha 128. Entry 2 has no value and stays opaque,
    // which the alpha table below follows.
    AppendChunk(png, "tRNS", {0, 128});
    // three image data chunks: the stream up to the second row, that row, the Adler-32
    const long second = 2 + 5 + (w + 1);
    AppendChunk(png, "IDAT", std::vector<uint8_t>(data.begin(), data.begin() + second));
    // This is the offset of the second chunk's data, past its length and type. The cut keeps two
    // of its bytes, the filter byte and one index, so only the first row is whole.
    const size_t secondRow = png.size() + 8;
    AppendChunk(png, "IDAT", std::vector<uint8_t>(data.begin() + second, data.end() - 4));
    if (c.damage == dmImageDataCRC) png.back() ^= 1;
    AppendChunk(png, "IDAT", std::vector<uint8_t>(data.end() - 4, data.end()));
    AppendChunk(png, "IEND", {});
    if (c.damage == dmCut) png.resize(secondRow + 2);
    TIEMemStream s(png.data(), int64_t(png.size()));
    TIEBitmap b;
    TImageryIO io(&b);
    io.Params.IsNativePixelFormat = true;
    io.LoadStreamAsFileType(s, iffPNG);
    // Every case must abort, yet the pixel format, the height and the rows read before the damage
    // must remain.
    EXPECT_TRUE(io.Aborting) << c.name;
    ASSERT_EQ(b.GetPixelFormat(), ie8p) << c.name;
    ASSERT_EQ(b.GetImageHeight(), h) << c.name;
    const uint8_t alpha[] = {0, 128, 255, 128, 255, 128, 0, 0};
    for (int y = 0; y < c.rowsKept; ++y)
      for (int x = 0; x < w; ++x) {
        // Palette entry 0 is the only one with red, so red is 255 exactly where the index is 0.
        EXPECT_EQ(b.GetPixelRGB(x, y).r, rows[size_t(y * (w + 1) + 1 + x)] == 0 ? 255 : 0) << c.name << " at " << x << ", " << y;
        EXPECT_EQ(b.GetAlphaAt(x, y), alpha[y * w + x]) << c.name << " at " << x << ", " << y;
      }
  }
}

namespace {

enum TSource { srcBW, srcColours, srcGrey, srcFull, srcGrey16, srcOddGreyPalette };

struct WriteCase {
  const char* name;
  TSource source;
  int samples, bits;
  bool alpha, interlaced;
  uint8_t filter;
  // colourType and depth are the values the written IHDR must carry.
  int colourType, depth;  // expected IHDR
};

// palette_from16 asks for 16 bits of one sample yet expects an 8-bit palette file.
// odd_grey_palette is grey, but its entries do not rise with the index, so it is expected as a
// palette.
const WriteCase kWriteCases[] = {
    {"bw1", srcBW, 1, 1, false, false, 0, 0, 1},
    {"palette8", srcColours, 1, 8, false, false, 0, 3, 8},
    {"palette_from16", srcColours, 1, 16, false, false, 0, 3, 8},
    {"grey_found", srcGrey, 1, 8, false, false, 0, 0, 8},
    {"rgb", srcFull, 3, 8, false, false, 0, 2, 8},
    {"rgb_sub", srcFull, 3, 8, false, false, 1, 2, 8},
    {"rgb_paeth_interlaced", srcFull, 3, 8, false, true, 2, 2, 8},
    {"rgba", srcFull, 3, 8, true, false, 2, 6, 8},
    {"rgba_interlaced", srcFull, 3, 8, true, true, 1, 6, 8},
    {"palette_transparent0", srcColours, 1, 8, true, false, 0, 3, 8},
    {"grey16", srcGrey16, 1, 16, false, true, 2, 0, 16},
    {"odd_grey_palette", srcOddGreyPalette, 1, 8, false, false, 0, 3, 8},
};

void MakeSource(TIEBitmap& b, TSource s) {
  const int w = 41, h = 27;
  switch (s) {
    case srcBW:
      // The picture made here is reduced to ie1g afterwards.
      MakePicture(b, w, h, 2);
      b.SetPixelFormat(ie1g);
      break;
    case srcColours: MakePicture(b, w, h, 100); break;
    case srcFull: MakePicture(b, w, h); break;
    case srcGrey:
      MakePicture(b, w, h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t g = uint8_t(x * 6 + y);
          b.SetRGB(x, y, IEMakeRGB(g, g, g));
        }
      break;
    case srcGrey16:
      b.Allocate(w, h, ie16g);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.SetWord(x, y, uint16_t(x * 1601 + y * 257 + 3));
      break;
    case srcOddGreyPalette:
      b.Allocate(w, h, ie8p);
      // Entry i is grey 255 - i, the reverse of index order.
      for (int i = 0; i < 256; ++i) b.SetPaletteEntry(i, IEMakeRGB(uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.SetByte(x, y, uint8_t(x * 5 + y));
      break;
  }
}

void AddAlpha(TIEBitmap& b) {
  TIEBitmap* a = b.GetAlphaChannel();
  // Alpha is 0 in the first four columns, x × 9 in the first five rows beyond them, and 255
  // elsewhere: at x = 10, y = 2 it is 90.
  for (int y = 0; y < b.GetImageHeight(); ++y)
    for (int x = 0; x < b.GetImageWidth(); ++x) a->SetByte(x, y, x < 4 ? 0 : y < 5 ? uint8_t(x * 9) : 255);
  // The flag is cleared so the alpha set just above counts as not all opaque.
  a->IsAll255 = false;
}

}  // namespace

class PNGWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PNGWriteTest, PassesPngcheckAndPILReadsThePixels) {
  if (!ToolsHere()) GTEST_SKIP() << "host tools unreachable";
  const WriteCase& c = GetParam();
  TIEBitmap b;
  MakeSource(b, c.source);
  if (c.alpha) AddAlpha(b);
  TImageryIO io(&b);
  // Background, resolution and texts are set in every case, so each written file is checked for
  // them below.
  io.Params.SamplesPerPixel = c.samples;
  io.Params.BitsPerSample = c.bits;
  io.Params.PNGInterlaced = c.interlaced;
  io.Params.PNGFilter = c.filter;
  io.Params.PNGBackground = IEMakeRGB(10, 20, 30);
  io.Params.SetDpiX(300);
  io.Params.SetDpiY(150);
  io.Params.PNGTextKeys = {"Title", "Description"};
  io.Params.PNGTextValues = {"Slide 4", "written by us"};
  const std::string name = std::string("w_") + c.name;
  io.SaveByExtension(W(tq::WorkFile(name + ".png")));
  ASSERT_FALSE(io.Aborting);
  std::string out;
  // pngcheck -v lists the chunks, and its output in out is searched below for the background line.
  EXPECT_EQ(tq::RunHost("pngcheck -v " + name + ".png", &out), 0) << out;
  // The script's files read below are name.rgba and name.txt, plus name.g16 for the 16-bit grey
  // case.
  Host("/usr/bin/python3 \"$TQ_SOURCE_DIR/tests/codecs_png/tools/png_dump.py\" " + name);

  const std::vector<uint8_t> f = FileBytes(tq::WorkFile(name + ".png"));
  const std::vector<uint8_t> ihdr = Chunk(f, "IHDR");
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(ihdr[8], c.depth);
  EXPECT_EQ(ihdr[9], c.colourType);
  EXPECT_EQ(ihdr[12], c.interlaced ? 1 : 0);
  const std::vector<uint8_t> phys = Chunk(f, "pHYs");
  ASSERT_EQ(phys.size(), 9u);
  EXPECT_EQ(IEReadU32BE(&phys[0]), 11811u);  // Round(300 / 2.54 x 100)
  // 150 dpi is 150 / 2.54 × 100 = 5905.5 pixels per metre, rounded to 5906. Unit byte 1 stands for
  // the metre.
  EXPECT_EQ(IEReadU32BE(&phys[4]), 5906u);
  EXPECT_EQ(phys[8], 1);

  std::vector<uint8_t> expected = RGBAOf(b);
  if (c.alpha && c.samples == 1)  // transparent pixels become palette entry 0, the background
    for (size_t i = 0; i < expected.size(); i += 4)
      if (expected[i + 3] != 255) {
        expected[i] = 10; expected[i + 1] = 20; expected[i + 2] = 30; expected[i + 3] = 0;
      }
  const int diff = FirstDifference(FileBytes(tq::WorkFile(name + ".rgba")), expected);
  EXPECT_EQ(diff, -1) << "pixel " << diff;
  if (c.source == srcGrey16) {
    const std::vector<uint8_t> g16 = FileBytes(tq::WorkFile(name + ".g16"));
    ASSERT_EQ(g16.size(), size_t(41 * 27 * 2));
    // Read little-endian. For x = 7, y = 3 the sample is 11207 + 771 + 3 = 11981, so its low byte
    // is checked too.
    EXPECT_EQ(g16[2 * (3 * 41 + 7)] | (g16[2 * (3 * 41 + 7) + 1] << 8), 7 * 1601 + 3 * 257 + 3);  // the whole sample
  }
  std::map<std::string, std::string> info = PILInfo(name);
  EXPECT_EQ(info["text:Title"], "Slide 4");
  EXPECT_EQ(info["text:Description"], "written by us");
  // A palette with transparency must put only entry 0 in tRNS, as alpha 0, and that entry must be
  // the background colour.
  if (c.alpha && c.samples == 1) {
    const std::vector<uint8_t> trns = Chunk(f, "tRNS");
    EXPECT_EQ(trns, std::vector<uint8_t>{0});
    const std::vector<uint8_t> plte = Chunk(f, "PLTE");
    ASSERT_EQ(plte.size(), 256u * 3);
    EXPECT_EQ(std::vector<uint8_t>(plte.begin(), plte.begin() + 3), (std::vector<uint8_t>{10, 20, 30}));
  }
  if (c.colourType == 2) {
    // The background 10, 20, 30 as pngcheck prints it for an RGB file.
    EXPECT_NE(out.find("red = 0x000a, green = 0x0014, blue = 0x001e"), std::string::npos) << out;
  }

  // and our own reader gives the same back
  TIEBitmap back;
  TImageryIO in(&back);
  in.LoadByContent(W(tq::WorkFile(name + ".png")));
  ASSERT_FALSE(in.Aborting);
  // The comparison is with PIL's pixels, not with the source, so both readers must agree on the
  // written file.
  EXPECT_EQ(FirstDifference(RGBAOf(back), FileBytes(tq::WorkFile(name + ".rgba"))), -1);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Paths, PNGWriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST(PNGWrite, ParameterFixupsAndShortWrites) {
  TIEBitmap b;
  MakePicture(b, 20, 10, 30);
  TImageryIO io(&b);
  io.Params.SamplesPerPixel = 1;
  // 3 is not a PNG bit depth.
  io.Params.BitsPerSample = 3;
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, iffPNG);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.BitsPerSample, 3);  // written as 8 bits; the parameters are other writers' too

  // 100 bytes is less than the file just written, so the writer must see the short write and set
  // Aborting.
  misctest::LimitedStream limited(100);
  io.SaveStreamAsFileType(limited, iffPNG);
  EXPECT_TRUE(io.Aborting);
  // a format the writer does not encode goes through a converted copy; the caller's bitmap stays
  TIEBitmap wide;
  ASSERT_TRUE(wide.Allocate(3, 2, ieRGB48));
  // Six pixels across 3 × 2: red i × 10000, green full, blue 0x1234.
  for (int i = 0; i < 6; ++i) wide.SetRGB48(i % 3, i / 3, TIERGB48{uint16_t(i * 10000), 0xFFFF, uint16_t(0x1234)});
  for (int samples : {1, 3}) {
    TImageryIO w(&wide);
    w.Params.SamplesPerPixel = samples;
    w.Params.BitsPerSample = 8;
    TIEMemoryStream out;
    w.SaveStreamAsFileType(out, iffPNG);
    ASSERT_FALSE(w.Aborting);
    // The source keeps its 48-bit format after the save.
    EXPECT_EQ(wide.GetPixelFormat(), ieRGB48);
    out.SetPosition(0);
    TIEBitmap back;
    TImageryIO r(&back);
    r.LoadStreamAsFileType(out, iffPNG);
    ASSERT_FALSE(r.Aborting);
    for (int i = 0; i < 6; ++i) {
      const TIERGB c = back.GetPixelRGB(i % 3, i / 3);
      // Only the high byte survives: for i = 5, 50000 >> 8 = 195. In the same way 0xFFFF gives 255
      // and 0x1234 gives 0x12.
      EXPECT_EQ(c.r, (i * 10000) >> 8) << samples << " " << i;
      EXPECT_EQ(c.g, 255);
      EXPECT_EQ(c.b, 0x12);
    }
  }
}

// Truncations and random byte flips of valid files never crash or hang; truncations always abort.
TEST(PNGRead, MutatedFilesNeverCrash) {
  struct Variant {
    TSource source;
    int samples, bits;
    bool alpha, interlaced;
  };
  const Variant variants[] = {{srcFull, 3, 8, false, false}, {srcFull, 3, 8, true, true}, {srcColours, 1, 8, true, false},
                              {srcGrey16, 1, 16, false, true}, {srcBW, 1, 1, false, false}};
  for (const Variant& v : variants) {
    TIEBitmap b;
    MakeSource(b, v.source);
    if (v.alpha) AddAlpha(b);
    TImageryIO io(&b);
    io.Params.SamplesPerPixel = v.samples;
    io.Params.BitsPerSample = v.bits;
    io.Params.PNGInterlaced = v.interlaced;
    io.Params.PNGTextKeys = {"k"};
    io.Params.PNGTextValues = {"v"};
    TIEMemoryStream s;
    io.SaveStreamAsFileType(s, iffPNG);
    // Each variant's written file is passed to misctest::Mutate with 300 and the format.
    misctest::Mutate(misctest::StreamBytes(s), 300, iffPNG);
  }
}

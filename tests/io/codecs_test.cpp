// The codecs on their own: the run-length coders' exact packets, the writers' short writes, headers
// that claim more than their file holds, and mutated files of every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bmpfilt.h"
#include "heldmemory.h"
#include "hostenv.h"
#include "iej2000.h"
#include "ietgafil.h"
#include "imageryio.h"
#include "iotest_util.h"
#include "pcxfilter.h"

using namespace iotest;

namespace {

// A destination that takes at most `limit` bytes in all, like a full disk.
class LimitedStream : public TIEMemoryStream {
 public:
  explicit LimitedStream(int64_t limit) : limit_(limit) {}
  int32_t Write(const void* b, int32_t count) override {
    const int64_t room = std::max<int64_t>(0, limit_ - GetPosition());
    const int32_t n = int32_t(std::min<int64_t>(count, room));
    return n > 0 ? TIEMemoryStream::Write(b, n) : 0;
  }

 private:
  int64_t limit_;
};

std::vector<uint8_t> Encode8(const std::vector<uint8_t>& ix) {
  std::vector<uint8_t> out(ix.size() * 10 + 16);
  out.resize(size_t(IEBMPEncodeRLE8Row(ix.data(), int(ix.size()), out.data())));
  return out;
}
std::vector<uint8_t> Encode4(const std::vector<uint8_t>& ix) {
  std::vector<uint8_t> out(ix.size() * 10 + 16);
  out.resize(size_t(IEBMPEncodeRLE4Row(ix.data(), int(ix.size()), out.data())));
  return out;
}

// A bottom-up run-length bitmap (RLE8, or RLE4 when bits is 4) with a grey palette around `runs`.
std::vector<uint8_t> RLEBitmapFile(int w, int h, int bits, const std::vector<uint8_t>& runs) {
  const uint32_t colours = 1u << bits, dataAt = 14 + 40 + 4 * colours;
  std::vector<uint8_t> f(dataAt, 0);
  f[0] = 'B';
  f[1] = 'M';
  IEWriteU32LE(&f[2], uint32_t(dataAt + runs.size()));
  IEWriteU32LE(&f[10], dataAt);
  IEWriteU32LE(&f[14], 40);
  IEWriteU32LE(&f[18], uint32_t(w));
  IEWriteU32LE(&f[22], uint32_t(h));
  f[26] = 1;
  f[28] = uint8_t(bits);
  f[30] = bits == 8 ? 1 : 2;
  IEWriteU32LE(&f[34], uint32_t(runs.size()));
  for (uint32_t i = 0; i < colours; ++i) std::memset(&f[54 + 4 * i], int(i), 3);
  f.insert(f.end(), runs.begin(), runs.end());
  return f;
}

std::vector<uint8_t> Save(TIEBitmap& b, TIEFileFormatCode type, TIOParamsVals* setup = nullptr) {
  TImageryIO io(&b);
  if (setup) io.Params.Assign(*setup);
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, type);
  EXPECT_FALSE(io.Aborting);
  const uint8_t* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.GetSize());
}

}  // namespace

TEST(BMPRunLength, RowEncodings) {
  EXPECT_EQ(Encode8(std::vector<uint8_t>(256, 7)), (std::vector<uint8_t>{255, 7, 1, 7, 0, 0}));
  EXPECT_EQ(Encode8({1, 2, 3}), (std::vector<uint8_t>{0, 3, 1, 2, 3, 0, 0, 0}));
  EXPECT_EQ(Encode4({1, 2, 3}), (std::vector<uint8_t>{0, 3, 0x12, 0x30, 0, 0}));
  EXPECT_EQ(Encode8({1, 2}), (std::vector<uint8_t>{1, 1, 1, 2, 0, 0}));
  EXPECT_EQ(Encode4({1, 2}), (std::vector<uint8_t>{2, 0x12, 0, 0}));
}

TEST(BMPRunLength, DecoderStaysInsideTheBitmap) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(4, 3, ie8p));
  b.Fill(9);
  std::atomic<bool> abort{false};
  TIECodecProgress p;
  p.Aborting = &abort;
  // a run longer than the row, a literal whose data is cut, a delta out of the bitmap
  const uint8_t runs[] = {2, 5, 200, 6, 0, 0, 0, 2, 3, 9, 0, 9, 1, 2};
  IEBMPDecodeRLE8ToIndex(b, runs, sizeof runs, 0, p);
  EXPECT_EQ(b.GetRowAddress(2)[0], 5);
  EXPECT_EQ(b.GetRowAddress(2)[3], 6);
  EXPECT_EQ(b.GetRowAddress(1)[0], 9);  // the delta left it as allocated
}

// Sparse run-length files: deltas skip columns and rows, and the end-of-bitmap code ends the image
// long before its last row, so a few bytes describe a large bitmap. The skipped pixels stay index 0
// (black here), as the host's decoder leaves them. (ImageMagick reports the early end, and writes the
// pixels; the PIL at hand misreads deltas.)
TEST(BMPRunLength, DeltasAndAnEarlyEndAreDecoded) {
  struct Case {
    const char* name;
    int w, h, bits;
    std::vector<uint8_t> runs;
    int x, y, grey;  // a pixel placed after the delta (top-down row)
  } cases[] = {
      {"sparse8.bmp", 64, 64, 8, {3, 200, 0, 2, 10, 20, 2, 100, 0, 1}, 14, 43, 100},
      {"sparse4.bmp", 40, 30, 4, {4, 0x9A, 0, 0, 0, 2, 5, 7, 0, 3, 0xBC, 0xD0, 3, 0xEF, 0, 1}, 9, 21, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> f = RLEBitmapFile(c.w, c.h, c.bits, c.runs);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(c.name), f.data(), f.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    const std::string path = tq::WorkFile(c.name);
    io.LoadByExtension(std::wstring(path.begin(), path.end()));
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(back.GetImageWidth(), c.w);
    ASSERT_EQ(back.GetImageHeight(), c.h);
    EXPECT_EQ(back.GetPixelRGB(c.x, c.y).g, c.grey);
    EXPECT_EQ(back.GetPixelRGB(c.x, c.y - 1).g, 0);
    if (ToolsPresent()) ExpectHostDecodes(back, c.name, "/usr/bin/convert {in} -depth 8 {out} 2>/dev/null; test -s {out}");
  }
}

// Only a block that leaves whole rows to skipping (a delta down, an end code before the last row)
// may describe a bitmap far larger than its bytes; one that reaches the last row with row ends, or
// moves only sideways, is refused before the bitmap is allocated.
TEST(BMPRunLength, ABlockThatSkipsNoRowsIsBoundedByItsBytes) {
  const int w = 20000, h = 40;
  std::vector<uint8_t> rowEnds;
  for (int y = 0; y < h - 1; ++y) rowEnds.insert(rowEnds.end(), {0, 0});
  std::vector<uint8_t> sideways = {0, 2, 255, 0};
  sideways.insert(sideways.end(), rowEnds.begin(), rowEnds.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> runs;
    bool loads;
  } cases[] = {
      {"end code on the last row", rowEnds, false},
      {"delta across a row", sideways, false},
      {"end code on the second row", {0, 0}, true},
      {"delta down", {0, 2, 0, 30}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.runs.insert(c.runs.end(), {0, 1});
    const std::vector<uint8_t> f = RLEBitmapFile(w, h, 8, c.runs);
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    io.LoadStreamAsFileType(s, iffBMP);
    EXPECT_EQ(!io.Aborting, c.loads);
    EXPECT_EQ(back.GetImageWidth() == w, c.loads);
  }
}

// A block that skips rows leaves its skipped pixels as allocated, but a file of a kilobyte never has
// the bitmap of its header's size reserved beyond what its bytes and a small allowance for skipped
// pixels can stand for: counted at the allocators, a claim of 2^28 pixels is refused with almost
// nothing held, and a 1024 x 1024 sprite of a few codes still loads.
TEST(BMPRunLength, ABlockThatSkipsRowsReservesNoMoreThanItCanFill) {
  struct Case {
    int w, h;
    bool loads;
  };
  const Case kCases[] = {{16384, 16384, false}, {1 << 20, 256, false}, {1024, 1024, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    // a row of runs, then deltas down, a kilobyte in all
    std::vector<uint8_t> runs = {255, 7, 255, 9};
    while (runs.size() < 1020) runs.insert(runs.end(), {0, 2, 0, 255});
    runs.insert(runs.end(), {0, 1});
    const std::vector<uint8_t> f = RLEBitmapFile(c.w, c.h, 8, runs);
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    tq::HeldPeak peak;
    io.LoadStreamAsFileType(s, iffBMP);
    EXPECT_EQ(!io.Aborting, c.loads);
    if (c.loads) {
      EXPECT_EQ(back.GetImageWidth(), c.w);
      EXPECT_EQ(back.GetPixelRGB(300, c.h - 1).g, 9);
    } else {
      EXPECT_LT(peak.Rise(), int64_t(1) << 20);
    }
  }
}

TEST(BMPRunLength, RunsPastTheRowEndAreDroppedHoweverFar) {
  struct Case {
    int bits;
    size_t runsPast;  // codes of 255 pixels after the row's own two
  };
  // a few runs past a 2-pixel row, and enough of them to carry the position past INT_MAX
  const Case cases[] = {{8, 4}, {4, 4}, {8, size_t(INT_MAX) / 255 + 1}};
  for (const Case& c : cases) {
    const bool four = c.bits == 4;
    std::vector<uint8_t> runs = {2, uint8_t(four ? 0x55 : 5)};
    runs.reserve(2 * c.runsPast + 8);
    for (size_t i = 0; i < c.runsPast; ++i) {
      runs.push_back(255);
      runs.push_back(four ? 0x66 : 6);
    }
    // end of line, the top row, end of bitmap
    for (uint8_t b : {0, 0, 2, four ? 0x77 : 7, 0, 1}) runs.push_back(b);
    std::vector<uint8_t> f = RLEBitmapFile(2, 2, c.bits, runs);
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    io.Params.IsNativePixelFormat = true;
    io.LoadStreamAsFileType(s, iffBMP);
    EXPECT_FALSE(io.Aborting) << c.runsPast;
    ASSERT_EQ(back.GetPixelFormat(), ie8p);
    ASSERT_EQ(back.GetImageWidth(), 2);
    ASSERT_EQ(back.GetImageHeight(), 2);
    const uint8_t* bottom = back.GetRowAddress(1);
    const uint8_t* top = back.GetRowAddress(0);
    EXPECT_EQ(std::vector<uint8_t>(bottom, bottom + 2), (std::vector<uint8_t>{5, 5})) << c.runsPast;
    EXPECT_EQ(std::vector<uint8_t>(top, top + 2), (std::vector<uint8_t>{7, 7})) << c.runsPast;
  }
}

TEST(TGAWriter, RunAndRawPacketsStayWithinTheirRow) {
  TIEBitmap same, diff;
  ASSERT_TRUE(same.Allocate(300, 1, ie24RGB));
  same.Fill(0x40);
  MakePicture(diff, 200, 1);
  for (int x = 0; x < 200; ++x) diff.GetRowAddress(0)[3 * x] = uint8_t(x);  // every pixel differs from the next
  std::vector<uint8_t> a = Save(same, iffTGA), b = Save(diff, iffTGA);
  const size_t data = 18 + 1;
  EXPECT_EQ(a[2], 10);
  EXPECT_EQ(std::vector<uint8_t>({a[data], a[data + 4], a[data + 8]}), (std::vector<uint8_t>{0xFF, 0xFF, 0x80 | 43}));
  EXPECT_EQ(b[data], 126);  // raw packet of 127
  EXPECT_EQ(b[data + 1 + 127 * 3], 72);
}

TEST(PCXWriter, LineRunsAndPadding) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(101, 1, ie24RGB));
  b.Fill(0);
  b.GetRowAddress(0)[3 * 100 + 2] = 200;  // red of the last pixel
  std::vector<uint8_t> f = Save(b, iffPCX);
  ASSERT_GT(f.size(), 128u);
  EXPECT_EQ(f[66] | (f[67] << 8), 102);  // even bytes per line
  // red line: 63 zeros, 37 zeros, the 200 as C1 C8, then the pad byte 0
  const std::vector<uint8_t> red(f.begin() + 128, f.begin() + 128 + 7);
  EXPECT_EQ(red, (std::vector<uint8_t>{0xFF, 0, 0xC0 + 37, 0, 0xC1, 200, 0}));
}

// A 24-bit file coded by hand: runs of 1 to 63 bytes that go on across plane lines and rows, literal
// bytes, escaped literals, and a count as the last byte of the reader's first 64 KB block (its value
// in the next one). Every pixel comes back, the padding byte of each plane line left out.
TEST(PCXReader, RunsAcrossLinesAndReadBlocks) {
  const int w = 7, h = 20000, bpl = 8;
  const size_t total = size_t(bpl) * 3 * h;
  std::vector<uint8_t> decoded, coded;
  uint32_t seed = 1;
  while (decoded.size() < total) {
    seed = seed * 1103515245u + 12345u;
    uint8_t v = uint8_t(seed >> 8);
    const size_t left = total - decoded.size();
    if (coded.size() == 65534) v &= 0x7F;  // one literal byte, so that a count comes at 65535
    const bool run = coded.size() == 65535 || (coded.size() != 65534 && (seed >> 16) % 5 == 0);
    if (run) {
      const size_t n = std::min<size_t>(1 + (seed >> 24) % 63, left);
      coded.push_back(uint8_t(192 + n));
      coded.push_back(v);
      decoded.insert(decoded.end(), n, v);
    } else {
      if (v >= 192) coded.push_back(0xC1);
      coded.push_back(v);
      decoded.push_back(v);
    }
  }
  ASSERT_GT(coded.size(), 65536u);
  ASSERT_GE(coded[65535], 192);
  std::vector<uint8_t> f(128, 0);
  f[0] = 10, f[1] = 5, f[2] = 1, f[3] = 8, f[65] = 3;
  IEWriteU16LE(&f[8], uint16_t(w - 1));
  IEWriteU16LE(&f[10], uint16_t(h - 1));
  IEWriteU16LE(&f[66], uint16_t(bpl));
  f.insert(f.end(), coded.begin(), coded.end());
  TIEMemStream s(f.data(), int64_t(f.size()));
  TIEBitmap back;
  TImageryIO io(&back);
  io.LoadStreamAsFileType(s, iffPCX);
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(back.GetImageWidth(), w);
  ASSERT_EQ(back.GetImageHeight(), h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* line = &decoded[size_t(y) * bpl * 3 + size_t(x)];
      const uint8_t* px = back.GetRowAddress(y) + 3 * x;
      ASSERT_EQ(px[2], line[0]) << x << "," << y;
      ASSERT_EQ(px[1], line[bpl]) << x << "," << y;
      ASSERT_EQ(px[0], line[2 * bpl]) << x << "," << y;
    }
}

// Every header, depth and coding the bitmap writer offers, read back by a host decoder. Each tool
// has a blind spot here: PIL 9.4 misplaces the pixels of 4-bit run-length files, ImageMagick misreads
// the 64-byte header.
// A 4-bit save of a palette picture whose 16 colours sit at indices 16 to 31 (indices that do not
// fit in 4 bits) goes through a palette of its 16 colours: ImageMagick reads every pixel in its own
// colour.
TEST(PCXWriter, FourBitsOfAPicturePalettedBeyondSixteen) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(32, 8, ie8p));
  for (int i = 0; i < 16; ++i) b.SetPaletteEntry(i, TIERGB{uint8_t(i * 3), 1, 2});  // not used
  for (int i = 0; i < 16; ++i) b.SetPaletteEntry(16 + i, TIERGB{uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i % 2 * 90)});
  for (int y = 0; y < 8; ++y) {
    uint8_t* row = b.GetRowAddress(y);
    for (int x = 0; x < 32; ++x) row[x] = uint8_t(16 + (x / 2 + y) % 16);
  }
  TIOParamsVals p(nullptr);
  p.BitsPerSample = 4;
  p.SamplesPerPixel = 1;
  TIEBitmap copy;
  copy.Assign(&b);
  const std::vector<uint8_t> f = Save(copy, iffPCX, &p);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("pal32.pcx"), f.data(), f.size()));
  ExpectHostDecodes(b, "pal32.pcx", "/usr/bin/convert {in} -depth 8 ppm:{out}");
}

TEST(Writers, BitmapVariantsDecodeOnTheHost) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  const char* pil =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], 'PPM')\" {in} {out}";
  const char* magick = "/usr/bin/convert {in} -depth 8 {out}";
  struct Case {
    const char* name;
    int bits, samples, version, compression;
    const char* decoder;
  };
  const Case kCases[] = {
      {"v4.bmp", 4, 1, 1, 0, pil},        {"v4rle.bmp", 4, 1, 1, 1, magick},
      {"v8.bmp", 8, 1, 1, 0, pil},        {"v8rle.bmp", 8, 1, 1, 1, pil},
      {"v24.bmp", 8, 3, 1, 0, pil},       {"v24core.bmp", 8, 3, 2, 0, magick},
      {"v8h64rle.bmp", 8, 1, 3, 1, pil},  {"v4core.bmp", 4, 1, 2, 1, pil},  // no RLE in a core header
  };
  TIEBitmap b;
  MakePicture(b, 37, 21, 16);  // odd sizes: row padding and a half byte at 4 bits
  for (const Case& c : kCases) {
    TIOParamsVals p(nullptr);
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    p.BMPVersion = c.version;
    p.BMPCompression = c.compression;
    const std::vector<uint8_t> f = Save(b, iffBMP, &p);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(c.name), f.data(), f.size())) << c.name;
    ExpectHostDecodes(b, c.name, c.decoder);
  }
}

// The resolution and palette a bitmap save writes, as PIL and the file's own fields give them back:
// 300 dpi is 11811 pixels per metre, the file holds a palette of 2, 16 or 256 entries where its header
// says, and every colour PIL decodes is one of them. The parameters are shared with the saves that
// follow, so they keep the caller's palette, whole save or refused.
TEST(Writers, BitmapResolutionAndPaletteAsPILReadsThem) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  struct Case {
    const char* name;
    int bits, samples, colours;
  };
  const Case kCases[] = {{"dpi8.bmp", 8, 1, 256}, {"dpi4.bmp", 4, 1, 16}, {"dpi1.bmp", 1, 1, 2}, {"dpi24.bmp", 8, 3, 0}};
  TIEBitmap b;
  MakePicture(b, 23, 11, 12);
  const TIERGB old = IEMakeRGB(1, 2, 3);
  auto expectOld = [&](const TIOParamsVals& p) {
    ASSERT_EQ(p.ColorMapCount, 1);
    ASSERT_EQ(p.ColorMap.size(), 1u);
    EXPECT_TRUE(IESameRGB(p.ColorMap[0], old));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      TImageryIO refused(&b);
      refused.Params.BitsPerSample = c.bits;
      refused.Params.SamplesPerPixel = c.samples;
      refused.Params.SetColorMap(&old, 1);
      LimitedStream limited(100);
      refused.SaveStreamAsFileType(limited, iffBMP);
      EXPECT_TRUE(refused.Aborting);
      expectOld(refused.Params);
    }
    TImageryIO io(&b);
    io.Params.BitsPerSample = c.bits;
    io.Params.SamplesPerPixel = c.samples;
    io.Params.SetDpiX(300);
    io.Params.SetDpiY(72);
    io.Params.SetColorMap(&old, 1);
    const std::string path = tq::WorkFile(c.name);
    io.SaveByExtension(std::wstring(path.begin(), path.end()));
    ASSERT_FALSE(io.Aborting);
    expectOld(io.Params);
    // pixels per metre as stored and the resolution PIL makes of them; the palette entries between
    // the header and the pixels as R,G,B; the colours PIL decodes (at most one a pixel: a table
    // sized for every 24-bit colour costs PIL seconds a call)
    const std::string out = HostOutput(
        std::string("/usr/bin/python3 -c \"import struct; from PIL import Image\n"
                    "f = open('") + c.name + "', 'rb').read()\n"
        "at = struct.unpack('<I', f[10:14])[0]\n"
        "im = Image.open('" + c.name + "')\n"
        "print(*struct.unpack('<ii', f[38:46]), *[round(d) for d in im.info['dpi']])\n"
        "print(*[','.join(str(v) for v in reversed(f[i:i + 3])) for i in range(54, at, 4)])\n"
        "print(*[','.join(str(v) for v in rgb) for n, rgb in im.convert('RGB').getcolors(im.width * im.height)])\"");
    std::istringstream lines(out);
    std::string dpi, palette, decoded;
    std::getline(lines, dpi);
    std::getline(lines, palette);
    std::getline(lines, decoded);
    EXPECT_EQ(dpi, "11811 2835 300 72");
    std::istringstream entries(palette), colours(decoded);
    const std::vector<std::string> file{std::istream_iterator<std::string>(entries), {}};
    EXPECT_EQ(int(file.size()), c.colours) << palette;
    if (!c.colours) continue;
    int seen = 0;
    for (std::string colour; colours >> colour; ++seen)
      EXPECT_NE(std::find(file.begin(), file.end(), colour), file.end()) << colour << " is not in the palette";
    EXPECT_GE(seen, 2) << decoded;
  }
}

// The Targa writer's depths and codings, read back by netpbm.
TEST(Writers, TargaVariantsDecodeOnTheHost) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  struct Case {
    const char* name;
    int bits, samples;
    bool compressed;
  };
  const Case kCases[] = {
      {"t4.tga", 4, 1, true},  // 16 colours as an 8-bit map, never run-length coded
      {"t8.tga", 8, 1, false}, {"t8rle.tga", 8, 1, true}, {"t24.tga", 8, 3, false}, {"t24rle.tga", 8, 3, true},
  };
  TIEBitmap b;
  MakePicture(b, 37, 21, 16);
  for (const Case& c : kCases) {
    TIOParamsVals p(nullptr);
    p.BitsPerSample = c.bits;
    p.SamplesPerPixel = c.samples;
    p.TGACompressed = c.compressed;
    const std::vector<uint8_t> f = Save(b, iffTGA, &p);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(c.name), f.data(), f.size())) << c.name;
    ExpectHostDecodes(b, c.name, "/usr/bin/tgatoppm {in} > {out}");
  }
}

// Targa files of other tools' kinds, made by hand: run-length packets that run on from one row into
// the next (a run and a raw packet, in colour and in grey), and a 32-bit file whose alpha is all 0,
// which is read without an alpha channel. Each reads as netpbm reads it (PIL's reader stops at a
// packet that crosses a row).
TEST(TGARead, PacketsAcrossRowsAndAnAlphaOfNothingReadAsNetpbmDoes) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  auto header = [](uint8_t type, int w, int h, uint8_t depth, uint8_t descriptor) {
    std::vector<uint8_t> f(18, 0);
    f[2] = type;
    IEWriteU16LE(&f[12], uint16_t(w));
    IEWriteU16LE(&f[14], uint16_t(h));
    f[16] = depth;
    f[17] = descriptor;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases;
  {  // 5 x 3, bottom-up: a run of 7 (a row and two), a raw packet of 4 (the rest of a row and one), a run of 4
    std::vector<uint8_t> f = header(10, 5, 3, 24, 0);
    f.insert(f.end(), {0x86, 10, 20, 200, 0x03, 1, 2, 3, 40, 50, 60, 70, 80, 90, 100, 110, 120, 0x83, 250, 240, 5});
    cases.push_back({"across.tga", f});
  }
  {
    std::vector<uint8_t> f = header(11, 5, 3, 8, 0x20);
    f.insert(f.end(), {0x86, 30, 0x03, 60, 90, 120, 150, 0x83, 220});
    cases.push_back({"across_grey.tga", f});
  }
  {  // 4 x 2, top-down, eight alpha bits all 0
    std::vector<uint8_t> f = header(2, 4, 2, 32, 0x28);
    for (int i = 0; i < 8; ++i) f.insert(f.end(), {uint8_t(i * 30), uint8_t(200 - i * 20), uint8_t(i * 7 + 1), 0});
    cases.push_back({"alpha0.tga", f});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(c.name), c.file.data(), c.file.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    const std::string path = tq::WorkFile(c.name);
    io.LoadAsFileType(std::wstring(path.begin(), path.end()), iffTGA);
    ASSERT_FALSE(io.Aborting);
    EXPECT_FALSE(back.AlphaPresent());
    ExpectHostDecodes(back, c.name, "/usr/bin/tgatoppm {in} > {out}");
  }
}

// A picture of two colours saved at one bit: the darker becomes black, the lighter white, pixel for
// pixel, as PIL reads the file; the file is not run-length coded.
TEST(TGAWriter, TwoColoursAtOneBitKeepTheirPattern) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  TIEBitmap b, want;
  ASSERT_TRUE(b.Allocate(23, 7, ie24RGB));
  ASSERT_TRUE(want.Allocate(23, 7, ie24RGB));
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 23; ++x) {
      const bool dark = (x + 2 * y) % 3 == 0;
      b.SetRGB(x, y, dark ? TIERGB{10, 10, 90} : TIERGB{120, 230, 240});
      want.SetRGB(x, y, dark ? TIERGB{0, 0, 0} : TIERGB{255, 255, 255});
    }
  TIOParamsVals p(nullptr);
  p.BitsPerSample = 1;
  p.SamplesPerPixel = 1;
  p.TGACompressed = true;
  const std::vector<uint8_t> f = Save(b, iffTGA, &p);
  ASSERT_GT(f.size(), 18u);
  EXPECT_EQ(f[2], 3) << "uncompressed black and white";
  EXPECT_EQ(f[16], 1);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("two.tga"), f.data(), f.size()));
  ExpectHostDecodes(want, "two.tga", "/usr/bin/python3 -c \"from PIL import Image; Image.open('{in}').convert('RGB').save('{out}', 'PPM')\"");
}

TEST(Writers, ShortWritesSetTheAbortFlag) {
  TIEBitmap b;
  MakePicture(b, 64, 48);
  for (TIEFileFormatCode t : {iffBMP, iffTGA, iffPCX, iffJP2, iffJ2K}) {
    TImageryIO io(&b);
    LimitedStream s(300);
    io.SaveStreamAsFileType(s, t);
    EXPECT_TRUE(io.Aborting) << t;
  }
}

// Writers called directly with a progress record that carries no abort flag write the same file as
// with one.
TEST(Writers, AProgressRecordWithoutAnAbortFlagIsAccepted) {
  TIEBitmap b;
  MakePicture(b, 19, 7, 16);
  TIOParamsVals params(nullptr);
  using TWriter = std::function<void(TIEStream&, TIECodecProgress&)>;
  const TWriter writers[] = {
      [&](TIEStream& s, TIECodecProgress& p) { IEBMPWrite(s, b, params, p, false); },
      [&](TIEStream& s, TIECodecProgress& p) { IETGAWrite(s, b, params, p, nullptr); },
      [&](TIEStream& s, TIECodecProgress& p) { IEPCXWrite(s, b, params, p); },
      [&](TIEStream& s, TIECodecProgress& p) { IEDCXInsertPage(s, b, params, p); },
  };
  for (const TWriter& write : writers) {
    TIEMemoryStream without, with;
    TIECodecProgress none;
    write(without, none);
    std::atomic<bool> abort{false};
    TIECodecProgress flagged;
    flagged.Aborting = &abort;
    write(with, flagged);
    EXPECT_FALSE(abort);
    ASSERT_GT(with.GetSize(), 0);
    ASSERT_EQ(without.GetSize(), with.GetSize());
    EXPECT_EQ(std::memcmp(without.Memory(), with.Memory(), size_t(with.GetSize())), 0);
  }
}

// A picture of more than 4096 x 4096 pixels goes to the codec tile by tile (tiles of 1024, narrow
// ones at the right and bottom edges); the host decoder gives back every pixel, and a smaller
// picture stays one tile.
TEST(Writers, Large2000PicturesAreWrittenInTiles) {
  struct Case {
    int w, h;
    uint32_t tileWidth;
    TIEFileFormatCode type;
    const char* name;
  };
  const Case cases[] = {{4100, 4100, 1024, iffJ2K, "tiled.j2k"}, {4100, 4100, 1024, iffJP2, "tiled.jp2"},
                        {640, 480, 640, iffJ2K, "whole.j2k"}};
  for (const Case& c : cases) {
    TIEBitmap b;
    MakePicture(b, c.w, c.h);
    const std::vector<uint8_t> f = Save(b, c.type);
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile(c.name), f.data(), f.size())) << c.name;
    if (c.type == iffJ2K) {
      ASSERT_GT(f.size(), 32u);
      EXPECT_EQ(uint32_t(f[24]) << 24 | uint32_t(f[25]) << 16 | uint32_t(f[26]) << 8 | f[27], c.tileWidth) << c.name;
    }
    ExpectHostDecodes(b, c.name, "/usr/bin/opj_decompress -quiet -i {in} -o {out}");
  }
}

TEST(Writers, Lossy2000StaysWithinItsBudget) {
  TIEBitmap b;
  MakePicture(b, 128, 96);
  TIOParamsVals p(nullptr);
  p.J2000Rate = 0.1;
  std::vector<uint8_t> f = Save(b, iffJ2K, &p);
  EXPECT_LE(f.size(), size_t(128 * 96 * 3 / 10 + 400));
  p.J2000Rate = 0;
  TImageryIO io(&b);
  io.Params.J2000Rate = 0;
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, iffJP2);
  EXPECT_TRUE(io.Aborting);  // a rate of 0 is refused
}

TEST(Readers, SizesClaimedBeyondTheFileAreRefusedBeforeAllocating) {
  TIEBitmap b;
  MakePicture(b, 16, 16);
  struct Case {
    TIEFileFormatCode type;
    size_t widthAt, heightAt;
    bool sixteenBit;
  };
  const Case cases[] = {{iffBMP, 18, 22, false}, {iffTGA, 12, 14, true}, {iffPCX, 8, 10, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> f = Save(b, c.type);
    if (c.sixteenBit) {
      f[c.widthAt] = f[c.widthAt + 1] = 0xFF;
      f[c.heightAt] = f[c.heightAt + 1] = 0xFF;
    } else {
      IEWriteU32LE(&f[c.widthAt], 0x7FFFFFF0);
      IEWriteU32LE(&f[c.heightAt], 0x80000000u);  // the most negative height
    }
    TIEMemStream s(f.data(), int64_t(f.size()));
    TIEBitmap back;
    TImageryIO io(&back);
    io.LoadStreamAsFileType(s, c.type);
    EXPECT_TRUE(io.Aborting) << c.type;
    EXPECT_LE(int64_t(back.GetImageWidth()) * back.GetImageHeight(), 16 * 16) << c.type;
  }
}

TEST(Readers, TargaColourMapPastTheLibraryPaletteIsBounded) {
  // 4 x 1 colour-mapped image whose map starts at entry 250 and holds 20 entries
  std::vector<uint8_t> f = {0, 1, 1, 250, 0, 20, 0, 24, 0, 0, 0, 0, 4, 0, 1, 0, 8, 0x20};
  for (int i = 0; i < 20; ++i) {
    f.push_back(uint8_t(i)); f.push_back(uint8_t(2 * i)); f.push_back(uint8_t(3 * i));
  }
  for (uint8_t ix : {250, 251, 255, 0}) f.push_back(ix);
  TIEMemStream s(f.data(), int64_t(f.size()));
  TIEBitmap back;
  TImageryIO io(&back);
  io.LoadStreamAsFileType(s, iffTGA);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(back.GetPixelRGB(1, 0).r, 3);  // entry 251 = map entry 1 (B 1, G 2, R 3)
  EXPECT_EQ(back.GetPixelRGB(2, 0).r, 15);  // entry 255 = map entry 5
  EXPECT_EQ(back.GetPixelRGB(3, 0).b, 60);  // entry 0 keeps the default ramp
}

// Roads of the Targa and bitmap readers that other tools' files take: 1-bit, grey and top-left
// origin Targa files from PIL, a right-to-left Targa file (PIL's top-left one with each row's pixels
// reversed and descriptor bit 4 set, read as PIL reads the top-left one) and a top-down bitmap (PIL's
// file with its rows turned round and its height negated); the others read as PIL reads them.
TEST(Readers, OtherToolsTargaAndBitmapRoads) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools";
  Host("/usr/bin/python3 -c \"from PIL import Image\n"
       "im = Image.new('RGB', (29, 13))\n"
       "im.putdata([((x * 9) % 256, (y * 19) % 256, ((x + y) * 7) % 256) for y in range(13) for x in range(29)])\n"
       "im.convert('1').save('road1.tga')\n"
       "im.convert('L').save('roadgrey.tga')\n"
       "im.save('roadtop.tga', orientation=1)\n"
       "im.save('roadup.bmp')\n"
       "b = bytearray(open('roadup.bmp', 'rb').read())\n"
       "at, h = int.from_bytes(b[10:14], 'little'), 13\n"
       "stride = (len(b) - at) // h\n"
       "rows = [b[at + i * stride: at + (i + 1) * stride] for i in range(h)]\n"
       "b[22:26] = (-h).to_bytes(4, 'little', signed=True)\n"
       "b[at:] = b''.join(reversed(rows))\n"
       "open('roaddown.bmp', 'wb').write(b)\n"
       "t = bytearray(open('roadtop.tga', 'rb').read())\n"
       "at = 18 + t[0]\n"
       "rows = [t[at + y * 87: at + (y + 1) * 87] for y in range(13)]\n"
       "t[17] |= 0x10\n"
       "t[at: at + 13 * 87] = b''.join(b''.join(r[3 * x: 3 * x + 3] for x in reversed(range(29))) for r in rows)\n"
       "open('roadright.tga', 'wb').write(t)\"");
  struct Road {
    const char* file;
    const char* readAs;  // the file PIL reads for the expected pixels
  };
  const Road kRoads[] = {{"road1.tga", "road1.tga"},
                         {"roadgrey.tga", "roadgrey.tga"},
                         {"roadtop.tga", "roadtop.tga"},
                         {"roadright.tga", "roadtop.tga"},
                         {"roaddown.bmp", "roaddown.bmp"}};
  for (const Road& road : kRoads) {
    const char* name = road.file;
    SCOPED_TRACE(name);
    Host(std::string("/usr/bin/python3 -c \"from PIL import Image; Image.open('") + road.readAs +
         "').convert('RGB').save('" + name + ".ppm')\"");
    int w = 0, h = 0;
    std::vector<uint8_t> ref;
    ASSERT_TRUE(ReadPPM(tq::WorkFile(std::string(name) + ".ppm"), w, h, ref));
    TIEBitmap b;
    TImageryIO io(&b);
    const std::string f = tq::WorkFile(name);
    io.LoadByContent(std::wstring(f.begin(), f.end()));
    ASSERT_FALSE(io.Aborting);
    ASSERT_EQ(b.GetImageWidth(), w);
    ASSERT_EQ(b.GetImageHeight(), h);
    EXPECT_TRUE(RGBOf(b) == ref);
  }
}

TEST(Readers, TargaDepth4IsDecoded) {
  // 3 x 1 uncompressed colour-mapped image of 4-bit indexes 1, 2, 3
  std::vector<uint8_t> f = {0, 1, 1, 0, 0, 4, 0, 24, 0, 0, 0, 0, 3, 0, 1, 0, 4, 0x20};
  for (int i = 0; i < 4; ++i) {
    f.push_back(uint8_t(10 * i)); f.push_back(uint8_t(20 * i)); f.push_back(uint8_t(30 * i));
  }
  f.push_back(0x12);
  f.push_back(0x30);
  TIEMemStream s(f.data(), int64_t(f.size()));
  TIEBitmap back;
  TImageryIO io(&back);
  io.LoadStreamAsFileType(s, iffTGA);
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(back.GetPixelRGB(0, 0).r, 30);
  EXPECT_EQ(back.GetPixelRGB(2, 0).b, 30);
}

// Every format: truncations and random byte flips of valid files never crash or hang; truncations
// that cut into the image data always set the abort flag.
struct MutationCase {
  TIEFileFormatCode type;
  size_t tail;  // bytes at the end that are not image data (Targa extension area and footer)
};
class MutationTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(MutationTest, NeverCrashesAndTruncationsAbort) {
  const MutationCase& c = GetParam();
  TIEBitmap b;
  MakePicture(b, 37, 23);
  ExpectMutationsFailCleanly(Save(b, c.type), c.type, 300, c.tail);
}

INSTANTIATE_TEST_SUITE_P(Formats, MutationTest,
                         ::testing::Values(MutationCase{iffBMP, 0}, MutationCase{iffTGA, 495 + 26},
                                           MutationCase{iffPCX, 0}, MutationCase{iffDCX, 0},
                                           MutationCase{iffJP2, 0}, MutationCase{iffJ2K, 0}),
                         [](const ::testing::TestParamInfo<MutationCase>& i) { return "type" + std::to_string(i.param.type); });

// A file that other tools wrote, cut in its image data: every reader says so with the abort flag.
// What it delivers is the rows that came (the top rows as the host decodes the whole file) at the
// file's size, or nothing, the old picture staying.
struct CutCase {
  const char* name;
  TIEFileFormatCode type;
  const char* convert;  // ImageMagick's output (options and name)
  bool keepsRows;       // the reader delivers the rows that came (else nothing)
};
class CutFiles : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutFiles, KeepTheRowsReadAndSetTheAbortFlag) {
  const CutCase& c = GetParam();
  if (!ToolsPresent()) GTEST_SKIP() << "no host tools here";
  TIEBitmap source;
  MakePicture(source, 40, 30, 16);
  ASSERT_TRUE(WritePPM(source, tq::WorkFile("cutsrc.ppm")));
  const std::string out = std::string("cut.") + c.name;
  Host("rm -f " + out + " && /usr/bin/convert cutsrc.ppm " + c.convert + " " + out +
       " && /usr/bin/convert " + out + " -depth 8 cutwhole.ppm");
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile(out), bytes));
  int w = 0, h = 0;
  std::vector<uint8_t> whole;
  ASSERT_TRUE(ReadPPM(tq::WorkFile("cutwhole.ppm"), w, h, whole));
  ASSERT_EQ(w, 40);
  bytes.resize(bytes.size() * 2 / 3);
  TIEBitmap into;
  MakePicture(into, 5, 4);  // another picture, which the cut file's rows replace
  TImageryIO io(&into);
  io.LoadFromMemoryBlock(bytes.data(), int64_t(bytes.size()), c.type);
  EXPECT_TRUE(io.Aborting);
  if (!c.keepsRows) {
    TIEBitmap old;
    MakePicture(old, 5, 4);
    ExpectSamePixels(old, into);
    return;
  }
  ASSERT_EQ(into.GetImageWidth(), 40);
  ASSERT_EQ(into.GetImageHeight(), 30);
  // the first rows came (a bottom-up file's last rows are its first bytes)
  const std::vector<uint8_t> ours = RGBOf(into);
  const bool bottomUp = c.type == iffBMP || c.type == iffTGA;
  const size_t row = size_t(40) * 3, first = bottomUp ? ours.size() - 4 * row : 0;
  int worst = 0;
  for (size_t i = first; i < first + 4 * row; ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(whole[i])));
  EXPECT_EQ(worst, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CutFiles,
                         ::testing::Values(CutCase{"gif", iffGIF, "", true},
                                           CutCase{"pcx", iffPCX, "-type truecolor", true},
                                           CutCase{"bmp", iffBMP, "-type truecolor", false},
                                           CutCase{"tga", iffTGA, "-compress none", false},
                                           CutCase{"ppm", iffPXM, "", false},
                                           CutCase{"tif", iffTIFF, "-compress none", false},
                                           CutCase{"jpg", iffJPEG, "-quality 95", true},
                                           CutCase{"png", iffPNG, "", true}),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

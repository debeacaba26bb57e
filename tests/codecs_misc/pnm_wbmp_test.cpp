// PNM and WBMP files against netpbm and PIL.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../io/iotest_util.h"
#include "hostenv.h"
#include "iecmyk.h"
#include "ieicc.h"
#include "iepnm.h"
#include "iewbmp.h"
#include "imageryio.h"
#include "misc_util.h"
#include "scopedvalue.h"
#include "vodevovur.h"

using namespace iotest;
using namespace misctest;

namespace {

// A plain ("P1" .. "P3") file that netpbm printed: its values.
struct PlainImage {
  // One letter from the magic: '1', '2' or '3' for the plain kinds, or 0 when the magic is not two
  // characters long.
  char kind = 0;
  // maximum stays 1 for "P1", which has no maximum field in its header.
  int width = 0, height = 0, maximum = 1;
  // One entry per pixel for "P1" and "P2", three (R, G, B) for "P3".
  std::vector<int> values;  // per sample, top row first
};

PlainImage ReadPlain(const std::string& winPath) {
  std::vector<uint8_t> f = FileBytes(winPath);
  std::string text(f.begin(), f.end());
  std::string clean;
  // Drops every '#' through the end of its line but keeps the newline, so the tokens on either
  // side of a comment stay apart.
  for (size_t i = 0; i < text.size(); ++i) {  // comments out
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    }
    if (i < text.size()) clean += text[i];
  }
  std::istringstream in(clean);
  PlainImage p;
  std::string magic;
  in >> magic >> p.width >> p.height;
  // Any magic that is not two characters long leaves kind 0, which is then read as if it had a
  // maximum and whole numbers.
  p.kind = magic.size() == 2 ? magic[1] : 0;
  // Only "P1" lacks the maximum field; every other kind reads it after the height.
  if (p.kind != '1') in >> p.maximum;
  // netpbm may print "P1" pixels with no spaces, as in "010111", so they are read one character at
  // a time and anything that is not 0 or 1 is skipped.
  if (p.kind == '1') {  // digits may run together
    char c;
    while (in >> c)
      if (c == '0' || c == '1') p.values.push_back(c - '0');
  } else {
    int v;
    while (in >> v) p.values.push_back(v);
  }
  return p;
}

// The colour the codec gives a plain image's pixel: Trunc(v / maximum x 255); "P1" 1 = black.
TIERGB Expected(const PlainImage& p, int x, int y) {
  // Index of the pixel in a row-major raster; for "P3" it is multiplied by three below to reach
  // the first of its three samples.
  const size_t i = size_t(y) * p.width + x;
  if (p.kind == '1') return p.values[i] ? IEMakeRGB(0, 0, 0) : IEMakeRGB(255, 255, 255);
  // The product is widened to 64 bits because v can be as large as 65535. For example, maximum 15
  // and v 7 give 7 * 255 / 15 = 119 = 0x77.
  auto s = [&](int v) { return uint8_t(int64_t(v) * 255 / p.maximum); };
  if (p.kind == '2') return IEMakeRGB(s(p.values[i]), s(p.values[i]), s(p.values[i]));
  return IEMakeRGB(s(p.values[3 * i]), s(p.values[3 * i + 1]), s(p.values[3 * i + 2]));
}

void ExpectPlainPixels(TIEBitmap& b, const PlainImage& p, const std::string& what) {
  ASSERT_EQ(b.GetImageWidth(), p.width) << what;
  ASSERT_EQ(b.GetImageHeight(), p.height) << what;
  // Checks that netpbm printed exactly one sample per pixel (three for "P3") before any index into
  // values is used.
  ASSERT_EQ(p.values.size(), size_t(p.width) * p.height * (p.kind == '3' ? 3 : 1)) << what;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const TIERGB e = Expected(p, x, y), g = b.GetPixelRGB(x, y);
      if (!IESameRGB(e, g)) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << int(g.r) << " " << int(g.g) << " " << int(g.b)
                      << ", netpbm says " << int(e.r) << " " << int(e.g) << " " << int(e.b);
        // Only the first differing pixel is reported, so a bad image yields one failure, not
        // thousands.
        return;
      }
    }
}

void Load(TIEBitmap& b, const std::string& name, TIEFileFormatCode type) {
  TImageryIO io(&b);
  io.LoadAsFileType(W(tq::WorkFile(name)), type);
  // Every file handed to Load is expected to be read without the abort flag.
  EXPECT_FALSE(io.Aborting) << name;
}

}  // namespace

TEST(PNMRead, NetpbmFilesOfEveryKindAndDepth) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  TIEBitmap src;
  MakePicture(src, 29, 13);
  ASSERT_TRUE(WritePPM(src, tq::WorkFile("src.ppm")));
  // each file is made by netpbm and printed back by netpbm as plain numbers
  const char* kFiles[][2] = {
      {"p6.ppm", "ppmtoppm < src.ppm > p6.ppm"},
      {"p3.ppm", "ppmtoppm -plain < src.ppm > p3.ppm"},
      {"p5.pgm", "ppmtopgm src.ppm > p5.pgm"},
      {"p2.pgm", "ppmtopgm -plain src.ppm > p2.pgm"},
      {"p4.pbm", "ppmtopgm src.ppm | pamditherbw -threshold | pamtopnm > p4.pbm"},
      {"p1.pbm", "ppmtopgm src.ppm | pamditherbw -threshold | pamtopnm -plain > p1.pbm"},
      {"p6_15.ppm", "pamdepth 15 src.ppm > p6_15.ppm"},
      {"p5_15.pgm", "ppmtopgm src.ppm | pamdepth 15 > p5_15.pgm"},
      {"p6_65535.ppm", "pamdepth 65535 src.ppm | pamfunc -multiplier=0.999 > p6_65535.ppm"},
      {"p5_65535.pgm", "ppmtopgm src.ppm | pamdepth 65535 | pamfunc -multiplier=0.97 > p5_65535.pgm"},
      {"p3_65535.ppm", "pamdepth 65535 src.ppm | pamfunc -multiplier=0.999 | pnmtoplainpnm > p3_65535.ppm"},
  };
  // Each command writes the file in the work folder; pnmtoplainpnm then prints the same file as
  // plain numbers, and those are the reference.
  for (const auto& f : kFiles) {
    Host(f[1]);
    Host(std::string("pnmtoplainpnm ") + f[0] + " > " + f[0] + ".plain");
    TIEBitmap b;
    // Every kind and depth is loaded under the one type iffPXM; the reader must tell them apart
    // from the file itself.
    Load(b, f[0], iffPXM);
    ExpectPlainPixels(b, ReadPlain(tq::WorkFile(std::string(f[0]) + ".plain")), f[0]);
  }
}

TEST(PNMRead, HeaderEdgeCasesAndNativeSamples) {
  struct Case {
    const char* text;
    int width, height;
    std::vector<uint32_t> rgb;  // 0xRRGGBB of every pixel, or empty to expect Aborting
  };
  // For example, "P1 3 2 010111" reads 0, 1, 0 / 1, 1, 1, which gives white, black, white and then
  // three blacks. In "P2" and "P5" with maximum 15, 7 becomes 7 * 255 / 15 = 0x77.
  const Case cases[] = {
      {"P1 3 2 010111", 3, 2, {0xFFFFFF, 0x000000, 0xFFFFFF, 0, 0, 0}},
      {"P1\n3 2\n0 1\n0\n1 1\n1\n", 3, 2, {0xFFFFFF, 0x000000, 0xFFFFFF, 0, 0, 0}},
      {"P2 # a comment\n2 1 15\n15 7", 2, 1, {0xFFFFFF, 0x777777}},
      {"P5 2 1 15\n\x0f\x07", 2, 1, {0xFFFFFF, 0x777777}},
      {"P3 1 1 255 1 2 3", 1, 1, {0x010203}},
      {"P5 2 1 0\n\x01\x02", 0, 0, {}},           // maximum 0
      {"P6 2 1 70000\n123456789012", 0, 0, {}},  // maximum above 65535
      {"P7 2 1 255\n\x01\x02", 0, 0, {}},
      {"P5 0 1 255\n", 0, 0, {}},
      {"P5 20000 20000 255\n\x01\x02", 0, 0, {}},  // more than the file holds
      {"P2 3 1 255 1 2", 0, 0, {}},                // the raster ends early
  };
  for (const Case& c : cases) {
    const std::string t = c.text;
    TIEMemStream s(t.data(), int64_t(t.size()));
    TIEBitmap b;
    TImageryIO io(&b);
    io.LoadStreamAsFileType(s, iffPXM);
    if (c.rgb.empty()) {
      EXPECT_TRUE(io.Aborting) << t;
      // A refused header, such as 20000 x 20000, must not leave a large bitmap allocated: at most
      // 8 pixels may remain.
      EXPECT_LE(int64_t(b.GetImageWidth()) * b.GetImageHeight(), 8) << t;
      continue;
    }
    ASSERT_FALSE(io.Aborting) << t;
    ASSERT_EQ(b.GetImageWidth(), c.width) << t;
    ASSERT_EQ(b.GetImageHeight(), c.height) << t;
    for (int i = 0; i < c.width * c.height; ++i) {
      const TIERGB p = b.GetPixelRGB(i % c.width, i / c.width);
      // Packs the pixel as 0xRRGGBB so it can be compared with the table's entries.
      EXPECT_EQ(uint32_t(p.r << 16 | p.g << 8 | p.b), c.rgb[size_t(i)]) << t << " pixel " << i;
    }
  }
  // 16-bit samples kept whole in native mode, in file order
  const char samples[] = {'\x12', '\x34', '\xAB', '\xCD', '\x00', '\x01'};
  // One pixel with three 16-bit samples, each written high byte first.
  const std::string wide = std::string("P6 1 1 65535\n") + std::string(samples, sizeof samples);
  TIEMemStream s(wide.data(), int64_t(wide.size()));
  TIEBitmap b;
  TImageryIO io(&b);
  // Without native mode the 16-bit samples would be reduced; with it the pixel format must be
  // ieRGB48.
  io.Params.IsNativePixelFormat = true;
  io.LoadStreamAsFileType(s, iffPXM);
  ASSERT_FALSE(io.Aborting);
  ASSERT_EQ(b.GetPixelFormat(), ieRGB48);
  const TIERGB48 px = b.GetRGB48(0, 0);
  EXPECT_EQ(px.r, 0x1234);
  EXPECT_EQ(px.g, 0xABCD);
  EXPECT_EQ(px.b, 0x0001);
  EXPECT_EQ(io.Params.BitsPerSample, 16);
}

TEST(PNMWrite, OurFilesReadAlikeWithNetpbmAndPIL) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  TIEBitmap colour, bw;
  MakePicture(colour, 31, 17);
  MakePicture(bw, 31, 17, 2);
  bw.SetPixelFormat(ie1g);
  struct Case {
    const char* file;
    TIEBitmap* bitmap;
    int bits, samples;
    const char* magic;
  };
  const Case cases[] = {
      {"w4.pbm", &bw, 8, 3, "P4 "},  // an ie1g image is always P4
      {"w5.pgm", &colour, 8, 1, "P5 "},
      {"w6.ppm", &colour, 8, 3, "P6 "},
      {"w6_16.ppm", &colour, 16, 3, "P6 "},
  };
  for (const Case& c : cases) {
    TImageryIO io(c.bitmap);
    io.Params.BitsPerSample = c.bits;
    io.Params.SamplesPerPixel = c.samples;
    io.SaveByExtension(W(tq::WorkFile(c.file)));
    ASSERT_FALSE(io.Aborting) << c.file;
    std::vector<uint8_t> f = FileBytes(tq::WorkFile(c.file));
    ASSERT_GT(f.size(), 3u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 3), c.magic);
    TIEBitmap expected;
    expected.Assign(c.bitmap);
    // A one-sample 8-bit save writes grey, so the expected picture is greyed the same way before
    // it is compared with netpbm and PIL.
    if (c.samples == 1 && c.bits == 8)  // grey with the library's weights
      for (int y = 0; y < expected.GetImageHeight(); ++y)
        for (int x = 0; x < expected.GetImageWidth(); ++x) {
          const uint8_t g = uint8_t(IERGBToGray(expected.GetPixelRGB(x, y)));
          expected.SetRGB(x, y, IEMakeRGB(g, g, g));
        }
    // netpbm: to 8-bit plain numbers
    Host(std::string("pnmdepth 255 ") + c.file + " | pnmtoplainpnm > " + c.file + ".plain");
    PlainImage p = ReadPlain(tq::WorkFile(std::string(c.file) + ".plain"));
    ExpectPlainPixels(expected, p, c.file);
    // PIL: RGB bytes
    Host(std::string("/usr/bin/python3 -c \"from PIL import Image; import sys; "
                     "sys.stdout.buffer.write(Image.open('") + c.file + "').convert('RGB').tobytes())\" > " + c.file + ".pil");
    // PIL's RGB bytes must equal those of the expected picture, byte for byte.
    EXPECT_TRUE(FileBytes(tq::WorkFile(std::string(c.file) + ".pil")) == RGBOf(expected)) << c.file << " PIL disagrees";
  }
}

// With colour management on, a colour image whose profile is not yet applied goes to grey through
// that profile: the rows converted to the output profile, then the library's weights.
TEST(PNMWrite, GreyGoesThroughTheImagesProfile) {
  std::vector<unsigned char> adobe;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WinPath("/usr/share/color/icc/colord/AdobeRGB1998.icc"), adobe));
  TIEBitmap colour;
  MakePicture(colour, 23, 9);
  TImageryIO io(&colour);
  io.Params.BitsPerSample = 8;
  io.Params.SamplesPerPixel = 1;
  ASSERT_TRUE(io.Params.InputICCProfile.LoadFromBuffer(adobe.data(), int64_t(adobe.size())));
  TIEMemoryStream managed, plain;
  // The global switch is saved and restored so that it does not leak into other tests; the two
  // saves differ only in this flag.
  const bool saved = IEApplyICCProfiles;
  IEApplyICCProfiles = true;
  io.SaveStreamAsFileType(managed, iffPXM);
  IEApplyICCProfiles = false;
  io.SaveStreamAsFileType(plain, iffPXM);
  IEApplyICCProfiles = saved;
  ASSERT_FALSE(io.Aborting);
  std::vector<uint8_t> expected, weights;
  TIEICC* out = io.Params.GetOutputICCProfile();
  ASSERT_TRUE(out->IsValid());
  for (int y = 0; y < colour.GetImageHeight(); ++y) {
    std::vector<TIERGB> row(size_t(colour.GetImageWidth()));
    // Each row is converted from the picture's input profile to the output profile in BGR order,
    // then greyed with the library's weights.
    ASSERT_TRUE(io.Params.InputICCProfile.Transform(out, iccBGR, iccBGR, 0, 0, colour.GetRowAddress(y), row.data(),
                                                    colour.GetImageWidth()));
    for (int x = 0; x < colour.GetImageWidth(); ++x) {
      expected.push_back(uint8_t(IERGBToGray(row[size_t(x)])));
      weights.push_back(uint8_t(IERGBToGray(colour.GetPixelRGB(x, y))));
    }
  }
  auto pixels = [](TIEMemoryStream& s) {
    const uint8_t* p = static_cast<const uint8_t*>(s.Memory());
    const size_t n = size_t(s.GetSize());
    // The 23 x 9 one-byte grey samples fill the end of each stream; the header before them is
    // skipped.
    return std::vector<uint8_t>(p + n - 23 * 9, p + n);
  };
  EXPECT_TRUE(pixels(managed) == expected);
  EXPECT_TRUE(pixels(plain) == weights);
  // If the profile changed nothing, the two checks above could not tell a managed save from a
  // plain one.
  EXPECT_FALSE(expected == weights);
}

TEST(PNMWrite, CommentsRoundTrip) {
  const std::string file = "P6\n# first line\n#second  \n2 1\n255\nabcdef";
  TIEMemStream s(file.data(), int64_t(file.size()));
  TIEBitmap b;
  TImageryIO io(&b);
  io.LoadStreamAsFileType(s, iffPXM);
  ASSERT_FALSE(io.Aborting);
  // The '#' is dropped and the surrounding spaces are trimmed, so "#second  " becomes "second".
  EXPECT_EQ(io.Params.PXMComments, (std::vector<std::string>{"first line", "second"}));
  TIEMemoryStream out;
  io.SaveStreamAsFileType(out, iffPXM);
  ASSERT_FALSE(io.Aborting);
  const char* m = static_cast<const char*>(out.Memory());
  // The comments read are written back, each after "# ", before the size line.
  EXPECT_EQ(std::string(m, size_t(out.GetSize())), "P6 \n# first line\n\n# second\n2 1 255\nabcdef");
}

TEST(WBMP, NetpbmFilesLoadAndNetpbmReadsOurs) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  TIEBitmap src;
  MakePicture(src, 53, 19, 2);
  ASSERT_TRUE(WritePPM(src, tq::WorkFile("wsrc.ppm")));
  // netpbm makes a thresholded 1-bit file, turns it into WBMP, and prints the plain reference, all
  // from the one source.
  Host("ppmtopgm wsrc.ppm | pamditherbw -threshold | pamtopnm > wsrc.pbm && pbmtowbmp wsrc.pbm > theirs.wbmp && "
       "pnmtoplainpnm wsrc.pbm > wsrc.plain");
  TIEBitmap theirs;
  Load(theirs, "theirs.wbmp", iffWBMP);
  ExpectPlainPixels(theirs, ReadPlain(tq::WorkFile("wsrc.plain")), "pbmtowbmp");

  TIEBitmap ours;
  MakePicture(ours, 200, 100, 2);
  ours.SetPixelFormat(ie1g);
  TImageryIO io(&ours);
  io.SaveByExtension(W(tq::WorkFile("ours.wbmp")));
  ASSERT_FALSE(io.Aborting);
  std::vector<uint8_t> f = FileBytes(tq::WorkFile("ours.wbmp"));
  // 200 one-bit pixels pack into 25 bytes a row, 100 rows, after a five-byte header.
  ASSERT_EQ(f.size(), 5u + 100 * 25);
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 5), (std::vector<uint8_t>{0, 0, 0x81, 0x48, 0x64}));
  Host("wbmptopbm ours.wbmp | pnmtoplainpnm > ours.plain");
  ExpectPlainPixels(ours, ReadPlain(tq::WorkFile("ours.plain")), "wbmptopbm");
}

// A picture of two colours: the darker becomes black, the lighter white, pixel for pixel, as netpbm
// reads the file.
TEST(WBMP, TwoColoursKeepTheirPattern) {
  if (!HostToolsHere()) GTEST_SKIP() << "host tools unreachable";
  TIEBitmap b, want;
  ASSERT_TRUE(b.Allocate(21, 6, ie24RGB));
  ASSERT_TRUE(want.Allocate(21, 6, ie24RGB));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 21; ++x) {
      // For example, x 0, y 0 gives 0 (dark), and x 1, y 0 gives 2 (light); the two colours become
      // black and white.
      const bool dark = (2 * x + y) % 5 < 2;
      b.SetRGB(x, y, dark ? TIERGB{20, 90, 30} : TIERGB{250, 200, 150});
      want.SetRGB(x, y, dark ? TIERGB{0, 0, 0} : TIERGB{255, 255, 255});
    }
  TImageryIO io(&b);
  io.SaveByExtension(W(tq::WorkFile("two.wbmp")));
  ASSERT_FALSE(io.Aborting);
  ExpectHostDecodes(want, "two.wbmp", "wbmptopbm {in} | ppmtoppm > {out}");
}

TEST(WBMP, LargeImagesAreScaledIntoTheLimitAndTheCallersBitmapStays) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(600, 300, ie24RGB));
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 600; ++x) b.SetRGB(x, y, x < 450 ? IEMakeRGB(0, 0, 0) : IEMakeRGB(255, 255, 255));
  TImageryIO io(&b);
  TIEMemoryStream s;
  io.SaveStreamAsFileType(s, iffWBMP);
  ASSERT_FALSE(io.Aborting);
  // Saving a scaled copy leaves the caller's bitmap at its own size and pixel format.
  EXPECT_EQ(b.GetImageWidth(), 600);
  EXPECT_EQ(b.GetPixelFormat(), ie24RGB);
  s.SetPosition(0);
  TIEBitmap back;
  TImageryIO in(&back);
  in.LoadStreamAsFileType(s, iffWBMP);
  ASSERT_FALSE(in.Aborting);
  // The width 600 is scaled to 255 and the height comes to 300 * 255 / 600 = 127.5, held as 127.
  ASSERT_EQ(back.GetImageWidth(), 255);
  ASSERT_EQ(back.GetImageHeight(), 127);
  // scaled, not cut: the white quarter on the right is still there
  EXPECT_EQ(back.GetPixelRGB(250, 60).r, 255);
  EXPECT_EQ(back.GetPixelRGB(180, 60).r, 0);

  // A header whose first byte is 1 rather than 0 must be refused.
  const uint8_t type1[] = {1, 0, 2, 2, 0, 0};
  TIEMemStream t(type1, sizeof type1);
  in.LoadStreamAsFileType(t, iffWBMP);
  EXPECT_TRUE(in.Aborting);
  const uint8_t huge[] = {0, 0, 0x8F, 0xFF, 0x7F, 0x8F, 0xFF, 0x7F, 0};  // 262143 x 262143 in one byte
  TIEMemStream h(huge, sizeof huge);
  in.LoadStreamAsFileType(h, iffWBMP);
  EXPECT_TRUE(in.Aborting);
  // The two failed loads leave back as the earlier load made it.
  EXPECT_EQ(back.GetImageWidth(), 255);

  TIEBitmap nine;
  ASSERT_TRUE(nine.Allocate(9, 2, ie1g));
  TImageryIO n(&nine);
  TIEMemoryStream ns;
  n.SaveStreamAsFileType(ns, iffWBMP);
  // Nine one-bit pixels take two bytes a row, so the whole file is 8 bytes.
  EXPECT_EQ(ns.GetSize(), 4 + 2 * 2);  // rows of 2 bytes
  // Six bytes are fewer than the 8 the file needs, so the write must fail with the abort flag set.
  LimitedStream limited(6);
  n.SaveStreamAsFileType(limited, iffWBMP);
  EXPECT_TRUE(n.Aborting);

  // a large picture whose scaled copy cannot be had fails to save instead of writing an empty one
  TIEBitmap wide;
  ASSERT_TRUE(wide.Allocate(600, 300, ie1g));
  TImageryIO w(&wide);
  TIEMemoryStream ws;
  {
    // Both fallbacks are switched off so that the allocation limit alone decides; ScopedValue puts
    // all three globals back at the end of the block.
    tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 1000);  // the copy of 255 x 127 takes 4064 bytes
    w.SaveStreamAsFileType(ws, iffWBMP);
  }
  EXPECT_TRUE(w.Aborting);
}

TEST(PNMAndWBMP, MutatedFilesNeverCrash) {
  TIEBitmap colour, bw;
  MakePicture(colour, 23, 11);
  MakePicture(bw, 23, 11, 2);
  bw.SetPixelFormat(ie1g);
  struct Variant {
    TIEBitmap* bitmap;
    TIEFileFormatCode type;
    int bits, samples;
  };
  // The first four files are PNM and the fifth WBMP; the hand-made "P3" added below becomes the
  // sixth.
  const Variant variants[] = {{&colour, iffPXM, 8, 3}, {&colour, iffPXM, 16, 3}, {&colour, iffPXM, 8, 1},
                              {&bw, iffPXM, 1, 1}, {&bw, iffWBMP, 1, 1}};
  std::vector<std::vector<uint8_t>> files;
  for (const Variant& v : variants) {
    TImageryIO io(v.bitmap);
    io.Params.BitsPerSample = v.bits;
    io.Params.SamplesPerPixel = v.samples;
    // Each file is written with one comment line.
    io.Params.PXMComments = {"note"};
    TIEMemoryStream s;
    io.SaveStreamAsFileType(s, v.type);
    const uint8_t* p = static_cast<const uint8_t*>(s.Memory());
    files.emplace_back(p, p + s.GetSize());
  }
  // A plain "P3" of 4 x 2 pixels with maximum 9 needs 4 * 2 * 3 = 24 numbers, which the next line
  // appends.
  files.push_back(std::vector<uint8_t>({'P', '3', ' ', '4', ' ', '2', ' ', '9', ' '}));
  // The comma operator appends a digit (i % 10, never above the maximum 9) and then a separating
  // space.
  for (int i = 0; i < 24; ++i) files.back().push_back(uint8_t('0' + i % 10)), files.back().push_back(' ');
  for (size_t k = 0; k < files.size(); ++k)
    Mutate(files[k], 300, k < 4 || k == 5 ? iffPXM : iffWBMP);
}

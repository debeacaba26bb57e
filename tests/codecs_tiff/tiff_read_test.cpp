// TIFF reading against files tiffcp and netpbm wrote, decoded by tifftopnm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../codecs_misc/misc_util.h"
#include "../io/iotest_util.h"
#include "hostenv.h"
#include "imageryio.h"
#include "ieutils.h"
#include "ioparams.h"
#include "tifexif.h"
#include "tinytiff.h"
#include "vodevovur.h"

using namespace iotest;
using namespace misctest;

namespace {

void Load(TIEBitmap&, TImageryIO& io, const std::string& name) {
  io.LoadByContent(W(tq::WorkFile(name)));
}

// Our pixels against those of the PPM `ppm` made by tifftopnm (brought to 8 bits); `tolerance` for
// 16-bit samples, which netpbm rounds and we cut to the high byte.
void ExpectLikePPM(TIEBitmap& b, const std::string& ppm, int tolerance, const std::string& what) {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  ASSERT_TRUE(ReadPPM(tq::WorkFile(ppm), w, h, rgb)) << what;
  ASSERT_EQ(b.GetImageWidth(), w) << what;
  ASSERT_EQ(b.GetImageHeight(), h) << what;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TIERGB p = b.GetPixelRGB(x, y);
      const uint8_t* e = &rgb[(size_t(y) * w + x) * 3];
      if (std::abs(p.r - e[0]) > tolerance || std::abs(p.g - e[1]) > tolerance || std::abs(p.b - e[2]) > tolerance) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << int(p.r) << " " << int(p.g) << " "
                      << int(p.b) << ", tifftopnm says " << int(e[0]) << " " << int(e[1]) << " " << int(e[2]);
        return;
      }
    }
}

// The same against tifftopnm's decode of `tif`, made now.
void ExpectLikeTifftopnm(TIEBitmap& b, const std::string& tif, int tolerance, const std::string& what) {
  Host("tifftopnm " + tif + " 2>/dev/null | pamdepth 255 2>/dev/null | pamtopnm > " + tif + ".ppm");
  ExpectLikePPM(b, tif + ".ppm", tolerance, what);
}

// The host script by which tiffcp makes <prefix>_<i>.tif from `base` with each of the `count` option
// sets, and tifftopnm decodes each into <prefix>_<i>.tif.ppm; it prints "<prefix> <i>" for each set
// tiffcp took. Several go into one host run: a host command costs a process start under wine, more
// than the tools' work on these small pages.
std::string TiffcpScript(const std::string& base, const std::string& prefix, const char* const* variants, int count) {
  std::string script;
  for (int i = 0; i < count; ++i) {
    const std::string file = prefix + "_" + std::to_string(i) + ".tif";
    script += "rm -f " + file + " " + file + ".ppm; if tiffcp " + variants[i] + " " + base + " " + file +
              " 2>/dev/null; then echo " + prefix + " " + std::to_string(i) + "; tifftopnm " + file +
              " 2>/dev/null | pamdepth 255 2>/dev/null | pamtopnm > " + file + ".ppm; fi\n";
  }
  return script;
}

// Which of the `count` option sets tiffcp took for `prefix`, by the script's output `out`.
std::vector<bool> TiffcpTook(const std::string& out, const std::string& prefix, int count) {
  std::vector<bool> took(size_t(count), false);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    int i = -1;
    if (fields >> name >> i && name == prefix && i >= 0 && i < count) took[size_t(i)] = true;
  }
  return took;
}

class TIFFRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/tiffcp") != 0) GTEST_SKIP() << "needs wine with libtiff tools";
    IELibraryStaticInit();  // the fax decode trees
    started_ = true;
  }
  void TearDown() override {
    if (started_) IELibraryStaticFini();
  }
  bool started_ = false;
};

// Every source image through every compression and layout tiffcp makes.
TEST_F(TIFFRead, TiffcpVariantsDecodeLikeTifftopnm) {
  TIEBitmap pic;
  MakePicture(pic, 67, 45);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("src.ppm")));
  struct Source {
    const char* name;
    const char* make;  // from src.ppm to <name>.tif
    int tolerance;
  };
  const Source sources[] = {
      {"rgb", "pnmtotiff src.ppm", 0},
      {"grey", "ppmtopgm src.ppm | pnmtotiff", 0},
      {"grey16", "ppmtopgm src.ppm | pamdepth 65535 | pnmtotiff", 1},
      {"rgb16", "pamdepth 65535 src.ppm | pnmtotiff", 1},
      {"grey4", "ppmtopgm src.ppm | pamdepth 15 | pnmtotiff", 0},
      {"grey2", "ppmtopgm src.ppm | pamdepth 3 | pnmtotiff", 0},
      {"palette", "pnmquant 40 src.ppm | pnmtotiff", 0},
      {"palette4", "convert src.ppm -colors 12 -type Palette tif:-", 0},
      {"palette2", "convert src.ppm -colors 4 -type Palette -depth 2 tif:-", 0},
      {"palette1", "convert src.ppm -colors 2 -type Palette tif:-", 0},
      {"page", "ppmtopgm src.ppm | pgmtopbm | pnmtotiff", 0},
  };
  const char* variants[] = {
      "-c none", "-c lzw", "-c lzw:2", "-c zip", "-c zip:2", "-c packbits", "-c lzw -t -w 16 -l 32",
      "-c zip -p separate", "-c none -t -w 32 -l 16 -p separate", "-c lzw -r 5", "-c none -r 3 -B",
      "-c packbits -f lsb2msb", "-c lzw -f lsb2msb -B", "-c none -f lsb2msb"};
  const int count = int(sizeof variants / sizeof *variants);
  // every source and its variants in one host run; each source's making reports its exit code
  std::string script;
  for (const Source& s : sources) {
    const std::string base = std::string(s.name) + ".tif";
    script += "(" + std::string(s.make) + ") 2>/dev/null > " + base + "; echo made " + s.name + " $?\n" +
              TiffcpScript(base, s.name, variants, count);
  }
  std::string out;
  EXPECT_EQ(tq::RunHost(script, &out), 0) << out;
  for (const Source& s : sources) {
    EXPECT_NE(out.find(std::string("made ") + s.name + " 0\n"), std::string::npos) << "making " << s.name << ": " << s.make;
    const std::vector<bool> took = TiffcpTook(out, s.name, count);
    for (int v = 0; v < count; ++v) {
      const char* variant = variants[v];
      const std::string file = std::string(s.name) + "_" + std::to_string(v) + ".tif";
      // Layouts tiffcp refuses for a source (a predictor on 4-bit samples) are left out.
      if (!took[size_t(v)]) continue;
      TIEBitmap b;
      TImageryIO io(&b);
      Load(b, io, file);
      const std::string what = std::string(s.name) + " " + variant;
      ASSERT_FALSE(io.Aborting) << what;
      // tifftopnm misplaces the right edge tile of 16-bit tiled files (PIL agrees with the stripped
      // file there): those are held against the same image stripped and uncompressed.
      const bool tiled16 = s.tolerance && std::string(variant).find("-t") != std::string::npos;
      ExpectLikePPM(b, (tiled16 ? std::string(s.name) + "_0.tif" : file) + ".ppm", s.tolerance, what);
    }
  }
}

// The 1-bit page through the fax codings, in both fill orders and both photometric senses.
TEST_F(TIFFRead, FaxPagesDecodeLikeTifftopnm) {
  TIEBitmap pic;
  MakePicture(pic, 203, 61);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("fax.ppm")));
  Host("ppmtopgm fax.ppm | pgmtopbm | pnmtotiff > fax.tif 2>/dev/null && "
       "ppmtopgm fax.ppm | pgmtopbm | pnmtotiff -minisblack > faxmb.tif 2>/dev/null");
  const char* variants[] = {"-c g3:1d", "-c g3:2d", "-c g4", "-c g3:2d:fill", "-c g3:1d -f lsb2msb",
                            "-c g4 -f lsb2msb -r 7", "-c g3:2d -r 10", "-c g4 -t -w 64 -l 32"};
  const int count = int(sizeof variants / sizeof *variants);
  std::string out;
  EXPECT_EQ(tq::RunHost(TiffcpScript("fax.tif", "fax", variants, count) + TiffcpScript("faxmb.tif", "faxmb", variants, count),
                        &out), 0) << out;
  for (const char* base : {"fax.tif", "faxmb.tif"}) {
    const std::string prefix = base == std::string("fax.tif") ? "fax" : "faxmb";
    const std::vector<bool> took = TiffcpTook(out, prefix, count);
    for (int v = 0; v < count; ++v) {
      const char* variant = variants[v];
      const std::string file = prefix + "_" + std::to_string(v) + ".tif";
      const std::string what = std::string(base) + " " + variant;
      ASSERT_TRUE(took[size_t(v)]) << what;
      TIEBitmap b;
      TImageryIO io(&b);
      Load(b, io, file);
      ASSERT_FALSE(io.Aborting) << what;
      EXPECT_EQ(b.GetPixelFormat(), ie1g) << what;
      ExpectLikePPM(b, file + ".ppm", 0, what);
    }
  }
  // A G3 file made by the fax tools from netpbm's coder.
  Host("ppmtopgm fax.ppm | pgmtopbm | pbmtog3 > fax.g3 2>/dev/null && fax2tiff -M -1 -o fax2.tif fax.g3 >/dev/null 2>&1");
  TIEBitmap b;
  TImageryIO io(&b);
  Load(b, io, "fax2.tif");
  ASSERT_FALSE(io.Aborting);
  ExpectLikeTifftopnm(b, "fax2.tif", 0, "fax2tiff");
}

// Rows that switch to the literal-bit (uncompressed) mode of the fax codings: entry from the two-
// and the one-dimensional coding, the literal codes (up to four whites then a black, five whites)
// and the exit codes with 0 to 4 whites and the tag giving the next run's colour, at a row's start,
// after ordinary codes, twice in a row and one pixel before its end. No fax library writes the mode
// (libtiff refuses it), so fax_uncompressed.py writes it from the code tables; its twin without
// the mode, which tifftopnm reads, vouches for the script's run codes and for the picture meant.
TEST_F(TIFFRead, FaxUncompressedModeGivesThePictureMeant) {
  const std::string script = tq::UnixPath(tq::SourceDir() + "\\tests\\codecs_tiff\\fax_uncompressed.py");
  Host("rm -f unc_*.tif pic.txt && /usr/bin/python3 \"" + script + "\"");
  const std::vector<uint8_t> meant = FileBytes(tq::WorkFile("pic.txt"));
  for (const char* name : {"unc_g4", "unc_g3", "unc_g3_1d"}) {
    const std::string plain = std::string(name) + "_plain.tif";
    TIEBitmap twin;
    TImageryIO twinIO(&twin);
    Load(twin, twinIO, plain);
    ASSERT_FALSE(twinIO.Aborting) << plain;
    ExpectLikeTifftopnm(twin, plain, 0, plain);

    TIEBitmap b;
    TImageryIO io(&b);
    Load(b, io, std::string(name) + ".tif");
    ASSERT_FALSE(io.Aborting) << name;
    ASSERT_EQ(b.GetImageWidth(), 40) << name;
    ASSERT_EQ(b.GetImageHeight(), 14) << name;
    ASSERT_EQ(meant.size(), size_t(41 * 14)) << name;
    for (int y = 0; y < 14; ++y) {
      std::string got;
      for (int x = 0; x < 40; ++x) got += b.GetPixelRGB(x, y).r == 0 ? '1' : '0';
      EXPECT_EQ(got, std::string(meant.begin() + y * 41, meant.begin() + y * 41 + 40)) << name << " row " << y;
    }
  }
}

// The script by which PIL writes the pixels of each file named on its command line, with the mode
// after it (<file> <mode> ...), to <file>.raw: CMYK ink bytes, or RGBA / LA with straight alpha. All
// files in one start of python; a file PIL cannot read is named and gets no .raw file.
const char kPILPixels[] =
    "import sys\n"
    "from PIL import Image\n"
    "for tif, mode in zip(sys.argv[1::2], sys.argv[2::2]):\n"
    "    try:\n"
    "        open(tif + '.raw', 'wb').write(Image.open(tif).convert(mode).tobytes())\n"
    "    except Exception as e:\n"
    "        print(tif, type(e).__name__, e)\n";

// CMYK kept as ink (inverted) in ieCMYK, and alpha (straight or premultiplied) into the alpha
// channel, against PIL, through the layouts tiffcp makes.
TEST_F(TIFFRead, CMYKAndAlphaLikePIL) {
  if (tq::RunHost("test -x /usr/bin/convert && /usr/bin/python3 -c 'import PIL'") != 0)
    GTEST_SKIP() << "needs ImageMagick and PIL";
  TIEBitmap pic;
  MakePicture(pic, 53, 37);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("ca.ppm")));
  struct Source {
    const char* name;
    const char* make;  // from ca.ppm to <name>.tif
    const char* mode;  // PIL mode to compare in
    int channels;      // colour channels compared
  };
  const Source sources[] = {
      {"cmyk", "convert ca.ppm -colorspace CMYK -depth 8 cmyk.tif", "CMYK", 4},
      {"cmyk16", "convert ca.ppm -colorspace CMYK -depth 16 cmyk16.tif", "CMYK", 4},
      {"rgba", "convert ca.ppm -depth 8 -alpha set -channel A -fx 'i/w' +channel rgba.tif", "RGBA", 3},
      {"rgbpa", "convert ca.ppm -depth 8 -alpha set -channel A -fx 'j/h' +channel -define tiff:alpha=associated rgbpa.tif",
       "RGBA", 3},
      {"greya", "convert ca.ppm -colorspace Gray -depth 8 -alpha set -channel A -fx 'i/w' +channel greya.tif", "LA", 1},
  };
  const char* variants[] = {"-c none", "-c lzw:2", "-c zip -p separate", "-c packbits -t -w 16 -l 16", "-c lzw -B"};
  // PIL reads planar grey with alpha as fully transparent; tiffcp changes the planes of 8-bit samples
  // only, and PIL opens no big-endian 16-bit CMYK.
  auto taken = [](const Source& src, const char* variant) {
    const bool wide = std::string(src.name) == "cmyk16";
    if ((src.channels == 1 || wide) && std::string(variant).find("separate") != std::string::npos) return false;
    return !(wide && std::string(variant).find("-B") != std::string::npos);
  };
  // every source, its tiffcp copies and PIL's pixels of them in one host run (a host command costs a
  // process start under wine, more than the tools' work on these small pages); each command's exit
  // code is printed after its name
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("pilpixels.py"), kPILPixels, sizeof kPILPixels - 1));
  std::string script, pil = "/usr/bin/python3 pilpixels.py";
  for (const Source& src : sources) {
    script += std::string(src.make) + " 2>/dev/null; echo make " + src.name + " $?\n";
    int v = 0;
    for (const char* variant : variants) {
      const std::string file = std::string(src.name) + "_" + std::to_string(v++) + ".tif";
      if (!taken(src, variant)) continue;
      script += "rm -f " + file + ".raw; tiffcp " + variant + " " + src.name + ".tif " + file + " 2>/dev/null; echo tiffcp " +
                file + " $?\n";
      pil += " " + file + " " + src.mode;
    }
  }
  std::string out;
  ASSERT_EQ(tq::RunHost(script + pil, &out), 0) << out;
  for (const Source& src : sources) {
    EXPECT_NE(out.find(std::string("make ") + src.name + " 0\n"), std::string::npos) << src.make << "\n" << out;
    int v = 0;
    for (const char* variant : variants) {
      const std::string file = std::string(src.name) + "_" + std::to_string(v++) + ".tif";
      const std::string what = std::string(src.name) + " " + variant;
      if (!taken(src, variant)) continue;
      ASSERT_NE(out.find("tiffcp " + file + " 0\n"), std::string::npos) << what << "\n" << out;
      const std::vector<uint8_t> ref = FileBytes(tq::WorkFile(file + ".raw"));
      const bool isCMYK = src.channels == 4;
      const int stride = isCMYK ? 4 : src.channels + 1;
      ASSERT_EQ(ref.size(), size_t(53 * 37 * stride)) << what << "\n" << out;
      TIEBitmap b;
      TImageryIO io(&b);
      io.Params.IsNativePixelFormat = isCMYK;
      Load(b, io, file);
      ASSERT_FALSE(io.Aborting) << what;
      ASSERT_EQ(b.GetImageWidth(), 53) << what;
      ASSERT_EQ(b.GetPixelFormat(), isCMYK ? ieCMYK : ie24RGB) << what;  // grey with alpha too
      ASSERT_EQ(b.AlphaPresent(), !isCMYK) << what;
      int bad = 0;
      for (int y = 0; y < 37 && !bad; ++y)
        for (int x = 0; x < 53 && !bad; ++x) {
          const uint8_t* e = &ref[(size_t(y) * 53 + x) * stride];
          if (isCMYK) {
            for (int k = 0; k < 4; ++k)
              if (b.GetRowAddress(y)[4 * x + k] != 255 - e[k]) bad = 1;
          } else {
            const int a = b.GetAlphaChannel()->GetRowAddress(y)[x];
            if (a != e[src.channels]) bad = 1;
            // Premultiplied colours come back only as exactly as the alpha allows.
            const TIERGB p = b.GetPixelRGB(x, y);
            const int got[3] = {p.r, p.g, p.b};
            if (a >= 32)
              for (int k = 0; k < src.channels; ++k)
                if (std::abs(got[k] - e[k]) > 255 / a + 1) bad = 1;
          }
          if (bad) ADD_FAILURE() << what << ": pixel " << x << "," << y << " differs from PIL";
        }
    }
  }
  // Without the native format CMYK arrives as RGB.
  TIEBitmap b;
  TImageryIO io(&b);
  Load(b, io, "cmyk_1.tif");
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(b.GetPixelFormat(), ie24RGB);
}

TEST_F(TIFFRead, PagesAndResolution) {
  Host("pbmmake -gray 20 10 > p1.pbm && pbmmake -black 30 12 > p2.pbm && pnmtotiff p1.pbm > a.tif 2>/dev/null && "
       "pnmtotiff p2.pbm > b.tif 2>/dev/null && tiffcp a.tif b.tif two.tif && "
       "tiffset -d 1 -s 296 3 two.tif && tiffset -d 1 -s 282 118.11 two.tif && tiffset -d 1 -s 283 118.11 two.tif");
  TIEBitmap b;
  TImageryIO io(&b);
  io.Params.TIFFImageIndex = 1;
  Load(b, io, "two.tif");
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.ImageCount, 2);
  EXPECT_EQ(b.GetImageWidth(), 30);
  EXPECT_EQ(io.Params.DpiX, 300);
  ExpectLikeTifftopnm(b, "b.tif", 0, "page 2");
  // Past the last page: nothing read, nothing wrong.
  io.Params.TIFFImageIndex = 2;
  Load(b, io, "two.tif");
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.ImageCount, 2);
  EXPECT_EQ(b.GetImageWidth(), 30);
  // Resolution unit 1 (none) takes the resolution as it stands.
  Host("tiffset -d 0 -s 296 1 two.tif && tiffset -d 0 -s 282 72.4 two.tif");
  io.Params.TIFFImageIndex = 0;
  Load(b, io, "two.tif");
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.DpiX, 72);
  // Halves round to the even neighbour.
  Host("tiffset -d 0 -s 282 72.5 two.tif && tiffset -d 0 -s 283 73.5 two.tif");
  Load(b, io, "two.tif");
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.DpiX, 72);
  EXPECT_EQ(io.Params.DpiY, 74);
}

// Two directories pointing at each other: the chain ends, both pages are counted.
// LZW strips go through the coder the parameter object holds, the process-wide one by default; without
// a coder the page is refused.
int g_lzwCalls = 0;
uint8_t* CountingLZW(const uint8_t* source, int64_t length, int count, TIETIFFLZWDecoderState*& state, int fill) {
  ++g_lzwCalls;
  return IETIFFLZWDecompress(source, length, count, state, fill);
}

TEST_F(TIFFRead, LZWThroughTheParametersCoder) {
  TIEBitmap pic;
  MakePicture(pic, 30, 20);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("lzwsrc.ppm")));
  Host("pnmtotiff lzwsrc.ppm > lzwsrc.tif 2>/dev/null && tiffcp -c lzw lzwsrc.tif lzw.tif");
  const TIETIFFLZWDecompressor saved = IEGlobalTIFFLZWDecompressor;
  for (TIETIFFLZWDecompressor coder : {TIETIFFLZWDecompressor(CountingLZW), TIETIFFLZWDecompressor(nullptr)}) {
    IEGlobalTIFFLZWDecompressor = coder;
    g_lzwCalls = 0;
    TIEBitmap b;
    TImageryIO io(&b);
    Load(b, io, "lzw.tif");
    if (coder) {
      EXPECT_FALSE(io.Aborting);
      EXPECT_GT(g_lzwCalls, 0);
      ExpectLikeTifftopnm(b, "lzw.tif", 0, "counting coder");
    } else {
      EXPECT_TRUE(io.Aborting);
    }
  }
  IEGlobalTIFFLZWDecompressor = saved;
}

TEST_F(TIFFRead, LoopingChainEnds) {
  Host("pbmmake -gray 8 8 | pnmtotiff > l1.tif 2>/dev/null && tiffcp l1.tif l1.tif loop.tif");
  std::vector<uint8_t> f = FileBytes(tq::WorkFile("loop.tif"));
  ASSERT_EQ(f[0], 'I');
  auto u32 = [&](size_t o) { return uint32_t(f[o]) | f[o + 1] << 8 | f[o + 2] << 16 | uint32_t(f[o + 3]) << 24; };
  const uint32_t first = u32(4);
  const uint32_t second = u32(first + 2 + (f[first] | f[first + 1] << 8) * 12);
  ASSERT_NE(second, 0u);
  const size_t nextOfSecond = second + 2 + (f[second] | f[second + 1] << 8) * 12;
  for (int k = 0; k < 4; ++k) f[nextOfSecond + k] = uint8_t(first >> (8 * k));
  TIEMemStream m(f.data(), int64_t(f.size()));
  TIEBitmap b;
  TImageryIO io(&b);
  io.LoadStreamAsFileType(m, iffTIFF);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.ImageCount, 2);
}

TEST_F(TIFFRead, MutatedFilesFailCleanly) {
  TIEBitmap pic;
  MakePicture(pic, 40, 30);
  ASSERT_TRUE(WritePPM(pic, tq::WorkFile("m.ppm")));
  Host("pnmtotiff m.ppm > m.tif 2>/dev/null");
  Host("ppmtopgm m.ppm | pgmtopbm | pnmtotiff > mb.tif 2>/dev/null");
  for (const char* c : {"g3:1d", "g3:2d", "g4"}) {
    const std::string out = std::string("mb_") + c + ".tif";
    Host(std::string("tiffcp -c ") + c + " mb.tif " + out);
    Mutate(FileBytes(tq::WorkFile(out)), 300, iffTIFF);
  }
  for (const char* c : {"none", "lzw:2", "zip", "packbits"}) {
    const std::string out = std::string("m_") + c + ".tif";
    Host(std::string("tiffcp -c ") + c + " -t -w 16 -l 16 m.tif " + out);
    Mutate(FileBytes(tq::WorkFile(out)), 300, iffTIFF);
  }
}

// The camera metadata of a TIFF-structured file (as the imaging component reader takes it) comes with
// an empty EXIF thumbnail: one left from the file read before does not pass for this file's.
TEST_F(TIFFRead, CameraMetadataOfATIFFStructureLeavesNoThumbnail) {
  if (!ToolsPresent() || tq::RunHost("test -x /usr/bin/tiffset") != 0) GTEST_SKIP() << "host tools";
  Host("ppmmake blue 8 6 | pnmtotiff > cam.tif 2>/dev/null && tiffset -s 271 Tevarnic cam.tif");
  const std::vector<uint8_t> file = FileBytes(tq::WorkFile("cam.tif"));
  TIOParamsVals p(nullptr);
  p.ExifThumbnail = std::make_shared<TIEBitmap>(10, 10, ie24RGB);
  ASSERT_TRUE(IELoadExifFromTIFFData(file.data(), file.size(), p));
  EXPECT_EQ(p.ExifMake, "Tevarnic");
  ASSERT_TRUE(p.ExifThumbnail);
  EXPECT_TRUE(p.ExifThumbnail->IsEmpty());
}

// A maker note (tag 37500) in a page's EXIF block is read as PIL reads its bytes and entries; a save
// writes it back where PIL finds the same entries.
TEST_F(TIFFRead, MakerNoteOfTheExifBlock) {
  if (tq::RunHost("/usr/bin/python3 -c 'import PIL'") != 0) GTEST_SKIP() << "needs PIL";
  auto le = [](std::vector<uint8_t>& v, uint32_t x, int n) {
    for (int k = 0; k < n; ++k) v.push_back(uint8_t(x >> (8 * k)));
  };
  // two entries, a SHORT 7 and an ASCII "abc", their values inline
  std::vector<uint8_t> note;
  le(note, 2, 2);
  le(note, 1, 2), le(note, 3, 2), le(note, 1, 4), le(note, 7, 4);
  le(note, 2, 2), le(note, 2, 2), le(note, 4, 4), note.insert(note.end(), {'a', 'b', 'c', 0});
  le(note, 0, 4);
  tifftest::TinyTiff t;
  t.Block(note);
  const uint32_t exif = t.Dir({{37500, 7, std::vector<uint32_t>(note.begin(), note.end())}});
  const uint32_t pixels = t.Block(std::vector<uint8_t>(4 * 3 * 3, 90));
  std::vector<tifftest::TinyTiff::Entry> tags = tifftest::ImageTags(4, 3, 3, 2, pixels, 36);
  tags.push_back({34665, 4, {exif}});
  t.First(t.Dir(tags));
  ASSERT_TRUE(t.Save("note.tif"));
  // PIL's reading of the note: each entry's tag, count and value
  const std::string pil =
      "/usr/bin/python3 -c \"import struct, sys\n"
      "from PIL import Image\n"
      "n = Image.open(sys.argv[1]).getexif().get_ifd(0x8769)[37500]\n"
      "out = []\n"
      "for i in range(struct.unpack('<H', n[:2])[0]):\n"
      "  tag, typ, cnt = struct.unpack('<HHI', n[2 + 12 * i:10 + 12 * i])\n"
      "  v = n[10 + 12 * i:10 + 12 * i + 4]\n"
      "  out.append('%d %d %s' % (tag, cnt, v[:3].decode() if typ == 2 else struct.unpack('<I', v)[0]))\n"
      "open(sys.argv[2], 'w').write(' | '.join(out))\" ";
  Host(pil + "note.tif note.txt");
  const std::vector<uint8_t> said = FileBytes(tq::WorkFile("note.txt"));
  ASSERT_EQ(std::string(said.begin(), said.end()), "1 1 7 | 2 4 abc");
  TIEBitmap b;
  TImageryIO io(&b);
  io.LoadByContent(W(tq::WorkFile("note.tif")));
  ASSERT_FALSE(io.Aborting);
  TIETagsHandler& read = io.Params.ExifMakerNote;
  ASSERT_EQ(read.EntriesCount(), 2);
  EXPECT_EQ(read.Entry(0).Tag, 1);
  EXPECT_EQ(read.Entry(0).Value, 7u);
  EXPECT_EQ(read.Entry(1).Tag, 2);
  EXPECT_EQ(read.Entry(1).Count, 4u);
  io.SaveTIFFFile(W(tq::WorkFile("note_back.tif")));
  ASSERT_FALSE(io.Aborting);
  Host(pil + "note_back.tif note_back.txt");
  const std::vector<uint8_t> back = FileBytes(tq::WorkFile("note_back.txt"));
  EXPECT_EQ(std::string(back.begin(), back.end()), "1 1 7 | 2 4 abc");
}


// A maker note whose entries' values (of 8 bytes and more) lie in the file behind the note's own
// bytes, at offsets from the file's start as its entries say, keeps them: PIL and we read the same
// values, before and after a save (which puts them inside the note).
TEST_F(TIFFRead, MakerNoteValuesBehindItsDirectory) {
  if (tq::RunHost("/usr/bin/python3 -c 'import PIL'") != 0) GTEST_SKIP() << "needs PIL";
  auto le = [](std::vector<uint8_t>& v, uint32_t x, int n) {
    for (int k = 0; k < n; ++k) v.push_back(uint8_t(x >> (8 * k)));
  };
  tifftest::TinyTiff t;
  t.Block({0, 0, 0, 0});  // the note does not start right after the header
  // Dir() puts the note's bytes as the next block, at the even position that follows
  const uint32_t at = uint32_t(t.Bytes().size() + (t.Bytes().size() & 1));
  // a RATIONAL 3/4 and an ASCII "abcdefghi" behind the two entries and the next-directory link
  std::vector<uint8_t> note;
  le(note, 2, 2);
  le(note, 1, 2), le(note, 5, 2), le(note, 1, 4), le(note, at + 30, 4);
  le(note, 2, 2), le(note, 2, 2), le(note, 10, 4), le(note, at + 38, 4);
  le(note, 0, 4);
  le(note, 3, 4), le(note, 4, 4);
  for (const char c : std::string("abcdefghi")) note.push_back(uint8_t(c));
  note.push_back(0);
  const uint32_t exif = t.Dir({{37500, 7, std::vector<uint32_t>(note.begin(), note.end())}});
  const uint32_t pixels = t.Block(std::vector<uint8_t>(4 * 3 * 3, 90));
  std::vector<tifftest::TinyTiff::Entry> tags = tifftest::ImageTags(4, 3, 3, 2, pixels, 36);
  tags.push_back({34665, 4, {exif}});
  t.First(t.Dir(tags));
  std::vector<uint8_t> file = t.Bytes();
  ASSERT_EQ(file[at + 30], 3) << "the note is not where the test put its offsets";
  ASSERT_EQ(IEReadU32LE(&file[exif + 6]), uint32_t(note.size()));
  IEWriteU32LE(&file[exif + 6], 30);  // the note's bytes end with its directory
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("note_behind.tif"), file.data(), file.size()));
  // PIL's reading: the note's entries, each value taken from the file at its offset
  const std::string pil =
      "/usr/bin/python3 -c \"import struct, sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "n = im.getexif().get_ifd(0x8769)[37500]\n"
      "f = open(sys.argv[1], 'rb').read()\n"
      "out = []\n"
      "for i in range(struct.unpack('<H', n[:2])[0]):\n"
      "  tag, typ, cnt, off = struct.unpack('<HHII', n[2 + 12 * i:14 + 12 * i])\n"
      "  v = f[off:off + cnt * (8 if typ == 5 else 1)]\n"
      "  out.append('%d %d %s' % (tag, cnt, v.rstrip(b'\\\\0').decode() if typ == 2 else '%d/%d' % struct.unpack('<II', v)))\n"
      "open(sys.argv[2], 'w').write(' | '.join(out))\" ";
  Host(pil + "note_behind.tif note_behind.txt");
  const std::vector<uint8_t> said = FileBytes(tq::WorkFile("note_behind.txt"));
  ASSERT_EQ(std::string(said.begin(), said.end()), "1 1 3/4 | 2 10 abcdefghi");
  TIEBitmap b;
  TImageryIO io(&b);
  io.LoadByContent(W(tq::WorkFile("note_behind.tif")));
  ASSERT_FALSE(io.Aborting);
  const TIETagsHandler& read = io.Params.ExifMakerNote;
  ASSERT_EQ(read.EntriesCount(), 2);
  const uint8_t* m = static_cast<const uint8_t*>(read.InternalStream().Memory());
  ASSERT_EQ(read.Entry(0).Count, 1u);
  ASSERT_LE(read.Entry(0).Value + 8, uint64_t(read.InternalStream().Size()));
  EXPECT_EQ(IEReadU32LE(m + read.Entry(0).Value), 3u);
  EXPECT_EQ(IEReadU32LE(m + read.Entry(0).Value + 4), 4u);
  ASSERT_EQ(read.Entry(1).Count, 10u);
  ASSERT_LE(read.Entry(1).Value + 10, uint64_t(read.InternalStream().Size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + read.Entry(1).Value)), "abcdefghi");
  io.SaveTIFFFile(W(tq::WorkFile("note_behind_back.tif")));
  ASSERT_FALSE(io.Aborting);
  Host(pil + "note_behind_back.tif note_behind_back.txt");
  const std::vector<uint8_t> back = FileBytes(tq::WorkFile("note_behind_back.txt"));
  EXPECT_EQ(std::string(back.begin(), back.end()), "1 1 3/4 | 2 10 abcdefghi");
}

}  // namespace

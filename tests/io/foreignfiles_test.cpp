// Files in the layouts other programs write and other readers accept, loaded by content and compared
// pixel for pixel with what PIL or ImageMagick read from them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hostenv.h"
#include "imageryio.h"
#include "iotest_util.h"

using namespace iotest;

namespace {

struct TReference {
  std::string reader;  // "pil" or "im"
  int width = 0, height = 0;
};

// The files of tools/foreign_fixtures.py, made once in the folder "foreign", by name.
const std::map<std::string, TReference>& ForeignFiles() {
  static std::map<std::string, TReference> files;
  static bool made = false;
  if (!made) {
    made = true;
    std::string out;
    EXPECT_EQ(tq::RunHost("rm -rf foreign && mkdir foreign && cd foreign && "
                          "/usr/bin/python3 \"$TQ_SOURCE_DIR/tests/io/tools/foreign_fixtures.py\"",
                          &out),
              0)
        << out;
    std::istringstream in(out);
    std::string name;
    TReference r;
    while (in >> name >> r.reader >> r.width >> r.height) files[name] = r;
  }
  return files;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

TEST(ForeignFiles, ReadAsTheReferenceReadersDo) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools unreachable";
  struct Case {
    const char* file;
    const char* what;
  };
  const Case kCases[] = {
      {"jfif_under_rgb.tif", "JPEG in TIFF: a JFIF stream under Photometric RGB keeps its samples"},
      {"rgb_under_ycbcr.tif", "JPEG in TIFF: an RGB-coded stream under Photometric YCbCr converts"},
      {"bitfields_xbgr.bmp", "32-bit bit fields X, B, G, R"},
      {"bitfields_alpha.bmp", "32-bit bit fields with an alpha mask, channels in no usual order"},
      {"mask1bit.ico", "1-bit icon with its AND mask"},
      {"mask8bit.ico", "8-bit icon with its AND mask"},
      {"mask1bit.cur", "1-bit cursor with its AND mask"},
      {"mask8bit.cur", "8-bit cursor with its AND mask"},
      {"other_size.ico", "icon whose directory names another size than its picture's"},
      {"grey_alpha.tga", "Targa grey and alpha, 16 bits"},
      {"grey_alpha_rle.tga", "Targa grey and alpha, 16 bits, run-length coded"},
      {"rgb555.bmp", "16-bit BMP 5-5-5 up to full white"},
      {"rgb565.bmp", "16-bit BMP 5-6-5 up to full white"},
      {"inverted1.bmp", "1-bit BMP whose palette is white, black"},
      {"palette124.bmp", "8-bit BMP whose palette follows a 124-byte header"},
      {"topdown_alpha.bmp", "32-bit top-down BMP with alpha under a 108-byte header"},
      {"rgb555.tga", "16-bit Targa up to full white"},
      {"map555.tga", "Targa colour map of 16-bit entries up to full white"},
      {"code_size_11.gif", "GIF of LZW code size 11"},
      {"ojpeg_no_samples.tif", "old-style JPEG TIFF without SamplesPerPixel"},
      {"ojpeg_no_photometric.tif", "old-style JPEG TIFF without SamplesPerPixel and Photometric"},
  };
  const std::map<std::string, TReference>& files = ForeignFiles();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    const auto ref = files.find(c.file);
    ASSERT_NE(ref, files.end());
    TIEBitmap b;
    TImageryIO io(&b);
    io.Params.BMPHandleTransparency = true;  // bitmaps bring their alpha only when asked
    io.LoadByContent(Wide(tq::WorkFile("foreign\\" + std::string(c.file))));
    EXPECT_FALSE(io.Aborting);
    if (io.Aborting) continue;
    ASSERT_EQ(b.GetImageWidth(), ref->second.width);
    ASSERT_EQ(b.GetImageHeight(), ref->second.height);
    std::vector<unsigned char> rgba;
    ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("foreign\\" + std::string(c.file) + ".rgba"), rgba));
    ASSERT_EQ(rgba.size(), size_t(b.GetImageWidth()) * b.GetImageHeight() * 4);
    int wrong = 0;
    std::ostringstream first;
    for (int y = 0; y < b.GetImageHeight(); ++y)
      for (int x = 0; x < b.GetImageWidth(); ++x) {
        const unsigned char* e = &rgba[(size_t(y) * b.GetImageWidth() + x) * 4];
        const TIERGB p = b.GetPixelRGB(x, y);
        const int a = b.AlphaPresent() ? b.GetAlphaAt(x, y) : 255;
        // the colour under a fully transparent pixel means nothing (icons put their background there)
        if (a != e[3] || (a != 0 && (p.r != e[0] || p.g != e[1] || p.b != e[2]))) {
          if (wrong++ == 0)
            first << "pixel " << x << "," << y << " is " << int(p.r) << " " << int(p.g) << " " << int(p.b) << " alpha "
                  << a << ", " << ref->second.reader << " reads " << int(e[0]) << " " << int(e[1]) << " " << int(e[2])
                  << " alpha " << int(e[3]);
        }
      }
    EXPECT_EQ(wrong, 0) << first.str();
  }
}

// Beyond their pixels: a 1-bit file whose palette is white, black stays a 1-bit picture (its bits
// turned round), and a header of a size this library does not write reports version 0 and still
// finds the palette that follows it.
TEST(ForeignFiles, BitmapLayoutsKeepTheirDepthAndPalette) {
  if (!ToolsPresent()) GTEST_SKIP() << "host tools unreachable";
  ForeignFiles();
  TIEBitmap b;
  TImageryIO io(&b);
  io.Params.IsNativePixelFormat = true;
  io.LoadByContent(Wide(tq::WorkFile("foreign\\inverted1.bmp")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(b.GetPixelFormat(), ie1g);
  EXPECT_EQ(io.Params.BMPVersion, 1);
  io.LoadByContent(Wide(tq::WorkFile("foreign\\palette124.bmp")));
  ASSERT_FALSE(io.Aborting);
  EXPECT_EQ(io.Params.BMPVersion, 0);
  ASSERT_EQ(io.Params.ColorMapCount, 16);
  EXPECT_EQ(b.GetPixelFormat(), ie8p);
  for (int i = 0; i < 16; ++i) {
    const TIERGB c = io.Params.ColorMap[size_t(i)];
    EXPECT_EQ(c.r, (i * 17) & 255) << i;
    EXPECT_EQ(c.g, (255 - i * 13) & 255) << i;
    EXPECT_EQ(c.b, (i * 71) & 255) << i;
  }
}

// Hue-saturation-lightness (against Python's colorsys), grey, inversion and channel reordering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hostenv.h"
#include "iebitmap.h"
#include "iecolorconv.h"
#include "ieplatformbitmap.h"

namespace {

// Python writes, per line, a packed colour with its (h, s, l) and a random (h, s, l) with the bytes
// colorsys gives for it (rounded as Python's round does: halves to even).
const char kHslScript[] = R"PY(
import colorsys, random
random.seed(7)
cases = [0xFF0000, 0x0000FF, 0x00FF00, 0x808080, 0, 0xFFFFFF, 0x123456, 0xFEFF01]
cases += [random.randrange(1 << 24) for _ in range(400)]
for c in cases:
    r, g, b = (c >> 16) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0
    h, l, s = colorsys.rgb_to_hls(r, g, b)
    H, S, L = random.random(), random.random(), random.random()
    if random.random() < 0.1: S = 0.0
    R, G, B = colorsys.hls_to_rgb(H, L, S)
    print(c, repr(h), repr(s), repr(l), repr(H), repr(S), repr(L), round(R * 255), round(G * 255), round(B * 255))
)PY";

TEST(ColorConv, HslMatchesColorsys) {
  // The script goes to a file, and each output line is parsed back into ten numbers.
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("hsl.py"), kHslScript, sizeof kHslScript - 1));
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 hsl.py", &out), 0) << out;
  std::istringstream in(out);
  int lines = 0;
  uint32_t c;
  double h, s, l, H, S, L;
  int R, G, B;
  // Parsing stops at the first line that does not parse. The line count below then catches short
  // or broken output.
  while (in >> c >> h >> s >> l >> H >> S >> L >> R >> G >> B) {
    ++lines;
    double hh, ss, ll;
    // colorsys.rgb_to_hls returns h, l, s, but the script prints h, s, l, so the values read here
    // line up with the h, s, l arguments.
    IERGBToHSL(hh, ss, ll, c);
    EXPECT_NEAR(hh, h, 1e-9) << std::hex << c;
    EXPECT_NEAR(ss, s, 1e-9) << std::hex << c;
    EXPECT_NEAR(ll, l, 1e-9) << std::hex << c;
    TIERGB rgb;
    IEHSLToRGB(rgb, H, S, L);
    // The same rounding in both, but the two formulas may differ in the last bit of a product.
    EXPECT_NEAR(rgb.r, R, 1) << H << " " << S << " " << L;
    EXPECT_NEAR(rgb.g, G, 1);
    EXPECT_NEAR(rgb.b, B, 1);
  }
  // 408 lines: 8 fixed colours plus 400 random ones.
  EXPECT_EQ(lines, 408);
  TIERGB rgb;
  // With saturation 0 every channel is L x 255. Here that is 63.75, which must round up to 64.
  IEHSLToRGB(rgb, 0.5, 0, 0.25);  // 63.75
  EXPECT_EQ(rgb.r, 64);
  EXPECT_EQ(rgb.b, 64);
}

TEST(ColorConv, GrayRectIsClippedAndWeighted) {
  TIEBitmap bmp(4, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) bmp.SetRGB(x, y, TIERGB{0, 0, 255});
  std::vector<int> progress;
  // The rectangle x 1..100, y -5..2 is clipped to columns 1 to 3 and rows 0 and 1. Two rows are
  // converted, and two progress values are reported.
  IEConvertToGrayRect(&bmp, 1, -5, 100, 2, nullptr, [&](void*, int p) { progress.push_back(p); });
  EXPECT_EQ(bmp.GetRGB(0, 0).r, 255);  // left of the rectangle
  EXPECT_EQ(bmp.GetRGB(1, 0).r, 53);   // 255 x 21 div 100
  EXPECT_EQ(bmp.GetRGB(1, 0).b, 53);
  EXPECT_EQ(bmp.GetRGB(3, 1).g, 53);
  EXPECT_EQ(bmp.GetRGB(3, 2).r, 255);  // y2 exclusive
  EXPECT_EQ(progress, (std::vector<int>{40, 80}));
}

TEST(ColorConv, InvertBitmapBitsCoversEveryRow) {
  // A 10-pixel 1-bit row takes two bytes. The second byte holds pixels 8 and 9 plus padding, and
  // the test expects it inverted whole as well.
  TIEBitmap bmp(10, 3, ie1g);
  bmp.Fill(0);
  bmp.SetByte(0, 2, 0x0F);
  IEInvertBitmapBits(&bmp);
  EXPECT_EQ(bmp.GetRowAddress(0)[0], 0xFF);
  EXPECT_EQ(bmp.GetRowAddress(0)[1], 0xFF);
  // Row 2 is checked so that the last row is known to be inverted too.
  EXPECT_EQ(bmp.GetRowAddress(2)[0], 0xF0);
}

TEST(ColorConv, ReorderChannels) {
  struct Case {
    const char* spec;
    bool ok;
    TIERGB want;  // from (b 1, g 2, r 3)
  };
  // The first letter of the spec fills the blue byte, then green, then red. For example, "RGB"
  // puts source red (3) into blue. Lowercase letters work, and '0' writes zero. A spec of the
  // wrong length or with an unknown letter returns false and leaves every pixel as it was.
  const Case kCases[] = {
      {"RGB", true, {3, 2, 1}}, {"rgb", true, {3, 2, 1}}, {"BG0", true, {1, 2, 0}}, {"BGR", true, {1, 2, 3}},
      {"GGG", true, {2, 2, 2}}, {"RG", false, {1, 2, 3}}, {"", false, {1, 2, 3}},   {"RGX", false, {1, 2, 3}},
  };
  for (const Case& c : kCases) {
    TIEBitmap bmp(3, 2, ie24RGB);
    // The same spec is applied to 48-bit pixels holding 1000 times the 8-bit values, so one
    // expectation covers both formats.
    TIEBitmap b48(3, 2, ieRGB48);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        bmp.SetRGB(x, y, TIERGB{1, 2, 3});
        b48.SetRGB48(x, y, TIERGB48{3000, 2000, 1000});
      }
    EXPECT_EQ(IEReorderChannels(&bmp, c.spec, nullptr, nullptr), c.ok) << c.spec;
    EXPECT_EQ(IEReorderChannels(&b48, c.spec, nullptr, nullptr), c.ok) << c.spec;
    TIERGB p = bmp.GetRGB(2, 1);
    EXPECT_EQ(p.b, c.want.b) << c.spec;
    EXPECT_EQ(p.g, c.want.g) << c.spec;
    EXPECT_EQ(p.r, c.want.r) << c.spec;
    TIERGB48 q = b48.GetRGB48(2, 1);
    EXPECT_EQ(q.b, c.want.b * 1000) << c.spec;
    EXPECT_EQ(q.g, c.want.g * 1000) << c.spec;
    EXPECT_EQ(q.r, c.want.r * 1000) << c.spec;
  }
  TIEBitmap grey(2, 2, ie8g);
  // An 8-bit grey bitmap has no channels to reorder, so it is refused.
  EXPECT_FALSE(IEReorderChannels(&grey, "RGB", nullptr, nullptr));
}

TEST(ColorConv, Expand1BitIgnoresThePalette) {
  TIEDIBSectionBitmap src, dst;
  ASSERT_TRUE(src.SetPixelFormat(iepf1bit));
  ASSERT_TRUE(src.SetSize(11, 2));
  // The colour table maps index 0 to white and index 1 to black. The expectations below show set
  // bits becoming white anyway.
  RGBQUAD inverted[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
  src.SetColorTable(inverted, 2);
  src.ScanLine(0)[0] = 0x80;
  // 0x20 is the third bit of byte 1, which is pixel 8 + 2 = 10. In the 24-bit row that pixel
  // starts at byte 30.
  src.ScanLine(0)[1] = 0x20;  // pixel 10
  src.ScanLine(1)[0] = 0x00;
  src.ScanLine(1)[1] = 0x00;
  ASSERT_TRUE(IEExpand1BitTBitmapTo24(&src, &dst, nullptr, nullptr));
  ASSERT_EQ(dst.GetWidth(), 11);
  ASSERT_EQ(dst.GetPixelFormat(), iepf24bit);
  EXPECT_EQ(dst.ScanLine(0)[0], 255);
  EXPECT_EQ(dst.ScanLine(0)[3], 0);
  EXPECT_EQ(dst.ScanLine(0)[30], 255);
  EXPECT_EQ(dst.ScanLine(1)[30], 0);
}

// Over 22 million rows the progress of the grey conversion and of the 1-bit expansion rises from the
// first row and ends at 99: a row count times 100 passes what an int holds, and would turn negative.
TEST(ColorConv, ProgressRisesOverTwentyTwoMillionRows) {
  // 22,000,000 x 100 = 2.2e9, which is above the int maximum of 2,147,483,647.
  constexpr int kRows = 22000000;
  const struct {
    const char* what;
    std::function<bool(const TIEProgressEvent&)> run;
  } kCases[] = {
      {"grey of a 24-bit picture",
       [](const TIEProgressEvent& progress) {
         TIEBitmap bmp;
         if (!bmp.Allocate(1, kRows, ie24RGB)) return false;
         IEConvertToGrayRect(&bmp, 0, 0, 1, kRows, nullptr, progress);
         return true;
       }},
      {"1-bit platform bitmap into 24 bits",
       [](const TIEProgressEvent& progress) {
         TIEDIBSectionBitmap src, dst;
         return src.SetPixelFormat(iepf1bit) && src.SetSize(1, kRows) &&
                IEExpand1BitTBitmapTo24(&src, &dst, nullptr, progress);
       }},
  };
  for (const auto& c : kCases) {
    int first = -1, last = -1, falls = 0, outside = 0;
    int64_t reports = 0;
    // The callback records the first value, counts any drop below the previous value, counts
    // values outside 0 to 100, and keeps the last value.
    ASSERT_TRUE(c.run([&](void*, int p) {
      if (reports++ == 0) first = p;
      falls += p < last;
      outside += p < 0 || p > 100;
      last = p;
    })) << c.what;
    // One report is expected for every row.
    EXPECT_EQ(reports, kRows) << c.what;
    EXPECT_EQ(first, 0) << c.what;
    EXPECT_EQ(falls, 0) << c.what;
    EXPECT_EQ(outside, 0) << c.what;
    EXPECT_EQ(last, 99) << c.what;
  }
}

}  // namespace

// Fill, crop, crop to the opaque area and histogram matching.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "iebitmap.h"
#include "ieareaops.h"
#include "ierotate.h"
#include "ieutils.h"

namespace {

bool BitAt(TIEBitmap& b, int x, int y) { return (b.GetRowAddress(y)[x >> 3] & (0x80 >> (x & 7))) != 0; }

TEST(AreaOpsTest, FillByFormat) {
  TIEBitmap g(12, 4, ie1g);
  IEFillRect(&g, TIERect{2, 0, 9, 3}, TIERGB{0, 0, 1}, nullptr, nullptr);  // red 1: white
  EXPECT_TRUE(BitAt(g, 2, 0));
  EXPECT_TRUE(BitAt(g, 9, 3));
  EXPECT_FALSE(BitAt(g, 10, 3));
  EXPECT_FALSE(BitAt(g, 1, 0));
  IEFillRect(&g, TIERect{0, 0, 11, 3}, TIERGB{255, 255, 0}, nullptr, nullptr);  // red 0: black
  EXPECT_FALSE(BitAt(g, 5, 2));

  TIEBitmap grey(5, 5, ie8g);
  int last = 0;
  IEFillRect(&grey, TIERect{-3, -3, 99, 2}, TIERGB{0, 0, 255}, nullptr, [&](void*, int per) { last = per; });
  EXPECT_EQ(grey.GetByte(4, 2), 255 * IEGrayWeightRed / 100);
  EXPECT_EQ(grey.GetByte(4, 3), 0);
  EXPECT_EQ(last, 85);  // 3 rows of 3.5

  TIEBitmap rgb(4, 4, ie32RGB);
  rgb.SetDWord(1, 1, 0x7F000000);
  IEFillRect(&rgb, TIERect{0, 0, 3, 3}, TIERGB{1, 2, 3}, nullptr, nullptr);
  EXPECT_EQ(rgb.GetDWord(1, 1), 0x7F030201u);
}

// The colour formats are filled, and the margins a turn leaves are painted, with the pixel the
// buffer's own fill writes for the colour (its conversions to CMYK and to CIELab), which reads back as
// nearly that colour.
TEST(AreaOpsTest, FillAndTurnMarginsInTheColourFormats) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    int bytes;      // colour bytes of a pixel
    int tolerance;  // of the colour read back, per channel
  };
  const Case kCases[] = {
      {"24-bit", ie24RGB, 3, 0}, {"32-bit", ie32RGB, 3, 0}, {"48-bit", ieRGB48, 6, 0},
      {"CMYK", ieCMYK, 4, 2},    {"CIELab", ieCIELab, 3, 12},  // L in steps of 0.4, a and b limited to a byte
  };
  const TIERGB kColours[] = {{200, 40, 90}, {20, 180, 250}, {0, 0, 0}, {255, 255, 255}};
  for (const Case& c : kCases)
    for (const TIERGB& colour : kColours) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(colour.r) + "," + std::to_string(colour.g) + "," +
                   std::to_string(colour.b));
      TIEBitmap want(6, 4, c.format);
      want.FillRect(0, 0, 5, 3, double(IERGBToColor(colour)));
      auto samePixel = [&](TIEBitmap& b, int x, int y) {
        return std::memcmp(b.GetRowAddress(y) + size_t(x) * IEPixelFormatBitCount[c.format] / 8,
                           want.GetRowAddress(0), size_t(c.bytes)) == 0;
      };
      TIEBitmap filled(6, 4, c.format);
      IEFillRect(&filled, TIERect{1, 1, 4, 2}, colour, nullptr, nullptr);
      EXPECT_TRUE(samePixel(filled, 1, 1));
      EXPECT_TRUE(samePixel(filled, 4, 2));
      const TIERGB back = filled.GetPixelRGB(3, 2);
      EXPECT_NEAR(back.r, colour.r, c.tolerance);
      EXPECT_NEAR(back.g, colour.g, c.tolerance);
      EXPECT_NEAR(back.b, colour.b, c.tolerance);

      TIEBitmap turned(6, 4, c.format);
      ASSERT_TRUE(IERotateBitmap(&turned, false, 0, IERGBToColor(colour), 45, nullptr, nullptr));
      EXPECT_TRUE(samePixel(turned, 0, 0));  // a corner the turned picture leaves uncovered
    }
}

TEST(AreaOpsTest, CropClipsAndTakesTheAlphaAlong) {
  TIEBitmap b(10, 8, ie24RGB);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) b.SetRGB(x, y, TIERGB{uint8_t(x), uint8_t(y), 0});
  b.GetAlphaChannel()->SetByte(6, 5, 7);
  ASSERT_TRUE(IECropBitmap(&b, TIERect{4, 3, 20, 20}));  // reaches outside: clipped first
  EXPECT_EQ(b.GetImageWidth(), 6);
  EXPECT_EQ(b.GetImageHeight(), 5);
  EXPECT_EQ(b.GetRGB(0, 0).b, 4);
  EXPECT_EQ(b.GetRGB(5, 4).g, 7);
  EXPECT_EQ(b.GetAlphaChannel()->GetImageWidth(), 6);
  EXPECT_EQ(b.GetAlphaAt(2, 2), 7);
  EXPECT_FALSE(IECropBitmap(&b, TIERect{50, 50, 60, 60}));
  EXPECT_FALSE(IECropBitmap(&b, TIERect{3, 3, 2, 2}));
  EXPECT_EQ(b.GetImageWidth(), 6);
}

TEST(AreaOpsTest, CropToOpaqueArea) {
  TIEBitmap b(10, 8, ie8g);
  TIERect all = IEFindOpaqueBounds(&b);
  EXPECT_EQ(all.Right, 9);
  EXPECT_EQ(all.Bottom, 7);
  b.GetAlphaChannel()->Fill(0);
  EXPECT_TRUE(IEFindOpaqueBounds(&b).IsEmpty());
  EXPECT_FALSE(IECropToOpaqueArea(&b));  // fully transparent: left as it is
  EXPECT_EQ(b.GetImageWidth(), 10);
  b.SetAlphaAt(2, 6, 1);
  b.SetAlphaAt(7, 3, 1);
  ASSERT_TRUE(IECropToOpaqueArea(&b));
  EXPECT_EQ(b.GetImageWidth(), 6);
  EXPECT_EQ(b.GetImageHeight(), 4);
  EXPECT_EQ(b.GetAlphaAt(0, 3), 1);
}

// Cumulative histogram of one channel, as fractions.
std::vector<double> Cumulative(TIEBitmap& b, int c) {
  std::vector<double> h(256, 0);
  for (int y = 0; y < b.GetImageHeight(); ++y)
    for (int x = 0; x < b.GetImageWidth(); ++x) h[b.GetRowAddress(y)[3 * x + c]] += 1;
  double s = 0;
  for (double& v : h) v = (s += v) / (b.GetImageWidth() * b.GetImageHeight());
  return h;
}

TEST(AreaOpsTest, HistogramMatchingFollowsTheReference) {
  std::mt19937 rng(5);
  TIEBitmap ref(80, 60, ie24RGB), target(70, 50, ie24RGB);
  std::normal_distribution<double> dark(60, 20), bright(190, 30);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x)
      ref.SetRGB(x, y, TIERGB{uint8_t(std::clamp(dark(rng), 0.0, 255.0)), uint8_t(std::clamp(bright(rng), 0.0, 255.0)),
                              uint8_t(x * 3)});
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 70; ++x) target.SetRGB(x, y, TIERGB{uint8_t(rng()), uint8_t(rng() % 100), uint8_t(y * 5)});
  IEMatchHistograms(&ref, &target);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    std::vector<double> a = Cumulative(ref, c), b = Cumulative(target, c);
    double worst = 0;
    for (int i = 0; i < 256; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LT(worst, 0.06);
  }
}

// A 48-bit target is matched on the high byte of each sample and each result level is stretched by
// 257: it ends as the 24-bit twin holding those high bytes does, red, green and blue in its own order
// (samples R, G, B against bytes B, G, R).
TEST(AreaOpsTest, HistogramMatchingOf48BitSamples) {
  std::mt19937 rng(8);
  TIEBitmap ref(40, 30, ie24RGB), twin(33, 21, ie24RGB), deep(33, 21, ieRGB48);
  std::normal_distribution<double> dark(50, 15), bright(200, 25);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      ref.SetRGB(x, y, TIERGB{uint8_t(std::clamp(dark(rng), 0.0, 255.0)), uint8_t(x * 6),
                              uint8_t(std::clamp(bright(rng), 0.0, 255.0))});
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 33; ++x) {
      // the channels spread differently, so a swap of two would show
      const uint8_t r = uint8_t(rng() % 60), g = uint8_t(100 + rng() % 150), b = uint8_t(x * 7);
      twin.SetRGB(x, y, TIERGB{b, g, r});
      const uint16_t s[3] = {uint16_t(r << 8 | (rng() & 255)), uint16_t(g << 8 | (rng() & 255)),
                             uint16_t(b << 8 | (rng() & 255))};  // the low bytes count for nothing
      std::memcpy(deep.GetRowAddress(y) + 6 * x, s, 6);
    }
  IEMatchHistograms(&ref, &twin);
  IEMatchHistograms(&ref, &deep);
  int wrong = 0;
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 33; ++x) {
      uint16_t s[3];
      std::memcpy(s, deep.GetRowAddress(y) + 6 * x, 6);
      const TIERGB t = twin.GetRGB(x, y);
      wrong += s[0] != t.r * 257 || s[1] != t.g * 257 || s[2] != t.b * 257;
    }
  EXPECT_EQ(wrong, 0);
  // and the twin did follow the reference: its blue channel, spread evenly before, is dark now
  EXPECT_LT(twin.GetRGB(5, 5).b + twin.GetRGB(20, 9).b, 2 * 100);
}

}  // namespace

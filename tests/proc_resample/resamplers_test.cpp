// The resamplers of the calling thread: nearest stretch in every format, the area average, the fast
// linear boxes, the projections and the 1-bit to grey paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "scopedvalue.h"
#include "hostenv.h"
#include "iebitmap.h"
#include "ieresample.h"
#include "ieresamplers.h"
#include "iethreadpool.h"
#include "ieutils.h"
#include "vodevovur.h"

namespace {

void FillRandom(TIEBitmap& b, unsigned seed) {
  std::mt19937 rng(seed);
  const int bytes = (b.GetImageWidth() * b.GetBitCount() + 7) / 8;
  for (int y = 0; y < b.GetImageHeight(); ++y) {
    uint8_t* r = b.GetRowAddress(y);
    for (int x = 0; x < bytes; ++x) r[x] = uint8_t(rng());
  }
}

TEST(StretchNearest, EveryFormatCopiesWholePixelsFromTheMappedPlace) {
  const TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};
  struct Size {
    int sw, sh, dw, dh;
  };
  const Size kSizes[] = {{4, 3, 2, 5}, {13, 7, 29, 3}, {9, 1, 9, 4}};
  for (TIEPixelFormat f : kFormats) {
    for (const Size& s : kSizes) {
      TIEBitmap src(s.sw, s.sh, f);
      FillRandom(src, unsigned(f) * 31 + s.sw);
      if (f == ie8p) src.SetPaletteEntry(7, IEMakeRGB(1, 2, 3));
      TIEBitmap dst(s.dw, s.dh, f == ie8g ? ie24RGB : f);  // a wrong format is replaced by the source's
      IEStretchNearest(&src, &dst, nullptr, TIEProgressEvent());
      ASSERT_EQ(dst.GetPixelFormat(), f);
      const int bytes = src.GetBitCount() / 8;
      for (int j = 0; j < s.dh; ++j)
        for (int i = 0; i < s.dw; ++i) {
          const int sx = i * s.sw / s.dw, sy = j * s.sh / s.dh;
          if (f == ie1g) {
            ASSERT_EQ(IEGetRowBit(dst.GetRowAddress(j), i), IEGetRowBit(src.GetRowAddress(sy), sx)) << i << "," << j;
          } else {
            ASSERT_EQ(std::memcmp(dst.GetRowAddress(j) + i * bytes, src.GetRowAddress(sy) + sx * bytes, bytes), 0)
                << "format " << int(f) << " " << i << "," << j;
          }
        }
      if (f == ie8p) {
        EXPECT_TRUE(IESameRGB(dst.GetPaletteEntry(7), IEMakeRGB(1, 2, 3)));
      }
    }
  }
  // 4 -> 2 columns take source columns 0 and 2
  TIEBitmap a(4, 1, ie8g), b(2, 1, ie8g);
  for (int x = 0; x < 4; ++x) a.GetRowAddress(0)[x] = uint8_t(10 * x);
  IEStretchNearest(&a, &b, nullptr, TIEProgressEvent());
  EXPECT_EQ(b.GetRowAddress(0)[0], 0);
  EXPECT_EQ(b.GetRowAddress(0)[1], 20);
}

TEST(AreaResample, HalvingGreyIsTheRounded2x2MeanAndAgreesWithPIL) {
  const int w = 64, h = 38;
  TIEBitmap src(w, h, ie8g);
  FillRandom(src, 11);
  for (int mode = 0; mode < 2; ++mode) {
    TIEBitmap dst(w / 2, h / 2, ie8g);
    IEResample(&src, &dst, mode ? rfBicubic : rfBilinear, nullptr, TIEProgressEvent());
    ASSERT_EQ(dst.GetPixelFormat(), ie8g);
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        const int sum = src.GetRowAddress(2 * y)[2 * x] + src.GetRowAddress(2 * y)[2 * x + 1] +
                        src.GetRowAddress(2 * y + 1)[2 * x] + src.GetRowAddress(2 * y + 1)[2 * x + 1];
        ASSERT_EQ(dst.GetRowAddress(y)[x], IERound(sum / 4.0)) << x << "," << y;
      }
  }
  // PIL's reduce(2) rounds halves up; elsewhere it must agree
  std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> file(pgm.begin(), pgm.end());
  for (int y = 0; y < h; ++y) file.insert(file.end(), src.GetRowAddress(y), src.GetRowAddress(y) + w);
  ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("half.pgm"), file.data(), file.size()));
  std::string out;
  ASSERT_EQ(tq::RunHost("/usr/bin/python3 -c \"from PIL import Image; "
                        "Image.open('half.pgm').reduce(2).save('half_pil.pgm')\"",
                        &out),
            0)
      << out;
  std::vector<unsigned char> pil;
  ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("half_pil.pgm"), pil));
  ASSERT_GE(pil.size(), size_t(w / 2 * h / 2));
  const unsigned char* p = pil.data() + pil.size() - w / 2 * h / 2;
  TIEBitmap dst(w / 2, h / 2, ie8g);
  IEResample(&src, &dst, rfBilinear, nullptr, TIEProgressEvent());
  int compared = 0;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const int sum = src.GetRowAddress(2 * y)[2 * x] + src.GetRowAddress(2 * y)[2 * x + 1] +
                      src.GetRowAddress(2 * y + 1)[2 * x] + src.GetRowAddress(2 * y + 1)[2 * x + 1];
      if (sum % 4 == 2) continue;
      EXPECT_EQ(dst.GetRowAddress(y)[x], p[y * (w / 2) + x]) << x << "," << y;
      ++compared;
    }
  EXPECT_GT(compared, w * h / 8);
}

TEST(AreaResample, SixteenBitAndEnlargingStayInRange) {
  TIEBitmap src(5, 4, ie16g);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) reinterpret_cast<uint16_t*>(src.GetRowAddress(y))[x] = uint16_t((x + y) % 2 ? 65535 : 0);
  for (TResampleFilter f : {rfBilinear, rfBicubic}) {
    TIEBitmap dst(17, 9, ie16g);
    IEResample(&src, &dst, f, nullptr, TIEProgressEvent());
    ASSERT_EQ(dst.GetPixelFormat(), ie16g);
    bool hasMiddle = false;
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 17; ++x) {
        const uint16_t v = reinterpret_cast<uint16_t*>(dst.GetRowAddress(y))[x];
        hasMiddle |= v > 1000 && v < 64535;
      }
    EXPECT_TRUE(hasMiddle) << int(f);
  }
}

std::vector<uint8_t> Pixels(TIEBitmap& b) {
  std::vector<uint8_t> out;
  const int bytes = (b.GetImageWidth() * b.GetBitCount() + 7) / 8;
  for (int y = 0; y < b.GetImageHeight(); ++y) {
    const uint8_t* r = b.GetRowAddress(y);
    out.insert(out.end(), r, r + bytes);
  }
  return out;
}

// The bicubic area road against a double-precision reference that takes one piece at a time in the
// order of the axes: several pieces to a pixel (factors that are not whole), whole factors, rows at
// the clamped edges, one-pixel lines, one axis shrunk or kept while the other grows, 8- and 16-bit
// samples; with the vector rows, without them, and cut into parts on several workers. The sums must
// be the same to the last bit, so the bytes agree exactly.
TEST(AreaResample, BicubicAgreesExactlyWithPieceByPieceReference) {
  ASSERT_TRUE(tq::UnderWine());
  const std::string script = tq::UnixPath(tq::SourceDir() + "\\tests\\proc_resample\\area_cubic_reference.py");
  struct Case {
    TIEPixelFormat f;
    int sw, sh, dw, dh;
  };
  const Case kCases[] = {{ie24RGB, 7, 5, 23, 13}, {ie24RGB, 11, 3, 29, 40}, {ie24RGB, 16, 5, 64, 20},
                         {ie24RGB, 9, 7, 23, 4},  {ie24RGB, 13, 4, 20, 4},  {ie24RGB, 1, 1, 5, 3},
                         {ie24RGB, 9, 1, 23, 1},  {ie24RGB, 6, 9, 4, 20},   {ie8g, 11, 7, 29, 40},
                         {ie8g, 3, 11, 40, 29},   {ie8g, 1, 9, 1, 23},      {ie8g, 17, 3, 51, 3},
                         {ieRGB48, 5, 4, 13, 11}, {ie16g, 4, 5, 11, 9},     {ie16g, 7, 6, 15, 2}};
  struct Setting {
    bool simd;
    int cores;
    uint64_t table;
  };
  const Setting kSettings[] = {{true, 1, IEResampleTableBytes}, {false, 1, IEResampleTableBytes}, {true, 8, 300}};
  const int savedCores = IEProcessorCountCache;
  const uint64_t savedTable = IEResampleTableBytes;
  struct Restore {
    int cores;
    uint64_t table;
    ~Restore() {
      IEResamplersUseSimd = true;
      IEProcessorCountCache = cores;
      IEResampleTableBytes = table;
    }
  } restore{savedCores, savedTable};
  for (const Case& c : kCases) {
    TIEBitmap src(c.sw, c.sh, c.f);
    FillRandom(src, unsigned(c.sw * 7 + c.dw));
    // runs at the extremes: the cubics overshoot and are limited
    const size_t rowBytes = size_t(c.sw) * src.GetBitCount() / 8;
    for (int y = 0; y < c.sh; y += 2) std::memset(src.GetRowAddress(y), y % 4 ? 255 : 0, rowBytes / 2);
    const int channels = c.f == ie24RGB || c.f == ieRGB48 ? 3 : 1, sample = c.f == ieRGB48 || c.f == ie16g ? 2 : 1;
    std::vector<uint8_t> in(8);
    IEWriteU32LE(in.data(), uint32_t(c.sw));
    IEWriteU32LE(in.data() + 4, uint32_t(c.sh));
    const std::vector<uint8_t> px = Pixels(src);
    in.insert(in.end(), px.begin(), px.end());
    ASSERT_TRUE(tq::WriteFileBytes(tq::WorkFile("cin.raw"), in.data(), in.size()));
    std::string log;
    const std::string cmd = "/usr/bin/python3 " + tq::ShellQuote(script) + " cin.raw cout.raw " + std::to_string(c.dw) +
                            " " + std::to_string(c.dh) + " " + std::to_string(channels) + " " + std::to_string(sample);
    ASSERT_EQ(tq::RunHost(cmd, &log), 0) << log;
    std::vector<unsigned char> ref;
    ASSERT_TRUE(tq::ReadFileBytes(tq::WorkFile("cout.raw"), ref));
    ASSERT_GE(ref.size(), size_t(8));
    const std::vector<uint8_t> want(ref.begin() + 8, ref.end());
    for (const Setting& s : kSettings) {
      IEResamplersUseSimd = s.simd;
      IEProcessorCountCache = s.cores;
      IEResampleTableBytes = s.table;
      TIEBitmap dst(c.dw, c.dh, c.f);
      IEResample(&src, &dst, rfBicubic, nullptr, TIEProgressEvent());
      EXPECT_EQ(Pixels(dst), want) << "format " << int(c.f) << " " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh
                                   << " vector " << s.simd << " workers " << s.cores << " table " << s.table;
    }
  }
}

// The SSE2 rows of the area average and of the fast linear boxes against the portable ones, and a
// source in memory against the same pixels in a temporary file: odd widths and widths whose rows end
// on a four-byte boundary (the vector rows read pixels as four bytes), one-pixel sides, shrinking by
// little and by much, enlarging (by whole factors too, where a destination row of one piece is made
// in one pass, and with rows whose length is no multiple of eight samples), every format.
TEST(AreaResample, VectorRowsAndEveryLocationGiveThePortableBytes) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case kCases[] = {{37, 23, 11, 7},  {64, 38, 32, 19}, {40, 9, 13, 4},   {37, 23, 36, 22}, {1000, 9, 17, 2},
                         {9, 7, 1, 1},     {1, 9, 1, 4},     {5, 1, 2, 1},     {2, 2, 1, 1},     {301, 7, 3, 5},
                         {37, 23, 81, 51}, {9, 1, 20, 3},    {13, 60, 15, 5},  {60, 13, 5, 15},  {1, 1, 3, 2},
                         {50, 20, 177, 61}, {1000, 3, 3, 2},  // the last: boxes wider than 257 pixels
                         {16, 5, 64, 20},   {7, 3, 21, 12},   {5, 9, 10, 9},
                         // tall enough for bands of rows on several workers, against the temporary
                         // file's single pass: shrinking, enlarging, and each axis the other way
                         {90, 400, 45, 130}, {30, 70, 61, 201}, {20, 500, 47, 131}, {80, 60, 33, 190},
                         {40, 100, 160, 400}};
  const int savedCores = IEProcessorCountCache;
  IEProcessorCountCache = 4;
  struct Restore {
    int cores;
    ~Restore() {
      IEResamplersUseSimd = true;
      IEProcessorCountCache = cores;
    }
  } restore{savedCores};
  for (TIEPixelFormat f : {ie24RGB, ie8g, ieRGB48, ie16g}) {
    for (const Case& c : kCases) {
      TIEBitmap src(c.sw, c.sh, f);
      FillRandom(src, unsigned(c.sw * 31 + c.dw));
      // flat runs and extremes: the sums must round alike at 0 and at the top
      for (int y = 0; y < c.sh; y += 3) std::memset(src.GetRowAddress(y), y % 2 ? 255 : 0, size_t(c.sw) / 2);
      TIEBitmap tmp;
      tmp.SetMemoryThreshold(0);
      ASSERT_TRUE(tmp.Allocate(c.sw, c.sh, f));
      ASSERT_EQ(tmp.GetLocation(), ieTempFile);
      const size_t rowBytes = size_t(c.sw) * src.GetBitCount() / 8;
      for (int y = 0; y < c.sh; ++y) std::memcpy(tmp.GetRowAddress(y), src.GetRowAddress(y), rowBytes);
      for (TResampleFilter filter : {rfBilinear, rfBicubic, rfFastLinear}) {
        TIEBitmap vec(c.dw, c.dh, f), port(c.dw, c.dh, f), file(c.dw, c.dh, f);
        IEResamplersUseSimd = true;
        IEResample(&src, &vec, filter, nullptr, TIEProgressEvent());
        IEResample(&tmp, &file, filter, nullptr, TIEProgressEvent());
        IEResamplersUseSimd = false;
        IEResample(&src, &port, filter, nullptr, TIEProgressEvent());
        const std::string what = "format " + std::to_string(int(f)) + " filter " + std::to_string(int(filter)) + " " +
                                 std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) +
                                 "x" + std::to_string(c.dh);
        EXPECT_EQ(Pixels(vec), Pixels(port)) << what;
        EXPECT_EQ(Pixels(file), Pixels(port)) << what;
      }
    }
  }
}

TEST(FastLinear, KeptWidthIsCopiedAndShrunkHeightAveragesHalfOpenBoxes) {
  TIEBitmap src(6, 4, ie8g);
  FillRandom(src, 13);
  TIEBitmap dst(6, 2, ie8g);
  IEResampleFastLinear8(&src, &dst, nullptr, TIEProgressEvent());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(dst.GetRowAddress(y)[x], (src.GetRowAddress(2 * y)[x] + src.GetRowAddress(2 * y + 1)[x]) / 2) << x << "," << y;
  // enlarging interpolates between neighbours; a two-pixel ramp keeps its ends
  TIEBitmap ramp(2, 1, ie24RGB), big(5, 1, ie24RGB);
  std::memset(ramp.GetRowAddress(0), 0, 3);
  std::memset(ramp.GetRowAddress(0) + 3, 200, 3);
  IEResampleFastLinear(&ramp, &big, nullptr, TIEProgressEvent());
  for (int x = 1; x < 5; ++x) EXPECT_GE(big.GetRowAddress(0)[3 * x], big.GetRowAddress(0)[3 * (x - 1)]);
  EXPECT_EQ(big.GetRowAddress(0)[0], 0);
  EXPECT_GT(big.GetRowAddress(0)[3 * 2], 100);
  EXPECT_LT(big.GetRowAddress(0)[3 * 2], 200);
  EXPECT_EQ(big.GetRowAddress(0)[3 * 4], 200);
}

// Progress runs over every source row and then every destination row, as two whole passes would
// report it, also now that the rows are streamed: a shrunk and an enlarged height.
// Also the 1-bit linear road into grey, which takes that rule whenever an axis is not shrunk.
TEST(FastLinear, ProgressCountsSourceRowsThenDestinationRows) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case kCases[] = {{7, 11, 3, 4}, {7, 5, 3, 11}, {5, 9, 9, 9}, {3, 40, 7, 6}};
  for (TIEPixelFormat format : {ie24RGB, ie1g})
    for (const Case& c : kCases) {
      if (format == ie1g && c.dw < c.sw && c.dh < c.sh) continue;  // a shrink of both reports nothing
      TIEBitmap src(c.sw, c.sh, format), dst(c.dw, c.dh, ie24RGB);
      FillRandom(src, 17);
      std::vector<int> got, expected;
      const TIEProgressEvent record = [&](void*, int p) { got.push_back(p); };
      if (format == ie1g)
        IEResampleBWLinear(&src, &dst, nullptr, record);
      else
        IEResampleFastLinear(&src, &dst, nullptr, record);
      const double factor = 100.0 / (c.sh + c.dh + 0.5);
      for (int r = 0; r < c.sh + c.dh; ++r) expected.push_back(int(factor * r));
      EXPECT_EQ(got, expected) << int(format) << ": " << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    }
}

TEST(Projection, TheMidpointCountsAsNeitherWhiteNorBlack) {
  struct Case {
    uint8_t r, g, b;
    bool whiteOnBlack;
    bool expectWhite;
  };
  const Case kCases[] = {{128, 200, 200, false, true},  {128, 200, 200, true, false}, {129, 129, 129, true, true},
                         {127, 127, 127, false, false}, {128, 0, 0, false, true},     {0, 0, 0, true, false}};
  for (const Case& c : kCases) {
    TIEBitmap src(4, 4, ie24RGB), dst(2, 2, ie24RGB);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) src.SetRGB(x, y, IEMakeRGB(x == 1 && y == 1 ? c.r : (c.whiteOnBlack ? 0 : 255),
                                                             x == 1 && y == 1 ? c.g : (c.whiteOnBlack ? 0 : 255),
                                                             x == 1 && y == 1 ? c.b : (c.whiteOnBlack ? 0 : 255)));
    IEResample(&src, &dst, c.whiteOnBlack ? rfProjectWB : rfProjectBW, nullptr, TIEProgressEvent());
    ASSERT_EQ(dst.GetPixelFormat(), ie1g);
    EXPECT_EQ(IEGetRowBit(dst.GetRowAddress(0), 0), c.expectWhite) << int(c.r) << " " << c.whiteOnBlack;
    EXPECT_EQ(IEGetRowBit(dst.GetRowAddress(1), 1), !c.whiteOnBlack);
  }
  // 1-bit halving: white on black turns white when any covered pixel is white, black on white the reverse
  TIEBitmap bw(4, 4, ie1g);
  bw.Fill(0);
  IESetRowBit(bw.GetRowAddress(1), 1, true);
  TIEBitmap wb(2, 2, ie1g), bwd(2, 2, ie1g);
  IEResample(&bw, &wb, rfProjectWB, nullptr, TIEProgressEvent());
  IEResample(&bw, &bwd, rfProjectBW, nullptr, TIEProgressEvent());
  EXPECT_TRUE(IEGetRowBit(wb.GetRowAddress(0), 0));
  EXPECT_FALSE(IEGetRowBit(wb.GetRowAddress(1), 1));
  EXPECT_FALSE(IEGetRowBit(bwd.GetRowAddress(0), 0));
  // the last column and row of a shrink are not dropped
  bw.Fill(0);
  IESetRowBit(bw.GetRowAddress(3), 3, true);
  IEResample(&bw, &wb, rfProjectWB, nullptr, TIEProgressEvent());
  EXPECT_TRUE(IEGetRowBit(wb.GetRowAddress(1), 1));
}

TEST(BitsToGrey, EnlargingAndShrinkingGiveGreyLevelsIn24Bit) {
  TIEBitmap src(8, 8, ie1g);
  src.Fill(0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) IESetRowBit(src.GetRowAddress(y), x, (x + y) % 2 == 0);
  struct Case {
    TResampleFilter filter;
    int dw, dh;
  };
  const Case kCases[] = {{rfBicubic, 21, 19}, {rfLanczos3, 21, 19}, {rfTriangle, 3, 3}, {rfFastLinear, 4, 4}};
  for (const Case& c : kCases) {
    TIEBitmap dst(c.dw, c.dh, ie1g);
    IEResample(&src, &dst, c.filter, nullptr, TIEProgressEvent());
    ASSERT_EQ(dst.GetPixelFormat(), ie24RGB) << int(c.filter);
    bool grey = false, neutral = true;
    for (int y = 0; y < c.dh; ++y)
      for (int x = 0; x < c.dw; ++x) {
        TIERGB p = dst.GetRGB(x, y);
        grey |= p.r > 30 && p.r < 225;
        neutral &= p.r == p.g && p.g == p.b;
      }
    EXPECT_TRUE(grey) << int(c.filter);
    EXPECT_TRUE(neutral) << int(c.filter);
  }
  // a checkerboard shrunk by 4 averages to half grey
  TIEBitmap small(2, 2, ie24RGB);
  IEShrinkBWToGray(&src, 0, 0, 7, 7, &small);
  EXPECT_NEAR(small.GetRGB(1, 1).r, 127, 20);
}

// A shrink to one pixel counts more set pixels than 255 x count fits 32 bits: all white stays 255, and
// every other column white gives half grey.
TEST(BitsToGrey, ShrinkOfALargePictureToOnePixelCountsEveryPixel) {
  for (int side : {6000, 8000}) {
    TIEBitmap src(side, side, ie1g);
    src.Fill(1);
    TIEBitmap one(1, 1, ie24RGB);
    IEShrinkBWToGray(&src, 0, 0, side - 1, side - 1, &one);
    EXPECT_EQ(one.GetRGB(0, 0).r, 255) << side;
    for (int y = 0; y < side; ++y) std::memset(src.GetRowAddress(y), 0x55, size_t(side) / 8);
    IEShrinkBWToGray(&src, 0, 0, side - 1, side - 1, &one);
    EXPECT_NEAR(one.GetRGB(0, 0).r, 127, 1) << side;
  }
}

// Destination row i of a 1-bit shrink averages source rows trunc(fy i - fy / 2) .. trunc(trunc(fy) / 2 +
// fy i), fy = sH / dH, the half of trunc(fy) in real arithmetic: with fy = 3.4 row 2 ends at row 8.
TEST(BitsToGrey, ShrinkAveragesTheRowsOfItsSpan) {
  struct Case {
    int sH, dH;
  };
  const Case kCases[] = {{17, 5}, {23, 7}, {10, 4}, {31, 9}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sH) + " -> " + std::to_string(c.dH));
    TIEBitmap src(1, c.sH, ie1g);
    src.Fill(0);
    std::vector<int> set(size_t(c.sH));
    for (int y = 0; y < c.sH; ++y) {
      set[size_t(y)] = y % 3 == 2 || y == 8;
      IESetRowBit(src.GetRowAddress(y), 0, set[size_t(y)] != 0);
    }
    TIEBitmap dst(1, c.dH, ie24RGB);
    ASSERT_TRUE(IEShrinkBWToGray(&src, 0, 0, 0, c.sH - 1, &dst));
    const double fy = double(c.sH) / c.dH;
    for (int i = 0; i < c.dH; ++i) {
      const int a = std::clamp(int(std::trunc(fy * i - fy / 2)), 0, c.sH - 1);
      const int b = std::clamp(int(std::trunc(std::trunc(fy) / 2 + fy * i)), 0, c.sH - 1);
      int n = 0;
      for (int y = a; y <= b; ++y) n += set[size_t(y)];
      EXPECT_EQ(dst.GetRGB(0, i).r, 255 * n / (b - a + 1)) << "row " << i << ": " << a << " .. " << b;
    }
  }
}

// The nearest stretch and the 1-bit shrink report a buffer they cannot have as false (their callers
// then keep the destination out of use) instead of returning as if they had written it, or throwing.
TEST(BitsToGrey, StretchAndShrinkReportAFailedAllocation) {
  TIEBitmap bits(300, 200, ie1g);
  FillRandom(bits, 3);
  struct Call {
    int w, h;
    TIEPixelFormat format;  // of the destination: a 1-bit stretch into 24 bits re-allocates it
    int allocations;        // the call's allocations, each refused in turn
    std::function<bool(TIEBitmap&)> run;
  };
  const Call kCalls[] = {
      {120, 90, ie24RGB, 2, [&](TIEBitmap& d) { return IEShrinkBWToGray(&bits, 0, 0, 299, 199, &d); }},
      // the stretch's copy of a source row (the destination's own buffer is large enough already)
      {500, 70, ie24RGB, 1, [&](TIEBitmap& d) { return IEStretchNearest(&bits, &d, nullptr, TIEProgressEvent()); }},
  };
  for (size_t k = 0; k < std::size(kCalls); ++k) {
    int failures = 0;
    for (long n = 0;; ++n) {
      bool ok = false;
      TIEBitmap d(kCalls[k].w, kCalls[k].h, kCalls[k].format);
      tq::FailAllocationAfter(n);
      try {
        ok = kCalls[k].run(d);
      } catch (const std::exception&) {
        ADD_FAILURE() << "call " << k << ", allocation " << n << ": thrown";
      }
      tq::DisarmAllocationFailure();
      if (!tq::AllocationFailed()) {
        EXPECT_TRUE(ok) << k;
        break;
      }
      ++failures;
      EXPECT_FALSE(ok) << "call " << k << ", allocation " << n << " failed";
    }
    EXPECT_GE(failures, kCalls[k].allocations) << k;
  }
}

// The resamplers that return nothing raise std::bad_alloc (which IEResample reports as false) where
// they would leave the destination unwritten: an empty source, a format they do not take, a destination
// they cannot allocate.
TEST(Resamplers, WhatCannotBeWrittenIsRaised) {
  TIEBitmap empty, bits(300, 200, ie1g), rgb(30, 20, ie24RGB), grey(30, 20, ie8g), deep(30, 20, ieRGB48);
  TIEBitmap d24(10, 8, ie24RGB), d48(10, 8, ieRGB48), dGrey(10, 8, ie8g);
  bits.Fill(1);
  rgb.Fill(0x00FFFFFF);
  grey.Fill(255);
  deep.Fill(0x00FFFFFF);
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  const Call kCalls[] = {
      {"general, empty source", [&] { IEResampleRGB24(&empty, &d24, rfTriangle, nullptr, TIEProgressEvent()); }},
      {"fast linear, empty source", [&] { IEResampleFastLinear(&empty, &d24, nullptr, TIEProgressEvent()); }},
      {"fast linear, grey source", [&] { IEResampleFastLinear(&grey, &d24, nullptr, TIEProgressEvent()); }},
      {"fast linear 8, 24-bit source", [&] { IEResampleFastLinear8(&rgb, &dGrey, nullptr, TIEProgressEvent()); }},
      {"kernel 24, grey source", [&] { IEKernelResample24(&grey, &d24, rfTriangle, nullptr, TIEProgressEvent()); }},
      {"kernel 8, 24-bit destination", [&] { IEKernelResample8(&grey, &d24, rfTriangle); }},
      {"area 8, 48-bit", [&] { IEResampleBilinearBicubic8(&deep, &d48, 0, nullptr, TIEProgressEvent()); }},
      {"area 16, 24-bit", [&] { IEResampleBilinearBicubic16(&rgb, &d24, 1, nullptr, TIEProgressEvent()); }},
      {"area 16, destination of another format", [&] { IEResampleBilinearBicubic16(&deep, &d24, 0, nullptr, TIEProgressEvent()); }},
      {"1-bit linear, empty source", [&] { IEResampleBWLinear(&empty, &d24, nullptr, TIEProgressEvent()); }},
      {"projection 24, grey source", [&] { IEResampleProject24(&grey, &d24, true, nullptr, TIEProgressEvent()); }},
      {"projection 1-bit, destination refused", [&] {
         tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
         tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 4);  // its 10 x 8 bits take 32 bytes
         IEResampleProjectBW(&bits, &d24, true, nullptr, TIEProgressEvent());
       }},
  };
  for (const Call& c : kCalls) EXPECT_THROW(c.run(), std::bad_alloc) << c.name;
  // at the same size the fast linear boxes copy: a copy refused would leave the destination's own
  // pixels, of the very size asked for
  TIEBitmap same(30, 20, ie24RGB);
  same.Fill(0);
  {
    tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 4);
    EXPECT_THROW(IEResampleFastLinear(&rgb, &same, nullptr, TIEProgressEvent()), std::bad_alloc);
  }
  IEResampleFastLinear(&rgb, &same, nullptr, TIEProgressEvent());
  EXPECT_TRUE(IESameRGB(same.GetRGB(29, 19), TIERGB{255, 255, 255}));
  TIEBitmap out(10, 8, ie24RGB);
  EXPECT_FALSE(IEResample(&empty, &out, rfLanczos3, nullptr, TIEProgressEvent()));
}


// The fast linear, area and projection resamplers run bands of destination rows on the library's
// workers: 3 and 8 of them, and 8 bands run in turn on one worker (a call from inside a task), give
// the bytes and the progress steps of one worker; shrinks and enlargements of each axis, every source
// format these roads take.
TEST(Resamplers, SameBytesAndProgressWithAnyWorkerCount) {
  struct Case {
    int sw, sh, dw, dh;
  };
  const Case kCases[] = {{300, 700, 131, 251}, {120, 90, 251, 703}, {400, 300, 97, 611}, {90, 500, 377, 170}};
  struct Road {
    TIEPixelFormat format;
    TResampleFilter filter;
  };
  const Road kRoads[] = {{ie24RGB, rfFastLinear}, {ie8g, rfFastLinear}, {ie24RGB, rfProjectBW},
                         {ie24RGB, rfProjectWB}, {ie1g, rfProjectBW},  {ie1g, rfProjectWB},
                         {ie24RGB, rfBilinear},  {ie24RGB, rfBicubic}};
  auto bytes = [](TIEBitmap& b) {
    std::string all;
    const size_t row = (size_t(b.GetImageWidth()) * b.GetBitCount() + 7) / 8;
    for (int y = 0; y < b.GetImageHeight(); ++y) all.append(reinterpret_cast<const char*>(b.GetRowAddress(y)), row);
    return all;
  };
  tq::ScopedValue<int> cores(IEProcessorCountCache, 1);
  for (const Road& road : kRoads) {
    for (const Case& c : kCases) {
      TIEBitmap src(c.sw, c.sh, road.format);
      FillRandom(src, unsigned(c.sw + c.dh));
      // a grey ramp down the rows, so that the projections see both sides of their thresholds
      if (road.format == ie24RGB)
        for (int y = 0; y < c.sh; y += 2) std::memset(src.GetRowAddress(y), 255 * y / c.sh, size_t(c.sw) * 3);
      const TIEPixelFormat out = road.format == ie1g && road.filter == rfFastLinear ? ie24RGB : road.format;
      auto run = [&](int workers, std::vector<int>* steps) {  // workers 0: as set
        if (workers) IEProcessorCountCache = workers;
        TIEBitmap dst(c.dw, c.dh, out);
        TIEProgressEvent progress;
        if (steps) progress = [steps](void*, int p) { steps->push_back(p); };
        EXPECT_TRUE(IEResample(&src, &dst, road.filter, nullptr, progress));
        return bytes(dst);
      };
      std::vector<int> oneSteps, eightSteps;
      const std::string one = run(1, &oneSteps);
      const std::string what = "format " + std::to_string(int(road.format)) + " filter " +
                               std::to_string(int(road.filter)) + " " + std::to_string(c.sw) + "x" +
                               std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" + std::to_string(c.dh);
      EXPECT_EQ(run(3, nullptr), one) << what;
      EXPECT_EQ(run(8, &eightSteps), one) << what;
      EXPECT_EQ(eightSteps, oneSteps) << what;
      if (road.filter == rfBilinear || road.filter == rfBicubic) {
        // the area road reports every destination row's share, in row order
        std::vector<int> rows;
        for (int r = 0; r < c.dh; ++r) rows.push_back(int(double(r + 1) / c.dh * 100));
        EXPECT_EQ(oneSteps, rows) << what;
      }
      // one of the two tasks runs on a worker, whose own call runs its bands in turn
      std::string nested[2];
      IEProcessorCountCache = 8;
      IERunOnWorkers(2, [&](int k) { nested[k] = run(0, nullptr); });
      EXPECT_EQ(nested[0], one) << what;
      EXPECT_EQ(nested[1], one) << what;
    }
  }
}

// Every byte of the pixels, then of the alpha channel.
std::string PixelsAndAlpha(TIEBitmap& b) {
  std::string all;
  const size_t row = (size_t(b.GetImageWidth()) * b.GetBitCount() + 7) / 8;
  for (int y = 0; y < b.GetImageHeight(); ++y) all.append(reinterpret_cast<const char*>(b.GetRowAddress(y)), row);
  if (b.AlphaPresent()) all += PixelsAndAlpha(*b.GetAlphaChannel());
  return all;
}

// A result whose tables pass the budget is made by parts (bands of columns times runs of rows); the
// parts give the bytes of the whole, alpha channel included, at any worker count, and progress still
// rises within 0..100, in the same steps at any worker count on the roads that report from one thread. Budgets of one byte (a part per pixel) and a few kilobytes (parts of several
// columns and rows) against the default (one part), on the roads that cut: the kernels (24-bit with
// alpha, grey, 1-bit), the fast linear boxes and the area resampler (8- and 16-bit samples).
// A destination kept in a temporary file takes each part's piece of a row without losing the pieces
// other parts wrote there.
TEST(Resamplers, PartsOfTheResultGiveTheWholeResultsBytes) {
  struct Road {
    TIEPixelFormat format;
    TResampleFilter filter;
  };
  const Road kRoads[] = {{ie24RGB, rfLanczos3}, {ie24RGB, rfMitchell}, {ie8g, rfTriangle},    {ie1g, rfBSpline},
                         {ie24RGB, rfFastLinear}, {ie8g, rfFastLinear}, {ie24RGB, rfBilinear}, {ie24RGB, rfBicubic},
                         {ie8g, rfBilinear},      {ie8g, rfBicubic},    {ieRGB48, rfBicubic},  {ie16g, rfBilinear}};
  struct Shape {
    int sw, sh, dw, dh;
  };
  const Shape kShapes[] = {{23, 41, 97, 60}, {130, 90, 31, 67}, {7, 300, 45, 9}, {97, 60, 23, 41}};
  tq::ScopedValue<int> cores(IEProcessorCountCache, 1);
  for (const Road& road : kRoads)
    for (const Shape& c : kShapes) {
      TIEBitmap src(c.sw, c.sh, road.format);
      FillRandom(src, unsigned(c.sw * 7 + c.dh));
      if (road.format == ie24RGB) {
        TIEBitmap* alpha = src.GetAlphaChannel();
        ASSERT_TRUE(alpha);
        FillRandom(*alpha, unsigned(c.dw));
        alpha->IsAll255 = false;
      }
      const std::string what = "format " + std::to_string(int(road.format)) + " filter " +
                               std::to_string(int(road.filter)) + " " + std::to_string(c.sw) + "x" +
                               std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" + std::to_string(c.dh);
      auto run = [&](uint64_t budget, int workers, bool onDisk, std::vector<int>* steps = nullptr) {
        tq::ScopedValue<uint64_t> tables(IEResampleTableBytes, budget);
        IEProcessorCountCache = workers;
        const TIEPixelFormat out = road.format == ie1g ? ie24RGB : road.format;
        TIEBitmap dst;
        if (onDisk) dst.SetMemoryThreshold(0);
        EXPECT_TRUE(dst.Allocate(c.dw, c.dh, out));
        EXPECT_EQ(dst.GetLocation(), onDisk ? ieTempFile : ieMemory);
        int last = 0, falls = 0, outside = 0;
        EXPECT_TRUE(IEResample(&src, &dst, road.filter, nullptr, [&](void*, int p) {
          falls += p < last;
          outside += p < 0 || p > 100;
          last = p;
          if (steps) steps->push_back(p);
        })) << what;
        EXPECT_EQ(falls, 0) << what << " budget " << budget;
        EXPECT_EQ(outside, 0) << what << " budget " << budget;
        return PixelsAndAlpha(dst);
      };
      const std::string whole = run(IEResampleTableBytes, 1, false);
      for (uint64_t budget : {uint64_t(1), uint64_t(3000)}) {
        // the steps of a budget's parts are the same on any number of workers, but for the threaded
        // kernel road, whose first worker's steps count every worker's rows
        const bool threadedKernel = road.format == ie24RGB && road.filter >= rfTriangle && road.filter <= rfLinear;
        std::vector<int> oneSteps;
        for (int workers : {1, 3, 8}) {
          std::vector<int> steps;
          EXPECT_EQ(run(budget, workers, false, &steps), whole) << what << " budget " << budget << " workers " << workers;
          if (workers == 1) oneSteps = steps;
          if (!threadedKernel) EXPECT_EQ(steps, oneSteps) << what << " budget " << budget << " workers " << workers;
        }
      }
      EXPECT_EQ(run(3000, 1, true), whole) << what << " in a temporary file";
    }
}

// A progress handler that raises stops the resampling on any number of workers: it is not called
// again (not even with the step it refused) and the call fails.
TEST(Resamplers, ARaisingProgressHandlerStopsThePass) {
  tq::ScopedValue<int> cores(IEProcessorCountCache, 1);
  TIEBitmap src(500, 700, ie24RGB);
  FillRandom(src, 9);
  for (TResampleFilter filter : {rfFastLinear, rfBilinear, rfBicubic})
    for (int refuseAt : {2, 30})
      for (int workers : {1, 3, 8}) {
        IEProcessorCountCache = workers;
        TIEBitmap dst(211, 613, ie24RGB);
        int calls = 0, after = 0, raised = 0;
        const bool ok = IEResample(&src, &dst, filter, nullptr, [&](void*, int) {
          if (raised) ++after;
          if (++calls == refuseAt) {
            ++raised;
            throw std::runtime_error("stop");
          }
        });
        const std::string what =
            std::to_string(int(filter)) + " " + std::to_string(refuseAt) + " " + std::to_string(workers);
        EXPECT_FALSE(ok) << what;
        EXPECT_EQ(raised, 1) << what;
        EXPECT_EQ(after, 0) << what;
      }
}

}  // namespace

// Lines of tens of millions of pixels through the resampler: sums, counts and progress that must
// not wrap. Their own program, so that they run beside the other resampling tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "heldmemory.h"
#include "iebitmap.h"
#include "iebitmapservices.h"
#include "ieicc.h"
#include "ieresample.h"
#include "ieresamplers.h"

namespace {

constexpr uint8_t kAlpha = 200;
// A line's length: sums of its bytes pass what 32 bits hold, and a table of pieces per pixel of it
// passes what a 32-bit process can have.
constexpr int kLong = 17000000;
// What the resampler may hold beside the pictures, whatever a line's length.
constexpr int64_t kMaxHeldBeyondPictures = int64_t(64) << 20;

// Every filter of the resampler (the nearest stretch, the eight kernels, the fast linear boxes, the
// area resamplers, whose grey and alpha take the linear boxes, and both projections).
const TResampleFilter kEveryFilter[] = {rfNone,    rfTriangle, rfHermite,    rfBell,     rfBSpline,
                                        rfLanczos3, rfMitchell, rfNearest,   rfLinear,   rfFastLinear,
                                        rfBilinear, rfBicubic,  rfProjectBW, rfProjectWB};

// A white line in one sample format, with an alpha channel of kAlpha, wholly opaque, or none.
struct WhiteLine {
  const char* name;
  TIEPixelFormat format;
  int alpha;  // -1: no alpha channel
};
const WhiteLine kWhiteLines[] = {{"OneBit", ie1g, -1},         {"Palette", ie8p, -1},
                                 {"Grey8", ie8g, -1},          {"Grey16", ie16g, -1},
                                 {"Colour", ie24RGB, -1},      {"ColourAndAlpha", ie24RGB, kAlpha},
                                 {"ColourOpaqueAlpha", ie24RGB, 255}, {"FloatGrey", ie32f, -1},
                                 {"Cmyk", ieCMYK, -1},         {"Colour48", ieRGB48, -1},
                                 {"Lab", ieCIELab, -1},        {"Colour32", ie32RGB, -1}};

// A white w x h picture of the line's format (palette: entry 255 white; float grey: 1.0).
void MakeWhiteLine(TIEBitmap& bmp, int w, int h, const WhiteLine& line) {
  ASSERT_TRUE(bmp.Allocate(w, h, line.format));
  switch (line.format) {
    case ie1g: bmp.Fill(1); break;
    case ie8p: bmp.SetPaletteEntry(255, TIERGB{255, 255, 255}); bmp.Fill(255); break;
    case ie8g: bmp.Fill(255); break;
    case ie16g: bmp.Fill(65535); break;
    case ie32f: bmp.Fill(1.0); break;
    default: bmp.Fill(0xFFFFFF); break;
  }
  if (line.alpha >= 0) {
    TIEBitmap* a = bmp.GetAlphaChannel();
    ASSERT_TRUE(a);
    a->Fill(line.alpha);
    a->IsAll255 = line.alpha == 255;
  }
}

// Pixels other than `colour`, and alpha values other than `alpha` (-1: not checked), each row read once
// and its pixels decoded as GetPixelRGB decodes them: a call per pixel of a 17-million-pixel line cost
// seconds.
int CountOther(TIEBitmap& bmp, TIERGB colour, int alpha) {
  const int w = bmp.GetImageWidth(), h = bmp.GetImageHeight();
  const TIEICCPicture picture(int64_t(w) * h);
  const TIEPixelDecoder decode(&bmp, true);
  TIEBitmap* a = alpha >= 0 ? bmp.GetAlphaChannel() : nullptr;
  int wrong = alpha >= 0 && !a;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = bmp.GetRowAddress(y);
    for (int x = 0; x < w; ++x) wrong += !IESameRGB(decode(row, x), colour);
    if (a) {
      const uint8_t* alphaRow = a->GetRowAddress(y);
      for (int x = 0; x < w; ++x) wrong += alphaRow[x] != alpha;
    }
  }
  return wrong;
}

// A white picture of the format (1-bit: set bits; colour formats: TColor white), with an alpha channel
// of kAlpha when asked; and its pixels that are not white, and alpha values that are not kAlpha when
// the alpha is checked.
void MakeWhite(TIEBitmap& bmp, int w, int h, TIEPixelFormat format, bool alpha) {
  MakeWhiteLine(bmp, w, h, WhiteLine{"", format, alpha ? kAlpha : -1});
}
int CountNotWhite(TIEBitmap& bmp, bool alpha) { return CountOther(bmp, TIERGB{255, 255, 255}, alpha ? kAlpha : -1); }

// Lines of 17 million pixels, across and down, of every sample format, shrunk to one pixel through
// every filter: the pixel stays white (and its alpha its value), in both builds. Sums of 17 million
// values pass what 32 bits hold, and a float's 24 bits; a box, weight or accumulator that wraps gives
// some dark grey, or black. Whatever progress a road reports over those 17 million rows or columns
// rises and stays within 0..100: a row count times 100 passes what an int holds.
// Each source line is made once per format and axis and goes through the 14 filters; the result is one
// pixel. 17 million is about the shortest length that passes both 2^24 and the longest box a 32-bit sum
// of bytes holds (16843009), where the 64-bit sums begin. Each format and axis is a test of its own,
// so that the program's shards share them out.
class WhiteLines : public testing::TestWithParam<std::tuple<WhiteLine, bool>> {};

TEST_P(WhiteLines, ShrunkToOnePixelStayWhiteThroughEveryFilter) {
  const WhiteLine& line = std::get<0>(GetParam());
  const bool across = std::get<1>(GetParam());
  TIEBitmap src;
  MakeWhiteLine(src, across ? kLong : 1, across ? 1 : kLong, line);
  if (HasFatalFailure()) return;
  // white as the format keeps it (Lab's white comes back a little grey); the projections' 1-bit white
  const TIERGB white = src.GetPixelRGB(0, 0);
  for (TResampleFilter filter : kEveryFilter) {
    SCOPED_TRACE("filter " + std::to_string(int(filter)));
    TIEBitmap dst(1, 1, line.format);
    int last = 0, falls = 0, outside = 0;
    ASSERT_TRUE(IEResample(&src, &dst, filter, nullptr, [&](void*, int p) {
      falls += p < last;
      outside += p < 0 || p > 100;
      last = p;
    }));
    EXPECT_EQ(falls, 0);
    EXPECT_EQ(outside, 0);
    ASSERT_EQ(dst.GetImageWidth(), 1);
    ASSERT_EQ(dst.GetImageHeight(), 1);
    const bool projected = filter == rfProjectBW || filter == rfProjectWB;
    const TIERGB p = dst.GetPixelRGB(0, 0);
    EXPECT_EQ(CountOther(dst, projected ? TIERGB{255, 255, 255} : white, line.alpha), 0)
        << "pixel " << int(p.r) << " " << int(p.g) << " " << int(p.b);
  }
}

INSTANTIATE_TEST_SUITE_P(Resamplers, WhiteLines, testing::Combine(testing::ValuesIn(kWhiteLines), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<WhiteLine, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Across" : "Down");
                         });

// The formats the first table leaves out: 16-bit colour and grey (their own bilinear and bicubic
// roads), four-byte colour and CMYK (converted on the way), and colour whose alpha is wholly opaque.
// Lines of 17 million pixels, across to three pixels and down to one: every sum, count and product
// of a road passes 2^24 here, where a float loses whole units and a 32-bit count of 16-bit samples
// wraps. Each format takes the filters whose road is its own: the stretch of its pixels, the copy
// converted to colour (the road of every other filter, which the first table covers with colour),
// the 16-bit area resampler; the opaque alpha, 255 in every byte, takes each road of grey.
struct WideFormatCase {
  const char* name;
  TIEPixelFormat format;
  bool opaqueAlpha;
  std::vector<TResampleFilter> filters;
};
const WideFormatCase kWideFormats[] = {{"Colour48", ieRGB48, false, {rfNone, rfTriangle, rfBilinear, rfBicubic}},
                                       {"Grey16", ie16g, false, {rfNone, rfTriangle, rfBilinear, rfBicubic}},
                                       // bilinear and bicubic take the triangle kernel on the converted copy
                                       {"Colour32", ie32RGB, false, {rfNone, rfBilinear}},
                                       {"Cmyk", ieCMYK, false, {rfNone, rfBilinear}},
                                       {"ColourOpaqueAlpha", ie24RGB, true, {rfNone, rfLanczos3, rfFastLinear}}};

class LinesOfEveryFormat : public testing::TestWithParam<WideFormatCase> {};

TEST_P(LinesOfEveryFormat, KeepTheirValueWithEveryFilter) {
  const WideFormatCase& c = GetParam();
  struct Shape {
    int sw, sh, dw, dh;
  };
  const Shape kShapes[] = {{kLong, 1, 3, 1}, {1, kLong, 1, 1}};
  for (const Shape& s : kShapes) {
    TIEBitmap src;
    MakeWhite(src, s.sw, s.sh, c.format, false);
    if (HasFatalFailure()) return;
    if (c.opaqueAlpha) {
      TIEBitmap* a = src.GetAlphaChannel();
      ASSERT_TRUE(a);
      a->Fill(255);
    }
    for (TResampleFilter filter : c.filters) {
      SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" +
                   std::to_string(s.dh) + " filter " + std::to_string(int(filter)));
      TIEBitmap dst(s.dw, s.dh, c.format);
      ASSERT_TRUE(IEResample(&src, &dst, filter, nullptr, TIEProgressEvent()));
      ASSERT_EQ(dst.GetImageWidth(), s.dw);
      ASSERT_EQ(dst.GetImageHeight(), s.dh);
      int notWhite = 0, notOpaque = 0;
      for (int y = 0; y < s.dh; ++y)
        for (int x = 0; x < s.dw; ++x) {
          const TIERGB p = dst.GetPixelRGB(x, y);
          notWhite += p.r != 255 || p.g != 255 || p.b != 255;
          if (c.opaqueAlpha) notOpaque += !dst.AlphaPresent() || dst.GetAlphaChannel()->GetRowAddress(y)[x] != 255;
        }
      EXPECT_EQ(notWhite, 0) << "first pixel " << int(dst.GetPixelRGB(0, 0).r) << " " << int(dst.GetPixelRGB(0, 0).g)
                             << " " << int(dst.GetPixelRGB(0, 0).b);
      EXPECT_EQ(notOpaque, 0);
      if (c.format == ieRGB48 || c.format == ie16g) {
        // the 16-bit roads keep 16 bits: white is 65535, not 255 scaled back up and rounded down
        if (dst.GetPixelFormat() == c.format) {
          const uint16_t* row = reinterpret_cast<const uint16_t*>(dst.GetRowAddress(0));
          EXPECT_EQ(row[0], 65535);
        }
      }
    }
  }
}

const auto kWideFormatName = [](const testing::TestParamInfo<WideFormatCase>& info) {
  return std::string(info.param.name);
};
INSTANTIATE_TEST_SUITE_P(Resamplers, LinesOfEveryFormat, testing::ValuesIn(kWideFormats), kWideFormatName);

// `src` resampled into a dw x dh destination of `format`, had before the count begins: beside the
// pictures (and the destination's alpha channel, made by the call) the call holds at most
// maxHeld, counted at the allocators, and every pixel, and its alpha, stays white.
void ExpectBoundedAndWhite(TIEBitmap& src, int dw, int dh, TIEPixelFormat format, bool alpha, TResampleFilter filter,
                           int64_t maxHeld = kMaxHeldBeyondPictures) {
  TIEBitmap dst(dw, dh, format);
  const tq::HeldPeak peak;
  ASSERT_TRUE(IEResample(&src, &dst, filter, nullptr, TIEProgressEvent()));
  const int64_t held = peak.Rise();
  const int64_t alphaBytes = alpha ? int64_t(dst.GetAlphaChannel()->GetRowLength()) * dh : 0;
  EXPECT_LE(held, alphaBytes + maxHeld) << "alpha channel " << alphaBytes;
  ASSERT_EQ(dst.GetImageWidth(), dw);
  ASSERT_EQ(dst.GetImageHeight(), dh);
  EXPECT_EQ(CountNotWhite(dst, alpha), 0);
}

// A line of kLong pixels across or down, the format, the filter it goes through, and what the call
// may hold beside the pictures.
struct LineCase {
  const char* name;
  TIEPixelFormat format;
  bool alpha, across;
  TResampleFilter filter;
  int64_t maxHeld = kMaxHeldBeyondPictures;
};
// Two white pixels grown into a line of 17 million, across and down: every pixel of the line, and of
// its alpha, keeps the value, in both builds. This is the shape where what the resampler holds per
// destination pixel counts: it holds a bounded amount whatever the line's length. Each case takes up
// to half a minute: the nearest stretch, a kernel, the fast linear boxes, the projections, the 1-bit
// roads, and the area resampler (bilinear and bicubic of colour and of grey), whose tables grow along
// each axis on their own. The kernel is Mitchell's, with negative lobes: the kernels share one road,
// and Lanczos's sines over 17 million pixels took a minute without checking more.
const LineCase kGrowthCases[] = {{"ColourAndAlphaMitchellAcross", ie24RGB, true, true, rfMitchell},
                                 {"GreyFastLinearAcross", ie8g, false, true, rfFastLinear},
                                 {"OneBitTriangleDown", ie1g, false, false, rfTriangle},
                                 {"ColourAndAlphaBilinearAcross", ie24RGB, true, true, rfBilinear},
                                 {"ColourAndAlphaBilinearDown", ie24RGB, true, false, rfBilinear},
                                 {"ColourAndAlphaBicubicAcross", ie24RGB, true, true, rfBicubic},
                                 {"ColourAndAlphaBicubicDown", ie24RGB, true, false, rfBicubic},
                                 {"GreyBilinearAcross", ie8g, false, true, rfBilinear},
                                 {"GreyBicubicAcross", ie8g, false, true, rfBicubic},
                                 {"GreyBicubicDown", ie8g, false, false, rfBicubic},
                                 {"ColourAndAlphaProjectBWAcross", ie24RGB, true, true, rfProjectBW},
                                 {"OneBitProjectWBAcross", ie1g, false, true, rfProjectWB},
                                 {"OneBitFastLinearAcross", ie1g, false, true, rfFastLinear},
                                 {"ColourAndAlphaNoneAcross", ie24RGB, true, true, rfNone},
                                 {"OneBitNoneAcross", ie1g, false, true, rfNone}};

class TwoPixelsGrow : public testing::TestWithParam<LineCase> {};

TEST_P(TwoPixelsGrow, IntoSeventeenMillionPixelLines) {
  const LineCase& c = GetParam();
  TIEBitmap src;
  MakeWhite(src, c.across ? 2 : 1, c.across ? 1 : 2, c.format, c.alpha);
  if (HasFatalFailure()) return;
  const int dw = c.across ? kLong : 1, dh = c.across ? 1 : kLong;
  // the destination in the format the road writes (grey levels of a 1-bit source but by the stretch
  // and the projections), had before the count begins
  const bool keepsBits = c.filter == rfNone || c.filter == rfProjectBW || c.filter == rfProjectWB;
  ExpectBoundedAndWhite(src, dw, dh, c.format == ie1g && !keepsBits ? ie24RGB : c.format, c.alpha, c.filter, c.maxHeld);
}

const auto kCaseName = [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Resamplers, TwoPixelsGrow, testing::ValuesIn(kGrowthCases), kCaseName);

// A white line of 17 million pixels, across and down, shrunk to one pixel by the area resampler: that
// pixel covers every source pixel, a piece of it each, and the call still holds no more than a
// growth does (a table of all the pieces is more than a 32-bit process can have); the pixel, and its
// alpha, stays white. The 1-bit line down through the linear road keeps no grey row per source row:
// a few bytes for its one column.
const LineCase kShrinkCases[] = {{"ColourAndAlphaBilinearAcross", ie24RGB, true, true, rfBilinear},
                                 {"ColourAndAlphaBilinearDown", ie24RGB, true, false, rfBilinear},
                                 {"ColourAndAlphaBicubicAcross", ie24RGB, true, true, rfBicubic},
                                 {"ColourAndAlphaBicubicDown", ie24RGB, true, false, rfBicubic},
                                 {"GreyBilinearAcross", ie8g, false, true, rfBilinear},
                                 {"GreyBilinearDown", ie8g, false, false, rfBilinear},
                                 {"GreyBicubicAcross", ie8g, false, true, rfBicubic},
                                 {"GreyBicubicDown", ie8g, false, false, rfBicubic},
                                 {"OneBitLinearDown", ie1g, false, false, rfBilinear, int64_t(1) << 20}};

class LinesShrink : public testing::TestWithParam<LineCase> {};

TEST_P(LinesShrink, ToOnePixel) {
  const LineCase& c = GetParam();
  TIEBitmap src;
  MakeWhite(src, c.across ? kLong : 1, c.across ? 1 : kLong, c.format, c.alpha);
  if (HasFatalFailure()) return;
  ExpectBoundedAndWhite(src, 1, 1, c.format == ie1g ? ie24RGB : c.format, c.alpha, c.filter, c.maxHeld);
}

INSTANTIATE_TEST_SUITE_P(Resamplers, LinesShrink, testing::ValuesIn(kShrinkCases), kCaseName);

// Two white lines of 17 million pixels shrunk to one column and grown to three rows: the rows are
// interpolated from the four around each, read in place from the source in memory, so the call
// holds no more than a growth does; every pixel, and its alpha, stays white.
TEST(Resamplers, TwoLinesShrunkAcrossAndGrownDownHoldNoCopiesOfThem) {
  struct Format {
    TIEPixelFormat format;
    bool alpha;
  };
  for (const Format& f : {Format{ie24RGB, true}, Format{ie8g, false}}) {
    TIEBitmap src;
    MakeWhite(src, kLong, 2, f.format, f.alpha);
    if (HasFatalFailure()) return;
    for (TResampleFilter filter : {rfBilinear, rfBicubic}) {
      SCOPED_TRACE("format " + std::to_string(int(f.format)) + " filter " + std::to_string(int(filter)));
      ExpectBoundedAndWhite(src, 1, 3, f.format, f.alpha, filter);
    }
  }
}

// A line stretched to 22 million rows reports its progress rising from 0 and never past 100: the
// row count times 100 passes what an int holds.
TEST(StretchNearest, ProgressRisesOverTwentyTwoMillionRows) {
  constexpr int kRows = 22000000;
  TIEBitmap src(1, 1, ie8g), dst;
  src.Fill(255);
  ASSERT_TRUE(dst.Allocate(1, kRows, ie8g));
  int first = -1, last = -1, falls = 0, reports = 0;
  ASSERT_TRUE(IEStretchNearest(&src, &dst, nullptr, [&](void*, int p) {
    if (reports++ == 0) first = p;
    falls += p < last;
    last = p;
  }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(falls, 0);
  EXPECT_EQ(last, 99);
  EXPECT_EQ(reports, 100);
}

}  // namespace


// Rendering into 24-bit rows: every pixel format through every geometry and alpha mode, the
// adjustment values, blend operations through the renderer, the scaled copy with alpha, and DrawDib.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failingalloc.h"
#include "faultloop.h"
#include "heldmemory.h"
#include "iebitmap.h"
#include "iebitmaprender.h"
#include "ieplatformbitmap.h"
#include "imageryproc.h"
#include "ieutils.h"
#include "scopedvalue.h"
#include "vodevovur.h"

namespace {

constexpr int kSize = 100;
const TIERGB kBase = {30, 20, 10};  // B, G, R of the destination before a render

int Level(int x, int y) { return (x * 7 + y * 3 + 11) & 255; }

// A 100 x 100 source of the format whose pixels all differ from their neighbours.
std::unique_ptr<TIEBitmap> MakeSource(TIEPixelFormat f) {
  auto b = std::make_unique<TIEBitmap>(kSize, kSize, f);
  if (f == ie8p)
    for (int i = 0; i < 256; ++i) b->SetPaletteEntry(i, IEMakeRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
  for (int y = 0; y < kSize; ++y) {
    uint8_t* row = b->GetRowAddress(y);
    for (int x = 0; x < kSize; ++x) {
      int v = Level(x, y);
      switch (f) {
        case ie1g: IESetRowBit(row, x, ((x + y) & 1) != 0); break;
        case ie8p: case ie8g: row[x] = uint8_t(v); break;
        case ie16g: { uint16_t s = uint16_t(v * 257); std::memcpy(row + 2 * x, &s, 2); break; }
        case ie32f: { float s = float((v + 0.5) / 255); std::memcpy(row + 4 * x, &s, 4); break; }
        case ie24RGB: row[3 * x] = uint8_t(v); row[3 * x + 1] = uint8_t(x * 2); row[3 * x + 2] = uint8_t(y * 2); break;
        case ie32RGB:
          row[4 * x] = uint8_t(v); row[4 * x + 1] = uint8_t(x * 2); row[4 * x + 2] = uint8_t(y * 2); row[4 * x + 3] = 7;
          break;
        case ieCMYK: row[4 * x] = uint8_t(v); row[4 * x + 1] = uint8_t(x); row[4 * x + 2] = uint8_t(y); row[4 * x + 3] = 200; break;
        case ieRGB48: {
          uint16_t s[3] = {uint16_t(v * 257), uint16_t(x * 2 * 257 + 100), uint16_t(y * 2 * 257 + 255)};
          std::memcpy(row + 6 * x, s, 6);
          break;
        }
        case ieCIELab: row[3 * x] = uint8_t(v); row[3 * x + 1] = uint8_t(x - 50); row[3 * x + 2] = uint8_t(y - 50); break;
        default: break;
      }
    }
  }
  return b;
}

// The colour a source pixel shows (the pixel buffer's own decoding of every format).
TIERGB Shown(TIEBitmap* src, int x, int y) { return src->GetPixelRGB(x, y); }

TIERGB Mix(TIERGB d, TIERGB v, int m) {
  return TIERGB{IEAlphaMix(d.b, v.b, m), IEAlphaMix(d.g, v.g, m), IEAlphaMix(d.r, v.r, m)};
}

std::unique_ptr<TIEBitmap> MakeDest() {
  auto d = std::make_unique<TIEBitmap>(kSize, kSize, ie24RGB);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) d->SetRGB(x, y, kBase);
  return d;
}

TEST(Render, EveryFormatGeometryAndAlphaMode) {
  struct Geometry {
    const char* name;
    int dx, dy, dw, dh, sx, sy, sw, sh;
    RECT clip;  // right < left: none
    // source pixel of destination (x, y); false where nothing is drawn
    std::function<bool(int, int, int&, int&)> map;
  };
  const Geometry kGeometries[] = {
      {"1:1", 0, 0, 100, 100, 0, 0, 100, 100, {0, 0, -1, -1},
       [](int x, int y, int& sx, int& sy) { sx = x; sy = y; return true; }},
      {"2x", 0, 0, 100, 100, 0, 0, 50, 50, {0, 0, -1, -1},
       [](int x, int y, int& sx, int& sy) { sx = x / 2; sy = y / 2; return true; }},
      {"0.5x", 0, 0, 50, 50, 0, 0, 100, 100, {0, 0, -1, -1},
       [](int x, int y, int& sx, int& sy) { sx = 2 * x; sy = 2 * y; return x < 50 && y < 50; }},
      {"clipped", 0, 0, 100, 100, 0, 0, 100, 100, {10, 20, 59, 69},
       [](int x, int y, int& sx, int& sy) { sx = x; sy = y; return x >= 10 && x <= 59 && y >= 20 && y <= 69; }},
      {"negative origin", -10, -10, 100, 100, 0, 0, 100, 100, {0, 0, -1, -1},
       [](int x, int y, int& sx, int& sy) { sx = x + 10; sy = y + 10; return x < 90 && y < 90; }},
  };
  enum Mode { kOpaque, kHalf, kAlphaChannel };
  const TIEPixelFormat kFormats[] = {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ieRGB48, ieCIELab, ie32RGB};
  for (TIEPixelFormat f : kFormats) {
    auto src = MakeSource(f);
    for (const Geometry& g : kGeometries) {
      for (Mode mode : {kOpaque, kHalf, kAlphaChannel}) {
        SCOPED_TRACE(testing::Message() << "format " << int(f) << ", " << g.name << ", mode " << int(mode));
        if (mode == kAlphaChannel) {
          for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) src->SetAlphaAt(x, y, uint8_t((x * 3 + y * 5) & 255));
        }
        auto dst = MakeDest();
        const RECT* clip = g.clip.right >= g.clip.left ? &g.clip : nullptr;
        IERenderZoomedInto(src.get(), dst.get(), nullptr, clip, g.dx, g.dy, g.dw, g.dh, g.sx, g.sy, g.sw, g.sh,
                           mode == kAlphaChannel, true, mode == kHalf ? 128 : 255, ieboNormal);
        int wrong = 0;
        for (int y = 0; y < kSize && wrong < 3; ++y)
          for (int x = 0; x < kSize && wrong < 3; ++x) {
            int sx, sy;
            TIERGB want = kBase;
            if (g.map(x, y, sx, sy)) {
              TIERGB v = Shown(src.get(), sx, sy);
              want = mode == kOpaque ? v : Mix(kBase, v, mode == kHalf ? 128 : src->GetAlphaAt(sx, sy));
            }
            TIERGB got = dst->GetRGB(x, y);
            if (!IESameRGB(got, want)) {
              ++wrong;
              ADD_FAILURE() << "at " << x << "," << y << " got " << int(got.r) << "," << int(got.g) << ","
                            << int(got.b) << " want " << int(want.r) << "," << int(want.g) << "," << int(want.b);
            }
          }
        if (mode == kAlphaChannel) src->DiscardAlphaChannel(false);
      }
    }
  }
}

// One pixel through the renderer with the source's adjustments, its operation and transparency.
TEST(Render, AdjustmentAndOperationValues) {
  struct Case {
    const char* name;
    TIEPixelFormat f;
    double sample;  // grey level (or float sample, or 16-bit sample)
    int contrast;
    double low, high;
    int transparency;
    TIEBlendOperation op;
    int destLevel, want;
  };
  const Case kCases[] = {
      {"contrast 10 below", ie24RGB, 100, 10, 0, 0, 255, ieboNormal, 0, 72},
      {"contrast 10 above", ie24RGB, 200, 10, 0, 0, 255, ieboNormal, 0, 255},
      {"contrast -100", ie24RGB, 17, -100, 0, 0, 255, ieboNormal, 0, 128},
      {"contrast 10 at 32 bits", ie32RGB, 100, 10, 0, 0, 255, ieboNormal, 0, 72},
      {"contrast 10 at 48 bits", ieRGB48, 100 * 257, 10, 0, 0, 255, ieboNormal, 0, 72},
      {"contrast 10 at 48 bits above", ieRGB48, 200 * 257, 10, 0, 0, 255, ieboNormal, 0, 255},
      {"range low", ie8g, 40, 0, 50, 150, 255, ieboNormal, 0, 0},
      {"range middle", ie8g, 100, 0, 50, 150, 255, ieboNormal, 0, 127},
      {"range high", ie8g, 200, 0, 50, 150, 255, ieboNormal, 0, 255},
      {"range at 16 bits", ie16g, 100, 0, 50, 150, 255, ieboNormal, 0, 127},
      {"range of floats", ie32f, 0.5, 0, 0.25, 0.75, 255, ieboNormal, 0, 127},
      {"float above 1", ie32f, 1.5, 0, 0, 0, 255, ieboNormal, 0, 255},
      {"float below 0", ie32f, -0.5, 0, 0, 0, 255, ieboNormal, 77, 0},
      {"white at 128 over black", ie24RGB, 255, 0, 0, 0, 128, ieboNormal, 0, 128},
      {"black at 128 over white", ie24RGB, 0, 0, 0, 0, 128, ieboNormal, 255, 127},
      {"difference of equal pixels", ie24RGB, 90, 0, 0, 0, 255, ieboDifference, 90, 0},
      {"multiply by white", ie24RGB, 255, 0, 0, 0, 255, ieboMultiply, 77, 76},  // (255 x 77) shr 8
      // (876 - 32768) x 0.82679... + 32768 = 6399.86: the factor's 16.16 truncation would give 6400.01
      {"contrast -3 at 48 bits, the real factor", ieRGB48, 876, -3, 0, 0, 255, ieboNormal, 0, 24},
      {"difference of a grey layer", ie8g, 90, 0, 0, 0, 255, ieboDifference, 100, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src(1, 1, c.f), dst(1, 1, ie24RGB);
    uint8_t* row = src.GetRowAddress(0);
    int v = int(c.sample);
    switch (c.f) {
      case ie24RGB: row[0] = row[1] = row[2] = uint8_t(v); break;
      case ie32RGB: row[0] = row[1] = row[2] = uint8_t(v); row[3] = 0; break;
      case ie8g: row[0] = uint8_t(v); break;
      case ie16g: { uint16_t s = uint16_t(v); std::memcpy(row, &s, 2); break; }
      case ie32f: { float s = float(c.sample); std::memcpy(row, &s, 4); break; }
      case ieRGB48: { uint16_t s[3] = {uint16_t(v), uint16_t(v), uint16_t(v)}; std::memcpy(row, s, 6); break; }
      default: break;
    }
    src.Contrast = c.contrast;
    src.InputRangeLow = c.low;
    src.InputRangeHigh = c.high;
    dst.SetRGB(0, 0, IEMakeRGB(uint8_t(c.destLevel), uint8_t(c.destLevel), uint8_t(c.destLevel)));
    IERenderInto(&src, &dst, 0, 0, 1, 1, 0, 0, 1, 1, c.transparency, c.op);
    TIERGB got = dst.GetRGB(0, 0);
    EXPECT_EQ(got.r, c.want);
    EXPECT_EQ(got.g, c.want);
    EXPECT_EQ(got.b, c.want);
  }
}

// The input range stretches the grey formats however they are drawn, and 24-bit pixels drawn opaque;
// every other format, and 24-bit pixels drawn with transparency or through an alpha channel, show
// the same with or without a range.
TEST(Render, InputRangeOnlyWhereItIsADisplaySetting) {
  enum Mode { kOpaque, kTransparency, kAlphaChannel };
  struct Case {
    TIEPixelFormat f;
    Mode mode;
    int rangedLevel;  // what the pixel shows with its range; -1: the same as without
  };
  const Case kCases[] = {
      {ie8g, kOpaque, 127},      {ie8g, kTransparency, 127},      {ie8g, kAlphaChannel, 127},
      {ie16g, kOpaque, 127},     {ie16g, kAlphaChannel, 127},     {ie32f, kTransparency, 127},
      {ie24RGB, kOpaque, 127},   {ie24RGB, kTransparency, -1},    {ie24RGB, kAlphaChannel, -1},
      {ie32RGB, kOpaque, -1},    {ie32RGB, kTransparency, -1},    {ie8p, kOpaque, -1},
      {ie8p, kAlphaChannel, -1}, {ieCMYK, kOpaque, -1},           {ieCIELab, kOpaque, -1},
      {ieRGB48, kOpaque, -1},    {ieRGB48, kTransparency, -1},
  };
  const TIERGB dest = {40, 60, 80};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "format " << int(c.f) << ", mode " << int(c.mode));
    // one pixel showing grey 100 (float 0.4: grey 102), its range around it
    TIEBitmap src(1, 1, c.f);
    uint8_t* row = src.GetRowAddress(0);
    double low = 50, high = 150;
    switch (c.f) {
      case ie8g: row[0] = 100; break;
      case ie16g: { uint16_t v = 100 * 257; std::memcpy(row, &v, 2); low = 50 * 257; high = 150 * 257; break; }
      case ie32f: { float v = 0.4f; std::memcpy(row, &v, 4); low = 0.2; high = 0.6; break; }
      case ie24RGB: std::memset(row, 100, 3); break;
      case ie32RGB: std::memset(row, 100, 4); break;
      case ie8p: src.SetPaletteEntry(0, IEMakeRGB(100, 100, 100)); row[0] = 0; break;
      case ieCMYK: row[0] = 10; row[1] = 20; row[2] = 30; row[3] = 40; break;
      case ieCIELab: row[0] = 120; row[1] = 10; row[2] = uint8_t(-20); break;
      case ieRGB48: { uint16_t v[3] = {100 * 257, 100 * 257, 100 * 257}; std::memcpy(row, v, 6); break; }
      default: break;
    }
    if (c.mode == kAlphaChannel) src.SetAlphaAt(0, 0, 200);
    const int transparency = c.mode == kTransparency ? 200 : 255;
    auto draw = [&](double lo, double hi) {
      src.InputRangeLow = lo;
      src.InputRangeHigh = hi;
      TIEBitmap dst(1, 1, ie24RGB);
      dst.SetRGB(0, 0, dest);
      IERenderInto(&src, &dst, 0, 0, 1, 1, 0, 0, 1, 1, transparency, ieboNormal);
      return dst.GetRGB(0, 0);
    };
    const TIERGB plain = draw(0, 0), ranged = draw(low, high);
    const uint8_t v = uint8_t(c.rangedLevel);
    const TIERGB want = c.rangedLevel < 0 ? plain : c.mode == kOpaque ? IEMakeRGB(v, v, v) : Mix(dest, IEMakeRGB(v, v, v), 200);
    EXPECT_TRUE(IESameRGB(ranged, want)) << "got " << int(ranged.r) << "," << int(ranged.g) << "," << int(ranged.b)
                                         << " want " << int(want.r) << "," << int(want.g) << "," << int(want.b);
  }
}

TEST(Render, EvenRowsChangeOnlyEvenDestinationRows) {
  TIEBitmap src(4, 6, ie24RGB), dst(4, 6, ie24RGB);
  src.Fill(0);
  dst.Fill(0xFFFFFF);
  IERenderInto(&src, &dst, 0, 0, 4, 6, 0, 0, 4, 6, 255, ieboEvenRows);
  for (int y = 0; y < 6; ++y) EXPECT_EQ(dst.GetRGB(2, y).g, y % 2 == 0 ? 0 : 255) << y;
}

// Tables kept by the caller (they hold the destination's rows) give the same picture on the next call
// with the same geometry.
TEST(Render, KeptTablesAndRowReuse) {
  auto src = MakeSource(ie24RGB);
  auto a = MakeDest();
  TIERenderTables t;
  IERenderZoomedInto(src.get(), a.get(), &t, nullptr, 0, 0, 100, 100, 0, 0, 40, 30, false, true, 255, ieboNormal);
  EXPECT_EQ(t.XTable.size(), 100u);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) a->SetRGB(x, y, kBase);
  IERenderZoomedInto(src.get(), a.get(), &t, nullptr, 0, 0, 100, 100, 0, 0, 40, 30, false, true, 255, ieboNormal);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      ASSERT_TRUE(IESameRGB(a->GetRGB(x, y), Shown(src.get(), x * 40 / 100, y * 30 / 100))) << x << "," << y;
}

// A source in a temporary file (rows reached through views) renders as one in memory.
TEST(Render, SourceInATemporaryFile) {
  auto mem = MakeSource(ie24RGB);
  TIEBitmap file;
  file.SetMemoryThreshold(0);
  file.SetLocation(ieTempFile);
  ASSERT_TRUE(file.Allocate(kSize, kSize, ie24RGB));
  ASSERT_EQ(file.GetLocation(), ieTempFile);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) file.SetRGB(x, y, mem->GetRGB(x, y));
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) file.SetAlphaAt(x, y, uint8_t(x + y));
  auto a = MakeDest();
  IERenderInto(&file, a.get(), 0, 0, 100, 100, 0, 0, 50, 50, 255, ieboNormal);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      TIERGB want = Mix(kBase, mem->GetRGB(x / 2, y / 2), (x / 2 + y / 2));
      ASSERT_TRUE(IESameRGB(a->GetRGB(x, y), want)) << x << "," << y;
    }
  EXPECT_EQ(file.RowAccess, iraRead | iraWrite);  // restored after the call
}

// The brightness offsets take part in every adjustment (a contrast alone too, a blend operation),
// and at 48 bits they are in sample units.
TEST(Render, BrightnessOffsets) {
  struct Case {
    const char* name;
    TIEPixelFormat f;
    int sample, offset, contrast;
    bool adjustEnabled;
    TIEBlendOperation op;
    int want;
  };
  const Case kCases[] = {
      {"offset with adjustment on", ie24RGB, 100, 20, 0, true, ieboNormal, 120},
      {"offset with a contrast", ie24RGB, 100, 20, 10, false, ieboNormal, 112},  // (100 + 20 - 128) x 2 + 128
      {"negative offset, 32 bits", ie32RGB, 100, -30, 10, false, ieboNormal, 12},
      {"offset under a blend operation", ie24RGB, 100, 20, 0, false, ieboDifference, 120},
      {"offset alone is no adjustment", ie24RGB, 100, 20, 0, false, ieboNormal, 100},
      {"48 bits", ieRGB48, 100 * 256, 20 * 256, 0, true, ieboNormal, 120},
      {"48 bits with a contrast", ieRGB48, 100 * 256, 20 * 256, 10, false, ieboNormal, 112},
      {"48 bits under a blend operation", ieRGB48, 100 * 256, 20 * 256, 0, false, ieboDifference, 120},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEBitmap src(1, 1, c.f), dst(1, 1, ie24RGB);
    uint8_t* row = src.GetRowAddress(0);
    if (c.f == ieRGB48) {
      uint16_t v[3] = {uint16_t(c.sample), uint16_t(c.sample), uint16_t(c.sample)};
      std::memcpy(row, v, 6);
    } else {
      std::memset(row, c.sample, 3);
    }
    for (int k = 0; k < 3; ++k) src.BrightnessOffsets[k] = c.offset;
    src.Contrast = c.contrast;
    src.AdjustEnabled = c.adjustEnabled;
    dst.Fill(0);
    IERenderInto(&src, &dst, 0, 0, 1, 1, 0, 0, 1, 1, 255, c.op);
    EXPECT_EQ(dst.GetRGB(0, 0).g, c.want);
  }
}

// The first row (from the top) where two 24-bit bitmaps of one size differ, -1 when none: rows read
// whole, as pixel by pixel a temporary file's row is read again for every pixel.
int FirstDifferentRow(TIEBitmap& a, TIEBitmap& b) {
  std::vector<uint8_t> row(size_t(a.GetImageWidth()) * 3);
  for (int y = 0; y < a.GetImageHeight(); ++y) {
    std::memcpy(row.data(), a.GetRowAddress(y), row.size());
    if (std::memcmp(row.data(), b.GetRowAddress(y), row.size()) != 0) return y;
  }
  return -1;
}

// A destination in a temporary file is drawn a band of rows at a time: every path gives the pixels of
// the same render into memory, what is held stays a band, and a band that cannot be had is reported.
TEST(Render, DestinationInATemporaryFile) {
  IEProcStaticInit();  // the resamplers of the filtered row
  constexpr int kW = 1200, kH = 700;  // 2.4 MB of rows: several bands
  auto big = MakeSource(ie24RGB);
  TIEBitmap src(kW, kH, ie24RGB);  // a source of the destination's size, for the 1:1 row copy
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) src.SetRGB(x, y, IEMakeRGB(uint8_t(x), uint8_t(y), uint8_t(x ^ y)));
  auto rgba = MakeSource(ie24RGB);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) rgba->SetAlphaAt(x, y, uint8_t(x * 2 + y));
  auto pal = MakeSource(ie8p);
  auto bw = MakeSource(ie1g);
  struct Case {
    const char* name;
    TIEBitmap* source;
    int dx, dy, dw, dh, sx, sy, sw, sh;
    bool clip, useAlpha, reuse;
    int transparency;
    TIEBlendOperation op;
    TResampleFilter filter;
  };
  const Case kCases[] = {
      {"zoomed, clipped, transparent", big.get(), -5, 10, 1300, 650, 3, 4, 40, 30, true, false, false, 200, ieboNormal, rfNone},
      {"rows reused", big.get(), 0, 0, kW, kH, 0, 0, 100, 100, false, false, true, 255, ieboNormal, rfNone},
      {"1:1 row copy", &src, 7, -3, kW, kH, 0, 0, kW, kH, false, false, false, 255, ieboNormal, rfNone},
      {"alpha channel", rgba.get(), 20, 30, 1000, 600, 0, 0, 100, 100, false, true, false, 255, ieboNormal, rfNone},
      {"palette, even rows", pal.get(), 0, 0, kW, kH, 10, 10, 80, 80, false, false, false, 255, ieboEvenRows, rfNone},
      {"filtered", bw.get(), 0, 0, kW, kH, 0, 0, 100, 100, true, false, false, 255, ieboNormal, rfTriangle},
  };
  const RECT clip = {3, 5, 1100, 640};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEBitmap mem(kW, kH, ie24RGB);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) mem.SetRGB(x, y, IEMakeRGB(uint8_t(y), 40, uint8_t(x)));
    TIEBitmap file;
    file.SetMemoryThreshold(0);
    file.Assign(&mem);
    ASSERT_EQ(file.GetLocation(), ieTempFile);
    const RECT* cl = c.clip ? &clip : nullptr;
    ASSERT_TRUE(IERenderZoomedInto(c.source, &mem, nullptr, cl, c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh,
                                   c.useAlpha, c.reuse, c.transparency, c.op, c.filter));
    int64_t rise;
    {
      IEReleaseKeptBlock();  // no freed block kept from earlier work
      tq::HeldPeak held;
      ASSERT_TRUE(IERenderZoomedInto(c.source, &file, nullptr, cl, c.dx, c.dy, c.dw, c.dh, c.sx, c.sy, c.sw, c.sh,
                                     c.useAlpha, c.reuse, c.transparency, c.op, c.filter));
      rise = held.Rise();
    }
    // the filtered row holds its scaled copy, of the destination's size, as a render into memory does
    std::printf("[ held ] rendering into a %d x %d temporary file, %s: %lld KiB\n", kW, kH, c.name,
                (long long)(rise >> 10));
    if (c.filter == rfNone) EXPECT_LT(rise, int64_t(kW) * kH * 3 / 2);
    EXPECT_EQ(FirstDifferentRow(file, mem), -1);
  }

  // memory for a few rows at a time: smaller bands, the same pixels; for not even one row: reported
  TIEBitmap mem(kW, kH, ie24RGB), file, untouched(kW, kH, ie24RGB);
  mem.Fill(0);
  untouched.Fill(0);
  file.SetMemoryThreshold(0);
  file.Assign(&mem);
  ASSERT_TRUE(IERenderInto(big.get(), &mem, 0, 0, kW, kH, 0, 0, 100, 100, 255, ieboNormal));
  {
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, uint64_t(kW) * 3 * 40);
    tq::ScopedValue<bool> noSegments(IERowSegmentFallback, false);
    tq::ScopedValue<bool> noFallback(IETempFileFallback, false);
    ASSERT_TRUE(IERenderInto(big.get(), &file, 0, 0, kW, kH, 0, 0, 100, 100, 255, ieboNormal));
  }
  EXPECT_EQ(FirstDifferentRow(file, mem), -1);
  file.Assign(&untouched);
  for (bool fallback : {false, true}) {  // a band that goes to a temporary file of its own is no band
    tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, uint64_t(kW) * 3 - 1);
    tq::ScopedValue<bool> noSegments(IERowSegmentFallback, false);
    tq::ScopedValue<bool> toFile(IETempFileFallback, fallback);
    EXPECT_FALSE(IERenderInto(big.get(), &file, 0, 0, kW, kH, 0, 0, 100, 100, 255, ieboNormal)) << fallback;
  }
  EXPECT_EQ(FirstDifferentRow(file, untouched), -1);
}

TEST(Render, ResampleRectIntoCopiesWithAlpha) {
  auto src = MakeSource(ie8g);  // converted to colours on the way
  TIEBitmap dst(60, 60, ie24RGB);
  dst.Fill(0);
  IEResampleRectInto(src.get(), &dst, 10, 10, 50, 50, 0, 0, 100, 100, 90);
  EXPECT_TRUE(IESameRGB(dst.GetRGB(10, 10), Shown(src.get(), 0, 0)));
  EXPECT_TRUE(IESameRGB(dst.GetRGB(59, 59), Shown(src.get(), 98, 98)));
  EXPECT_EQ(dst.GetAlphaAt(20, 20), 90);
  EXPECT_FALSE(dst.GetAlphaChannel()->IsAll255);  // the new alpha channel is no longer opaque

  auto rgb = MakeSource(ie24RGB);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) rgb->SetAlphaAt(x, y, uint8_t(x * 2));
  TIEBitmap d2(100, 100, ie24RGB);
  IEResampleRectInto(rgb.get(), &d2, 0, 0, 100, 100, 0, 0, 100, 100, 100);
  EXPECT_EQ(d2.GetAlphaAt(10, 3), 20);
  EXPECT_EQ(d2.GetAlphaAt(80, 3), 100);  // lowered to the opacity
  EXPECT_TRUE(IESameRGB(d2.GetRGB(33, 44), Shown(rgb.get(), 33, 44)));
}

// A 32-bit BI_BITFIELDS DIB drawn into a DIB section (StretchDIBits where DrawDib refuses it).
TEST(Render, DrawDibDrawsBitfieldDibs) {
  struct {
    BITMAPINFOHEADER h;
    DWORD masks[3];
  } info = {};
  info.h.biSize = sizeof(BITMAPINFOHEADER);
  info.h.biWidth = 4;
  info.h.biHeight = 2;
  info.h.biPlanes = 1;
  info.h.biBitCount = 32;
  info.h.biCompression = BI_BITFIELDS;
  info.masks[0] = 0xFF0000; info.masks[1] = 0xFF00; info.masks[2] = 0xFF;
  uint32_t px[8];
  for (int i = 0; i < 8; ++i) px[i] = 0x00102030u + uint32_t(i);
  TIEDIBSectionBitmap target;
  ASSERT_TRUE(target.SetPixelFormat(iepf24bit));
  ASSERT_TRUE(target.SetSize(4, 2));
  HANDLE dd = IEDrawDibOpen();
  EXPECT_TRUE(IEDrawDibDraw(dd, target.GetDC(), 0, 0, 4, 2, &info.h, px, 0, 0, 4, 2, 0));
  if (dd) IEDrawDibClose(dd);
  GdiFlush();
  const uint8_t* top = target.ScanLine(0);  // the DIB's last row (bottom-up source)
  EXPECT_EQ(top[0], 0x30 + 4);
  EXPECT_EQ(top[1], 0x20);
  EXPECT_EQ(top[2], 0x10);
}

}  // namespace

TEST(Render, OneToOneSourceRectanglePastTheEdgesShowsOnlyTheSource) {
  TIEBitmap src(100, 60, ie24RGB);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x) std::memset(src.GetRowAddress(y) + 3 * x, 10 + (x + y) % 200, 3);
  struct Case { int sx, sy, sw, sh; } cases[] = {{50, 0, 100, 60}, {0, 30, 100, 60}, {70, 40, 80, 50}};
  for (const Case& c : cases) {
    TIEBitmap dest(200, 200, ie24RGB);
    for (int y = 0; y < 200; ++y) std::memset(dest.GetRowAddress(y), 1, 600);  // a marker
    IERenderInto(&src, &dest, 0, 0, c.sw, c.sh, c.sx, c.sy, c.sw, c.sh, 255, ieboNormal);
    const int shownW = 100 - c.sx, shownH = 60 - c.sy;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) {
        const uint8_t v = dest.GetRowAddress(y)[3 * x];
        const uint8_t want = x < shownW && y < shownH ? uint8_t(10 + (x + c.sx + y + c.sy) % 200) : 1;
        ASSERT_EQ(v, want) << c.sx << "," << c.sy << " at " << x << "," << y;
      }
  }
}

// Inputs that used to read through freed storage or past an alpha channel of the wrong size draw
// nothing or stay inside the image.
TEST(Render, FreedSourcesAndMisfitAlphaChannels) {
  auto freed = MakeSource(ie24RGB);
  freed->SetAlphaAt(3, 3, 7);
  freed->FreeStorage(false);
  TIEBitmap dst(40, 40, ie24RGB);
  dst.Fill(0);
  IEResampleRectInto(freed.get(), &dst, 0, 0, 40, 40, 0, 0, 100, 100, 255);
  freed->ResampleRectInto(&dst, 0, 0, 40, 40, 0, 0, 100, 100, rfTriangle, 255);
  freed->RenderInto(&dst, 0, 0, 40, 40, 0, 0, 100, 100, 255, rfNone, ieboNormal);
  EXPECT_TRUE(dst.IsAllZero());

  struct Case {
    int w, h;
    TIEPixelFormat f;
  };
  const Case cases[] = {{10, 10, ie8g}, {300, 150, ie8g}, {100, 100, ie24RGB}, {0, 0, ie8g}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " format " << int(c.f));
    auto src = MakeSource(ie24RGB);
    auto* alpha = new TIEBitmap();
    if (c.w > 0) {
      ASSERT_TRUE(alpha->Allocate(c.w, c.h, c.f));
      alpha->Fill(c.f == ie8g ? 40 : 0x282828);  // grey 40 either way
    }
    delete src->AttachAlphaChannel(alpha);
    ASSERT_EQ(src->GetAlphaChannel(), alpha);
    EXPECT_EQ(alpha->GetImageWidth(), kSize);
    EXPECT_EQ(alpha->GetImageHeight(), kSize);
    EXPECT_EQ(alpha->GetPixelFormat(), ie8g);
    // what overlapped keeps its value, the rest is opaque
    EXPECT_EQ(alpha->GetByte(5, 5), c.w > 0 ? 40 : 255);
    if (c.w == 10) {
      EXPECT_EQ(alpha->GetByte(50, 50), 255);
    }
    TIEBitmap out(kSize, kSize, ie24RGB);
    out.Fill(0);
    src->RenderInto(&out, 0, 0, kSize, kSize, 0, 0, kSize, kSize, 255, rfNone, ieboNormal);
    src->ResampleRectInto(&out, 0, 0, 50, 50, 0, 0, kSize, kSize, rfNone, 255);
  }
}

// When a filtered shrink cannot have its buffers (the 1-bit shrink into grey, the kernel resampler of
// a picture with alpha), the render draws the picture unfiltered (or, failing that too, nothing):
// never a scaled copy the resampler did not write, and no exception leaves either call.
TEST(Render, FilteredShrinkThatFailsDrawsNoUnwrittenCopy) {
  IEProcStaticInit();
  TIEBitmap bits(kSize, kSize, ie1g), rgb(kSize, kSize, ie24RGB), pal(kSize, kSize, ie8p), deep(kSize, kSize, ieRGB48);
  bits.Fill(1);
  rgb.Fill(0x00FFFFFF);
  rgb.GetAlphaChannel()->Fill(255);
  rgb.GetAlphaChannel()->IsAll255 = false;  // read, not skipped
  pal.SetPaletteEntry(3, IEMakeRGB(255, 255, 255));
  pal.Fill(3);
  deep.Fill(0x00FFFFFF);
  ASSERT_EQ(pal.GetPixelRGB(5, 5).g, 255);
  ASSERT_EQ(deep.GetPixelRGB(5, 5).g, 255);
  constexpr uint8_t kUntouched = 77;
  // whether `out` is all white (drawn) or all untouched: never the black of an unwritten copy
  auto check = [&](TIEBitmap& out, const std::string& what) {
    const uint8_t first = out.GetRGB(0, 0).r;
    int other = 0;
    for (int y = 0; y < kSize / 2; ++y)
      for (int x = 0; x < kSize / 2; ++x) {
        const TIERGB p = out.GetRGB(x, y);
        other += p.r != first || p.g != first || p.b != first;
      }
    EXPECT_TRUE((first == 255 || first == kUntouched) && other == 0)
        << what << ": " << int(first) << ", " << other << " others";
  };
  auto draw = [&](TIEBitmap* white, int member, TIEBitmap& out) {
    if (member == 0)
      white->RenderInto(&out, 0, 0, kSize / 2, kSize / 2, 0, 0, kSize, kSize, 255, rfTriangle, ieboNormal);
    else
      white->ResampleRectInto(&out, 0, 0, kSize / 2, kSize / 2, 0, 0, kSize, kSize, rfTriangle, 255);
  };
  const std::pair<TIEBitmap*, const char*> kWhites[] = {
      {&bits, "1-bit"}, {&rgb, "24-bit with alpha"}, {&pal, "palette"}, {&deep, "48-bit"}};
  for (const auto& [white, name] : kWhites)
    for (int member = 0; member < 2; ++member) {
      const std::string what = std::string(name) + ", member " + std::to_string(member);
      const long points = tq::RefusedAllocationPoints([&](long n) {
        TIEBitmap out(kSize / 2, kSize / 2, ie24RGB);
        out.Fill(0x004D4D4D);
        tq::FailAllocationAfter(n);
        try {
          draw(white, member, out);
        } catch (const std::exception&) {
        }
        tq::DisarmAllocationFailure();
        return tq::AllocationFailed();
      });
      int failures = 0;
      const tq::TFaultLoop loop(what, points);
      for (long n : loop) {
        SCOPED_TRACE(loop.Trace(n));
        TIEBitmap out(kSize / 2, kSize / 2, ie24RGB);
        out.Fill(0x004D4D4D);
        tq::FailAllocationAfter(n);
        try {
          draw(white, member, out);
        } catch (const std::exception&) {
          ADD_FAILURE() << what << ", allocation " << n << ": an exception left the render";
        }
        tq::DisarmAllocationFailure();
        if (!tq::AllocationFailed()) break;
        ++failures;
        check(out, what + ", allocation " + std::to_string(n) + " failed");
      }
      EXPECT_GT(failures, 2) << what;
      // pixel storage refused above 20000 bytes: the source part fits, a palette part's 24-bit copy
      // (30000 bytes) does not
      TIEBitmap out(kSize / 2, kSize / 2, ie24RGB);
      out.Fill(0x004D4D4D);
      {
        tq::ScopedValue<bool> segments(IERowSegmentFallback, false), file(IETempFileFallback, false);
        tq::ScopedValue<uint64_t> limit(IEAutoAllocLimit, 2 * kSize * kSize);
        draw(white, member, out);
      }
      check(out, what + ", pixel storage limited");
    }
}

// A 2:1 shrink of a 1-bit checkerboard with a filter shows grey levels, through the members and the
// scaled copy alike; unfiltered it stays black and white.
TEST(Render, FilteredShrinkOfOneBitImageGivesGreys) {
  IEProcStaticInit();  // the resamplers the filtered path calls
  auto src = MakeSource(ie1g);
  auto greys = [](TIEBitmap& b, int w, int h) {
    int grey = 0;
    for (int y = 1; y < h - 1; ++y)
      for (int x = 1; x < w - 1; ++x) {
        const TIERGB p = b.GetRGB(x, y);
        EXPECT_TRUE(p.r == p.g && p.g == p.b);
        if (p.r > 60 && p.r < 200) ++grey;
      }
    return grey;
  };
  const int inner = (kSize / 2 - 2) * (kSize / 2 - 2);
  for (TResampleFilter f : {rfTriangle, rfLanczos3, rfBilinear}) {
    SCOPED_TRACE(int(f));
    TIEBitmap a(kSize / 2, kSize / 2, ie24RGB), b(kSize / 2, kSize / 2, ie24RGB);
    src->RenderInto(&a, 0, 0, kSize / 2, kSize / 2, 0, 0, kSize, kSize, 255, f, ieboNormal);
    src->ResampleRectInto(&b, 0, 0, kSize / 2, kSize / 2, 0, 0, kSize, kSize, f, 255);
    EXPECT_EQ(greys(a, kSize / 2, kSize / 2), inner);
    EXPECT_EQ(greys(b, kSize / 2, kSize / 2), inner);
  }
  TIEBitmap plain(kSize / 2, kSize / 2, ie24RGB);
  src->RenderInto(&plain, 0, 0, kSize / 2, kSize / 2, 0, 0, kSize, kSize, 255, rfNone, ieboNormal);
  EXPECT_EQ(greys(plain, kSize / 2, kSize / 2), 0);
  // a projection keeps black and white when rendered; a scaled copy still shows grey levels
  for (TResampleFilter f : {rfProjectBW, rfProjectWB}) {
    SCOPED_TRACE(int(f));
    TIEBitmap projected(kSize / 2, kSize / 2, ie24RGB), copied(kSize / 2, kSize / 2, ie24RGB);
    src->RenderInto(&projected, 0, 0, kSize / 2, kSize / 2, 0, 0, kSize, kSize, 255, f, ieboNormal);
    EXPECT_EQ(greys(projected, kSize / 2, kSize / 2), 0);
    src->ResampleRectInto(&copied, 0, 0, kSize / 2, kSize / 2, 0, 0, kSize, kSize, f, 255);
    EXPECT_EQ(greys(copied, kSize / 2, kSize / 2), inner);
  }
}

// Tables kept by a caller between renders serve one destination: drawn into another one of the same
// size, or a taller one, the render writes that destination's own rows, never the first one's.
TEST(Render, KeptRowTableOfAnotherDestinationIsNotWrittenThrough) {
  TIEBitmap src(4, 4, ie24RGB);
  src.Fill(0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) src.SetRGB(x, y, TIERGB{200, 0, 0});  // B, G, R: red 0, blue 200
  for (const int secondHeight : {4, 9}) {
    SCOPED_TRACE(secondHeight);
    TIEBitmap first(4, 4, ie24RGB), second(4, secondHeight, ie24RGB);
    first.Fill(0);
    second.Fill(0);
    TIERenderTables t;
    ASSERT_TRUE(IERenderZoomedInto(&src, &first, &t, nullptr, 0, 0, 4, 4, 0, 0, 4, 4, false, false, 255, ieboNormal));
    first.Fill(0);
    ASSERT_TRUE(IERenderZoomedInto(&src, &second, &t, nullptr, 0, 0, 4, 4, 0, 0, 4, 4, false, false, 255, ieboNormal));
    EXPECT_EQ(second.GetRGB(3, 3).b, 200);
    EXPECT_EQ(first.GetRGB(3, 3).b, 0);
  }
}

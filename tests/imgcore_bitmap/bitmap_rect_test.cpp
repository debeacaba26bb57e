// Rectangles, fills, pixel access and reshaping of TIEBitmap, in memory and in a temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "allocation_limits.h"
#include "iebitmap.h"

namespace {

class OnLocation : public ::testing::TestWithParam<TIELocation> {
 protected:
  void Make(TIEBitmap& b, int w, int h, TIEPixelFormat f) {
    b.SetMemoryThreshold(GetParam() == ieTempFile ? 0 : (1 << 24));
    b.SetLocation(GetParam());
    ASSERT_TRUE(b.Allocate(w, h, f));
    ASSERT_EQ(b.GetLocation(), GetParam());
  }
  // 8g image whose pixel (x, y) is 10 x y + x + 1
  void Numbered(TIEBitmap& b, int w, int h) {
    Make(b, w, h, ie8g);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.SetByte(x, y, uint8_t(10 * y + x + 1));
  }
};

TEST_P(OnLocation, CopyRectClipsNegativeDestination) {
  TIEBitmap s, d;
  Numbered(s, 8, 2);
  Make(d, 8, 2, ie8g);
  d.Fill(0);
  s.CopyRectTo(&d, 1, 0, -3, 0, 6, 2);  // from column 1 + 3, three columns narrower
  EXPECT_EQ(d.GetByte(0, 0), 5);
  EXPECT_EQ(d.GetByte(2, 1), 17);
  EXPECT_EQ(d.GetByte(3, 0), 0);
  TIEBitmap rgb;
  Make(rgb, 8, 2, ie24RGB);
  rgb.Fill(0);
  s.CopyRectTo(&rgb, 0, 0, 0, 0, 8, 2);  // no rule between 8g and 24-bit: nothing copied
  EXPECT_TRUE(rgb.IsAllZero());
}

TEST_P(OnLocation, CopyRectOfBitsKeepsTheBitsAround) {
  TIEBitmap s, d;
  Make(s, 16, 1, ie1g);
  Make(d, 16, 1, ie1g);
  s.Fill(0);
  d.Fill(1);
  s.CopyRectTo(&d, 0, 0, 6, 0, 3, 1);
  uint8_t* r = d.GetRowAddress(0);
  EXPECT_EQ(r[0], 0xFC);
  EXPECT_EQ(r[1], 0x7F);
}

TEST_P(OnLocation, FillsAndTheirFlags) {
  TIEBitmap g, f, c;
  Make(g, 5, 5, ie8g);
  g.Fill(255);
  EXPECT_TRUE(g.IsAll255);
  g.FillRect(-5, -5, 2, 2, 0);
  EXPECT_EQ(g.GetByte(2, 2), 0);
  EXPECT_EQ(g.GetByte(3, 2), 255);
  EXPECT_EQ(g.GetByte(2, 3), 255);
  Make(c, 3, 1, ie32RGB);
  c.SetDWord(1, 0, 0x7F000000);
  c.Fill(0xFFFFFF);
  EXPECT_TRUE(c.IsAll255);
  EXPECT_EQ(c.GetDWord(1, 0), 0x7FFFFFFFu);  // the fourth byte is kept
  if (GetParam() == ieTBitmap) return;  // no float samples in a platform bitmap
  Make(f, 2, 2, ie32f);
  f.Fill(0.5);
  EXPECT_EQ(f.GetFloat(1, 1), 0.5f);
  f.FillRect(0, 0, 0, 0, 0.5);  // a whole number: the fraction is dropped
  EXPECT_EQ(f.GetFloat(0, 0), 0.0f);
}

// The all-255 flag (white, or an opaque alpha channel that codecs and the renderer skip) ends with a
// rectangle fill or copy that brings in any other byte, and survives one that brings in only 255s.
TEST(All255Flag, RectangleWritesEndItUnlessTheyWrite255) {
  struct Case {
    const char* name;
    TIEPixelFormat f;
    double value;
    bool stays;
  };
  const Case kCases[] = {
      {"8g 255", ie8g, 255, true},          {"8g 254", ie8g, 254, false},
      {"1g set", ie1g, 1, true},            {"1g clear", ie1g, 0, false},
      {"16g 65535", ie16g, 65535, true},    {"16g 65534", ie16g, 65534, false},
      {"32f 1", ie32f, 1.0, true},          {"32f 0.9 (a whole 0)", ie32f, 0.9, false},
      {"24RGB white", ie24RGB, 0xFFFFFF, true}, {"24RGB yellow", ie24RGB, 0x00FFFF, false},
      {"32RGB white", ie32RGB, 0xFFFFFF, true}, {"32RGB grey", ie32RGB, 0x808080, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b(4, 3, c.f);
    b.Fill(c.f == ie32f ? 1.0 : c.f == ie16g ? 65535 : c.f == ie8g ? 255 : c.f == ie1g ? 1 : 0xFFFFFF);
    ASSERT_TRUE(b.IsAll255);
    b.FillRect(1, 1, 2, 1, c.value);
    EXPECT_EQ(b.IsAll255, c.stays);
  }
  // an alpha channel filled below opaque, the road of a scaled copy's alpha
  TIEBitmap img(4, 3, ie24RGB);
  TIEBitmap* alpha = img.GetAlphaChannel();
  ASSERT_TRUE(alpha->IsAll255);
  alpha->FillRect(0, 0, 3, 2, 90);
  EXPECT_FALSE(alpha->IsAll255);

  TIEBitmap opaque(4, 3, ie8g), numbered(4, 3, ie8g), dest(4, 3, ie8g);
  opaque.Fill(255);
  numbered.Fill(7);
  dest.Fill(255);
  opaque.CopyRectTo(&dest, 0, 0, 1, 1, 2, 2);
  EXPECT_TRUE(dest.IsAll255);
  numbered.CopyRectTo(&dest, 0, 0, 1, 1, 2, 2);
  EXPECT_FALSE(dest.IsAll255);
  EXPECT_EQ(dest.GetByte(1, 1), 7);
}

TEST_P(OnLocation, PixelAsColourAndScans) {
  TIEBitmap w, f, one;
  Make(one, 3, 2, ie1g);
  one.Fill(0);
  for (int y = 0; y < 2; ++y) one.GetRowAddress(y)[0] = 0xE0;  // three pixels set, the rest clear
  one.UpdateOpaqueFlag();
  EXPECT_FALSE(one.IsAll255);  // whole bytes are tested
  if (GetParam() == ieTBitmap) return;  // no 16-bit or float samples in a platform bitmap
  Make(w, 1, 1, ie16g);
  w.SetWord(0, 0, 0x1234);
  EXPECT_EQ(w.GetPixelRGB(0, 0).g, 0x12);
  EXPECT_TRUE(w.HasOnlyGrays());
  Make(f, 1, 1, ie32f);
  f.SetFloat(0, 0, 0.5f);
  EXPECT_EQ(f.GetPixelRGB(0, 0).r, 127);
}

TEST_P(OnLocation, SetImageWidthKeepsPixelsPaletteAndClearsNewColumns) {
  TIEBitmap b;
  Make(b, 3, 2, ie8p);
  b.SetPaletteEntry(7, TIERGB{7, 7, 7});
  b.Fill(200);
  b.SetImageWidth(6);
  ASSERT_EQ(b.GetImageWidth(), 6);
  EXPECT_EQ(b.GetByte(2, 1), 200);
  EXPECT_EQ(b.GetByte(5, 1), 0);
  EXPECT_EQ(b.GetPaletteEntry(7).g, 7);
  b.GetAlphaChannel();
  b.SetImageHeight(5);
  EXPECT_EQ(b.GetByte(0, 4), 0);
  EXPECT_EQ(b.GetAlphaChannel()->GetImageHeight(), 5);
}

TEST_P(OnLocation, ResizeCanvasPlacesTheOldContent) {
  struct Case { int fromW, toW; uint8_t place; int firstOldColumn; };
  const Case kCases[] = {{4, 8, 1, 2}, {4, 8, 2, 4}, {4, 8, 0, 0}, {8, 4, 1, -1}};
  for (const Case& c : kCases) {
    TIEBitmap b;
    Numbered(b, c.fromW, 4);
    b.ResizeCanvas(c.toW, 4, 99, 255, c.place, 0);
    ASSERT_EQ(b.GetImageWidth(), c.toW);
    if (c.firstOldColumn < 0) {  // shrinking 8 -> 4 centred keeps old columns 2..5
      for (int x = 0; x < 4; ++x) EXPECT_EQ(b.GetByte(x, 1), 10 + x + 2 + 1);
      continue;
    }
    for (int x = 0; x < c.toW; ++x) {
      int old = x - c.firstOldColumn;
      EXPECT_EQ(b.GetByte(x, 1), old >= 0 && old < c.fromW ? 10 + old + 1 : 99) << "place " << int(c.place) << " x " << x;
    }
  }
}

TEST_P(OnLocation, ResizeCanvasVerticallyCentred) {
  TIEBitmap b;
  Numbered(b, 2, 2);
  b.GetAlphaChannel()->Fill(7);
  b.ResizeCanvas(2, 4, 99, 0, 0, 1);
  const int expected[4] = {99, 1, 11, 99};
  for (int y = 0; y < 4; ++y) EXPECT_EQ(b.GetByte(0, y), expected[y]) << y;
  EXPECT_EQ(b.GetAlphaAt(0, 0), 0);
  EXPECT_EQ(b.GetAlphaAt(0, 1), 7);
}

TEST(Reshape, SamplesAPlatformBitmapCannotHoldAreConverted) {
  TIEBitmap b(2, 1, ie16g);
  b.SetWord(1, 0, 0x8000);
  b.SetLocation(ieTBitmap);
  EXPECT_EQ(b.GetPixelFormat(), ie8g);
  EXPECT_EQ(b.GetByte(1, 0), 0x80);
  TIEBitmap lab(1, 1, ie24RGB);
  lab.Fill(0xFFFFFF);
  lab.ConvertPixelFormat(ieCIELab);
  lab.SetLocation(ieTBitmap);
  EXPECT_EQ(lab.GetPixelFormat(), ie24RGB);
  EXPECT_GE(lab.GetRGB(0, 0).g, 245);  // L 100 is stored as 250 and read back as 98.04
}

TEST(Reshape, RowAlignmentChangesRowLengthInMemoryOnly) {
  TIEBitmap b(3, 2, ie24RGB);
  b.SetRGB(2, 1, TIERGB{1, 2, 3});
  EXPECT_EQ(b.GetRowLength(), 12);
  b.SetRowAlignment(8);
  EXPECT_EQ(b.GetRowLength(), 9);
  EXPECT_EQ(b.GetRGB(2, 1).r, 3);
  TIEBitmap t;
  t.SetMemoryThreshold(0);
  ASSERT_TRUE(t.Allocate(3, 2, ie24RGB));
  t.SetRowAlignment(8);
  EXPECT_EQ(t.GetRowLength(), 12);
}

TEST(Reshape, LocationsKeepThePixels) {
  TIEBitmap b(5, 4, ie24RGB);
  b.SetRGB(4, 3, TIERGB{9, 8, 7});
  b.SetMemoryThreshold(0);
  b.SetLocation(ieTempFile);
  ASSERT_EQ(b.GetLocation(), ieTempFile);
  EXPECT_EQ(b.GetRGB(4, 3).r, 7);
  ASSERT_NE(b.GetTBitmap(), nullptr);
  ASSERT_EQ(b.GetLocation(), ieTBitmap);
  EXPECT_EQ(b.GetRGB(4, 3).g, 8);
  b.SetMemoryThreshold(1 << 20);
  b.SetLocation(ieMemory);
  EXPECT_EQ(b.GetRGB(4, 3).b, 9);
}

INSTANTIATE_TEST_SUITE_P(Locations, OnLocation, ::testing::Values(ieMemory, ieTempFile, ieTBitmap));

}  // namespace

namespace {

// One sequence of operations on a few-megabyte image gives byte-identical results (compared through
// the raw stream) in memory, in a temporary file and in a platform bitmap.
TEST(AcrossLocations, SameOperationsSamePixels) {
  std::vector<uint8_t> results[3];
  const TIELocation where[3] = {ieMemory, ieTempFile, ieTBitmap};
  for (int i = 0; i < 3; ++i) {
    TIEBitmap b;
    b.SetMemoryThreshold(where[i] == ieTempFile ? 0 : (int64_t(1) << 30));
    b.SetLocation(where[i]);
    ASSERT_TRUE(b.Allocate(1500, 1000, ie24RGB));
    ASSERT_EQ(b.GetLocation(), where[i]);
    for (int y = 0; y < 1000; ++y) {
      uint8_t* r = b.GetRowAddress(y);
      for (int x = 0; x < 4500; ++x) r[x] = uint8_t(x * 7 + y * 3);
    }
    b.SetAlphaAt(10, 10, 3);
    b.FillRect(100, 100, 300, 200, 0x336699);
    b.MoveRect(0, 0, 99, 99, 1400, 900, 0xFFFFFF, true);
    b.ResizeCanvas(1600, 1100, 0x000080, 128, 1, 2);
    TIEBitmap copy;
    copy.SetMemoryThreshold(b.GetMemoryThreshold());
    copy.SetLocation(where[i]);
    copy.Assign(&b);
    copy.ConvertPixelFormat(ie32RGB);
    copy.ConvertPixelFormat(ie8g);
    copy.CopyRectTo(&copy, 0, 0, 5, 5, 50, 50);
    TIEBitmap one;
    one.SetMemoryThreshold(b.GetMemoryThreshold());
    one.SetLocation(where[i]);
    one.Assign(&copy);
    one.BlackWhiteMethod = 0;
    one.ConvertPixelFormat(ie1g);
    b.WriteRawImageStream(results[i]);
    copy.WriteRawImageStream(results[i]);
    one.WriteRawImageStream(results[i]);
  }
  ASSERT_GT(results[0].size(), 6000000u);
  EXPECT_TRUE(results[0] == results[1]) << "memory and temporary file differ";
  EXPECT_TRUE(results[0] == results[2]) << "memory and platform bitmap differ";
}

}  // namespace

namespace {

// A rectangle copied onto an overlapping place of the same bitmap lands as the original pixels, in
// either direction and for bit runs as well as whole pixels.
TEST(CopyRectTo, OverlappingCopyOntoItself) {
  struct Case { TIEPixelFormat format; int dx, dy; };
  const Case kCases[] = {{ie8g, 1, 2}, {ie8g, 0, 1}, {ie8g, -1, -2}, {ie1g, 3, 1}, {ie1g, 0, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " by " << c.dx << "," << c.dy);
    const int w = 14, h = 12;
    auto value = [&](int x, int y) { return c.format == ie1g ? ((x * 3 + y * 5) % 7 < 3 ? 1 : 0) : 10 * y + x; };
    TIEBitmap b(w, h, c.format);
    auto get = [&](int x, int y) {
      return c.format == ie1g ? (b.GetRowAddress(y)[x >> 3] >> (7 - (x & 7))) & 1 : b.GetByte(x, y);
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (c.format == ie1g) {
          uint8_t* r = b.GetRowAddress(y);
          if (value(x, y)) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
          b.SetByte(x, y, uint8_t(value(x, y)));
        }
      }
    const int sx = 3, sy = 3, rw = 6, rh = 5;
    b.CopyRectTo(&b, sx, sy, sx + c.dx, sy + c.dy, rw, rh);
    for (int y = 0; y < rh; ++y)
      for (int x = 0; x < rw; ++x) ASSERT_EQ(get(sx + c.dx + x, sy + c.dy + y), value(sx + x, sy + y)) << x << "," << y;
  }
  // the alpha merge reads its rows the same way
  TIEBitmap a(6, 6, ie8g);
  for (int y = 0; y < 6; ++y) a.SetAlphaAt(1, y, uint8_t(100 - 10 * y));
  TIEBitmap* alpha = a.GetAlphaChannel();
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x)
      if (x != 1) alpha->SetByte(x, y, 0);
  alpha->CombineAlphaRectTo(alpha, 1, 0, 1, 2, 1, 4);
  for (int y = 2; y < 6; ++y) EXPECT_EQ(a.GetAlphaAt(1, y), 100 - 10 * (y - 2)) << y;
}

// Without memory for its temporary a move still moves: the same pixels as with it, for moves that
// overlap the old rectangle in every direction, that leave it, and that reach past the image.
TEST(MoveRect, WithoutMemoryForTheTemporaryTheSamePixels) {
  struct Case { TIEPixelFormat format; int dx, dy; bool fillFirst; };
  const Case kCases[] = {{ie24RGB, 5, 3, true},   {ie24RGB, -4, -2, true}, {ie24RGB, 3, -6, true},
                         {ie24RGB, 0, 7, false},  {ie24RGB, 20, 1, true},  {ie24RGB, 25, 18, true},
                         {ie1g, 3, 2, true},      {ie1g, -5, 4, true},     {ie8g, 2, 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << " by " << c.dx << "," << c.dy << (c.fillFirst ? " filled" : ""));
    const int w = 37, h = 29;
    std::vector<uint8_t> results[2];
    for (int refused = 0; refused < 2; ++refused) {
      TIEBitmap b(w, h, c.format);
      for (int y = 0; y < h; ++y) {
        uint8_t* r = b.GetRowAddress(y);
        for (int i = 0; i < b.GetRowLength(); ++i) r[i] = uint8_t(i * 13 + y * 7 + 1);
      }
      {
        AllocationLimitsRestore restore;
        if (refused) {
          IEAutoAllocLimit = 0;  // no block at all, no row segments, no temporary file instead
          IERowSegmentFallback = false;
          IETempFileFallback = false;
        }
        b.MoveRect(6, 5, 21, 16, 6 + c.dx, 5 + c.dy, c.format == ie24RGB ? 0x204060 : 0, c.fillFirst);
      }
      for (int y = 0; y < h; ++y) {
        const uint8_t* r = b.GetRowAddress(y);
        results[refused].insert(results[refused].end(), r, r + b.GetRowLength());
      }
    }
    EXPECT_TRUE(results[0] == results[1]);
  }
}

}  // namespace

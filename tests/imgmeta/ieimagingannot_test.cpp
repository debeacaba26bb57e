#include "ieimagingannot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "faultloop.h"
#include "heldmemory.h"
#include "iebitmap.h"
#include "ieutils.h"

namespace {
using Bytes = std::vector<uint8_t>;

Bytes Save(const TIEImagingAnnot& a) {
  void* p = nullptr;
  int32_t n = -1;
  a.SaveToBuffer(p, n);
  Bytes b(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  std::free(p);
  return b;
}
void SetType(TIEImagingObject& o, int32_t t) { IEWriteU32LE(o.Attributes, uint32_t(t)); }
int32_t FontHeight(TIEImagingObject& o) { return int32_t(IEReadU32LE(o.Attributes + TIEImagingObject::kFontHeightOffset)); }

// The text block's creation scale sits 12 bytes behind its "OiAnText" name.
void SetCreationScale(Bytes& b, int32_t scale) {
  for (size_t i = 0; i + 8 <= b.size(); ++i)
    if (std::memcmp(&b[i], "OiAnText", 8) == 0) IEWriteU32LE(&b[i + 12 + 8], uint32_t(scale));
}
}  // namespace

TEST(IEImagingAnnot, MarksRoundTrip) {
  TIEImagingAnnot a;
  Bytes none = Save(a);
  EXPECT_TRUE(none.empty());
  TIEImagingObject& line = a.AddObject();
  SetType(line, 3);
  line.Attributes[100] = 0x5A;
  line.Points = {10, 20, -30, 40};
  TIEImagingObject& text = a.AddObject();
  SetType(text, 7);
  IEWriteU32LE(text.Attributes + TIEImagingObject::kFontHeightOffset, uint32_t(-20));
  text.Text = "Approved";
  TIEImagingObject& image = a.AddObject();
  SetType(image, 1);
  image.Image.reset(new TIEBitmap(2, 2, ie24RGB));
  image.Image->SetRGB(1, 0, TIERGB{0x77, 1, 2});
  a.AddObject();  // type 0: written, but not a mark when read back

  Bytes b = Save(a);
  TIEImagingAnnot back;
  back.LoadFromBuffer(b.data(), 0);
  EXPECT_EQ(back.Count(), 0);
  back.LoadFromBuffer(b.data(), int32_t(b.size()));
  EXPECT_FALSE(back.Changed());
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.Object(0).MarkType(), 3);
  EXPECT_EQ(back.Object(0).Points, line.Points);
  EXPECT_EQ(back.Object(0).Attributes[100], 0x5A);
  EXPECT_EQ(back.Object(1).Text, "Approved");
  EXPECT_EQ(FontHeight(back.Object(1)), -20);  // our own scale: the height stays
  ASSERT_TRUE(back.Object(2).Image);
  EXPECT_EQ(back.Object(2).Image->GetImageWidth(), 2);
  EXPECT_EQ(back.Object(2).Image->GetRGB(1, 0).b, 0x77);

  TIEImagingAnnot copy;
  copy.Assign(&back);
  EXPECT_EQ(Save(copy), Save(back));

  // Heights recorded at another creation scale are scaled once, truncating toward zero.
  const struct { int32_t scale; int32_t height; } kScales[] = {{15000, -10}, {3750, -40}, {0, -20}, {9999, -15}, {-5, -20}};
  for (const auto& c : kScales) {
    Bytes t = b;
    SetCreationScale(t, c.scale);
    TIEImagingAnnot s;
    s.LoadFromBuffer(t.data(), int32_t(t.size()));
    ASSERT_EQ(s.Count(), 3);
    EXPECT_EQ(FontHeight(s.Object(1)), c.height) << c.scale;
  }
}

// A copy that runs out of memory part-way raises and leaves the marks it would have replaced.
TEST(IEImagingAnnot, AssignThatFailsKeepsTheMarks) {
  auto fill = [](TIEImagingAnnot& a, int32_t first) {
    for (int32_t t : {3, 7, 1}) {
      TIEImagingObject& o = a.AddObject();
      SetType(o, t);
      o.Points = {first, 2, 3, 4};
      o.Text = std::string(40, char('a' + first));
      o.Image.reset(new TIEBitmap(3, 2, ie24RGB));
      o.Image->SetRGB(0, 0, TIERGB{uint8_t(first), 1, 2});
    }
  };
  TIEImagingAnnot source;
  fill(source, 9);
  const Bytes wanted = Save(source);
  long points;
  {
    TIEImagingAnnot a;
    fill(a, 1);
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    a.Assign(&source);
    points = count.Points();
  }
  int refused = 0;
  const tq::TFaultLoop loop("annotation copy", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    TIEImagingAnnot a;
    fill(a, 1);
    const Bytes before = Save(a);
    bool fired, failed = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        a.Assign(&source);
      } catch (const std::exception&) {
        failed = true;
      }
      fired = fault.Fired();
    }
    EXPECT_EQ(Save(a), failed ? before : wanted);
    if (!fired) break;
    refused += failed;
  }
  EXPECT_GT(refused, 1);
}

TEST(IEImagingAnnot, HostileBlocksNeitherLoopNorOverread) {
  TIEImagingAnnot a;
  for (int t : {3, 7, 1}) {
    TIEImagingObject& o = a.AddObject();
    SetType(o, t);
    o.Points = {1, 2, 3, 4, 5, 6};
    o.Text = "note";
    o.Image.reset(new TIEBitmap(3, 2, ie24RGB));
  }
  const Bytes base = Save(a);
  std::mt19937 rng(32932);
  for (int round = 0; round < 500; ++round) {
    Bytes b = base;
    if (round % 3 == 0) b.resize(rng() % b.size());
    for (int k = 0; k < 5 && !b.empty(); ++k) {
      size_t at = rng() % b.size();
      b[at] = round % 2 ? uint8_t(rng()) : uint8_t(0xFF);  // 0xFF bytes make negative sizes
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    TIEImagingAnnot l;
    l.LoadFromBuffer(exact.get(), int32_t(b.size()));
    uint64_t kept = 0;
    for (int i = 0; i < l.Count(); ++i)
      kept += l.Object(i).Points.size() * 4 + l.Object(i).Text.size() +
              (l.Object(i).Image ? uint64_t(l.Object(i).Image->GetRowLength()) * l.Object(i).Image->GetImageHeight() : 0);
    EXPECT_LE(kept, b.size());
  }
}

namespace {

// Little-endian bytes appended to a buffer laid out by hand.
struct Layout {
  Bytes b;
  Layout& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Layout& U16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  Layout& Raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Layout& Name(const char* n) {
    char t[8] = {};
    std::memcpy(t, n, std::strlen(n));
    b.insert(b.end(), t, t + 8);
    return *this;
  }
  // BITMAPINFOHEADER of a w x h bottom-up DIB at `bits` bits, `colours` table entries
  Layout& DIBHeader(int w, int h, int bits, uint32_t compression, uint32_t sizeImage, uint32_t colours) {
    U32(40).U32(uint32_t(w)).U32(uint32_t(h)).U16(1).U16(uint16_t(bits)).U32(compression).U32(sizeImage);
    return U32(7874).U32(7874).U32(colours).U32(0);
  }
};

// One image mark: attribute record of type 1, then the named blocks of the mark.
Bytes ImageMark(const Bytes& dib) {
  Layout l;
  l.U32(0).U32(1);
  l.U32(5).U32(164).U32(1);
  l.b.resize(l.b.size() + 160, 0);
  l.U32(6).U32(12).Name("OiDIB").U32(uint32_t(dib.size()));
  l.b.insert(l.b.end(), dib.begin(), dib.end());
  return l.b;
}

}  // namespace

// Image marks laid out by hand as document-imaging files carry them: a 24-bit, a 1-bit (white in
// table entry 0), a 4-bit and a run-length coded 8-bit stamp each read into a bitmap with the
// fixture's pixels; 1-bit stays 1-bit, the others are 24-bit.
TEST(IEImagingAnnot, ImageMarksReadFromAHandLaidFixture) {
  struct Case {
    const char* name;
    Bytes dib;
    TIEPixelFormat format;
    // expected red of the 3 x 2 pixels, top row first
    int red[2][3];
  };
  Layout rgb;  // rows bottom-up, B G R, padded to 12 bytes
  rgb.DIBHeader(3, 2, 24, BI_RGB, 0, 0);
  rgb.Raw({0, 0, 10, 0, 0, 20, 0, 0, 30, 0, 0, 0});   // bottom row
  rgb.Raw({0, 0, 40, 0, 0, 50, 0, 0, 60, 0, 0, 0});   // top row
  Layout mono;
  mono.DIBHeader(3, 2, 1, BI_RGB, 0, 2);
  mono.Raw({255, 255, 255, 0, 0, 0, 0, 0});  // entry 0 white, entry 1 black
  mono.Raw({0x40, 0, 0, 0});  // bottom: white, black, white
  mono.Raw({0xA0, 0, 0, 0});  // top: black, white, black
  Layout four;
  four.DIBHeader(3, 2, 4, BI_RGB, 0, 3);
  four.Raw({0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 100, 0});  // black, red 200, red 100
  four.Raw({0x12, 0x00, 0, 0});  // bottom: 1, 2, 0
  four.Raw({0x21, 0x10, 0, 0});  // top: 2, 1, 1
  Layout rle;
  const Bytes codes = {3, 1, 0, 0, 2, 2, 1, 1, 0, 1};  // bottom: 1 1 1, top: 2 2 1
  rle.DIBHeader(3, 2, 8, BI_RLE8, uint32_t(codes.size()), 3);
  rle.Raw({0, 0, 0, 0, 0, 0, 90, 0, 0, 0, 180, 0});
  rle.b.insert(rle.b.end(), codes.begin(), codes.end());
  const Case kCases[] = {
      {"24 bits", rgb.b, ie24RGB, {{40, 50, 60}, {10, 20, 30}}},
      {"1 bit", mono.b, ie1g, {{0, 255, 0}, {255, 0, 255}}},
      {"4 bits", four.b, ie24RGB, {{100, 200, 200}, {200, 100, 0}}},
      {"run-length 8 bits", rle.b, ie24RGB, {{180, 180, 90}, {90, 90, 90}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes file = ImageMark(c.dib);
    TIEImagingAnnot a;
    a.LoadFromBuffer(file.data(), int32_t(file.size()));
    ASSERT_EQ(a.Count(), 1);
    ASSERT_TRUE(a.Object(0).Image);
    TIEBitmap* img = a.Object(0).Image.get();
    ASSERT_EQ(img->GetPixelFormat(), c.format);
    ASSERT_EQ(img->GetImageWidth(), 3);
    ASSERT_EQ(img->GetImageHeight(), 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(img->GetPixelRGB(x, y).r, c.red[y][x]) << x << "," << y;
  }
  // a block too short for the rows its header promises gives a mark without an image
  Bytes cut = rgb.b;
  cut.resize(cut.size() - 6);
  const Bytes file = ImageMark(cut);
  TIEImagingAnnot a;
  a.LoadFromBuffer(file.data(), int32_t(file.size()));
  ASSERT_EQ(a.Count(), 1);
  EXPECT_FALSE(a.Object(0).Image);
}

// Stamps this library does not draw (a 2-bit depth, top-down run-length codes) come back without an
// image and are saved with their packed bitmap as it came; a run-length stamp that ends early, leaving
// most of a large image blank, is read.
TEST(IEImagingAnnot, ImageMarksNotReadAreSavedAsTheyCame) {
  Layout twoBit;
  twoBit.DIBHeader(4, 2, 2, BI_RGB, 0, 4);
  twoBit.Raw({0, 0, 0, 0, 255, 255, 255, 0, 9, 9, 9, 0, 7, 7, 7, 0, 0x1B, 0, 0, 0, 0xE4, 0, 0, 0});
  Layout topDown;
  const Bytes codes = {3, 1, 0, 1};
  topDown.DIBHeader(3, -1, 8, BI_RLE8, uint32_t(codes.size()), 2);
  topDown.Raw({0, 0, 0, 0, 0, 0, 90, 0});
  topDown.b.insert(topDown.b.end(), codes.begin(), codes.end());
  for (const Bytes* dib : {&twoBit.b, &topDown.b}) {
    const Bytes file = ImageMark(*dib);
    TIEImagingAnnot a;
    a.LoadFromBuffer(file.data(), int32_t(file.size()));
    ASSERT_EQ(a.Count(), 1);
    EXPECT_FALSE(a.Object(0).Image);
    TIEImagingAnnot copy;
    copy.Assign(&a);
    const Bytes saved = Save(copy);
    EXPECT_NE(std::search(saved.begin(), saved.end(), dib->begin(), dib->end()), saved.end())
        << "the packed bitmap is saved back";
  }
  // 600 x 600 pixels from four bytes of codes: two pixels of entry 1 at the bottom left, then the end
  Layout sparse;
  const Bytes early = {2, 1, 0, 1};
  sparse.DIBHeader(600, 600, 8, BI_RLE8, uint32_t(early.size()), 2);
  sparse.Raw({0, 0, 0, 0, 0, 0, 90, 0});
  sparse.b.insert(sparse.b.end(), early.begin(), early.end());
  const Bytes file = ImageMark(sparse.b);
  TIEImagingAnnot a;
  a.LoadFromBuffer(file.data(), int32_t(file.size()));
  ASSERT_EQ(a.Count(), 1);
  ASSERT_TRUE(a.Object(0).Image);
  EXPECT_EQ(a.Object(0).Image->GetImageWidth(), 600);
  EXPECT_EQ(a.Object(0).Image->GetPixelRGB(1, 599).r, 90);
  EXPECT_EQ(a.Object(0).Image->GetPixelRGB(2, 599).r, 0);
}

// Run-length stamps made of nothing but line ends, dense enough by their codes to be read one by one,
// hold no more together than one block's bound, when read and when copied: the first marks are read,
// the rest are kept packed and saved back as they came.
TEST(IEImagingAnnot, ImageMarksOfOneBlockHoldABoundTogether) {
  constexpr int kMarks = 10, kSide = 2048;  // 12 MB each as 24-bit pixels
  Layout dib;
  constexpr uint32_t kCodes = uint32_t(kSide) * kSide / 256;  // 256 pixels a byte: not sparse
  dib.DIBHeader(kSide, kSide, 8, BI_RLE8, kCodes, 2);
  dib.Raw({0, 0, 0, 0, 0, 0, 90, 0});
  for (uint32_t i = 0; i < kCodes / 2; ++i) dib.Raw({0, 0});
  Layout l;
  l.U32(0).U32(1);
  for (int m = 0; m < kMarks; ++m) {
    l.U32(5).U32(164).U32(1);
    l.b.resize(l.b.size() + 160, 0);
    l.U32(6).U32(12).Name("OiDIB").U32(uint32_t(dib.b.size()));
    l.b.insert(l.b.end(), dib.b.begin(), dib.b.end());
  }
  ASSERT_TRUE(tq::HeldMemory::Install());
  constexpr int64_t kBound = int64_t(32) << 20, kOneImage = int64_t(3) * kSide * kSide;
  TIEImagingAnnot a;
  {
    tq::HeldPeak peak;
    a.LoadFromBuffer(l.b.data(), int32_t(l.b.size()));
    EXPECT_LE(peak.Rise(), kBound + 2 * kOneImage);
  }
  ASSERT_EQ(a.Count(), kMarks);
  int read = 0;
  for (int m = 0; m < kMarks; ++m) {
    if (a.Object(m).Image) {
      ++read;
      EXPECT_EQ(a.Object(m).Image->GetImageWidth(), kSide);
    } else {
      EXPECT_EQ(a.Object(m).UnreadImage, dib.b) << m;
    }
  }
  EXPECT_EQ(read, int(kBound / kOneImage));
  {
    tq::HeldPeak peak;
    TIEImagingAnnot copy;
    copy.Assign(&a);
    EXPECT_LE(peak.Rise(), kBound + kMarks * int64_t(dib.b.size()) + (1 << 20));
  }
}

// A mark made from a bitmap is saved in the same layout: the attribute record, the rotation record,
// then the image packed as a 200 dpi DIB (a 1-bit image with a black and a white entry).
TEST(IEImagingAnnot, ImageMarkMadeFromABitmapHasTheFixtureLayout) {
  for (TIEPixelFormat f : {ie24RGB, ie1g}) {
    SCOPED_TRACE(int(f));
    TIEImagingAnnot a;
    TIEImagingObject& o = a.AddObject();
    SetType(o, 1);
    o.Image.reset(new TIEBitmap(3, 2, f));
    if (f == ie24RGB) {
      o.Image->SetRGB(0, 0, TIERGB{1, 2, 40});
      o.Image->SetRGB(2, 1, TIERGB{3, 4, 30});
    } else {
      o.Image->GetRowAddress(0)[0] = 0xA0;  // top: white, black, white
    }
    const Bytes b = Save(a);
    // header 8, two default named blocks of 22 bytes, the mark record 8 + 164, OiAnoDat 20 + 56
    size_t at = 8 + 22 + 22;
    ASSERT_EQ(IEReadU32LE(&b[at]), 5u);
    at += 8 + 164;
    ASSERT_EQ(IEReadU32LE(&b[at]), 6u);
    ASSERT_EQ(std::memcmp(&b[at + 8], "OiAnoDat", 8), 0);
    ASSERT_EQ(IEReadU32LE(&b[at + 16]), 56u);
    at += 20 + 56;
    ASSERT_EQ(IEReadU32LE(&b[at]), 6u);
    ASSERT_EQ(IEReadU32LE(&b[at + 4]), 12u);
    ASSERT_EQ(std::memcmp(&b[at + 8], "OiDIB\0\0\0", 8), 0);
    const uint32_t size = IEReadU32LE(&b[at + 16]);
    const uint8_t* dib = &b[at + 20];
    EXPECT_EQ(IEReadU32LE(dib), 40u);
    EXPECT_EQ(IEReadU32LE(dib + 4), 3u);
    EXPECT_EQ(IEReadU32LE(dib + 8), 2u);
    EXPECT_EQ(IEReadU32LE(dib + 24), 7874u);
    EXPECT_EQ(IEReadU32LE(dib + 28), 7874u);
    if (f == ie24RGB) {
      EXPECT_EQ(dib[14], 24);
      EXPECT_EQ(size, 40u + 2 * 12);
      EXPECT_EQ(dib[40 + 12 + 2], 40) << "top row last, red of pixel 0";
      EXPECT_EQ(dib[40 + 6 + 2], 30) << "bottom row first, red of pixel 2";
    } else {
      EXPECT_EQ(dib[14], 1);
      EXPECT_EQ(size, 40u + 8 + 2 * 4);
      EXPECT_EQ(IEReadU32LE(dib + 40), 0u);            // black
      EXPECT_EQ(IEReadU32LE(dib + 44) & 0xFFFFFF, 0xFFFFFFu);  // white
      EXPECT_EQ(dib[48 + 4], 0xA0);                  // the top row
    }
    // and it reads back as the same bitmap
    TIEImagingAnnot back;
    back.LoadFromBuffer(b.data(), int32_t(b.size()));
    ASSERT_TRUE(back.Object(0).Image);
    EXPECT_EQ(back.Object(0).Image->GetPixelFormat(), f);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        EXPECT_TRUE(IESameRGB(back.Object(0).Image->GetPixelRGB(x, y), o.Image->GetPixelRGB(x, y))) << x << "," << y;
  }
}

// A block whose header's second word is 0 (not the Intel layout) carries four more bytes after each
// named block's size; its marks read as the same marks laid out the Intel way.
TEST(IEImagingAnnot, NonIntelLayoutReadsLikeTheIntelOne) {
  for (const bool intel : {true, false}) {
    SCOPED_TRACE(intel ? "Intel layout" : "other layout");
    Layout l;
    l.U32(0).U32(intel ? 1 : 0);
    auto named = [&l, intel](const char* name, const Bytes& d) {
      l.U32(6).U32(intel ? 12 : 16).Name(name).U32(uint32_t(d.size()));
      if (!intel) l.U32(0);
      l.b.insert(l.b.end(), d.begin(), d.end());
    };
    auto mark = [&l](uint32_t type) {
      l.U32(5).U32(164).U32(type);
      l.b.resize(l.b.size() + 160, 0);
    };
    mark(3);  // a line of two points
    Layout points;
    points.U32(0).U32(2).U32(10).U32(20).U32(30).U32(40);
    named("OiAnoDat", points.b);
    mark(7);  // a typed text
    Layout text;
    text.U32(0).U32(0).U32(IEAnnotTextScale).U32(5).Raw({'H', 'e', 'l', 'l', 'o', 0});
    named("OiAnText", text.b);
    TIEImagingAnnot a;
    a.LoadFromBuffer(l.b.data(), int32_t(l.b.size()));
    ASSERT_EQ(a.Count(), 2);
    EXPECT_EQ(a.Object(0).MarkType(), 3);
    EXPECT_EQ(a.Object(0).Points, (std::vector<int32_t>{10, 20, 30, 40}));
    EXPECT_EQ(a.Object(1).MarkType(), 7);
    EXPECT_EQ(a.Object(1).Text, "Hello");
  }
}

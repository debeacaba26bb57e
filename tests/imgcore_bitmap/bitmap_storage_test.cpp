// TIEBitmap storage: row lengths, the memory threshold, row addressing per location, palette and the
// alpha channel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "allocation_limits.h"
#include "failingalloc.h"
#include "faultloop.h"
#include "heldmemory.h"
#include "iebitmap.h"
#include "ieutils.h"
#include "vodevovur.h"

namespace {

TEST(BitmapStorage, AllocateSetsRowLengthAndRefusesBadSizes) {
  struct Case { int w, h; TIEPixelFormat f; bool ok; int rowLength; int bits; };
  const Case kCases[] = {
      {100, 50, ie24RGB, true, 300, 24}, {3, 1, ie1g, true, 4, 1}, {5, 2, ie16g, true, 12, 16},
      {3, 3, ieRGB48, true, 20, 48},     {10, 10, ieNoFormat, false, 0, 0}, {0, 10, ie8g, false, 0, 0},
      {10, -1, ie8g, false, 0, 0},
  };
  for (const Case& c : kCases) {
    TIEBitmap b;
    EXPECT_EQ(b.Allocate(c.w, c.h, c.f), c.ok) << c.w << "x" << c.h << " " << int(c.f);
    EXPECT_EQ(b.GetRowLength(), c.rowLength);
    if (c.ok) {
      EXPECT_EQ(b.GetBitCount(), c.bits);
    } else {
      EXPECT_EQ(b.GetImageWidth(), 0);
      EXPECT_EQ(b.GetImageHeight(), 0);
    }
  }
}

TEST(BitmapStorage, ThresholdChoosesMemoryOrTemporaryFile) {
  TIEBitmap b;
  b.SetMemoryThreshold(3000);  // 100 x 10 x 24 bits = exactly 3000 bytes
  ASSERT_TRUE(b.Allocate(100, 10, ie24RGB));
  EXPECT_EQ(b.GetLocation(), ieMemory);
  ASSERT_TRUE(b.Allocate(100, 11, ie24RGB));
  EXPECT_EQ(b.GetLocation(), ieTempFile);
  b.SetMemoryThreshold(1 << 20);
  ASSERT_TRUE(b.Allocate(100, 12, ie24RGB));  // a temporary-file request below the threshold
  EXPECT_EQ(b.GetLocation(), ieMemory);
}

TEST(BitmapStorage, TemporaryFileRowsAndAcquiredRows) {
  TIEBitmap b;
  b.SetMemoryThreshold(0);
  ASSERT_TRUE(b.Allocate(8, 4, ie8g));
  ASSERT_EQ(b.GetLocation(), ieTempFile);
  b.Fill(0);
  uint8_t* r0 = b.GetRowAddress(0);
  r0[0] = 11;
  b.GetRowAddress(1)[0] = 22;  // the view of row 0 is written back here
  uint8_t* r2 = b.AcquireRow(2);
  uint8_t* r3 = b.AcquireRow(3);
  r2[0] = 33;
  r3[0] = 44;
  b.ReleaseRow(3);
  b.ReleaseRow(2);
  b.ReleaseRow(7);  // never acquired: nothing happens
  EXPECT_EQ(b.GetByte(0, 0), 11);
  EXPECT_EQ(b.GetByte(0, 1), 22);
  EXPECT_EQ(b.GetByte(0, 2), 33);
  EXPECT_EQ(b.GetByte(0, 3), 44);
}

// An acquire refused its memory at any point leaves no row half listed: the row acquired again and
// written through reaches the file when it is released.
TEST(BitmapStorage, AnAcquireRefusedItsMemoryLeavesLaterWritesReachingTheFile) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    TIEBitmap b;
    b.SetMemoryThreshold(0);
    ASSERT_TRUE(b.Allocate(8, 4, ie8g));
    ASSERT_EQ(b.GetLocation(), ieTempFile);
    b.Fill(0);
    b.AcquireRow(1);  // one row held already, so the lists have something to fall out of step with
    bool refused = false;
    tq::FailAllocationAfter(n);
    try {
      b.AcquireRow(2);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    tq::DisarmAllocationFailure();
    const bool failed = tq::AllocationFailed();
    if (!refused) b.ReleaseRow(2);
    b.AcquireRow(2)[0] = 55;
    b.ReleaseRow(2);
    uint8_t row[8] = {};
    b.CopyRows(2, 1, row);
    EXPECT_EQ(row[0], 55);
    b.ReleaseRow(1);
    if (!failed || HasFailure()) break;
  }
}

TEST(BitmapStorage, MemoryRowsAreStoredBottomUp) {
  TIEBitmap b(4, 3, ie8g);
  ASSERT_EQ(b.GetLocation(), ieMemory);
  EXPECT_EQ(b.GetRowAddress(0) - b.GetRowAddress(2), 2 * b.GetRowLength());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.GetRowAddress(2)) % 64, 0u);
}

TEST(BitmapStorage, PlatformBitmapHoldsSixFormats) {
  struct Case { TIEPixelFormat f; bool ok; TIEPixelFormat result; };
  const Case kCases[] = {{ie1g, true, ie1g},     {ie8g, true, ie8g},       {ie16g, true, ie8g},
                         {ie24RGB, true, ie24RGB}, {ie32RGB, true, ie32RGB}, {ie8p, true, ie8p},
                         {ieCMYK, false, ieCMYK},  {ie32f, false, ie32f},    {ieCIELab, false, ieCIELab}};
  for (const Case& c : kCases) {
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    EXPECT_EQ(b.Allocate(5, 3, c.f), c.ok) << int(c.f);
    if (!c.ok) {
      EXPECT_EQ(b.GetImageWidth(), 0);
      continue;
    }
    if (c.f == ie8p) b.SetPaletteEntry(1, TIERGB{1, 2, 3});  // a non-grey table stays a palette image
    EXPECT_EQ(b.GetPixelFormat(), c.result) << int(c.f);
    EXPECT_EQ(b.GetImageWidth(), 5);
  }
}

TEST(BitmapStorage, NewPaletteIsClearedAndOutOfRangeIndexesIgnored) {
  TIEBitmap b(2, 2, ie8p);
  ASSERT_EQ(b.GetPaletteCount(), 256);
  for (int i = 0; i < 256; ++i) {
    TIERGB c = b.GetPaletteEntry(i);
    ASSERT_EQ(c.r | c.g | c.b, 0) << i;
  }
  b.SetPaletteEntry(256, TIERGB{9, 9, 9});
  b.SetPaletteEntry(-1, TIERGB{9, 9, 9});
  TIERGB c = b.GetPaletteEntry(300);
  EXPECT_EQ(c.r | c.g | c.b, 0);
  TIEBitmap none(2, 2, ie24RGB);
  none.PaletteColorTarget = 16;
  none.CopyPaletteTo(&b);
  EXPECT_EQ(b.GetPaletteCount(), 0);
  EXPECT_EQ(b.PaletteColorTarget, 256);
}

TEST(BitmapStorage, AttachedAlphaChannels) {
  TIEBitmap b(3, 2, ie24RGB);
  TIEBitmap* first = b.GetAlphaChannel();
  auto* other = new TIEBitmap(3, 2, ie8g);
  other->Fill(9);
  TIEBitmap* previous = b.AttachAlphaChannel(other);
  EXPECT_EQ(previous, first);  // handed back to the caller
  EXPECT_TRUE(other->IsAlphaChannel());
  EXPECT_EQ(b.GetAlphaAt(2, 1), 9);
  delete b.AttachAlphaChannel(previous);
  EXPECT_EQ(b.GetAlphaAt(2, 1), 255);
  delete b.AttachAlphaChannel(new TIEBitmap(1, 1, ie8g));  // another size: dropped, never read past
  b.DiscardAlphaChannel(true, 0);
  EXPECT_FALSE(b.AlphaPresent());
}

TEST(BitmapStorage, AlphaChannelIsCreatedOpaque) {
  TIEBitmap b(3, 2, ie24RGB);
  EXPECT_FALSE(b.AlphaPresent());
  TIEBitmap* a = b.GetAlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetPixelFormat(), ie8g);
  EXPECT_EQ(a->GetImageWidth(), 3);
  EXPECT_TRUE(a->IsAll255);
  EXPECT_EQ(a->GetByte(2, 1), 255);
  EXPECT_EQ(a->GetAlphaChannel(), nullptr);
  b.SetAlphaAt(0, 0, 128);
  EXPECT_FALSE(a->IsAll255);
}

// An alpha channel that finds no memory is not attached: the picture reads as opaque, writes to its
// transparency change nothing, and a later call, with memory, makes the channel.
TEST(BitmapStorage, RefusedAlphaChannelIsNotAttached) {
  AllocationLimitsRestore restore;
  IERowSegmentFallback = false;
  IETempFileFallback = false;
  TIEBitmap b(100, 100, ie1g);
  ASSERT_FALSE(b.IsEmpty());
  IEAutoAllocLimit = 5000;  // the 1-bit image fits, its 8-bit channel does not
  EXPECT_EQ(b.GetAlphaChannel(), nullptr);
  EXPECT_FALSE(b.AlphaPresent());
  b.SetAlphaAt(99, 99, 7);
  EXPECT_EQ(b.GetAlphaAt(99, 99), 255);
  EXPECT_FALSE(b.AlphaPresent());
  IEAutoAllocLimit = restore.limit;
  ASSERT_NE(b.GetAlphaChannel(), nullptr);
  b.SetAlphaAt(99, 99, 7);
  EXPECT_EQ(b.GetAlphaAt(99, 99), 7);
}

// Composing over the background: alpha 255 keeps the colour exactly, 0 gives the background.
TEST(BitmapStorage, DiscardAlphaChannelBlendsExactly) {
  struct Case { uint8_t pixel, alpha; TColor background; uint8_t expected; };
  const Case kCases[] = {
      {255, 255, 0x000000, 255}, {0, 255, 0xFFFFFF, 0}, {0, 0, 0xFFFFFF, 255},
      {0, 128, 0xFFFFFF, 127},   {200, 0, 0x000000, 0}, {100, 51, 0x000000, 20},
  };
  for (const Case& c : kCases) {
    TIEBitmap b(1, 1, ie24RGB);
    b.SetRGB(0, 0, TIERGB{c.pixel, c.pixel, c.pixel});
    b.SetAlphaAt(0, 0, c.alpha);
    b.DiscardAlphaChannel(true, c.background);
    EXPECT_FALSE(b.AlphaPresent());
    EXPECT_EQ(b.GetRGB(0, 0).g, c.expected) << int(c.pixel) << " a=" << int(c.alpha);
  }
}

}  // namespace

namespace {

// New storage holds zeros at every location (no stale memory reaches a file through untouched rows),
// and a platform bitmap keeps 32-bit rows whatever alignment its data came with.
TEST(BitmapStorage, NewStorageIsClearedEverywhere) {
  for (TIELocation where : {ieMemory, ieTempFile, ieTBitmap}) {
    for (int round = 0; round < 2; ++round) {  // the second round reuses freed heap memory
      TIEBitmap b;
      b.SetMemoryThreshold(where == ieTempFile ? 0 : (1 << 24));
      b.SetLocation(where);
      ASSERT_TRUE(b.Allocate(33, 7, ie24RGB));
      EXPECT_TRUE(b.IsAllZero()) << int(where);
      b.Fill(0xFFFFFF);
    }
  }
  TIEBitmap src(3, 2, ie24RGB);
  src.SetRowAlignment(8);
  src.SetRGB(2, 1, TIERGB{7, 8, 9});
  TIEBitmap pb;
  pb.SetLocation(ieTBitmap);
  pb.Assign(&src);
  EXPECT_EQ(pb.GetRowLength(), 12);
  EXPECT_EQ(pb.GetRGB(2, 1).r, 9);
}

}  // namespace

namespace {

// A platform bitmap attached by the caller: its pixels are the image's, changes made to it are seen
// by the next query, and it outlives the pixel buffer.
TEST(BitmapStorage, AttachedPlatformBitmap) {
  TIEDIBSectionBitmap pb;
  ASSERT_TRUE(pb.SetPixelFormat(iepf24bit));
  ASSERT_TRUE(pb.SetSize(4, 3));
  pb.ScanLine(2)[3] = 77;  // pixel (1, 2), blue
  {
    TIEBitmap b;
    b.AttachTBitmap(&pb, true);
    EXPECT_EQ(b.GetLocation(), ieTBitmap);
    EXPECT_EQ(b.GetPixelFormat(), ie24RGB);
    EXPECT_EQ(b.GetRGB(1, 2).b, 77);
    b.SetRGB(0, 0, TIERGB{1, 2, 3});
    ASSERT_TRUE(pb.SetSize(6, 3));  // the caller resizes it: the next query follows
    EXPECT_EQ(b.GetImageWidth(), 6);
    EXPECT_EQ(b.GetRowLength(), 20);
    EXPECT_EQ(b.GetRGB(0, 0).r, 3);
  }
  EXPECT_EQ(pb.GetWidth(), 6);
  EXPECT_EQ(pb.ScanLine(0)[2], 3);
}

}  // namespace

// When no single block holds the image, its rows go into segments of global memory; when segments are
// not allowed either, into a temporary file; with neither fall-back the allocation fails.
TEST(Storage, RowSegmentsThenTemporaryFileWhenNoBlockFits) {
  AllocationLimitsRestore restore;
  IEAutoAllocLimit = 1 << 20;  // no block above 1 MB
  TIEBitmap b;
  b.SetMemoryThreshold(int64_t(1) << 40);
  b.Allocate(1000, 1001, ie24RGB);  // 3 MB
  ASSERT_EQ(b.GetLocation(), ieMemory);
  EXPECT_EQ(b.GetSegmentCount(), 4);
  EXPECT_EQ(b.GetRowsPerSegment(), 251);  // ceil(1001 / 4)
  for (int y = 0; y < 1001; ++y) std::memset(b.GetRowAddress(y), y & 0xFF, 3000);
  for (int y : {0, 250, 251, 502, 753, 1000}) {
    EXPECT_EQ(b.GetRowAddress(y)[0], uint8_t(y & 0xFF)) << y;
    EXPECT_EQ(b.GetRowAddress(y)[2999], uint8_t(y & 0xFF)) << y;
  }
  EXPECT_NE(b.GetRowAddress(250) + 3000, b.GetRowAddress(251)) << "the segments are separate blocks";
  TIEBitmap copy;
  copy.Assign(&b);
  EXPECT_EQ(copy.GetRowAddress(753)[1500], uint8_t(753 & 0xFF));

  IERowSegmentFallback = false;
  TIEBitmap f;
  f.SetMemoryThreshold(int64_t(1) << 40);
  f.Allocate(1000, 1001, ie24RGB);
  EXPECT_EQ(f.GetLocation(), ieTempFile);
  EXPECT_EQ(f.GetSegmentCount(), 0);

  IETempFileFallback = false;
  TIEBitmap none;
  none.SetMemoryThreshold(int64_t(1) << 40);
  EXPECT_FALSE(none.Allocate(1000, 1001, ie24RGB));
}

// Rebuilding the storage can fail (no block, a size the platform bitmap refuses): the image then
// keeps its size, format, pixels, palette and alpha channel exactly.
TEST(Storage, FailedRebuildsKeepThePicture) {
  AllocationLimitsRestore restore;
  IERowSegmentFallback = false;
  IETempFileFallback = false;
  struct Case {
    const char* name;
    int width, height;
    TIEPixelFormat format;
    std::function<void(TIEBitmap&)> change;
  };
  const Case kCases[] = {
      {"wider", 601, 600, ie24RGB, [](TIEBitmap& b) { b.SetImageWidth(700); }},
      {"taller", 601, 600, ie24RGB, [](TIEBitmap& b) { b.SetImageHeight(700); }},
      {"canvas", 601, 600, ie24RGB, [](TIEBitmap& b) { b.ResizeCanvas(650, 650, 0, 0, 1, 1); }},
      // the kept right half fits aside, the narrower but taller image does not
      {"canvas kept at the right", 601, 600, ie24RGB, [](TIEBitmap& b) { b.ResizeCanvas(300, 700, 0, 0, 2, 0); }},
      {"alignment", 601, 600, ie24RGB, [](TIEBitmap& b) { b.SetRowAlignment(8); }},
      {"to 24 bits", 1001, 1000, ie8p, [](TIEBitmap& b) { b.ConvertPixelFormat(ie24RGB); }},
      // room for the grey image but not for the 24-bit one the conversion goes through
      {"32 bits to grey", 1001, 1000, ie32RGB, [](TIEBitmap& b) { b.ConvertPixelFormat(ie8g); }},
      {"CMYK to grey", 1001, 1000, ieCMYK, [](TIEBitmap& b) { b.ConvertPixelFormat(ie8g); }},
      // wider than any platform bitmap may be
      {"to a platform bitmap", 40000, 2, ie8g, [](TIEBitmap& b) { b.SetLocation(ieTBitmap); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IEAutoAllocLimit = UINT64_MAX;
    TIEBitmap b;
    b.SetMemoryThreshold(int64_t(1) << 40);
    ASSERT_TRUE(b.Allocate(c.width, c.height, c.format));
    const int rowLength = b.GetRowLength();
    for (int y = 0; y < c.height; ++y) {
      uint8_t* r = b.GetRowAddress(y);
      for (int i = 0; i < rowLength; ++i) r[i] = uint8_t(y * 7 + i);
    }
    if (c.format == ie8p) b.SetPaletteEntry(5, TIERGB{1, 2, 3});
    b.SetAlphaAt(c.width - 1, c.height - 1, 33);
    IEAutoAllocLimit = uint64_t(rowLength) * uint64_t(c.height) / 2;  // no new block of the image's size
    c.change(b);
    EXPECT_EQ(b.GetLocation(), ieMemory);
    ASSERT_EQ(b.GetImageWidth(), c.width);
    ASSERT_EQ(b.GetImageHeight(), c.height);
    ASSERT_EQ(b.GetPixelFormat(), c.format);
    ASSERT_EQ(b.GetRowLength(), rowLength);
    for (int y = 0; y < c.height; ++y) {
      const uint8_t* r = b.GetRowAddress(y);
      for (int i = 0; i < rowLength; ++i) ASSERT_EQ(r[i], uint8_t(y * 7 + i)) << y << "," << i;
    }
    if (c.format == ie8p) {
      EXPECT_EQ(b.GetPaletteEntry(5).r, 3);
    }
    ASSERT_TRUE(b.AlphaPresent());
    EXPECT_EQ(b.GetAlphaChannel()->GetImageWidth(), c.width);
    EXPECT_EQ(b.GetAlphaChannel()->GetImageHeight(), c.height);
    EXPECT_EQ(b.GetAlphaAt(c.width - 1, c.height - 1), 33);
  }
}

// A new size is had for the image and its alpha channel together, or for neither: with room for the
// 1-bit image but not for its 8-bit channel, the picture keeps its size and its transparency.
TEST(Storage, ResizeRefusedForTheAlphaChannelKeepsBoth) {
  AllocationLimitsRestore restore;
  IERowSegmentFallback = false;
  IETempFileFallback = false;
  struct Case {
    const char* name;
    std::function<void(TIEBitmap&)> change;
  };
  const Case kCases[] = {
      {"width", [](TIEBitmap& b) { b.SetImageWidth(900); }},
      {"height", [](TIEBitmap& b) { b.SetImageHeight(900); }},
      {"canvas", [](TIEBitmap& b) { b.ResizeCanvas(900, 900, 0, 0, 1, 1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IEAutoAllocLimit = UINT64_MAX;
    TIEBitmap b;
    b.SetMemoryThreshold(int64_t(1) << 40);
    ASSERT_TRUE(b.Allocate(800, 800, ie1g));
    b.SetByte(99, 799, 0x5A);
    b.SetAlphaAt(799, 799, 33);
    IEAutoAllocLimit = 800 * 800;  // a new 1-bit image of 900 fits, its channel of 900 x 800 does not
    c.change(b);
    ASSERT_EQ(b.GetImageWidth(), 800);
    ASSERT_EQ(b.GetImageHeight(), 800);
    EXPECT_EQ(b.GetByte(99, 799), 0x5A);
    ASSERT_TRUE(b.AlphaPresent());
    EXPECT_EQ(b.GetAlphaChannel()->GetImageWidth(), 800);
    EXPECT_EQ(b.GetAlphaAt(799, 799), 33);
    IEAutoAllocLimit = UINT64_MAX;
    c.change(b);  // with room, both follow
    EXPECT_EQ(b.GetImageWidth(), b.GetAlphaChannel()->GetImageWidth());
    EXPECT_EQ(b.GetImageHeight(), b.GetAlphaChannel()->GetImageHeight());
    EXPECT_NE(b.GetImageWidth() * b.GetImageHeight(), 800 * 800);
  }
}

// A new row alignment that finds no memory part-way keeps the picture: pixels, palette and alpha.
TEST(Storage, RowAlignmentRefusedPartWayKeepsPaletteAndAlpha) {
  auto make = [](TIEBitmap& b) {
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 21; ++x) b.SetByte(x, y, uint8_t(x + y));
    b.SetPaletteEntry(5, TIERGB{1, 2, 3});
    b.SetAlphaAt(20, 6, 33);
  };
  long points;
  {
    TIEBitmap b(21, 7, ie8p);
    make(b);
    tq::TFaultScope count(tq::TFaultKind::Allocation, -1);
    ASSERT_TRUE(count.Armed());
    b.SetRowAlignment(8);
    points = count.Points();
  }
  bool changedOnce = false;
  const tq::TFaultLoop loop("align", points);
  for (long n : loop) {
    SCOPED_TRACE(loop.Trace(n));
    TIEBitmap b(21, 7, ie8p);
    make(b);
    bool fired;
    {
      tq::TFaultScope fault(tq::TFaultKind::Allocation, n);
      ASSERT_TRUE(fault.Armed());
      try {
        b.SetRowAlignment(8);
      } catch (const std::bad_alloc&) {
      }
      fired = fault.Fired();
    }
    changedOnce = changedOnce || b.GetRowLength() == 21;
    ASSERT_EQ(b.GetImageWidth(), 21) << n;
    ASSERT_EQ(b.GetPixelFormat(), ie8p) << n;
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 21; ++x) ASSERT_EQ(b.GetByte(x, y), uint8_t(x + y)) << n;
    EXPECT_EQ(b.GetPaletteEntry(5).r, 3) << n;
    ASSERT_TRUE(b.AlphaPresent()) << n;
    EXPECT_EQ(b.GetAlphaAt(20, 6), 33) << n;
    if (!fired) break;
  }
  EXPECT_TRUE(changedOnce);
}

// Everything a rebuild of the storage may change, as text. (Not the location: a temporary file
// refused for a picture the threshold sent there puts it in memory, a whole result too.)
std::string PictureState(TIEBitmap& b) {
  std::string s = std::to_string(b.GetImageWidth()) + "x" +
                  std::to_string(b.GetImageHeight()) + " f" + std::to_string(b.GetPixelFormat()) + " a" +
                  std::to_string(b.GetRowAlignment()) + " bw" + std::to_string(b.BlackWhiteMethod) + " p" +
                  std::to_string(b.GetPaletteCount()) + ":";
  for (int i = 0; i < b.GetPaletteCount(); ++i) s += char('A' + b.GetPaletteEntry(i).r % 26);
  auto rows = [&](TIEBitmap* p) {
    const int n = int((int64_t(p->GetImageWidth()) * p->GetBitCount() + 7) / 8);
    for (int y = 0; y < p->GetImageHeight(); ++y) s.append(reinterpret_cast<const char*>(p->GetRowAddress(y)), size_t(n));
  };
  rows(&b);
  s += b.AlphaPresent() ? " alpha " + std::to_string(b.GetAlphaChannel()->GetImageWidth()) + "x" +
                              std::to_string(b.GetAlphaChannel()->GetImageHeight())
                        : " no alpha";
  if (b.AlphaPresent()) rows(b.GetAlphaChannel());
  return s;
}

// A relocation, new row alignment or size refused at any point (a block, a temporary file, a row
// written back to a full disk, a platform bitmap) leaves the picture whole, alpha and palette with it;
// the old rows are not given up before the new ones are had.
TEST(Storage, RebuildsRefusedPartWayKeepThePicture) {
  struct Case {
    const char* name;
    bool inFile;
    std::function<void(TIEBitmap&)> change;
  };
  const Case kCases[] = {
      {"to memory", true, [](TIEBitmap& b) { b.SetMemoryThreshold(int64_t(1) << 40); b.SetLocation(ieMemory); }},
      {"to a temporary file", false, [](TIEBitmap& b) { b.SetMemoryThreshold(0); b.SetLocation(ieTempFile); }},
      {"to a platform bitmap", true, [](TIEBitmap& b) { b.SetLocation(ieTBitmap); }},
      {"alignment", false, [](TIEBitmap& b) { b.SetRowAlignment(8); }},
      {"wider in memory", false, [](TIEBitmap& b) { b.SetImageWidth(70); }},
      {"taller in a file", true, [](TIEBitmap& b) { b.SetImageHeight(20); }},
  };
  const tq::TFaultKind kKinds[] = {tq::TFaultKind::Allocation, tq::TFaultKind::TempFile, tq::TFaultKind::TempWrite,
                                   tq::TFaultKind::PlatformObject};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      std::unique_ptr<TIEBitmap> b(new TIEBitmap());
      b->SetMemoryThreshold(c.inFile ? 0 : int64_t(1) << 40);
      EXPECT_TRUE(b->Allocate(61, 9, ie8p));
      EXPECT_EQ(b->GetLocation(), c.inFile ? ieTempFile : ieMemory);
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 61; ++x) b->SetByte(x, y, uint8_t(x * 3 + y));
      b->SetPaletteEntry(5, TIERGB{1, 2, 3});
      b->BlackWhiteMethod = 0;
      for (int y = 0; y < 9; ++y) b->SetAlphaAt(y * 5, y, uint8_t(y * 20));
      b->GetRowAddress(0);  // a row view left to be written back, as after any reader
      return b;
    };
    std::string old, done;
    {
      auto b = make();
      old = PictureState(*b);
      c.change(*b);
      done = PictureState(*b);  // a relocation keeps the state: every faulted run must too
    }
    for (tq::TFaultKind kind : kKinds) {
      SCOPED_TRACE(tq::FaultKindName(kind));
      long points;
      {
        auto b = make();
        tq::TFaultScope count(kind, -1);
        ASSERT_TRUE(count.Armed());
        c.change(*b);
        points = count.Points();
      }
      const tq::TFaultLoop loop(std::string(c.name) + ", " + tq::FaultKindName(kind), points);
      for (long n : loop) {
        SCOPED_TRACE(loop.Trace(n));
        auto b = make();
        bool fired;
        {
          tq::TFaultScope fault(kind, n);
          ASSERT_TRUE(fault.Armed());
          try {
            c.change(*b);
          } catch (const std::exception&) {
          }
          fired = fault.Fired();
        }
        if (!fired) break;
        const std::string now = PictureState(*b);
        if (now != done) {
          ASSERT_EQ(now, old) << "point " << n;
        }
      }
    }
  }
}

// A row of a temporary-file picture whose write-back fails (the disk is full) keeps its view: the
// row the caller was given stays valid, and its bytes reach the file at the next release.
TEST(BitmapStorage, FailedRowWriteBackKeepsTheRow) {
  // the harness knows a temporary file by its making: it is installed before the picture makes one
  ASSERT_TRUE(tq::HeldMemory::Install());
  for (const bool acquired : {false, true}) {
    SCOPED_TRACE(acquired ? "acquired row" : "current row");
    TIEBitmap b;
    b.SetMemoryThreshold(0);
    ASSERT_TRUE(b.Allocate(64, 4, ie8g));
    ASSERT_EQ(b.GetLocation(), ieTempFile);
    b.Fill(0);
    uint8_t* row = acquired ? b.AcquireRow(0) : b.GetRowAddress(0);
    row[63] = 11;  // at the end: a write stopped half way does not reach it
    bool failed = false;
    {
      tq::TFaultScope fault(tq::TFaultKind::TempWrite, 0);
      ASSERT_TRUE(fault.Armed());
      try {
        if (acquired) b.ReleaseRow(0);
        else b.GetRowAddress(1);
      } catch (const std::exception&) {
        failed = true;
      }
    }
    ASSERT_TRUE(failed);
    row[62] = 12;  // still the row's memory
    if (acquired) b.ReleaseRow(0);
    else b.GetRowAddress(2);
    uint8_t back[64];
    b.CopyRows(0, 1, back);
    EXPECT_EQ(back[63], 11);
    EXPECT_EQ(back[62], 12);
  }
}

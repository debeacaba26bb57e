// The ieTBitmap location over the user-interface library's bitmap, drawing into an image through its
// canvas, and the copies between images and selection masks.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "allocation_limits.h"
#include "heldmemory.h"
#include "iebitmap.h"
#include "iemask.h"
#include "ieutils.h"
#include "uibitmap.h"

namespace {

ui::TBitmap* TBitmapOf(TIEBitmap& b) {
  auto* adapter = dynamic_cast<TIETBitmapAdapter*>(b.GetTBitmap());
  return adapter ? adapter->GetBitmap() : nullptr;
}

// A palette image at ieTBitmap: the TBitmap's own colour table (what it draws and saves with) follows
// the palette, and indices survive a resize.
TEST(PlatformLocation, PaletteReachesTheTBitmapAndIndicesSurviveResize) {
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  ASSERT_TRUE(b.Allocate(5, 3, ie8p));
  ui::TBitmap* tb = TBitmapOf(b);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->GetPixelFormat(), ui::pf8bit);
  b.SetPaletteEntry(0, TIERGB{0, 0, 0});
  b.SetPaletteEntry(7, TIERGB{30, 20, 10});  // b, g, r
  b.SetByte(4, 2, 7);
  const BITMAPINFO* info = tb->Info();
  EXPECT_EQ(info->bmiColors[7].rgbRed, 10);
  EXPECT_EQ(info->bmiColors[7].rgbBlue, 30);
  EXPECT_EQ(tb->Canvas()->GetPixel(4, 2), RGB(10, 20, 30));
  EXPECT_EQ(tb->Canvas()->GetPixel(0, 0), RGB(0, 0, 0));

  b.SetImageWidth(9);
  ASSERT_EQ(b.GetImageWidth(), 9);
  EXPECT_EQ(b.GetByte(4, 2), 7);
  EXPECT_EQ(b.GetByte(8, 2), 0);  // new columns cleared
  EXPECT_EQ(b.GetPaletteEntry(7).r, 10);
  EXPECT_EQ(TBitmapOf(b)->Canvas()->GetPixel(4, 2), RGB(10, 20, 30));
}

// Grey images get the grey table in the TBitmap and read back as ie8g.
TEST(PlatformLocation, GreyImageKeepsItsTable) {
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  ASSERT_TRUE(b.Allocate(4, 4, ie16g));  // held as 8-bit grey
  EXPECT_EQ(b.GetPixelFormat(), ie8g);
  b.SetByte(1, 1, 200);
  EXPECT_EQ(TBitmapOf(b)->Canvas()->GetPixel(1, 1), RGB(200, 200, 200));
  EXPECT_EQ(b.GetPixelFormat(), ie8g);
}

TEST(PlatformLocation, CanvasDrawsIntoThePixels) {
  for (TIEPixelFormat f : {ie24RGB, ie32RGB}) {
    TIEBitmap b(6, 5, f);
    uint8_t* px = b.GetRowAddress(4) + 5 * (f == ie32RGB ? 4 : 3);  // pixel (5, 4): b, g, r
    px[0] = 1;
    px[1] = 2;
    px[2] = 3;
    ASSERT_EQ(b.GetLocation(), ieMemory);
    ui::TCanvas* c = b.GetCanvas();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(b.GetLocation(), ieTBitmap);
    EXPECT_EQ(b.GetPixelRGB(5, 4).r, 3) << "moved " << int(f);
    EXPECT_EQ(c->GetPixel(5, 4), RGB(3, 2, 1)) << int(f);
    c->Brush()->SetColor(ui::clRed);
    c->FillRect(RECT{1, 1, 3, 4});  // columns 1-2, rows 1-3
    EXPECT_EQ(b.GetPixelRGB(1, 1).r, 255) << int(f);
    EXPECT_EQ(b.GetPixelRGB(2, 3).b, 0);
    EXPECT_EQ(b.GetPixelRGB(3, 1).r, 0);  // outside the rectangle
    EXPECT_EQ(b.GetPixelRGB(5, 4).r, 3);  // the pixels moved with the image
    EXPECT_EQ(b.GetCanvas(), c);          // already there: not moved again
  }
  TIEBitmap empty;
  EXPECT_EQ(empty.GetCanvas(), nullptr);
}

// A caller's platform bitmap of either kind: a plain DIB section, or a TBitmap of the user-interface
// library behind the adapter (as an image control's picture or a legacy view's bitmap is).
struct CallerBitmap {
  explicit CallerBitmap(bool tbitmap) {
    if (tbitmap) {
      Tb = new ui::TBitmap;
      Pb.reset(new TIETBitmapAdapter(Tb));
    } else {
      Pb.reset(new TIEDIBSectionBitmap());
    }
  }
  ~CallerBitmap() {
    Pb.reset();
    if (Tb) Tb->Free();
  }
  ui::TBitmap* Tb = nullptr;
  std::unique_ptr<TIEPlatformBitmap> Pb;
};

// A resize at ieTBitmap resizes the attached bitmap itself: it stays the storage, takes the new size
// and keeps the top-left pixels; new pixels are cleared; the alpha channel follows.
TEST(PlatformLocation, AttachedBitmapIsResizedInPlace) {
  for (bool tbitmap : {false, true}) {
    SCOPED_TRACE(tbitmap ? "TBitmap" : "DIB section");
    CallerBitmap c(tbitmap);
    TIEPlatformBitmap* pb = c.Pb.get();
    ASSERT_TRUE(pb->SetPixelFormat(iepf24bit));
    ASSERT_TRUE(pb->SetSize(4, 3));
    TIEBitmap b;
    b.AttachTBitmap(pb, true);
    b.Fill(0xFFFFFF);
    b.SetRGB(3, 2, TIERGB{1, 2, 3});
    b.SetAlphaAt(3, 2, 40);

    b.SetImageWidth(7);
    EXPECT_EQ(b.GetLocation(), ieTBitmap);
    EXPECT_EQ(pb->GetWidth(), 7);
    EXPECT_EQ(b.GetImageWidth(), 7);
    b.SetImageHeight(5);
    EXPECT_EQ(pb->GetHeight(), 5);
    EXPECT_EQ(b.GetTBitmap(), pb) << "still the caller's bitmap";
    EXPECT_EQ(b.GetRGB(3, 2).r, 3);
    EXPECT_EQ(b.GetRGB(0, 0).g, 255);
    EXPECT_EQ(b.GetRGB(6, 0).g, 0) << "new columns cleared";
    EXPECT_EQ(b.GetRGB(0, 4).g, 0) << "new rows cleared";
    EXPECT_EQ(pb->ScanLine(2)[3 * 3 + 2], 3) << "the pixels are the caller's bitmap's";
    EXPECT_EQ(b.GetAlphaChannel()->GetImageWidth(), 7);
    EXPECT_EQ(b.GetAlphaAt(3, 2), 40);

    // a canvas resize with the old content centred, and back to one pixel as a view's clear does
    b.ResizeCanvas(9, 5, 0x0000FF, 255, 1, 0);
    EXPECT_EQ(pb->GetWidth(), 9);
    EXPECT_EQ(b.GetRGB(4, 2).r, 3);
    EXPECT_EQ(b.GetRGB(0, 0).r, 255) << "fill";
    b.SetImageWidth(1);
    b.SetImageHeight(1);
    EXPECT_EQ(b.GetTBitmap(), pb);
    EXPECT_EQ(pb->GetWidth(), 1);
    EXPECT_EQ(pb->GetHeight(), 1);
  }
}

// The bytes that were row padding before a resize are new pixels after it: cleared like the rest.
TEST(PlatformLocation, OldRowPaddingIsClearedWhenItBecomesPixels) {
  for (bool tbitmap : {false, true}) {
    SCOPED_TRACE(tbitmap ? "TBitmap" : "DIB section");
    CallerBitmap caller(tbitmap);
    TIEPlatformBitmap* pb = caller.Pb.get();
    ASSERT_TRUE(pb->SetPixelFormat(iepf24bit));
    ASSERT_TRUE(pb->SetSize(5, 2));  // 15 bytes of pixels in rows of 16
    for (int y = 0; y < 2; ++y) std::memset(pb->ScanLine(y), 0xFF, 16);
    TIEBitmap b;
    b.AttachTBitmap(pb, true);
    b.SetImageWidth(6);
    ASSERT_EQ(pb->GetWidth(), 6);
    for (int y = 0; y < 2; ++y) {
      EXPECT_EQ(b.GetRGB(4, y).b, 255);
      const TIERGB p = b.GetRGB(5, y);
      EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0) << y;
    }
  }
}

// A size the platform cannot give (more than 2 GB of rows, beyond the user-interface bitmap's limits):
// the resize is refused and the attached bitmap, its rows, the pixels and the alpha stay exactly as
// they were, a canvas resize that would have moved the content included.
TEST(PlatformLocation, RefusedResizeKeepsThePicture) {
  const int kHuge = 1 << 28;
  struct Case {
    const char* name;
    std::function<void(TIEBitmap&)> resize;
    bool sectionRefused;  // a size the bitmap takes, for which the platform gives no DIB section
  };
  const Case kCases[] = {
      {"width", [&](TIEBitmap& b) { b.SetImageWidth(kHuge); }, false},
      {"height", [&](TIEBitmap& b) { b.SetImageHeight(kHuge); }, false},
      {"canvas", [&](TIEBitmap& b) { b.ResizeCanvas(5, kHuge, 0x0000FF, 0, 2, 1); }, false},
      {"width, no section", [&](TIEBitmap& b) { b.SetImageWidth(300); }, true},
      {"canvas, no section", [&](TIEBitmap& b) { b.ResizeCanvas(300, 40, 0x0000FF, 0, 1, 1); }, true},
  };
  for (bool tbitmap : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(tbitmap ? "TBitmap " : "DIB section ") + c.name);
      CallerBitmap caller(tbitmap);
      TIEPlatformBitmap* pb = caller.Pb.get();
      ASSERT_TRUE(pb->SetPixelFormat(iepf24bit));
      ASSERT_TRUE(pb->SetSize(9, 4));
      TIEBitmap b;
      b.AttachTBitmap(pb, true);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x) {
          b.SetRGB(x, y, TIERGB{uint8_t(x), uint8_t(y), uint8_t(x * y + 1)});
          b.SetAlphaAt(x, y, uint8_t(10 * x + y));
        }
      if (c.sectionRefused) ASSERT_TRUE(tq::HeldMemory::RefuseDIBSectionsOver(9 * 4 * 4));
      c.resize(b);
      tq::HeldMemory::RefuseDIBSectionsOver(-1);
      ASSERT_EQ(b.GetTBitmap(), pb);
      ASSERT_EQ(b.GetImageWidth(), 9);
      ASSERT_EQ(b.GetImageHeight(), 4);
      ASSERT_EQ(pb->GetWidth(), 9);
      ASSERT_TRUE(b.AlphaPresent());
      EXPECT_EQ(b.GetAlphaChannel()->GetImageWidth(), 9);
      EXPECT_EQ(b.GetAlphaChannel()->GetImageHeight(), 4);
      for (int y = 0; y < 4; ++y) {
        ASSERT_EQ(b.GetRowAddress(y), pb->ScanLine(y)) << "rows are the bitmap's own";
        for (int x = 0; x < 9; ++x) {
          TIERGB p = b.GetRGB(x, y);
          ASSERT_TRUE(p.b == x && p.g == y && p.r == x * y + 1) << x << "," << y;
          ASSERT_EQ(b.GetAlphaAt(x, y), 10 * x + y) << x << "," << y;
        }
      }
    }
  }
}

// The alpha channel lives in memory, the image in the platform bitmap: when memory refuses the
// alpha channel its new size, the image does not take it either, and the two keep one size.
TEST(PlatformLocation, AlphaNeverOutlivesTheImagesSize) {
  AllocationLimitsRestore restore;
  for (bool tbitmap : {false, true}) {
    SCOPED_TRACE(tbitmap ? "TBitmap" : "DIB section");
    IEAutoAllocLimit = restore.limit;
    IERowSegmentFallback = restore.segments;
    IETempFileFallback = restore.temp;
    CallerBitmap caller(tbitmap);
    ASSERT_TRUE(caller.Pb->SetPixelFormat(iepf24bit));
    ASSERT_TRUE(caller.Pb->SetSize(40, 30));
    TIEBitmap b;
    b.AttachTBitmap(caller.Pb.get(), true);
    b.SetAlphaAt(1, 1, 7);
    IEAutoAllocLimit = 40 * 30;  // the alpha's present size, nothing larger
    IERowSegmentFallback = IETempFileFallback = false;
    b.SetImageWidth(60);
    b.SetImageHeight(50);
    EXPECT_EQ(b.GetImageWidth(), 40);
    EXPECT_EQ(b.GetImageHeight(), 30);
    EXPECT_EQ(caller.Pb->GetWidth(), 40);
    ASSERT_TRUE(b.AlphaPresent());
    EXPECT_EQ(b.GetAlphaChannel()->GetImageWidth(), 40);
    EXPECT_EQ(b.GetAlphaChannel()->GetImageHeight(), 30);
    EXPECT_EQ(b.GetAlphaAt(1, 1), 7);
  }
}

// Pure red in each platform format whose rows are not 1, 8, 24 or 32 bits: attaching converts the
// bitmap to one the buffer addresses, so the pixels read right and writes stay inside the rows.
TEST(PlatformLocation, OtherPlatformFormatsAreConvertedOnAttach) {
  struct Case {
    TIEPlatformPixelFormat pf;
    const char* name;
    TIEPlatformPixelFormat after;
    TIEPixelFormat format;
    uint8_t red;  // red as the format gives it (5 bits widened by a shift)
  };
  const Case kCases[] = {{iepf4bit, "4 bit", iepf8bit, ie8p, 255},
                         {iepf15bit, "15 bit", iepf24bit, ie24RGB, 248},
                         {iepf16bit, "16 bit", iepf24bit, ie24RGB, 248},
                         {iepfDevice, "device", iepf32bit, ie32RGB, 255}};
  for (bool tbitmap : {false, true})
    for (const Case& k : kCases) {
      SCOPED_TRACE(testing::Message() << k.name << (tbitmap ? " TBitmap" : " DIB section"));
      CallerBitmap c(tbitmap);
      TIEPlatformBitmap* pb = c.Pb.get();
      ASSERT_TRUE(pb->SetPixelFormat(k.pf));
      ASSERT_TRUE(pb->SetSize(5, 3));
      ASSERT_EQ(pb->GetPixelFormat(), k.pf);
      const int bits = k.pf == iepfDevice ? 32 : IEPlatformFormatBitCount(k.pf);
      for (int y = 0; y < 3; ++y) std::memset(pb->ScanLine(y), 0, size_t(IERowLength(5, bits, 32)));  // black
      if (k.pf == iepf4bit) {
        RGBQUAD t[16] = {};
        t[9] = RGBQUAD{0, 0, 255, 0};
        t[2] = RGBQUAD{0, 255, 0, 0};
        pb->SetColorTable(t, 16);
      }
      // red at (1, 2), green at (4, 0)
      uint8_t* r2 = pb->ScanLine(2);
      uint8_t* r0 = pb->ScanLine(0);
      switch (k.pf) {
        case iepf4bit: r2[0] = 0x09; r0[2] = 0x20; break;
        case iepf15bit: r2[2] = 0x00; r2[3] = 0x7C; r0[8] = 0xE0; r0[9] = 0x03; break;
        case iepf16bit: r2[2] = 0x00; r2[3] = 0xF8; r0[8] = 0xE0; r0[9] = 0x07; break;
        default: r2[4 + 2] = 255; r0[16 + 1] = 255; break;
      }
      TIEBitmap b;
      b.AttachTBitmap(pb, true);
      EXPECT_EQ(pb->GetPixelFormat(), k.after);
      EXPECT_EQ(b.GetPixelFormat(), k.format);
      EXPECT_EQ(b.GetTBitmap(), pb);
      ASSERT_EQ(b.GetImageWidth(), 5);
      TIERGB p = b.GetPixelRGB(1, 2);
      EXPECT_EQ(p.r, k.red);
      EXPECT_EQ(p.g, 0);
      EXPECT_EQ(p.b, 0);
      p = b.GetPixelRGB(4, 0);
      EXPECT_EQ(p.r, 0);
      EXPECT_GE(p.g, 248);
      EXPECT_EQ(b.GetPixelRGB(0, 0).r, 0);
      EXPECT_EQ(b.GetRowLength(), int(IERowLength(5, IEPixelFormatBitCount[k.format], 32)));
    }
}

// A platform bitmap whose top row ends where an inaccessible page begins: a row written past its end
// is an access violation, not a quiet overrun.
class GuardedBitmap : public TIEPlatformBitmap {
 public:
  ~GuardedBitmap() override { Release(); }
  TIEPlatformPixelFormat GetPixelFormat() const override { return Format; }
  bool SetPixelFormat(TIEPlatformPixelFormat pf) override {
    Format = pf;
    return Rebuild();
  }
  int GetWidth() const override { return Width; }
  int GetHeight() const override { return Height; }
  bool SetSize(int w, int h) override {
    Width = w;
    Height = h;
    return Rebuild();
  }
  uint8_t* ScanLine(int y) override { return Rows ? Rows + size_t(Stride) * size_t(Height - 1 - y) : nullptr; }
  int GetColorTable(RGBQUAD* e, int count) const override {
    int bits = IEPlatformFormatBitCount(Format), n = bits >= 1 && bits <= 8 ? std::min(count, 1 << bits) : 0;
    std::memcpy(e, Table, sizeof(RGBQUAD) * size_t(n));
    return n;
  }
  void SetColorTable(const RGBQUAD* e, int count) override {
    std::memcpy(Table, e, sizeof(RGBQUAD) * size_t(std::min(count, 256)));
  }
  HDC GetDC() override { return nullptr; }

 private:
  bool Rebuild() {
    Release();
    int bits = IEPlatformFormatBitCount(Format);
    if (bits == 0) bits = 32;
    Stride = ((Width * bits + 31) / 32) * 4;
    const size_t bytes = size_t(Stride) * size_t(Height), pages = (bytes + 4095) / 4096;
    if (bytes == 0) return true;
    Block = static_cast<uint8_t*>(VirtualAlloc(nullptr, (pages + 1) * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!Block) return false;
    DWORD old;
    VirtualProtect(Block + pages * 4096, 4096, PAGE_NOACCESS, &old);
    Rows = Block + pages * 4096 - bytes;
    return true;
  }
  void Release() {
    if (Block) VirtualFree(Block, 0, MEM_RELEASE);
    Block = Rows = nullptr;
  }
  TIEPlatformPixelFormat Format = iepfDevice;
  int Width = 0, Height = 0, Stride = 0;
  uint8_t* Block = nullptr;
  uint8_t* Rows = nullptr;
  RGBQUAD Table[256] = {};
};

TEST(PlatformLocation, NoWritePastTheAttachedRows) {
  for (TIEPlatformPixelFormat pf : {iepf4bit, iepf15bit, iepf16bit}) {
    SCOPED_TRACE(int(pf));
    GuardedBitmap g;
    ASSERT_TRUE(g.SetPixelFormat(pf));
    ASSERT_TRUE(g.SetSize(16, 4));  // rows fill whole words: nothing after the top row
    TIEBitmap b;
    b.AttachTBitmap(&g, true);
    b.Fill(0xFFFFFF);  // every byte of every row the bitmap addresses
    for (int y = 0; y < b.GetImageHeight(); ++y) std::memset(b.GetRowAddress(y), 0x80, size_t(b.GetRowLength()));
    EXPECT_EQ(b.GetImageWidth(), 16);
  }
}

// The caller resizes the attached bitmap itself: the alpha channel follows, keeping its values.
TEST(PlatformLocation, AlphaSurvivesAResizeBehindTheBuffersBack) {
  TIEDIBSectionBitmap pb;
  ASSERT_TRUE(pb.SetPixelFormat(iepf24bit));
  ASSERT_TRUE(pb.SetSize(4, 3));
  TIEBitmap b;
  b.AttachTBitmap(&pb, true);
  b.SetAlphaAt(1, 1, 100);
  b.SetAlphaAt(3, 2, 0);
  ASSERT_TRUE(pb.SetSize(6, 2));
  EXPECT_EQ(b.GetImageWidth(), 6);
  TIEBitmap* a = b.GetAlphaChannel();
  EXPECT_EQ(a->GetImageWidth(), 6);
  EXPECT_EQ(a->GetImageHeight(), 2);
  EXPECT_EQ(b.GetAlphaAt(1, 1), 100);
  EXPECT_EQ(b.GetAlphaAt(0, 0), 255);
  EXPECT_EQ(b.GetAlphaAt(5, 1), 255) << "new pixels opaque";
  EXPECT_FALSE(a->IsAll255);
}

// One row pattern per mask depth: copied into an image and back, with the all-set flag.
TEST(MaskCopies, ToImageAndBack) {
  struct Case { int bits; int w, h; bool full; TIEPixelFormat format; };
  const Case kCases[] = {{1, 37, 3, false, ie1g}, {1, 9, 2, true, ie1g}, {8, 5, 4, false, ie8g},
                         {8, 3, 2, true, ie8g}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits " << c.w << "x" << c.h);
    TIEMask m;
    ASSERT_TRUE(m.Allocate(c.w, c.h, c.bits));
    if (c.full) m.Fill(255);
    else
      for (int y = 0; y < c.h; ++y)
        for (int x = y; x < c.w; x += 3) m.SetPixel(x, y, c.bits == 1 ? 1 : 40 + x);
    TIEBitmap b;
    b.CopyFromMask(&m);
    ASSERT_EQ(b.GetPixelFormat(), c.format);
    ASSERT_EQ(b.GetImageWidth(), c.w);
    EXPECT_EQ(b.IsAll255, c.full);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        int want = m.GetPixel(x, y) ? (c.bits == 1 ? 255 : m.GetPixel(x, y)) : 0;
        ASSERT_EQ(b.GetPixelRGB(x, y).r, want) << x << "," << y;
      }
    TIEMask back;
    back.Allocate(2, 2, c.bits == 1 ? 8 : 1);  // the other depth: replaced
    ASSERT_TRUE(b.CopyToMask(&back));
    EXPECT_EQ(back.MaskBitDepth, c.bits);
    EXPECT_EQ(back.AllSet(), c.full);
    EXPECT_EQ(back.IsEmpty(), m.IsEmpty() && !c.full);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) ASSERT_EQ(back.GetPixel(x, y), m.GetPixel(x, y)) << x << "," << y;
  }
}

TEST(MaskCopies, NoMaskFillsAndOtherFormatsAreRefused) {
  TIEBitmap b(3, 2, ie8g);
  b.CopyFromMask(nullptr);
  EXPECT_EQ(b.GetByte(2, 1), 255);
  TIEMask m;
  ASSERT_TRUE(m.Allocate(4, 4, 8));
  m.SetPixel(1, 1, 9);
  TIEBitmap colour(3, 3, ie24RGB);
  EXPECT_FALSE(colour.CopyToMask(&m));
  EXPECT_EQ(m.Width, 4);
  EXPECT_EQ(m.GetPixel(1, 1), 9);
}

}  // namespace

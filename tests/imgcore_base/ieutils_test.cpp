#include "ieutils.h"

#include "iebitmap.h"
#include "uiforms.h"
#include "uistdctrls.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "heldmemory.h"
#include "vodevovur.h"

TEST(IEUtils, RoundingAndClamping) {
  EXPECT_EQ(IECeil(-1.5), -1);
  EXPECT_EQ(IEFloor(-1.5), -2);
  EXPECT_EQ(IECeil(2), 2);
  EXPECT_EQ(IECeil(2.1), 3);
  EXPECT_EQ(IEFloor(2.9), 2);
  EXPECT_EQ(IERound(2.5), 2);  // halves to even
  EXPECT_EQ(IERound(3.5), 4);
  EXPECT_EQ(IERound(-2.5), -2);
  EXPECT_EQ(IERound(-3.5), -4);
  EXPECT_EQ(IERound(0.49999999999999994), 0);  // just under a half: never rounded up twice
  EXPECT_EQ(IERound(-0.5000000000000001), -1);
  EXPECT_EQ(IERound(2147483646.5), 2147483646);
  EXPECT_EQ(IERound(-2147483647.6), -2147483648);
  // beyond the int range Ceil and Floor are held at its ends, never wrapped to the other one
  struct Limit {
    double x;
    int ceil, floor;
  };
  const Limit kLimits[] = {{2147483646.5, 2147483647, 2147483646}, {2147483647.5, INT_MAX, 2147483647},
                           {3e9, INT_MAX, INT_MAX},                {1e300, INT_MAX, INT_MAX},
                           {-2147483647.5, -2147483647, INT_MIN},  {-2147483648.5, INT_MIN, INT_MIN},
                           {-3e9, INT_MIN, INT_MIN},               {std::nan(""), 0, 0}};
  for (const Limit& c : kLimits) {
    EXPECT_EQ(IECeil(c.x), c.ceil) << c.x;
    EXPECT_EQ(IEFloor(c.x), c.floor) << c.x;
  }
  EXPECT_EQ(IEClamp(5, 10, 20), 10);
  EXPECT_EQ(IEClamp(25, 10, 20), 20);
  EXPECT_EQ(IEClamp(10, 10, 20), 10);
  EXPECT_EQ(IEClamp(15, 10, 20), 15);
  EXPECT_EQ(IEClampToByte(-3), 0);
  EXPECT_EQ(IEClampToByte(300), 255);
  int x1 = 10, y1 = 0, x2 = 2, y2 = 5;
  IEOrderCorners(x1, y1, x2, y2);
  EXPECT_EQ(x1, 2); EXPECT_EQ(x2, 10); EXPECT_EQ(y1, 0); EXPECT_EQ(y2, 5);
}

TEST(IEUtils, Powers) {
  EXPECT_DOUBLE_EQ(IEIntPower(2, 10), 1024);
  EXPECT_DOUBLE_EQ(IEIntPower(2, -2), 0.25);
  EXPECT_DOUBLE_EQ(IEIntPower(7, 0), 1);
  EXPECT_DOUBLE_EQ(IEPower(0, 3.5), 0);
  EXPECT_DOUBLE_EQ(IEPower(5, 0), 1);
  EXPECT_NEAR(IEPower(2, 0.5), std::sqrt(2.0), 1e-12);
  EXPECT_DOUBLE_EQ(IEPowerD(0, -1), 0);  // zero base with integral exponent
  EXPECT_DOUBLE_EQ(IEPowerD(0, 0), 1);
  EXPECT_DOUBLE_EQ(IEPowerD(4, -2), 1.0 / 16);
  EXPECT_NEAR(IEPowerD(9, 0.5), 3, 1e-12);
  EXPECT_EQ(IEColorCountFromBits(8, 3), 16777216);
}

TEST(IEUtils, BitCounts) {
  struct Case { uint32_t n; int bits; } const kCases[] = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {256, 8}, {257, 9}, {0x80000000u, 31}};
  for (const Case& c : kCases) EXPECT_EQ(IEBitsForCount(c.n), c.bits) << c.n;
  EXPECT_EQ(IEBitFieldWidth(0x07E0), 6);
  EXPECT_EQ(IEBitFieldWidth(0), 0);
  EXPECT_EQ(IEBitFieldWidth(0xFF000000u), 8);
}

TEST(IEUtils, FloatToRational) {
  struct Case { double v; int n, d; } const kCases[] = {
      {0.5, 1, 2}, {3, 3, 1}, {-0.25, -1, 4}, {0.3333333333, 1, 3}, {1e-20, 1, 999999999}, {72.0, 72, 1}, {2.75, 11, 4},
      {std::nan(""), 0, 1}};
  for (const Case& c : kCases) {
    int n = 0, d = 0;
    IEFloatToRational(n, d, c.v, 1e-6);
    EXPECT_EQ(n, c.n) << c.v;
    EXPECT_EQ(d, c.d) << c.v;
  }
  // Large and irrational values stay inside 32 bits and close to the value.
  int n = 0, d = 0;
  IEFloatToRational(n, d, 3.14159265358979, 1e-12);
  EXPECT_GT(d, 0);
  EXPECT_NEAR(double(n) / d, 3.14159265358979, 1e-9);
  IEFloatToRational(n, d, 5e12, 1e-6);
  EXPECT_EQ(n, 999999999);
  EXPECT_EQ(d, 1);
}

TEST(IEUtils, BitsAndByteOrder) {
  uint8_t row[2] = {0, 0};
  IESetRowBit(row, 0, true);
  IESetRowBit(row, 9, true);
  EXPECT_EQ(row[0], 0x80);
  EXPECT_EQ(row[1], 0x40);
  EXPECT_TRUE(IEGetRowBit(row, 9));
  EXPECT_FALSE(IEGetRowBit(row, 8));
  IESetRowBit(row, 0, false);
  EXPECT_EQ(row[0], 0);
  for (int i = 0; i < 256; ++i) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= uint8_t(0x80 >> b);
    ASSERT_EQ(IEReverseBitsTable[i], r) << i;
  }
  uint32_t v = 0x00000001;
  IEReverseDWordBits(v);
  EXPECT_EQ(v, 0x80000000u);
  EXPECT_EQ(IESwapWord(258), 513u);
  EXPECT_EQ(IESwapWord(0xABCD0102), 0xABCD0201u);
  EXPECT_EQ(IESwapDWord(0x11223344), 0x44332211u);
  EXPECT_EQ(IESwapDWordIf(0x11223344, false), 0x11223344u);
  uint16_t w[2] = {0x0102, 0xA0B0};
  IESwapWordArray(w, 2);
  EXPECT_EQ(w[0], 0x0201);
  EXPECT_EQ(w[1], 0xB0A0);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(IEReadU32LE(bytes), 0x04030201u);
  EXPECT_EQ(IEReadU32BE(bytes), 0x01020304u);
}

TEST(IEUtils, RowLength) {
  struct Case { int64_t w; int bpp, align; int64_t len; } const kCases[] = {
      {3, 24, 32, 12}, {3, 1, 8, 1}, {10, 24, 16, 30}, {9, 1, 32, 4}, {0, 24, 32, 0}, {100000, 48, 8, 600000},
      {5, 8, 0, -1}, {5, 8, 12, -1}};
  for (const Case& c : kCases) EXPECT_EQ(IERowLength(c.w, c.bpp, c.align), c.len) << c.w << " " << c.bpp << " " << c.align;
}

TEST(IEUtils, Colours) {
  EXPECT_EQ(IERGBToGray(IEMakeRGB(255, 255, 255)), 255);
  EXPECT_EQ(IERGBToGray(IEMakeRGB(100, 0, 0)), 21);
  EXPECT_EQ(IERGBToGray(IEMakeRGB(10, 20, 30)), (10 * 21 + 20 * 71 + 30 * 8) / 100);
  EXPECT_EQ(IERGBToColor(IEMakeRGB(1, 2, 3)), 0x030201);
  TIERGB c = IEColorToRGB(0x030201);
  EXPECT_EQ(c.r, 1); EXPECT_EQ(c.g, 2); EXPECT_EQ(c.b, 3);
  TIERGB sys = IEColorToRGB(TColor(0x80000000u | COLOR_WINDOW));
  EXPECT_EQ(IERGBToColor(sys), TColor(GetSysColor(COLOR_WINDOW)));
  EXPECT_EQ(IEColorToRGBA(0x030201, 0x80), 0x80010203u);
  uint8_t px[6] = {1, 2, 3, 4, 5, 6}, out[6];
  IECopySwapRB(out, px, 2);
  EXPECT_EQ(out[0], 3); EXPECT_EQ(out[2], 1); EXPECT_EQ(out[3], 6); EXPECT_EQ(out[5], 4);
  IESwapRowRB(px, 2);
  EXPECT_EQ(0, memcmp(px, out, 6));
  uint16_t px48[3] = {10, 20, 30};
  IESwapRow48RB(px48, 1);
  EXPECT_EQ(px48[0], 30); EXPECT_EQ(px48[2], 10);
  TIERGB y;
  IEYCbCrToRGB(y, 128, 128, 128);
  EXPECT_EQ(y.r, 128); EXPECT_EQ(y.g, 128); EXPECT_EQ(y.b, 128);
  IEYCbCrToRGB(y, 255, 255, 255);
  EXPECT_EQ(y.r, 255); EXPECT_EQ(y.b, 255);
  EXPECT_EQ(y.g, 120);  // Trunc(255 - 0.34414 x 127 - 0.71414 x 127) = Trunc(120.6)
}

// The row swap works in blocks of pixels, in place and into another row: every length and start,
// the source row kept, and nothing past the row touched.
TEST(IEUtils, RowSwapOfEveryLengthAndStart) {
  for (int n = 0; n <= 50; ++n)
    for (int start = 0; start < 4; ++start) {
      std::vector<uint8_t> row(size_t(start + 3 * n + 8));
      for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 37 + 11);
      const std::vector<uint8_t> before = row;
      std::vector<uint8_t> copy(row.size(), 0x5A);
      IESwapRowRB(row.data() + start, n);
      IECopySwapRB(copy.data() + start, before.data() + start, n);
      for (size_t i = 0; i < row.size(); ++i) {
        const bool in = i >= size_t(start) && i < size_t(start + 3 * n);
        const size_t from = in ? i - (i - start) % 3 + 2 - (i - start) % 3 : i;
        ASSERT_EQ(row[i], before[from]) << n << " pixels from " << start << ", byte " << i;
        ASSERT_EQ(copy[i], in ? before[from] : 0x5A) << "copied: " << n << " pixels from " << start << ", byte " << i;
      }
    }
}

TEST(IEUtils, CIELab) {
  TIECIELab lab;
  IERGBToCIELab(lab, IEMakeRGB(255, 255, 255));
  EXPECT_EQ(lab.l, 250);  // L* 100 stored as 100 x 2.5
  EXPECT_EQ(lab.a, 0);
  EXPECT_EQ(lab.b, 0);
  IERGBToCIELab(lab, IEMakeRGB(0, 0, 0));
  EXPECT_EQ(lab.l, 0);
  IERGBToCIELab(lab, IEMakeRGB(255, 0, 0));
  EXPECT_GT(lab.a, 70);  // red: strongly positive a*
  TIERGB back;
  TIECIELab white = {250, 0, 0};
  IECIELabToRGB(back, white);  // read back as L* 98.04: the two scales differ
  EXPECT_LT(back.r, 255);
  EXPECT_GT(back.r, 245);
  EXPECT_EQ(back.r, back.g);
  TIECIELab black = {0, 0, 0};
  IECIELabToRGB(back, black);
  EXPECT_EQ(back.r, 0);
}

TEST(IEUtils, AutoAlloc) {
  void* small = IEAutoAlloc(1000);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(IEAutoAllocOrigin(small), 0);
  memset(small, 0xAB, 1003);  // the block holds size + 3 bytes behind the returned address
  IEAutoFree(small);
  void* big = IEAutoAlloc(2 * 1024 * 1024);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(IEAutoAllocOrigin(big), 1);
  EXPECT_EQ(static_cast<uint8_t*>(big)[12345], 0);  // global memory comes zero-filled
  EXPECT_GE(GlobalSize(static_cast<uint8_t*>(big) - 1), SIZE_T(2 * 1024 * 1024 + 4));
  IEAutoFree(big);
  EXPECT_EQ(IEAutoAlloc(~uint64_t(0)), nullptr);
  void* p = nullptr;
  EXPECT_TRUE(IETryGetMem(p, 16));
  free(p);
  void* g = IEGlobalAllocZero(64);
  ASSERT_NE(g, nullptr);
  IEGlobalFreeAndNil(g);
  EXPECT_EQ(g, nullptr);
}

namespace {

// A 4 x 4 DIB section of `bitCount` bits; with 8, a table whose entry i is red 255 - i.
HBITMAP MakeDIBSection(int bitCount) {
  struct { BITMAPINFOHEADER h; RGBQUAD colors[256]; } bi = {};
  bi.h.biSize = sizeof(bi.h);
  bi.h.biWidth = 4;
  bi.h.biHeight = 4;
  bi.h.biPlanes = 1;
  bi.h.biBitCount = WORD(bitCount);
  bi.h.biClrUsed = bitCount == 8 ? 256 : 0;
  for (int i = 0; i < 256; ++i) bi.colors[i].rgbRed = uint8_t(255 - i);
  void* bits = nullptr;
  return CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
}

}  // namespace

TEST(IEUtils, GrayscaleDIBPalette) {
  HBITMAP dib = MakeDIBSection(8);
  ASSERT_NE(dib, nullptr);
  EXPECT_FALSE(IEIsGrayscaleDIBPalette(dib));
  EXPECT_TRUE(IESetGrayscaleDIBPalette(dib));
  EXPECT_TRUE(IEIsGrayscaleDIBPalette(dib));
  DeleteObject(dib);
  dib = MakeDIBSection(24);  // no colour table: counts as grey, and none can be set
  ASSERT_NE(dib, nullptr);
  EXPECT_TRUE(IEIsGrayscaleDIBPalette(dib));
  EXPECT_FALSE(IESetGrayscaleDIBPalette(dib));
  DeleteObject(dib);
}

// The table of a DIB that a bitmap's canvas holds selected is set through the canvas's DC, in place,
// and the bitmap draws with it; a DIB held by a DC nobody here owns is reported as not set.
TEST(IEUtils, GrayscaleDIBPaletteOfABitmapOnACanvas) {
  ui::TBitmap platform;
  platform.SetPixelFormat(ui::pf8bit);
  platform.SetSize(4, 4);
  RGBQUAD table[256];
  for (int i = 0; i < 256; ++i) table[i] = RGBQUAD{uint8_t(i), uint8_t(255 - i), 0, 0};
  platform.SetColorTable(table, 256);
  platform.Canvas()->SetPixel(3, 3, ui::clWhite);  // the canvas now holds the DIB
  static_cast<uint8_t*>(platform.ScanLine(0))[0] = 200;
  const HBITMAP dib = platform.GetHandle();
  ASSERT_FALSE(IEIsGrayscaleDIBPalette(dib));
  EXPECT_TRUE(IESetGrayscaleDIBPalette(dib));
  EXPECT_EQ(platform.GetHandle(), dib);
  EXPECT_TRUE(IEIsGrayscaleDIBPalette(dib));
  const RGBQUAD* header = platform.Info()->bmiColors;
  EXPECT_EQ(header[200].rgbRed, 200);
  EXPECT_EQ(header[200].rgbGreen, 200);
  EXPECT_EQ(header[200].rgbBlue, 200);
  ui::TBitmap shown;
  shown.SetPixelFormat(ui::pf24bit);
  shown.SetSize(4, 4);
  shown.Canvas()->Draw(0, 0, &platform);
  GdiFlush();
  const uint8_t* px = static_cast<const uint8_t*>(shown.ScanLine(0));
  EXPECT_EQ(px[0], 200);
  EXPECT_EQ(px[1], 200);
  EXPECT_EQ(px[2], 200);
  EXPECT_EQ(platform.Canvas()->GetPixel(0, 0), ui::TColor(RGB(200, 200, 200)));  // the canvas still draws

  // a DIB selected into a DC of its own: refused, the table kept
  HBITMAP foreign = MakeDIBSection(8);
  ASSERT_NE(foreign, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, foreign);
  EXPECT_FALSE(IESetGrayscaleDIBPalette(foreign));
  RGBQUAD kept[256];
  ASSERT_EQ(GetDIBColorTable(dc, 0, 256, kept), 256u);
  EXPECT_EQ(kept[0].rgbRed, 255);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(foreign);
}

TEST(IEUtils, PlatformPixelFormats) {
  struct Case { ui::TPixelFormat pf; int bits; TIEPixelFormat ie; int64_t row10; };
  const Case cases[] = {
      {ui::pf1bit, 1, ie1g, 4},     {ui::pf4bit, 4, ie8p, 8},      {ui::pf8bit, 8, ie8p, 12},
      {ui::pf15bit, 15, ie24RGB, 20}, {ui::pf16bit, 16, ie24RGB, 20}, {ui::pf24bit, 24, ie24RGB, 32},
      {ui::pf32bit, 32, ie24RGB, 40}, {ui::pfDevice, 0, ie24RGB, 0},  {ui::pfCustom, 0, ie24RGB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.pf));
    EXPECT_EQ(IEBitmapFormatBitCount(c.pf), c.bits);
    EXPECT_EQ(IEBitmapFormatToIE(c.pf), c.ie);
    EXPECT_EQ(IEBitmapFormatRowLength(10, c.pf), c.row10);
  }
  // Row lengths beyond 32 bits of width x bits stay exact.
  EXPECT_EQ(IEBitmapFormatRowLength(int64_t(1) << 31, ui::pf32bit), (int64_t(1) << 31) * 4);
}

TEST(IEUtils, CopyDIBPaletteToBitmap) {
  ui::TBitmap platform;
  platform.SetPixelFormat(ui::pf8bit);
  platform.SetSize(4, 4);
  RGBQUAD table[256];
  for (int i = 0; i < 256; ++i) table[i] = RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i ^ 0x55), 0};
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, platform.GetHandle());
  ASSERT_EQ(SetDIBColorTable(dc, 0, 256, table), 256u);
  SelectObject(dc, old);
  DeleteDC(dc);

  TIEBitmap paletted;
  ASSERT_TRUE(paletted.Allocate(4, 4, ie8p));
  IECopyDIBPaletteToBitmap(&platform, &paletted);
  for (int i : {0, 1, 128, 255}) {
    TIERGB c = paletted.GetPaletteEntry(i);
    EXPECT_EQ(c.b, uint8_t(i)); EXPECT_EQ(c.g, uint8_t(255 - i)); EXPECT_EQ(c.r, uint8_t(i ^ 0x55));
  }

  // Other pairings leave the destination as it was; nulls are ignored.
  TIEBitmap rgb;
  ASSERT_TRUE(rgb.Allocate(4, 4, ie24RGB));
  IECopyDIBPaletteToBitmap(&platform, &rgb);
  EXPECT_EQ(rgb.GetPixelFormat(), ie24RGB);
  ui::TBitmap truecolour;
  truecolour.SetPixelFormat(ui::pf24bit);
  truecolour.SetSize(4, 4);
  paletted.SetPaletteEntry(7, IEMakeRGB(1, 2, 3));
  IECopyDIBPaletteToBitmap(&truecolour, &paletted);
  EXPECT_TRUE(IESameRGB(paletted.GetPaletteEntry(7), IEMakeRGB(1, 2, 3)));
  IECopyDIBPaletteToBitmap(nullptr, &paletted);
  IECopyDIBPaletteToBitmap(&platform, nullptr);

  // once the bitmap's canvas has drawn, the canvas holds the DIB selected: the table is still read
  platform.Canvas()->SetPixel(0, 0, ui::clRed);
  TIEBitmap again;
  ASSERT_TRUE(again.Allocate(4, 4, ie8p));
  IECopyDIBPaletteToBitmap(&platform, &again);
  EXPECT_EQ(again.GetPaletteEntry(200).b, 200);
  EXPECT_EQ(again.GetPaletteEntry(200).g, 55);
  EXPECT_FALSE(IEIsGrayscaleDIBPalette(platform.GetHandle()));
}

TEST(IEUtils, FindOwnerWindow) {
  EXPECT_EQ(IEFindOwnerWindow(nullptr), nullptr);
  ui::TForm* form = ui::TCustomForm::CreateNew<ui::TForm>(nullptr);
  ui::TLabel* label = ui::New<ui::TLabel>(form);
  ui::TComponent* loose = ui::New<ui::TComponent>(nullptr);
  EXPECT_EQ(IEFindOwnerWindow(loose), nullptr);   // no windowed control in the chain
  EXPECT_EQ(IEFindOwnerWindow(label), nullptr);   // the form's window does not exist yet
  EXPECT_FALSE(form->HandleAllocated());          // and asking did not create it
  HWND h = form->GetHandle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(IEFindOwnerWindow(label), h);
  EXPECT_EQ(IEFindOwnerWindow(form), h);
  loose->Free();
  form->Free();
}

TEST(IEUtils, CopyList) {
  int a = 0, b = 0, c = 0;
  ui::TList src, dst;
  src.Add(&a); src.Add(&b); src.Add(nullptr); src.Add(&a);
  dst.Add(&c); dst.Add(&c); dst.Add(&c); dst.Add(&c); dst.Add(&c);
  IECopyList(src, dst);
  ASSERT_EQ(dst.Count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dst.Get(i), src.Get(i));
  IECopyList(src, src);  // copying onto itself keeps the items
  EXPECT_EQ(src.Count(), 4);
  ui::TList empty;
  IECopyList(empty, dst);
  EXPECT_EQ(dst.Count(), 0);
}

// A freed large block serves the next allocation of its size, cleared, at the same place; an
// allocation of another size gives it back before it allocates, so that the process never holds it
// beside the new block; IEReleaseKeptBlock gives it back too.
TEST(IEAutoAlloc, AFreedLargeBlockServesTheNextOfItsSizeCleared) {
  ASSERT_TRUE(tq::HeldMemory::Install());
  const uint64_t big = 6 << 20, other = 5 << 20;
  IEReleaseKeptBlock();
  const int64_t base = tq::HeldMemory::Now();
  uint8_t* a = static_cast<uint8_t*>(IEAutoAlloc(big));
  ASSERT_NE(a, nullptr);
  std::memset(a, 0x5A, size_t(big));
  IEAutoFree(a);
  EXPECT_GE(tq::HeldMemory::Now() - base, int64_t(big));
  uint8_t* b = static_cast<uint8_t*>(IEAutoAlloc(big));
  ASSERT_EQ(b, a);
  EXPECT_TRUE(std::all_of(b, b + big, [](uint8_t v) { return v == 0; }));
  IEAutoFree(b);
  {
    tq::HeldPeak peak;
    void* c = IEAutoAlloc(other);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(peak.Rise(), int64_t(other));
    IEAutoFree(c);
  }
  IEReleaseKeptBlock();
  EXPECT_LT(tq::HeldMemory::Now() - base, int64_t(1) << 20);
}

namespace {
int gAppHandlerCalls = 0;
void AppHandler() {
  ++gAppHandlerCalls;
  throw std::bad_alloc();
}
void LaterAppHandler() { throw std::bad_alloc(); }

// Shuts the library down however often it was started.
void ShutDown() {
  while (IELibraryStarted()) IELibraryStaticFini();
}
}  // namespace

// Keeping a freed block puts the library's shortage handler in front of the application's (which it
// calls when it has nothing to give back); the shut-down gives the application's back, unless the
// application set another since, which stays.
TEST(IEAutoAlloc, TheShortageHandlerLeavesWithTheLibrary) {
  const int starts = IELibraryStartCount();
  IELibraryStaticInit();
  IERemoveNewHandler();
  const std::new_handler before = std::set_new_handler(AppHandler);
  auto keepABlock = [] { IEAutoFree(IEAutoAlloc(6 << 20)); };
  keepABlock();
  ASSERT_NE(std::get_new_handler(), AppHandler);
  IEReleaseKeptBlock();
  gAppHandlerCalls = 0;
  EXPECT_THROW(std::get_new_handler()(), std::bad_alloc);
  EXPECT_EQ(gAppHandlerCalls, 1) << "chained to the application's";
  ShutDown();
  EXPECT_EQ(std::get_new_handler(), AppHandler);

  // started again: kept again in front of the handler now installed, and gone again at shut-down
  IELibraryStaticInit();
  keepABlock();
  EXPECT_NE(std::get_new_handler(), AppHandler);
  ShutDown();
  EXPECT_EQ(std::get_new_handler(), AppHandler);

  // one set over the library's stays (it may call the library's in turn)
  IELibraryStaticInit();
  keepABlock();
  const std::new_handler library = std::get_new_handler();
  std::set_new_handler(LaterAppHandler);
  ShutDown();
  EXPECT_EQ(std::get_new_handler(), LaterAppHandler);
  // the library's handler in front again and taken off by the library, so that it knows it is gone
  std::set_new_handler(library);
  IERemoveNewHandler();
  std::set_new_handler(before);
  for (int i = 0; i < starts; ++i) IELibraryStaticInit();
}

// The kept block is memory the C allocators need too (the codec libraries and the application call
// malloc): with the address space otherwise full, a malloc gets it back. In 32 bits only, where the
// address space can be filled.
TEST(IEAutoAlloc, TheKeptBlockGoesBackToAMallocThatFindsNoRoom) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "an address space that cannot be filled";
  IEReleaseKeptBlock();
  const uint64_t kept = uint64_t(100) << 20;
  void* a = IEAutoAlloc(kept);
  if (!a) GTEST_SKIP() << "no room for the block to keep";
  IEAutoFree(a);
  ASSERT_GT(IEKeptBlockSize(), 0u);
  std::vector<void*> reserved;  // everything else the address space has, reserved and never touched
  reserved.reserve(40000);      // no allocation while the space is full
  for (SIZE_T chunk = SIZE_T(256) << 20; chunk >= (SIZE_T(64) << 10);) {
    void* r = VirtualAlloc(nullptr, chunk, MEM_RESERVE, PAGE_NOACCESS);
    if (r)
      reserved.push_back(r);
    else
      chunk /= 2;
  }
  void* m = std::malloc(size_t(80) << 20);
  const uint64_t keptAfter = IEKeptBlockSize();
  std::free(m);
  for (void* r : reserved) VirtualFree(r, 0, MEM_RELEASE);
  EXPECT_NE(m, nullptr);
  EXPECT_EQ(keptAfter, 0u);
}

// The GDI+ canvas: the binding's use count, and the same drawing through GDI+ and through plain GDI.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "iegdiplus.h"
#include "importhook.h"
#include "uibitmap.h"

using namespace ui;

namespace {

struct Surface {
  Surface() {
    bmp.SetPixelFormat(pf24bit);
    bmp.SetSize(40, 40);
    bmp.Canvas()->Brush()->SetColor(clWhite);
    bmp.Canvas()->FillRect(RECT{0, 0, 40, 40});
  }
  COLORREF At(int x, int y) { return COLORREF(bmp.Canvas()->GetPixel(x, y)); }
  TBitmap bmp;
};

// Holds one use of the binding for a test, with GDI+ allowed or not.
struct GdiPlusUse {
  explicit GdiPlusUse(bool allowed) : saved(IEGdiPlusEnabled) {
    IEGdiPlusEnabled = allowed;
    IEGdiPlusLoad();
  }
  ~GdiPlusUse() {
    IEGdiPlusUnload();
    IEGdiPlusEnabled = saved;
  }
  bool saved;
};

}  // namespace

TEST(GdiPlusBinding, StartUpAllowsItAndTheUseCountLoadsAndUnloads) {
  EXPECT_TRUE(IEGdiPlusEnabled);
  ASSERT_EQ(0, IEGdiPlusUseCount());
  EXPECT_FALSE(IEGdiPlusLoaded());
  IEGdiPlusLoad();
  IEGdiPlusLoad();
  EXPECT_TRUE(IEGdiPlusLoaded());
  EXPECT_TRUE(GetModuleHandleW(L"gdiplus.dll") != nullptr);
  IEGdiPlusUnload();
  EXPECT_TRUE(IEGdiPlusAvailable());  // one use left: still running
  IEGdiPlusUnload();
  EXPECT_FALSE(IEGdiPlusLoaded());
  EXPECT_EQ(0, IEGdiPlusUseCount());

  // disallowed: counted, never loaded
  IEGdiPlusEnabled = false;
  IEGdiPlusLoad();
  EXPECT_EQ(1, IEGdiPlusUseCount());
  EXPECT_FALSE(IEGdiPlusLoaded());
  IEGdiPlusUnload();
  EXPECT_EQ(0, IEGdiPlusUseCount());
  IEGdiPlusEnabled = true;

  // an unload without its load counts nothing: the next two uses hold GDI+ until both go
  IEGdiPlusUnload();
  EXPECT_EQ(0, IEGdiPlusUseCount());
  IEGdiPlusLoad();
  IEGdiPlusLoad();
  IEGdiPlusUnload();
  EXPECT_TRUE(IEGdiPlusAvailable()) << "shut down under a use";
  IEGdiPlusUnload();
  EXPECT_FALSE(IEGdiPlusLoaded());
}

class CanvasBothRoads : public ::testing::TestWithParam<bool> {};

TEST_P(CanvasBothRoads, RectanglesEllipsesAndLinesLandAlike) {
  GdiPlusUse use(GetParam());
  Surface s;
  TIECanvas c(s.bmp.Canvas(), false, true);
  EXPECT_EQ(GetParam(), c.UsesGdiPlus());
  c.GetBrush()->SetColor(clRed);
  c.GetPen()->SetColor(clBlue);
  c.Rectangle(0, 0, 10, 10);
  EXPECT_EQ(RGB(255, 0, 0), s.At(5, 5));
  EXPECT_EQ(RGB(0, 0, 255), s.At(0, 5));  // outline
  EXPECT_EQ(RGB(255, 255, 255), s.At(11, 5));
  // the brush's colour also reached the canvas's own brush
  EXPECT_EQ(clRed, s.bmp.Canvas()->Brush()->GetColor());

  c.GetBrush()->SetColor(clLime);
  c.Ellipse(20, 20, 36, 36);
  EXPECT_EQ(RGB(0, 255, 0), s.At(28, 28));
  EXPECT_EQ(RGB(255, 255, 255), s.At(20, 20));  // the corner stays outside

  c.MoveTo(2, 30);
  c.LineTo(15, 30);
  EXPECT_EQ(RGB(0, 0, 255), s.At(8, 30));
  EXPECT_EQ(15, c.GetPenPos().x);
}

TEST_P(CanvasBothRoads, ClearStylesDrawNothing) {
  GdiPlusUse use(GetParam());
  Surface s;
  TIECanvas c(s.bmp.Canvas(), false, true);
  c.GetPen()->SetColor(clBlue);
  c.GetPen()->SetStyle(psClear);
  c.GetBrush()->SetColor(clRed);
  c.GetBrush()->SetStyle(bsClear);
  c.Rectangle(0, 0, 20, 20);
  EXPECT_EQ(RGB(255, 255, 255), s.At(0, 0));
  EXPECT_EQ(RGB(255, 255, 255), s.At(10, 10));
  EXPECT_EQ(clBlue, c.GetPen()->GetColor());  // kept for a later style change
  c.GetPen()->SetStyle(psSolid);
  c.DrawLine(0, 25, 30, 25);
  EXPECT_EQ(RGB(0, 0, 255), s.At(10, 25));
}

INSTANTIATE_TEST_SUITE_P(GdiPlusAndGdi, CanvasBothRoads, ::testing::Values(true, false));

TEST(GdiPlusCanvas, TransparencyActsOnlyThroughGdiPlus) {
  for (bool allowed : {true, false}) {
    GdiPlusUse use(allowed);
    Surface s;
    TIECanvas c(s.bmp.Canvas(), false, true);
    c.GetBrush()->SetColor(clRed);
    c.GetBrush()->SetTransparency(128);
    c.FillRect(RECT{0, 0, 20, 20});
    const COLORREF px = s.At(5, 5);
    EXPECT_EQ(255, GetRValue(px));
    if (allowed) {
      EXPECT_NEAR(127, GetGValue(px), 2) << "half-transparent red over white";
    } else {
      EXPECT_EQ(0, GetGValue(px));
    }
  }
}

TEST(GdiPlusCanvas, RoundRectCornerLargerThanTheRectangle) {
  GdiPlusUse use(true);
  Surface s;
  TIECanvas c(s.bmp.Canvas(), false, true);
  c.GetBrush()->SetColor(clRed);
  c.GetPen()->SetColor(clRed);
  c.RoundRect(4, 4, 24, 24, 100, 100);  // the corner size becomes the rectangle's own: an ellipse
  EXPECT_EQ(RGB(255, 0, 0), s.At(14, 14));
  EXPECT_EQ(RGB(255, 255, 255), s.At(5, 5));
}

namespace {

// The pen's mode reaches the platform pen: on the plain road a line drawn with pmNot inverts what it
// crosses, and the mode comes back with Assign; SetHandle puts a platform pen in place.
TEST(GdiPlusCanvas, PenModeAndHandleReachThePlatformPen) {
  GdiPlusUse use(false);
  Surface s;
  s.bmp.Canvas()->Brush()->SetColor(clBlack);
  s.bmp.Canvas()->FillRect(RECT{0, 0, 20, 40});
  {
    TIECanvas c(s.bmp.Canvas(), false, false);
    c.GetPen()->SetColor(RGB(200, 0, 0));
    c.GetPen()->SetMode(pmNot);
    EXPECT_EQ(pmNot, s.bmp.Canvas()->Pen()->GetMode());
    c.MoveTo(2, 10);
    c.LineTo(38, 10);
    c.GetPen()->SetMode(pmCopy);
    c.MoveTo(2, 20);
    c.LineTo(38, 20);
  }
  EXPECT_EQ(RGB(255, 255, 255), s.At(5, 10));  // black inverted
  EXPECT_EQ(RGB(0, 0, 0), s.At(30, 10));       // white inverted
  EXPECT_EQ(RGB(200, 0, 0), s.At(5, 20));
  EXPECT_EQ(RGB(200, 0, 0), s.At(30, 20));
  TPen copy;
  TPen inverting;
  inverting.SetMode(pmXor);
  copy.Assign(&inverting);
  EXPECT_EQ(pmXor, copy.GetMode());
  EXPECT_EQ(R2_XORPEN, copy.GetRop2());

  Surface t;
  {
    TIECanvas c(t.bmp.Canvas(), false, false);
    c.GetPen()->SetHandle(CreatePen(PS_SOLID, 3, RGB(0, 0, 250)));
    c.MoveTo(0, 30);
    c.LineTo(39, 30);
  }
  EXPECT_EQ(RGB(0, 0, 250), t.At(20, 31));  // 3 pixels wide
  EXPECT_EQ(RGB(0, 0, 250), t.At(20, 29));
}

// ClippedTextOut clips to its rectangle and, for right-to-left reading on a right-to-left device
// context, starts the text its width + 1 further right; other combinations draw where asked.
TEST(GdiPlusCanvas, ClippedTextOutShiftsOnlyRightToLeftReadingOnARightToLeftCanvas) {
  struct Case {
    bool rtlLayout;
    int flags;
    bool shifted;
  };
  const Case cases[] = {{false, 0, false}, {false, ETO_RTLREADING, false}, {true, 0, false}, {true, ETO_RTLREADING, true}};
  const std::string text = "il";  // narrow: shifted, it still lies inside the clip
  for (const Case& c : cases) {
    Surface drawn, expected;
    int width = 0;
    for (Surface* s : {&drawn, &expected}) {
      TCanvas* canvas = s->bmp.Canvas();
      canvas->Font()->SetHeight(-14);
      canvas->Font()->SetColor(clBlack);
      canvas->Brush()->SetStyle(bsClear);
      canvas->TextFlags = c.flags;
      SetLayout(canvas->GetHandle(), c.rtlLayout ? LAYOUT_RTL : 0);
    }
    const RECT clip{2, 2, 36, 34};
    {
      TIECanvas canvas(drawn.bmp.Canvas(), false, false);
      width = canvas.TextWidth(text);
      canvas.ClippedTextOut(clip, 6, 6, text);
    }
    // the same call made by hand at the place the rule gives
    TCanvas* e = expected.bmp.Canvas();
    const int x = 6 + (c.shifted ? width + 1 : 0);
    ExtTextOutA(e->GetHandle(), x, 6, UINT(c.flags) | ETO_CLIPPED, &clip, text.data(), UINT(text.size()), nullptr);
    int differing = 0, ink = 0, outside = 0;
    for (int y = 0; y < 40; ++y)
      for (int px = 0; px < 40; ++px) {
        differing += drawn.At(px, y) != expected.At(px, y);
        if (drawn.At(px, y) != RGB(255, 255, 255)) {
          ++ink;
          // (the rectangle is logical: on a right-to-left context it is mirrored)
          if (!c.rtlLayout) outside += px < clip.left || px >= clip.right || y < clip.top || y >= clip.bottom;
        }
      }
    EXPECT_EQ(0, differing) << c.rtlLayout << " " << c.flags;
    EXPECT_GT(ink, 0) << c.rtlLayout << " " << c.flags;
    EXPECT_EQ(0, outside) << c.rtlLayout << " " << c.flags;
  }
  // a rectangle narrower than the text cuts it
  Surface cut;
  cut.bmp.Canvas()->Font()->SetHeight(-14);
  cut.bmp.Canvas()->Brush()->SetStyle(bsClear);
  {
    TIECanvas canvas(cut.bmp.Canvas(), false, false);
    canvas.ClippedTextOut(RECT{2, 2, 9, 34}, 6, 6, "WWW");
  }
  int inside = 0, beyond = 0;
  for (int y = 0; y < 40; ++y)
    for (int px = 0; px < 40; ++px)
      if (cut.At(px, y) != RGB(255, 255, 255)) ++(px >= 2 && px < 9 ? inside : beyond);
  EXPECT_GT(inside, 0);
  EXPECT_EQ(0, beyond);
}

}  // namespace

namespace {

// What the canvas hands the platform's ExtTextOutA: the count of characters or glyph indexes, and
// where the text starts.
std::vector<UINT> textOutCounts;
int textOutX = 0;

BOOL WINAPI CountingExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* r, LPCSTR, UINT n, const INT* dx) {
  textOutCounts.push_back(n);
  textOutX = x;
  return ExtTextOutW(dc, x, y, options & ~UINT(ETO_GLYPH_INDEX), r, L"", 0, dx);
}

}  // namespace

// With glyph indexes the text holds 16-bit indexes: the platform is given their count, and reads no
// further than the text.
TEST(GdiPlusCanvas, ClippedTextOutCountsGlyphIndexesNotBytes) {
  struct Case {
    int flags;
    std::string text;
    UINT count;
  };
  const Case kCases[] = {{0, "abcd", 4}, {ETO_GLYPH_INDEX, std::string("\x10\x00\x11\x00", 4), 2},
                         {ETO_GLYPH_INDEX, std::string("\x10\x00\x11\x00\x12", 5), 2},
                         {ETO_GLYPH_INDEX | ETO_RTLREADING, std::string("\x10\x00\x11\x00\x12\x00", 6), 3}};
  for (const Case& c : kCases) {
    Surface s;
    s.bmp.Canvas()->TextFlags = c.flags;
    TIECanvas canvas(s.bmp.Canvas(), false, false);
    textOutCounts.clear();
    {
      tq::TImportHook hook("ExtTextOutA", reinterpret_cast<void*>(&CountingExtTextOutA));
      ASSERT_TRUE(hook.Active());
      canvas.ClippedTextOut(RECT{0, 0, 40, 40}, 2, 20, c.text);
    }
    ASSERT_FALSE(textOutCounts.empty()) << c.flags;
    EXPECT_EQ(textOutCounts.back(), c.count) << c.flags << " " << c.text.size();
  }
}

// Right-to-left glyph indexes start the width of their glyphs + 1 further right, not the width of
// their bytes read as characters.
TEST(GdiPlusCanvas, RightToLeftGlyphIndexesShiftByTheirGlyphs) {
  const std::string text("\x24\x00\x24\x00\x24\x00", 6);
  const WORD indexes[3] = {0x24, 0x24, 0x24};
  Surface s;
  TCanvas* canvas = s.bmp.Canvas();
  canvas->Font()->SetHeight(-14);
  canvas->TextFlags = ETO_GLYPH_INDEX | ETO_RTLREADING;
  SetLayout(canvas->GetHandle(), LAYOUT_RTL);
  TIECanvas c(canvas, false, false);
  SIZE glyphs{};
  ASSERT_TRUE(GetTextExtentPointI(canvas->GetHandle(), const_cast<WORD*>(indexes), 3, &glyphs));
  ASSERT_NE(glyphs.cx, c.TextWidth(text)) << "the fixture tells the two widths apart";
  tq::TImportHook hook("ExtTextOutA", reinterpret_cast<void*>(&CountingExtTextOutA));
  ASSERT_TRUE(hook.Active());
  c.ClippedTextOut(RECT{0, 0, 40, 40}, 2, 20, text);
  EXPECT_EQ(textOutX, 2 + glyphs.cx + 1);
}

namespace {

// GDI+ as the canvas binds it through GetProcAddress, with its paths counted and the n-th graphics,
// pen or brush it asks for refused (as GDI+ refuses one without memory).
struct TGdiPlusObjects {
  static inline FARPROC createPath, deletePath, createGraphics, createPen, createFill;
  static inline long paths = 0, refuseAt = -1, asked = 0;
  // the platform's own, taken before the program's import of it is pointed here
  static inline FARPROC(WINAPI* realBind)(HMODULE, LPCSTR) = nullptr;
  static bool Refused() { return asked++ == refuseAt; }
  template <class F>
  static F Real(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
  }
  static int WINAPI CreatePath(int mode, void** p) {
    const int st = Real<int(WINAPI*)(int, void**)>(createPath)(mode, p);
    if (st == 0) ++paths;
    return st;
  }
  static int WINAPI DeletePath(void* p) {
    --paths;
    return Real<int(WINAPI*)(void*)>(deletePath)(p);
  }
  static int WINAPI CreateGraphics(HDC dc, void** g) {
    if (Refused()) return 3;  // OutOfMemory
    return Real<int(WINAPI*)(HDC, void**)>(createGraphics)(dc, g);
  }
  static int WINAPI CreatePen(DWORD argb, float w, int unit, void** pen) {
    if (Refused()) return 3;
    return Real<int(WINAPI*)(DWORD, float, int, void**)>(createPen)(argb, w, unit, pen);
  }
  static int WINAPI CreateFill(DWORD argb, void** brush) {
    if (Refused()) return 3;
    return Real<int(WINAPI*)(DWORD, void**)>(createFill)(argb, brush);
  }
  static FARPROC WINAPI Bind(HMODULE m, LPCSTR name) {
    const FARPROC real = realBind(m, name);
    if (reinterpret_cast<uintptr_t>(name) <= 0xFFFF || !real) return real;
    const struct {
      const char* name;
      FARPROC* slot;
      void* hook;
    } kHooks[] = {{"GdipCreatePath", &createPath, reinterpret_cast<void*>(&CreatePath)},
                  {"GdipDeletePath", &deletePath, reinterpret_cast<void*>(&DeletePath)},
                  {"GdipCreateFromHDC", &createGraphics, reinterpret_cast<void*>(&CreateGraphics)},
                  {"GdipCreatePen1", &createPen, reinterpret_cast<void*>(&CreatePen)},
                  {"GdipCreateSolidFill", &createFill, reinterpret_cast<void*>(&CreateFill)}};
    for (const auto& h : kHooks)
      if (std::strcmp(name, h.name) == 0) {
        *h.slot = real;
        return reinterpret_cast<FARPROC>(h.hook);
      }
    return real;
  }
  // GDI+ loaded and bound through Bind for a scope (the program's GetProcAddress pointed there)
  struct Bound {
    Bound() {
      realBind = &GetProcAddress;  // taken before the import is pointed at Bind
      hook = std::make_unique<tq::TImportHook>("GetProcAddress", reinterpret_cast<void*>(&TGdiPlusObjects::Bind));
      if (hook->Active()) use = std::make_unique<GdiPlusUse>(true);
    }
    bool Active() const { return hook->Active() && IEGdiPlusAvailable(); }
    std::unique_ptr<tq::TImportHook> hook;
    std::unique_ptr<GdiPlusUse> use;  // goes first: GDI+ unloaded while its binding is still hooked
  };
};

}  // namespace

// A rounded rectangle whose graphics, pen or brush GDI+ cannot make raises, and gives its path back
// all the same; with every object given it draws.
TEST(GdiPlusCanvas, RoundRectGivesItsPathBackWhenAnObjectIsRefused) {
  ASSERT_EQ(0, IEGdiPlusUseCount());
  TGdiPlusObjects::Bound gdiPlus;
  ASSERT_TRUE(gdiPlus.Active());
  int raised = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 10);
    Surface s;
    TGdiPlusObjects::paths = 0;
    TGdiPlusObjects::asked = 0;
    TGdiPlusObjects::refuseAt = n;
    bool threw = false;
    {
      TIECanvas c(s.bmp.Canvas(), false, true);
      c.GetBrush()->SetColor(clRed);
      c.GetPen()->SetColor(clBlue);
      try {
        c.RoundRect(4, 4, 30, 30, 10, 10);
      } catch (const std::runtime_error&) {
        threw = true;
      }
    }
    EXPECT_EQ(0, TGdiPlusObjects::paths) << "object " << n;
    if (!threw) {
      EXPECT_EQ(RGB(255, 0, 0), s.At(17, 17));
      break;
    }
    ++raised;
  }
  TGdiPlusObjects::refuseAt = -1;
  EXPECT_EQ(3, raised);  // the graphics, the brush and the pen
}

namespace {
// Whether a pixel within `reach` of (x, y) has the colour.
bool Near(Surface& s, int x, int y, COLORREF c, int reach = 1) {
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx)
      if (s.At(x + dx, y + dy) == c) return true;
  return false;
}
}  // namespace

// An arc runs anticlockwise from the direction of its start point to that of its end point, on the
// outline of the ellipse of its rectangle, on both roads: here the upper-right quarter.
TEST_P(CanvasBothRoads, ArcRunsFromItsStartToItsEndPointAnticlockwise) {
  GdiPlusUse use(GetParam());
  Surface s;
  TIECanvas c(s.bmp.Canvas(), false, true);
  c.GetPen()->SetColor(clBlue);
  c.Arc(4, 4, 36, 36, 36, 20, 20, 4);  // centre (20, 20), radius 16: from the right to the top
  const COLORREF blue = RGB(0, 0, 255);
  EXPECT_TRUE(Near(s, 31, 9, blue));  // at 45 degrees
  EXPECT_TRUE(Near(s, 34, 16, blue));
  EXPECT_TRUE(Near(s, 24, 5, blue));
  for (const POINT p : {POINT{9, 31}, POINT{9, 9}, POINT{31, 31}, POINT{20, 20}})  // the other quarters
    EXPECT_FALSE(Near(s, p.x, p.y, blue, 2)) << p.x << "," << p.y;
}

// Through GDI+ a polygon's outline is drawn first and its fill over it: a wide pen shows only its
// outer half. Plain GDI fills first and draws the whole pen over the fill.
TEST_P(CanvasBothRoads, PolygonFillsOverTheInnerHalfOfItsOutlineOnlyThroughGdiPlus) {
  GdiPlusUse use(GetParam());
  Surface s;
  TIECanvas c(s.bmp.Canvas(), false, true);
  c.GetPen()->SetColor(clBlue);
  c.GetPen()->SetWidth(6);
  c.GetBrush()->SetColor(clRed);
  const POINT square[] = {{10, 10}, {30, 10}, {30, 30}, {10, 30}};
  c.Polygon(square, 3);
  EXPECT_EQ(RGB(255, 0, 0), s.At(20, 20));
  EXPECT_EQ(RGB(0, 0, 255), s.At(8, 20));  // the pen's outer half
  EXPECT_EQ(RGB(0, 0, 255), s.At(20, 8));
  EXPECT_EQ(GetParam() ? RGB(255, 0, 0) : RGB(0, 0, 255), s.At(12, 20));  // its inner half
  EXPECT_EQ(GetParam() ? RGB(255, 0, 0) : RGB(0, 0, 255), s.At(20, 12));
}

// A brush whose GDI+ brush cannot be made anew for a new colour, transparency or style raises and
// keeps the setting it had, on its platform brush too, and its GDI+ brush.
TEST(GdiPlusCanvas, ABrushRefusedItsNewGdiPlusBrushStaysAsItWas) {
  ASSERT_EQ(0, IEGdiPlusUseCount());
  TGdiPlusObjects::Bound gdiPlus;
  ASSERT_TRUE(gdiPlus.Active());
  struct Change {
    const char* name;
    void (*run)(TIEBrush*);
  };
  const Change kChanges[] = {{"colour", [](TIEBrush* b) { b->SetColor(clGreen); }},
                             {"transparency", [](TIEBrush* b) { b->SetTransparency(90); }},
                             {"style", [](TIEBrush* b) { b->SetStyle(bsClear); }}};
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    Surface s;
    TIECanvas c(s.bmp.Canvas(), false, true);
    TIEBrush* b = c.GetBrush();
    b->SetColor(clRed);
    void* gdiBrush = b->GetGdiBrush();
    ASSERT_NE(gdiBrush, nullptr);
    TGdiPlusObjects::asked = 0;
    TGdiPlusObjects::refuseAt = 0;
    EXPECT_THROW(change.run(b), std::runtime_error);
    TGdiPlusObjects::refuseAt = -1;
    EXPECT_EQ(b->GetColor(), clRed);
    EXPECT_EQ(b->GetTransparency(), 255);
    EXPECT_EQ(b->GetStyle(), bsSolid);
    EXPECT_EQ(s.bmp.Canvas()->Brush()->GetColor(), clRed);
    EXPECT_EQ(s.bmp.Canvas()->Brush()->GetStyle(), bsSolid);
    EXPECT_EQ(b->GetGdiBrush(), gdiBrush);
    change.run(b);  // given the brush, the change is made
    EXPECT_NE(b->GetGdiBrush(), gdiBrush);
  }
}

// Glyph buttons with wide captions painting: the glyph from the library's state images, laid out
// with the wide caption, and the caption drawn wide.
#include <windows.h>

#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelButtons.h"
#include "surface.h"
#include "VelControls.h"
#include "VelForms.h"
#include "uifiler.h"
#include "uiforms.h"
#include "uithemes.h"

using namespace ui;

namespace {

const COLORREF kRed = RGB(255, 0, 0);

// A 16 x 16 red glyph; its lower-left pixel (white) is the transparent colour.
void MakeGlyph(TBitmap* glyph) {
  glyph->SetSize(16, 16);
  glyph->Canvas()->Brush()->SetColor(clRed);
  glyph->Canvas()->FillRect(RECT{0, 0, 16, 16});
  SetPixel(glyph->Canvas()->GetHandle(), 0, 15, RGB(255, 255, 255));
}

RECT RedBox(const MemorySurface& s) {
  return s.Box([](COLORREF c) { return c == kRed; });
}

// The owner-draw request as the system sends it to the button's parent, into `s`.
void DrawBitBtn(TVelBitBtn* button, const MemorySurface& s, int width, int height) {
  DRAWITEMSTRUCT di = {};
  di.CtlType = ODT_BUTTON;
  di.itemAction = ODA_DRAWENTIRE;
  di.hwndItem = button->GetHandle();
  di.hDC = s.dc();
  di.rcItem = RECT{0, 0, width, height};
  SendMessageW(button->GetParent()->GetHandle(), WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&di));
}

class GlyphButtons : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TVelForm>(nullptr);
    form->SetBounds(20, 20, 300, 200);
    form->Show();
  }
  void TearDown() override { form->Free(); }
  // A 140 x 30 button at (8, top) with the red glyph and `caption`.
  template <class T>
  T* AddButton(int top, const std::wstring& caption) {
    auto* button = New<T>(form);
    button->SetParent(form);
    button->SetBounds(8, top, 140, 30);
    MakeGlyph(button->GetGlyph());
    button->SetCaptionText(caption);
    return button;
  }
  // An 80 x 30 theme element of `themeClass` part 1 in `state`, drawn over the form's colour (or
  // white, without the parent's background).
  std::vector<COLORREF> ThemedFace(const wchar_t* themeClass, int state, bool parentBackground) {
    MemorySurface s(80, 30);
    RECT all = {0, 0, 80, 30};
    if (parentBackground) {
      HBRUSH face = CreateSolidBrush(ColorToRGB(form->GetColor()));
      FillRect(s.dc(), &all, face);
      DeleteObject(face);
    }
    EXPECT_TRUE(ThemeServices().DrawElement(s.dc(), {themeClass, 1, state}, all));
    return s.Pixels();
  }
  TVelForm* form = nullptr;
};

TEST_F(GlyphButtons, SpeedButtonCentresItsGlyphWithoutCaption) {
  auto* button = New<TVelSpeedButton>(form);
  button->SetParent(form);
  button->SetBounds(8, 8, 40, 30);
  MakeGlyph(button->GetGlyph());
  button->SetMargin(-1);
  button->SetSpacing(-1);
  MemorySurface s(40, 30);
  button->PaintTo(s.dc());
  const RECT box = RedBox(s);
  // The frame takes 2 pixels (DFCS_ADJUSTRECT) on each side: the 16 x 16 glyph sits in the middle.
  EXPECT_EQ(box.right - box.left, 16);
  EXPECT_EQ(box.bottom - box.top, 16);
  EXPECT_NEAR((box.left + box.right) / 2.0, 20.0, 1.0);
  EXPECT_NEAR((box.top + box.bottom) / 2.0, 15.0, 1.0);
}

// The glyph and the wide caption in both faces: the themed one and the classic one, whose glyph the
// button glyph draws itself.
TEST_F(GlyphButtons, WideCaptionsAreDrawnBesideTheGlyph) {
  for (bool themes : {true, false}) {
    SCOPED_TRACE(themes ? "themed" : "classic");
    ScopedThemes mode(themes);
    auto* wide = AddButton<TVelSpeedButton>(8, L"\u4E2D\u6587 \u263A");
    // What 8-bit drawing shows.
    auto* narrow = AddButton<TVelSpeedButton>(48, AnsiToWide(WideToAnsi(L"\u4E2D\u6587 \u263A")));
    MemorySurface a(140, 30), b(140, 30);
    wide->PaintTo(a.dc());
    narrow->PaintTo(b.dc());
    EXPECT_NE(a.Pixels(), b.Pixels());
    // Glyph on the left, margin 4: at x = frame + 4 (the classic frame takes 2 pixels, a themed face
    // its content margin).
    const bool themed = ThemeServices().ThemesEnabled();
    ASSERT_EQ(themed, themes);
    wide->SetMargin(4);
    MemorySurface c(140, 30);
    wide->PaintTo(c.dc());
    const int frame = themed ? ThemeServices().ContentRect(c.dc(), {L"BUTTON", 1, 1}, RECT{0, 0, 140, 30}).left : 2;
    EXPECT_EQ(RedBox(c).left, frame + 4);

    // Pressed: without themes glyph and caption move one pixel right and down; with themes the glyph
    // moves one pixel right and the caption stays.
    wide->SetGroupIndex(1);
    wide->SetDown(true);
    MemorySurface d(140, 30);
    wide->PaintTo(d.dc());
    EXPECT_EQ(RedBox(d).left, RedBox(c).left + 1);
    EXPECT_EQ(RedBox(d).top, RedBox(c).top + (themed ? 0 : 1));
    // The caption's dark pixels, inside the frames of both faces.
    const RECT captionArea = {RedBox(c).right + 2, 3, 136, 26};
    auto dark = [&](const MemorySurface& s) {
      std::vector<POINT> points;
      for (int y = captionArea.top; y < captionArea.bottom; ++y)
        for (int x = captionArea.left; x < captionArea.right; ++x)
          if (IsDark(GetPixel(s.dc(), x, y))) points.push_back({x, y});
      return points;
    };
    const auto up = dark(c), down = dark(d);
    const int moved = themed ? 0 : 1;
    ASSERT_FALSE(up.empty());
    ASSERT_EQ(up.size(), down.size());
    for (size_t i = 0; i < up.size(); ++i)
      EXPECT_TRUE(up[i].x + moved == down[i].x && up[i].y + moved == down[i].y) << i;
    wide->Free();
    narrow->Free();
  }
}

TEST_F(GlyphButtons, RightToLeftPutsALeftGlyphOnTheRight) {
  auto* speed = AddButton<TVelSpeedButton>(8, L"\u05D0\u05D1 go");
  auto* bit = AddButton<TVelBitBtn>(48, L"\u05D0\u05D1 go");
  auto paintSpeed = [&] {
    MemorySurface s(140, 30);
    speed->PaintTo(s.dc());
    return RedBox(s);
  };
  auto paintBit = [&] {
    MemorySurface s(140, 30);
    DrawBitBtn(bit, s, 140, 30);
    return RedBox(s);
  };
  struct Case {
    const char* name;
    TControl* button;
    std::function<RECT()> paint;
  };
  const Case kCases[] = {{"speed button", speed, paintSpeed}, {"bitmap button", bit, paintBit}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.paint().right, 70);
    c.button->SetBiDiMode(bdRightToLeft);
    EXPECT_GT(c.paint().left, 70);
  }
}

// The face of a themed speed button is the theme's: a push button, or a toolbar button when flat,
// in the state the button is in, over its parent's background.
TEST_F(GlyphButtons, ThemedSpeedButtonDrawsTheThemesButton) {
  if (!ThemeServices().ThemesEnabled()) GTEST_SKIP() << "no visual themes";
  auto* button = New<TVelSpeedButton>(form);
  button->SetParent(form);
  button->SetBounds(8, 8, 80, 30);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const wchar_t* themeClass;
    int state;  // 1 normal, 2 hot, 3 pressed, 4 disabled
  };
  const Case kCases[] = {
      {"normal", [] {}, L"BUTTON", 1},
      {"hot", [&] { button->Perform(CM_MOUSEENTER, 0, 0); }, L"BUTTON", 2},
      {"pressed", [&] {
         button->Perform(CM_MOUSELEAVE, 0, 0);
         button->SetGroupIndex(1);
         button->SetDown(true);
       }, L"BUTTON", 3},
      {"disabled", [&] {
         button->SetAllowAllUp(true);  // or the last button of its group stays down
         button->SetDown(false);
         button->SetGroupIndex(0);
         button->SetEnabled(false);
       }, L"BUTTON", 4},
      {"flat, hot", [&] {
         button->SetEnabled(true);
         button->SetFlat(true);
         button->Perform(CM_MOUSEENTER, 0, 0);
       }, L"TOOLBAR", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    MemorySurface painted(80, 30);
    button->PaintTo(painted.dc());
    EXPECT_EQ(painted.Pixels(), ThemedFace(c.themeClass, c.state, true));
  }
}

TEST_F(GlyphButtons, ThemedBitBtnDrawsTheThemesPushButton) {
  if (!ThemeServices().ThemesEnabled()) GTEST_SKIP() << "no visual themes";
  auto* button = New<TVelBitBtn>(form);
  button->SetParent(form);
  button->SetBounds(8, 8, 80, 30);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    int state;  // 1 normal, 2 hot, 4 disabled, 5 defaulted
  };
  const Case kCases[] = {
      {"normal", [] {}, 1},
      {"hot", [&] { button->Perform(CM_MOUSEENTER, 0, 0); }, 2},
      {"default", [&] {
         button->Perform(CM_MOUSELEAVE, 0, 0);
         button->SetDefault(true);
       }, 5},
      {"disabled", [&] { button->SetEnabled(false); }, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    MemorySurface painted(80, 30);
    DrawBitBtn(button, painted, 80, 30);
    // The parent shows only where the element is transparent.
    EXPECT_EQ(painted.Pixels(),
              ThemedFace(L"BUTTON", c.state, ThemeServices().HasTransparentParts({L"BUTTON", 1, c.state})));
  }
}

// The theme's glyph drawing, recorded on its way to the theme library.
struct ThemeIconCall {
  void* theme;
  int part, state;
  RECT r;
  HIMAGELIST images;
  int index;
  HRESULT result;
};
std::vector<ThemeIconCall> themeIconCalls;
using DrawThemeIconFn = HRESULT(WINAPI*)(void*, HDC, int, int, const RECT*, HIMAGELIST, int);
DrawThemeIconFn forwardThemeIcon = nullptr;
HRESULT WINAPI RecordThemeIcon(void* theme, HDC dc, int part, int state, const RECT* r, HIMAGELIST images, int index) {
  const HRESULT result = forwardThemeIcon(theme, dc, part, state, r, images, index);
  themeIconCalls.push_back({theme, part, state, *r, images, index, result});
  return result;
}

// A themed speed button's glyph goes to the theme as the push button's icon, in the button's state,
// at the glyph's place: the face is then the theme's button with the theme's own drawing of that icon
// (or, where the theme cannot draw icons, the glyph drawn by the button's image list).
TEST_F(GlyphButtons, ThemedGlyphIsTheThemesIconInTheButtonsState) {
  ScopedThemes themes(true);
  if (!ThemeServices().ThemesEnabled()) GTEST_SKIP() << "no visual themes";
  ScopedThemeEntryPoint<DrawThemeIconFn> hook("DrawThemeIcon", &RecordThemeIcon);
  forwardThemeIcon = hook.Previous();
  ASSERT_NE(forwardThemeIcon, nullptr);
  auto* button = New<TVelSpeedButton>(form);
  button->SetParent(form);
  button->SetBounds(8, 8, 80, 30);
  MakeGlyph(button->GetGlyph());
  struct Case {
    const char* name;
    std::function<void()> setUp;
    int state;  // 1 normal, 3 pressed, 4 disabled
  };
  const Case kCases[] = {
      {"normal", [] {}, 1},
      {"pressed", [&] {
         button->SetGroupIndex(1);
         button->SetDown(true);
       }, 3},
      {"disabled", [&] {
         button->SetAllowAllUp(true);
         button->SetDown(false);
         button->SetGroupIndex(0);
         button->SetEnabled(false);
       }, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    themeIconCalls.clear();
    MemorySurface painted(80, 30);
    button->PaintTo(painted.dc());
    ASSERT_EQ(themeIconCalls.size(), 1u);
    const ThemeIconCall call = themeIconCalls[0];
    EXPECT_EQ(call.part, 1);
    EXPECT_EQ(call.state, c.state);
    EXPECT_EQ(call.r.right - call.r.left, 16);
    EXPECT_EQ(call.r.bottom - call.r.top, 16);
    // centred on the face, moved a pixel right and down when pressed
    const int shift = c.state == 3 ? 1 : 0;
    EXPECT_NEAR((call.r.left + call.r.right) / 2.0, 40.0 + shift, 1.0);
    EXPECT_NEAR((call.r.top + call.r.bottom) / 2.0, 15.0 + shift, 1.0);
    // the theme's face under the theme's (or the image list's) drawing of the same icon
    MemorySurface expected(80, 30);
    RECT all = {0, 0, 80, 30};
    HBRUSH face = CreateSolidBrush(ColorToRGB(form->GetColor()));
    FillRect(expected.dc(), &all, face);
    DeleteObject(face);
    ASSERT_TRUE(ThemeServices().DrawElement(expected.dc(), {L"BUTTON", 1, c.state}, all));
    if (call.result == S_OK)
      EXPECT_EQ(forwardThemeIcon(call.theme, expected.dc(), 1, c.state, &call.r, call.images, call.index), S_OK);
    else
      ImageList_Draw(call.images, call.index, expected.dc(), call.r.left, call.r.top, ILD_TRANSPARENT);
    EXPECT_EQ(painted.Pixels(), expected.Pixels()) << "theme icon result " << std::hex << call.result;
  }
}

// With themes off for the application, the faces are the platform's classic push button: the
// frame control, and for a default bit button the window-frame outline around it.
TEST_F(GlyphButtons, ClassicFacesAreThePlatformsPushButton) {
  ScopedThemes classic(false);
  ASSERT_FALSE(ThemeServices().ThemesEnabled());
  auto platformFace = [](bool outlined) {
    MemorySurface s(80, 30);
    RECT r = {0, 0, 80, 30};
    if (outlined) {
      HGDIOBJ pen = SelectObject(s.dc(), CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWFRAME)));
      HGDIOBJ brush = SelectObject(s.dc(), GetStockObject(NULL_BRUSH));
      Rectangle(s.dc(), 0, 0, 80, 30);
      DeleteObject(SelectObject(s.dc(), pen));
      SelectObject(s.dc(), brush);
      InflateRect(&r, -1, -1);
    }
    DrawFrameControl(s.dc(), &r, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_ADJUSTRECT);
    return s.Pixels();
  };
  auto* speed = New<TVelSpeedButton>(form);
  speed->SetParent(form);
  speed->SetBounds(8, 8, 80, 30);
  MemorySurface painted(80, 30);
  speed->PaintTo(painted.dc());
  EXPECT_EQ(painted.Pixels(), platformFace(false)) << "speed button";

  auto* bit = New<TVelBitBtn>(form);
  bit->SetParent(form);
  bit->SetBounds(8, 48, 80, 30);
  for (bool isDefault : {false, true}) {
    SCOPED_TRACE(isDefault ? "default bit button" : "bit button");
    bit->SetDefault(isDefault);
    MemorySurface drawn(80, 30);
    DrawBitBtn(bit, drawn, 80, 30);
    EXPECT_EQ(drawn.Pixels(), platformFace(isDefault));
  }
}

// A disabled classic button embosses its wide caption: the platform's drawing of the text in the
// highlight colour one pixel down and right, then in the shadow colour in place.
TEST_F(GlyphButtons, DisabledCaptionIsEmbossed) {
  ScopedThemes classic(false);
  const std::wstring caption = L"\u0416\u263A go";
  auto* button = AddButton<TVelSpeedButton>(8, caption);
  button->SetMargin(4);  // the glyph stays where it is without a caption
  button->SetEnabled(false);
  MemorySurface painted(140, 30);
  button->PaintTo(painted.dc());

  button->SetCaptionText(L"");
  MemorySurface expected(140, 30);
  button->PaintTo(expected.dc());
  RECT area = {0, 0, 140, 30};  // the caption area: inside the platform's frame
  MemorySurface scratch(140, 30);
  DrawFrameControl(scratch.dc(), &area, DFC_BUTTON, DFCS_BUTTONPUSH | DFCS_ADJUSTRECT);
  POINT glyphAt;
  RECT text;
  HGDIOBJ font = SelectObject(expected.dc(), button->GetFont()->GetHandle());
  LayoutWideGlyphButton(expected.dc(), button->ButtonGlyph(), area, POINT{0, 0}, caption, blGlyphLeft, 4, 4, 0, false,
                        glyphAt, text);
  SetBkMode(expected.dc(), TRANSPARENT);
  RECT moved = text;
  OffsetRect(&moved, 1, 1);
  SetTextColor(expected.dc(), ColorToRGB(clBtnHighlight));
  DrawTextW(expected.dc(), caption.c_str(), -1, &moved, DT_CENTER | DT_VCENTER);
  SetTextColor(expected.dc(), ColorToRGB(clBtnShadow));
  DrawTextW(expected.dc(), caption.c_str(), -1, &text, DT_CENTER | DT_VCENTER);
  SelectObject(expected.dc(), font);
  EXPECT_GT(text.right - text.left, 0);
  EXPECT_EQ(painted.Pixels(), expected.Pixels());
}

TEST_F(GlyphButtons, BitBtnPaintsGlyphAndWideCaption) {
  auto* button = New<TVelBitBtn>(form);
  button->SetParent(form);
  button->SetBounds(8, 8, 140, 30);
  MakeGlyph(button->GetGlyph());
  button->SetCaptionText(L"\u03A9 \u263A go");
  HWND h = button->GetHandle();
  ASSERT_TRUE(IsWindowUnicode(h));
  wchar_t text[32] = {};
  GetWindowTextW(h, text, 32);
  EXPECT_EQ(std::wstring(text), L"\u03A9 \u263A go");

  MemorySurface s(140, 30);
  DrawBitBtn(button, s, 140, 30);
  const RECT box = RedBox(s);
  EXPECT_EQ(box.right - box.left, 16);
  size_t dark = 0;
  for (COLORREF c : s.Pixels()) dark += IsDark(c);
  EXPECT_GT(dark, 20u);  // the caption and the frame's dark edge

  // Alt with the wide hot key clicks it.
  button->SetCaptionText(L"&\u03A9 go");
  int clicks = 0;
  button->OnClick = [&](TObject*) { ++clicks; };
  EXPECT_EQ(button->Perform(CM_DIALOGCHAR, 0x03C9, 0), 1);
  EXPECT_EQ(clicks, 1);
}

// A form file keeps a bitmap button's wide caption whatever its kind: the kind, read after the
// caption, gives its own caption only to a button that has none.
TEST(GlyphButtonFiles, BitBtnKeepsItsCaptionBesideItsKind) {
  struct Case {
    TBitBtnKind kind;
    std::wstring caption;
    std::wstring expected;
  } const kCases[] = {
      {bkOK, L"Gut \u0416", L"Gut \u0416"},
      {bkCancel, L"Stop", L"Stop"},
      {bkYes, L"&Yes", L"&Yes"},
      {bkCustom, L"\u263A", L"\u263A"},
      {bkClose, L"", L"&Close"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto* written = New<TVelBitBtn>(nullptr);
    written->SetKind(c.kind);
    written->SetCaptionText(c.caption);
    TMemoryStream stream;
    WriteComponentToStream(&stream, written);
    written->Free();
    stream.SetPosition(0);
    auto* read = New<TVelBitBtn>(nullptr);
    ReadComponentFromStream(&stream, read);
    EXPECT_EQ(read->GetKind(), c.kind);
    EXPECT_EQ(read->GetCaptionText(), c.expected);
    read->Free();
  }
}

}  // namespace

// Wide menu captions and shortcut texts in the native menu of a form, the hot-key helpers, the
// right-to-left refresh of the first menu item and the wide hints of popup items.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelForms.h"
#include "VelMenus.h"
#include "hostenv.h"
#include "uibitmap.h"
#include "uiimglist.h"
#include "road.h"

using namespace ui;

namespace {

std::wstring MenuString(HMENU menu, UINT position) {
  wchar_t buffer[128] = {};
  GetMenuStringW(menu, position, buffer, 128, MF_BYPOSITION);
  return buffer;
}

void SetNativeString(HMENU menu, UINT position, const wchar_t* text) {
  MENUITEMINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STRING;
  info.dwTypeData = const_cast<wchar_t*>(text);
  ASSERT_TRUE(SetMenuItemInfoW(menu, position, TRUE, &info));
}

TVelMenuItem* MakeItem(TComponent* owner, TMenuItem* parent, const std::wstring& caption, int shortCut = 0) {
  auto* item = New<TVelMenuItem>(owner);
  item->SetCaptionText(caption);
  item->SetShortCut(shortCut);
  parent->Add(item);
  return item;
}

TEST(VelMenus, NativeMenuShowsWideCaptionsAndShortcuts) {
  TVelForm* form = TCustomForm::CreateNew<TVelForm>(nullptr);
  form->SetBounds(20, 20, 400, 300);
  auto* menu = New<TVelMainMenu>(form);
  menu->SetAutoHotkeys(maManual);
  TVelMenuItem* file = MakeItem(form, menu->Items(), L"&F\u00EFle \u263A", scCtrl | 'F');
  TVelMenuItem* save = MakeItem(form, file, L"Save \u4E2D", scCtrl | 'S');
  MakeItem(form, file, L"-");
  TVelMenuItem* help = MakeItem(form, file, L"\u0397elp", VK_F1);
  MakeItem(form, file, L"Quit", scShift | scAlt | VK_DELETE);
  MakeItem(form, menu->Items(), L"\u03A9 About");
  form->SetMenu(menu);
  form->Show();

  HMENU bar = GetMenu(form->GetHandle());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(MenuString(bar, 0), L"&F\u00EFle \u263A");  // no shortcut on the menu bar
  EXPECT_EQ(MenuString(bar, 1), L"\u03A9 About");
  HMENU sub = GetSubMenu(bar, 0);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(MenuString(sub, 0), L"Save \u4E2D\tCtrl+S");
  EXPECT_EQ(GetMenuState(sub, 1, MF_BYPOSITION) & MF_SEPARATOR, UINT(MF_SEPARATOR));
  EXPECT_EQ(MenuString(sub, 2), L"\u0397elp\tF1");
  // The key's name is the system's ("Del", "Delete", ...).
  EXPECT_EQ(MenuString(sub, 3).substr(0, 15), L"Quit\tShift+Alt+");
  EXPECT_GT(MenuString(sub, 3).size(), 15u);

  // A later change reaches the native menu.
  save->SetCaptionText(L"Speichern \u263A");
  sub = GetSubMenu(GetMenu(form->GetHandle()), 0);
  EXPECT_EQ(MenuString(sub, 0), L"Speichern \u263A\tCtrl+S");
  // The 8-bit caption holds the ANSI form; a caption changed through the base wins.
  EXPECT_EQ(save->GetCaption(), WideToAnsi(L"Speichern \u263A"));
  help->SetCaption("Help");
  EXPECT_EQ(help->GetCaptionText(), L"Help");
  EXPECT_EQ(MenuString(GetSubMenu(GetMenu(form->GetHandle()), 0), 2), L"Help\tF1");

  // Automatic hot keys that the library puts into the 8-bit captions appear in the wide ones, with
  // their own characters kept.
  // (The library rebuilds without a change notification here, so the menu is attached anew.)
  form->SetMenu(nullptr);
  menu->SetAutoHotkeys(maAutomatic);
  form->SetMenu(menu);
  EXPECT_EQ(MenuString(GetMenu(form->GetHandle()), 1), L"&\u03A9 About");
  EXPECT_EQ(MenuString(GetSubMenu(GetMenu(form->GetHandle()), 0), 0).substr(0, 1), L"&");

  // Clicking through WM_COMMAND still reaches the item.
  int clicks = 0;
  save->OnClick = [&](TObject*) { ++clicks; };
  SendMessageW(form->GetHandle(), WM_COMMAND, save->Command(), 0);
  EXPECT_EQ(clicks, 1);
  form->Free();
}

TEST(VelMenus, HotKeys) {
  struct Case {
    const wchar_t* caption;
    int position;
    const wchar_t* stripped;
  };
  const Case kCases[] = {
      {L"&File", 2, L"File"},       {L"Fi&le", 4, L"File"},          {L"a&&b", 0, L"a&b"},
      {L"a&&b&c", 6, L"a&bc"},     {L"&a&b", 4, L"ab"},             {L"end&", 0, L"end"},
      {L"&\u263A x", 2, L"\u263A x"}, {L"", 0, L""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.caption)));
    EXPECT_EQ(HotKeyPosition(c.caption), c.position);
    EXPECT_EQ(StripHotKeys(c.caption), c.stripped);
  }
  EXPECT_EQ(HotKeyOfCaption(L"Sa&ve"), L"v");
  EXPECT_TRUE(CaptionsMatch(L"&Open", L"OPEN"));
  EXPECT_FALSE(CaptionsMatchExactly(L"&Open", L"OPEN"));
  EXPECT_TRUE(CaptionsMatchExactly(L"&Open", L"Op&en"));

  // Markers the library put into the 8-bit caption move into the wide one, its characters kept.
  std::wstring dest = L"F\u00EFle";
  SyncHotKeyPosition(L"&F\u00EFle", dest);
  EXPECT_EQ(dest, L"&F\u00EFle");
  auto* item = New<TVelMenuItem>(nullptr);
  item->SetCaptionText(L"Fi\u263Ale");
  item->SetCaption("&" + item->GetCaption());  // as automatic hot keys would
  EXPECT_EQ(item->GetCaptionText(), L"&Fi\u263Ale");
  item->Free();
}

TEST(VelMenus, ShortcutTexts) {
  EXPECT_EQ(ShortCutToWideText(scCtrl | 'S'), L"Ctrl+S");
  EXPECT_EQ(ShortCutToWideText(scShift | scCtrl | scAlt | '7'), L"Shift+Ctrl+Alt+7");
  EXPECT_EQ(ShortCutToWideText(VK_F12), L"F12");
  EXPECT_EQ(ShortCutToWideText(0), L"");
  EXPECT_EQ(KeyboardCharOfKey('Q'), L'Q');
  EXPECT_FALSE(KeyNameOfShortCut(VK_RETURN).empty());
}

}  // namespace

namespace {

// An item drawn by itself onto a white bitmap.
std::vector<COLORREF> DrawItem(TMenuItem* item, int state) {
  TBitmap* bitmap = Create<TBitmap>();
  bitmap->SetSize(200, 20);
  RECT r = {0, 0, 200, 20};
  bitmap->Canvas()->Brush()->SetColor(clWhite);
  bitmap->Canvas()->FillRect(r);
  item->AdvancedDrawItem(bitmap->Canvas(), r, state, false);
  std::vector<COLORREF> pixels;
  HDC dc = bitmap->Canvas()->GetHandle();
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 200; ++x) pixels.push_back(GetPixel(dc, x, y));
  bitmap->Free();
  return pixels;
}

TEST(VelMenus, OwnerDrawnItemsShowWideText) {
  auto* menu = New<TPopupMenu>(nullptr);
  menu->SetOwnerDraw(true);
  menu->SetAutoHotkeys(maManual);
  auto* wide = New<TVelMenuItem>(nullptr);
  auto* narrow = New<TVelMenuItem>(nullptr);
  menu->Items()->Add(wide);
  menu->Items()->Add(narrow);
  wide->SetCaptionText(L"\u4E2D\u6587 \u263A");
  wide->SetShortCut(scCtrl | 'S');
  narrow->SetCaptionText(AnsiToWide(WideToAnsi(L"\u4E2D\u6587 \u263A")));
  narrow->SetShortCut(scCtrl | 'S');

  const std::vector<COLORREF> a = DrawItem(wide, 0), b = DrawItem(narrow, 0);
  EXPECT_NE(a, b);
  // The caption and shortcut the library drew without come back.
  EXPECT_EQ(wide->GetCaptionText(), L"\u4E2D\u6587 \u263A");
  EXPECT_EQ(wide->GetShortCut(), scCtrl | 'S');

  // Measuring takes the wide text's width.
  TBitmap* bitmap = Create<TBitmap>();
  bitmap->SetSize(10, 10);
  int wideWidth = 0, narrowWidth = 0, h = 0;
  // The same 8-bit caption ("?" for each character): only the wide adjustment tells them apart.
  wide->SetCaptionText(L"\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D");
  narrow->SetCaptionText(AnsiToWide(WideToAnsi(wide->GetCaptionText())));
  ASSERT_EQ(wide->GetCaption(), narrow->GetCaption());
  wide->MeasureItem(bitmap->Canvas(), wideWidth, h);
  narrow->MeasureItem(bitmap->Canvas(), narrowWidth, h);
  EXPECT_GT(wideWidth, narrowWidth);
  int called = 0;
  wide->OnMeasureItem = [&](TObject*, TCanvas*, int& w, int&) {
    ++called;
    w = 77;
  };
  wide->MeasureItem(bitmap->Canvas(), wideWidth, h);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(wideWidth, 77);
  bitmap->Free();
  menu->Free();
}

// Owner-drawn captions end before the shortcut's column, whatever the popup's alignment: the columns
// the shortcut alone takes look the same with the caption drawn beside it.
TEST(VelMenus, OwnerDrawnCaptionsKeepClearOfTheShortcut) {
  for (bool rightToLeft : {false, true})
    for (bool wideItem : {true, false})
      for (TPopupAlignment alignment : {paLeft, paRight, paCenter}) {
        SCOPED_TRACE(std::string(wideItem ? "wide" : "library") + " item, alignment " + std::to_string(alignment) +
                     (rightToLeft ? ", right to left" : ""));
        auto* menu = New<TPopupMenu>(nullptr);
        menu->SetOwnerDraw(true);
        if (rightToLeft) menu->SetBiDiMode(bdRightToLeft);
        menu->SetAutoHotkeys(maManual);
        menu->SetAlignment(alignment);
        TMenuItem* item = wideItem ? New<TVelMenuItem>(nullptr) : New<TMenuItem>(nullptr);
        menu->Items()->Add(item);
        item->SetShortCut(scCtrl | scShift | 'S');
        auto setCaption = [&](const std::wstring& c) {
          if (wideItem)
            static_cast<TVelMenuItem*>(item)->SetCaptionText(c);
          else
            item->SetCaption(WideToAnsi(c));
        };
        setCaption(L"");
        const std::vector<COLORREF> alone = DrawItem(item, 0);
        setCaption(L"A rather long caption \u4E2D");
        const std::vector<COLORREF> both = DrawItem(item, 0);
        const COLORREF background = alone[0];
        int first = 200, last = -1;
        for (int x = 0; x < 200; ++x)
          for (int y = 0; y < 20; ++y)
            if (alone[static_cast<size_t>(y * 200 + x)] != background) {
              first = std::min(first, x);
              last = std::max(last, x);
            }
        ASSERT_LE(first, last) << "no shortcut drawn";
        int overlapping = 0, captionPixels = 0;
        for (int x = 0; x < 200; ++x)
          for (int y = 0; y < 20; ++y) {
            const size_t i = static_cast<size_t>(y * 200 + x);
            if (x >= first && x <= last && both[i] != alone[i]) ++overlapping;
            // The caption stands on the far side of the shortcut: left of it, or right of it when
            // the menu reads right to left.
            if ((rightToLeft ? x > last : x < first) && both[i] != background) ++captionPixels;
          }
        EXPECT_EQ(overlapping, 0);
        EXPECT_GT(captionPixels, 0);
        menu->Free();
      }
}

// A disabled owner-drawn item draws its wide caption embossed: button highlight under button shadow,
// nothing in the menu text colour; an item with its own draw handler is drawn by the handler alone.
TEST(VelMenus, OwnerDrawnDisabledColoursAndTheHandlersRoad) {
  auto* menu = New<TPopupMenu>(nullptr);
  menu->SetOwnerDraw(true);
  menu->SetAutoHotkeys(maManual);
  auto* item = New<TVelMenuItem>(nullptr);
  menu->Items()->Add(item);
  item->SetCaptionText(L"\u0416\u0416\u0416 \u263A");
  item->SetEnabled(false);
  const std::vector<COLORREF> disabled = DrawItem(item, 0);
  auto count = [&](TColor c) { return std::count(disabled.begin(), disabled.end(), ColorToRGB(c)); };
  EXPECT_GT(count(clBtnShadow), 0);
  EXPECT_GT(count(clBtnHighlight), 0);
  if (ColorToRGB(clMenuText) != ColorToRGB(clBtnShadow)) EXPECT_EQ(count(clMenuText), 0);

  int calls = 0;
  item->SetEnabled(true);
  item->OnAdvancedDrawItem = [&](TObject*, TCanvas* canvas, const RECT& r, int) {
    ++calls;
    canvas->Brush()->SetColor(clRed);
    canvas->FillRect(r);
  };
  const std::vector<COLORREF> handled = DrawItem(item, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::count(handled.begin(), handled.end(), RGB(255, 0, 0)), static_cast<std::ptrdiff_t>(handled.size()));
  EXPECT_EQ(item->GetCaptionText(), L"\u0416\u0416\u0416 \u263A");
  menu->Free();
}

// The owner-drawn layout, for the library's items and the wide ones alike: the caption starts beside
// the glyph column (the image list's width, or the check mark's without one; mirrored right to left,
// where it reads right to left), vertically centred; a checked image sits on the checked pattern.
// Each caption is compared with the platform's own drawing of the same text at that place.
TEST(VelMenus, OwnerDrawnLayoutFollowsTheGlyphColumn) {
  const int kW = 200, kH = 20;
  TBitmap strip;
  strip.SetPixelFormat(pf24bit);
  strip.SetSize(24, 16);
  strip.Canvas()->Brush()->SetColor(clWhite);
  strip.Canvas()->FillRect(RECT{0, 0, 24, 16});
  strip.Canvas()->Brush()->SetColor(clBlack);
  strip.Canvas()->FillRect(RECT{8, 4, 16, 12});
  struct Case {
    const char* name;
    bool wide, images, checked, rightToLeft;
    int imageIndex;
  };
  const Case kCases[] = {
      {"wide, no images", true, false, false, false, -1},
      {"wide, no images, checked", true, false, true, false, -1},
      {"wide, image", true, true, false, false, 0},
      {"wide, checked image", true, true, true, false, 0},
      {"wide, images, checked without an image", true, true, true, false, -1},
      {"wide, right to left", true, false, false, true, -1},
      {"wide, image, right to left", true, true, false, true, 0},
      {"library, image", false, true, false, false, 0},
      {"library, checked image", false, true, true, false, 0},
      {"library, right to left", false, false, false, true, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto* menu = New<TPopupMenu>(nullptr);
    menu->SetOwnerDraw(true);
    menu->SetAutoHotkeys(maManual);
    TImageList* images = nullptr;
    if (c.images) {
      images = New<TImageList>(nullptr);
      images->SetWidth(24);
      images->SetHeight(16);
      ASSERT_EQ(0, images->AddMasked(&strip, clWhite));
      menu->SetImages(images);
    }
    if (c.rightToLeft) menu->SetBiDiMode(bdRightToLeft);
    const std::wstring caption = c.wide ? L"\u0416\u0436 Ab" : L"Ab Cd";
    TMenuItem* item = c.wide ? New<TVelMenuItem>(nullptr) : New<TMenuItem>(nullptr);
    menu->Items()->Add(item);
    if (c.wide)
      static_cast<TVelMenuItem*>(item)->SetCaptionText(caption);
    else
      item->SetCaption(WideToAnsi(caption));
    item->SetChecked(c.checked);
    item->SetImageIndex(c.imageIndex);

    TBitmap shot, expected;
    for (TBitmap* b : {&shot, &expected}) {
      b->SetPixelFormat(pf24bit);
      b->SetSize(kW, kH);
      b->Canvas()->Brush()->SetColor(clMenu);
      b->Canvas()->FillRect(RECT{0, 0, kW, kH});
    }
    item->AdvancedDrawItem(shot.Canvas(), RECT{0, 0, kW, kH}, 0, false);

    // The column: 1 pixel before the glyph, its width, then 5 before the text (3 after it, 2 of margin).
    const int column = c.images ? 24 : GetSystemMetrics(SM_CXMENUCHECK);
    TCanvas* canvas = expected.Canvas();
    canvas->Brush()->SetStyle(bsClear);
    canvas->Font()->SetColor(clMenuText);
    HDC dc = canvas->GetHandle();
    UINT flags = DT_SINGLELINE | DT_EXPANDTABS;
    RECT text = {1 + column + 5, 0, kW - 1, kH};
    if (c.rightToLeft) {
      flags |= DT_RIGHT | DT_RTLREADING;
      text = RECT{2, 0, kW - 1 - column - 3, kH};
    }
    RECT measured = text;
    DrawTextW(dc, caption.c_str(), -1, &measured, flags | DT_CALCRECT);
    OffsetRect(&text, 0, (kH - (measured.bottom - measured.top)) / 2);
    text.bottom = text.top + (measured.bottom - measured.top);
    DrawTextW(dc, caption.c_str(), -1, &text, flags);

    // The text area (the glyph column left out) is the platform's drawing, pixel for pixel.
    const int from = c.rightToLeft ? 0 : 1 + column + 3, to = c.rightToLeft ? kW - column - 3 : kW;
    int differing = 0, inked = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = from; x < to; ++x) {
        const COLORREF got = static_cast<COLORREF>(shot.Canvas()->GetPixel(x, y));
        differing += got != static_cast<COLORREF>(expected.Canvas()->GetPixel(x, y));
        inked += got != ColorToRGB(clMenu);
      }
    EXPECT_GT(inked, 0);
    EXPECT_EQ(differing, 0);

    // A checked image sits on the checked pattern: button face and button highlight in turn.
    if (c.images && c.checked && c.imageIndex >= 0) {
      const COLORREF a = static_cast<COLORREF>(shot.Canvas()->GetPixel(5, 3));
      const COLORREF b = static_cast<COLORREF>(shot.Canvas()->GetPixel(6, 3));
      EXPECT_NE(a, b);
      for (COLORREF p : {a, b}) EXPECT_TRUE(p == ColorToRGB(clBtnFace) || p == ColorToRGB(clBtnHighlight)) << std::hex << p;
    }
    if (c.checked && c.imageIndex < 0) {
      // The check mark fills the glyph column in the menu text's colour.
      int mark = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 1; x < 1 + column; ++x) mark += shot.Canvas()->GetPixel(x, y) == static_cast<TColor>(ColorToRGB(clMenuText));
      EXPECT_GT(mark, 0);
    }
    menu->Free();
    if (images) images->Free();
  }
}

TEST(VelMenus, RightToLeftSystemsRefreshTheFirstVisibleItem) {
  // A menu of no form: nothing else refreshes it meanwhile.
  auto* menu = New<TVelMainMenu>(nullptr);
  menu->SetAutoHotkeys(maManual);
  MakeItem(menu, menu->Items(), L"Hidden")->SetVisible(false);
  MakeItem(menu, menu->Items(), L"\u05E7\u05D5\u05D1\u05E5");
  MakeItem(menu, menu->Items(), L"\u05E2\u05D6\u05E8\u05D4");
  HMENU bar = menu->GetHandle();
  ASSERT_NE(bar, nullptr);

  const bool saved = SysLocaleMiddleEast;
  for (bool middleEast : {false, true}) {
    SCOPED_TRACE(middleEast ? "right-to-left locale" : "other locale");
    SetNativeString(bar, 0, L"stale");
    SetNativeString(bar, 1, L"stale");
    SysLocaleMiddleEast = middleEast;
    RefreshFirstVisibleMenuItem(menu);
    SysLocaleMiddleEast = saved;
    EXPECT_EQ(MenuString(bar, 0), middleEast ? L"\u05E7\u05D5\u05D1\u05E5" : L"stale");
    EXPECT_EQ(MenuString(bar, 1), L"stale");  // only the first visible item
  }
  menu->Free();
}

class VelPopupListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = PopupList;
    PopupList = VelPopupList();
    popup = New<TPopupMenu>(nullptr);
    open = MakeItem(popup, popup->Items(), L"Open");
    open->SetHintText(L"Open|Opens \u263A");
    more = MakeItem(popup, popup->Items(), L"More");
    more->SetHintText(L"\u4E2D\u6587");
    MakeItem(popup, more, L"Inner");
    window = VelPopupList()->Window();
  }
  void TearDown() override {
    PopupList = saved;
    if (popup) popup->Free();
  }
  void Select(UINT id, UINT flags, HMENU menu) {
    SendMessageW(window, WM_MENUSELECT, MAKEWPARAM(id, flags), reinterpret_cast<LPARAM>(menu));
  }
  TPopupList* saved = nullptr;
  TPopupMenu* popup = nullptr;
  TVelMenuItem* open = nullptr;
  TVelMenuItem* more = nullptr;
  HWND window = nullptr;
};

TEST_F(VelPopupListTest, SelectedItemsGiveTheApplicationTheirWideHint) {
  ASSERT_EQ(VelPopupList()->LibraryPopupList(), saved);
  HMENU native = popup->GetHandle();
  Select(open->Command(), MF_STRING, native);
  EXPECT_EQ(VelApplication->GetHintText(), L"Opens \u263A");  // the long part
  // A sub-menu is found by its handle, at its position in the native menu.
  Select(1, MF_POPUP, native);
  EXPECT_EQ(VelApplication->GetHintText(), L"\u4E2D\u6587");
  Select(0, 0xFFFF, nullptr);  // the menu closes
  EXPECT_EQ(VelApplication->GetHintText(), L"");
  EXPECT_EQ(Application->GetHint(), "");
}

TEST_F(VelPopupListTest, MenuLoopPutsTheLibrarysListBack) {
  SendMessageW(window, WM_ENTERMENULOOP, TRUE, 0);
  EXPECT_EQ(PopupList, saved);
  // A menu that joined the wide list leaves it when freed, although that list is no longer in place.
  ASSERT_EQ(VelPopupList()->Count(), 1);
  popup->Free();
  popup = nullptr;
  EXPECT_EQ(VelPopupList()->Count(), 0);
}

// The layer's popup list at the process's end: a child run of this program puts it in place with a
// menu in it and ends as a test program does; the list's window, destroyed only by the list's own
// release, reports the popup list in place then. A list never freed would leave its window to the
// system, which sends the ending process nothing.
const wchar_t kShutDownMarkerVariable[] = L"VEL_POPUP_SHUTDOWN_MARKER";
const char kShutDownChildTest[] = "VelPopupListShutDown.ChildPutsItsListInPlace";

TPopupList* libraryListOfChild = nullptr;
HWND popupListWindowOfChild = nullptr;
wchar_t shutDownMarker[MAX_PATH];  // no destructor: read while the program's statics go

// Sees the messages sent to the thread's windows: the popup list window's last one.
LRESULT CALLBACK WatchPopupListEnd(int code, WPARAM wParam, LPARAM lParam) {
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && sent->hwnd == popupListWindowOfChild && sent->message == WM_NCDESTROY) {
    if (FILE* f = _wfopen(shutDownMarker, L"wb")) {
      std::fputs(PopupList == libraryListOfChild ? "freed, library list in place" : "freed, another list in place", f);
      std::fclose(f);
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(VelPopupListShutDown, ChildPutsItsListInPlace) {
  if (!GetEnvironmentVariableW(kShutDownMarkerVariable, shutDownMarker, MAX_PATH)) GTEST_SKIP() << "run by FreedAtTheEnd";
  libraryListOfChild = PopupList;
  PopupList = VelPopupList();
  // left alive, in the list, as an application's menus are at its end
  auto* popup = New<TPopupMenu>(nullptr);
  MakeItem(popup, popup->Items(), L"\u263A");
  ASSERT_EQ(VelPopupList()->Count(), 1);
  popupListWindowOfChild = VelPopupList()->Window();
  ASSERT_NE(SetWindowsHookExW(WH_CALLWNDPROC, &WatchPopupListEnd, nullptr, GetCurrentThreadId()), nullptr);
}

TEST(VelPopupListShutDown, FreedAtTheEnd) {
  const std::string marker = tq::WorkFile("popup-shutdown.txt");
  const std::string output = tq::WorkFile("popup-shutdown-child.txt");
  DeleteFileA(marker.c_str());
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" +
                         std::wstring(kShutDownChildTest, kShutDownChildTest + sizeof kShutDownChildTest - 1);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = out;
  PROCESS_INFORMATION pi = {};
  SetEnvironmentVariableW(kShutDownMarkerVariable, std::wstring(marker.begin(), marker.end()).c_str());
  const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(kShutDownMarkerVariable, nullptr);
  CloseHandle(out);
  ASSERT_TRUE(started);
  const DWORD waited = WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  std::vector<unsigned char> childOutput, text;
  tq::ReadFileBytes(output, childOutput);
  const std::string printed(childOutput.begin(), childOutput.end());
  EXPECT_EQ(code, 0u) << printed;
  EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("FATAL"), std::string::npos) << printed;
  ASSERT_TRUE(tq::ReadFileBytes(marker, text)) << "the popup list's window was not destroyed at the end\n" << printed;
  EXPECT_EQ(std::string(text.begin(), text.end()), "freed, library list in place");
}

}  // namespace

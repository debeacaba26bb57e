// Menus: shortcut texts, native entries, automatic hot keys, owner drawing, merging, popup menus,
// hints of menu items and shortcut keys.
#include <gtest/gtest.h>

#include "uiforms.h"
#include "uiimglist.h"
#include "uimenus.h"

using namespace ui;

namespace {

TEST(ShortCutText, TableOfKeysAndShiftStates) {
  struct Case {
    int shortCut;
    const char* text;
  };
  const Case cases[] = {
      {ShortCut('S', ssCtrl), "Ctrl+S"},
      {ShortCut('4', ssAlt), "Alt+4"},
      {ShortCut(VK_F1, 0), "F1"},
      {ShortCut(VK_F24, ssShift), "Shift+F24"},
      {ShortCut(VK_DELETE, ssShift | ssCtrl | ssAlt), "Shift+Ctrl+Alt+Del"},
      {ShortCut(VK_RETURN, ssCtrl), "Ctrl+Enter"},
      {ShortCut(VK_ESCAPE, 0), "Esc"},
      {ShortCut(VK_TAB, ssShift), "Shift+Tab"},
      {ShortCut(VK_BACK, ssAlt), "Alt+BkSp"},
      {ShortCut(VK_SPACE, ssCtrl), "Ctrl+Space"},
      {ShortCut(VK_PRIOR, 0), "PgUp"},
      {ShortCut(VK_NEXT, 0), "PgDn"},
      {ShortCut(VK_HOME, 0), "Home"},
      {ShortCut(VK_END, 0), "End"},
      {ShortCut(VK_LEFT, 0), "Left"},
      {ShortCut(VK_UP, 0), "Up"},
      {ShortCut(VK_RIGHT, 0), "Right"},
      {ShortCut(VK_DOWN, 0), "Down"},
      {ShortCut(VK_INSERT, ssCtrl), "Ctrl+Ins"},
  };
  // Each case is checked in both directions, so text and code must round-trip.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, ShortCutToText(c.shortCut)) << std::hex << c.shortCut;
    EXPECT_EQ(c.shortCut, TextToShortCut(c.text)) << c.text;
  }
  // A shortcut is the key code combined with modifier flags.
  EXPECT_EQ(scCtrl | 'S', ShortCut('S', ssCtrl));
  EXPECT_EQ(ShortCut('S', ssCtrl), TextToShortCut("ctrl+s"));  // without regard to case
  EXPECT_EQ("", ShortCutToText(0));
  EXPECT_EQ(0, TextToShortCut(""));
  // A modifier without a key and an unknown key name both give 0.
  EXPECT_EQ(0, TextToShortCut("Ctrl+"));
  EXPECT_EQ(0, TextToShortCut("Ctrl+NoSuchKey"));
  // Only one-byte key codes are accepted; 0x1234 gives 0.
  EXPECT_EQ(0, ShortCut(0x1234, ssCtrl));  // not a key of one byte
  WORD key;
  int shift;
  // Splits a shortcut back into its key and its shift state.
  ShortCutToKey(ShortCut(VK_F5, ssShift | ssAlt), key, shift);
  EXPECT_EQ(VK_F5, key);
  EXPECT_EQ(ssShift | ssAlt, shift);
}

class MenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TForm>(nullptr);
    form->SetBounds(100, 100, 320, 200);
    // Owned by the form, so it is freed together with the form in TearDown.
    menu = New<TMainMenu>(form);
  }
  void TearDown() override {
    // The menu-select test writes the application-wide hint, so it is cleared here.
    Application->SetHint("");
    if (form) form->Free();
  }
  TMenuItem* Item(TMenuItem* parent, const std::string& caption) {
    // Owned by the form, so items are freed with it even if they are removed from their parent.
    TMenuItem* i = New<TMenuItem>(form);
    i->SetCaption(caption);
    parent->Add(i);
    return i;
  }
  static std::string Text(HMENU h, int pos) {
    char text[80] = {};
    // Reads the native entry by position; captions longer than 79 characters would be cut off.
    GetMenuStringA(h, static_cast<UINT>(pos), text, sizeof text, MF_BYPOSITION);
    return text;
  }
  HMENU Bar() { return GetMenu(form->GetHandle()); }
  TForm* form = nullptr;
  TMainMenu* menu = nullptr;
};

TEST_F(MenusTest, NativeEntriesShowShortcutsAndFollowChangesInPlace) {
  TMenuItem* file = Item(menu->Items(), "&File");
  TMenuItem* save = Item(file, "&Save");
  TMenuItem* line = Item(file, "-");
  TMenuItem* quit = Item(file, "E&xit");
  save->SetShortCut(ShortCut('S', ssCtrl));
  // The bar entry's text has no tab part, so this shortcut never shows.
  file->SetShortCut(ShortCut('F', ssAlt));  // a menu bar item never shows its shortcut
  form->SetMenu(menu);
  form->Show();
  HMENU sub = GetSubMenu(Bar(), 0);
  ASSERT_NE(nullptr, sub);
  EXPECT_EQ("&File", Text(Bar(), 0));
  // A tab separates the caption from the shortcut text in the native entry.
  EXPECT_EQ("&Save\tCtrl+S", Text(sub, 0));
  EXPECT_EQ(MF_SEPARATOR, GetMenuState(sub, 1, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(quit->Command(), GetMenuItemID(sub, 2));

  save->SetCaption("Save &as");
  save->SetChecked(true);
  quit->SetEnabled(false);
  // The same native sub-menu handle, taken before the changes, already shows the new caption,
  // check mark and grey state.
  EXPECT_EQ("Save &as\tCtrl+S", Text(sub, 0));
  EXPECT_TRUE(GetMenuState(sub, 0, MF_BYPOSITION) & MF_CHECKED);
  EXPECT_TRUE(GetMenuState(sub, 2, MF_BYPOSITION) & MF_GRAYED);
  // Hiding an item builds the sub-menu again without it.
  line->SetVisible(false);
  // With the separator hidden, the three entries become two and Exit moves from position 2 to
  // position 1.
  EXPECT_EQ(2, GetMenuItemCount(sub));
  EXPECT_EQ(quit->Command(), GetMenuItemID(sub, 1));
  // With true, FindItem looks up an item by its sub-menu handle; with false, it looks up an item
  // by its command.
  EXPECT_EQ(file, menu->FindItem(reinterpret_cast<UINT_PTR>(sub), true));
  EXPECT_EQ(quit, menu->FindItem(quit->Command(), false));
}

TEST_F(MenusTest, AutomaticHotKeysAvoidTheLettersOfSiblings) {
  TMenuItem* file = Item(menu->Items(), "File");
  TMenuItem* format = Item(menu->Items(), "Format");
  TMenuItem* help = Item(menu->Items(), "&Help");
  TMenuItem* fix = Item(menu->Items(), "Fix");
  TMenuItem* open = Item(file, "Open");
  TMenuItem* other = Item(file, "Open again");
  form->SetMenu(menu);
  form->Show();
  // Siblings claim letters in order. File takes F, so Format takes o. Help keeps its explicit &H,
  // and Fix, with F taken, gets i.
  EXPECT_EQ("&File", file->GetCaption());
  EXPECT_EQ("F&ormat", format->GetCaption());
  EXPECT_EQ("&Help", help->GetCaption());
  EXPECT_EQ("F&ix", fix->GetCaption());
  EXPECT_EQ("&Open", open->GetCaption());
  // Open has taken O, so the first letter of the next word, a, is chosen before the p of "Open".
  EXPECT_EQ("Open &again", other->GetCaption());  // first letters of words before other letters
  EXPECT_EQ("F&ormat", Text(Bar(), 1));

  // Manual menus keep their captions as given.
  TMainMenu* manual = New<TMainMenu>(form);
  // With maManual the menu adds no hot keys, so "Plain" stays as written.
  manual->SetAutoHotkeys(maManual);
  TMenuItem* plain = Item(manual->Items(), "Plain");
  form->SetMenu(manual);
  EXPECT_EQ("Plain", plain->GetCaption());
  // An item can opt out on its own.
  TMenuItem* sub = New<TMenuItem>(form);
  sub->SetCaption("About");
  // maiManual opts this single item out, even inside a menu that assigns hot keys.
  sub->SetAutoHotkeys(maiManual);
  help->Add(sub);
  // Builds the native sub-menu, so the caption is checked after the point where hot keys would be
  // assigned.
  help->GetHandle();
  EXPECT_EQ("About", sub->GetCaption());
}

TEST_F(MenusTest, MenuSelectSetsTheApplicationHintAndPopupOpeningUpdatesActions) {
  TMenuItem* file = Item(menu->Items(), "&File");
  TMenuItem* open = Item(file, "&Open");
  TAction* action = New<TAction>(form);
  int updates = 0;
  action->OnUpdate = [&](TObject*) { ++updates; };
  open->SetAction(action);
  open->SetHint("Open|Opens a file");
  form->SetMenu(menu);
  form->Show();
  HMENU sub = GetSubMenu(Bar(), 0);
  std::string hint;
  Application->OnHint = [&](TObject*) { hint = Application->GetHint(); };
  // Highlighting the item's command puts the long part of its hint into the application hint, and
  // OnHint fires.
  SendMessageA(form->GetHandle(), WM_MENUSELECT, MAKEWPARAM(open->Command(), MF_HILITE), reinterpret_cast<LPARAM>(sub));
  EXPECT_EQ("Opens a file", hint);
  // Flags of 0xFFFF with no menu handle mean the menu closed, so the hint is cleared.
  SendMessageA(form->GetHandle(), WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);  // the menu closed
  EXPECT_EQ("", hint);
  // Opening the popup runs each action update once.
  SendMessageA(form->GetHandle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(sub), 0);
  EXPECT_EQ(1, updates);
  // Cleared because the handler captures a local of this test.
  Application->OnHint = nullptr;
}

TEST_F(MenusTest, ShortcutKeysClickEnabledVisibleItems) {
  TMenuItem* file = Item(menu->Items(), "&File");
  TMenuItem* save = Item(file, "&Save");
  save->SetShortCut(ShortCut('S', ssCtrl));
  int clicks = 0;
  save->OnClick = [&](TObject*) { ++clicks; };
  form->SetMenu(menu);
  // A matching shortcut both reports true and clicks the item.
  EXPECT_TRUE(form->IsShortCut('S', ssCtrl));
  EXPECT_FALSE(form->IsShortCut('S', 0));
  EXPECT_EQ(1, clicks);
  save->SetEnabled(false);
  // A disabled item does not take its shortcut.
  EXPECT_FALSE(form->IsShortCut('S', ssCtrl));
  save->SetEnabled(true);
  // A hidden parent also blocks the shortcut, so the click count stays at 1.
  file->SetVisible(false);
  EXPECT_FALSE(form->IsShortCut('S', ssCtrl));
  EXPECT_EQ(1, clicks);
}

TEST_F(MenusTest, MergedItemsTakeThePlacesOfTheirGroupAndReceiveTheirCommands) {
  TMenuItem* file = Item(menu->Items(), "&File");
  TMenuItem* window = Item(menu->Items(), "&Window");
  // Group 5 is shared with the child's Arrange. Merging replaces the Window entry with Arrange and
  // puts the child's group-1 Edit after File, giving three entries.
  window->SetGroupIndex(5);
  Item(window, "&Tile");
  TMainMenu* child = New<TMainMenu>(form);
  TMenuItem* edit = Item(child->Items(), "&Edit");
  edit->SetGroupIndex(1);
  TMenuItem* cut = Item(edit, "Cu&t");
  TMenuItem* window2 = Item(child->Items(), "&Arrange");
  window2->SetGroupIndex(5);
  Item(window2, "&Cascade");
  form->SetMenu(menu);
  form->Show();
  menu->Merge(child);
  ASSERT_EQ(3, GetMenuItemCount(Bar()));
  EXPECT_EQ("&File", Text(Bar(), 0));
  EXPECT_EQ("&Edit", Text(Bar(), 1));
  EXPECT_EQ("&Arrange", Text(Bar(), 2));
  EXPECT_EQ(child->Items(), menu->Items()->Merged());
  EXPECT_EQ(menu->Items(), child->Items()->MergedWith());
  int cuts = 0;
  cut->OnClick = [&](TObject*) { ++cuts; };
  // A command sent to the form reaches the merged child item.
  SendMessageA(form->GetHandle(), WM_COMMAND, MAKEWPARAM(cut->Command(), 0), 0);
  EXPECT_EQ(1, cuts);
  // A change of a merged item shows in the menu bar it is merged into.
  edit->SetCaption("&Edit it");
  EXPECT_EQ("&Edit it", Text(Bar(), 1));
  // Unmerging brings back the Window entry and the original first item.
  menu->Unmerge(child);
  ASSERT_EQ(2, GetMenuItemCount(Bar()));
  EXPECT_EQ("&Window", Text(Bar(), 1));
  EXPECT_EQ(file, menu->Items()->Items(0));
}

// Closes whatever menu is being tracked once it had time to draw.
void CALLBACK EndMenuTimer(HWND, UINT, UINT_PTR id, DWORD) {
  // The timer is killed first, so it fires only once; EndMenu then ends the tracking, which lets
  // Popup return.
  KillTimer(nullptr, id);
  EndMenu();
}

TEST_F(MenusTest, OwnerDrawnPopupItemsGetTheirDrawAndMeasureEvents) {
  TPopupMenu* popup = New<TPopupMenu>(form);
  // Turns on owner drawing, so every item of the popup goes through measure and draw events.
  popup->SetOwnerDraw(true);
  TMenuItem* custom = Item(popup->Items(), "&Custom");
  TMenuItem* plain = Item(popup->Items(), "&Plain");
  TMenuItem* drawnByBase = Item(popup->Items(), "&Base");
  drawnByBase->SetShortCut(ShortCut('B', ssCtrl));
  drawnByBase->SetChecked(true);
  Item(popup->Items(), "-");
  int measured = 0, drawn = 0, plainDrawn = 0;
  RECT drawnRect{};
  custom->OnMeasureItem = [&](TObject* s, TCanvas* c, int& w, int& h) {
    EXPECT_EQ(custom, s);
    EXPECT_NE(nullptr, c);
    // The library measures first, and the handler then replaces the result with 150x30.
    EXPECT_GT(w, 0);  // the library measured first
    ++measured;
    w = 150;
    h = 30;
  };
  custom->OnAdvancedDrawItem = [&](TObject* s, TCanvas* c, RECT r, int state) {
    EXPECT_EQ(custom, s);
    (void)state;
    c->Brush()->SetColor(clRed);
    c->FillRect(r);
    drawnRect = r;
    ++drawn;
  };
  plain->OnDrawItem = [&](TObject*, TCanvas*, RECT, bool) { ++plainDrawn; };
  form->Show();
  // Popup blocks while the menu is tracked, so the timer is what closes it after 300 ms.
  SetTimer(nullptr, 0, 300, EndMenuTimer);
  popup->Popup(form->GetLeft() + 20, form->GetTop() + 20);
  EXPECT_GE(measured, 1);
  EXPECT_GE(drawn, 1);
  EXPECT_GE(plainDrawn, 1);
  // The drawn height is the 30 set in the measure handler, and the width is at least the 150 set
  // there.
  EXPECT_EQ(30, drawnRect.bottom - drawnRect.top);
  EXPECT_GE(drawnRect.right - drawnRect.left, 150);
}

TEST_F(MenusTest, LibraryDrawingOfAnItemShowsItsImageBackgroundAndText) {
  TPopupMenu* popup = New<TPopupMenu>(form);
  TImageList* images = New<TImageList>(form);
  TBitmap strip;
  // A white 16x16 bitmap with a black square from 4 to 12; white is the mask colour, so only the
  // square is drawn.
  strip.SetPixelFormat(pf24bit);
  strip.SetSize(16, 16);
  strip.Canvas()->Brush()->SetColor(clWhite);
  strip.Canvas()->FillRect(RECT{0, 0, 16, 16});
  strip.Canvas()->Brush()->SetColor(clBlack);
  strip.Canvas()->FillRect(RECT{4, 4, 12, 12});
  ASSERT_EQ(0, images->AddMasked(&strip, clWhite));
  popup->SetImages(images);
  // Giving the popup images makes it owner-drawn.
  EXPECT_TRUE(popup->IsOwnerDraw());
  TMenuItem* item = Item(popup->Items(), "&Open");
  item->SetImageIndex(0);
  item->SetShortCut(ShortCut('O', ssCtrl));
  auto draw = [&](int state, TBitmap& shot) {
    shot.SetPixelFormat(pf24bit);
    shot.SetSize(200, 20);
    TCanvas* c = shot.Canvas();
    // Draws the item straight onto a 200x20 bitmap, without opening a menu.
    item->AdvancedDrawItem(c, RECT{0, 0, 200, 20}, state, false);
  };
  TBitmap plain, selected, disabled;
  draw(0, plain);
  draw(odSelected, selected);
  item->SetEnabled(false);
  draw(0, disabled);
  // The image sits at the left, centred; the rest is the menu (or, selected, the highlight) colour.
  EXPECT_EQ(RGB(0, 0, 0), static_cast<COLORREF>(plain.Canvas()->GetPixel(1 + 8, 10)));
  EXPECT_EQ(ColorToRGB(clMenu), static_cast<COLORREF>(plain.Canvas()->GetPixel(198, 1)));
  EXPECT_EQ(ColorToRGB(clHighlight), static_cast<COLORREF>(selected.Canvas()->GetPixel(198, 1)));
  // When the item is disabled, its image is drawn in the button shadow colour.
  EXPECT_EQ(ColorToRGB(clBtnShadow), static_cast<COLORREF>(disabled.Canvas()->GetPixel(1 + 8, 10)));
  // Text right of the image and the shortcut near the right edge: some pixels differ from the background.
  auto inked = [](TBitmap& b, int x0, int x1) {
    int n = 0;
    COLORREF bg = static_cast<COLORREF>(b.Canvas()->GetPixel(198, 1));
    for (int x = x0; x < x1; ++x)
      for (int y = 2; y < 18; ++y) n += static_cast<COLORREF>(b.Canvas()->GetPixel(x, y)) != bg;
    return n;
  };
  EXPECT_GT(inked(plain, 20, 100), 0);
  EXPECT_GT(inked(plain, 120, 190), 0);
  // The last ten columns stay blank, to the right of the shortcut.
  EXPECT_EQ(0, inked(plain, 190, 200));
}

TEST_F(MenusTest, OwnerDrawnMenuBarItemsAreMeasuredAndDrawnByTheLibraryOrTheirHandler) {
  menu->SetOwnerDraw(true);
  TMenuItem* file = Item(menu->Items(), "&File");
  TMenuItem* view = Item(menu->Items(), "&View");
  Item(file, "&New");
  int measured = 0, drawn = 0;
  view->OnMeasureItem = [&](TObject*, TCanvas*, int&, int&) { ++measured; };
  view->OnDrawItem = [&](TObject*, TCanvas*, RECT r, bool selected) {
    EXPECT_FALSE(selected);
    EXPECT_GT(r.right, r.left);
    ++drawn;
  };
  form->SetMenu(menu);
  form->Show();
  // Forces the frame and menu bar to be drawn, so the owner-drawn bar items are measured and
  // painted.
  RedrawWindow(form->GetHandle(), nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  DrawMenuBar(form->GetHandle());
  Application->ProcessMessages();
  EXPECT_GE(measured, 1);
  EXPECT_GE(drawn, 1);
  MENUITEMINFOA mi{};
  mi.cbSize = sizeof mi;
  mi.fMask = MIIM_FTYPE;
  GetMenuItemInfoA(Bar(), 0, TRUE, &mi);
  // Bar items of an owner-drawn menu carry the owner-draw type in the native menu.
  EXPECT_TRUE(mi.fType & MFT_OWNERDRAW);
  // the handlers count into this test's locals: the form's destruction may still draw its bar
  view->OnMeasureItem = nullptr;
  view->OnDrawItem = nullptr;
}

TEST_F(MenusTest, ContextMenuMessagePopsUpTheControlsPopupMenu) {
  TPopupMenu* popup = New<TPopupMenu>(form);
  Item(popup->Items(), "&One");
  TCustomControl* box = New<TCustomControl>(form);
  box->SetParent(form);
  box->SetBounds(10, 10, 100, 60);
  box->SetPopupMenu(popup);
  int popups = 0;
  popup->OnPopup = [&](TObject* s) {
    EXPECT_EQ(popup, s);
    ++popups;
  };
  form->Show();
  SetTimer(nullptr, 0, 200, EndMenuTimer);
  // From the keyboard (-1, -1): the menu opens over the control's middle.
  EXPECT_EQ(1, SendMessageA(box->GetHandle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(box->GetHandle()), MAKELPARAM(-1, -1)));
  EXPECT_EQ(1, popups);
  // The control that raised the menu is recorded as PopupComponent.
  EXPECT_EQ(box, popup->PopupComponent);
  // Without AutoPopup the control leaves the message alone; a freed menu is forgotten.
  popup->SetAutoPopup(false);
  // With AutoPopup off, nothing opens and the count stays at 1.
  SendMessageA(box->GetHandle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(box->GetHandle()), MAKELPARAM(-1, -1));
  EXPECT_EQ(1, popups);
  popup->Free();
  // Freeing the menu clears the control's reference to it.
  EXPECT_EQ(nullptr, box->GetPopupMenu());
}

TEST_F(MenusTest, PopupListWindowRoutesCommandsOfPopupMenus) {
  TPopupMenu* popup = New<TPopupMenu>(form);
  TMenuItem* one = Item(popup->Items(), "&One");
  int clicks = 0;
  one->OnClick = [&](TObject*) { ++clicks; };
  // PopupList is shared by all popup menus, and the popup created above has joined it.
  ASSERT_NE(nullptr, PopupList);
  EXPECT_GE(PopupList->Count(), 1);
  // Builds the native popup before the command is sent.
  popup->GetHandle();
  // A command sent to PopupList's window is passed on to the item's OnClick.
  SendMessageA(PopupList->Window(), WM_COMMAND, MAKEWPARAM(one->Command(), 0), 0);
  EXPECT_EQ(1, clicks);
  popup->Free();
  // A freed popup is removed from the list.
  for (int i = 0; i < PopupList->Count(); ++i) EXPECT_NE(popup, PopupList->Items(i));
}

// The rebuild hook that a descendant (a wide menu item) extends.
class TRecordingItem : public TMenuItem {
  UI_DECLARE_CLASS(TRecordingItem, TMenuItem)
 public:
  std::vector<bool> changes;

 protected:
  // The base class runs first, then the flag is recorded, so each entry matches one call.
  void MenuChanged(bool rebuild) override {
    TMenuItem::MenuChanged(rebuild);
    changes.push_back(rebuild);
  }
};
UI_IMPLEMENT_CLASS(TRecordingItem, TMenuItem, nullptr, nullptr, nullptr, nullptr)

TEST_F(MenusTest, MenuChangedTellsWhetherTheNativeMenuWasRebuilt) {
  // Manual hot keys keep the captions as they are set.
  menu->SetAutoHotkeys(maManual);
  TRecordingItem* item = New<TRecordingItem>(form);
  item->SetCaption("Item");
  menu->Items()->Add(item);
  form->SetMenu(menu);
  // Clears the calls made while the item was added and the menu built.
  item->changes.clear();
  item->SetChecked(true);
  item->SetCaption("Other");
  item->SetVisible(false);
  // Checking and renaming update the native entry in place (false); hiding the item rebuilds the
  // menu (true).
  EXPECT_EQ((std::vector<bool>{false, false, true}), item->changes);
}

}  // namespace

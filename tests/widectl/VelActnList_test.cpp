// Wide actions and their links: the wide caption and hint of an action reach the button, label,
// list view and menu item linked to it, also when only characters without an 8-bit form change.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "VelActnList.h"
#include "VelComCtrls.h"
#include "VelForms.h"
#include "VelMenus.h"
#include "VelStdCtrls.h"

using namespace ui;

namespace {

// Sends WM_GETTEXT as a wide message, so the check reads the text the window itself holds rather
// than a stored caption. Text longer than 127 characters would be cut at the buffer.
std::wstring WindowText(HWND h) {
  wchar_t buffer[128] = {};
  SendMessageW(h, WM_GETTEXT, 128, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

// A shown form with a button, a label and a main-menu item. All three are linked to one wide
// action only after the action has its caption and hint, so linking must copy the action's current
// text.
class ActionLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TCustomForm::CreateNew<TVelForm>(nullptr);
    form->SetBounds(20, 20, 300, 200);
    action = New<TVelAction>(form);
    action->SetCaptionText(L"\u03A9 run");
    action->SetHintText(L"Runs \u263A|Runs it all \u263A");
    button = New<TVelButton>(form);
    button->SetParent(form);
    button->SetBounds(8, 8, 100, 24);
    label = New<TVelLabel>(form);
    label->SetParent(form);
    label->SetBounds(8, 40, 100, 20);
    auto* menu = New<TVelMainMenu>(form);
    // Manual hot keys keep the item's caption exactly as the action gives it, which the menu-bar
    // comparisons below need.
    menu->SetAutoHotkeys(maManual);
    item = New<TVelMenuItem>(form);
    menu->Items()->Add(item);
    form->SetMenu(menu);
    // The form is shown before linking, so the links must update windows whose handles already
    // exist.
    form->Show();
    button->SetAction(action);
    label->SetAction(action);
    item->SetAction(action);
  }
  void TearDown() override { form->Free(); }
  std::wstring MenuBarText() {
    wchar_t buffer[64] = {};
    // Reads the first top-level item by position from the window's own menu, which is what the
    // system displays.
    GetMenuStringW(GetMenu(form->GetHandle()), 0, buffer, 64, MF_BYPOSITION);
    return buffer;
  }
  TVelForm* form = nullptr;
  TVelAction* action = nullptr;
  TVelButton* button = nullptr;
  TVelLabel* label = nullptr;
  TVelMenuItem* item = nullptr;
};

TEST_F(ActionLinks, WideCaptionAndHintReachLinkedControls) {
  EXPECT_EQ(WindowText(button->GetHandle()), L"\u03A9 run");
  EXPECT_EQ(label->GetCaptionText(), L"\u03A9 run");
  EXPECT_EQ(item->GetCaptionText(), L"\u03A9 run");
  EXPECT_EQ(MenuBarText(), L"\u03A9 run");
  EXPECT_EQ(button->GetHintText(), L"Runs \u263A|Runs it all \u263A");

  action->SetCaptionText(L"\u03A9 walk");
  EXPECT_EQ(WindowText(button->GetHandle()), L"\u03A9 walk");
  EXPECT_EQ(label->GetCaptionText(), L"\u03A9 walk");
  EXPECT_EQ(MenuBarText(), L"\u03A9 walk");

  // Only characters without an 8-bit form change: the 8-bit caption stays "? walk".
  action->SetCaptionText(L"\u4E2D walk");
  // This guards the test's premise: both captions give the same 8-bit string, so the next change
  // is visible only in the wide text.
  ASSERT_EQ(WideToAnsi(L"\u6587 walk"), WideToAnsi(L"\u4E2D walk"));
  action->SetCaptionText(L"\u6587 walk");
  EXPECT_EQ(WindowText(button->GetHandle()), L"\u6587 walk");
  EXPECT_EQ(label->GetCaptionText(), L"\u6587 walk");
  EXPECT_EQ(item->GetCaptionText(), L"\u6587 walk");
  EXPECT_EQ(action->GetCaptionText(), L"\u6587 walk");

  // A wide-only hint must reach the label and the menu item as well as the button.
  action->SetHintText(L"\u4E2D");
  EXPECT_EQ(label->GetHintText(), L"\u4E2D");
  EXPECT_EQ(item->GetHintText(), L"\u4E2D");
}

TEST_F(ActionLinks, HandChangedCaptionIsKept) {
  // Setting the button's caption by hand breaks its caption link. The label keeps following the
  // action.
  button->SetCaptionText(L"mine \u263A");
  action->SetCaptionText(L"\u263A stop");
  EXPECT_EQ(WindowText(button->GetHandle()), L"mine \u263A");
  EXPECT_EQ(label->GetCaptionText(), L"\u263A stop");
  // A menu item differing only in hot-key marker and case still follows the action.
  item->SetCaptionText(L"\u263A &STOP");
  EXPECT_TRUE(item->ActionLink()->IsCaptionLinked());
  action->SetCaptionText(L"\u263A halt");
  EXPECT_EQ(item->GetCaptionText(), L"\u263A halt");
  // Another wide character is another caption.
  item->SetCaptionText(L"\u4E2D halt");
  EXPECT_FALSE(item->ActionLink()->IsCaptionLinked());
}

TEST_F(ActionLinks, DefaultsAreTakenOnlyWhereTheControlHasNone) {
  auto* named = New<TVelButton>(form);
  named->SetName("Button7");
  named->SetCaptionText(L"Button7");
  auto* own = New<TVelButton>(form);
  own->SetCaptionText(L"own \u263A");
  // With true, only a control whose caption is empty or equal to its own name takes the action's
  // caption. With false, the action's caption always replaces the control's.
  ApplyWideActionText(named, action, true);
  ApplyWideActionText(own, action, true);
  EXPECT_EQ(named->GetCaptionText(), L"\u03A9 run");
  EXPECT_EQ(own->GetCaptionText(), L"own \u263A");
  ApplyWideActionText(own, action, false);
  EXPECT_EQ(own->GetCaptionText(), L"\u03A9 run");
}

// A plain action has no wide storage, so the wide setter falls back to the 8-bit caption. A null
// action fails the helper's assertion.
TEST(ActionStorage, PlainActionsAndLinkClasses) {
  auto* plain = New<TAction>(nullptr);
  EXPECT_FALSE(IsWideAction(plain));
  EXPECT_EQ(ActionWideHelper(plain), nullptr);
  SetWideActionCaption(plain, L"\u263A x");
  EXPECT_EQ(plain->GetCaption(), WideToAnsi(L"\u263A x"));
  EXPECT_THROW(ActionWideHelper(nullptr), EAssertionFailed);

  auto* wide = New<TVelAction>(nullptr);
  // Assigning from a plain action widens its 8-bit caption.
  wide->Assign(plain);
  EXPECT_EQ(wide->GetCaptionText(), AnsiToWide(plain->GetCaption()));
  // A value set through the 8-bit property wins.
  wide->SetCaptionText(L"\u263A");
  // A later 8-bit set replaces the earlier wide caption instead of being overridden by it.
  wide->SetCaption("plain");
  EXPECT_EQ(wide->GetCaptionText(), L"plain");
  EXPECT_EQ(ActionWideHelper(wide), ActionWideHelper(wide));  // one storage per action

  auto* list = New<TVelListView>(nullptr);
  // The list view's link class maps to its wide counterpart. Passing the generic control link
  // class for a list view fails an assertion.
  EXPECT_EQ(ChooseWideActionLinkClass(list, &TListViewActionLink::StaticClassInfo),
            &TVelListViewActionLink::StaticClassInfo);
  EXPECT_THROW(ChooseWideActionLinkClass(list, &TControlActionLink::StaticClassInfo), EAssertionFailed);
  list->Free();
  wide->Free();
  plain->Free();
}

TEST(ActionStorage, AssignmentCopiesTheWideCaptionAndHint) {
  auto* source = New<TVelAction>(nullptr);
  source->SetCaptionText(L"Open \u263A");
  source->SetHintText(L"Opens \u4E2D|a file");
  auto* target = New<TVelAction>(nullptr);
  // The target already has the source's 8-bit form, so Assign must copy the wide text even though
  // the 8-bit captions compare equal.
  target->SetCaptionText(L"Open \u4E2D");  // the same ANSI form as the source's
  target->Assign(source);
  EXPECT_EQ(target->GetCaptionText(), L"Open \u263A");
  EXPECT_EQ(target->GetHintText(), L"Opens \u4E2D|a file");
  EXPECT_EQ(target->GetCaption(), WideToAnsi(L"Open \u263A"));
  target->Free();
  source->Free();
}

}  // namespace

// The wide hint action: assignment from actions and controls, and the application object putting it in
// place of the library's hint action; with it the application's other hint services (menu selection
// in a form, the idle control of a main form that is not a Unicode form).
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelForms.h"
#include "VelMenus.h"
#include "VelStdActns.h"
#include "uiactions.h"
#include "uiforms.h"
#include "uistdctrls.h"
#include "failingalloc.h"

namespace {

TEST(VelHintAction, AssignedFromAWideHintActionTakesItsWideHint) {
  TVelHintAction* source = ui::New<TVelHintAction>(nullptr);
  source->SetHintText(L"Open \u263A");
  TVelHintAction* target = ui::New<TVelHintAction>(nullptr);
  target->Assign(source);
  EXPECT_EQ(target->GetHint(), "Open ?");
  EXPECT_EQ(target->GetHintText(), L"Open \u263A");
  // A target whose own wide hint has the same ANSI form takes the new one all the same.
  TVelHintAction* same = ui::New<TVelHintAction>(nullptr);
  same->SetHintText(L"Open \u4E2D");
  same->Assign(source);
  EXPECT_EQ(same->GetHintText(), L"Open \u263A");
  same->Free();
  target->Free();
  source->Free();
}

TEST(VelHintAction, AssignedFromAControlTakesItsWideTextAndHint) {
  ui::TLabel* label = ui::New<ui::TLabel>(nullptr);
  WideSetControlText(label, L"Caf\u00E9 \u263A");
  WideSetControlHint(label, L"Tip \u263A");
  TVelHintAction* action = ui::New<TVelHintAction>(nullptr);
  action->Assign(label);
  EXPECT_EQ(action->GetCaption(), "Caf\xE9 ?");
  EXPECT_EQ(action->GetHint(), "Tip ?");
  EXPECT_EQ(WideActionCaption(action), L"Caf\u00E9 \u263A");
  EXPECT_EQ(action->GetHintText(), L"Tip \u263A");
  action->Free();
  label->Free();
}

TEST(VelHintAction, TakesThePlaceOfTheLibrarysHintAction) {
  struct Seen {
    std::string className;
    std::wstring wideHint;
  };
  std::vector<Seen> seen;
  ui::Application->OnActionExecute = ui::TActionEvent([&](ui::TBasicAction* action, bool& handled) {
    std::wstring wide;
    if (auto* h = ui::As<TVelHintAction>(action)) wide = h->GetHintText();
    seen.push_back({action->ClassName(), wide});
    handled = false;
  });
  VelApplication->SetHintText(L"Open \u263A");
  ui::Application->OnActionExecute = ui::TActionEvent();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].className, "THintAction");
  EXPECT_EQ(seen[1].className, "TVelHintAction");
  EXPECT_EQ(seen[1].wideHint, L"Open \u263A");
  VelApplication->SetHintText(L"");
}

TEST(VelFormMenuSelect, TheSelectedItemsLongHintBecomesTheApplicationsHint) {
  TVelForm* form = ui::New<TVelForm>(nullptr);
  auto* menu = ui::New<TVelMainMenu>(form);
  auto* file = ui::New<TVelMenuItem>(form);
  file->SetCaptionText(L"&File");
  menu->Items()->Add(file);
  auto* open = ui::New<TVelMenuItem>(form);
  open->SetCaptionText(L"&Open");
  open->SetHintText(L"Open|Opens \u263A");
  file->Add(open);
  form->SetMenu(menu);
  HWND h = form->GetHandle();
  SendMessageW(h, WM_MENUSELECT, MAKEWPARAM(open->Command(), MF_STRING), reinterpret_cast<LPARAM>(file->GetHandle()));
  EXPECT_EQ(VelApplication->GetHintText(), L"Opens \u263A");
  SendMessageW(h, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);  // the menu closes
  EXPECT_EQ(VelApplication->GetHintText(), L"");
  form->Free();
}

TEST(VelAppIdleEventControl, OneOnAMainFormThatIsNotAUnicodeForm) {
  ui::TForm* main = nullptr;
  ui::Application->CreateForm(main);
  ASSERT_EQ(ui::Application->MainForm(), main);
  for (int i = 0; i < 3; ++i) {
    PostMessageW(nullptr, WM_NULL, 0, 0);
    ui::Application->ProcessMessages();
  }
  int idle = 0;
  for (int i = 0; i < main->ControlCount(); ++i)
    if (main->Controls(i)->Is<TVelAppIdleEventControl>()) ++idle;
  EXPECT_EQ(idle, 1);
  main->Free();
}


// A main form whose idle control cannot be made (memory refused at every try): the control is tried
// again after a growing number of messages, not at every one, and its failure is reported once; when
// it can be made, the form gets exactly one.
TEST(VelAppIdleEventControl, RefusedControlIsTriedAgainAfterGrowingGaps) {
  ui::TForm* main = nullptr;
  ui::Application->CreateForm(main);
  ASSERT_EQ(ui::Application->MainForm(), main);
  auto* app = ui::New<TVelApplication>(nullptr);  // one that has not seen a main form yet
  MSG message = {};
  message.message = WM_NULL;
  int tries = 0, reported = 0;
  for (int i = 0; i < 64; ++i) {
    tq::FailAllocationAfter(0);
    try {
      app->ProcessMessage(message);
    } catch (const std::bad_alloc&) {
      ++reported;
    }
    tries += tq::AllocationFailed();
    tq::DisarmAllocationFailure();
  }
  EXPECT_EQ(reported, 1);
  EXPECT_GE(tries, 2);
  EXPECT_LE(tries, 8);
  auto idleControls = [&] {
    int n = 0;
    for (int i = 0; i < main->ControlCount(); ++i)
      if (main->Controls(i)->Is<TVelAppIdleEventControl>()) ++n;
    return n;
  };
  EXPECT_EQ(idleControls(), 0);
  for (int i = 0; i < 2 * 1024 && idleControls() == 0; ++i) app->ProcessMessage(message);
  for (int i = 0; i < 8; ++i) app->ProcessMessage(message);
  EXPECT_EQ(idleControls(), 1);
  app->Free();
  main->Free();
}

}  // namespace

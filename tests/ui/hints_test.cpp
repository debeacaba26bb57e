// Hints: the hint window over a control after the pause, the hint-show record, OnShowHint, shortcuts in
// hints, the hint window class and what ends a hint.
#include <gtest/gtest.h>

#include "uiactions.h"
#include "uiforms.h"
#include "uimenus.h"
#include "uistdctrls.h"

using namespace ui;

namespace {

// A hint window that records how the application used it.
class TRecordingHintWindow : public THintWindow {
  UI_DECLARE_CLASS(TRecordingHintWindow, THintWindow)
 public:
  // Static, so the test can read the counts from whatever instance the application creates from
  // the class record; nothing in the fixture resets them, so the exact counts expected later
  // assume only one test installs this class.
  static int calcs, activations;
  static void* lastData;
  // Counts each sizing pass and defers to the base class, so the hint's size and text are
  // unchanged.
  RECT CalcHintRect(int maxWidth, const std::string& hint, void* data) override {
    ++calcs;
    return THintWindow::CalcHintRect(maxWidth, hint, data);
  }
  // Keeps the data pointer the window was activated with, so a test can check that HintData set in
  // OnShowHint reaches the window.
  void ActivateHintData(RECT r, const std::string& hint, void* data) override {
    ++activations;
    lastData = data;
    THintWindow::ActivateHintData(r, hint, data);
  }
};
int TRecordingHintWindow::calcs = 0;
int TRecordingHintWindow::activations = 0;
void* TRecordingHintWindow::lastData = nullptr;
// Registered with a default factory so that Application can build this window from HintWindowClass
// alone.
UI_IMPLEMENT_CLASS(TRecordingHintWindow, THintWindow, DefaultFactory<TRecordingHintWindow>, nullptr, nullptr, nullptr)

class HintsTest : public ::testing::Test {
 protected:
  // The form turns hints on, while the label turns its own off and so acts as a control that shows
  // none. A 150 ms pause keeps the polling short, and a 10 s hide pause keeps a shown hint from
  // vanishing mid-test.
  void SetUp() override {
    form = TCustomForm::CreateNew<TForm>(nullptr);
    form->SetBounds(140, 140, 300, 160);
    form->SetShowHint(true);
    button = New<TButton>(form);
    button->SetParent(form);
    button->SetBounds(20, 20, 100, 30);
    button->SetCaption("Convert");
    button->SetHint("Convert|Converts every slide");
    label = New<TLabel>(form);
    label->SetParent(form);
    label->SetBounds(150, 20, 100, 20);
    label->SetCaption("No hint");
    label->SetShowHint(false);
    Application->HintPause = 150;
    Application->HintHidePause = 10000;
  }
  // Application outlives each test, so the hint, the handler, the window class and both pauses are
  // written back here; the pauses get fixed values of 500 and 2500, not values saved in SetUp.
  void TearDown() override {
    Application->CancelHint();
    Application->OnShowHint = nullptr;
    Application->HintWindowClass = &THintWindow::StaticClassInfo;
    Application->HintPause = 500;
    Application->HintHidePause = 2500;
    if (form) form->Free();
  }
  // Moves the mouse over `c` (centre) and tells the control, as the system would.
  static POINT MoveOver(TControl* c) {
    // Client coordinates of the centre; for the 100x30 button this is (50, 15).
    POINT centre{c->GetWidth() / 2, c->GetHeight() / 2};
    POINT screen = c->ClientToScreen(centre);
    // The system cursor is moved as well, so code that reads the cursor position sees the same
    // point as the message.
    SetCursorPos(screen.x, screen.y);
    // A windowless control such as the label has no window, so the move goes to its parent in the
    // parent's coordinates. For the label at (150, 20) with size 100x20, the centre (50, 10)
    // becomes (200, 30).
    TWinControl* target = As<TWinControl>(c);
    POINT local = centre;
    if (!target) {
      target = c->GetParent();
      local = POINT{c->GetLeft() + centre.x, c->GetTop() + centre.y};
    }
    SendMessageA(target->GetHandle(), WM_MOUSEMOVE, 0, MAKELPARAM(local.x, local.y));
    return screen;
  }
  static bool HintShowing() {
    THintWindow* w = Application->HintWindow();
    // False when there is no hint window yet, when it has no window handle, or when it is hidden.
    return w && w->HandleAllocated() && IsWindowVisible(w->GetHandle());
  }
  static bool PumpUntilHint(int ms) {
    // Polls in 10 ms steps, so 3000 ms gives up to 300 rounds, then checks once more after the
    // last sleep.
    for (int waited = 0; waited < ms; waited += 10) {
      Application->ProcessMessages();
      if (HintShowing()) return true;
      Sleep(10);
    }
    return HintShowing();
  }
  TForm* form = nullptr;
  TButton* button = nullptr;
  TLabel* label = nullptr;
};

TEST_F(HintsTest, HintWindowShowsOverTheControlAfterThePause) {
  std::vector<THintInfo> shows;
  // Kept both to chain every message on and to restore the button at the end, since the hook
  // captures the local vector.
  TWndMethod original = button->WindowProc;
  button->WindowProc = [&](TMessage& m) {
    // The record is copied because LParam points at it only while the message is being handled.
    if (m.Msg == CM_HINTSHOW) shows.push_back(*reinterpret_cast<THintInfo*>(m.LParam));
    original(m);
  };
  form->Show();
  Application->ProcessMessages();
  // Taken before the move, so the measured time covers the whole pause; 140 rather than 150 leaves
  // room for tick resolution.
  DWORD start = GetTickCount();
  POINT cursor = MoveOver(button);
  Application->ProcessMessages();
  EXPECT_FALSE(HintShowing());  // not before the pause
  ASSERT_TRUE(PumpUntilHint(3000));
  EXPECT_GE(GetTickCount() - start, 140u);
  THintWindow* w = Application->HintWindow();
  char text[64] = {};
  GetWindowTextA(w->GetHandle(), text, sizeof text);
  // Only the part before '|' of "Convert|Converts every slide" is shown.
  EXPECT_STREQ("Convert", text);  // the short part of the hint
  RECT r;
  GetWindowRect(w->GetHandle(), &r);
  EXPECT_GT(r.top, cursor.y);  // below the cursor
  EXPECT_GT(r.right - r.left, 6);
  EXPECT_TRUE(GetWindowLongPtrA(w->GetHandle(), GWL_EXSTYLE) & WS_EX_TOPMOST);
  ASSERT_EQ(1u, shows.size());
  EXPECT_EQ(button, shows[0].HintControl);
  EXPECT_EQ(&THintWindow::StaticClassInfo, shows[0].HintWindowClass);
  EXPECT_EQ("Convert", shows[0].HintStr);
  EXPECT_EQ(nullptr, shows[0].HintData);
  // CursorPos is in the button's client coordinates: half of its width of 100 is 50.
  EXPECT_EQ(button->GetWidth() / 2, shows[0].CursorPos.x);

  // A click ends it; so does moving to a control that shows no hint.
  MSG click{button->GetHandle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5), 0, {}};
  // IsHintMsg only reports that a mouse-down would end the hint; the click is not dispatched, so
  // CancelHint hides it here.
  EXPECT_TRUE(w->IsHintMsg(click));
  Application->CancelHint();
  EXPECT_FALSE(HintShowing());
  button->WindowProc = original;
}

TEST_F(HintsTest, OnShowHintShortcutsAndTheHintWindowClassShapeTheHint) {
  TAction* action = New<TAction>(form);
  action->SetCaption("Convert");
  action->SetHint("Convert|Converts every slide");
  // With the action assigned, the button's hint comes from the action, and the shortcut Ctrl+K is
  // added to it.
  action->SetShortCut(ShortCut('K', ssCtrl));
  button->SetAction(action);
  // Set before any hint is shown, so the window Application creates is the recording one.
  Application->HintWindowClass = &TRecordingHintWindow::StaticClassInfo;
  int payload = 7;
  std::string seen;
  // The handler sees the text with the shortcut already added, hands a payload through HintData,
  // and appends "!", which must show up in the window's text.
  Application->OnShowHint = [&](std::string& hint, bool& canShow, THintInfo& info) {
    seen = hint;
    EXPECT_TRUE(canShow);
    info.HintData = &payload;
    hint += "!";
  };
  form->Show();
  Application->ProcessMessages();
  POINT cursor = MoveOver(button);
  // ActivateHint shows the hint at once, without waiting for the pause.
  Application->ActivateHint(cursor);
  EXPECT_EQ("Convert (Ctrl+K)", seen);
  ASSERT_TRUE(HintShowing());
  EXPECT_TRUE(Application->HintWindow()->Is<TRecordingHintWindow>());
  EXPECT_EQ(1, TRecordingHintWindow::calcs);
  EXPECT_EQ(1, TRecordingHintWindow::activations);
  EXPECT_EQ(&payload, TRecordingHintWindow::lastData);
  char text[64] = {};
  GetWindowTextA(Application->HintWindow()->GetHandle(), text, sizeof text);
  EXPECT_STREQ("Convert (Ctrl+K)!", text);

  // Without shortcuts in hints, and with a handler that cancels.
  Application->HintShortCuts = false;
  // A handler that sets canShow to false stops the hint from showing.
  Application->OnShowHint = [&](std::string& hint, bool& canShow, THintInfo&) {
    seen = hint;
    canShow = false;
  };
  Application->ActivateHint(cursor);
  // Restored at once because Application is shared and TearDown does not reset this flag.
  Application->HintShortCuts = true;
  EXPECT_EQ("Convert", seen);
  EXPECT_FALSE(HintShowing());
}

TEST_F(HintsTest, HintReadsInTheOrderOfItsControl) {
  form->Show();
  Application->ProcessMessages();
  POINT cursor = MoveOver(button);
  // Both modes are tried, so the window's mode has to follow each change and not just keep its
  // initial mode.
  for (TBiDiMode mode : {bdRightToLeft, bdLeftToRight}) {
    button->SetBiDiMode(mode);
    Application->ActivateHint(cursor);
    ASSERT_TRUE(HintShowing());
    EXPECT_EQ(Application->HintWindow()->GetBiDiMode(), mode);
  }
}

TEST_F(HintsTest, ControlsThatShowNoHintCancelIt) {
  form->Show();
  Application->ProcessMessages();
  MoveOver(button);
  ASSERT_TRUE(PumpUntilHint(3000));
  // The move to the label, which has ShowHint off, hides the hint without any pumping.
  MoveOver(label);  // ShowHint off: the hint goes
  EXPECT_FALSE(HintShowing());
  // A control answering the hint-show message with a non-zero result shows none either.
  button->WindowProc = [orig = button->WindowProc](TMessage& m) {
    if (m.Msg == CM_HINTSHOW) {
      // A non-zero result refuses the hint, and the original handler never sees the message.
      m.Result = 1;
      return;
    }
    orig(m);
  };
  POINT cursor = MoveOver(button);
  Application->ActivateHint(cursor);
  EXPECT_FALSE(HintShowing());
}

TEST_F(HintsTest, ScreenPositionsOfControlsIncludeTheFormsFrame) {
  // Hints find controls by screen position: a control's client origin must be where its window's is,
  // inside the form's frame and caption, also for a windowless control on the form.
  form->Show();
  POINT expected{0, 0};
  ::ClientToScreen(button->GetHandle(), &expected);
  // The button is windowed, so the library's mapping must match the system's mapping of its
  // window.
  POINT got = button->ClientToScreen(POINT{0, 0});
  EXPECT_EQ(expected.x, got.x);
  EXPECT_EQ(expected.y, got.y);
  POINT formOrigin{0, 0};
  ::ClientToScreen(form->GetHandle(), &formOrigin);
  // For a windowless control the point is the form's client origin plus the control's offset: the
  // label at (150, 20) maps (3, 4) to the origin plus (153, 24).
  got = label->ClientToScreen(POINT{3, 4});
  EXPECT_EQ(formOrigin.x + label->GetLeft() + 3, got.x);
  EXPECT_EQ(formOrigin.y + label->GetTop() + 4, got.y);
  POINT back = label->ScreenToClient(got);
  EXPECT_EQ(3, back.x);
  EXPECT_EQ(4, back.y);
}

TEST(HintText, ShortAndLongPartsAndTheNearestParentsHint) {
  // The short part is the text before '|' and the long part is the text after it. Text with no bar
  // serves as both, and "Only|" has an empty long part.
  EXPECT_EQ("Open", GetShortHint("Open|Opens a file"));
  EXPECT_EQ("Opens a file", GetLongHint("Open|Opens a file"));
  EXPECT_EQ("Plain", GetShortHint("Plain"));
  EXPECT_EQ("Plain", GetLongHint("Plain"));
  EXPECT_EQ("", GetLongHint("Only|"));
  TForm* f = TCustomForm::CreateNew<TForm>(nullptr);
  f->SetHint("Form hint");
  TButton* b = New<TButton>(f);
  b->SetParent(f);
  // A button with no hint of its own falls back to the hint of its parent form.
  EXPECT_EQ("Form hint", GetHintOfControlOrParent(b));
  b->SetHint("Own");
  EXPECT_EQ("Own", GetHintOfControlOrParent(b));
  // ShowHint follows the parent until the control sets its own.
  f->SetShowHint(true);
  // While ParentShowHint holds, the button's ShowHint follows the form's; setting its own value
  // clears ParentShowHint.
  EXPECT_TRUE(b->GetShowHint());
  b->SetShowHint(false);
  EXPECT_FALSE(b->GetParentShowHint());
  EXPECT_FALSE(b->GetShowHint());
  // Freeing the form also frees the button it owns.
  f->Free();
}

}  // namespace

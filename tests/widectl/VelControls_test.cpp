// Unicode windows under the library's controls (the trap, re-creation, characters above 255,
// notification formats) and the wide text and hints of controls with and without windows.
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelControls.h"
#include "VelForms.h"
#include "VelStdCtrls.h"
#include "VelSystem.h"
#include "importhook.h"
#include "road.h"
#include "surface.h"
#include "uiactions.h"
#include "uimenus.h"
#include "uiforms.h"
#include "uistdctrls.h"

// One allocation made to fail on request, so that a failure can be placed inside a callback of the
// system.
static bool failNextAllocation = false;

void* operator new(size_t size) {
  if (failNextAllocation) {
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

const wchar_t kMixed[] = L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u263A \u4E2D\u6587";

// An edit whose window is made by the layer, counting the library's text-changed notifications.
class TWideTestEdit : public ui::TEdit {
  UI_DECLARE_CLASS(TWideTestEdit, ui::TEdit)
 public:
  int textChanges = 0;
  void WndProc(ui::TMessage& m) override {
    if (m.Msg == ui::CM_TEXTCHANGED) ++textChanges;
    inherited::WndProc(m);
  }

 protected:
  void CreateWindowHandle(const ui::TCreateParams& p) override { CreateUnicodeWindowHandle(this, p, L"EDIT"); }
};

class TWideTestForm : public ui::TForm {
  UI_DECLARE_CLASS(TWideTestForm, ui::TForm)
 protected:
  void CreateWindowHandle(const ui::TCreateParams& p) override { CreateUnicodeWindowHandle(this, p, L""); }
};

}  // namespace

UI_IMPLEMENT_CLASS(TWideTestEdit, ui::TEdit, nullptr, nullptr, nullptr, nullptr)
UI_IMPLEMENT_CLASS(TWideTestForm, ui::TForm, nullptr, nullptr, nullptr, nullptr)

namespace {

std::wstring WindowText(HWND h) {
  wchar_t buffer[256] = {};
  SendMessageW(h, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

class UnicodeWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    form = ui::TCustomForm::CreateNew<TWideTestForm>(nullptr);
    form->SetBounds(10, 10, 300, 200);
    edit = ui::New<TWideTestEdit>(form);
    edit->SetParent(form);
    edit->SetBounds(8, 8, 200, 24);
  }
  void TearDown() override { form->Free(); }
  TWideTestForm* form = nullptr;
  TWideTestEdit* edit = nullptr;
};

TEST_F(UnicodeWindows, KeepWideTextAndTheLibrarysTextInStep) {
  HWND h = edit->GetHandle();
  ASSERT_TRUE(IsWindowUnicode(h));
  ASSERT_TRUE(IsWindowUnicode(form->GetHandle()));
  // The window carries the library's properties, so the library finds its control.
  EXPECT_EQ(ui::FindControl(h), edit);
  EXPECT_EQ(LayerControlAtom, ui::ControlAtom());

  WideSetControlText(edit, kMixed);
  EXPECT_EQ(WindowText(h), kMixed);
  EXPECT_EQ(WideGetControlText(edit), kMixed);
  // The library reads the system's 8-bit conversion of the window's text.
  EXPECT_EQ(edit->GetText(), WideToAnsi(kMixed));

  // Text set through the library's 8-bit road reaches the window converted by the system.
  edit->SetText("caf\xE9");
  EXPECT_EQ(WideGetControlText(edit), AnsiToWide("caf\xE9"));
  EXPECT_EQ(edit->GetText(), "caf\xE9");
}

// A hook of the control that swallows a window message leaves no mark behind: the text message the
// library sends next still gets the system's 8-bit conversion.
TEST_F(UnicodeWindows, ASwallowedMessageLeavesTheLibrarysTextRoadAlone) {
  HWND h = edit->GetHandle();
  WideSetControlText(edit, L"abc");
  const ui::TWndMethod previous = edit->WindowProc;
  edit->WindowProc = [previous](ui::TMessage& m) {
    if (m.Msg != WM_KEYDOWN) previous(m);
  };
  SendMessageW(h, WM_KEYDOWN, 'X', 0);
  char buffer[64] = {};
  const LRESULT n = edit->Perform(WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
  edit->WindowProc = previous;
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(buffer, "abc");
}

TEST_F(UnicodeWindows, SameTextTwiceNotifiesOnce) {
  edit->HandleNeeded();
  edit->textChanges = 0;
  WideSetControlText(edit, L"\u263A");
  WideSetControlText(edit, L"\u263A");
  EXPECT_EQ(edit->textChanges, 1);
}

TEST_F(UnicodeWindows, TextSurvivesRecreation) {
  edit->HandleNeeded();  // the text lives in the window only
  WideSetControlText(edit, kMixed);
  WideSetControlText(form, L"Form \u263A");
  for (int round = 0; round < 2; ++round) {
    form->SetBorderStyle(round == 0 ? ui::bsSingle : ui::bsSizeable);  // re-creates the form's window
    edit->RecreateWnd();
    ASSERT_TRUE(IsWindowUnicode(edit->GetHandle()));
    EXPECT_EQ(WindowText(edit->GetHandle()), kMixed) << "round " << round;
    EXPECT_EQ(WindowText(form->GetHandle()), L"Form \u263A") << "round " << round;
    EXPECT_EQ(ui::FindControl(edit->GetHandle()), edit);
  }
  // The trap is in place on the new window: the library's own text still goes through the system.
  edit->SetText("x");
  EXPECT_EQ(WindowText(edit->GetHandle()), L"x");
}

// Where the platform gives a text length longer than the text (it may, for a window of the other
// character set), a re-created window still shows the whole wide caption: only what a read of the
// text returns is taken.
// The platform's own entry point (the program's import of it is the hook while the test runs).
int TrueTextLength(const char* name, HWND h) {
  using Length = int(WINAPI*)(HWND);
  return reinterpret_cast<Length>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), name)))(h);
}
int WINAPI OverReportedLengthA(HWND h) { return TrueTextLength("GetWindowTextLengthA", h) * 2 + 16; }
int WINAPI OverReportedLengthW(HWND h) { return TrueTextLength("GetWindowTextLengthW", h) * 2 + 16; }

TEST_F(UnicodeWindows, TextSurvivesRecreationWhereTheLengthIsOverReported) {
  const std::wstring caption = L"\u0416\u0443\u043A caption \u263A";
  auto* wide = ui::New<TVelEdit>(form);
  wide->SetParent(form);
  wide->HandleNeeded();
  WideSetControlText(wide, caption);
  tq::TImportHook a("GetWindowTextLengthA", reinterpret_cast<void*>(&OverReportedLengthA));
  tq::TImportHook w("GetWindowTextLengthW", reinterpret_cast<void*>(&OverReportedLengthW));
  ASSERT_TRUE(a.Active() || w.Active());
  wide->DestroyHandle();  // the text kept for the next window
  EXPECT_EQ(WideGetControlText(wide), caption);
  EXPECT_EQ(static_cast<ui::TControl*>(wide)->GetText(), WideToAnsi(caption));
  wide->HandleNeeded();
  EXPECT_EQ(WindowText(wide->GetHandle()), caption);
  wide->RecreateWnd();
  EXPECT_EQ(WindowText(wide->GetHandle()), caption);
  EXPECT_EQ(WideGetControlText(wide), caption);
}

// A hook put on the control after the trap stays in front of it through a new window: the trap
// finds itself in the chain and is not put in a second time, which would run every message through
// the hook twice, or forever.
TEST_F(UnicodeWindows, HookInFrontOfTheTrapSurvivesRecreation) {
  edit->HandleNeeded();
  WideSetControlText(edit, kMixed);
  const UINT kProbe = WM_APP + 17;
  int seen = 0;
  const ui::TWndMethod previous = edit->WindowProc;
  edit->WindowProc = [previous, &seen, kProbe](ui::TMessage& m) {
    if (m.Msg == kProbe) ++seen;
    previous(m);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    edit->RecreateWnd();
    seen = 0;
    SendMessageW(edit->GetHandle(), kProbe, 0, 0);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(WindowText(edit->GetHandle()), kMixed);
    // The library's 8-bit text still goes through the system's conversion.
    char buffer[64] = {};
    edit->Perform(WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    EXPECT_EQ(std::string(buffer), WideToAnsi(kMixed));
  }
  edit->WindowProc = previous;
  edit->RecreateWnd();
  EXPECT_EQ(WindowText(edit->GetHandle()), kMixed);
}

TEST_F(UnicodeWindows, WindowlessCaptionReachesTheWindow) {
  WideSetControlText(edit, kMixed);
  EXPECT_FALSE(edit->HandleAllocated());
  EXPECT_EQ(WideGetControlText(edit), kMixed);
  EXPECT_EQ(edit->GetText(), WideToAnsi(kMixed));
  EXPECT_EQ(WindowText(edit->GetHandle()), kMixed);
}

TEST_F(UnicodeWindows, LibraryTextChangedWithoutWindowWinsOverTheKeptCaption) {
  WideSetControlText(edit, kMixed);
  edit->HandleNeeded();
  edit->DestroyHandle();
  // Changed behind the layer's back while the control has no window: the kept wide caption is stale.
  edit->SetText("plain");
  EXPECT_EQ(WideGetControlText(edit), L"plain");
  EXPECT_EQ(WindowText(edit->GetHandle()), L"plain");
}

TEST_F(UnicodeWindows, CharactersAbove255PassTheLibrarysKeyHandlers) {
  std::vector<int> seen;
  char replaceWith = -1;
  edit->OnKeyPress = ui::TKeyPressEvent([&](ui::TObject*, char& key) {
    seen.push_back(static_cast<unsigned char>(key));
    if (replaceWith != -1) key = replaceWith;
  });
  HWND h = edit->GetHandle();
  SendMessageW(h, WM_CHAR, 0x263A, 1);
  SendMessageW(h, WM_CHAR, L'a', 1);
  replaceWith = 0;  // a handler that swallows the key also drops the wide character
  SendMessageW(h, WM_CHAR, 0x4E2D, 1);
  EXPECT_EQ(WindowText(h), L"\u263Aa");
  EXPECT_EQ(seen, (std::vector<int>{255, 'a', 255}));
}

TEST_F(UnicodeWindows, AnswersNotifyFormatByTheAskingWindow) {
  HWND parent = form->GetHandle();
  HWND wideChild = edit->GetHandle();
  HWND ansiChild = CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 5, 5, parent, nullptr, nullptr, nullptr);
  ASSERT_NE(ansiChild, nullptr);
  EXPECT_EQ(SendMessageW(parent, WM_NOTIFYFORMAT, reinterpret_cast<WPARAM>(wideChild), NF_QUERY), NFR_UNICODE);
  EXPECT_EQ(SendMessageW(parent, WM_NOTIFYFORMAT, reinterpret_cast<WPARAM>(ansiChild), NF_QUERY), NFR_ANSI);
  {
    ScopedRoad ansi(false);
    EXPECT_EQ(SendMessageW(parent, WM_NOTIFYFORMAT, reinterpret_cast<WPARAM>(wideChild), NF_QUERY), NFR_ANSI);
  }
  DestroyWindow(ansiChild);
}

TEST_F(UnicodeWindows, FormFreedUnderItsOwnMessage) {
  // Release frees the form while the trap's window procedure is running.
  TWideTestForm* doomed = ui::TCustomForm::CreateNew<TWideTestForm>(nullptr);
  HWND h = doomed->GetHandle();
  doomed->Release();
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(UnicodeWindows, AnsiRoadMakesTheLibrarysWindow) {
  ScopedRoad ansi(false);
  WideSetControlText(edit, L"a\u263Ab");
  HWND h = edit->GetHandle();
  EXPECT_FALSE(IsWindowUnicode(h));
  EXPECT_EQ(ui::FindControl(h), edit);
  EXPECT_EQ(WideGetControlText(edit), L"a?b");
}

TEST_F(UnicodeWindows, HintShowsTheWideShortHintInAUnicodeHintWindow) {
  edit->HandleNeeded();  // the trap passes the hint-show message on
  WideSetControlHint(edit, L"Open \u263A|Opens a file");
  ui::THintInfo info;
  info.HintControl = edit;
  info.HintWindowClass = &ui::THintWindow::StaticClassInfo;
  info.HintStr = "from the library";
  edit->Perform(ui::CM_HINTSHOW, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.HintWindowClass, &TVelCustomHintWindow::StaticClassInfo);
  EXPECT_EQ(info.HintData, &info);
  EXPECT_EQ(info.HintStr, "Open ?");
  ASSERT_TRUE(IsWideHintData(info.HintData));

  auto* window = static_cast<ui::THintWindow*>(ui::NewComponent(info.HintWindowClass, nullptr));
  RECT r = window->CalcHintRect(400, info.HintStr, info.HintData);
  EXPECT_GT(r.right, 6);
  OffsetRect(&r, 50, 50);
  window->ActivateHintData(r, info.HintStr, info.HintData);
  ASSERT_TRUE(IsWindowUnicode(window->GetHandle()));
  EXPECT_EQ(WindowText(window->GetHandle()), L"Open \u263A");
  window->Free();

  // A hint window class of somebody else's is left alone, and so is its record.
  ui::THintInfo other;
  other.HintControl = edit;
  other.HintWindowClass = &TWideTestEdit::StaticClassInfo;
  other.HintStr = "kept";
  edit->Perform(ui::CM_HINTSHOW, 0, reinterpret_cast<LPARAM>(&other));
  EXPECT_EQ(other.HintStr, "kept");
  EXPECT_FALSE(IsWideHintData(other.HintData));
}

TEST(WideHints, HintWindowReadsInItsReadingOrder) {
  auto* window = static_cast<TVelCustomHintWindow*>(ui::NewComponent(&TVelCustomHintWindow::StaticClassInfo, nullptr));
  window->SetBounds(0, 0, 120, 24);
  window->HandleNeeded();
  auto paint = [&](const std::wstring& text, ui::TBiDiMode mode) {
    window->SetBiDiMode(mode);
    window->SetCaptionText(text);
    MemorySurface s(120, 24);
    SendMessageW(window->GetHandle(), WM_PAINT, reinterpret_cast<WPARAM>(s.dc()), 0);
    return s.Pixels();
  };
  // Read right to left, the final "!" stands before the letters.
  const auto rtl = paint(L"abc!", ui::bdRightToLeftReadingOnly);
  EXPECT_EQ(rtl, paint(L"!abc", ui::bdLeftToRight));
  EXPECT_NE(rtl, paint(L"abc!", ui::bdLeftToRight));
  window->Free();
}

TEST(WideHints, TextOfTheHintData) {
  ui::TLabel* label = ui::New<ui::TLabel>(nullptr);
  ui::TAction* action = ui::New<ui::TAction>(nullptr);
  action->SetShortCut(ui::scCtrl | 'S');
  label->SetAction(action);
  WideSetControlHint(label, L"Save \u263A|Saves");
  ui::THintInfo info;
  info.HintControl = label;
  info.HintWindowClass = &TVelCustomHintWindow::StaticClassInfo;
  info.HintData = &info;
  struct Case {
    std::string hintStr;
    std::wstring text;
  };
  const std::string shortcut = ui::ShortCutToText(ui::scCtrl | 'S');
  const Case kCases[] = {
      {"Save ?", L"Save \u263A"},
      {"Save ? (" + shortcut + ")", L"Save \u263A (" + AnsiToWide(shortcut) + L")"},
      {"changed by a handler", L"changed by a handler"},
      {"", L""},
  };
  for (const Case& c : kCases) {
    info.HintStr = c.hintStr;
    EXPECT_EQ(WideHintTextOfData(info), c.text) << c.hintStr;
  }
  label->Free();
  action->Free();
}

TEST(UnicodeClass, RegisteredOnceAndStaleRegistrationReplaced) {
  ui::TCreateParams p;
  p.WinClassName = "TStaleTestClass";
  p.WindowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  WNDCLASSW stale = {};
  stale.lpfnWndProc = DefWindowProcW;
  stale.hInstance = GetModuleHandleW(nullptr);
  stale.lpszClassName = L"TStaleTestClass.UnicodeClass";
  ASSERT_TRUE(RegisterClassW(&stale));
  std::wstring name;
  RegisterUnicodeClass(p, name);
  EXPECT_EQ(name, L"TStaleTestClass.UnicodeClass");
  WNDCLASSW wc = {};
  ASSERT_TRUE(GetClassInfoW(GetModuleHandleW(nullptr), name.c_str(), &wc));
  EXPECT_EQ(wc.lpfnWndProc, UnicodeCreationHook);
  EXPECT_EQ(wc.hCursor, p.WindowClass.hCursor);
  // A second registration finds the hook and leaves the class alone.
  RegisterUnicodeClass(p, name);
  ASSERT_TRUE(GetClassInfoW(GetModuleHandleW(nullptr), name.c_str(), &wc));
  EXPECT_EQ(wc.lpfnWndProc, UnicodeCreationHook);
}

// The creation hook runs inside CreateWindowExW: a failure there is raised after the system call
// returns, the window is refused, and the control can make its window afterwards.
HWND failingWindow;
bool failingWindowReturned;
LRESULT CALLBACK ArmOnCreate(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND && !failingWindow) {
    failingWindow = reinterpret_cast<HWND>(wParam);
    failNextAllocation = true;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}
LRESULT CALLBACK SeeReturns(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION && reinterpret_cast<const CWPRETSTRUCT*>(lParam)->hwnd == failingWindow)
    failingWindowReturned = true;
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(CreationHook, AFailureInsideStaysOnTheLibrarysSide) {
  auto* form = ui::TCustomForm::CreateNew<TWideTestForm>(nullptr);
  form->SetCaption("kept");
  failingWindow = nullptr;
  failingWindowReturned = false;
  HHOOK cbt = SetWindowsHookExW(WH_CBT, ArmOnCreate, nullptr, GetCurrentThreadId());
  HHOOK ret = SetWindowsHookExW(WH_CALLWNDPROCRET, SeeReturns, nullptr, GetCurrentThreadId());
  EXPECT_THROW(form->HandleNeeded(), std::bad_alloc);
  UnhookWindowsHookEx(ret);
  UnhookWindowsHookEx(cbt);
  failNextAllocation = false;
  ASSERT_NE(failingWindow, nullptr);
  EXPECT_TRUE(failingWindowReturned);  // the hook's message came back through the system
  EXPECT_FALSE(IsWindow(failingWindow));
  EXPECT_FALSE(form->HandleAllocated());
  form->HandleNeeded();
  EXPECT_TRUE(IsWindowUnicode(form->GetHandle()));
  EXPECT_EQ(WindowText(form->GetHandle()), L"kept");
  form->Free();
}

TEST(WideHints, OnlyTheMarkedRecordIsReadThrough) {
  // Hint data that is no record: its last byte is the last readable byte of the process's memory.
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 2 * system.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old));
  EXPECT_FALSE(IsWideHintData(pages + system.dwPageSize - 1));
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(UnicodeClass, SubClassingAnAnsiWindowIsAnInternalError) {
  ScopedRoad ansi(false);
  TWideTestEdit* edit = ui::New<TWideTestEdit>(nullptr);
  edit->SetParentWindow(GetDesktopWindow());
  edit->HandleNeeded();
  IsUnicodePlatform = true;
  EXPECT_THROW(SubClassUnicodeControl(edit, ""), EVelInternalError);
  IsUnicodePlatform = false;
  edit->Free();
}

TEST(CharMessage, CarriesTheCharacterAboveTheLowByte) {
  struct Case {
    WPARAM in;
    WPARAM safe;
    WPARAM handlerSets;  // what a library handler leaves in the message (kept: the same as safe)
    WPARAM restored;
    wchar_t carried;
  };
  const Case kCases[] = {
      {L'a', L'a', L'a', L'a', 0},
      {0xE9, 0xE9, 0xE9, 0xE9, 0},
      {0x263A, 0x263A00FF, 0x263A00FF, 0x263A, 0x263A},
      {0x263A, 0x263A00FF, 0x263A0000, 0, 0x263A},      // swallowed by the handler
      {0x263A, 0x263A00FF, 0x263A0062, L'b', 0x263A},   // replaced by the handler
  };
  for (const Case& c : kCases) {
    ui::TMessage m = {WM_CHAR, c.in, 0, 0};
    MakeCharMessageSafeForAnsi(m);
    EXPECT_EQ(m.WParam, c.safe) << std::hex << c.in;
    m.WParam = c.handlerSets;
    EXPECT_EQ(RestoreCharMessage(m), c.carried) << std::hex << c.in;
    EXPECT_EQ(m.WParam, c.restored) << std::hex << c.in;
  }
  ui::TMessage used = {WM_CHAR, 0x10041, 0, 0};
  EXPECT_THROW(MakeCharMessageSafeForAnsi(used), ui::EAssertionFailed);
}

// ---- wide text without windows --------------------------------------------------------------

class LabelText : public BothRoads {
 protected:
  void SetUp() override {
    BothRoads::SetUp();
    label = ui::New<ui::TLabel>(nullptr);
  }
  void TearDown() override {
    label->Free();
    BothRoads::TearDown();
  }
  ui::TLabel* label = nullptr;
};

TEST_P(LabelText, WideCaptionHoldsUntilTheLibraryChangesIt) {
  WideSetControlText(label, L"a\u263Ab");
  EXPECT_EQ(label->GetCaption(), "a?b");
  EXPECT_EQ(WideGetControlText(label), Unicode() ? L"a\u263Ab" : L"a?b");
  label->SetCaption("plain");
  EXPECT_EQ(WideGetControlText(label), L"plain");
}

TEST_P(LabelText, WideHintAndTheParentsHint) {
  ui::TPanel* panel = ui::New<ui::TPanel>(nullptr);
  label->SetParent(panel);
  WideSetControlHint(panel, L"Open|Opens \u263A");
  EXPECT_EQ(panel->GetHint(), "Open|Opens ?");
  EXPECT_EQ(WideGetHintOfControlOrParent(label), Unicode() ? L"Open|Opens \u263A" : L"Open|Opens ?");
  WideSetControlHint(label, L"own");
  EXPECT_EQ(WideGetHintOfControlOrParent(label), L"own");
  label->SetParent(nullptr);
  panel->Free();
}

INSTANTIATE_TEST_SUITE_P(Roads, LabelText, ::testing::Bool(), RoadName);

TEST(WideText, CompanionGoesWithItsControl) {
  ui::TLabel* label = ui::New<ui::TLabel>(nullptr);
  WideSetControlText(label, L"\u263A");
  ASSERT_NE(GetWideControlHelper(label, false), nullptr);
  TWideControlHelper* helper = GetWideControlHelper(label, false);
  ui::TLabel* other = ui::New<ui::TLabel>(nullptr);
  WideSetControlText(other, L"\u4E2D");
  EXPECT_NE(GetWideControlHelper(other, false), helper);
  label->Free();
  EXPECT_EQ(WideGetControlText(other), L"\u4E2D");
  other->Free();
}

TEST(WideText, CaptionAndHintShownFromAnActionAreNotStored) {
  ui::TAction* action = ui::New<ui::TAction>(nullptr);
  action->SetCaption("Run");
  action->SetHint("Runs");
  ui::TLabel* label = ui::New<ui::TLabel>(nullptr);
  EXPECT_TRUE(IsWideCaptionStored(label));
  label->SetAction(action);
  EXPECT_FALSE(IsWideCaptionStored(label));
  EXPECT_FALSE(IsWideHintStored(label));
  WideSetControlText(label, L"Mine \u263A");  // no longer the action's caption
  EXPECT_TRUE(IsWideCaptionStored(label));
  EXPECT_FALSE(IsWideHintStored(label));
  label->Free();
  action->Free();
}

TEST(WideText, SynchronisationRule) {
  struct Case {
    const wchar_t* stored;
    const char* current;  // the library's 8-bit value
    const wchar_t* value;
    std::vector<std::string> setterCalls;
  };
  const Case kCases[] = {
      {L"", "", L"abc", {"abc"}},
      {L"abc", "abc", L"abc", {}},                      // unchanged
      {L"\u263A", "?", L"\u263A", {}},                  // still valid
      {L"\u263A", "?", L"\u4E2D", {"", "?"}},           // same 8-bit form: the library sees a change
      {L"\u263A", "changed", L"\u263A", {"?"}},         // stale stored value
      {L"x", "x", L"?", {"?"}},                         // representable: no detour
  };
  for (const Case& c : kCases) {
    std::wstring stored = c.stored;
    std::string current = c.current;
    std::vector<std::string> calls;
    SetSyncedWideText(c.value, stored, current, [&](const std::string& s) {
      calls.push_back(s);
      current = s;
    });
    EXPECT_EQ(calls, c.setterCalls) << c.current;
    EXPECT_EQ(SyncWideText(stored, current), c.value) << c.current;
  }
}

TEST(WideText, ShortAndLongHints) {
  struct Case {
    const wchar_t* hint;
    const wchar_t* shortPart;
    const wchar_t* longPart;
  };
  const Case kCases[] = {{L"Open|Opens a file", L"Open", L"Opens a file"},
                         {L"Whole", L"Whole", L"Whole"},
                         {L"a|b|c", L"a", L"b|c"},
                         {L"", L"", L""}};
  for (const Case& c : kCases) {
    EXPECT_EQ(WideGetShortHint(c.hint), c.shortPart);
    EXPECT_EQ(WideGetLongHint(c.hint), c.longPart);
  }
}

TEST(WideText, CharAccelerators) {
  struct Case {
    unsigned code;
    const wchar_t* caption;
    bool accel;
  };
  const Case kCases[] = {{'f', L"&File", true},        {'F', L"&file", true},      {'x', L"&File", false},
                         {'o', L"&File &Open", true},  {'f', L"&File &Open", false}, {'&', L"Save && quit", false},
                         {'q', L"Save && &quit", true}, {'x', L"End&", false},     {0x3B1, L"&\u0391lpha", true},
                         // the code is UTF-16 at every value: 0x80 is no euro sign, 0xE8 no c caron
                         {0x20AC, L"&\u20AC", true}, {0x80, L"&\u20AC", false},  {0xE8, L"&\u010D", false},
                         {0xE8, L"&\u00C8", true}};
  for (const Case& c : kCases) EXPECT_EQ(IsWideCharAccel(c.code, c.caption), c.accel) << c.code;
}

}  // namespace

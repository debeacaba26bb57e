// Test entry point: GoogleTest with crash reporting that never opens a dialog under Xvfb.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// The display has one pointer, and a window made under it hears it as the user's mouse: its leave and
// enter, its moves, and whatever the idle step finds under it. The programs that drive the real mouse
// run alone among those that make windows (TQ_RUN_ALONE=1, cmake/TqTesting.cmake); each puts the
// pointer back in the screen's far corner, away from every test window, after each test and when it
// ends or crashes, so that the programs run after it never find the pointer resting over the windows
// they make. (scripts/run-tests.sh parks it there before the first program.) Every program that makes
// windows also parks it before its first test, for a program killed part-way that could not: the
// pointer is already there unless one was, and a windowless program, which may run beside one that
// drives the mouse, never moves it.
bool g_runAlone = false;

void ParkPointer() {
  SetCursorPos(GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1,
               GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1);
}

class TPointerParking : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { ParkPointer(); }  // appended when run alone
};

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* ep) {
  std::fprintf(stderr, "FATAL: unhandled exception 0x%08lx at %p\n", ep->ExceptionRecord->ExceptionCode,
               ep->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  if (g_runAlone) ParkPointer();
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// A program the test scripts run beside the ones that drive the real mouse and keyboard
// (TQ_WINDOWLESS=1, cmake/TqTesting.cmake) must never activate or show a window: an active window takes
// their input, a shown one their clicks. Each activation on the main thread, each window it makes shown
// on the desktop, and each window of the process still shown when a test ends, is reported after that
// test, and the program fails.
char g_classesMet[256] = "";  // no allocation: the hook may run under the fault harness
bool g_windowMet = false;     // since the last report (its class name may be empty)
bool g_reported = false;

void NoteWindow(HWND hwnd) {
  g_windowMet = true;
  wchar_t cls[64] = L"";
  GetClassNameW(hwnd, cls, 64);
  char name[64] = "";
  if (!WideCharToMultiByte(CP_UTF8, 0, cls, -1, name, sizeof name, nullptr, nullptr)) name[0] = 0;
  name[sizeof name - 1] = 0;
  if (!name[0] || std::strstr(g_classesMet, name)) return;
  const size_t used = std::strlen(g_classesMet);
  std::snprintf(g_classesMet + used, sizeof g_classesMet - used, "%s%s", used ? ", " : "", name);
}

BOOL CALLBACK NoteShownWindow(HWND hwnd, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd)) NoteWindow(hwnd);
  return TRUE;
}

// An activation, or a window made shown on the desktop (top-level, or a child of the desktop window).
LRESULT CALLBACK WatchActivation(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE) {
    NoteWindow(reinterpret_cast<HWND>(wp));
  } else if (code == HCBT_CREATEWND) {
    const CREATESTRUCTW* cs = reinterpret_cast<CBT_CREATEWNDW*>(lp)->lpcs;
    const bool onDesktop = cs->hwndParent != HWND_MESSAGE &&
                           (!(cs->style & WS_CHILD) || !cs->hwndParent || cs->hwndParent == GetDesktopWindow());
    if ((cs->style & WS_VISIBLE) && onDesktop) NoteWindow(reinterpret_cast<HWND>(wp));
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

class TActivationReport : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    EnumWindows(NoteShownWindow, 0);
    if (!g_windowMet) return;
    std::fprintf(stderr,
                 "FAILED: %s.%s activated or showed a window (class %s), but this program is declared "
                 "windowless: it runs beside the programs that drive the mouse and keyboard "
                 "(cmake/TqTesting.cmake)\n",
                 test.test_suite_name(), test.name(), g_classesMet);
    std::fflush(stderr);
    g_classesMet[0] = 0;
    g_windowMet = false;
    g_reported = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(ReportCrash);
  testing::InitGoogleTest(&argc, argv);
  const char* windowless = std::getenv("TQ_WINDOWLESS");
  if (windowless && *windowless == '1') {
    SetWindowsHookExW(WH_CBT, WatchActivation, nullptr, GetCurrentThreadId());
    testing::UnitTest::GetInstance()->listeners().Append(new TActivationReport);
  }
  const char* alone = std::getenv("TQ_RUN_ALONE");
  g_runAlone = alone && *alone == '1';
  if (g_runAlone) testing::UnitTest::GetInstance()->listeners().Append(new TPointerParking);
  if (!(windowless && *windowless == '1')) ParkPointer();
  int rc = RUN_ALL_TESTS();
  if (g_runAlone) ParkPointer();
  if (g_reported) rc = 1;
  // The run is over: its result goes where the launcher (scripts/run-test-program.sh) reads it should
  // the process then fail to end, before the system's own exit work begins.
  std::fflush(stdout);
  std::fflush(stderr);
  if (const char* path = std::getenv("TQ_TEST_RESULT_FILE")) {
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%d\n", rc);
      std::fclose(f);
    }
  }
  return rc;
}

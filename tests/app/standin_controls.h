// The presentation stand-in as the program's tests drive it: its registration, run as a process of
// its own, and the controls it reads afresh at every call (platform/presenter/test_controls.h).
#pragma once
#include <windows.h>

#include <string>

#include "app_harness.h"
#include "hostenv.h"

namespace app_test {

inline const wchar_t kStandInControls[] = L"Software\\Tevarnic\\PresenterStandIn";

// Runs the stand-in's program with `args` and returns its exit code (-1: it could not be started).
inline int RunServer(const std::wstring& args) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + Wide(tq::WinPath(PRESENTER_SERVER)) + L"\" " + args;
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  // one that has not ended by then is ended: it would hold the test's output open after the test
  if (WaitForSingleObject(pi.hProcess, 20000) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 9);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return int(code);
}

inline void SetControl(const wchar_t* name, DWORD value) {
  RegSetKeyValueW(HKEY_CURRENT_USER, kStandInControls, name, REG_DWORD, &value, sizeof value);
}

}  // namespace app_test

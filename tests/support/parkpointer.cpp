// Puts the display's pointer in the screen's far corner, away from every test window: the test runner
// (scripts/run-tests.sh) runs it before the first program, as each program that drives the real mouse
// does when it ends (testmain.cpp).
#include <windows.h>

int main() {
  return SetCursorPos(GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1,
                      GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1)
             ? 0
             : 1;
}

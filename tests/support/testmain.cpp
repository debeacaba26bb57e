// Test entry point: GoogleTest with crash reporting that never opens a dialog under Xvfb.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* ep) {
  std::fprintf(stderr, "FATAL: unhandled exception 0x%08lx at %p\n", ep->ExceptionRecord->ExceptionCode,
               ep->ExceptionRecord->ExceptionAddress);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(ReportCrash);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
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

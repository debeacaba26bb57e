#!/bin/sh
# Usage (from ctest): run-test-program.sh EMULATOR PROGRAM [args]
# Runs one test program and fails it when the program ended before GoogleTest finished its run, whatever
# its exit code: a process that dies on its own stack can end with exit code 0 under 64-bit wine.
# GoogleTest makes the marker file when its run begins and removes it when the run ends.
marker="$PWD/premature-exit.marker"
rm -f "$marker"
TEST_PREMATURE_EXIT_FILE="$marker" "$@"
rc=$?
if [ -e "$marker" ]; then
  rm -f "$marker"
  echo "FATAL: the test program ended before its tests finished (exit code $rc)" >&2
  [ "$rc" -eq 0 ] && rc=1
fi
exit "$rc"

#!/bin/sh
# Usage (from ctest): run-test-program.sh EMULATOR PROGRAM [args]
# Runs one test program and fails it when the program ended before GoogleTest finished its run, whatever
# its exit code: a process that dies on its own stack can end with exit code 0 under 64-bit wine.
# GoogleTest makes the marker file when its run begins and removes it when the run ends.
#
# A program whose run is over writes its result to TQ_TEST_RESULT_FILE (tests/support/testmain.cpp)
# before it ends. Under load wine has been seen to keep such a process from ending for good (every test
# passed, the process never gone): 20 s after the result is written, a process still there is ended
# here and its run's result stands, with a note. Its own end, crash or exit code count as before.
#
# A program that printed no test output at all (GoogleTest's "[==========] Running" never came) ended
# before its tests began, whatever its exit code: it fails, and leaves the file no-test-output in its
# working folder, by which scripts/test.sh knows the one kind of failure it runs again.
#
# The program writes to a file, which is passed on to ctest as it grows, not to ctest's pipe: a process
# the program starts (wine starts some on its own) inherits the program's output, and one that outlives
# it would keep ctest reading that pipe, and the test running, until the time limit.
marker="$PWD/premature-exit.marker"
result="$PWD/test-result"
hung="$PWD/exit-hung"
output="$PWD/test-output"
unstarted="$PWD/no-test-output"
rm -f "$marker" "$result" "$hung" "$unstarted"
: >"$output"
TEST_PREMATURE_EXIT_FILE="$marker" TQ_TEST_RESULT_FILE="$result" "$@" >"$output" 2>&1 </dev/null &
pid=$!
tail -n +1 -s 0.1 -f --pid="$pid" "$output" &
tailer=$!
# The watchdog holds none of ctest's output: a sleep of it left behind cannot keep ctest waiting.
(
  while kill -0 "$pid" 2>/dev/null && [ ! -e "$result" ]; do sleep 1; done
  [ -e "$result" ] || exit 0
  sleep 20
  if kill -0 "$pid" 2>/dev/null; then
    : >"$hung"
    kill -9 "$pid"
  fi
) </dev/null >/dev/null 2>&1 &
watchdog=$!
wait "$pid"
rc=$?
kill "$watchdog" 2>/dev/null
wait "$tailer"  # what the program wrote last
if [ -e "$hung" ]; then
  rc=$(cat "$result")
  echo "NOTE: the run was over (exit code $rc) but the program had not ended 20 s later: ended here" >&2
fi
began=1
grep -q '^\[==========\] Running' "$output" || began=0
rm -f "$result" "$hung" "$output"
if [ "$began" -eq 0 ]; then
  echo "FATAL: the program ended before its tests began (exit code $rc): no test output" >&2
  : >"$unstarted"
  [ "$rc" -eq 0 ] && rc=1
fi
if [ -e "$marker" ]; then
  rm -f "$marker"
  echo "FATAL: the test program ended before its tests finished (exit code $rc)" >&2
  [ "$rc" -eq 0 ] && rc=1
fi
exit "$rc"

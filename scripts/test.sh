#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test under wine and Xvfb, then checks that
# the program's main window appears (scripts/run.sh without a display). This is what CI runs.
# Usage: scripts/test.sh [ctest args]
#
# The product is the 32-bit build in ./build; the 64-bit build of the same sources in ./build-x64 is its
# twin for machines whose kernel cannot execute 32-bit x86 code (scripts/common.sh, test_arch):
#  - where 32-bit code runs, the tests run on both builds, so that a commit made there keeps passing
#    on the machines that can only run the twin;
#  - elsewhere the tests run on the twin, and the 32-bit build is still compiled and its executables
#    checked (static, system DLLs only).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

arch=$(test_arch)
# The benchmarks (never run here) are compiled in one build only, so that they keep compiling.
configure_and_build i686 all benchmarks
configure_and_build x86_64
if [[ $arch == i686 ]]; then
  runs=(i686 x86_64)
else
  echo "This machine cannot execute 32-bit x86 code: the tests run on the 64-bit build under 64-bit wine."
  runs=(x86_64)
fi

jobs=${TQ_TEST_JOBS:-$(nproc)}
failed=()
if [[ $arch != i686 ]]; then
  ctest --test-dir "$root/build" -R '^(static_imports|app_startup_steps)$' --output-on-failure || failed+=("i686 link checks")
fi
share=0
for a in "${runs[@]}"; do
  echo "== tests of the $a build ($(build_dir_for "$a"))"
  # Where both builds run, each takes its share of every fault sweep's sample (tests/support/
  # faultsample.h): the two together run each sampled point once, at the cost of one build's sweeps.
  share=$((share + 1))
  build=$(build_dir_for "$a")
  last_failed="$build/Testing/Temporary/LastTestsFailed.log"
  rm -f "$last_failed"
  if TQ_FAULT_SHARE=$share/${#runs[@]} \
    xvfb-run -a -s "-screen 0 1280x1024x24" sh "$root/scripts/run-tests.sh" "$build" \
    --output-on-failure -j "$jobs" "$@"; then
    continue
  fi
  failed+=("$a tests")
  # One failure only is run again: a program that ended before its tests began (no test output at
  # all; scripts/run-test-program.sh leaves no-test-output in its folder), as wine under load has
  # been seen to fail a process start outright. Every other failure stands, even one that a second
  # run would pass: a test that fails once has found something.
  again=()
  real=0
  if [[ -f $last_failed ]]; then
    while IFS=: read -r _ name; do
      [[ -n $name ]] || continue
      if [[ -e $build/testwork/$name/no-test-output ]]; then again+=("$name"); else real=1; fi
    done <"$last_failed"
  else
    real=1
  fi
  (( ${#again[@]} )) || continue
  for name in "${again[@]}"; do
    echo "ran again: $name (no test output: the program ended before its tests began)"
  done
  # the first run's log and costs stay the ones kept
  mv "$build/ctest-output.log" "$build/ctest-output-first.log"
  cp "$build/ctest-cost.txt" "$build/ctest-cost-first.txt" 2>/dev/null || true
  names=$(IFS='|'; echo "${again[*]}")
  if TQ_FAULT_SHARE=$share/${#runs[@]} \
    xvfb-run -a -s "-screen 0 1280x1024x24" sh "$root/scripts/run-tests.sh" "$build" \
    --output-on-failure -j "$jobs" -R "^($names)\$" && (( !real )); then
    unset 'failed[${#failed[@]}-1]'
  fi
  mv "$build/ctest-output-first.log" "$build/ctest-output.log"
  mv "$build/ctest-cost-first.txt" "$build/ctest-cost.txt" 2>/dev/null || true
done

echo "== the program's main window (scripts/run.sh without a display)"
env -u DISPLAY bash "$root/scripts/run.sh" || failed+=("run.sh")

# what each build's suites cost (scripts/run-tests.sh): any commit shows it
for a in "${runs[@]}"; do cat "$(build_dir_for "$a")/ctest-cost.txt" 2>/dev/null || true; done

if (( ${#failed[@]} )); then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "All checks passed."

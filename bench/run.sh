#!/usr/bin/env bash
# Runs benchmarks on demand (never in CI).
# Usage: bench/run.sh                 lists the benchmarks
#        bench/run.sh NAME [args...]  builds and runs bench NAME under wine (its own prefix), then, if
#                                     bench/NAME/compare.sh exists, runs it on the host with the same
#                                     args so the same work is timed side by side with another tool.
#                                     When the worktree has both builds (./build, the 32-bit product,
#                                     and ./build-x64, its 64-bit twin), both run and their lines are
#                                     printed in pairs, each with its build's name; compare.sh then
#                                     reads the figures of the build TQ_TEST_ARCH (or the machine) picks.
#                                     TQ_BENCH_ONE_BUILD=1 runs that build alone and no compare.sh
#                                     (bench/compare-all.sh times the peers itself).
# A benchmark prints its own figures; farm-bench can repeat whole runs for minimum/median/maximum.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
arch=$(test_arch)
build=$(build_dir_for "$arch")
if [[ $# -eq 0 ]]; then
  configure_and_build "$arch" benchmarks >/dev/null
  ls "$build/bench"/*.exe 2>/dev/null | xargs -r -n1 basename | sed 's/\.exe$//' || true
  exit 0
fi
name=$1; shift
configure_and_build "$arch" "$name" >/dev/null
# The other build of this worktree (the 64-bit twin beside the product, or the product beside the
# twin), when it has been set up: the same benchmark runs there too and its figures are printed
# beside these, line by line.
if [[ $arch == x86_64 ]]; then other=i686; else other=x86_64; fi
if [[ ${TQ_BENCH_ONE_BUILD:-} == 1 ]]; then other=
elif [[ ! -f $(build_dir_for "$other")/build.ninja ]] || ! configure_and_build "$other" "$name" >/dev/null; then other=; fi

# run_one ARCH [args...]: the benchmark of that build under wine, in the build's own prefix.
run_one() {
  local a=$1 b wine winearch rc=0; shift
  b=$(build_dir_for "$a")
  if [[ $a == x86_64 ]]; then wine=/usr/lib/wine/wine64; winearch=win64; else wine=wine; winearch=win32; fi
  export WINEPREFIX=$b/wine-bench WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A new prefix: wineboot returns once it has written the prefix; its server then stays only for the
  # processes wineboot started, or for good when an earlier run's persistent server still holds the
  # prefix. Give it a while to save the registry and go, then end it (it saves on the way out).
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    WINEARCH=$winearch timeout 300 "$wine" wineboot --init >/dev/null 2>&1
    timeout 30 wineserver -w || wineserver -k 2>/dev/null || true
  fi
  wineserver -p
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1
  (cd "$root/bench" && "$wine" "$b/bench/$name.exe" "$@") || rc=$?
  wineserver -k
  return "$rc"
}

if [[ -n $other ]]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  # the other build first: files the benchmark leaves for compare.sh then come from this one
  run_one "$other" "$@" >"$out/other" || true
  run_one "$arch" "$@" >"$out/this" || rc=$?
  w=$(( ${#arch} > ${#other} ? ${#arch} : ${#other} ))
  if [[ $(wc -l <"$out/this") -eq $(wc -l <"$out/other") ]]; then
    paste -d '\n' <(sed "s/^/$(printf "%-${w}s" "$arch") | /" "$out/this") \
                  <(sed "s/^/$(printf "%-${w}s" "$other") | /" "$out/other")
  else
    sed "s/^/$(printf "%-${w}s" "$arch") | /" "$out/this"
    sed "s/^/$(printf "%-${w}s" "$other") | /" "$out/other"
  fi
else
  run_one "$arch" "$@" || rc=$?
fi
if [[ ${TQ_BENCH_ONE_BUILD:-} != 1 && -x $root/bench/$name/compare.sh ]]; then "$root/bench/$name/compare.sh" "$@"; fi
exit "${rc:-0}"

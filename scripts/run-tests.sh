#!/bin/sh
# Usage: xvfb-run -a scripts/run-tests.sh BUILD_DIR [ctest args]
# Runs ctest with the build directory's own wine prefix (BUILD_DIR/wine), so that separate checkouts
# never share or kill each other's wine; a 64-bit build (BUILD_DIR/tq-arch says which) gets a 64-bit
# prefix. wine's server and system processes start BEFORE ctest, so that
#  - prefix creation (~10 s) and first-start cost are not charged to any test, and
#  - no wine daemon is spawned from inside a test: it would inherit ctest's output pipe and make
#    ctest wait for it (+2.6 s per test, or a hang until the timeout).
set -u
build=$(cd "$1" && pwd); shift
arch=$(cat "$build/tq-arch" 2>/dev/null || echo i686)
if [ "$arch" = x86_64 ]; then wine=/usr/lib/wine/wine64; else wine=wine; fi
export WINEPREFIX="$build/wine"
export WINEDEBUG="${WINEDEBUG:--all,err+module}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
t0=$(date +%s%N)
sh "$(dirname "$0")/wine-prefix.sh" "$build" || exit 1   # one-off prefix creation and settings
# persistent until `wineserver -k`; a server already running here is a run killed part-way or another
# run in this build, which would kill this one's server at its end
wineserver -p || { echo "run-tests: a wine server already runs for $WINEPREFIX (stop it with: WINEPREFIX=$WINEPREFIX wineserver -k)" >&2; exit 1; }
"$wine" cmd /c exit </dev/null >/dev/null 2>&1   # boots the prefix: services, explorer
# The pointer rests away from the windows the programs make (tests/support/parkpointer.cpp)
park="$build/tests/support/tq_park_pointer.exe"
[ ! -f "$park" ] || "$wine" "$park" </dev/null >/dev/null 2>&1 || echo "run-tests: the pointer could not be parked" >&2
t1=$(date +%s%N)
echo "wine warm-up ($arch): $(( (t1 - t0) / 1000000 )) ms (not part of the test timings)"
log="$build/ctest-output.log"
rm -f "$build/ctest-cost.txt"
# The display's shares (cmake/TqTesting.cmake): which programs run alone, which beside any other.
# (ctest takes the file's name as a separate argument: joined to the option by "=", it is ignored.)
if [ -f "$build/ctest-resources.json" ]; then
  set -- --resource-spec-file "$build/ctest-resources.json" "$@"
  export TQ_DESKTOP_RESOURCES=1
fi
{ ctest --test-dir "$build" "$@"; echo $? >"$log.rc"; } | tee "$log"
rc=$(cat "$log.rc"); rm -f "$log.rc"
wineserver -k
# What the suites cost, whatever the parallelism: the sum of ctest's times per test (a test run again
# after a failure counts both times), and the costliest tests.
awk -v arch="$arch" '
  / Test +#[0-9]+: / && $NF == "sec" { t = $(NF - 1) + 0; sum += t; n++; name = $0
    sub(/^.*Test +#[0-9]+: /, "", name); sub(/ .*$/, "", name); cost[name] += t }
  END { if (!n) exit
        printf "serial time of the %s suites: %d s over %d test runs; the costliest:\n", arch, sum, n; fflush()
        for (k in cost) printf "%10.1f s  %s\n", cost[k], k | "sort -rn | head -n 10"
        close("sort -rn | head -n 10") }' "$log" | tee "$build/ctest-cost.txt"
exit "$rc"

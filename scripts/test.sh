#!/usr/bin/env bash
# Builds every test and runs them all.
#   scripts/test.sh                      plain build in build/test
#   scripts/test.sh address,undefined    with those sanitizers, in build/test-address-undefined
#   scripts/test.sh thread               with ThreadSanitizer, in build/test-thread
# Before the sanitizers, either of these runs the suite as a small machine would:
#   --two-cpus        pinned to CPUs 0 and 1, two tests at a time, each test three times
#                     (stopping at the first failure)
#   --two-cpus-load   the same, beside two CPU hogs pinned to those CPUs (stress-ng)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
pinned=""
case "${1:-}" in
  --two-cpus|--two-cpus-load) pinned="$1"; shift ;;
esac
sanitize="${1:-}"
build="$root/build/test${sanitize:+-${sanitize//,/-}}"
jobs=$(nproc)
# CI sets BRIXEL_WERROR=ON: the tree builds without a warning.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIXEL_SANITIZE="$sanitize" \
    -DBRIXEL_WERROR="${BRIXEL_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
cd "$build"
# The two-minute soak runs on its own (ctest -L soak), not in the suite.
run=(ctest --output-on-failure -j "$jobs" --timeout 300 -LE soak)
if [ -n "$pinned" ]; then
  run=(taskset -c 0,1 ctest --output-on-failure -j 2 --timeout 300 -LE soak --repeat until-fail:3)
fi
if [ "$pinned" = "--two-cpus-load" ]; then
  # Bounded by its own time-out too, should this script be killed before its trap runs.
  stress-ng --cpu 2 --taskset 0,1 --timeout 3h --quiet &
  hog=$!
  trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT
fi
"${run[@]}"

#!/usr/bin/env bash
# Builds every test and runs them all.
#   scripts/test.sh                      plain build in build/test
#   scripts/test.sh address,undefined    with those sanitizers, in build/test-address-undefined
#   scripts/test.sh thread               with ThreadSanitizer, in build/test-thread
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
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
ctest --output-on-failure -j "$jobs" --timeout 300 -LE soak

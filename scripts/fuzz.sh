#!/usr/bin/env bash
# Builds the settings-file fuzzers with clang and runs each for a bounded time.
#   FUZZ_SECONDS=60 scripts/fuzz.sh     seconds per target (default 60)
# Fails on any crash, leak, sanitizer report or broken property; the input that
# did it is left in build/fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --fuzz
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
targets=(settings_reader value_text)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DBRIXEL_FUZZ=ON -DBRIXEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  # Work on a copy: what the fuzzer adds stays out of the source tree.
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  cp "$root/tests/fuzz/corpus/$target/"* "$corpus/"
  max_len=16384
  [ "$target" = value_text ] && max_len=4096
  echo "== fuzz_$target for ${seconds}s"
  (cd "$build" && "$build/tests/fuzz/fuzz_$target" "$corpus" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -max_len="$max_len" -timeout=10 \
      -jobs=1 -workers=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      >"$build/fuzz_$target.out" 2>&1) || status=$?
  log="$build/fuzz-0.log"
  [ -f "$log" ] && mv "$log" "$build/fuzz_$target.log"
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: " "$build/fuzz_$target.log" | tail -3 || true
  if [ "${status:-0}" -ne 0 ] || grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|deadly signal" "$build/fuzz_$target.log"; then
    echo "fuzz_$target failed; see $build/fuzz_$target.log and $build/artifacts/" >&2
    exit 1
  fi
done
echo "fuzzing passed"

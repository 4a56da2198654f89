#!/usr/bin/env bash
# Builds Brixel (release) and runs the bridge benchmark against socat.
#   scripts/bench.sh [--rounds N] [--only brixel|socat]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_bridge bridge_host
exec "$build/bench/bridge/bench_bridge" "$@"

#!/usr/bin/env bash
# Builds Brixel (release) and runs a benchmark.
#   scripts/bench.sh [--rounds N] [--only brixel|socat] [--socat b2047|plain|both] [--also PATH]
#                    [--contender 'NAME=COMMAND with {pty} {host} {port}'] [--mtu N] [--side-by-side-only]
#                    [--floor] [--small-side-by-side] [--serial-rates] [--memory]
#                                    the bridge against socat (-b2047 by default), at MTU 1500
#                                    unless --mtu says otherwise; --floor adds the least a program
#                                    with the same wire format costs (bench/bridge/floor_loop).
#                                    The last three run only those parts, with the floor:
#                                    small-chunk CPU side by side on one CPU against floor-each,
#                                    the loads of real serial lines, memory while idle
#   scripts/bench.sh rxchar [WRITES [GAP-US]]
#                                    pty write to OnRxChar on the main thread
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "${1:-}" = "rxchar" ]; then
  shift
  cmake --build "$build" --target bench_rxchar
  exec "$build/bench/bench_rxchar" "$@"
fi
cmake --build "$build" --target bench_bridge bridge_host headless_host brixeld floor_loop qtcore_idle
exec "$build/bench/bridge/bench_bridge" "$@"

#!/usr/bin/env bash
# What a bridge waiting for its device costs while entries beside its path come and go, as
# other sessions' terminals do on a server: brixeld waits at by-id/dev -> ../pts/5 in a
# folder of its own, and strace counts its system calls while ROUNDS times an entry is made
# and removed in pts/ and a link in by-id/ beside the path's own.
#   bench/waiting.sh [BRIXELD [ROUNDS]]     (default: build/test/app/brixeld, 1000 rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brixeld=${1:-$root/build/test/app/brixeld}
rounds=${2:-1000}
dir=$(mktemp -d)
bridge="" tracer=""
cleanup() {
  [ -n "$tracer" ] && kill "$tracer" 2>/dev/null || true
  [ -n "$bridge" ] && kill "$bridge" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/by-id" "$dir/pts"
ln -s ../pts/5 "$dir/by-id/dev"
mkfifo "$dir/log" "$dir/trace-log"

HOME=$dir XDG_CONFIG_HOME=$dir "$brixeld" --port "$dir/by-id/dev" --to 127.0.0.1:9 2>"$dir/log" &
bridge=$!
exec 3<"$dir/log"
read -r -t 10 line <&3  # "device not there, waiting for ..."
echo "brixeld: $line" >&2

strace -c -f -p "$bridge" -o "$dir/counts" 2>"$dir/trace-log" &
tracer=$!
exec 4<"$dir/trace-log"
read -r -t 10 line <&4  # "Process N attached with M threads"

for ((i = 0; i < rounds; i++)); do
  : >"$dir/pts/$((6 + i % 8))"
  ln -s ../pts/$((6 + i % 8)) "$dir/by-id/other$((i % 8))"
  rm "$dir/pts/$((6 + i % 8))" "$dir/by-id/other$((i % 8))"
done

kill -INT "$tracer"
wait "$tracer" || true
tracer=""
echo "system calls of the waiting bridge over $rounds rounds:"
grep -E 'calls|----|read|stat|inotify|poll|total' "$dir/counts"

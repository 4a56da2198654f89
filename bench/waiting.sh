#!/usr/bin/env bash
# What a bridge waiting for its device costs while entries beside its path come and go, as
# other sessions' terminals do on a server: brixeld waits at by-id/dev -> ../pts/5 in a
# folder of its own, and strace counts its system calls while ROUNDS times an entry is made
# and removed in pts/ and a link in by-id/ beside the path's own.
#   bench/waiting.sh [--ptys] [BRIXELD [ROUNDS]]   (default: build/test/app/brixeld, 1000 rounds)
# --ptys: the link names a pseudo-terminal of this script's that hangs up, and the script
# makes and closes ROUNDS terminals of its own, which get that number again and again.
# The count ends when the bridge has followed its link to a terminal of the script's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ptys=""
[ "${1:-}" = "--ptys" ] && { ptys=1; shift; }
brixeld=${1:-$root/build/test/app/brixeld}
rounds=${2:-1000}
dir=$(mktemp -d)
bridge="" tracer="" holder=""
cleanup() {
  [ -n "$tracer" ] && kill "$tracer" 2>/dev/null || true
  [ -n "$bridge" ] && kill "$bridge" 2>/dev/null || true
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/by-id" "$dir/pts"
mkfifo "$dir/log" "$dir/trace-log"
if [ -n "$ptys" ]; then
  # Holds the master until told, then hangs the terminal up.
  coproc lost { python3 -c 'import os, sys
m, s = os.openpty(); print(os.ttyname(s), flush=True); os.close(s)
sys.stdin.readline(); os.close(m)'; }
  read -r slave <&"${lost[0]}"
  ln -s "$slave" "$dir/by-id/dev"
else
  ln -s ../pts/5 "$dir/by-id/dev"
fi

HOME=$dir XDG_CONFIG_HOME=$dir "$brixeld" --port "$dir/by-id/dev" --to 127.0.0.1:9 2>"$dir/log" &
bridge=$!
exec 3<"$dir/log"
read -r -t 10 line <&3  # waiting for the device, or the start line
echo "brixeld: $line" >&2
if [ -n "$ptys" ]; then
  echo >&"${lost[1]}"
  read -r -t 10 line <&3  # "device gone, waiting for ..."
  echo "brixeld: $line" >&2
fi

strace -c -f -p "$bridge" -o "$dir/counts" 2>"$dir/trace-log" &
tracer=$!
exec 4<"$dir/trace-log"
read -r -t 10 line <&4  # "Process N attached with M threads"

if [ -n "$ptys" ]; then
  python3 -c 'import os, sys
for _ in range(int(sys.argv[1])):
    m, s = os.openpty(); os.close(s); os.close(m)' "$rounds"
else
  for ((i = 0; i < rounds; i++)); do
    : >"$dir/pts/$((6 + i % 8))"
    ln -s ../pts/$((6 + i % 8)) "$dir/by-id/other$((i % 8))"
    rm "$dir/pts/$((6 + i % 8))" "$dir/by-id/other$((i % 8))"
  done
fi

# The events come in order: once the link re-pointed at a terminal of ours has been
# followed (the bridge says so), all the others before it have been taken. That last
# open is counted too.
coproc marker { python3 -c 'import os, sys
m, s = os.openpty(); print(os.ttyname(s), flush=True); os.close(s)
sys.stdin.readline()'; }
holder=$marker_PID
read -r back <&"${marker[0]}"
ln -s "$back" "$dir/by-id/dev.new"
mv -T "$dir/by-id/dev.new" "$dir/by-id/dev"
read -r -t 30 line <&3
echo "brixeld: $line" >&2
kill -INT "$tracer"
wait "$tracer" || true
tracer=""
echo "system calls of the waiting bridge over $rounds rounds:"
grep -E 'calls|----|read|stat|inotify|poll|open|total' "$dir/counts"

#!/usr/bin/env bash
# completion_test.sh COMPLETION BRIXELD: the bash completion offers brixeld's options as its
# --help lists them, and the values the options take.
set -euo pipefail
completion=$1
program=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
touch "$folder/lab.xml" "$folder/lab.env"

# What the completion offers for the words given, the last one being completed; sorted.
offered() {
  bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _brixeld
                              for word in "${COMPREPLY[@]}"; do echo "$word"; done' bash "$completion" brixeld "$@" | sort
}
failed=0
expect() {
  local want=$1 got
  shift
  got=$(offered "$@" | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "FAILED: brixeld $* offered '$got', expected '$want'"
    failed=1
  fi
}

options=$("$program" --help | grep -oE '^  (-h, )?--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort | tr '\n' ' ')
expect "$options" ""
expect "$options" --
expect "--packing --port " --p
expect "--source-port " --baud 9600 --so
expect "line " --packing l
expect "gap= line nmea " --packing ""
expect "nmea " --packing n
expect "line " --packing = l
expect "110 115200 " --baud 11
expect "auto " --source-port ""
expect "any " --return-from ""
expect "$folder/lab.env $folder/lab.xml " --settings "$folder/lab"
expect "" --to ""
[ "$failed" = 0 ] && echo "ok: the completion offers the $(echo $options | wc -w) options of --help and their values"
exit "$failed"

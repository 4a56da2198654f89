#!/usr/bin/env bash
# options_test.sh PAGE PROGRAM: the page's OPTIONS section lists exactly the options the
# program's --help lists, and man renders the page without a warning.
set -euo pipefail
page=$1
program=$2
# Every option a tag line names, one a line, sorted.
names() { grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]*//' | sort; }
listed=$("$program" --help | grep -E '^  -' | sed -E 's/^  ((-[a-z], )?--[a-z-]+).*/\1/' | names)
# A tag line: indented once, starting with a dash, its paragraph indented further below it.
documented=$(MANWIDTH=200 man -l "$page" | col -bx | sed -n '/^OPTIONS$/,/^[A-Z]/p' |
  awk '/^       -/ { tag = $0; next } tag != "" && /^              [^ ]/ { print tag } { tag = "" }' |
  sed -E 's/^ +//; s/^((-[a-z], )?--[a-z-]+).*/\1/' | names)
if [ "$listed" != "$documented" ]; then
  echo "FAILED: $page's OPTIONS and $(basename "$program") --help differ (< help, > page):"
  diff <(echo "$listed") <(echo "$documented") || true
  exit 1
fi
warnings=$(MANROFFSEQ= man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "FAILED: man warns about $page:"
  echo "$warnings"
  exit 1
fi
echo "ok: $page lists $(echo "$listed" | wc -l) options, as --help does, and renders without a warning"

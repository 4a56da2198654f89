#!/usr/bin/env bash
# version_text_test.sh SCRIPT: the version text scripts/version_header.cmake writes, for a copy
# without .git, a checkout off a tag, at a tag, after it, with changes; and that it leaves the
# header alone while the text stays.
set -euo pipefail
script=$1
source "$(dirname "$0")/checks.sh"
tree="$work/tree"
header="$work/BrixelVersion.h"
mkdir -p "$tree/copy"
echo one >"$tree/file"
git_() { git -C "$tree" -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false "$@" >/dev/null; }
written() {  # written FOLDER: the text the script writes for a source folder
  cmake -DSOURCE="$1" -DVERSION=2.3.4 -DHEADER="$header" -P "$script" >/dev/null
  sed -n 's/^#define BRIXEL_VERSION_TEXT "\(.*\)"$/\1/p' "$header"
}
is() { [ "$(written "$1")" = "$2" ]; }

check "no .git: the plain number" is "$tree" "2.3.4"
git_ init -q
git_ add file
git_ commit -q -m one
check "a checkout without tags: the commit in parentheses" is "$tree" "2.3.4 ($(git -C "$tree" rev-parse --short HEAD))"
git_ tag -a v2.3.4 -m release
check "at a tag: the plain number" is "$tree" "2.3.4"
echo two >"$tree/file"
check "at a tag with changes: the describe, dirty" is "$tree" "2.3.4 (v2.3.4-dirty)"
git_ commit -q -a -m two
check "a commit after the tag: its describe" is "$tree" "2.3.4 (v2.3.4-1-g$(git -C "$tree" rev-parse --short HEAD))"
check "a copy inside a checkout, without .git of its own: the plain number" is "$tree/copy" "2.3.4"

# The same text again keeps the header as it is, so that nothing is compiled again.
before=$(stat -c %y "$header")
written "$tree/copy" >/dev/null
check "the same text leaves the header untouched" test "$(stat -c %y "$header")" = "$before"
checked

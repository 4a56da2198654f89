#!/usr/bin/env bash
# version_test.sh VERSION CHANGELOG: the package's newest changelog entry carries the CMake
# project's version (a Debian revision after it, if any, aside), so a release bumps both.
set -euo pipefail
expected=$1
changelog=$2
entry=$(dpkg-parsechangelog -l "$changelog" -S Version)
upstream=${entry#*:}
upstream=${upstream%-*}
if [ "$upstream" != "$expected" ]; then
  echo "FAILED: $changelog's newest entry is $entry, the CMake project's version is $expected"
  exit 1
fi
echo "ok: $changelog's newest entry is $entry, as the CMake project's version"

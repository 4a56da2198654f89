#!/usr/bin/env bash
# Builds the Debian packages brixeld (the service) and brixel (the window) from this tree, and
# checks them with lintian:
#   scripts/package.sh      .deb, .changes, .buildinfo (and the source package) in build/packages/
# It installs the build dependencies debian/control names (apt-get, with sudo when not root).
# dpkg-buildpackage writes beside the tree it builds, so it builds a copy under build/packages/;
# what an earlier run left there goes first. DEB_BUILD_OPTIONS is passed on (parallel=N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/packages"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# apt talks a line for each step: kept aside, and shown only when something fails.
apt() {
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "apt-get $* failed" >&2
    exit 1
  fi
}
apt update -qq
apt install -y -qq --no-install-recommends dpkg-dev lintian
echo "Installing the build dependencies from debian/control"
apt build-dep -y -qq "$root"

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
copy="$out/brixel-$version"
rm -rf "$out"
mkdir -p "$copy"
# The tree as it is (changes not yet committed too), without builds and git's files.
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
(cd "$copy" && dpkg-buildpackage -us -uc)

changes=$(ls "$out"/brixel_*.changes)
echo "lintian $changes:"
lintian --fail-on error,warning "$changes"
echo "Built in $out:"
(cd "$out" && ls -1 ./*.deb ./*.changes ./*.buildinfo)

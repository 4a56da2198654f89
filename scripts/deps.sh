#!/usr/bin/env bash
# Installs the Debian packages Brixel needs, when missing:
#   scripts/deps.sh           to build, test and install (scripts/test.sh)
#   scripts/deps.sh --run     only to build and run it (scripts/run.sh)
#   scripts/deps.sh --service only to build brixeld alone (-DBRIXEL_GUI=OFF -DBRIXEL_TESTS=OFF)
#   scripts/deps.sh --fuzz    and the fuzzers' compiler;  --bench  and the benchmark's peer
set -euo pipefail
# What building brixeld needs, and no more. Debian 12 has no package of Qt Core's headers alone:
# qt6-base-dev pulls in Qt Gui and Widgets, the platform plugins and the GL and Vulkan headers
# all the same. A server that only runs the bridge needs none of them: it installs the brixeld
# package built elsewhere (scripts/package.sh).
packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libpugixml-dev libserialport-dev
          libsystemd-dev)
case "${1:-}" in
  --service) ;;
  --run) packages+=(fonts-dejavu-core libqt6svg6) ;;
  *) packages+=(fonts-dejavu-core libqt6svg6 libgtest-dev libgmock-dev gettext iproute2 util-linux xvfb xauth desktop-file-utils libxml2-utils inotify-tools man-db
               systemd stress-ng)
     [ "${1:-}" = "--fuzz" ] && packages+=(clang-14 libclang-rt-14-dev)
     [ "${1:-}" = "--bench" ] && packages+=(socat) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  # apt and dpkg talk a line for each step: kept aside, and shown only when something fails.
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"; } \
       >"$log" 2>&1; then
    cat "$log" >&2
    echo "Installing failed: ${missing[*]}" >&2
    exit 1
  fi
fi

#!/usr/bin/env bash
# service_test.sh BUILD SOURCE: brixeld as built and as installed into temporary prefixes, with
# the systemd units that run it. Works for a build with and without the window (BRIXEL_GUI).
set -euo pipefail
build=$1
source=$2
source "$(dirname "$0")/checks.sh"
# What a machine without a display lacks: Qt's Gui and Widgets, X11, xcb, GL, EGL.
display_libraries='lib(Qt6Gui|Qt6Widgets|X11|xcb|GL|EGL)[^ ]*\.so'
without_display() {  # without_display PROGRAM: it loads none of them (those it loads on stdout)
  ldd "$1" | grep -E "$display_libraries" && return 1
  # grep reads all of ldd's output (no -q): under pipefail an ldd cut off by SIGPIPE would fail it.
  ldd "$1" | grep 'libQt6Core\.so' >/dev/null  # a dynamic program that ldd could read
}
with_display() { ldd "$1" | grep -E "$display_libraries" >/dev/null; }

built="$build/app/brixeld"
echo "ldd $built:"
ldd "$built" | sed 's/^/  /'
check "brixeld loads none of Qt's Gui or Widgets, nor X11, xcb, GL, EGL" without_display "$built"
check "nor does it miss a library" bash -c "! ldd '$built' | grep 'not found' >/dev/null"
if [ -x "$build/app/brixel" ]; then
  check "the same look finds them in brixel, the window" with_display "$build/app/brixel"
fi

# Its command line as the process sees it; the cases themselves are the parser's tests.
answers() {  # answers CODE OUT-LINE ERR-LINE ARGS...: the exit code and the first lines of stdout and stderr
  local code=$1 out=$2 err=$3 status=0
  shift 3
  "$built" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ "$status" -eq "$code" ] && [ "$(head -n 1 "$work/out")" = "$out" ] && [ "$(head -n 1 "$work/err")" = "$err" ]
}
version=$(sed -n 's/^#define BRIXEL_VERSION_TEXT "\(.*\)"$/\1/p' "$build/generated/BrixelVersion.h")
check "brixeld --help: the usage on stdout, exit 0" answers 0 "Usage: brixeld [--settings FILE] [OPTION...]" "" --help
check "brixeld --version: exit 0" answers 0 "brixeld $version" "" --version
check "brixeld -platform offscreen: exit 2, no window option taken" answers 2 "" "brixeld: Unknown option 'platform'." -platform offscreen
check "brixeld with a file but no --settings: exit 2" answers 2 "" "brixeld: unexpected argument 'lab.xml'." lab.xml

prefix="$work/usr"
cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$build/install_manifest.txt" "$work/manifest"
program="$prefix/lib/brixel/brixeld"
check "brixeld is a file of its own under lib/brixel" test -f "$program" -a -x "$program" -a ! -L "$program"
check "bin/brixeld is a relative link to it" test "$(readlink "$prefix/bin/brixeld")" = ../lib/brixel/brixeld
check "the installed brixeld loads no display library either" without_display "$program"
if [ ! -x "$build/app/brixel" ]; then
  check "without the window the install is brixeld, its link, the two units, its page and its completion" \
    test "$(grep -c . "$work/manifest")" -eq 6
fi
system_unit="$prefix/lib/systemd/system/brixel@.service"
user_unit="$prefix/share/systemd/user/brixel@.service"
check "the system unit runs brixeld from /etc/brixel/NAME.xml" \
  grep -qxF "ExecStart=\"$program\" --settings /etc/brixel/%i.xml" "$system_unit"
check "the user unit runs it from ~/.config/brixel/NAME.xml" \
  grep -qxF "ExecStart=\"$program\" --settings %h/.config/brixel/%i.xml" "$user_unit"
# brixeld reads NAME.env itself, so that a reload sees what its check saw.
check "neither unit hands options of its own to brixeld" \
  sh -c '! grep -hv "^#" "$1" "$2" | grep -q "EnvironmentFile=\|BRIXEL_OPTIONS"' - "$system_unit" "$user_unit"

# systemd's own check of the installed units. It needs no running systemd; where it cannot
# run at all (a known-good unit fails too), say so instead of failing.
mkdir -m 700 "$work/runtime"
verify() {  # verify [--user] UNIT: quiet and successful, or the messages on stdout
  local out
  out=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze "$@" 2>&1) && [ -z "$out" ] || { echo "$out"; return 1; }
}
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' > "$work/probe.service"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (scripts/deps.sh installs the systemd package)"
elif ! verify verify "$work/probe.service" >/dev/null || ! verify --user verify "$work/probe.service" >/dev/null; then
  echo "SKIPPED: systemd-analyze verify cannot run here:"
  verify verify "$work/probe.service" || true
else
  verifies() {  # verifies DESCRIPTION [--user] UNIT: the check, with systemd's messages on failure
    local what=$1
    shift
    if verify "${@:1:$#-1}" verify "${@: -1}"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
  }
  verifies "systemd-analyze verify passes the system unit" "$system_unit"
  verifies "systemd-analyze --user verify passes the user unit" --user "$user_unit"
  # It also checks that ExecStart names an executable file: quoting and % escapes hold.
  odd="$work/a b%c"
  cmake --install "$build" --prefix "$odd" >/dev/null
  verifies "the units name brixeld under a prefix with a blank and a %" "$odd/lib/systemd/system/brixel@.service"
  cmake -DMANIFEST="$build/install_manifest.txt" -P "$source/scripts/uninstall.cmake" >/dev/null
  # The hardening as systemd rates it (0 safest, 10 none): 1.7 when this was written.
  check "the system unit's exposure stays at 1.7 or lower" \
    systemd-analyze security --offline=true --threshold=17 "$system_unit"
  echo "  $(systemd-analyze security --offline=true "$system_unit" 2>&1 | grep 'Overall exposure')"
fi

# A prefix the units (or the desktop entry) could not quote stops the install before anything is copied.
check "a prefix with a dollar sign is refused" bash -c "! cmake --install '$build' --prefix '$work/odd\$name'"
check "and nothing is copied there" test ! -e "$work/odd\$name"

checked

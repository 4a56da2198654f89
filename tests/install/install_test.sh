#!/usr/bin/env bash
# install_test.sh BUILD SOURCE: installs BUILD (with the window) into temporary prefixes and
# uninstalls again.
set -euo pipefail
build=$1
source=$2
source "$(dirname "$0")/checks.sh"
uninstall() { cmake -DMANIFEST="$1" -P "$source/scripts/uninstall.cmake"; }

prefix="$work/home/.local"
cmake --install "$build" --prefix "$prefix"
cp "$build/install_manifest.txt" "$work/manifest"
program="$prefix/lib/brixel/brixel"

check "the program is a file of its own under lib/brixel" test -f "$program" -a -x "$program" -a ! -L "$program"
check "its folder is the user's to write (the settings live there)" test -w "$prefix/lib/brixel"
check "bin/brixel is a relative link to it" test "$(readlink "$prefix/bin/brixel")" = ../lib/brixel/brixel
check "the link leads to the program" test "$(readlink -f "$prefix/bin/brixel")" = "$(readlink -f "$program")"
check "the program finds every library it needs" bash -c "! ldd '$program' | grep -q 'not found'"
entry="$prefix/share/applications/brixel.desktop"
check "the desktop entry is valid" desktop-file-validate "$entry"
check "it starts the program by its full path" grep -qxF "Exec=\"$program\"" "$entry"
check "it names the icon" grep -qx 'Icon=brixel' "$entry"
icon="$prefix/share/icons/hicolor/scalable/apps/brixel.svg"
check "the icon is well-formed SVG" xmllint --noout "$icon"
check "its root is an svg element" test "$(xmllint --xpath 'local-name(/*)' "$icon")" = svg
system_unit="$prefix/lib/systemd/system/brixel@.service"
user_unit="$prefix/share/systemd/user/brixel@.service"
for unit in "$system_unit" "$user_unit"; do
  for line in Type=notify 'ExecReload=/bin/kill -HUP $MAINPID' Restart=on-failure; do
    check "${unit#$prefix/} has $line" grep -qxF "$line" "$unit"
  done
done
for file in share/man/man1/brixel.1 share/man/man8/brixeld.8 share/bash-completion/completions/brixeld; do
  check "$file is installed" test -s "$prefix/$file"
done
check "the manifest lists the eleven installed files" test "$(grep -c . "$work/manifest")" -eq 11
# brixeld itself, its units, systemd's verify: service_test.sh.

# Started through the link on PATH, the program reads and saves its settings in its own
# folder: it opens Brixel.xml there (seen by inotify), and SIGTERM makes it save and end.
settings="$prefix/lib/brixel/Brixel.xml"
echo '<Configuration><mainfrm><remotehost_Text>10.1.2.3</remotehost_Text></mainfrm></Configuration>' > "$settings"
coproc WATCH { exec inotifywait -e open --timeout 20 "$settings" 2>&1; }
watching=""
while read -r -t 20 line <&"${WATCH[0]}"; do
  [ "$line" = "Watches established." ] && { watching=yes; break; }
done
check "the settings file is watched" test -n "$watching"
(cd "$work" && exec env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" timeout -s KILL 30 "$prefix/bin/brixel") &
started=$!
opened=""
read -r -t 20 opened <&"${WATCH[0]}" || true
check "the program started from bin/ opens lib/brixel/Brixel.xml" test -n "$opened"
kill -TERM "$started" 2>/dev/null || true
status=0
wait "$started" || status=$?
check "SIGTERM ends it with exit code 0" test "$status" -eq 0
check "it saved its settings there" grep -q '<FormVersion>0</FormVersion>' "$settings"
check "and nothing in the folder it was started from" test ! -e "$work/Brixel.xml"

# Settings written by the program stay when it is uninstalled; the rest goes.
uninstall "$work/manifest" | tee "$work/uninstalled"
check "uninstall names the prefix it removed" grep -qxF -- "-- Removed the install under $prefix (11 files)" "$work/uninstalled"
for f in "$program" "$prefix/bin/brixel" "$prefix/lib/brixel/brixeld" "$prefix/bin/brixeld" "$entry" "$icon" "$system_unit" "$user_unit" \
         "$prefix/share/man/man1/brixel.1" "$prefix/share/man/man8/brixeld.8" "$prefix/share/bash-completion/completions/brixeld"; do
  check "uninstall removed ${f#$prefix/}" test ! -e "$f" -a ! -L "$f"
done
check "uninstall kept the settings" test -f "$prefix/lib/brixel/Brixel.xml"
rm "$prefix/lib/brixel/Brixel.xml"
cmake --install "$build" --prefix "$prefix" >/dev/null
uninstall "$build/install_manifest.txt" >/dev/null
check "an empty program folder goes with the program" test ! -e "$prefix/lib/brixel"
check "nothing else is left under the prefix" test -z "$(find "$prefix" -type f -o -type l)"
uninstall "$build/install_manifest.txt" > "$work/uninstalled"
check "a second uninstall says nothing was left there" \
  grep -qxF -- "-- Nothing was left of the install under $prefix" "$work/uninstalled"

# A staged install (DESTDIR, as packagers use) names the final path in the entry.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/brixel >/dev/null
check "a staged install puts the files under DESTDIR" test -x "$work/stage/opt/brixel/lib/brixel/brixel"
check "its entry names the final path" grep -qxF 'Exec="/opt/brixel/lib/brixel/brixel"' \
  "$work/stage/opt/brixel/share/applications/brixel.desktop"
check "and so does its unit" grep -qF 'ExecStart="/opt/brixel/lib/brixel/brixeld" ' \
  "$work/stage/opt/brixel/lib/systemd/system/brixel@.service"
# Its list names the final paths: only with the same DESTDIR does uninstall find the files.
DESTDIR="$work/stage" uninstall "$build/install_manifest.txt" > "$work/uninstalled"
check "a staged uninstall names the staged prefix" \
  grep -qxF -- "-- Removed the install under $work/stage/opt/brixel (11 files)" "$work/uninstalled"
check "and leaves no file in the stage" test -z "$(find "$work/stage" -type f -o -type l)"

checked

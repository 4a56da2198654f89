#!/usr/bin/env bash
# container_test.sh [--list] [CHECK...]: brixel@NAME under a real systemd, in a Debian 12
# container (systemd-nspawn, its own network, nothing sent leaves it). Runs every check, or
# only those named; each prints PASS or FAIL lines, and the exit code is 1 when one failed.
#
# Needs root. Builds the brixeld package (and one at a higher version, for the upgrade) in
# build/container/packages, installs it in the container with dpkg -i, feeds a pseudo-terminal
# there and receives in a network namespace made inside the container; the last checks upgrade,
# remove and purge the package. The container's root, with what the package depends on, is made
# once with debootstrap and kept in $BRIXEL_NSPAWN_ROOT (default
# /var/cache/brixel-nspawn/bookworm); each run boots it with a throwaway overlay, so the root
# stays as made.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
here="$source/tests/service"
root=${BRIXEL_NSPAWN_ROOT:-/var/cache/brixel-nspawn/bookworm}
build="$source/build/container"

# The checks, in the order they run. Each is a function check_NAME that prints its own PASS
# or FAIL lines; a check leaves the container as it found it but for its own instance.
checks=(install start forward restart stop reload_refused reload_env reload_rate two_instances spaced_path refused busy_then_freed
        device_policy exposure hung bad_option port_taken crash_loop upgrade remove purge)
# Checks that fail today for a fault known and being fixed elsewhere: said with the FAIL.
declare -A known_faults=(
)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${checks[@]}"
  exit 0
fi
selected=("$@")
[ ${#selected[@]} -eq 0 ] && selected=("${checks[@]}")
for name in "${selected[@]}"; do
  [[ " ${checks[*]} " == *" $name "* ]] || { echo "No check '$name'; there are: ${checks[*]}" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "container_test.sh needs root (systemd-nspawn, cgroups)" >&2; exit 2; }

passed=0
failed=0
pass() { echo "PASS $current: $*"; passed=$((passed + 1)); }
fail() {
  echo "FAIL $current: $*"
  [ -n "${known_faults[$current]:-}" ] && echo "     ($current: ${known_faults[$current]})"
  failed=$((failed + 1))
}
helpers() { python3 "$here/container_helpers.py" "$@"; }
since() { awk -v a="$(date +%s.%N)" -v b="$1" 'BEGIN { printf "%.2f", a - b }'; }  # since START: seconds
# spawn NAME COMMAND...: COMMAND in the background, its stdout to be read from fd $NAME_fd,
# its PID in $NAME_pid. (Not a coproc: bash closes those once the process has ended.)
spawn() {
  local name=$1 fifo fd
  shift
  fifo=$(mktemp -u "$work/fifo.XXXXXX")
  mkfifo "$fifo"
  "$@" >"$fifo" &
  printf -v "${name}_pid" %s $!
  exec {fd}<"$fifo"
  printf -v "${name}_fd" %s "$fd"
  rm "$fifo"
}
finish() {  # finish NAME: closes its stdout and reaps it; its exit code
  local fd_var="${1}_fd" pid_var="${1}_pid"
  local fd=${!fd_var}
  exec {fd}<&-
  wait "${!pid_var}"
}

# --- the host's part: tools, the build, the cached root ---------------------------------

missing=()
for tool in systemd-nspawn:systemd-container debootstrap:debootstrap nsenter:util-linux python3:python3 \
            dpkg-buildpackage:dpkg-dev dch:devscripts; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
updated=""
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && updated=yes
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The brixeld package alone: the window's package and its build are left out by this profile.
profile=pkg.brixel.nowindow
if ! dpkg-checkbuilddeps -P "$profile" "$source/debian/control" 2>/dev/null; then
  [ -n "$updated" ] || apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq -P "$profile" "$source" >/dev/null
fi

# The package to install, and one at a higher version to upgrade to: the second build reuses
# the first one's build folder (-nc), so only its packaging runs again. Both are made again
# when a file of the tree is newer than the first.
packages="$build/packages"
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
upgrade_version="$version+up1"
arch=$(dpkg --print-architecture)
deb="$packages/brixeld_${version}_$arch.deb"
deb_up="$packages/brixeld_${upgrade_version}_$arch.deb"
if [ ! -f "$deb" ] || [ ! -f "$deb_up" ] ||
   [ -n "$(find "$source" \( -path "$source/build" -o -path "$source/.git" \) -prune -o -newer "$deb" -print -quit)" ]; then
  rm -rf "$packages"
  copy="$packages/brixel-$version"
  mkdir -p "$copy"
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  building=$(date +%s.%N)
  if ! (cd "$copy" && export DEB_BUILD_OPTIONS="noautodbgsym parallel=$(nproc)" && dpkg-buildpackage -us -uc -b -P"$profile" &&
        DEBEMAIL="Brixel tests <tests@localhost>" dch --preserve -v "$upgrade_version" "A build to upgrade to." &&
        dpkg-buildpackage -us -uc -b -nc -P"$profile") >"$packages/build.log" 2>&1; then
    tail -40 "$packages/build.log" >&2
    echo "building the brixeld package failed (its log: $packages/build.log)" >&2
    exit 1
  fi
  echo "built brixeld $version and $upgrade_version as packages in $(since "$building") s"
fi

# What the package depends on, present in the root, since the container has no network.
runtime=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | sort -u | tr '\n' ' ')
# procps: /bin/kill, which the unit's ExecReload runs.
base=(systemd systemd-sysv dbus python3 iproute2 procps)
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [ ! -d "$root" ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "Making the container's root in $root (once; from $mirror)"
  rm -rf "$root.part"
  include=$(IFS=,; echo "${base[*]}")
  for p in $runtime; do include+=",$p"; done
  if ! debootstrap --variant=minbase --include="$include" bookworm "$root.part" "$mirror" >"$root.log" 2>&1; then
    tail -20 "$root.log" >&2
    echo "debootstrap failed (its log: $root.log)" >&2
    exit 1
  fi
  mv "$root.part" "$root"
fi
absent=()
for p in "${base[@]}" $runtime; do
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || absent+=("$p")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "Adding to the container's root: ${absent[*]}"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if ! { chroot "$root" apt-get update -qq && DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq "${absent[@]}"; } \
       >"$root.log" 2>&1; then
    tail -20 "$root.log" >&2
    echo "Adding to the root failed (its log: $root.log)" >&2
    exit 1
  fi
fi
flock -u 9

# --- the container ----------------------------------------------------------------------

work=$(mktemp -d /tmp/brixel-container.XXXXXX)
chmod 755 "$work"
cgroup2=$(awk '$3 == "cgroup2" {print $2; exit}' /proc/self/mounts)
[ -n "$cgroup2" ] || { echo "no cgroup2 hierarchy is mounted (mount | grep cgroup2)" >&2; exit 1; }
cgroup="$cgroup2$(sed -n 's/^0:://p' /proc/self/cgroup)"
cgroup="${cgroup%/}/brixel-nspawn.$$"
nspawn=""
leader=""
cleanup() {
  set +e
  local stopping=$(date +%s.%N)
  if [ -n "$nspawn" ]; then
    # nspawn turns SIGTERM into an orderly shutdown of the container's systemd.
    kill -TERM "$nspawn" 2>/dev/null
    if ! helpers await-exit "$nspawn" 60; then
      echo "the container did not stop within 60 s: killed" >&2
      echo 1 >"$cgroup/cgroup.kill"
      helpers await-exit "$nspawn" 10
    fi
    wait "$nspawn" 2>/dev/null
    echo "container stopped in $(since "$stopping") s"
  fi
  [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} \; 2>/dev/null
  [ -d "$cgroup" ] && echo "could not remove the cgroup $cgroup" >&2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cp "$here/container_helpers.py" "$deb" "$deb_up" "$work/"

boot_started=$(date +%s.%N)
spawn ready python3 "$here/container_helpers.py" ready "$work/notify" 60
read -r -t 10 line <&"$ready_fd" && [ "$line" = listening ] || { echo "no notification socket" >&2; exit 1; }
mkdir "$cgroup"
# In a cgroup of its own in the cgroup2 hierarchy, which it hands to the container. Without
# CAP_BPF and the bpf call the container's systemd would enforce no DevicePolicy, silently.
(
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  exec env NOTIFY_SOCKET="$work/notify" SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet \
    --keep-unit --register=no --private-network --capability=CAP_BPF --system-call-filter=bpf \
    --volatile=overlay --notify-ready=yes --console=read-only --bind="$work:/opt/brixel-test" \
    -D "$root" -b
) >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
# nspawn says READY=1 once the container's systemd has booted, and names its PID.
while read -r -t 60 line <&"$ready_fd"; do
  case "$line" in X_NSPAWN_LEADER_PID=*) leader=${line#*=} ;; esac
done || true
finish ready && booted=yes || booted=""
if [ -z "$booted" ] || [ -z "$leader" ]; then
  echo "the container did not boot; its console:" >&2
  tail -30 "$work/console.log" >&2
  exit 1
fi
echo "container booted in $(since "$boot_started") s (its systemd: PID $leader)"

ct=(nsenter -t "$leader" -m -u -i -n -p -C)
in_ct() { "${ct[@]}" "$@"; }

# The package goes in as an admin puts it in; every check runs the packaged brixeld.
if ! installed=$(in_ct dpkg -i "/opt/brixel-test/${deb##*/}" 2>&1); then
  printf '%s\n' "$installed" >&2
  echo "dpkg -i ${deb##*/} failed in the container" >&2
  exit 1
fi
# The receiver's namespace, inside the container's own network: 10.202.0.2 is only there.
in_ct sh -e -c '
  ip netns add brixel-peer
  ip link add brx0 type veth peer name brx1 netns brixel-peer
  ip addr add 10.202.0.1/24 dev brx0
  ip link set brx0 up
  ip -n brixel-peer addr add 10.202.0.2/24 dev brx1
  ip -n brixel-peer link set brx1 up
  ip -n brixel-peer link set lo up'
target=10.202.0.2

# --- what the checks are made of --------------------------------------------------------

# pty N: /dev/brixel-testN, a pseudo-terminal as a USB adapter's node is (root:dialout 0660),
# fed through $work/ptyN.in; made once. A FAIL and false if it could not be made.
pty() {
  in_ct systemctl is-active --quiet "brixel-test-pty$1" && return 0
  in_ct systemd-run --quiet --unit="brixel-test-pty$1" -p Type=notify \
    python3 /opt/brixel-test/container_helpers.py pty "/dev/brixel-test$1" "/opt/brixel-test/pty$1.in" && return 0
  fail "no pty $1"
  return 1
}
# settings NAME DEVICE PORT: /etc/brixel/NAME.xml, forwarding DEVICE to the receiver's PORT.
settings() {
  cat >"$work/$1.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Configuration>
  <mainfrm>
    <cp_Port>$2</cp_Port>
    <cp_BaudRate>br115200</cp_BaudRate>
    <remotehost_Text>$target</remotehost_Text>
    <RemotePort_Value>$(helpers extended "$3")</RemotePort_Value>
    <asbroadcast_chk_Checked>FALSE</asbroadcast_chk_Checked>
  </mainfrm>
</Configuration>
EOF
  in_ct install -D -m 0644 "/opt/brixel-test/$1.xml" "/etc/brixel/$1.xml"
}
show() { in_ct systemctl show -p "$2" --value "brixel@$1"; }
# last_lines NAME [N]: the unit's latest N messages, for a FAIL's detail.
last_lines() { in_ct journalctl -q -u "brixel@$1" -n "${2:-5}" -o cat --no-pager | sed 's/^/       | /'; }
# fail_showing NAME TEXT [N]: a FAIL with TEXT, and brixel@NAME's latest N messages.
fail_showing() {
  fail "$2"
  last_lines "$1" "${3:-5}"
}
# up NAME N PORT: brixel@NAME enabled and running on pty N towards PORT; a FAIL and false if it
# did not come up.
up() {
  in_ct systemctl is-active --quiet "brixel@$1" && return 0
  pty "$2" || return 1
  settings "$1" "/dev/brixel-test$2" "$3" && in_ct systemctl enable --quiet --now "brixel@$1" && return 0
  fail_showing "$1" "brixel@$1 did not start"
  return 1
}
# journal_line NAME TEXT [SECONDS]: the first message of brixel@NAME's current run (its
# reload checks included) that holds TEXT, as it comes; false when none did within SECONDS.
journal_line() {
  local name=$1 text=$2 seconds=${3:-10} invocation line found=""
  invocation=$(show "$name" InvocationID)
  [ -n "$invocation" ] || return 1
  spawn journal timeout "$seconds" journalctl --root="/proc/$leader/root" -f -q -o cat -n all \
    "_SYSTEMD_INVOCATION_ID=$invocation"
  while read -r line <&"$journal_fd"; do
    if [[ "$line" == *"$text"* ]]; then
      found=$line
      break
    fi
  done
  kill "$journal_pid" 2>/dev/null || true
  finish journal || true
  [ -n "$found" ] && printf '%s\n' "$found"
}
# ended_for_good NAME SINCE CODE TEXT WHAT: brixel@NAME, started at SINCE, failed with exit code
# CODE and a message at priority err holding TEXT, and was not restarted; a PASS or FAIL on WHAT.
ended_for_good() {
  local restarts state code errs
  restarts=$(show "$1" NRestarts)
  state="$(show "$1" ActiveState)/$(show "$1" Result)"
  code=$(show "$1" ExecMainStatus)
  errs=$(in_ct journalctl -q -o cat --since="@$2" -p err -u "brixel@$1" _COMM=brixeld | head -1)
  if [ "$restarts" = 0 ] && [ "$state" = failed/exit-code ] && [ "$code" = "$3" ] && [[ "$errs" == *"$4"* ]]; then
    pass "$5: $state, exit code $code, $restarts restarts; at err: $errs"
  else
    fail_showing "$1" "$5: $state, exit code $code, $restarts restarts; at err: ${errs:-nothing}" 10
  fi
}
# forwards N PORT BYTES [line]: BYTES of random data through pty N arrive at PORT unchanged.
# With line the last byte is a newline, for a bridge packing by line: it holds a line's start.
forwards() {
  local n=$1 port=$2 size=$3 line="" count="nothing"
  if [ "${4:-}" = line ]; then
    { head -c $((size - 1)) /dev/urandom; echo; } >"$work/sent-$port"
  else
    head -c "$size" /dev/urandom >"$work/sent-$port"
  fi
  rm -f "$work/received-$port"
  spawn receiver "${ct[@]}" ip netns exec brixel-peer \
    python3 /opt/brixel-test/container_helpers.py receive "$port" "$size" 30 "/opt/brixel-test/received-$port"
  read -r -t 10 line <&"$receiver_fd" || true
  if [ "$line" = ready ]; then
    timeout 30 dd if="$work/sent-$port" of="$work/pty$n.in" bs=64k status=none || echo "the pty did not take it all; "
    read -r -t 40 count <&"$receiver_fd" || true
  fi
  finish receiver || true
  if [ "$line" != ready ]; then
    echo "the receiver did not start"
    return 1
  fi
  if cmp -s "$work/sent-$port" "$work/received-$port"; then
    echo "$size bytes byte-exact"
    return 0
  fi
  if [ "$count" = "$size" ]; then echo "sent $size bytes, received as many but not the same"; else echo "sent $size bytes, received $count"; fi
  return 1
}

# own NAME...: instances the running check makes for itself, disabled and stopped once it
# ended, however it ended.
own() { owned+=("$@"); }

# --- the checks -------------------------------------------------------------------------

# What dpkg -i put in place: the program behind /usr/bin/brixeld, the units where systemd finds
# them, /etc/brixel owned by the package and empty, and no instance enabled or started.
check_install() {
  local status link program unit exec user_unit etc owner instances
  # Asked before anything loads an instance.
  instances=$(in_ct sh -c "systemctl list-units --all --no-legend --plain 'brixel@*'; find /etc/systemd -name 'brixel@*'")
  status=$(in_ct dpkg-query -W -f='${Status} ${Version}' brixeld)
  link=$(in_ct readlink /usr/bin/brixeld) || link="not a link"
  program=$(in_ct readlink -f /usr/bin/brixeld)
  unit=$(show probe FragmentPath)
  exec=$(show probe ExecStart)
  in_ct test -f /usr/lib/systemd/user/brixel@.service && user_unit=yes || user_unit=no
  etc=$(in_ct ls -A /etc/brixel) || etc="no folder"
  owner=$(in_ct dpkg -S /etc/brixel) || owner="no package"
  if [ "$status" = "install ok installed $version" ] && [ "$link" = ../lib/brixel/brixeld ] &&
     [ "$program" = /usr/lib/brixel/brixeld ] && [ "$unit" = /lib/systemd/system/brixel@.service ] &&
     [[ "$exec" == *"path=/usr/lib/brixel/brixeld "* ]] && [ "$user_unit" = yes ] && [ -z "$etc" ] &&
     [ "$owner" = "brixeld: /etc/brixel" ] && [ -z "$instances" ]; then
    pass "dpkg -i: $status; /usr/bin/brixeld -> $link; brixel@.service from $unit runs $program; the user unit in /usr/lib/systemd/user; /etc/brixel empty, $owner; no instance enabled or loaded; dpkg said: $(printf '%s' "$installed" | tr '\n' '|')"
  else
    fail "dpkg -i: $status; /usr/bin/brixeld -> $link ($program); unit $unit, ExecStart=$exec; user unit: $user_unit; /etc/brixel: ${etc:-empty} ($owner); instances: ${instances:-none}"
  fi
}

check_start() {
  up lab 0 5000 || return
  local state status exe
  state="$(show lab ActiveState)/$(show lab SubState)"
  status=$(show lab StatusText)
  exe=$(in_ct readlink "/proc/$(show lab MainPID)/exe") || exe=unknown
  if [ "$state" = active/running ] && [[ "$status" == forwarding* ]] && [ "$exe" = /usr/lib/brixel/brixeld ]; then
    pass "brixel@lab $state, enabled: $(in_ct systemctl is-enabled brixel@lab), running $exe, STATUS=$status"
  else
    fail_showing lab "brixel@lab $state, running $exe, STATUS=$status"
  fi
}

check_forward() {
  up lab 0 5000 || return
  local result started
  started=$(date +%s.%N)
  if result=$(forwards 0 5000 $((1 << 20))); then
    pass "$result at the receiver in $(since "$started") s"
  else
    fail_showing lab "$result"
  fi
}

check_restart() {
  up restart 1 5001 || return
  local old killed line first="" new="" seen=""
  old=$(show restart MainPID)
  killed=$(date +%s.%N)
  in_ct kill -KILL "$old"
  # The unit's messages since the kill, as they come: a new process speaks, then forwards.
  spawn journal timeout 20 journalctl --root="/proc/$leader/root" -f -q -o short-unix --since="@${killed%.*}" \
    -u brixel@restart
  local deadline=$((SECONDS + 15))
  while [ $SECONDS -lt $deadline ] && read -r -t $((deadline - SECONDS)) line <&"$journal_fd"; do
    # "1730000000.123456 host brixeld[PID]: forwarding ..."
    [[ "$line" =~ ^([0-9.]+)\ [^\ ]+\ brixeld\[([0-9]+)\]:\ (.*) ]] || continue
    [ "${BASH_REMATCH[2]}" = "$old" ] && continue
    seen+="${BASH_REMATCH[3]}"$'\n'
    [ -z "$first" ] && first=${BASH_REMATCH[1]}
    if [[ "${BASH_REMATCH[3]}" == forwarding* ]]; then
      new=${BASH_REMATCH[1]}
      break
    fi
  done
  kill "$journal_pid" 2>/dev/null || true
  finish journal || true
  after() { awk -v a="$1" -v b="$killed" 'BEGIN { printf "%.2f", a - b }'; }
  if [ -z "$new" ]; then
    if [ -n "$first" ]; then
      fail "SIGKILL of main PID $old: a new process $(after "$first") s later, but none forwarded within 15 s; they said:"
      printf '%s' "$seen" | sort | uniq -c | sed 's/^/       |/'
    else
      fail_showing restart "SIGKILL of main PID $old: no new process within 15 s"
    fi
    return
  fi
  local result
  if result=$(forwards 1 5001 65536); then
    pass "SIGKILL of main PID $old: a new one forwarded $(after "$new") s later (RestartSec=$(show restart RestartUSec)), $result"
  else
    fail_showing restart "forwarding again $(after "$new") s after the SIGKILL, but $result"
  fi
}

check_stop() {
  up lab 0 5000 || return
  in_ct systemctl stop brixel@lab
  local state result code
  state=$(show lab ActiveState)
  result=$(show lab Result)
  code=$(show lab ExecMainStatus)
  if [ "$state" = inactive ] && [ "$result" = success ] && [ "$code" = 0 ]; then
    pass "systemctl stop: $state, Result=$result, exit code $code"
  else
    fail_showing lab "systemctl stop: $state, Result=$result, exit code $code"
  fi
}

# A reload of a file the bridge would refuse fails (its ExecReload check), and the bridge
# forwards on as it was; the file put right, a reload succeeds.
check_reload_refused() {
  up lab 0 5000 || return
  local pid rc=0 out refusal result state status rc_good=0
  pid=$(show lab MainPID)
  in_ct cp /etc/brixel/lab.xml /etc/brixel/lab.xml.good
  # A plain number: the window would run this as port 1.
  in_ct sed -i 's|<RemotePort_Value>[^<]*<|<RemotePort_Value>5001<|' /etc/brixel/lab.xml
  out=$(in_ct systemctl reload brixel@lab 2>&1) || rc=$?
  refusal=$(journal_line lab 'RemotePort_Value holds "5001"') || refusal=""
  state="$(show lab ActiveState)/$(show lab SubState)"
  status=$(show lab StatusText)
  result=$(forwards 0 5000 65536) || result="FAILED: $result"
  in_ct mv /etc/brixel/lab.xml.good /etc/brixel/lab.xml
  in_ct systemctl reload brixel@lab || rc_good=$?
  if [ "$rc" -ne 0 ] && [ -n "$refusal" ] && [ "$state" = active/running ] && [ "$(show lab MainPID)" = "$pid" ] &&
     [[ "$status" == forwarding*":5000 from "* ]] && [[ "$result" != FAILED* ]] && [ "$rc_good" -eq 0 ]; then
    pass "systemctl reload exit $rc with a plain number in RemotePort_Value (\"${refusal:0:60}...\"); PID $pid still $state, $result at 5000; put right, reload exit 0"
  else
    fail_showing lab "reload exit $rc (${out//$'\n'/ }), said: ${refusal:-nothing}; $state, PID $pid -> $(show lab MainPID), STATUS=$status, $result; the good file's reload exit $rc_good"
  fi
}

# brixeld reads /etc/brixel/NAME.env itself: a reload takes a changed option as the reload's
# check saw it, and a bad option there fails the reload and leaves the bridge as it runs.
check_reload_env() {
  up lab 0 5000 || return
  local pid rc=0 rc_bad=0 rc_back=0 checked forwarding refusal status status_bad moved kept back
  pid=$(show lab MainPID)
  in_ct sh -c "echo \"BRIXEL_OPTIONS='--to $target:5071'\" >/etc/brixel/lab.env"
  in_ct systemctl reload brixel@lab || rc=$?
  checked=$(journal_line lab "would forward /dev/brixel-test0 at 115200 Bd to $target:5071") || checked=""
  forwarding=$(journal_line lab "forwarding /dev/brixel-test0 at 115200 Bd to $target:5071") || forwarding=""
  status=$(show lab StatusText)
  moved=$(forwards 0 5071 65536) || moved="FAILED: $moved"
  in_ct sh -c "echo 'BRIXEL_OPTIONS=--to $target:5072 --bogus' >/etc/brixel/lab.env"
  in_ct systemctl reload brixel@lab 2>/dev/null || rc_bad=$?
  refusal=$(journal_line lab "BRIXEL_OPTIONS in \"/etc/brixel/lab.env\": Unknown option 'bogus'.") || refusal=""
  status_bad=$(show lab StatusText)
  kept=$(forwards 0 5071 65536) || kept="FAILED: $kept"
  in_ct rm /etc/brixel/lab.env
  in_ct systemctl reload brixel@lab || rc_back=$?
  back=$(forwards 0 5000 65536) || back="FAILED: $back"
  if [ "$rc" -eq 0 ] && [ -n "$checked" ] && [ -n "$forwarding" ] && [[ "$status" == forwarding*:5071* ]] &&
     [[ "$moved" != FAILED* ]] && [ "$rc_bad" -ne 0 ] && [ -n "$refusal" ] && [[ "$status_bad" == forwarding*:5071* ]] &&
     [[ "$kept" != FAILED* ]] && [ "$rc_back" -eq 0 ] && [[ "$back" != FAILED* ]] && [ "$(show lab MainPID)" = "$pid" ]; then
    pass "--to in lab.env: reload exit 0, checked and forwarding at :5071 ($moved); --bogus there: reload exit $rc_bad, \"${refusal:0:70}\", still at :5071 ($kept); the file gone: back at :5000 ($back); PID $pid throughout"
  else
    fail_showing lab "reload exit $rc, check said: ${checked:-nothing}, bridge said: ${forwarding:-nothing}, STATUS=$status, $moved; bad option: reload exit $rc_bad, said: ${refusal:-nothing}, STATUS=$status_bad, $kept; removed: reload exit $rc_back, $back; PID $pid -> $(show lab MainPID)" 8
  fi
}

# Reloads that change the rate while bytes stream in: the rate is set on the open port, so
# nothing in its queues is flushed and no byte is lost.
check_reload_rate() {
  own rate
  up rate 6 5004 || return
  local size=$((16 << 20)) line="" count="nothing" writer reloads=0 failed_reloads=0 rate started
  head -c "$size" /dev/urandom >"$work/sent-5004"
  rm -f "$work/received-5004"
  spawn receiver "${ct[@]}" ip netns exec brixel-peer \
    python3 /opt/brixel-test/container_helpers.py receive 5004 "$size" 60 /opt/brixel-test/received-5004
  read -r -t 10 line <&"$receiver_fd" || true
  [ "$line" = ready ] || { finish receiver || true; fail "the receiver did not start"; return; }
  started=$(date +%s.%N)
  timeout 60 dd if="$work/sent-5004" of="$work/pty6.in" bs=4k status=none &
  writer=$!
  for rate in 57600 115200 57600 115200 57600 115200 57600 115200 57600 115200 \
              57600 115200 57600 115200 57600 115200 57600 115200 57600 115200; do
    in_ct sed -i "s|<cp_BaudRate>[^<]*<|<cp_BaudRate>br$rate<|" /etc/brixel/rate.xml
    in_ct systemctl reload brixel@rate || failed_reloads=$((failed_reloads + 1))
    reloads=$((reloads + 1))
  done
  local reloaded streamed
  reloaded=$(since "$started")
  wait "$writer" || true
  streamed=$(since "$started")
  read -r -t 70 count <&"$receiver_fd" || true
  finish receiver || true
  if cmp -s "$work/sent-5004" "$work/received-5004" && [ "$failed_reloads" -eq 0 ]; then
    pass "$reloads reloads changing the rate in $reloaded s while $size bytes streamed (in $streamed s): all $count received byte-exact"
  else
    fail_showing rate "$reloads reloads ($failed_reloads failed) in $reloaded s while $size bytes streamed (in $streamed s): received $count ($(cmp "$work/sent-5004" "$work/received-5004" 2>&1 | head -1))" 4
  fi
}

# Two bridges on two serial ports feed one receiver's port: each sends from a port the system
# picks (--source-port auto in its environment file), so neither holds the target's port.
check_two_instances() {
  local name n
  own one two
  for n in 2 3; do pty "$n" || return; done
  settings one /dev/brixel-test2 5002 && settings two /dev/brixel-test3 5002
  for name in one two; do
    in_ct sh -c "echo 'BRIXEL_OPTIONS=--source-port auto' >/etc/brixel/$name.env"
  done
  if ! in_ct systemctl enable --quiet --now brixel@one brixel@two; then
    fail_showing one "brixel@one and brixel@two did not both start"
    last_lines two
    return
  fi
  local first second states
  first=$(forwards 2 5002 262144) || first="FAILED: $first"
  second=$(forwards 3 5002 262144) || second="FAILED: $second"
  states="$(show one SubState)/$(show two SubState)"
  if [[ "$first" != FAILED* ]] && [[ "$second" != FAILED* ]] && [ "$states" = running/running ]; then
    pass "brixel@one and brixel@two both running, both to port 5002: $first from one, $second from two"
  else
    fail_showing one "brixel@one and brixel@two ($states) to port 5002: $first; $second"
    last_lines two
  fi
}

# A by-id link whose name holds a space. --write-settings puts it in the settings file and the
# packing in the environment file; the check, the unit's start line and its forwarding all use
# the whole path. Then an admin's systemd-quoted --port in the environment file, in place of
# a settings file whose port is not there, is read whole the same way.
check_spaced_path() {
  own sp
  pty 10 || return
  local by_id="/dev/serial/by-id/usb-Test Device-if00-port0"
  in_ct sh -c 'mkdir -p "${1%/*}" && ln -sfn "$(readlink /dev/brixel-test10)" "$1"' sh "$by_id"
  local expected="$by_id at 115200 Bd to $target:5011 from port 5011, packed by line"
  local out rc=0 stored env checked started="" line result
  out=$(in_ct brixeld --write-settings /etc/brixel/sp.xml --port "$by_id" --baud 115200 --to "$target:5011" --packing line 2>&1) || rc=$?
  in_ct grep -qF "<cp_Port>$by_id</cp_Port>" /etc/brixel/sp.xml && stored=yes || stored=no
  env=$(in_ct grep -v '^#' /etc/brixel/sp.env) || env="none"
  checked=$(in_ct brixeld --check-settings --settings /etc/brixel/sp.xml 2>&1) || checked="FAILED: $checked"
  in_ct systemctl enable --quiet --now brixel@sp && started=yes
  line=$(journal_line sp forwarding) || line=""
  result=$(forwards 10 5011 4096 line) || result="FAILED: $result"
  if [ "$rc" -ne 0 ] || [ "$stored" = no ] || [ "$env" != 'BRIXEL_OPTIONS="--packing line"' ] ||
     [ "$checked" != "would forward $expected" ] || [ -z "$started" ] || [ "$line" != "forwarding $expected" ] ||
     [[ "$result" == FAILED* ]]; then
    fail_showing sp "--write-settings exit $rc ($(printf '%s' "$out" | tr '\n' '|')), the path in sp.xml: $stored, sp.env: $env; check: $checked; started: ${started:-no}, said: ${line:-nothing}; $result"
    in_ct rm -f /etc/brixel/sp.env "$by_id"
    return
  fi
  local written="$out" env_line admin_checked admin_line admin_result
  settings sp /dev/brixel-absent 5011
  # As an admin writes it: the value in "...", the path in '...' inside it.
  env_line="BRIXEL_OPTIONS=\"--port '$by_id' --packing line\""
  in_ct sh -c 'printf "%s\n" "$1" >/etc/brixel/sp.env' sh "$env_line"
  admin_checked=$(in_ct brixeld --check-settings --settings /etc/brixel/sp.xml 2>&1) || admin_checked="FAILED: $admin_checked"
  in_ct systemctl restart brixel@sp || true
  admin_line=$(journal_line sp forwarding) || admin_line=""
  admin_result=$(forwards 10 5011 4096 line) || admin_result="FAILED: $admin_result"
  if [ "$admin_checked" = "would forward $expected (--port overrides cp_Port)" ] && [ "$admin_line" = "forwarding $expected" ] &&
     [[ "$admin_result" != FAILED* ]]; then
    pass "--write-settings: $(printf '%s' "$written" | tr '\n' '|'); the unit said: $line, $result; $env_line over a port not there: check said: $admin_checked; the unit: $admin_line, $admin_result"
  else
    fail_showing sp "$env_line over /dev/brixel-absent: check said: $admin_checked; the unit said: ${admin_line:-nothing}; $admin_result"
  fi
  in_ct rm -f /etc/brixel/sp.env "$by_id"
}

# A device the unit's user may not open: one line that names the unit's group and device
# policy, and the unit waits for it instead of failing.
check_refused() {
  own locked
  pty 4 || return
  in_ct chown root:root /dev/brixel-test4
  in_ct chmod 0600 /dev/brixel-test4
  up locked 4 5003 || return
  local line state status
  line=$(journal_line locked "not allowed to open") || line=""
  state="$(show locked ActiveState)/$(show locked SubState)"
  status=$(show locked StatusText)
  local expected="not allowed to open /dev/brixel-test4, waiting for it (EACCES: Permission denied); the unit's user needs the device's group"
  if [[ "$line" == "$expected"*SupplementaryGroups=*DeviceAllow=* ]] && [ "$state" = active/running ] &&
     [ "$status" = "waiting for /dev/brixel-test4" ]; then
    pass "root:root 0600: $state, STATUS=$status, said: $line"
  else
    fail_showing locked "root:root 0600: $state, STATUS=$status, said: ${line:-nothing}"
  fi
}

# A port held by another program when the unit starts is waited for, without a restart, and
# forwarded once that program lets it go.
check_busy_then_freed() {
  own busy
  pty 5 || return
  local hold='import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
signal.pause()'
  in_ct systemd-run --quiet --unit=brixel-test-holder python3 -c "$hold" /dev/brixel-test5
  up busy 5 5004 || { in_ct systemctl stop brixel-test-holder; return; }
  local line state status restarts
  line=$(journal_line busy "is held by another program") || line=""
  state="$(show busy ActiveState)/$(show busy SubState)"
  status=$(show busy StatusText)
  in_ct systemctl stop brixel-test-holder
  local back result
  back=$(journal_line busy "device back") || back=""
  restarts=$(show busy NRestarts)
  if [ -n "$line" ] && [ "$state" = active/running ] && [ "$status" = "waiting for /dev/brixel-test5" ] &&
     [ -n "$back" ] && [ "$restarts" = 0 ] && result=$(forwards 5 5004 65536); then
    pass "held: $state, STATUS=$status, said: $line; let go: $back, $result, restarts $restarts"
  else
    fail_showing busy "held: $state, STATUS=$status, said: ${line:-nothing}; let go: ${back:-nothing}, ${result:-}, restarts $restarts"
  fi
}

# The unit's own DevicePolicy and DeviceAllow lines, in a transient service: the pty opens, a
# device they do not list is refused. Shows that this container enforces them at all.
check_device_policy() {
  pty 0 || return
  local unit properties=() out
  unit=$(show lab FragmentPath)
  while read -r line; do properties+=(-p "$line"); done < <(in_ct grep -E '^Device(Policy|Allow)=' "$unit")
  local probe='import os, sys
for path in sys.argv[1:]:
    try:
        os.close(os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)); print(path, "opened")
    except OSError as e:
        print(path, os.strerror(e.errno))'
  out=$(in_ct systemd-run --quiet --wait --pipe "${properties[@]}" python3 -c "$probe" /dev/brixel-test0 /dev/net/tun)
  local free
  free=$(in_ct systemd-run --quiet --wait --pipe python3 -c "$probe" /dev/net/tun)
  if [ "$out" = $'/dev/brixel-test0 opened\n/dev/net/tun Operation not permitted' ] && [ "$free" = "/dev/net/tun opened" ]; then
    pass "under the unit's $((${#properties[@]} / 2)) device lines /dev/brixel-test0 opens and /dev/net/tun is refused (it opens without them)"
  else
    fail "with the unit's device lines: ${out//$'\n'/; }; without: $free"
  fi
}

# systemd's rating of the unit's hardening (0 safest, 10 none), as this systemd loads it.
check_exposure() {
  local rating
  rating=$(in_ct systemd-analyze security --no-pager brixel@lab.service | sed -n 's/.*Overall exposure level for [^:]*: //p')
  if in_ct systemd-analyze security --threshold=17 brixel@lab.service >/dev/null; then
    pass "exposure $rating (at most 1.7)"
  else
    fail "exposure $rating, above 1.7"
  fi
}

# A bridge stopped dead (SIGSTOP) sends no keep-alive: systemd ends it at WatchdogSec and starts
# it again after RestartSec, and it forwards within WatchdogSec + RestartSec + 5 s. The split
# is read off the journal: systemd's watchdog line, the new process's first line, its forwarding.
check_hung() {
  own hung
  up hung 6 5006 || return
  local old stopped watchdog restart line killed_at="" first="" new="" limit
  old=$(show hung MainPID)
  watchdog=$(( $(show hung WatchdogUSec | sed 's/s$//') ))
  restart=$(( $(show hung RestartUSec | sed 's/s$//') ))
  limit=$((watchdog + restart + 5))
  spawn journal timeout $((limit + 5)) journalctl --root="/proc/$leader/root" -f -q -o short-unix -n 0 -u brixel@hung
  stopped=$(date +%s.%N)
  in_ct kill -STOP "$old"
  local deadline=$((SECONDS + limit + 5))
  while [ $SECONDS -lt $deadline ] && read -r -t $((deadline - SECONDS)) line <&"$journal_fd"; do
    [[ "$line" =~ ^([0-9.]+)\ [^\ ]+\ ([^:]+):\ (.*) ]] || continue
    case "${BASH_REMATCH[2]}" in
      systemd*) [[ "${BASH_REMATCH[3]}" == *"Watchdog timeout"* ]] && [ -z "$killed_at" ] && killed_at=${BASH_REMATCH[1]} ;;
      brixeld\[$old\]) ;;
      brixeld*)
        [ -z "$first" ] && first=${BASH_REMATCH[1]}
        if [[ "${BASH_REMATCH[3]}" == forwarding* ]]; then new=${BASH_REMATCH[1]}; break; fi ;;
    esac
  done
  kill "$journal_pid" 2>/dev/null || true
  finish journal || true
  after() { awk -v a="$1" -v b="$stopped" 'BEGIN { printf "%.2f", a - b }'; }
  local result=""
  if [ -n "$new" ] && result=$(forwards 6 5006 65536) &&
     awk -v a="$(after "$new")" -v l="$limit" 'BEGIN { exit !(a <= l) }'; then
    pass "SIGSTOP of PID $old: watchdog kill after $(after "${killed_at:-$stopped}") s, a new process $(after "$first") s, forwarding $(after "$new") s (limit $limit s = WatchdogSec ${watchdog} + RestartSec ${restart} + 5), $result"
  else
    fail_showing hung "SIGSTOP of PID $old: watchdog kill ${killed_at:+after $(after "$killed_at") s}, new process ${first:+after $(after "$first") s}, forwarding ${new:+after $(after "$new") s} (limit $limit s) ${result}" 10
  fi
}

# An option brixeld does not know, in the environment file: exit code 2 at priority err, and
# no restart. Counted over a minute: restarts and the unit's journal lines.
check_bad_option() {
  pty 7 || return
  settings badopt /dev/brixel-test7 5007
  in_ct sh -c "echo 'BRIXEL_OPTIONS=--no-such-option' >/etc/brixel/badopt.env"
  local since
  since=$(in_ct date +%s)
  in_ct systemctl start brixel@badopt 2>/dev/null || true
  # The minute, as the unit's journal lines come (none are awaited: it is a count).
  local lines
  lines=$(timeout 60 journalctl --root="/proc/$leader/root" -f -q -o cat --since="@$since" -u brixel@badopt | wc -l) || true
  ended_for_good badopt "$since" 2 "no-such-option" "--no-such-option ($lines journal lines in 60 s)"
  in_ct rm -f /etc/brixel/badopt.env
  in_ct systemctl reset-failed brixel@badopt 2>/dev/null || true
}

# The UDP port held by another program, without --source-port auto: exit code 78 with the
# hint, not restarted.
check_port_taken() {
  pty 8 || return
  in_ct systemd-run --quiet --unit=brixel-test-udp python3 -c 'import socket, signal
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 5008)); signal.pause()'
  settings taken /dev/brixel-test8 5008
  local since
  since=$(in_ct date +%s)
  in_ct systemctl start brixel@taken 2>/dev/null || true
  ended_for_good taken "$since" 78 "--source-port auto" "UDP port 5008 held"
  in_ct systemctl stop brixel-test-udp
  in_ct systemctl reset-failed brixel@taken 2>/dev/null || true
}

# A bridge that crashes at every start ends "failed" within a minute (StartLimitBurst= in
# StartLimitIntervalSec=), instead of restarting for good. The crash: the main process killed
# by SIGSEGV each time it is up.
check_crash_loop() {
  up crash 9 5009 || return
  local started line pid killed="" kills=0 ended=""
  started=$(date +%s.%N)
  spawn journal timeout 70 journalctl --root="/proc/$leader/root" -f -q -o short-unix -n 0 -u brixel@crash
  in_ct kill -SEGV "$(show crash MainPID)" && kills=1
  killed=$(show crash MainPID)
  # Each new process is killed once it forwards; the start limit ends the loop.
  while read -r -t 65 line <&"$journal_fd"; do
    [[ "$line" =~ ^[0-9.]+\ [^\ ]+\ ([^:]+):\ (.*) ]] || continue
    local who=${BASH_REMATCH[1]} said=${BASH_REMATCH[2]}
    if [[ "$said" == *"Start request repeated too quickly"* ]]; then ended=$(since "$started"); break; fi
    if [[ "$who" =~ ^brixeld\[([0-9]+)\]$ ]] && [[ "$said" == forwarding* ]]; then
      pid=${BASH_REMATCH[1]}
      [ "$pid" = "$killed" ] && continue
      in_ct kill -SEGV "$pid" && kills=$((kills + 1))
      killed=$pid
    fi
  done
  kill "$journal_pid" 2>/dev/null || true
  finish journal || true
  local state restarts
  state="$(show crash ActiveState)/$(show crash Result)"
  restarts=$(show crash NRestarts)
  if [ -n "$ended" ] && [ "${state%%/*}" = failed ] && awk -v a="$ended" 'BEGIN { exit !(a < 60) }'; then
    pass "$kills SIGSEGVs: start refused and $state after $ended s, $restarts restarts (StartLimitBurst=$(show crash StartLimitBurst) in $(show crash StartLimitIntervalUSec))"
  else
    fail_showing crash "$kills SIGSEGVs over 60 s: $state, $restarts restarts" 10
  fi
  in_ct systemctl reset-failed brixel@crash 2>/dev/null || true
  in_ct systemctl disable --quiet brixel@crash 2>/dev/null || true
}

# The package upgraded under a running bridge: the new package's postinst restarts it (a new main
# process, forwarding again) and leaves an instance that was stopped as it was.
check_upgrade() {
  up lab 0 5000 || return
  own idle
  settings idle /dev/brixel-test9 5009
  in_ct systemctl enable --quiet brixel@idle
  local old new out rc=0 status line result idle exe
  old=$(show lab MainPID)
  out=$(in_ct dpkg -i "/opt/brixel-test/${deb_up##*/}" 2>&1) || rc=$?
  status=$(in_ct dpkg-query -W -f='${Status} ${Version}' brixeld)
  new=$(show lab MainPID)
  line=$(journal_line lab forwarding) || line=""
  exe=$(in_ct readlink "/proc/$new/exe") || exe=unknown
  result=$(forwards 0 5000 65536) || result="FAILED: $result"
  idle="$(show idle ActiveState)/$(show idle UnitFileState)"
  if [ "$rc" -eq 0 ] && [ "$status" = "install ok installed $upgrade_version" ] && [ "$new" != "$old" ] &&
     [ "$new" != 0 ] && [ "$(show lab ActiveState)" = active ] && [ -n "$line" ] && [ "$exe" = /usr/lib/brixel/brixeld ] &&
     [[ "$result" != FAILED* ]] && [ "$idle" = inactive/enabled ]; then
    pass "$version -> $status: brixel@lab PID $old -> $new, active, said: $line; $result; brixel@idle (stopped) still $idle; dpkg said: $(printf '%s' "$out" | tr '\n' '|')"
  else
    fail_showing lab "dpkg -i exit $rc ($(printf '%s' "$out" | tr '\n' '|')): $status; brixel@lab PID $old -> $new, $(show lab ActiveState), said: ${line:-nothing}, running $exe; $result; brixel@idle $idle" 8
  fi
}

# dpkg -r: the running bridges stop with the program, and the settings stay.
check_remove() {
  up lab 0 5000 || return
  in_ct sh -c "echo 'BRIXEL_OPTIONS=--source-port auto' >/etc/brixel/lab.env"
  local pid out rc=0 status active alive=no program=gone kept=no
  pid=$(show lab MainPID)
  out=$(in_ct dpkg -r brixeld 2>&1) || rc=$?
  status=$(in_ct dpkg-query -W -f='${Status}' brixeld)
  active=$(in_ct systemctl list-units --no-legend --plain --state=active,activating,reloading,deactivating 'brixel@*')
  in_ct kill -0 "$pid" 2>/dev/null && alive=yes
  in_ct test -e /usr/lib/brixel/brixeld && program=present
  in_ct cmp -s /opt/brixel-test/lab.xml /etc/brixel/lab.xml && in_ct test -s /etc/brixel/lab.env && kept=yes
  if [ "$rc" -eq 0 ] && [ "$status" = "deinstall ok config-files" ] && [ -z "$active" ] && [ "$alive" = no ] &&
     [ "$program" = gone ] && [ "$kept" = yes ]; then
    pass "dpkg -r: $status; brixel@lab (PID $pid) stopped, no instance active, the program gone; /etc/brixel holds $(in_ct ls /etc/brixel | tr '\n' ' ')unchanged; dpkg said: $(printf '%s' "$out" | tr '\n' '|')"
  else
    fail "dpkg -r exit $rc ($(printf '%s' "$out" | tr '\n' '|')): $status; PID $pid alive: $alive; active: ${active:-none}; program $program; lab.xml and lab.env kept: $kept"
  fi
}

# dpkg -P: the package is gone, and what the admin wrote in /etc/brixel stays as it was.
check_purge() {
  settings kept /dev/brixel-test0 5010
  local before after out rc=0 status active
  before=$(in_ct sh -c 'cd /etc/brixel && sha256sum -- *')
  out=$(in_ct dpkg -P brixeld 2>&1) || rc=$?
  status=$(in_ct dpkg-query -W -f='${Status}' brixeld 2>/dev/null) || status="unknown to dpkg"
  active=$(in_ct systemctl list-units --no-legend --plain --state=active,activating,reloading,deactivating 'brixel@*')
  after=$(in_ct sh -c 'cd /etc/brixel && sha256sum -- *') || after="no /etc/brixel"
  if [ "$rc" -eq 0 ] && [[ "$status" == "unknown to dpkg" || "$status" == *not-installed ]] && [ -z "$active" ] &&
     [ "$after" = "$before" ]; then
    pass "dpkg -P: brixeld $status; /etc/brixel holds $(in_ct ls /etc/brixel | tr '\n' ' ')unchanged; dpkg said: $(printf '%s' "$out" | tr '\n' '|')"
  else
    fail "dpkg -P exit $rc ($(printf '%s' "$out" | tr '\n' '|')): $status; active: ${active:-none}; /etc/brixel before: ${before//$'\n'/, }; after: ${after//$'\n'/, }"
  fi
}

for current in "${selected[@]}"; do
  owned=()
  "check_$current" || fail "the check itself stopped (exit code $?)"
  for name in "${owned[@]}"; do in_ct systemctl disable --quiet --now "brixel@$name" || true; done
done
echo "container: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

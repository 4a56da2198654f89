#!/usr/bin/env bash
# container_test.sh [--list] [CHECK...]: brixel@NAME under a real systemd, in a Debian 12
# container (systemd-nspawn, its own network, nothing sent leaves it). Runs every check, or
# only those named; each prints PASS or FAIL lines, and the exit code is 1 when one failed.
#
# Needs root. Builds brixeld (Release, without the window) in build/container, installs it
# into the container with its units, feeds a pseudo-terminal there and receives in a network
# namespace made inside the container. The container's root is made once with debootstrap
# and kept in $BRIXEL_NSPAWN_ROOT (default /var/cache/brixel-nspawn/bookworm); each run boots
# it with a throwaway overlay, so the root stays as made.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
here="$source/tests/service"
root=${BRIXEL_NSPAWN_ROOT:-/var/cache/brixel-nspawn/bookworm}
build="$source/build/container"

# The checks, in the order they run. Each is a function check_NAME that prints its own PASS
# or FAIL lines; a check leaves the container as it found it but for its own instance.
checks=(start forward restart stop reload_refused reload_env reload_rate two_instances refused busy_then_freed
        device_policy exposure hung bad_option port_taken crash_loop)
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
for tool in systemd-nspawn:systemd-container debootstrap:debootstrap nsenter:util-linux python3:python3; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
"$source/scripts/deps.sh" --service
mkdir -p "$build"
if ! { cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIXEL_GUI=OFF -DBRIXEL_TESTS=OFF \
         -DBRIXEL_WERROR="${BRIXEL_WERROR:-OFF}" && cmake --build "$build" --target brixeld; } >"$build/build.log" 2>&1; then
  tail -40 "$build/build.log" >&2
  echo "building brixeld failed" >&2
  exit 1
fi

# What brixeld loads, as Debian packages: the container has the host's release, so the same
# packages give the same libraries.
runtime=$(ldd "$build/app/brixeld" | awk '/=> \// {print $3}' | while read -r lib; do
  dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")"
done | cut -d: -f1 | sort -u | tr '\n' ' ')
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

DESTDIR="$work/stage" cmake --install "$build" --prefix /usr/local >/dev/null
cp "$here/container_helpers.py" "$work/"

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

in_ct cp -a /opt/brixel-test/stage/usr/local/. /usr/local/
in_ct systemctl daemon-reload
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
# fed through $work/ptyN.in; made once.
pty() {
  in_ct systemctl is-active --quiet "brixel-test-pty$1" && return 0
  in_ct systemd-run --quiet --unit="brixel-test-pty$1" -p Type=notify \
    python3 /opt/brixel-test/container_helpers.py pty "/dev/brixel-test$1" "/opt/brixel-test/pty$1.in"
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
# up NAME N PORT: brixel@NAME enabled and running on pty N towards PORT; false if it did not come up.
up() {
  in_ct systemctl is-active --quiet "brixel@$1" && return 0
  pty "$2" && settings "$1" "/dev/brixel-test$2" "$3" && in_ct systemctl enable --quiet --now "brixel@$1"
}
show() { in_ct systemctl show -p "$2" --value "brixel@$1"; }
# last_lines NAME: the unit's latest messages, for a FAIL's detail.
last_lines() { in_ct journalctl -q -u "brixel@$1" -n "${2:-5}" -o cat --no-pager | sed 's/^/       | /'; }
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
# forwards N PORT BYTES: BYTES of random data through pty N arrive at PORT unchanged.
forwards() {
  local n=$1 port=$2 size=$3 line="" count="nothing"
  head -c "$size" /dev/urandom >"$work/sent-$port"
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

# --- the checks -------------------------------------------------------------------------

check_start() {
  if ! up lab 0 5000; then
    fail "systemctl enable --now brixel@lab failed"
    last_lines lab
    return
  fi
  local state status
  state="$(show lab ActiveState)/$(show lab SubState)"
  status=$(show lab StatusText)
  if [ "$state" = active/running ] && [[ "$status" == forwarding* ]]; then
    pass "brixel@lab $state, enabled: $(in_ct systemctl is-enabled brixel@lab), STATUS=$status"
  else
    fail "brixel@lab $state, STATUS=$status"
    last_lines lab
  fi
}

check_forward() {
  up lab 0 5000 || { fail "brixel@lab did not start"; last_lines lab; return; }
  local result started
  started=$(date +%s.%N)
  if result=$(forwards 0 5000 $((1 << 20))); then
    pass "$result at the receiver in $(since "$started") s"
  else
    fail "$result"
    last_lines lab
  fi
}

check_restart() {
  up restart 1 5001 || { fail "brixel@restart did not start"; last_lines restart; return; }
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
      fail "SIGKILL of main PID $old: no new process within 15 s"
      last_lines restart
    fi
    return
  fi
  local result
  if result=$(forwards 1 5001 65536); then
    pass "SIGKILL of main PID $old: a new one forwarded $(after "$new") s later (RestartSec=$(show restart RestartUSec)), $result"
  else
    fail "forwarding again $(after "$new") s after the SIGKILL, but $result"
    last_lines restart
  fi
}

check_stop() {
  up lab 0 5000 || { fail "brixel@lab did not start"; last_lines lab; return; }
  in_ct systemctl stop brixel@lab
  local state result code
  state=$(show lab ActiveState)
  result=$(show lab Result)
  code=$(show lab ExecMainStatus)
  if [ "$state" = inactive ] && [ "$result" = success ] && [ "$code" = 0 ]; then
    pass "systemctl stop: $state, Result=$result, exit code $code"
  else
    fail "systemctl stop: $state, Result=$result, exit code $code"
    last_lines lab
  fi
}

# A reload of a file the bridge would refuse fails (its ExecReload check), and the bridge
# forwards on as it was; the file put right, a reload succeeds.
check_reload_refused() {
  up lab 0 5000 || { fail "brixel@lab did not start"; last_lines lab; return; }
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
     [[ "$status" == forwarding*:5000 ]] && [[ "$result" != FAILED* ]] && [ "$rc_good" -eq 0 ]; then
    pass "systemctl reload exit $rc with a plain number in RemotePort_Value (\"${refusal:0:60}...\"); PID $pid still $state, $result at 5000; put right, reload exit 0"
  else
    fail "reload exit $rc (${out//$'\n'/ }), said: ${refusal:-nothing}; $state, PID $pid -> $(show lab MainPID), STATUS=$status, $result; the good file's reload exit $rc_good"
    last_lines lab
  fi
}

# brixeld reads /etc/brixel/NAME.env itself: a reload takes a changed option as the reload's
# check saw it, and a bad option there fails the reload and leaves the bridge as it runs.
check_reload_env() {
  up lab 0 5000 || { fail "brixel@lab did not start"; last_lines lab; return; }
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
    fail "reload exit $rc, check said: ${checked:-nothing}, bridge said: ${forwarding:-nothing}, STATUS=$status, $moved; bad option: reload exit $rc_bad, said: ${refusal:-nothing}, STATUS=$status_bad, $kept; removed: reload exit $rc_back, $back; PID $pid -> $(show lab MainPID)"
    last_lines lab 8
  fi
}

# Reloads that change the rate while bytes stream in: the rate is set on the open port, so
# nothing in its queues is flushed and no byte is lost.
check_reload_rate() {
  up rate 6 5004 || { fail "brixel@rate did not start"; last_lines rate; return; }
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
    fail "$reloads reloads ($failed_reloads failed) in $reloaded s while $size bytes streamed (in $streamed s): received $count ($(cmp "$work/sent-5004" "$work/received-5004" 2>&1 | head -1))"
    last_lines rate 4
  fi
  in_ct systemctl disable --quiet --now brixel@rate
}

# Two bridges on two serial ports feed one receiver's port: each sends from a port the system
# picks (--source-port auto in its environment file), so neither holds the target's port.
check_two_instances() {
  local name n
  for n in 2 3; do pty "$n" || { fail "no pty $n"; return; }; done
  settings one /dev/brixel-test2 5002 && settings two /dev/brixel-test3 5002
  for name in one two; do
    in_ct sh -c "echo 'BRIXEL_OPTIONS=--source-port auto' >/etc/brixel/$name.env"
  done
  if ! in_ct systemctl enable --quiet --now brixel@one brixel@two; then
    fail "brixel@one and brixel@two did not both start"
    last_lines one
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
    fail "brixel@one and brixel@two ($states) to port 5002: $first; $second"
    last_lines one
    last_lines two
  fi
  in_ct systemctl disable --quiet --now brixel@one brixel@two
}

# A device the unit's user may not open: one line that names the unit's group and device
# policy, and the unit waits for it instead of failing.
check_refused() {
  pty 4 || { fail "no pty"; return; }
  in_ct chown root:root /dev/brixel-test4
  in_ct chmod 0600 /dev/brixel-test4
  settings locked /dev/brixel-test4 5003
  if ! in_ct systemctl enable --quiet --now brixel@locked; then
    fail "brixel@locked did not start"
    last_lines locked
    return
  fi
  local line state status
  line=$(journal_line locked "not allowed to open") || line=""
  state="$(show locked ActiveState)/$(show locked SubState)"
  status=$(show locked StatusText)
  local expected="not allowed to open /dev/brixel-test4, waiting for it (EACCES: Permission denied); the unit's user needs the device's group"
  if [[ "$line" == "$expected"*SupplementaryGroups=*DeviceAllow=* ]] && [ "$state" = active/running ] &&
     [ "$status" = "waiting for /dev/brixel-test4" ]; then
    pass "root:root 0600: $state, STATUS=$status, said: $line"
  else
    fail "root:root 0600: $state, STATUS=$status, said: ${line:-nothing}"
    last_lines locked
  fi
  in_ct systemctl disable --quiet --now brixel@locked
}

# A port held by another program when the unit starts is waited for, without a restart, and
# forwarded once that program lets it go.
check_busy_then_freed() {
  pty 5 || { fail "no pty"; return; }
  local hold='import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.flock(fd, fcntl.LOCK_EX)
signal.pause()'
  in_ct systemd-run --quiet --unit=brixel-test-holder python3 -c "$hold" /dev/brixel-test5
  settings busy /dev/brixel-test5 5004
  if ! in_ct systemctl enable --quiet --now brixel@busy; then
    fail "brixel@busy did not start"; last_lines busy; in_ct systemctl stop brixel-test-holder; return
  fi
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
    fail "held: $state, STATUS=$status, said: ${line:-nothing}; let go: ${back:-nothing}, ${result:-}, restarts $restarts"
    last_lines busy
  fi
  in_ct systemctl disable --quiet --now brixel@busy
}

# The unit's own DevicePolicy and DeviceAllow lines, in a transient service: the pty opens, a
# device they do not list is refused. Shows that this container enforces them at all.
check_device_policy() {
  pty 0 || { fail "no pty"; return; }
  local unit=/usr/local/lib/systemd/system/brixel@.service properties=() out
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
  up hung 6 5006 || { fail "brixel@hung did not start"; last_lines hung; return; }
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
    fail "SIGSTOP of PID $old: watchdog kill ${killed_at:+after $(after "$killed_at") s}, new process ${first:+after $(after "$first") s}, forwarding ${new:+after $(after "$new") s} (limit $limit s) ${result}"
    last_lines hung 10
  fi
  in_ct systemctl disable --quiet --now brixel@hung
}

# An option brixeld does not know, in the environment file: exit code 2 at priority err, and
# no restart. Counted over a minute: restarts and the unit's journal lines.
check_bad_option() {
  pty 7 || { fail "no pty"; return; }
  settings badopt /dev/brixel-test7 5007
  in_ct sh -c "echo 'BRIXEL_OPTIONS=--no-such-option' >/etc/brixel/badopt.env"
  local since
  since=$(in_ct date +%s)
  in_ct systemctl start brixel@badopt 2>/dev/null || true
  # The minute, as the unit's journal lines come (none are awaited: it is a count).
  local lines
  lines=$(timeout 60 journalctl --root="/proc/$leader/root" -f -q -o cat --since="@$since" -u brixel@badopt | wc -l) || true
  local restarts state code errs
  restarts=$(show badopt NRestarts)
  state="$(show badopt ActiveState)/$(show badopt Result)"
  code=$(show badopt ExecMainStatus)
  errs=$(in_ct journalctl -q -o cat --since="@$since" -p err -u brixel@badopt _COMM=brixeld | head -1)
  if [ "$restarts" = 0 ] && [ "$state" = failed/exit-code ] && [ "$code" = 2 ] && [[ "$errs" == *"no-such-option"* ]]; then
    pass "--no-such-option: $state, exit code $code, $restarts restarts and $lines journal lines in 60 s; at err: $errs"
  else
    fail "--no-such-option: $state, exit code $code, $restarts restarts, $lines journal lines in 60 s; at err: ${errs:-nothing}"
    last_lines badopt 10
  fi
  in_ct rm -f /etc/brixel/badopt.env
  in_ct systemctl reset-failed brixel@badopt 2>/dev/null || true
}

# The UDP port held by another program, without --source-port auto: exit code 78 with the
# hint, not restarted.
check_port_taken() {
  pty 8 || { fail "no pty"; return; }
  in_ct systemd-run --quiet --unit=brixel-test-udp python3 -c 'import socket, signal
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 5008)); signal.pause()'
  settings taken /dev/brixel-test8 5008
  local since
  since=$(in_ct date +%s)
  in_ct systemctl start brixel@taken 2>/dev/null || true
  local restarts state code errs
  restarts=$(show taken NRestarts)
  state="$(show taken ActiveState)/$(show taken Result)"
  code=$(show taken ExecMainStatus)
  errs=$(in_ct journalctl -q -o cat --since="@$since" -p err -u brixel@taken _COMM=brixeld | head -1)
  if [ "$restarts" = 0 ] && [ "$state" = failed/exit-code ] && [ "$code" = 78 ] && [[ "$errs" == *"--source-port auto"* ]]; then
    pass "UDP port 5008 held: $state, exit code $code, $restarts restarts; at err: ${errs:0:120}..."
  else
    fail "UDP port 5008 held: $state, exit code $code, $restarts restarts; at err: ${errs:-nothing}"
    last_lines taken 10
  fi
  in_ct systemctl stop brixel-test-udp
  in_ct systemctl reset-failed brixel@taken 2>/dev/null || true
}

# A bridge that crashes at every start ends "failed" within a minute (StartLimitBurst= in
# StartLimitIntervalSec=), instead of restarting for good. The crash: the main process killed
# by SIGSEGV each time it is up.
check_crash_loop() {
  up crash 9 5009 || { fail "brixel@crash did not start"; last_lines crash; return; }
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
    fail "$kills SIGSEGVs over 60 s: $state, $restarts restarts"
    last_lines crash 10
  fi
  in_ct systemctl reset-failed brixel@crash 2>/dev/null || true
  in_ct systemctl disable --quiet brixel@crash 2>/dev/null || true
}

for current in "${selected[@]}"; do
  "check_$current" || fail "the check itself stopped (exit code $?)"
done
echo "container: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

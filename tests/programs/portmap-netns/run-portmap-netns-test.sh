#!/usr/bin/env bash
# Router port mapping against a real router: three network namespaces joined by two veth pairs,
# LAN (the probe, 10.99.0.2) - router (miniupnpd, 10.99.0.1 inside, 11.22.33.1 outside) - WAN.
# Every address lives only inside these namespaces. First with UPnP on: the probe maps its port
# and `upnpc -l` must list the entry; then with UPnP off: the NAT-PMP path maps and renews.
# Fails loudly when the namespaces cannot be made. Removes everything it made.
# With "sleep": instead, the probe follows a stand-in logind on a private system bus; its
# PrepareForSleep(true) must withdraw the entry before the delay lock is released, and
# PrepareForSleep(false) must bring it back within 10 s. Then two sleeps whose wake never comes:
# the bus drops (and comes back) between them, and logind restarts between them; each must end
# with the entry back on the router, timed from the bus's return and from logind's going. Last,
# the bus comes back while logind still prepares for sleep: the entry must stay off the router
# until logind's PrepareForSleep(false), and come back after it. Exits 77 (skipped) when the
# stand-in cannot run.
# Every program it runs has a time limit (TERM, then KILL 10 s later); one cut off by it is named
# and fails the test.
#   run-portmap-netns-test.sh <probe> [sleep]
set -u
probe=$1
part=${2:-mapping}
logind_data=$(cd "$(dirname "$0")/../../platform/workspace/logind/data" && pwd)
tag=tvs$$
lan=$tag-lan router=$tag-rtr wan=$tag-wan
work=$(mktemp -d)
status=0
# The limit of the programs that run through the test (the router, the bus, the stand-in logind,
# the probe following it), within ctest's 300 s; single commands get 30 s.
long=280
# The test's own output, for the lines naming a program cut off (callers redirect stdout).
exec 3>&1

cut_off() {  # <seconds> <command line>
  echo "FAIL: cut off by its time limit of $1 s: $2" >&3
  echo "$2 ($1 s)" >>"$work/cut-off"
  status=1
}
# Runs a program under a time limit of $1 seconds; names it when the limit cuts it off.
limited() {
  local seconds=$1 rc=0
  shift
  timeout -k 10 "$seconds" "$@" || rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then cut_off "$seconds" "$*"; fi
  return $rc
}
# The same inside the namespace $2.
in_ns() { local seconds=$1 ns=$2; shift 2; limited "$seconds" ip netns exec "$ns" "$@"; }
# Ends a program started in the background under `timeout -k 10 $long` ($1 its pid, $2 its name):
# TERM, handed on by timeout, unless it ended; then its end is read, and a cut-off named.
stop_limited() {
  local rc
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  rc=$?
  if [ $rc -eq 124 ]; then cut_off "$long" "$2"
  elif [ $rc -eq 137 ]; then echo "FAIL: $2 did not end on TERM and was killed" >&3; echo "$2 (no end on TERM)" >>"$work/cut-off"; fi
}

cleanup() {
  local rc=$?
  [ -n "${ppid_probe:-}" ] && stop_limited "$ppid_probe" "the probe following logind"
  [ -n "${lpid:-}" ] && stop_limited "$lpid" "the stand-in logind"
  [ -n "${bus_tpid:-}" ] && stop_limited "$bus_tpid" "the private system bus"
  [ -n "${mpid:-}" ] && stop_limited "$mpid" "miniupnpd"
  for ns in "$lan" "$router" "$wan"; do timeout -k 10 30 ip netns del "$ns" 2>/dev/null; done
  if [ -s "$work/cut-off" ]; then
    echo "--- cut off by their time limits:"
    cat "$work/cut-off"
    rc=1
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

. "$(dirname "$0")/../netns-helpers.sh"
for tool in ip nft miniupnpd upnpc timeout; do need "$tool"; done
make_namespaces "$lan" "$router" "$wan"

set -e
limited 30 ip link add lan0 netns "$lan" type veth peer name rlan0 netns "$router"
limited 30 ip link add rwan0 netns "$router" type veth peer name wan0 netns "$wan"
in_ns 30 "$lan" ip link set lo up
in_ns 30 "$lan" ip addr add 10.99.0.2/24 dev lan0
in_ns 30 "$lan" ip link set lan0 up
in_ns 30 "$lan" ip route add default via 10.99.0.1
in_ns 30 "$lan" ip route add 239.0.0.0/8 dev lan0
in_ns 30 "$router" ip link set lo up
in_ns 30 "$router" ip addr add 10.99.0.1/24 dev rlan0
in_ns 30 "$router" ip addr add 11.22.33.1/24 dev rwan0
in_ns 30 "$router" ip link set rlan0 up
in_ns 30 "$router" ip link set rwan0 up
in_ns 30 "$router" ip route add 239.0.0.0/8 dev rlan0
in_ns 30 "$wan" ip addr add 11.22.33.2/24 dev wan0
in_ns 30 "$wan" ip link set wan0 up
cat >"$work/tables.nft" <<'NFT'
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
in_ns 30 "$router" nft -f "$work/tables.nft"
set +e

start_router() {  # $1: yes or no for UPnP
  if [ -n "${mpid:-}" ]; then stop_limited "$mpid" "miniupnpd"; mpid=; fi
  rm -f "$work/miniupnpd.pid"
  cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=rwan0
listening_ip=rlan0
ext_ip=11.22.33.1
enable_upnp=$1
enable_natpmp=yes
secure_mode=no
system_uptime=yes
lease_file=$work/leases
uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b
allow 1024-65535 10.99.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  timeout -k 10 $long ip netns exec "$router" miniupnpd -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" -d \
    >"$work/miniupnpd-$1.log" 2>&1 3>&- &
  mpid=$!
  for _ in $(seq 1 100); do
    if [ "$1" = yes ]; then grep -q 'HTTP listening on port' "$work/miniupnpd-$1.log" && return 0
    else grep -q 'Listening for NAT-PMP' "$work/miniupnpd-$1.log" && return 0; fi
    sleep 0.05
  done
  echo "FAIL: miniupnpd did not start"; cat "$work/miniupnpd-$1.log"; exit 1
}

run_probe() {  # $1: mode, $2: root folder name; output in $work/probe-$1.out
  mkdir -p "$work/root-$2"
  limited 120 env TELVO_ROOT="$work/root-$2" ip netns exec "$lan" "$probe" "$1" >"$work/probe-$1.out" 2>&1
  local rc=$?
  cat "$work/probe-$1.out"
  [ $rc -eq 0 ] || fail "probe $1 exited with $rc"
}

# Waits up to $2 seconds (in tenths) for the shell test $1 to succeed.
wait_until() {
  local i
  for i in $(seq 1 $(($2 * 10))); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

if [ "$part" = sleep ]; then
  echo "== Sleep and wake from logind"
  limited 30 /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || { echo "SKIP: python3-dbus and python3-gi are needed for the stand-in logind"; exit 77; }
  need dbus-daemon
  need dbus-send
  start_router yes
  sed "s|@SOCKET@|$work/system_bus_socket|" "$logind_data/system-bus.conf.in" >"$work/system-bus.conf"
  # The bus in the foreground of its limit; ready once it has said its process id, which it does
  # once it listens.
  start_bus() {
    : >"$work/bus.pid"
    timeout -k 10 $long dbus-daemon --nofork --config-file="$work/system-bus.conf" --print-pid=1 \
      >"$work/bus.pid" 2>"$work/bus.err" 3>&- &
    bus_tpid=$!
    wait_until '[ -n "$(cat "$work/bus.pid")" ] || ! kill -0 $bus_tpid 2>/dev/null' 30
    bus_pid=$(cat "$work/bus.pid")
    [ -n "$bus_pid" ] || { cat "$work/bus.err"; return 1; }
  }
  # Killed, telling its clients nothing; then its limit's end is read.
  kill_bus() {
    kill -KILL "$bus_pid"
    wait "$bus_tpid" 2>/dev/null
    if [ $? -eq 124 ]; then cut_off "$long" "the private system bus"; fi
    bus_tpid=
  }
  start_bus || { echo "FAIL: the private system bus did not start"; exit 1; }
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus_socket
  # At the release of a lock, the router's forwardings are written down: the withdrawal must
  # be done by then. A stand-in started again numbers its locks on.
  on_release="{ timeout -k 10 30 ip netns exec $router nft list chain inet filter prerouting_miniupnpd; rc=\$?;
    if [ \$rc -eq 124 ] || [ \$rc -eq 137 ]; then echo 'FAIL: cut off by its time limit of 30 s: nft list chain at a release';
      echo 'nft list chain at a release (30 s)' >>$work/cut-off; fi; } >$work/at-release.out 2>&1"
  start_logind() {
    # Emptied here, not by the stand-in's own redirection, which may come after the first look:
    # the last stand-in's "ready" must not pass for this one's.
    : >"$work/logind.out"
    timeout -k 10 $long /usr/bin/python3 "$logind_data/fake_logind.py" "$work/logind.log" "$on_release" \
      >>"$work/logind.out" 2>&1 3>&- &
    lpid=$!
    wait_until 'grep -q "^ready$" "$work/logind.out"' 30
  }
  stop_logind() { stop_limited "$lpid" "the stand-in logind"; lpid=; }
  emit() {  # PrepareForSleep($1) from the stand-in
    limited 30 dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 \
      org.telvo.TestControl.Emit "boolean:$1" >/dev/null
  }
  start_logind || { cat "$work/logind.out"; echo "SKIP: the stand-in logind did not start"; exit 77; }
  mkdir -p "$work/root-sleep"
  timeout -k 10 $long env TELVO_ROOT="$work/root-sleep" ip netns exec "$lan" "$probe" sleep \
    >"$work/probe-sleep.out" 2>&1 3>&- &
  ppid_probe=$!
  wait_until 'grep -q "^status 2 port 5109$" "$work/probe-sleep.out"' 60 || fail "the probe did not map"
  wait_until 'grep -q "^inhibit 1 sleep delay " "$work/logind.log"' 30 || fail "no delay lock was taken"
  forwarded() { in_ns 30 "$router" nft list chain inet filter prerouting_miniupnpd 2>/dev/null | grep -q 'dport 5109'; }
  forwarded || fail "no forwarding of port 5109 before the sleep"
  emit true || fail "cannot emit PrepareForSleep(true)"
  wait_until 'grep -q "^released 1$" "$work/logind.log"' 30 || fail "the delay lock was not released"
  cat "$work/at-release.out"
  grep -q 'dport 5109' "$work/at-release.out" && fail "the forwarding was still there when the lock was released"
  in_ns 30 "$lan" upnpc -m lan0 -l >"$work/upnpc-asleep.out" 2>&1
  grep -q "5109->10.99.0.2:5109" "$work/upnpc-asleep.out" && fail "upnpc -l still lists the entry while asleep"
  woke=$(date +%s.%N)
  emit false || fail "cannot emit PrepareForSleep(false)"
  if wait_until forwarded 10; then
    echo "mapped again $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $woke }") s after the wake"
  else
    fail "the forwarding did not come back within 10 s of the wake"
  fi
  in_ns 30 "$lan" upnpc -m lan0 -l >"$work/upnpc-awake.out" 2>&1
  cat "$work/upnpc-awake.out"
  grep -q "TCP  5109->10.99.0.2:5109  'Telvo Server (" "$work/upnpc-awake.out" || fail "upnpc -l does not list the entry after the wake"
  wait_until 'grep -q "^inhibit 2 sleep delay " "$work/logind.log"' 30 || fail "no new delay lock after the wake"

  # Goes to sleep on lock $1: the entry must be withdrawn.
  sleep_on() {
    emit true || fail "cannot emit PrepareForSleep(true)"
    wait_until "grep -q '^released $1\$' '$work/logind.log'" 30 || fail "lock $1 was not released"
    forwarded && fail "the forwarding is still there while asleep (lock $1)"
  }
  # Waits for the entry to come back and for the did-wake count to reach $2; $1 is when the
  # wake's cause happened, $3 names it.
  mapped_again() {
    if wait_until forwarded 30; then
      echo "mapped again $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $1 }") s after $3"
    else
      fail "the forwarding did not come back within 30 s after $3"
    fi
    [ "$(grep -c '^did-wake$' "$work/probe-sleep.out")" = "$2" ] || fail "not exactly $2 did-wake posts after $3"
  }
  gone() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.*[ZX]' "/proc/$1/status" 2>/dev/null; }

  echo "== The bus drops between the sleep and the wake"
  sleep_on 2
  # The bus killed first: logind's going told on it would be a change of owner.
  dropped=$bus_pid
  kill_bus
  wait_until "gone $dropped" 30 || fail "the private system bus did not end"
  stop_logind
  forwarded && fail "the forwarding came back with no bus"
  [ "$(grep -c '^did-wake$' "$work/probe-sleep.out")" = 1 ] || fail "a did-wake was posted with no bus"
  start_bus || fail "the private system bus did not start again"
  back=$(date +%s.%N)
  start_logind || fail "the stand-in logind did not start again"
  mapped_again "$back" 2 "the bus came back"
  wait_until 'grep -q "^inhibit 3 sleep delay " "$work/logind.log"' 30 || fail "no delay lock after the bus came back"

  echo "== logind restarts between the sleep and the wake"
  sleep_on 3
  went=$(date +%s.%N)
  stop_logind
  start_logind || fail "the stand-in logind did not start again"
  mapped_again "$went" 3 "logind went"
  wait_until 'grep -q "^inhibit 4 sleep delay " "$work/logind.log"' 30 || fail "no delay lock from the new logind"

  echo "== The bus drops and comes back while logind still prepares for sleep"
  sleep_on 4
  dropped=$bus_pid
  kill_bus
  wait_until "gone $dropped" 30 || fail "the private system bus did not end"
  stop_logind
  start_bus || fail "the private system bus did not start again"
  # The new stand-in is still preparing for sleep: no wake, and no mapping, until its (false).
  # The flag stays until the watcher has asked it.
  echo true >"$work/logind.log.preparing"
  start_logind || fail "the stand-in logind did not start again"
  wait_until 'grep -q "^preparing true$" "$work/logind.log"' 60 || fail "logind was not asked whether it prepares for sleep"
  rm -f "$work/logind.log.preparing"
  # Nothing to wait for when nothing is to happen: watched for longer than the port mapper's
  # 2 s after a wake, so that a mapping made on a wake posted at the reconnect would show.
  sleep 4
  forwarded && fail "the forwarding came back while logind was still preparing for sleep"
  [ "$(grep -c '^did-wake$' "$work/probe-sleep.out")" = 3 ] || fail "a did-wake was posted while logind was preparing"
  grep -q "^inhibit 5 " "$work/logind.log" && fail "a delay lock was taken while logind was preparing"
  woke=$(date +%s.%N)
  emit false || fail "cannot emit PrepareForSleep(false)"
  mapped_again "$woke" 4 "PrepareForSleep(false)"
  wait_until 'grep -q "^inhibit 5 sleep delay " "$work/logind.log"' 30 || fail "no delay lock after the wake"

  echo "--- stand-in logind"; cat "$work/logind.log"
  echo "--- probe"; cat "$work/probe-sleep.out"
  if [ $status -eq 0 ]; then echo "PASS"; else echo "--- miniupnpd"; cat "$work"/miniupnpd-*.log; fi
  exit $status
fi

echo "== UPnP"
start_router yes
run_probe upnp upnp
grep -q '^notification status=1$' "$work/probe-upnp.out" || fail "no notification with status 1"
grep -q '^notification status=2 port=5109$' "$work/probe-upnp.out" || fail "no notification with status 2 and the port"
grep -q '^status 2 port 5109$' "$work/probe-upnp.out" || fail "the mapping did not reach status 2"
id=$(sed -n 's/^identifier //p' "$work/probe-upnp.out")
in_ns 30 "$lan" upnpc -m lan0 -l >"$work/upnpc.out" 2>&1
cat "$work/upnpc.out"
grep -q "TCP  5109->10.99.0.2:5109  'Telvo Server ($id) on 5109'" "$work/upnpc.out" \
  || fail "upnpc -l does not list 'Telvo Server ($id) on 5109'"
# A new wanted port (same installation): the old entry goes, the new one comes.
run_probe remap upnp
grep -q "^remapped 5110: removed 5109 yes" "$work/probe-remap.out" || fail "the old entry was not withdrawn"
in_ns 30 "$lan" upnpc -m lan0 -l >"$work/upnpc2.out" 2>&1
cat "$work/upnpc2.out"
grep -q "Telvo Server ($id) on 5109'" "$work/upnpc2.out" && fail "the entry for 5109 stayed after the re-mapping"
grep -q "TCP  5110->10.99.0.2:5109  'Telvo Server ($id) on 5110'" "$work/upnpc2.out" || fail "no entry for 5110"

echo "== NAT-PMP (UPnP off)"
start_router no
run_probe natpmp natpmp
grep -q '^status 2 port ' "$work/probe-natpmp.out" || fail "NAT-PMP did not map"
grep -q '^renewed 1 status 2$' "$work/probe-natpmp.out" || fail "NAT-PMP did not renew"
in_ns 30 "$router" nft list chain inet filter prerouting_miniupnpd >"$work/nft.out" 2>&1
cat "$work/nft.out"
grep -q 'dport 5109' "$work/nft.out" || fail "no forwarding of port 5109 on the router"

if [ $status -eq 0 ]; then echo "PASS"; else echo "--- miniupnpd"; cat "$work"/miniupnpd-*.log; fi
exit $status

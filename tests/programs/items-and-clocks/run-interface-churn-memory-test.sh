#!/usr/bin/env bash
# The real daemon on a host that makes container interfaces: 100 veth pairs (200 interface
# names, each with an address) appear in the test's network namespace, are sampled for a while
# and are deleted. A minute after they are gone the daemon's resident memory is within 10 MiB
# of what it was before they came: gone interfaces leave nothing behind in memory.
#   run-interface-churn-memory-test.sh <daemon> <telvo-client> <telvo-client-passcode>
# Skips (77) when namespaces or veth pairs cannot be made.
set -u
daemon=$1 client=$2 passcode_tool=$3
work=$(mktemp -d)
status=0
ns=tvm$$
dpid=""
. "$(dirname "$0")/../../support/time-limit.sh"
cleanup() {
  [ -n "$dpid" ] && { kill -TERM "$dpid" 2>/dev/null; wait_at_most 120 "$dpid" "the daemon, sent SIGTERM" >/dev/null; }
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../netns-helpers.sh"
for tool in ip python3; do need "$tool"; done
if ! ip netns add "$ns" 2>"$work/netns.err"; then
  echo "SKIP: cannot make a network namespace (needs root and CAP_SYS_ADMIN): $(cat "$work/netns.err")"
  exit 77
fi
nsx "$ns" ip link set lo up
if ! nsx "$ns" ip link add tvprobe0 type veth peer name tvprobe1 2>"$work/veth.err"; then
  echo "SKIP: cannot make veth pairs: $(cat "$work/veth.err")"
  exit 77
fi
nsx "$ns" ip link del tvprobe0

root=$work/root
port=5343
mkdir -p "$root/Library/Preferences"
cat >"$root/Library/Preferences/com.kestro.telvoserverbackend.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>port</key><integer>$port</integer><key>bonjour enabled</key><integer>0</integer></dict></plist>
PLIST
log="$root/Library/Logs/TelvoServer.log"
TELVO_ROOT=$root ip netns exec "$ns" "$daemon" >/dev/null 2>&1 &
dpid=$!
for _ in $(seq 600); do grep -q "Waiting for connections on port $port\." "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "Waiting for connections on port $port\." "$log" 2>/dev/null || { echo "FAIL: the daemon did not listen"; exit 1; }
code=$("$passcode_tool" "$root")
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$dpid/status"; }
served() { nsx "$ns" "$client" --host 127.0.0.1 --port "$port" --passcode "$code" --stats network 2>&1 | grep -o 'bsd="tvc' | wc -l; }

# Settled: the daemon has run its first minute (its first long-term and day-level rows).
sleep 30
before=$(rss)

: >"$work/add"
: >"$work/del"
for i in $(seq 0 99); do
  echo "link add tvc${i}a type veth peer name tvc${i}b" >>"$work/add"
  echo "link set tvc${i}a up" >>"$work/add"
  echo "link set tvc${i}b up" >>"$work/add"
  echo "addr add 10.77.$i.1/24 dev tvc${i}a" >>"$work/add"
  echo "addr add 10.78.$i.1/24 dev tvc${i}b" >>"$work/add"
  echo "link del tvc${i}a" >>"$work/del"
done
nsx "$ns" ip -batch "$work/add" || { echo "FAIL: cannot make the veth pairs"; exit 1; }
# Sampled for 20 s: level-0 and hour-level samples and rows of their own.
seen=0
for _ in $(seq 20); do
  sleep 1
  n=$(served)
  [ "$n" -gt "$seen" ] && seen=$n
done
during=$(rss)
nsx "$ns" ip -batch "$work/del" || { echo "FAIL: cannot delete the veth pairs"; exit 1; }
sleep 60
after=$(rss)
left=$(served)

python3 - "$before" "$during" "$after" "$seen" "$left" "${TELVO_NO_MEMORY_BOUND:-}" <<'PY' || status=$?
import sys
before, during, after, seen, left = (int(x) for x in sys.argv[1:6])
no_bound = sys.argv[6]
print(f"VmRSS before {before / 1024:.1f} MiB, with the interfaces {during / 1024:.1f} MiB, "
      f"a minute after they went {after / 1024:.1f} MiB ({(after - before) / 1024:+.1f}); "
      f"{seen} of 200 served at most, {left} served after")
ok = True
if seen < 200:
    print("FAIL: the daemon did not serve every interface while they were there")
    ok = False
if left != 0:
    print("FAIL: gone interfaces are still served a minute later")
    ok = False
if no_bound:
    print(f"NOT CHECKED: the memory bound ({no_bound})")
elif after - before > 10 * 1024:
    print("FAIL: more than 10 MiB more resident memory a minute after the interfaces went")
    ok = False
sys.exit(0 if ok else 1)
PY
[ $status = 0 ] && echo "PASS: interfaces that come and go are served while there and leave nothing behind${TELVO_NO_MEMORY_BOUND:+ (memory not checked)}"
exit $status

#!/usr/bin/env bash
# What N protocol clients cost a bare TLS server at the least (loopback TCP, wake-ups and
# OpenSSL), to set beside the daemon's cost with the same clients from compare.sh.
#   bash bench/peers/tls-floor.sh [seconds] [--clients N]
# telvo-tls-floor (one thread, one epoll loop) runs in a network namespace with only loopback,
# with a throw-away RSA 2048 certificate; telvo-load-clients logs N clients in (default 50) and
# each asks once a second for every statistics type. After 15 s of warm-up, the server's CPU
# time (% of one core) is counted over the window (default 600 s) as compare.sh counts it
# (perf's task-clock, else the threads' schedstat: bench/measure.sh), with its VmRSS, and the
# clients' replies a second and bytes a reply.
# REPLY_BYTES sets the payload size (default 3700); BUILD names the build folder (default
# build). Needs root (namespaces).
set -euo pipefail

seconds=600
clients=50
me=tls-floor
here=$(cd "$(dirname "$0")/../.." && pwd)
. "$here/bench/measure.sh"
parse_seconds_and_clients 2,11 "$@"
need_seconds "$seconds"
[[ "$clients" =~ ^[0-9]+$ && "$clients" -gt 0 ]] || { echo "tls-floor: --clients must be a whole number above 0" >&2; exit 2; }
reply_bytes="${REPLY_BYTES:-3700}"
[[ "$reply_bytes" =~ ^[0-9]+$ ]] || { echo "tls-floor: REPLY_BYTES must be a whole number" >&2; exit 2; }

build="${BUILD:-$here/build}"
server="$build/bench/peers/telvo-tls-floor"
load_clients="$build/bench/peers/telvo-load-clients"
need_built "$server" "$load_clients"
[ "$(id -u)" -eq 0 ] || { echo "tls-floor: run as root (it makes a network namespace)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "tls-floor: the openssl command is missing" >&2; exit 1; }

warmup=15
port=5212
ns="telvofloor$$"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/telvo-tls-floor.XXXXXX")
server_pid="" server_wrapper="" clients_pid="" clients_wrapper=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  cpu_meter_kill server
  for pid in $clients_pid $server_pid; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in $clients_wrapper $server_wrapper; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "tls-floor: interrupted" >&2; exit 130' INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Telvo Server" \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1 ||
  { echo "tls-floor: openssl could not make a certificate" >&2; exit 1; }

ip netns add "$ns"
ip -n "$ns" link set lo up
# As in compare.sh: the measured process is the command `ip netns exec` waits for, whose pid
# it writes to the file named first.
spawn_in_ns() { local pidfile=$1; shift; ip netns exec "$ns" sh -c 'echo $$ > "$0"; exec "$@"' "$pidfile" "$@"; }
pid_from() { for _ in $(seq 1 100); do [ -s "$1" ] && { cat "$1"; return 0; }; sleep 0.05; done; return 1; }

echo "tls-floor: $seconds s window after $warmup s warm-up, $clients clients, replies of $reply_bytes bytes, namespace $ns"
spawn_in_ns "$scratch/server.pid" "$server" --cert "$scratch/cert.pem" --key "$scratch/key.pem" \
  --port "$port" --reply-bytes "$reply_bytes" > "$scratch/server.out" 2>&1 &
server_wrapper=$!
server_pid=$(pid_from "$scratch/server.pid") || { echo "tls-floor: the server did not start" >&2; exit 1; }
for _ in $(seq 1 100); do
  grep -q "listening" "$scratch/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { echo "tls-floor: the server stopped:" >&2; cat "$scratch/server.out" >&2; exit 1; }
  sleep 0.05
done
grep -q "listening" "$scratch/server.out" || { echo "tls-floor: the server did not listen" >&2; exit 1; }

# The server needs no passcode; the clients are given one all the same.
spawn_in_ns "$scratch/clients.pid" "$load_clients" --port "$port" --passcode any --clients "$clients" \
  --seconds $((warmup + seconds + 2)) > "$scratch/clients.out" 2>&1 &
clients_wrapper=$!
clients_pid=$(pid_from "$scratch/clients.pid") || { echo "tls-floor: the clients did not start" >&2; exit 1; }

alive() { kill -0 "$server_pid" 2>/dev/null; }

sleep "$warmup"
alive || { echo "tls-floor: the server stopped during warm-up:" >&2; cat "$scratch/server.out" >&2; exit 1; }
cpu_meter_start server "$server_pid" "$scratch"
t0=$(date +%s.%N)
end=$(( $(date +%s) + seconds ))
while [ "$(date +%s)" -lt "$end" ]; do
  sleep 1
  alive || { echo "tls-floor: the server stopped during the window:" >&2; cat "$scratch/server.out" >&2; exit 1; }
  cpu_meter_sample server
done
t1=$(date +%s.%N); cpu_meter_stop server s_cpu
s_rss=$(status_kib "$server_pid" VmRSS)

# The clients end on their own just after the window.
clients_status=0
wait "$clients_wrapper" || clients_status=$?
clients_pid="" clients_wrapper=""
clients_line=$(tail -1 "$scratch/clients.out")

kill -TERM "$server_pid"
server_status=0
wait "$server_wrapper" || server_status=$?
server_pid="" server_wrapper=""

awk -v t0="$t0" -v t1="$t1" -v scpu="$s_cpu" -v meter="$(cpu_meter_kind)" -v rss="$s_rss" -v clients="$clients" \
    -v line="$clients_line" 'BEGIN {
  w = t1 - t0
  printf "window %.1f s, %d clients, CPU by %s\n", w, clients, meter
  printf "%-20s %10s %9s %12s %14s\n", "server", "CPU %", "RSS MiB", "replies/s", "bytes/reply"
  rps = "n/a"; bpr = "n/a"
  if (match(line, /\(([0-9.]+) a second\)/)) rps = substr(line, RSTART + 1, RLENGTH - 11)
  if (match(line, /, [0-9]+ bytes a reply/)) bpr = substr(line, RSTART + 2, RLENGTH - 16)
  printf "%-20s %10.3f %9.1f %12s %14s\n", "telvo-tls-floor", 100 * scpu / w, rss / 1024, rps, bpr
}'
grep "telvo-tls-floor: TLS" "$scratch/server.out" || true
echo "$clients_line"
[ "$clients_status" -eq 0 ] || { echo "tls-floor: the clients failed:" >&2; tail -5 "$scratch/clients.out" >&2; exit 1; }
[ "$server_status" -eq 0 ] || { echo "tls-floor: the server ended with status $server_status on SIGTERM" >&2; exit 1; }

# Shell functions shared by the whole-program benchmarks (bench/app/app-cost.sh,
# bench/peers/compare.sh): their checks, the daemon's private root and its start, and the
# readings of a process from /proc. Sourced; `me` names the script in its messages.

# need_seconds N: N is a whole number of seconds above 0.
need_seconds() {
  [[ "$1" =~ ^[0-9]+$ && "$1" -gt 0 ]] || { echo "$me: seconds must be a whole number" >&2; exit 2; }
}

# parse_seconds_and_clients HELP_LINES ARG...: the arguments "[seconds] [--clients N]" of the
# scripts that run protocol clients, into `seconds` and `clients` (set their defaults first);
# -h prints lines HELP_LINES (sed's form, "2,10") of the calling script.
parse_seconds_and_clients() {
  local help=$1
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --clients) clients="${2:?--clients needs a number}"; shift 2 ;;
      --clients=*) clients="${1#--clients=}"; shift ;;
      -h|--help) sed -n "${help}p" "$0"; exit 0 ;;
      *) seconds="$1"; shift ;;
    esac
  done
}

# need_built PROGRAM...: each program is there to run.
need_built() {
  local p
  for p; do
    [ -x "$p" ] || { echo "$me: $p is missing; build first (cmake --build build)" >&2; exit 1; }
  done
}

# write_daemon_root ROOT PORT: the daemon's private root: its port, no DNS-SD advertising.
write_daemon_root() {
  mkdir -p "$1/Library/Preferences" "$1/Library/Logs"
  cat > "$1/Library/Preferences/com.kestro.telvoserverbackend.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>port</key>
	<integer>$2</integer>
	<key>bonjour enabled</key>
	<integer>0</integer>
</dict>
</plist>
PLIST
}

# wait_for_listener ROOT PORT PID OUTPUT: waits (30 s at most) until the daemon PID on ROOT logs
# that it listens on PORT; ends the script, with the tail of OUTPUT, when it stopped first.
wait_for_listener() {
  local log="$1/Library/Logs/TelvoServer.log" _
  for _ in $(seq 1 300); do
    grep -q "Waiting for connections on port $2\." "$log" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { echo "$me: the daemon stopped:" >&2; tail -20 "$4" >&2; exit 1; }
    sleep 0.1
  done
  grep -q "Waiting for connections on port $2\." "$log" || { echo "$me: the daemon did not listen" >&2; exit 1; }
}

# CPU ticks of a process from its stat (the name in field 2 may hold spaces, so the fields are
# counted from the closing parenthesis). ticks PID: utime + stime (fields 14 and 15);
# ticks_with_children PID: with cutime + cstime (16 and 17) of the children it waited for.
ticks() { local s; s=$(< "/proc/$1/stat"); s=${s##*) }; set -- $s; echo $(( ${12} + ${13} )); }
ticks_with_children() { local s; s=$(< "/proc/$1/stat"); s=${s##*) }; set -- $s; echo $(( ${12} + ${13} + ${14} + ${15} )); }

# CPU time over a window, to the nanosecond rather than by the clock tick (10 ms, which at a
# fraction of a percent of a core varies by half from run to run). Every thread counts, and
# the processes it starts during the window. With perf (task-clock, `perf stat -p`, whose
# counters threads and children made later inherit) when it is offered; otherwise the sum
# of every thread's /proc/PID/task/TID/schedstat (its first field: nanoseconds on a CPU),
# read again each time cpu_meter_sample is called, so that a thread ending in the window
# loses only what it ran since the last sample (little for the dispatch pool's workers, which
# end after idling for seconds; processes it starts are not counted then).
#   cpu_meter_start NAME PID DIR   starts the meter NAME (perf's output goes to DIR)
#   cpu_meter_sample NAME          (schedstat only) takes the threads' figures now
#   cpu_meter_stop NAME VAR        sets VAR to the CPU seconds since the start (in this shell,
#                                  not in $(...): perf is this shell's child)
#   cpu_meter_kind                 prints "task-clock" or "schedstat"
#   cpu_meter_kill NAME            stops a perf meter without reading it (cleanup)
declare -gA cpu_meter_pid cpu_meter_file cpu_meter_target cpu_meter_first cpu_meter_last
cpu_meter_kind() {
  if [ -z "${cpu_meter_kind_cached:-}" ]; then
    if [ -z "${TELVO_CPU_METER_SCHEDSTAT:-}" ] && command -v perf >/dev/null 2>&1 &&
       perf stat -e task-clock -x, true >/dev/null 2>&1; then
      cpu_meter_kind_cached=task-clock
    else
      cpu_meter_kind_cached=schedstat
    fi
  fi
  echo "$cpu_meter_kind_cached"
}
# Each thread's nanoseconds on a CPU, "tid ns" a line.
thread_cpu_ns() {
  local f tid ns
  for f in /proc/"$1"/task/*/schedstat; do
    { read -r ns _ < "$f"; } 2>/dev/null || continue  # ended meanwhile
    tid=${f%/schedstat}; tid=${tid##*/}
    echo "$tid $ns"
  done
}
cpu_meter_start() {
  local name=$1 pid=$2 dir=$3 tid ns
  cpu_meter_target[$name]=$pid
  cpu_meter_kind_cached=$(cpu_meter_kind)
  if [ "$cpu_meter_kind_cached" = task-clock ]; then
    cpu_meter_file[$name]="$dir/cpu-meter-$name.csv"
    perf stat -e task-clock -x, -p "$pid" -o "${cpu_meter_file[$name]}" >/dev/null 2>&1 &
    cpu_meter_pid[$name]=$!
    # perf has opened its counters once it has written its file's first line.
    for _ in $(seq 1 100); do [ -s "${cpu_meter_file[$name]}" ] && break; sleep 0.02; done
  else
    while read -r tid ns; do
      cpu_meter_first[$name:$tid]=$ns; cpu_meter_last[$name:$tid]=$ns
    done < <(thread_cpu_ns "$pid")
  fi
}
cpu_meter_sample() {
  local name=$1 tid ns
  [ "$(cpu_meter_kind)" = schedstat ] || return 0
  while read -r tid ns; do
    [ -n "${cpu_meter_first[$name:$tid]:-}" ] || cpu_meter_first[$name:$tid]=0  # began in the window
    cpu_meter_last[$name:$tid]=$ns
  done < <(thread_cpu_ns "${cpu_meter_target[$name]}")
}
cpu_meter_stop() {
  local name=$1 key total=0 seconds
  if [ "$(cpu_meter_kind)" = task-clock ]; then
    kill -INT "${cpu_meter_pid[$name]}" 2>/dev/null || true
    wait "${cpu_meter_pid[$name]}" 2>/dev/null || true
    cpu_meter_pid[$name]=""
    # "msec,task-clock" is the line of the count: its first field.
    seconds=$(awk -F, '$3 == "task-clock" && $1 ~ /^[0-9.]+$/ { printf "%.6f\n", $1 / 1000; found = 1 }
                       END { if (!found) print "nan" }' "${cpu_meter_file[$name]}")
  else
    cpu_meter_sample "$name"
    for key in "${!cpu_meter_last[@]}"; do
      [ "${key%%:*}" = "$name" ] || continue
      total=$(( total + ${cpu_meter_last[$key]} - ${cpu_meter_first[$key]} ))
    done
    seconds=$(awk -v ns="$total" 'BEGIN { printf "%.6f\n", ns / 1e9 }')
  fi
  printf -v "$2" '%s' "$seconds"
}
cpu_meter_kill() {
  local p=${cpu_meter_pid[$1]:-}
  [ -n "$p" ] && { kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; }
  cpu_meter_pid[$1]=""
}

# status_kib PID KEY: a KiB figure of its status (VmRSS, VmHWM ...); pss_kib PID: its
# proportional set size.
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
pss_kib() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }

# anon_line PID: its anonymous memory (RssAnon) split into the heap, the main stack and the
# other anonymous mappings (malloc's mmapped blocks and arenas, thread stacks), in MiB.
anon_line() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { kind = ($6 == "[heap]") ? "heap" : ($6 == "[stack]") ? "stack" : ($6 == "") ? "other" : "file"; next }
    $1 == "Anonymous:" { a[kind] += $2 }
    END { printf "anonymous %.1f MiB (heap %.1f, main stack %.1f, other anonymous %.1f, in file mappings %.1f)\n",
            (a["heap"] + a["stack"] + a["other"] + a["file"]) / 1024, a["heap"] / 1024, a["stack"] / 1024, a["other"] / 1024, a["file"] / 1024 }
  ' "/proc/$1/smaps"
}

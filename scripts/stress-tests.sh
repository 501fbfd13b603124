#!/usr/bin/env bash
# Runs the test suite again and again on a machine kept busy on purpose, to find tests that
# pass alone but fail under load. A tool for developers, not part of CI.
#
#   bash scripts/stress-tests.sh [--asan | --tsan] [runs] [regex]     (runs: default 10)
#
# Builds the build folder if needed, then runs `ctest -j $((2 * $(nproc)))` `runs` times while
# $(nproc) busy loops hold every processor, prints each test that failed in any run with the
# number of runs it failed in, and ends with one line "N runs, M flaky tests". Each run's
# output is kept in <build>/stress/run-K.log. TELVO_BUILD_JOBS sets the build's parallelism.
# With a regex only the tests whose names match it run (ctest -R), to look at a few suspects
# alone beside the busy loops.
#
# The build:
#   (none)  build/, the plain build (RelWithDebInfo).
#   --asan  build-asan/, AddressSanitizer and UndefinedBehaviorSanitizer (TELVO_SANITIZE=ON,
#           Debug), run with the options scripts/test.sh gives them.
#   --tsan  build-tsan/, ThreadSanitizer (TELVO_TSAN=ON): only the tests of the threaded
#           libraries (ctest -L: dispatch and xpc in telvo_platform_tests, the daemon's
#           connections and sessions, the helper, the sockets, the application's connection),
#           and only what they need is built. Every report goes to
#           <build>/stress/run-K/tsan.<pid> (the programs the tests start report there too),
#           with tests/tsan-suppressions.txt applied; a test whose process reported a race
#           fails (the sanitizer's exit status 66). At the end each report's first frames are
#           counted over all runs.
# Exits 1 if any test failed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

usage() {
  echo "usage: $0 [--asan | --tsan] [runs] [regex]   (runs: a positive whole number, default 10; regex: as ctest -R takes it)" >&2
  exit 2
}

mode=plain
case "${1:-}" in
  --asan) mode=asan; shift ;;
  --tsan) mode=tsan; shift ;;
  -*) usage ;;
esac
runs=${1:-10}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]] || [ $# -gt 2 ]; then
  usage
fi
filter=()
[ -n "${2:-}" ] && filter=(-R "$2")
cpus=$(nproc)
jobs=$((2 * cpus))

# The test programs of the threaded libraries, for the ThreadSanitizer pass (each depends on the
# programs it starts).
tsan_tests=(telvo_platform_tests telvo_net_tests telvo_daemon_tests telvo_helper_tests telvo_app_connection_tests)

case "$mode" in
  plain)
    dir=build
    configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    targets=()
    ;;
  asan)
    dir=build-asan
    configure=(-DCMAKE_BUILD_TYPE=Debug -DTELVO_SANITIZE=ON -DTELVO_BENCH=OFF)
    targets=()
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  tsan)
    dir=build-tsan
    configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVO_TSAN=ON -DTELVO_BENCH=OFF)
    targets=(--target "${tsan_tests[@]}")
    label=$(IFS='|'; echo "^(${tsan_tests[*]})\$")
    filter+=(-L "$label")
    ;;
esac

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== build ($dir)"
if [ ! -f "$dir/build.ninja" ] && [ ! -f "$dir/Makefile" ]; then
  cmake -S . -B "$dir" -G Ninja "${configure[@]}"
fi
cmake --build "$dir" -j "${TELVO_BUILD_JOBS:-$cpus}" "${targets[@]}"

# ThreadSanitizer's runtime wants its fixed memory layout; on kernels with many bits of address
# randomisation it stops with "unexpected memory mapping", and runs with randomisation off.
runner=()
if [ "$mode" = tsan ] && ! probe=$(TSAN_OPTIONS= "$dir/tests/app/connection/telvo_app_connection_tests" --gtest_list_tests 2>&1) &&
  grep -q 'unexpected memory mapping' <<<"$probe"; then
  echo "== ThreadSanitizer needs address randomisation off here: the runs go through setarch -R"
  runner=(setarch "$(uname -m)" -R)
fi

logs=$dir/stress
mkdir -p "$logs"
rm -rf "$logs"/run-*

echo "== $runs runs of the suite${2:+ (tests matching $2)} in $dir at ctest -j $jobs beside $cpus busy loops"
for _ in $(seq "$cpus"); do
  bash -c 'while :; do :; done' &
  busy+=("$!")
done

declare -A failures=()
failed_list=$dir/Testing/Temporary/LastTestsFailed.log
for run in $(seq "$runs"); do
  rm -f "$failed_list"
  log="$logs/run-$run.log"
  if [ "$mode" = tsan ]; then
    mkdir -p "$logs/run-$run"
    export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=$here/tests/tsan-suppressions.txt:log_path=$here/$logs/run-$run/tsan"
  fi
  start=$SECONDS
  if "${runner[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${filter[@]}" >"$log" 2>&1; then
    echo "run $run: passed ($((SECONDS - start)) s)"
    continue
  fi
  names=()
  if [ -f "$failed_list" ]; then
    # Lines are "<number>:<test name>".
    while IFS= read -r line; do
      [ -n "$line" ] && names+=("${line#*:}")
    done <"$failed_list"
  fi
  if [ ${#names[@]} -eq 0 ]; then
    names=("(ctest itself failed: see $log)")
  fi
  echo "run $run: ${#names[@]} failed ($((SECONDS - start)) s), see $log"
  for name in "${names[@]}"; do
    failures["$name"]=$((${failures["$name"]:-0} + 1))
  done
done

stop_busy

if [ "$mode" = tsan ]; then
  reports=$(cat "$logs"/run-*/tsan.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
  echo "== ThreadSanitizer: $reports reports in $logs/run-*/tsan.*"
  if [ "$reports" -gt 0 ]; then
    # Each report by its kind and the first frame of ours in each of its first two stacks.
    cat "$logs"/run-*/tsan.* | awk '
      /^WARNING: ThreadSanitizer/ { sub(/ \(pid=[0-9]+\)/, ""); sub(/^WARNING: ThreadSanitizer: /, ""); kind = $0; stacks = 0; line = ""; next }
      kind == "" { next }
      /^  [A-Z]/ { if (++stacks > 2) { print kind line; kind = "" } else taken = 0; next }
      /^ +#[0-9]+ / && !taken && $0 !~ /\/usr\/include\/|libsanitizer|<null> \(/ {
        at = $(NF - 1); sub(/^(\.\.\/)+/, "", at); line = line " | " at; taken = 1 }
      /^SUMMARY/ { if (kind != "") print kind line; kind = "" }' | sort | uniq -c | sort -k1,1nr | head -40
  fi
fi

if [ ${#failures[@]} -gt 0 ]; then
  echo "== failed tests (runs failed in, of $runs)"
  for name in "${!failures[@]}"; do
    printf '%6d  %s\n' "${failures[$name]}" "$name"
  done | sort -k1,1nr -k2
fi
echo "$runs runs, ${#failures[@]} flaky tests"
[ ${#failures[@]} -eq 0 ]

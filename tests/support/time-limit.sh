# Time limits for what the test scripts run (sourced): a child waited for at most so long, and
# named when it is cut off. A program run in the foreground gets `timeout -v -k 10 N`, which
# names it when it is cut off.

# wait_at_most SECONDS PID WHAT: waits for the background child PID up to SECONDS; one still
# running then is named on standard error, sent SIGTERM, SIGKILL 10 s later, and reaped. Its
# exit status; 124 when it was cut off.
wait_at_most() {
  local seconds=$1 pid=$2 what=$3
  local deadline=$((SECONDS + seconds))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "time limit: $what did not end within $seconds s and was ended" >&2
      kill -TERM "$pid" 2>/dev/null || true
      local grace=$((SECONDS + 10))
      while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$grace" ]; do sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 124
    fi
    sleep 0.1
  done
  # A child bash has reaped already is no longer known to `wait`: quietly its 127.
  wait "$pid" 2>/dev/null
}

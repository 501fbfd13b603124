#!/usr/bin/env bash
# The README's way, as a user follows it, in a network namespace of its own (so port 5109 is
# free): scripts/run.sh on a built tree prints the port, the log and the passcode command before
# the daemon says anything; the README's client command and its openssl s_client command,
# taken from README.md as they stand there, are answered; the README's control application
# command brings up the install offer, and pressing Install shows a page; Ctrl-C stops the
# daemon with status 0.
#   readme-commands-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs root for a network namespace of its own (port 5109)" >&2
  exit 77
fi
if [ -z "${TELVO_README_NETNS:-}" ]; then
  exec env TELVO_README_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up
. "$(dirname "$0")/../support/time-limit.sh"

status=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; status=1; fi
}
# The README's commands run from a folder laid out like a checkout after `bash scripts/run.sh`.
work=$(mktemp -d)
daemon=0
cleanup() {
  [ "$daemon" -gt 0 ] && kill -KILL "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ln -s "$build" "$work/build"
mkdir -p "$work/.run/root"
cd "$work"
readme=$source_dir/README.md
# A README command: the indented code line beginning with $1.
command_of() {
  local line
  line=$(grep -m1 -E "^    $1" "$readme" || true)
  [ -n "$line" ] || { echo "FAIL: README.md has no command beginning with '$1'" >&2; exit 1; }
  echo "${line#    }"
}
check "README.md names the run and test commands" grep -qxE "    bash scripts/run.sh" "$readme"
grep -qxE "    bash scripts/test.sh" "$readme" || { echo "FAIL: no 'bash scripts/test.sh' in README.md"; status=1; }

# Waits up to $2 seconds for the condition in $1 (a shell expression).
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# 1. scripts/run.sh on the built tree (no packages, no build).
out=$work/run.out
TELVO_RUN_BUILD=$work/build TELVO_ROOT=$work/.run/root setsid bash "$source_dir/scripts/run.sh" >"$out" 2>&1 &
daemon=$!
log=$work/.run/root/Library/Logs/TelvoServer.log
check "the daemon listens within 60 s" wait_for "grep -qs 'Waiting for connections on port 5109' '$log'" 60
echo "--- run.sh printed:"; cat "$out"; echo "---"
check "the first line names the private root" grep -qE "^== TelvoServerDaemon on the private root " <(head -1 "$out")
banner=$(head -5 "$out")
check "the banner gives the port" grep -qE "port: +5109 " <<<"$banner"
check "the banner gives the log file" grep -qF "log:      $work/.run/root/Library/Logs/TelvoServer.log" <<<"$banner"
passcode_command=$(sed -n 's/^   passcode: //p' <<<"$banner")
code=$(eval "$passcode_command" 2>&1) || true
check "the banner's passcode command prints the passcode ($code)" grep -qE "^[0-9]{5}$|^[^ ]{6,}$" <<<"$code"

# 2. The README's client command, as written.
client=$(command_of "build/tests/programs/telvo-client/telvo-client ")
reply=$(cd "$work" && eval "timeout -v -k 10 120 $client" 2>&1) && rc=0 || rc=$?
check "the README's client command succeeds (status $rc)" [ "$rc" -eq 0 ]
check "it is let in with the passcode" grep -q "^passcode answer: " <<<"$reply"
check "it gets a statistics reply" grep -q "^header: " <<<"$reply"
[ "$rc" -eq 0 ] || echo "$reply" | tail -20

# 3. The README's openssl command with the request the README names.
openssl_command=$(command_of "openssl s_client ")
request=$(grep -m1 -oE '<tvx type="100" protocol="3"></tvx>' "$readme" || true)
check "the README names the hello request" [ -n "$request" ]
raw=$work/openssl.out
fifo=$work/openssl.in
mkfifo "$fifo"
eval "$openssl_command" <"$fifo" >"$raw" 2>&1 &
openssl=$!
exec 3>"$fifo"
echo "$request" >&3
check "openssl s_client gets a protocol answer" wait_for "grep -q '<tvx' '$raw'" 30
exec 3>&-
kill "$openssl" 2>/dev/null || true
wait_at_most 30 "$openssl" "openssl s_client, sent SIGTERM" || true

# 4. The README's control application command against this daemon, pressing Install.
app=$(command_of "TELVO_ROOT=")
actions=$work/actions
echo installButton >"$actions"
export TELVO_SCRIPTED_ACTIONS=$actions
setsid bash -c "cd '$work' && $app" >"$work/app.out" 2>&1 &
application=$!
unset TELVO_SCRIPTED_ACTIONS
check "the application offers the install" wait_for "grep -qs 'shown installPage' '$actions.record'" 120
check "pressing Install ends on the error page" wait_for "grep -qs 'shown errorPage' '$actions.record'" 120
check "which says why: this copy lies outside the private root" \
  wait_for "grep -qs 'lies outside the file-system root' '$work/app.out'" 10
echo "--- the application's record:"; cat "$actions.record" 2>/dev/null || true; echo "---"
kill -TERM -- "-$application" 2>/dev/null || true
wait_at_most 60 "$application" "the control application, sent SIGTERM" || true

# 5. Ctrl-C stops the daemon cleanly.
kill -INT "$daemon"
wait_at_most 120 "$daemon" "scripts/run.sh's daemon, sent SIGINT" && rc=0 || rc=$?
daemon=0
check "Ctrl-C stops the daemon with status 0 (status $rc)" [ "$rc" -eq 0 ]
exit $status

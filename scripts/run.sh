#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the daemon on a private root with live
# statistics of this machine (TELVO_ROOT, by default .run/root). Before the daemon starts it
# prints the port, the log file and the command that shows the passcode.
# TELVO_RUN_BUILD=<build folder> runs that build as it is, without the packages and the build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${TELVO_RUN_BUILD:-}
if [ -z "$build" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVO_BENCH=OFF
  cmake --build build -j "$(nproc)"
  build=build
fi
export TELVO_ROOT="${TELVO_ROOT:-$here/.run/root}"
mkdir -p "$TELVO_ROOT"

# Paths as the user may type them from here.
shown() { case "$1" in "$here"/*) echo "${1#"$here"/}" ;; *) echo "$1" ;; esac; }
root=$(shown "$TELVO_ROOT")
case "$build" in /*) build_shown=$(shown "$build") ;; *) build_shown=$build ;; esac
# The port the daemon takes: its setting when one was made (the control application changes
# it), else 5109; a value outside 1024-65535 means 5109 too.
port=5109
prefs=$TELVO_ROOT/Library/Preferences/com.kestro.telvoserverbackend.plist
if [ -r "$prefs" ] && command -v xmllint >/dev/null; then
  set_port=$(xmllint --xpath 'string(/plist/dict/key[.="port"]/following-sibling::*[1])' "$prefs" 2>/dev/null || true)
  if [[ "$set_port" =~ ^[0-9]+$ ]] && [ "$set_port" -ge 1024 ] && [ "$set_port" -le 65535 ]; then port=$set_port; fi
fi
cat <<EOT
== TelvoServerDaemon on the private root $root
   port:     $port (TLS, IPv4 and IPv6)
   log:      $root/Library/Logs/TelvoServer.log
   passcode: $build_shown/tests/programs/telvo-client/telvo-client-passcode $root
   (the passcode is made on the first start; Ctrl-C stops the daemon)
EOT
if [ -x "$build/programs/TelvoServerDaemon/TelvoServerDaemon" ]; then
  exec "$build/programs/TelvoServerDaemon/TelvoServerDaemon" "$@"
fi
exec "$build/programs/telvo-smoke/telvo-smoke" "$@"

#!/usr/bin/env bash
# scripts/install-system.sh on a "live" machine, inside a mount namespace of its own: tmpfs over
# the folders it writes (/etc/systemd/system, /etc/xdg/autostart, /usr/libexec, the prefix's
# bin) and over /run/systemd (so systemd seems to run), and a systemctl that records its
# calls. Checks the calls of a first install, of a second one (no restart), of one with a new
# unit (restart), and of --uninstall; and that a user is refused. Needs root.
#   install-system-live-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs root for a mount namespace" >&2
  exit 77
fi
if [ -z "${TELVO_INSTALL_MOUNTNS:-}" ]; then
  exec env TELVO_INSTALL_MOUNTNS=1 unshare --mount --propagation private bash "$0" "$@"
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
prefix=${prefix:-/usr/local}
for folder in /etc/systemd/system /etc/xdg/autostart /usr/libexec "$prefix/bin" /run/systemd; do
  if [ ! -d "$folder" ]; then
    echo "SKIPPED: no $folder on this machine to lay a tmpfs over" >&2
    exit 77
  fi
  mount -t tmpfs -o mode=0755 tmpfs "$folder"
done
mkdir /run/systemd/system
fake=$(mktemp -d)
calls=$fake/calls
# The recording systemctl: "is-active" answers from a state file, "cat" says the unit exists
# when its file is there.
cat >"$fake/systemctl" <<EOS
#!/bin/bash
echo "\$*" >>"$calls"
case "\$*" in
  *is-active*) [ -f "$fake/active" ] ;;
  "start "*|"restart "*) touch "$fake/active" ;;
  "disable --now "*) rm -f "$fake/active" ;;
  "cat "*) [ -f /etc/systemd/system/telvo-launchd.service ] ;;
esac
EOS
chmod +x "$fake/systemctl"
export PATH=$fake:$PATH
status=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; status=1; fi
}
run() { : >"$calls"; bash "$source_dir/scripts/install-system.sh" --build "$build" "$@" >"$fake/out" 2>&1; }
calls_are() { [ "$(tr '\n' ';' <"$calls")" = "$1" ] || { echo "  calls: $(tr '\n' ';' <"$calls")"; return 1; }; }

run
check "first install: reload, enable, start" calls_are "daemon-reload;enable telvo-launchd.service;is-active --quiet telvo-launchd.service;start telvo-launchd.service;is-active --quiet telvo-launchd.service;"
check "the launcher is in place" cmp -s "$build/programs/launchd/launchd" /usr/libexec/telvo/launchd
check "launchctl is in place" [ -x "$prefix/bin/launchctl" ]
check "the unit is root's, 0644" [ "$(stat -c '%u %a' /etc/systemd/system/telvo-launchd.service)" = "0 644" ]
check "the autostart entry is root's, 0644" [ "$(stat -c '%u %a' /etc/xdg/autostart/telvo-launchd-user.desktop)" = "0 644" ]
check "it tells the user what comes next" grep -q "press Install" "$fake/out"

run
check "second install: no restart" calls_are "daemon-reload;enable telvo-launchd.service;is-active --quiet telvo-launchd.service;start telvo-launchd.service;is-active --quiet telvo-launchd.service;"
echo "# changed" >>/etc/systemd/system/telvo-launchd.service
run
check "a changed unit: restart" calls_are "daemon-reload;enable telvo-launchd.service;is-active --quiet telvo-launchd.service;restart telvo-launchd.service;is-active --quiet telvo-launchd.service;"

# A user is refused before anything happens. The user runs copies of the scripts in a folder
# it can reach: the sources may lie where only their owner enters (a clone in a home of 0700).
reach=$(mktemp -d)
chmod 755 "$reach"
cp "$source_dir/scripts/install-system.sh" "$source_dir/scripts/install-common.sh" "$reach/"
chmod 644 "$reach/install-system.sh" "$reach/install-common.sh"
if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$reach/install-common.sh"; then
  echo "FAIL: the user nobody cannot read $reach/install-common.sh: a folder on the way ($(namei -m "$reach" | tr '\n' ' ')) is not searchable by it"
  status=1
fi
nobody_out=$(setpriv --reuid=65534 --regid=65534 --clear-groups timeout -k 10 60 bash "$reach/install-system.sh" --build "$build" 2>&1) && rc=0 || rc=$?
rm -rf "$reach"
check "a user is refused (status $rc): $nobody_out" [ "$rc" -eq 1 ]

run --uninstall
check "uninstall: disable and stop, reload" calls_are "cat telvo-launchd.service;disable --now telvo-launchd.service;daemon-reload;"
check "uninstall removes the four files" [ -z "$(find /etc/systemd/system /etc/xdg/autostart /usr/libexec "$prefix/bin" -type f)" ]
rm -rf "$fake"
exit $status

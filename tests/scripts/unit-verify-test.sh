#!/usr/bin/env bash
# The launcher's systemd unit, installed on a destination root, passes systemd-analyze verify
# there. Skips (status 77) where systemd-analyze is not installed.
#   unit-verify-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (package systemd): the unit is not verified" >&2
  exit 77
fi
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
bash "$source_dir/scripts/install-system.sh" --destdir "$dest" --build "$build" >/dev/null
# The machine's own units, so that the targets the unit names are found in the root.
mkdir -p "$dest/lib/systemd"
cp -a /lib/systemd/system "$dest/lib/systemd/"
out=$(timeout -v -k 10 120 systemd-analyze verify --root="$dest" /etc/systemd/system/telvo-launchd.service 2>&1) && rc=0 || rc=$?
echo "$out"
[ "$rc" -eq 0 ] || { echo "FAIL: systemd-analyze verify ended with $rc"; exit 1; }
# verify prints warnings without failing: none may name the unit.
if grep -q "telvo-launchd" <<<"$out"; then echo "FAIL: warnings about the unit"; exit 1; fi
# Ordered after Avahi, never pulling it in: machines without Avahi start the launcher too.
unit_file="$dest/etc/systemd/system/telvo-launchd.service"
grep -Eq '^After=.*\bavahi-daemon\.service\b' "$unit_file" || { echo "FAIL: not ordered after avahi-daemon.service"; exit 1; }
if grep -Eq '^(Requires|Wants|Requisite|BindsTo)=.*avahi' "$unit_file"; then echo "FAIL: the unit requires Avahi"; exit 1; fi
echo "ok: telvo-launchd.service verified"

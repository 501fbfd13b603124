#!/usr/bin/env bash
# scripts/install-system.sh on a destination root: every file it places with its mode and
# owner, a second run changing nothing, the refusal to touch a live machine without systemd,
# and --uninstall removing exactly what it placed (a foreign file in a shared folder stays).
#   install-system-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
script=$source_dir/scripts/install-system.sh
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
status=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; status=1; fi
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
prefix=${prefix:-/usr/local}
if [ "$(id -u)" -eq 0 ]; then owner=0:0; else owner=$(id -u):$(id -g); fi
# path, mode, the file it must equal (none for a folder)
expected=(
  "/usr/libexec/telvo/launchd 755 $build/programs/launchd/launchd"
  "$prefix/bin/launchctl 755 $build/programs/launchctl/launchctl"
  "/etc/systemd/system/telvo-launchd.service 644 $source_dir/programs/launchd/telvo-launchd.service"
  "/etc/xdg/autostart/telvo-launchd-user.desktop 644 $source_dir/programs/launchd/telvo-launchd-user.desktop"
  "/usr/libexec/telvo 755 -"
  "$prefix/bin 755 -"
  "/etc/systemd/system 755 -"
  "/etc/xdg/autostart 755 -"
)

# Without a destination root and without systemd (or as a user): refused, nothing placed.
if [ ! -d /run/systemd/system ] || [ "$(id -u)" -ne 0 ]; then
  out=$(bash "$script" --build "$build" 2>&1) && rc=0 || rc=$?
  check "a live install is refused here (status $rc)" [ "$rc" -eq 1 ]
  check "the refusal says why: $out" grep -qE "systemd is not running|run it as root" <<<"$out"
else
  echo "note: systemd runs this machine as root: the refusal is not exercised"
fi

umask 0077  # the script must not leave its folders to the caller's umask
bash "$script" --destdir "$dest" --build "$build"
for entry in "${expected[@]}"; do
  read -r path mode from <<<"$entry"
  target=$dest$path
  check "$path exists" [ -e "$target" ]
  [ -e "$target" ] || continue
  check "$path has mode $mode (has $(stat -c %a "$target"))" [ "$(stat -c %a "$target")" = "$mode" ]
  check "$path belongs to $owner" [ "$(stat -c %u:%g "$target")" = "$owner" ]
  [ "$from" = - ] || check "$path is $from" cmp -s "$from" "$target"
done
placed=$(cd "$dest" && find . -type f | sort)
check "only the four files are placed: $(echo $placed)" [ "$(wc -l <<<"$placed")" -eq 4 ]

# Idempotent: the second run places nothing and keeps every file.
before=$(cd "$dest" && find . -printf '%p %m %U %T@\n' | sort)
out=$(bash "$script" --destdir "$dest" --build "$build")
after=$(cd "$dest" && find . -printf '%p %m %U %T@\n' | sort)
check "a second run changes nothing" [ "$before" = "$after" ]
check "a second run reports nothing installed" [ -z "$out" ]
# A file changed by hand is put right.
chmod 0600 "$dest/etc/xdg/autostart/telvo-launchd-user.desktop"
echo "# edited" >>"$dest/etc/systemd/system/telvo-launchd.service"
bash "$script" --destdir "$dest" --build "$build" >/dev/null
check "a changed mode is put right" [ "$(stat -c %a "$dest/etc/xdg/autostart/telvo-launchd-user.desktop")" = 644 ]
check "an edited unit is replaced" cmp -s "$source_dir/programs/launchd/telvo-launchd.service" "$dest/etc/systemd/system/telvo-launchd.service"

# Uninstall: the four files go, the launcher's folder too; another file in a shared folder stays.
touch "$dest/etc/xdg/autostart/other.desktop"
bash "$script" --destdir "$dest" --build "$build" --uninstall
left=$(cd "$dest" && find . -type f | sort)
check "--uninstall leaves only the foreign file: $(echo $left)" [ "$left" = "./etc/xdg/autostart/other.desktop" ]
check "--uninstall removes /usr/libexec/telvo" [ ! -e "$dest/usr/libexec/telvo" ]
bash "$script" --destdir "$dest" --build "$build" --uninstall
check "a second --uninstall succeeds" true

# A bad destination is refused.
out=$(bash "$script" --destdir "$dest/none" --build "$build" 2>&1) && rc=0 || rc=$?
check "a missing destination root is refused" [ "$rc" -eq 1 ]
# An option it does not know, or one without its folder: the usage, status 2.
for args in "--bogus" "--destdir" "--uninstall --build"; do
  out=$(bash "$script" $args 2>&1) && rc=0 || rc=$?
  check "\"$args\" is refused with status 2 (status $rc)" [ "$rc" -eq 2 ]
  check "\"$args\" answers the usage: $out" grep -q "^usage: .*install-system.sh \[--uninstall\] \[--destdir DIR\] \[--build DIR\]$" <<<"$out"
done
exit $status

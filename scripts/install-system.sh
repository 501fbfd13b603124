#!/usr/bin/env bash
# Installs the job launcher that every installed piece of Telvo Server runs under, on a Debian
# machine booted with systemd:
#   /usr/libexec/telvo/launchd                          the launcher (system and user instances)
#   <prefix>/bin/launchctl                              its control client (<prefix>: the build's
#                                                       CMAKE_INSTALL_PREFIX, /usr/local by default)
#   /etc/systemd/system/telvo-launchd.service           the system instance, enabled and started
#   /etc/xdg/autostart/telvo-launchd-user.desktop       a user instance in each graphical session
#
#   sudo bash scripts/install-system.sh [--build DIR]               install (again: same result)
#   sudo bash scripts/install-system.sh --uninstall                 remove what it installs
#   bash scripts/install-system.sh --destdir DIR [--uninstall]      only place or remove the files
#                                                                   under DIR, touching no service
#
# The daemon, the agent and the application are installed afterwards by the application's
# Install button (from the build's bundle), which asks polkit for an administrator's password.
set -euo pipefail
script_name=install-system
usage_line="[--uninstall] [--destdir DIR] [--build DIR]"
uninstall=0
script_option() {
  case "$1" in
    --uninstall) uninstall=1 ;;
    *) return 1 ;;
  esac
}
# shellcheck source=install-common.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/install-common.sh"
parse_arguments "$@"
check_target ", or give --destdir DIR to only place the files"

if [ $live -eq 1 ]; then
  # systemd's own test of whether it runs this machine (sd_booted).
  [ -d /run/systemd/system ] ||
    fail "systemd is not running on this machine (no /run/systemd/system): the launcher's service cannot be enabled or started. Nothing was changed. Give --destdir DIR to only place the files."
fi

prefix=/usr/local
if [ -f "$build/CMakeCache.txt" ]; then
  cached=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  [ -n "$cached" ] && prefix=$cached
fi

launcher=/usr/libexec/telvo/launchd
client=$prefix/bin/launchctl
unit=/etc/systemd/system/telvo-launchd.service
autostart=/etc/xdg/autostart/telvo-launchd-user.desktop
service=telvo-launchd.service

# Root owns what it installs; a user placing files under a destination root keeps them.
owner=()
[ "$(id -u)" -eq 0 ] && owner=(-o root -g root)

if [ $uninstall -eq 1 ]; then
  if [ $live -eq 1 ] && systemctl cat "$service" >/dev/null 2>&1; then
    systemctl disable --now "$service"
  fi
  for path in "$unit" "$autostart" "$client" "$launcher"; do
    if [ -e "$destdir$path" ] || [ -L "$destdir$path" ]; then
      rm -f -- "$destdir$path"
      echo "removed $path"
    fi
  done
  # The folder may also hold the polkit trampoline, which the application's uninstall removes.
  rmdir -- "$destdir/usr/libexec/telvo" 2>/dev/null || true
  [ $live -eq 1 ] && systemctl daemon-reload
  if [ $live -eq 1 ]; then
    echo "The job launcher is removed. User instances already running end with their sessions."
  fi
  exit 0
fi

built_launcher=$build/programs/launchd/launchd
built_client=$build/programs/launchctl/launchctl
for f in "$built_launcher" "$built_client"; do
  [ -x "$f" ] || fail "$f is missing: build first (bash scripts/run.sh, or cmake --build $build)"
done

# Installs one file with its mode and owner unless it is in place already (then changed=1).
changed=0
place() {
  local source=$1 target=$destdir$2 mode=$3
  if [ -f "$target" ] && [ ! -L "$target" ] && cmp -s "$source" "$target" &&
     [ "$(stat -c %a "$target")" = "${mode#0}" ]; then
    [ ${#owner[@]} -eq 0 ] || [ "$(stat -c %u:%g "$target")" = 0:0 ] && return 0
  fi
  install -D -m "$mode" "${owner[@]}" -- "$source" "$target"
  echo "installed $2"
  changed=1
}
# The folders above: made root's and 0755 where missing (install -D would leave them to umask).
for folder in /usr/libexec/telvo "$prefix/bin" /etc/systemd/system /etc/xdg/autostart; do
  [ -d "$destdir$folder" ] || install -d -m 0755 "${owner[@]}" -- "$destdir$folder"
done
# A new launcher or unit means a restart of a running system instance; the rest does not.
place "$built_launcher" "$launcher" 0755
place "$here/programs/launchd/telvo-launchd.service" "$unit" 0644
restart=$changed
place "$built_client" "$client" 0755
place "$here/programs/launchd/telvo-launchd-user.desktop" "$autostart" 0644

if [ $live -eq 1 ]; then
  systemctl daemon-reload
  systemctl enable "$service"
  if systemctl is-active --quiet "$service" && [ "$restart" -eq 1 ]; then
    # The running instance stops its jobs; the new one starts them again.
    systemctl restart "$service"
  else
    systemctl start "$service"
  fi
  systemctl is-active --quiet "$service" || fail "$service did not start: see journalctl -u $service"
  cat <<EOF
The job launcher is installed and its system instance runs ($service).
Each graphical session starts a user instance from $autostart: log out and in again,
or start one now in this session (as yourself, not root): $launcher --user --session Aqua &
Then start the application from the build's bundle and press Install:
  "$build/bundle/Telvo Server.app/Contents/MacOS/Telvo Server"
EOF
fi

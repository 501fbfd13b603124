# shellcheck shell=bash disable=SC2034,SC2154
# (Its variables are set for, and by, the scripts that source it.)
# The argument and root checks of the scripts that install on this machine
# (install-system.sh, make-signing-identity.sh), which source it. Before sourcing, a script sets
#   script_name   the name its messages begin with
#   usage_line    its options, for the usage message
# and may define script_option, called with each option that is not --destdir or --build:
# status 0 when it took the option. Then it calls parse_arguments "$@" and check_target, which
# leave:
#   here      the checkout (the folder above scripts/)
#   destdir   the destination root, whole and without a trailing "/" ("" for the machine itself)
#   build     the build folder (--build, else the checkout's build/)
#   live      1 when the machine itself is changed (no destination root, or "/")

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fail() {
  echo "$script_name: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 $usage_line" >&2
  exit 2
}

if ! declare -F script_option >/dev/null; then
  script_option() { return 1; }
fi

parse_arguments() {
  destdir=""
  build="$here/build"
  while [ $# -gt 0 ]; do
    case "$1" in
      --destdir) [ $# -ge 2 ] || usage; destdir=$2; shift ;;
      --destdir=*) destdir=${1#--destdir=} ;;
      --build) [ $# -ge 2 ] || usage; build=$2; shift ;;
      --build=*) build=${1#--build=} ;;
      *) script_option "$1" || usage ;;
    esac
    shift
  done
}

# check_target WHY: the destination root must be a folder; without one (or with "/") the machine
# itself is changed, which only root may do ("run it as root (sudo)" and WHY otherwise).
check_target() {
  if [ -n "$destdir" ]; then
    [ -d "$destdir" ] || fail "the destination root $destdir is not a folder"
    destdir=$(cd "$destdir" && pwd)
    [ "$destdir" != / ] || destdir=""
  fi
  live=0
  [ -z "$destdir" ] && live=1
  if [ $live -eq 1 ] && [ "$(id -u)" -ne 0 ]; then
    fail "run it as root (sudo)$1"
  fi
  return 0
}

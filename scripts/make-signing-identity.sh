#!/usr/bin/env bash
# Makes a signing identity of this machine's own, so that a build of Telvo Server signed with it
# is the maker's signed build here: the setup plug-in and the privileged helper accept only
# programs whose signature chains to an anchor of "/etc/telvo/codesign/anchors" and whose leaf is
# "Developer ID Application: <company>" with the team as its OU (the build's TELVO_MAKER_COMPANY
# and TELVO_MAKER_TEAM, from its CMake cache, else the defaults of cmake/Telvo.cmake).
#   /etc/telvo/codesign/local/                  root's only (0700)
#     signing.pem, signing.key                  the leaf and its key (0644, 0600)
#     anchor.pem                                the certificate authority that issued the leaf
#   /etc/telvo/codesign/anchors/local.pem       the same authority as an anchor (root's, 0644)
# The authority's own key is thrown away once the leaf is issued: nothing else can be signed in
# its name. An identity in place is kept (its anchor placed again, its key made root's alone
# again, where that changed); to make a new one, remove /etc/telvo/codesign/local and
# /etc/telvo/codesign/anchors/local.pem.
#
#   sudo bash scripts/make-signing-identity.sh [--build DIR]     make it (again: same identity)
#   bash scripts/make-signing-identity.sh --destdir DIR [--build DIR]
#                                                   the same under DIR instead of /
# It prints the cmake command that builds signed with the identity; only root may read the key,
# so that build runs as root.
set -euo pipefail
script_name=make-signing-identity
usage_line="[--destdir DIR] [--build DIR]"
# shellcheck source=install-common.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/install-common.sh"
parse_arguments "$@"
check_target ": the key must be root's alone. Or give --destdir DIR."
command -v openssl >/dev/null || fail "openssl is missing (apt-get install openssl)"

# The maker as the build names it: its cache, else the defaults the build would take.
setting() {  # setting NAME
  local value=""
  if [ -f "$build/CMakeCache.txt" ]; then
    value=$(sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt" | head -1)
  fi
  if [ -z "$value" ]; then
    value=$(sed -n "s/^set($1 \"\\([^\"]*\\)\" CACHE .*/\\1/p" "$here/cmake/Telvo.cmake" | head -1)
  fi
  [ -n "$value" ] || fail "cannot tell $1 from $build/CMakeCache.txt or cmake/Telvo.cmake"
  printf '%s' "$value"
}
company=$(setting TELVO_MAKER_COMPANY)
team=$(setting TELVO_MAKER_TEAM)
case "$company$team" in
  */* | *\\* | *,* | *=* | *+* | *\"*) fail "the company \"$company\" or team \"$team\" holds / \\ , + = or \": not usable in a certificate name" ;;
esac
common_name="Developer ID Application: $company ($team)"

codesign=/etc/telvo/codesign
local_dir=$codesign/local
anchors=$codesign/anchors
anchor=$anchors/local.pem

# Root owns what it makes; a user making it under a destination root keeps it.
owner=()
uid=$(id -u)
[ "$uid" -eq 0 ] && owner=(-o root -g root)

# A folder of the way: made root's and 0755 where missing; one in place must not be a link, must
# be root's (or the user's under a destination root) and writable by no one else, as the anchor
# store demands of its folder.
folder() {  # folder PATH MODE
  local path=$destdir$1
  if [ ! -e "$path" ] && [ ! -L "$path" ]; then
    install -d -m "$2" "${owner[@]}" -- "$path"
    return
  fi
  [ ! -L "$path" ] && [ -d "$path" ] || fail "$1 is not a folder (or is a symbolic link)"
  [ "$(stat -c %u "$path")" = "$uid" ] || [ "$(stat -c %u "$path")" = 0 ] ||
    fail "$1 belongs to $(stat -c %U "$path"), not root: the anchor store would not be trusted"
  [ $((0$(stat -c %a "$path") & 022)) -eq 0 ] ||
    fail "$1 may be written by others (mode $(stat -c %a "$path")): the anchor store would not be trusted"
}
folder /etc 0755
folder /etc/telvo 0755
folder $codesign 0755
folder $anchors 0755

subject_of() { openssl x509 -noout -subject -nameopt RFC2253 -in "$1" 2>/dev/null | sed 's/^subject=//'; }
expected_subject="CN=$common_name,OU=$team,O=$company"

if [ -e "$destdir$local_dir" ] || [ -L "$destdir$local_dir" ]; then
  # Kept as it is, when it is a whole identity of this maker.
  [ ! -L "$destdir$local_dir" ] && [ -d "$destdir$local_dir" ] || fail "$local_dir is not a folder"
  for f in signing.pem signing.key anchor.pem; do
    [ -f "$destdir$local_dir/$f" ] ||
      fail "$local_dir holds no $f: remove $local_dir and $anchor, and run this again to make a new identity"
  done
  subject=$(subject_of "$destdir$local_dir/signing.pem")
  [ "$subject" = "$expected_subject" ] ||
    fail "the identity in $local_dir is \"$subject\", not \"$expected_subject\" as the build asks: remove $local_dir and $anchor, and run this again to make a new one"
  # Root's alone, as it was made.
  for entry in ":700" "/signing.key:600"; do
    path=$destdir$local_dir${entry%:*}
    if [ "$(stat -c %a "$path")" != "${entry#*:}" ] || { [ "$uid" -eq 0 ] && [ "$(stat -c %u:%g "$path")" != 0:0 ]; }; then
      [ "$uid" -ne 0 ] || chown root:root -- "$path"
      chmod "${entry#*:}" -- "$path"
      echo "put right the owner and mode of $local_dir${entry%:*} (others may have read it)"
    fi
  done
else
  work=$(mktemp -d "$destdir$codesign/.local.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  chmod 0700 "$work"
  # The authority is the anchor and the issuer of the leaf, so it carries the field of the
  # Developer ID intermediate that the helper asks of the leaf's issuer. (Every step chained:
  # errexit does not hold in a function called before ||.)
  make_identity() {
    cd "$work" && umask 0077 &&
      printf '%s\n' "[req]" "distinguished_name=dn" "[dn]" "[ext]" "basicConstraints=critical,CA:TRUE,pathlen:0" \
        "keyUsage=critical,keyCertSign,cRLSign" "subjectKeyIdentifier=hash" "1.2.840.113635.100.6.2.6=ASN1:NULL" >ca.ext &&
      printf '%s\n' "[ext]" "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=critical,codeSigning" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" \
        "1.2.840.113635.100.6.1.13=ASN1:NULL" >leaf.ext &&
      openssl ecparam -name prime256v1 -genkey -noout -out ca.key &&
      openssl req -new -x509 -days 3650 -key ca.key -config ca.ext -extensions ext \
        -subj "/O=$company/OU=$team/CN=$company Local Signing Authority ($(hostname))" -out anchor.pem &&
      openssl ecparam -name prime256v1 -genkey -noout -out signing.key &&
      openssl req -new -key signing.key -config ca.ext -subj "/O=$company/OU=$team/CN=$common_name" -out signing.csr &&
      openssl x509 -req -days 3650 -in signing.csr -CA anchor.pem -CAkey ca.key \
        -set_serial "0x$(openssl rand -hex 16)" -extfile leaf.ext -extensions ext -out signing.pem 2>&1 |
        grep -v -e '^Certificate request self-signature ok' -e '^subject=' >&2
    [ "${PIPESTATUS[0]}" -eq 0 ] &&
      openssl verify -CAfile anchor.pem -purpose any signing.pem >/dev/null &&
      rm -f ca.key ca.ext leaf.ext signing.csr &&
      chmod 0600 signing.key && chmod 0644 signing.pem anchor.pem
  }
  (make_identity) || fail "openssl could not make the identity (nothing was placed)"
  [ ${#owner[@]} -eq 0 ] || chown -R root:root "$work"
  mv -T -- "$work" "$destdir$local_dir"
  trap - EXIT
  echo "made $local_dir: \"$common_name\", team $team"
fi

# The anchor: placed unless it is in place already.
target=$destdir$anchor
if [ -L "$target" ] || ! cmp -s "$destdir$local_dir/anchor.pem" "$target" ||
   [ "$(stat -c %a "$target")" != 644 ] || { [ "$uid" -eq 0 ] && [ "$(stat -c %u:%g "$target")" != 0:0 ]; }; then
  rm -f -- "$target"
  install -m 0644 "${owner[@]}" -- "$destdir$local_dir/anchor.pem" "$target"
  echo "installed $anchor"
fi

cert=$(printf '%q' "$destdir$local_dir/signing.pem")
key=$(printf '%q' "$destdir$local_dir/signing.key")
# In this checkout's own build folder as the README does it; elsewhere with whole paths.
if [ "$(cd "$build" 2>/dev/null && pwd || echo "$build")" = "$here/build" ]; then
  where="-S . -B build"
  folder_shown=build
else
  where="-S $(printf '%q' "$here") -B $(printf '%q' "$build")"
  folder_shown=$(printf '%q' "$build")
fi
cat <<EOF
Build signed with it (as root, who alone may read the key):
  sudo cmake $where -DTELVO_SIGNING_CERT=$cert -DTELVO_SIGNING_KEY=$key && sudo cmake --build $folder_shown
EOF

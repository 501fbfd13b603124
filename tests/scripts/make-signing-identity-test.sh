#!/usr/bin/env bash
# scripts/make-signing-identity.sh on a destination root: every file and folder it places with
# its mode and owner, the maker's names taken from the build's cache or else the defaults, a
# second run keeping the identity, a program signed with the made leaf meeting the helper's
# requirement against the placed anchor store while one signed by another key does not, and
# the refusals (no root, an unsafe anchor store, an identity of another maker).
#   make-signing-identity-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
script=$source_dir/scripts/make-signing-identity.sh
codesign=$build/programs/telvo-codesign/telvo-codesign
target=$build/tests/programs/codesign-target/codesign-target
for f in "$codesign" "$target"; do
  [ -x "$f" ] || { echo "SKIPPED: $f is not built" >&2; exit 77; }
done
command -v openssl >/dev/null || { echo "SKIPPED: no openssl" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; status=1; fi
}
if [ "$(id -u)" -eq 0 ]; then owner=0:0; else owner=$(id -u):$(id -g); fi
cached() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }
company=$(cached TELVO_MAKER_COMPANY)
team=$(cached TELVO_MAKER_TEAM)

# Without a destination root and not root: refused, nothing made.
if [ "$(id -u)" -ne 0 ]; then
  out=$(bash "$script" --build "$build" 2>&1) && rc=0 || rc=$?
  check "a live run as a user is refused (status $rc): $out" [ "$rc" -eq 1 ]
fi

dest=$work/root
mkdir "$dest"
umask 0000  # the script must not leave its files to the caller's umask
out=$(bash "$script" --destdir "$dest" --build "$build")
umask 0022
echo "$out"
local_dir=$dest/etc/telvo/codesign/local
anchors=$dest/etc/telvo/codesign/anchors
expected=(
  "/etc/telvo 755"
  "/etc/telvo/codesign 755"
  "/etc/telvo/codesign/anchors 755"
  "/etc/telvo/codesign/anchors/local.pem 644"
  "/etc/telvo/codesign/local 700"
  "/etc/telvo/codesign/local/signing.pem 644"
  "/etc/telvo/codesign/local/signing.key 600"
  "/etc/telvo/codesign/local/anchor.pem 644"
)
for entry in "${expected[@]}"; do
  read -r path mode <<<"$entry"
  check "$path exists" [ -e "$dest$path" ]
  [ -e "$dest$path" ] || continue
  check "$path has mode $mode (has $(stat -c %a "$dest$path"))" [ "$(stat -c %a "$dest$path")" = "$mode" ]
  check "$path belongs to $owner" [ "$(stat -c %u:%g "$dest$path")" = "$owner" ]
done
placed=$(cd "$dest" && find . -type f | sort)
check "only the four files are placed (no key of the authority): $(echo $placed)" [ "$(wc -l <<<"$placed")" -eq 4 ]
check "the placed anchor is the leaf's issuer" cmp -s "$local_dir/anchor.pem" "$anchors/local.pem"
check "the key is the leaf's" [ "$(openssl pkey -in "$local_dir/signing.key" -pubout)" = \
  "$(openssl x509 -in "$local_dir/signing.pem" -noout -pubkey)" ]
subject=$(openssl x509 -noout -subject -nameopt RFC2253 -in "$local_dir/signing.pem")
check "the leaf is the build's maker ($subject)" \
  [ "$subject" = "subject=CN=Developer ID Application: $company ($team),OU=$team,O=$company" ]

# The printed command builds with the placed certificate and key.
command=$(grep -E '^  sudo cmake ' <<<"$out" || true)
check "it prints the cmake command" [ -n "$command" ]
check "which names the leaf and its key" \
  grep -qF -- "-DTELVO_SIGNING_CERT=$local_dir/signing.pem -DTELVO_SIGNING_KEY=$local_dir/signing.key" <<<"$command"

# The README's commands are the script's: its own line, and the build command it prints for
# this checkout's build folder (the destination root taken off).
d=$(mktemp -d "$work/readme.XXXXXX")
printed=$(cd "$source_dir" && bash scripts/make-signing-identity.sh --destdir "$d" | grep -E '^  sudo cmake ')
printed=${printed//$d/}
check "README.md runs the script as root" grep -qxF "    sudo bash scripts/make-signing-identity.sh" "$source_dir/README.md"
check "README.md builds as the script says:$printed" grep -qxF -- "  $printed" "$source_dir/README.md"

# A second run keeps the identity and changes nothing; a removed anchor is placed again.
before=$(cd "$dest" && find . -printf '%p %m %U %T@\n' | sort; sha256sum "$local_dir"/*)
out=$(bash "$script" --destdir "$dest" --build "$build")
after=$(cd "$dest" && find . -printf '%p %m %U %T@\n' | sort; sha256sum "$local_dir"/*)
check "a second run changes nothing" [ "$before" = "$after" ]
check "a second run reports nothing made: $out" [ -z "$(grep -vE '^(Build signed|  sudo cmake )' <<<"$out")" ]
rm "$anchors/local.pem"
bash "$script" --destdir "$dest" --build "$build" >/dev/null
check "a removed anchor is placed again" cmp -s "$local_dir/anchor.pem" "$anchors/local.pem"
chmod 0664 "$anchors/local.pem"
bash "$script" --destdir "$dest" --build "$build" >/dev/null
check "a writable anchor is put right" [ "$(stat -c %a "$anchors/local.pem")" = 644 ]
chmod 0755 "$local_dir"
chmod 0644 "$local_dir/signing.key"
out=$(bash "$script" --destdir "$dest" --build "$build")
check "a readable key is root's alone again" [ "$(stat -c %a "$local_dir/signing.key")" = 600 ]
check "and its folder" [ "$(stat -c %a "$local_dir")" = 700 ]
check "which it says" grep -q "put right the owner and mode of /etc/telvo/codesign/local/signing.key" <<<"$out"

# Signed with the made leaf, a program meets the helper's requirement for the application
# (the requirement as the helper's Info list carries it) against the placed anchor store.
requirement=$(grep -m1 'identifier "com.kestro.TelvoServer"' "$source_dir/programs/InstallerHelper/Info.plist.in" |
  sed -e 's/^[[:space:]]*<string>//' -e 's|</string>.*||' -e "s/@TELVO_MAKER_TEAM@/$team/")
check "the helper's requirement is found" grep -q "subject.OU" <<<"$requirement"
cp "$target" "$work/signed"
"$codesign" sign --cert "$local_dir/signing.pem" --key "$local_dir/signing.key" --identifier com.kestro.TelvoServer \
  "$work/signed" >/dev/null
fails() { ! "$@"; }
verify() { "$codesign" verify --anchors "$anchors" --requirement "$requirement" "$1" >/dev/null 2>&1; }
if [ "$(id -u)" -eq 0 ]; then
  check "a program signed with the made leaf verifies against the placed anchor" verify "$work/signed"
else
  # Placed by a user, the store is the user's: it anchors nothing, not even for that user.
  check "a user's own anchor store is refused" fails verify "$work/signed"
  said=$("$codesign" verify --anchors "$anchors" "$work/signed" 2>&1 || true)
  check "which the checker says: $said" grep -q "trusted only from root's files" <<<"$said"
fi
# The same names from another key and authority: not trusted.
other=$work/other
mkdir "$other"
bash "$script" --destdir "$other" --build "$build" >/dev/null
cp "$target" "$work/foreign"
"$codesign" sign --cert "$other/etc/telvo/codesign/local/signing.pem" --key "$other/etc/telvo/codesign/local/signing.key" \
  --identifier com.kestro.TelvoServer "$work/foreign" >/dev/null
check "a program signed by another key with the same names does not verify" fails verify "$work/foreign"
check "nor does the program as built" fails verify "$target"

# The maker's names: from the build's cache, else the defaults of cmake/Telvo.cmake.
default_company=$(sed -n 's/^set(TELVO_MAKER_COMPANY "\([^"]*\)".*/\1/p' "$source_dir/cmake/Telvo.cmake")
default_team=$(sed -n 's/^set(TELVO_MAKER_TEAM "\([^"]*\)".*/\1/p' "$source_dir/cmake/Telvo.cmake")
mkdir "$work/other-build" "$work/no-cache"
printf '%s\n' "TELVO_MAKER_COMPANY:STRING=Ostrel Labs" "TELVO_MAKER_TEAM:STRING=OSTREL0001" >"$work/other-build/CMakeCache.txt"
cases=(
  "$work/other-build|Ostrel Labs|OSTREL0001"
  "$work/no-cache|$default_company|$default_team"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r from want_company want_team <<<"$entry"
  d=$(mktemp -d "$work/names.XXXXXX")
  bash "$script" --destdir "$d" --build "$from" >/dev/null
  subject=$(openssl x509 -noout -subject -nameopt RFC2253 -in "$d/etc/telvo/codesign/local/signing.pem")
  check "from $(basename "$from"): $subject" \
    [ "$subject" = "subject=CN=Developer ID Application: $want_company ($want_team),OU=$want_team,O=$want_company" ]
done

# Refusals, changing nothing: an identity of another maker is kept, not replaced; an anchor
# store others may write or that is a link is not used.
before=$(cd "$dest" && find . -printf '%p %m %U %T@\n' | sort)
refused() {  # refused WHAT PATTERN ARGS...
  local what=$1 pattern=$2
  shift 2
  local out rc
  out=$(bash "$script" "$@" 2>&1) && rc=0 || rc=$?
  check "$what is refused (status $rc): $out" [ "$rc" -eq 1 ]
  check "$what: the refusal says why" grep -q "$pattern" <<<"$out"
}
refused "an identity of another maker" "not \"CN=Developer ID Application: Ostrel Labs" \
  --destdir "$dest" --build "$work/other-build"
check "the identity in place stays as it was" [ "$before" = "$(cd "$dest" && find . -printf '%p %m %U %T@\n' | sort)" ]
chmod 0777 "$anchors"
refused "an anchor store others may write" "may be written by others" --destdir "$dest" --build "$build"
chmod 0755 "$anchors"
d=$(mktemp -d "$work/link.XXXXXX")
mkdir -p "$d/etc/telvo/codesign" "$work/elsewhere"
ln -s "$work/elsewhere" "$d/etc/telvo/codesign/anchors"
refused "an anchor store that is a link" "symbolic link" --destdir "$d" --build "$build"
check "nothing was made through the link" [ -z "$(ls -A "$work/elsewhere")" ]
check "nor an identity" [ ! -e "$d/etc/telvo/codesign/local" ]
mkdir -p "$work/partial/etc/telvo/codesign/local"
touch "$work/partial/etc/telvo/codesign/local/signing.pem"
refused "half an identity" "holds no signing.key" --destdir "$work/partial" --build "$build"
refused "a missing destination root" "is not a folder" --destdir "$work/none" --build "$build"
# An option it does not know (the installer's own included), or one without its folder: the
# usage, status 2.
for args in "--uninstall" "--build"; do
  out=$(bash "$script" $args 2>&1) && rc=0 || rc=$?
  check "\"$args\" is refused with status 2 (status $rc)" [ "$rc" -eq 2 ]
  check "\"$args\" answers the usage: $out" grep -q "^usage: .*make-signing-identity.sh \[--destdir DIR\] \[--build DIR\]$" <<<"$out"
done
exit $status

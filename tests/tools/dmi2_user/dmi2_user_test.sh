#!/bin/sh
# dmi2 BIN --user with password files the tool must refuse and one it must
# take. The transport here ("local") is not secure, so a taken file ends
# in the registration's own refusal, never in the file's.
set -u
BIN=$1
WORK=$(pwd)
failures=0
check() { # name, condition status
  if [ "$2" -eq 0 ]; then echo "PASS $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
rm -rf "$WORK/pw"
mkdir "$WORK/pw"
printf 'a password\n' > "$WORK/pw/own"
chmod 0600 "$WORK/pw/own"
cp "$WORK/pw/own" "$WORK/pw/open"
chmod 0644 "$WORK/pw/open"
ln -s "$WORK/pw/own" "$WORK/pw/link"

run() { "$BIN" --user someone --password-file "$1" version > "$WORK/out" 2>&1; echo $? > "$WORK/rc"; }
run "$WORK/pw/open"
check "a 0644 file is refused" $([ "$(cat "$WORK/rc")" = 3 ] && grep -q 'mode must be 0600); refused' "$WORK/out"; echo $?)
run "$WORK/pw/link"
check "a link is refused" $([ "$(cat "$WORK/rc")" = 3 ] && grep -q 'a link; refused' "$WORK/out"; echo $?)
run "$WORK/pw/missing"
check "a missing file is refused" $([ "$(cat "$WORK/rc")" = 3 ] && grep -q 'refused' "$WORK/out"; echo $?)
if [ "$(id -u)" -eq 0 ]; then
  cp "$WORK/pw/own" "$WORK/pw/other"
  chown 65534 "$WORK/pw/other"
  run "$WORK/pw/other"
  check "another account's file is refused" $([ "$(cat "$WORK/rc")" = 3 ] && grep -q "not the caller's own file; refused" "$WORK/out"; echo $?)
fi
run "$WORK/pw/own"
check "a 0600 file of the caller is taken" $(! grep -q 'refused' "$WORK/out" && ! grep -q 'a password' "$WORK/out"; echo $?)
"$BIN" --password-file "$WORK/pw/own" version > /dev/null 2>&1
check "--password-file without --user is a usage error" $([ $? -eq 2 ]; echo $?)
exit $failures

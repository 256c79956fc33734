#!/bin/sh
# dmi-passwd BIN against a scratch store named through the registry
# (DMI_REGISTRY is the test's own). Runs as root (the tool's rule); as
# another account it checks only the refusal.
set -u
BIN=$1
WORK=$(pwd)
STORE=$WORK/store/ntlm.passwd
failures=0
check() { # name, condition status
  if [ "$2" -eq 0 ]; then echo "PASS $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
nthash() { /usr/bin/python3 -c 'import sys; from impacket import ntlm; print(ntlm.compute_nthash(sys.argv[1]).hex())' "$1"; }

if [ "$(id -u)" -ne 0 ]; then
  echo pw | "$BIN" root >/dev/null 2>&1
  check "refused to another account than root" $([ $? -eq 1 ]; echo $?)
  exit $failures
fi

rm -rf "$WORK/store" "$WORK/out"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ombrel\\Halvard\\Current Version\\Rpc]\r\n"CredentialsFile"="%s"\r\n' "$STORE" > "$DMI_REGISTRY"

echo 'first pass' | "$BIN" root > "$WORK/out" 2>&1
check "set" $?
check "store holds the hash" $(grep -qx "root:$(nthash 'first pass')" "$STORE"; echo $?)
check "store is 0600" $([ "$(stat -c %a "$STORE")" = 600 ]; echo $?)
printf 'second pass\r\n' | "$BIN" root >> "$WORK/out" 2>&1
check "change" $?
check "changed hash" $(grep -qx "root:$(nthash 'second pass')" "$STORE"; echo $?)
echo 'nobody pass' | "$BIN" nobody >> "$WORK/out" 2>&1
check "second account" $([ "$(wc -l < "$STORE")" -eq 2 ]; echo $?)
"$BIN" root --delete >> "$WORK/out" 2>&1
check "delete" $?
check "deleted, the other kept" $(! grep -q '^root:' "$STORE" && grep -q '^nobody:' "$STORE"; echo $?)
"$BIN" root --delete >> "$WORK/out" 2>&1
check "delete of a missing name fails" $([ $? -eq 1 ]; echo $?)
echo x | "$BIN" no-such-account-here >> "$WORK/out" 2>&1
check "an account NSS does not know is refused" $([ $? -eq 1 ]; echo $?)
"$BIN" root 'a password' </dev/null >/dev/null 2>&1
check "a password on the command line is a usage error" $([ $? -eq 2 ]; echo $?)
printf '' | "$BIN" root >> "$WORK/out" 2>&1
check "no password read" $([ $? -eq 1 ]; echo $?)

cp "$STORE" "$WORK/store.before"
chmod 0644 "$STORE"
echo y | "$BIN" root >> "$WORK/out" 2>&1
check "a 0644 store is not rewritten" $([ $? -eq 1 ] && cmp -s "$STORE" "$WORK/store.before"; echo $?)
chmod 0600 "$STORE"
mv "$STORE" "$WORK/store/real"
ln -s "$WORK/store/real" "$STORE"
echo y | "$BIN" root >> "$WORK/out" 2>&1
check "a store that is a link is not followed" $([ $? -eq 1 ] && [ -L "$STORE" ]; echo $?)

for pw in 'first pass' 'second pass' 'nobody pass'; do
  h=$(nthash "$pw")
  check "no hash or password in the output ($pw)" $(! grep -q -e "$h" -e "$pw" "$WORK/out"; echo $?)
done
exit $failures

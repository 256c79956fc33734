#!/bin/sh
# dmi1 against Kestrin started in process mode on a scratch DMI path: it
# installs a MIF by name and one by text, refuses a broken MIF with the
# compiler's messages, uninstalls a component and a group, refuses what
# cannot be uninstalled, and a second dmi1 listening prints the indication
# of every change.
# Usage: dmi1_install_test.sh KESTRIN DMI1 SOURCE_DIR WORK_DIR
set -u
kestrin=$1
dmi1=$2
src=$3
work=$4
up_tries=300      # polls of 0.2 s: a 60 s bound for the start
ready_tries=300   # the same bound for the listener to register
listen_seconds=300 # the listener's own bound: it ends on its count, this only ends a hang
rm -rf "$work/dmi" && mkdir -p "$work/dmi/mifs/backup" || exit 1
cp "$src/servicelayer/runtime/startup/Kestrin.mif" "$work/dmi/mifs/backup/" || exit 1
export WIN32DMIPATH="$work/dmi"
"$kestrin" -c -i > "$work/kestrin.out" 2>&1 &
pid=$!
listener=
fail() {
  echo "FAIL: $*"
  [ -z "$listener" ] || kill -TERM "$listener" 2>/dev/null
  kill -KILL "$pid" 2>/dev/null
  wait 2>/dev/null
  exit 1
}
i=0
until "$dmi1" components > "$work/components.out" 2>&1; do
  i=$((i + 1))
  [ "$i" -lt "$up_tries" ] || fail "Kestrin did not come up: $(cat "$work/kestrin.out")"
  kill -0 "$pid" 2>/dev/null || fail "Kestrin ended: $(cat "$work/kestrin.out")"
  sleep 0.2
done
timeout "$listen_seconds" "$dmi1" listen --count 5 > "$work/listen.out" 2>&1 &
listener=$!
i=0
until grep -q '^listening' "$work/listen.out" 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -lt "$ready_tries" ] || fail "the listener did not register: $(cat "$work/listen.out")"
  sleep 0.2
done

# By name, from a relative path; then by text.
cp "$src/tests/mif/valid/table_one.mif" "$work/table_one.mif" || fail "copy"
(cd "$work" && "$dmi1" install table_one.mif) > "$work/install.out" 2>&1 || fail "install: $(cat "$work/install.out")"
grep -q '^component 2$' "$work/install.out" || fail "install id: $(cat "$work/install.out")"
"$dmi1" install --text "$src/tests/mif/valid/minimal.mif" > "$work/text.out" 2>&1 || fail "install --text: $(cat "$work/text.out")"
grep -q '^component 3$' "$work/text.out" || fail "text id: $(cat "$work/text.out")"
"$dmi1" components > "$work/components.out" 2>&1 || fail "components"
grep -q '^component 2 "Table one"' "$work/components.out" || fail "table one not listed"
grep -q '^component 3 "Minimal"' "$work/components.out" || fail "minimal not listed"
[ "$("$dmi1" rows 2 1 | wc -l)" -eq 2 ] || fail "rows of the installed table"

# A broken MIF: status 1 with the compiler's messages, nothing installed.
"$dmi1" install "$src/tests/mif/invalid/comp_no_name.mif" > "$work/bad.out" 2>&1 && fail "a broken MIF installed"
grep -q '^mif: ' "$work/bad.out" || fail "no compiler messages: $(cat "$work/bad.out")"
grep -q '^dmi1: status' "$work/bad.out" || fail "no status: $(cat "$work/bad.out")"
"$dmi1" install "$work/missing.mif" > "$work/missing.out" 2>&1 && fail "a missing file installed"
grep -q 'SLERR_FILE_ERROR' "$work/missing.out" || fail "missing file: $(cat "$work/missing.out")"
grep -q "^dmi1: $work/missing.mif: cannot read: no such file or folder$" "$work/missing.out" ||
  fail "missing file not named: $(cat "$work/missing.out")"
"$dmi1" install --text "$work/missing.mif" > "$work/missing.out" 2>&1
[ $? -eq 1 ] || fail "a missing file by text: not status 1"
grep -q "^dmi1: $work/missing.mif: cannot read: no such file or folder$" "$work/missing.out" ||
  fail "missing file by text not named: $(cat "$work/missing.out")"
grep -q '^mif: ERROR: [0-9]* ([0-9]*, [0-9]*) [a-z"]' "$work/bad.out" ||
  fail "compiler messages without meaning: $(cat "$work/bad.out")"

"$dmi1" uninstall 2 > "$work/uninstall.out" 2>&1 || fail "uninstall: $(cat "$work/uninstall.out")"
"$dmi1" uninstall 2 2>&1 | grep -q 'DBERR_COMPONENT_NOT_FOUND' || fail "second uninstall"
"$dmi1" uninstall 1 2>&1 | grep -q 'SLERR_CANT_UNINSTALL_SL_COMPONENT' || fail "own component"
"$dmi1" uninstall 0 2>&1 | grep -q 'DBERR_COMPONENT_NOT_FOUND' || fail "component 0"
"$dmi1" get 0 1 1 2>&1 | grep -q 'DBERR_COMPONENT_NOT_FOUND' || fail "get of component 0"
"$dmi1" uninstall-group 3 1 2>&1 | grep -q 'SLERR_CANT_UNINSTALL_GROUP' || fail "identity group"
"$dmi1" components | grep -q '^component 2 ' && fail "component 2 still listed"
"$dmi1" install "$src/tests/mif/valid/full.mif" > "$work/full.out" 2>&1 || fail "install full: $(cat "$work/full.out")"
grep -q '^component 4$' "$work/full.out" || fail "full id: $(cat "$work/full.out")"
"$dmi1" uninstall-group 4 2 > "$work/group.out" 2>&1 || fail "uninstall-group: $(cat "$work/group.out")"
"$dmi1" groups 4 | grep -q '^group 2 ' && fail "group 2 still listed"
"$dmi1" uninstall-group 4 2 2>&1 | grep -q 'DBERR_GROUP_NOT_FOUND' || fail "second uninstall-group"

wait "$listener" || fail "listener: $(cat "$work/listen.out")"
listener=
[ "$(grep -c '^indication component-added' "$work/listen.out")" -eq 3 ] || fail "added: $(cat "$work/listen.out")"
grep -q '^indication component-deleted' "$work/listen.out" || fail "deleted: $(cat "$work/listen.out")"
grep -q '^component 2 "Table one"' "$work/listen.out" || fail "listed: $(cat "$work/listen.out")"
grep -q '^component 4 group 2$' "$work/listen.out" || fail "group deleted: $(cat "$work/listen.out")"
grep -q 'bad indication' "$work/listen.out" && fail "damaged: $(cat "$work/listen.out")"

kill -TERM "$pid"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc"
echo "PASS"

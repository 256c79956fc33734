#!/bin/sh
# Kestrin started in process mode on a scratch DMI path with its own MIF
# and a MIF dropped into "mifs": it installs both, and dmi1 lists, reads,
# sets and walks rows through it; an enumeration lists its values, a set
# of a value of the wrong type is refused before it is sent; SIGTERM stops
# it with status 0.
# Usage: kestrin_serves_test.sh KESTRIN DMI1 SOURCE_DIR WORK_DIR
set -u
kestrin=$1
dmi1=$2
src=$3
work=$4
up_tries=150  # polls of 0.2 s: a 30 s bound for the start
rm -rf "$work/dmi" && mkdir -p "$work/dmi/mifs/backup" || exit 1
cp "$src/servicelayer/runtime/startup/Kestrin.mif" "$work/dmi/mifs/backup/" || exit 1
cp "$src/tests/mif/valid/table_one.mif" "$work/dmi/mifs/sample.mif" || exit 1
export WIN32DMIPATH="$work/dmi"
"$kestrin" -c -i > "$work/kestrin.out" 2>&1 &
pid=$!
fail() { echo "FAIL: $*"; kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 1; }
i=0
until "$dmi1" components > "$work/components.out" 2>&1; do
  i=$((i + 1))
  [ "$i" -lt "$up_tries" ] || fail "Kestrin did not come up: $(cat "$work/kestrin.out")"
  kill -0 "$pid" 2>/dev/null || fail "Kestrin ended: $(cat "$work/kestrin.out")"
  sleep 0.2
done
grep -q '^component 2 "Table one"' "$work/components.out" || fail "dropped MIF not listed"
[ ! -f "$work/dmi/mifs/sample.mif" ] || fail "dropped MIF left in mifs"
"$dmi1" get 1 1 3 | grep -qF '"Quennel  DMI Service Provider (Win32) V2.75"' || fail "description"
"$dmi1" set 1 2 2 integer:300 || fail "set"
"$dmi1" get 1 2 2 | grep -q '= 300$' || fail "value after set"
[ "$("$dmi1" rows 2 1 | wc -l)" -eq 2 ] || fail "rows"
"$dmi1" set 1 3 1 string:evil.dll > /dev/null 2>&1 && fail "group 3 is read-only"
"$dmi1" install "$src/tests/servicelayer/runtime/startup/states.mif" > "$work/install.out" 2>&1 ||
  fail "install: $(cat "$work/install.out")"
id=$(sed -n 's/^component \([0-9]*\)$/\1/p' "$work/install.out")
"$dmi1" attributes "$id" 2 > "$work/attributes.out" || fail "attributes"
printf '  %s\n' '1 = "Other"' '2 = "Unknown"' '3 = "OK"' '4 = "Warning"' '5 = "Failed"' \
  > "$work/enum.expected"
grep '^  ' "$work/attributes.out" | cmp -s - "$work/enum.expected" ||
  fail "enumeration values: $(cat "$work/attributes.out")"
"$dmi1" set "$id" 2 2 string:abc > "$work/set.out" 2>&1
[ $? -eq 2 ] || fail "a string set on a gauge: $(cat "$work/set.out")"
grep -q 'the attribute is gauge, the value string' "$work/set.out" || fail "$(cat "$work/set.out")"
"$dmi1" get "$id" 2 2 | grep -q '= 7$' || fail "the gauge changed"
"$dmi1" set "$id" 2 2 gauge:9 || fail "a gauge set on a gauge"
"$dmi1" get "$id" 2 2 | grep -q '= 9$' || fail "the gauge after its set"
kill -TERM "$pid"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc"
echo "PASS"

#!/bin/sh
# The command line of wmi-dump: the listing, exit statuses, the reports on
# stderr and the folder taken from DMI_WMI_DIR.
# Usage: wmi_dump_test.sh WMI_DUMP FIXTURES_DIR WORK_DIR
set -u
dump=$1
fixtures=$2
work=$3
failed=0

check() {  # name expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got $3, expected $2"
    failed=$((failed + 1))
  fi
}

rm -rf "$work" && mkdir -p "$work"

"$dump" "$fixtures/two_namespaces" > "$work/out" 2> "$work/err"
check "fixture folder status" 0 $?
check "first line" "wmi-dump 1" "$(head -n 1 "$work/out")"
grep -qx '  instance Test_Disk.Name="Disk0"' "$work/out"
check "instance listed" 0 $?
grep -qx 'namespace root\\DmiNodes\\MappedToDmi' "$work/out"
check "second namespace listed" 0 $?
check "quiet stderr" "" "$(cat "$work/err")"

"$dump" "$fixtures/broken" > "$work/out" 2> "$work/err"
check "broken folder status" 1 $?
grep -q '20_bad.mof:13: class Bad_Thing has no property Colour' "$work/err"
check "broken file reported" 0 $?
grep -qx '  class Good_Thing' "$work/out"
check "good files still listed" 0 $?

DMI_WMI_DIR="$fixtures/two_namespaces" "$dump" > "$work/out2" 2>/dev/null
check "default folder status" 0 $?
"$dump" "$fixtures/two_namespaces" > "$work/out" 2>/dev/null
cmp -s "$work/out" "$work/out2"
check "DMI_WMI_DIR is the default" 0 $?

mkdir -p "$work/open" && chmod 0777 "$work/open"
"$dump" "$work/open" > /dev/null 2> "$work/err"
check "open folder status" 0 $?
grep -q 'other accounts' "$work/err"
check "open folder warned" 0 $?

# Control characters in keys and in messages stay escaped: one line each.
mkdir -p "$work/controls" && chmod 0755 "$work/controls"
printf 'class T_A { [key] string N; T_A ref R; };\ninstance of T_A { N = "two\\nlines"; };\n' \
  > "$work/controls/10_keys.mof"
printf 'class T_B { [key] string N; T_B ref R; };\ninstance of T_B { N = "b"; R = "not\\na path"; };\n' \
  > "$work/controls/20_bad.mof"
"$dump" "$work/controls" > "$work/out" 2> "$work/err"
check "controls folder status" 1 $?
grep -qx '  instance T_A.N="two\\x000Alines"' "$work/out"
check "key escaped" 0 $?
check "one report line" 1 "$(wc -l < "$work/err")"
grep -q '20_bad.mof:2: .*not\\x000Aa path' "$work/err"
check "message escaped" 0 $?

"$dump" a b > /dev/null 2>&1
check "usage status" 2 $?

[ "$failed" = 0 ] && echo "wmi-dump: all checks passed"
exit "$failed"

#!/bin/sh
# The command line of mapper-views: the fixture machine's views with and
# without --walk, a view that fails, and the usage and folder errors.
# Usage: mapper_views_test.sh MAPPER_VIEWS MACHINE_DIR EXPECTED_DIR
set -u
views=$1
machine=$2
expected=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

check() {  # name expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got $3, expected $2"
    failed=$((failed + 1))
  fi
}

"$views" "$machine" > "$work/out" 2> "$work/err"
check "machine status" 0 $?
cmp -s "$expected/machine.expected" "$work/out" || { diff "$expected/machine.expected" "$work/out"; check "machine listing" same differs; }
check "quiet stderr" "" "$(cat "$work/err")"

"$views" --walk "$machine" > "$work/out" 2> "$work/err"
check "walk status" 0 $?
cmp -s "$expected/machine_walk.expected" "$work/out" || { diff "$expected/machine_walk.expected" "$work/out"; check "walk listing" same differs; }

DMI_WMI_DIR="$machine" "$views" > "$work/out2" 2>/dev/null
check "default folder status" 0 $?
cmp -s "$expected/machine.expected" "$work/out2"
check "DMI_WMI_DIR is the default" 0 $?

mkdir "$work/bad"
cat > "$work/bad/10_views.mof" <<'MOF'
#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
class DmiComponentView { [key] string DmiComponentIdentifier; string DmiLanguage; string MappedGroups[]; };
[MappingString("MappedToDmi.T|Bad|001")] class Bad_View { [ViewSource("A.X"), DmiAid(1)] string X; };
[PrimarySourceClass("A"), MappingString("MappedToDmi.T|Good|001")]
class Good_View { [ViewSource("A.X"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string X; };
[PrimarySourceClass("A"), MappingString("MappedToDmi.T|Loud|001"), ExtrinsicEventView("Gone_EventView")]
class Loud_View { [ViewSource("A.X"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string X; };
instance of DmiComponentView { DmiComponentIdentifier = "C\"1"; DmiLanguage = "en|US|iso8859-1";
                               MappedGroups = {"Bad_View", "Missing_View", "Good_View", "Loud_View"}; };
MOF
"$views" "$work/bad" > "$work/out" 2> "$work/err"
check "failed view status" 1 $?
check "failed view" "  group Bad_View failed" "$(sed -n 2p "$work/out")"
check "missing view" "  group Missing_View failed" "$(sed -n 3p "$work/out")"
check "good view after them" '  group Good_View class "T|Good|001" primary A mask 15 within "30.0"' "$(sed -n 4p "$work/out")"
grep -q 'ERROR: PrimarySourceClass not specified in GVC Bad_View' "$work/err"
check "parser's reason on stderr" 0 $?
grep -q '^mapper-views: group Missing_View: no such class in the mapping namespace$' "$work/err"
check "missing view's class on stderr" 0 $?
grep -q '^mapper-views: group Loud_View: no event view class Gone_EventView in the mapping namespace$' "$work/err"
check "missing event view's class on stderr" 0 $?
grep -q '^eventview' "$work/out"
check "no line for a missing event view" 1 $?

"$views" --bogus > /dev/null 2>&1
check "unknown option" 2 $?
"$views" "$machine" "$machine" > /dev/null 2>&1
check "two folders" 2 $?
"$views" "$work/none" > /dev/null 2>&1
check "missing folder" 2 $?
"$views" --help > "$work/out"
check "help status" 0 $?
grep -q '^usage: mapper-views' "$work/out"
check "help text" 0 $?

[ "$failed" -eq 0 ] && echo "mapper-views: all checks passed"
exit "$failed"

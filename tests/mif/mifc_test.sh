#!/bin/sh
# The command line of mifc: exit statuses, printed reports, --errors.
# Usage: mifc_test.sh MIFC CORPUS_DIR WORK_DIR
set -u
mifc=$1
corpus=$2
work=$3
failed=0
passed=0

check() {  # name expected-status actual-status
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $1: status $3, expected $2"
    failed=$((failed + 1))
  fi
}

rm -rf "$work" && mkdir -p "$work/errors"

"$mifc" "$corpus/valid/full.mif" > "$work/out" 2>&1
check "valid file" 0 $?
[ -s "$work/out" ] && { echo "FAIL: valid file printed reports"; failed=$((failed + 1)); }

"$mifc" --errors "$work/errors" "$corpus/invalid/comp_only_name.mif" "$corpus/valid/warnings.mif" > "$work/out" 2>&1
check "one invalid file" 1 $?
cmp -s "$work/errors/comp_only_name.err" "$corpus/invalid/comp_only_name.err"
check "error file left in DIR" 0 $?
cmp -s "$work/errors/warnings.err" "$corpus/valid/warnings.err"
check "warnings left in DIR" 0 $?
# True when OUT holds the reports of the error files, in order, one a line,
# each as its file has it followed by a blank and the meaning of its code.
explained() {  # out errfile...
  out=$1
  shift
  cat "$@" | tr -d '\r' | sed 's/ *$//' > "$work/reports"
  [ "$(wc -l < "$work/reports")" = "$(wc -l < "$out")" ] &&
    paste -d '\t' "$work/reports" "$out" |
    awk -F '\t' 'substr($2, 1, length($1) + 1) != $1 " " || length($2) < length($1) + 4 { bad = 1 }
                  END { exit bad }'
}
explained "$work/out" "$corpus/invalid/comp_only_name.err" "$corpus/valid/warnings.err"
check "reports printed in order with their meanings" 0 $?
"$mifc" "$corpus/invalid/attr_errors.mif" 2>&1 | grep -q '^ERROR: 3524 (31, 9) an attribute has no value'
check "a report's meaning" 0 $?
printf 'Start Component\n  Name = "Caf\303\251"\nEnd Component\n' > "$work/utf8.mif"
"$mifc" "$work/utf8.mif" 2>&1 >/dev/null | grep -q "utf8.mif: warning: the file looks like UTF-8; MIF text is ISO-8859-1 or UCS-2"
check "a file in UTF-8 is warned of" 0 $?
"$mifc" "$corpus/valid/full.mif" 2>&1 >/dev/null | grep -q "warning"
check "a file in ISO-8859-1 is not warned of" 1 $?

# The worked example of the MIF guide compiles without a report.
sed -n '/^```mif$/,/^```$/p' "$corpus/../../docs/mif-guide.md" | sed '1d;$d' > "$work/guide.mif"
[ -s "$work/guide.mif" ] && "$mifc" "$work/guide.mif" > "$work/out" 2>&1 && [ ! -s "$work/out" ]
check "the guide's example: $(head -c 300 "$work/out")" 0 $?

"$mifc" "$work/missing.mif" > /dev/null 2>&1
check "missing file" 2 $?
"$mifc" > /dev/null 2>&1
check "no file" 2 $?
"$mifc" --bogus "$corpus/valid/full.mif" > /dev/null 2>&1
check "unknown option" 2 $?
"$mifc" --errors > /dev/null 2>&1
check "--errors without DIR" 2 $?

"$mifc" --dump "$corpus/valid/minimal.mif" 2>&1 | grep -v '^WARNING: ' | cmp -s - "$corpus/valid/minimal.dump"
check "--dump" 0 $?

"$mifc" --bif "$work/full.bif" "$corpus/valid/full.mif" > /dev/null 2>&1
check "--bif of a valid file" 0 $?
[ -s "$work/full.bif" ]
check "--bif wrote the file" 0 $?
"$mifc" --bif "$work/bad.bif" "$corpus/invalid/comp_only_name.mif" > /dev/null 2>&1
check "--bif of an invalid file" 1 $?
[ ! -e "$work/bad.bif" ]
check "--bif wrote nothing for it" 0 $?
"$mifc" --bif "$work/two.bif" "$corpus/valid/full.mif" "$corpus/valid/minimal.mif" > /dev/null 2>&1
check "--bif with two files" 2 $?
"$mifc" --bif "$work/no/such/dir.bif" "$corpus/valid/full.mif" > /dev/null 2>&1
check "--bif into a missing folder" 2 $?

mkdir -p "$work/db"
"$mifc" --install "$work/db/sldb.dmi" "$corpus/valid/full.mif" "$corpus/invalid/comp_only_name.mif" \
  "$corpus/valid/minimal.mif" > "$work/out" 2>&1
check "--install with one invalid file" 1 $?
grep -q "minimal.mif: installed as component 2" "$work/out"
check "--install went on after the failed file" 0 $?
cmp -s "$work/db/comp_only_name.err" "$corpus/invalid/comp_only_name.err"
check "--install left the error file beside the database" 0 $?
"$mifc" --install "$work/db/sldb.dmi" "$corpus/valid/table_one.mif" > "$work/out" 2>&1
check "--install into the existing database" 0 $?
grep -q "table_one.mif: installed as component 3" "$work/out"
check "--install kept what was there" 0 $?
"$mifc" --install "$work/no/such/sldb.dmi" "$corpus/valid/full.mif" > /dev/null 2>&1
check "--install into a missing folder" 2 $?
"$mifc" --install "$work/db/sldb.dmi" --dump "$corpus/valid/full.mif" > /dev/null 2>&1
check "--install with --dump" 2 $?

# An input that cannot be read is an I/O error: status 2, and the files
# after it are still installed.
: > "$work/empty.mif"
for input in "$work/missing.mif" "$work/empty.mif"; do
  "$mifc" --install "$work/db/sldb.dmi" "$input" "$corpus/valid/minimal.mif" > "$work/out" 2>&1
  check "--install of $(basename "$input")" 2 $?
  grep -q "minimal.mif: installed as component" "$work/out"
  check "--install went on after $(basename "$input")" 0 $?
done

# A long report is printed whole, each line as the error file has it with
# its meaning (read in blocks: the lines cross the blocks' ends).
i=0
: > "$work/long.mif"
while [ $i -lt 3000 ]; do printf '\001\002 garbage line %d\n' $i >> "$work/long.mif"; i=$((i + 1)); done
"$mifc" --errors "$work/errors" "$work/long.mif" > "$work/out" 2> /dev/null
check "long report" 1 $?
explained "$work/out" "$work/errors/long.err" && [ "$(wc -c < "$work/errors/long.err")" -gt 65536 ]
check "long report printed whole" 0 $?

echo "mifc: $passed passed, $failed failed"
[ "$failed" = 0 ]

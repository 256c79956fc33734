#!/bin/sh
# Every valid file of the corpus installed with mifc --install into a fresh
# database, then dumped (content only) and compared with its golden dump:
# FILE.sldb beside it. A big-endian UCS-2 copy must give the very dump of
# its little-endian twin.
# Usage: install_test.sh MIFC SLDB_DUMP CORPUS_DIR WORK_DIR [--update]
set -u
mifc=$1
dump=$2
corpus=$3
work=$4
update=${5:-}
failed=0
passed=0

rm -rf "$work" && mkdir -p "$work"

installed_dump() {  # mif out
  db="$work/$(basename "$1").dmi"
  rm -f "$db"
  "$mifc" --install "$db" "$1" > /dev/null 2>&1 || return 1
  "$dump" --content "$db" > "$2" || return 1
  # The whole dump's checksum line as well: the installed file sums to 0.
  "$dump" "$db" | grep -qx 'checksum ok' || return 2
}

for dir in valid ucs2le; do
  for mif in "$corpus/$dir"/*.mif; do
    golden="${mif%.mif}.sldb"
    installed_dump "$mif" "$work/out"; rc=$?
    if [ "$rc" = 2 ]; then
      echo "FAIL: $mif: the installed database does not sum to 0"; failed=$((failed + 1)); continue
    elif [ "$rc" != 0 ]; then
      echo "FAIL: $mif does not install"; failed=$((failed + 1)); continue
    fi
    if [ "$update" = "--update" ]; then cp "$work/out" "$golden"; fi
    if cmp -s "$work/out" "$golden"; then passed=$((passed + 1)); else
      echo "FAIL: $mif: dump differs from $golden"; failed=$((failed + 1)); fi
    twin="$corpus/ucs2be/$(basename "$mif")"
    if [ "$dir" = ucs2le ] && [ -f "$twin" ]; then
      if installed_dump "$twin" "$work/be" && cmp -s "$work/be" "$golden"; then
        passed=$((passed + 1)); else
        echo "FAIL: $twin: dump differs from its little-endian twin"; failed=$((failed + 1)); fi
    fi
  done
done

# A database whose checksum is wrong is refused, with a message, unchanged.
bad="$work/bad.dmi"
rm -f "$bad"
"$mifc" --install "$bad" "$corpus/valid/minimal.mif" > /dev/null 2>&1
printf 'X' | dd of="$bad" bs=1 seek=1000 conv=notrunc 2> /dev/null
cp "$bad" "$work/bad.before"
if "$mifc" --install "$bad" "$corpus/valid/minimal.mif" > /dev/null 2> "$work/bad.err"; then
  echo "FAIL: an install into a damaged database succeeded"; failed=$((failed + 1))
elif ! grep -q "checksum" "$work/bad.err" || ! cmp -s "$bad" "$work/bad.before"; then
  echo "FAIL: a damaged database is not refused clearly and unchanged"; failed=$((failed + 1))
else
  passed=$((passed + 1))
fi

# Two installers in loops on one database at once: an install reported
# done got a component of its own, every one of them is in the file, the
# file sums to 0, and a refused installer says at once that the database
# is in use.
race="$work/race.dmi"
rm -f "$race" "$work"/race.*
"$mifc" --install "$race" "$corpus/valid/minimal.mif" > /dev/null 2>&1
install_loop() {  # name
  i=0
  while [ "$i" -lt 10 ]; do
    "$mifc" --install "$race" "$corpus/valid/minimal.mif" >> "$work/race.$1.out" 2>> "$work/race.$1.err"
    i=$((i + 1))
  done
}
install_loop a & install_loop b & wait
cat "$work/race.a.out" "$work/race.b.out" | sed -n 's/.*installed as component \([0-9]*\)$/\1/p' \
  | sort -n > "$work/race.ids"
done_count=$(wc -l < "$work/race.ids")
distinct=$(sort -un "$work/race.ids" | wc -l)
in_file=$("$dump" --content "$race" | grep -c '^component ')
if [ "$done_count" = 0 ] || [ "$done_count" != "$distinct" ]; then
  echo "FAIL: two installers: $done_count installs reported done, $distinct distinct ids"
  failed=$((failed + 1))
elif [ "$in_file" != $((done_count + 1)) ]; then
  echo "FAIL: two installers: $done_count installs reported done, $in_file components in the file"
  failed=$((failed + 1))
elif ! "$dump" "$race" | grep -qx 'checksum ok'; then
  echo "FAIL: two installers left a file that does not sum to 0"; failed=$((failed + 1))
elif grep -v 'the database is in use by another process' "$work/race.a.err" "$work/race.b.err" \
    | grep -q .; then
  echo "FAIL: two installers: a refusal other than \"in use\""; failed=$((failed + 1))
else
  passed=$((passed + 1))
fi

echo "install: $passed passed, $failed failed"
[ "$failed" = 0 ]

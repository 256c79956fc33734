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
  "$dump" --content "$db" > "$2"
}

for dir in valid ucs2le; do
  for mif in "$corpus/$dir"/*.mif; do
    golden="${mif%.mif}.sldb"
    if ! installed_dump "$mif" "$work/out"; then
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

echo "install: $passed passed, $failed failed"
[ "$failed" = 0 ]

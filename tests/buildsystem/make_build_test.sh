#!/bin/sh
# `make build` (and so `make demo`) builds the product only: the build it
# configures has no target of the test tree, while the test build has them.
# Usage: make_build_test.sh SOURCE_DIR WORK_DIR
set -u
src=$1
work=$2
fail() { echo "FAIL: $*"; exit 1; }
# The configure line `make build` runs, into a scratch folder of our own.
line=$(make -s -n -C "$src" build | grep '^cmake -S \. -B build ') || fail "no configure line in make build"
options=${line#cmake -S . -B build }
rm -rf "$work/product" "$work/tests" && mkdir -p "$work" || exit 1
# shellcheck disable=SC2086  # the options are words of the Makefile's line
(cd "$src" && cmake -S . -B "$work/product" $options > "$work/product.log" 2>&1) ||
  fail "configure: $(tail -5 "$work/product.log")"
n=$(ninja -C "$work/product" -t targets all | grep -c '^tests/')
[ "$n" -eq 0 ] || fail "make build has $n targets of the test tree"
ninja -C "$work/product" -t targets all | grep -q '^bin/Kestrin:' || fail "no Kestrin in make build"
line=$(make -s -n -C "$src" test-build | tr -d '\\\n' | grep -o 'cmake -S \. -B build-asan [^;]*cmake --build' ) ||
  fail "no configure line in make test-build"
case "$line" in *-DDMI_TESTS=ON*) ;; *) fail "make test-build does not ask for the tests: $line" ;; esac
echo "PASS"

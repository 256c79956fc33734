#!/bin/sh
# Kestrin in process mode drops a management application that stops taking
# what it is sent: a "dmi1 listen" stopped with SIGSTOP while an install
# sends it the install's indication is unregistered once the send times
# out, and event 38 ("Unregistering unreponsive MA") is in the event log and
# in errors.log. The service's waits for a client are shortened through
# DMI_TEST_SHM_WAIT_MS, so the drop takes a second, not twenty.
# Usage: kestrin_unresponsive_ma_test.sh KESTRIN DMI1 KESTRIN_STATUS SOURCE_DIR WORK_DIR
set -u
kestrin=$1
dmi1=$2
status=$3
src=$4
work=$5
tries=150        # polls of 0.2 s: a 30 s bound for each step
listen_seconds=60
# "mifdb" made beforehand, so errors.log is written from the first start.
rm -rf "$work/dmi" "$work/eventlog" && mkdir -p "$work/dmi/mifs/backup" "$work/dmi/mifdb" || exit 1
cp "$src/servicelayer/runtime/startup/Kestrin.mif" "$work/dmi/mifs/backup/" || exit 1
export WIN32DMIPATH="$work/dmi" DMI_EVENTLOG_DIR="$work/eventlog"
DMI_TEST_SHM_WAIT_MS=1000 "$kestrin" -c -i -s > "$work/kestrin.out" 2>&1 &
pid=$!
listener=
fail() {
  echo "FAIL: $*"
  [ -z "$listener" ] || kill -KILL ${listener_child:-} "$listener" 2>/dev/null
  kill -KILL "$pid" 2>/dev/null
  wait 2>/dev/null
  exit 1
}
# poll WHAT COMMAND...: runs COMMAND until it succeeds, at most $tries times.
poll() {
  what=$1
  shift
  i=0
  until "$@"; do
    i=$((i + 1))
    [ "$i" -lt "$tries" ] || fail "$what"
    kill -0 "$pid" 2>/dev/null || fail "Kestrin ended: $(cat "$work/kestrin.out")"
    sleep 0.2
  done
}
management_applications() {
  "$status" | grep -Eq "^  management applications +$1\$"
}
event_38_logged() {
  grep -F 'Unregistering unreponsive MA' "$work/eventlog/Application.jsonl" 2>/dev/null |
    grep -Eq '"eventId": ?3221356582[,}]'
}

poll "Kestrin did not come up: $(cat "$work/kestrin.out")" \
  sh -c '"$1" components > /dev/null 2>&1' sh "$dmi1"
# The service layer's own extensions (the monitor, the secure provider, the
# remote server) register as management applications too, each when its
# start-up reaches it: the count taken is the one that held for a second.
count_management_applications() {
  "$status" | sed -n 's/^  management applications  *\([0-9]*\)$/\1/p'
}
own=$(count_management_applications)
steady=0
i=0
while [ "$steady" -lt 5 ]; do
  i=$((i + 1))
  [ "$i" -lt "$tries" ] || fail "the count of management applications does not settle"
  sleep 0.2
  now=$(count_management_applications)
  if [ -n "$now" ] && [ "$now" = "$own" ]; then steady=$((steady + 1)); else steady=0; own=$now; fi
done
[ -n "$own" ] || fail "no count of management applications"
timeout "$listen_seconds" "$dmi1" listen > "$work/listen.out" 2>&1 &
listener=$!
poll "the listener did not register" grep -q '^listening' "$work/listen.out"
poll "the listener is not counted" management_applications $((own + 1))
# Stop dmi1 itself, not the timeout that bounds it (which would send it
# SIGCONT with its signal at the end).
listener_child=$(cat "/proc/$listener/task/$listener/children" 2>/dev/null | tr -d ' ')
[ -n "$listener_child" ] || fail "no listener process under $listener"
kill -STOP "$listener_child" || fail "SIGSTOP"

"$dmi1" install "$src/tests/mif/valid/minimal.mif" > "$work/install.out" 2>&1 ||
  fail "install: $(cat "$work/install.out")"
poll "no event 38 in the event log: $(cat "$work/eventlog/Application.jsonl" 2>/dev/null)" \
  event_38_logged
grep -q '^error# 38 Unregistering unreponsive MA' "$work/dmi/mifdb/errors.log" ||
  fail "no event 38 in errors.log: $(cat "$work/dmi/mifdb/errors.log")"
poll "the stopped listener is still registered" management_applications "$own"
# The service goes on serving.
"$dmi1" components | grep -q '^component 2 "Minimal"' || fail "the install is not listed"

kill -KILL "$listener_child" "$listener" 2>/dev/null
listener=
kill -TERM "$pid"
wait "$pid" 2>/dev/null
echo "PASS"

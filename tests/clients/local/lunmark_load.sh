#!/bin/sh
# Many DMI 2.0 programs against one Kestrin for a while: each client runs
# dmi2 sessions (register, a read, unregister) one after another until the
# time is up. Kestrin's threads, descriptors and resident size are sampled
# every second; after the load they must come back to their idle figures
# (two threads or descriptors of slack), and Kestrin must stop on SIGTERM.
#
#   lunmark_load.sh BIN_DIR SOURCE_DIR [CLIENTS [SECONDS]]
#
# Prints the idle, peak and settled figures, the calls made and failed,
# and exits 0 when Kestrin came back to idle, 1 otherwise, 2 on bad
# arguments.
set -u
if [ "${1:-}" = "--help" ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: lunmark_load.sh BIN_DIR SOURCE_DIR [CLIENTS [SECONDS]]" >&2
  exit 2
fi
bin=$1
src=$2
clients=${3:-64}
seconds=${4:-120}
settle_seconds=30
work=$(pwd)

rm -rf "$work/dmi" "$work/run" "$work"/client.*
mkdir -p "$work/dmi/mifs/backup" "$work/run"
chmod 700 "$work/run"
cp "$src/servicelayer/runtime/startup/Kestrin.mif" "$work/dmi/mifs/backup/"
export WIN32DMIPATH="$work/dmi" DMI_RUNTIME_DIR="$work/run"

"$bin/Kestrin" -c -i >"$work/kestrin.log" 2>&1 &
kestrin=$!
trap 'kill -KILL $kestrin 2>/dev/null' EXIT

tries=0
until "$bin/dmi2" get 1 1 1 >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -gt 300 ]; then
    echo "lunmark_load: Kestrin does not answer" >&2
    exit 1
  fi
  sleep 0.1
done

# threads fds rss(kB) of Kestrin
figures() {
  echo "$(ls /proc/$kestrin/task | wc -l) $(ls /proc/$kestrin/fd | wc -l)" \
       "$(awk '/^VmRSS/ {print $2}' /proc/$kestrin/status)"
}

sleep 2
set -- $(figures)
idle_threads=$1 idle_fds=$2 idle_rss=$3
echo "idle:    threads $idle_threads fds $idle_fds rss ${idle_rss} kB"

end=$(($(date +%s) + seconds))
pids=""
n=0
while [ $n -lt "$clients" ]; do
  (
    calls=0
    errors=0
    while [ "$(date +%s)" -lt $end ]; do
      if "$bin/dmi2" get 1 1 1 >/dev/null 2>&1; then
        calls=$((calls + 1))
      else
        errors=$((errors + 1))
      fi
    done
    echo "$calls $errors" >"$work/client.$n"
  ) &
  pids="$pids $!"
  n=$((n + 1))
done

peak_threads=0 peak_fds=0 peak_rss=0
while [ "$(date +%s)" -lt $end ]; do
  set -- $(figures)
  [ "$1" -gt $peak_threads ] && peak_threads=$1
  [ "$2" -gt $peak_fds ] && peak_fds=$2
  [ "$3" -gt $peak_rss ] && peak_rss=$3
  sleep 1
done
for p in $pids; do wait "$p"; done
echo "peak:    threads $peak_threads fds $peak_fds rss ${peak_rss} kB"

calls=0
errors=0
for f in "$work"/client.*; do
  read -r c e <"$f"
  calls=$((calls + c))
  errors=$((errors + e))
done
echo "calls:   $calls made by $clients clients in ${seconds} s, $errors failed"

settled=1
waited=0
while :; do
  set -- $(figures)
  if [ "$1" -le $((idle_threads + 2)) ] && [ "$2" -le $((idle_fds + 2)) ]; then
    settled=0
    break
  fi
  [ $waited -ge $settle_seconds ] && break
  sleep 1
  waited=$((waited + 1))
done
echo "settled: threads $1 fds $2 rss ${3} kB"

stop_start=$(date +%s)
kill -TERM $kestrin
wait $kestrin
stopped=$?
trap - EXIT
echo "stop:    exit $stopped after $(($(date +%s) - stop_start)) s"
[ $settled -eq 0 ] && [ $errors -eq 0 ] && [ $stopped -eq 0 ]

#!/usr/bin/env bash
# A site of many counters (COUNTERS=2000), each its own database made by
# `kq-counter init` (a salt of its own, so a key to derive for each): the
# seconds from start to listening, one new visitor for every counter, the
# server's RSS and descriptors after it, /healthz (status and seconds) and
# the seconds from SIGTERM to "stopped" and from there to the exit.
#
#   bash bench/many_counters.sh [path/to/kq-counter]
#
# Loopback only; the site is made in a temp folder and removed on exit
# (KEEP=FILE keeps the server's log there).
set -euo pipefail
export LC_ALL=C TZ=UTC
cd "$(dirname "$0")/.."
KQ=${1:-build/kq-counter}
COUNTERS=${COUNTERS:-2000}
PORT=${PORT:-18790}
WORK=$(mktemp -d /tmp/kq-many.XXXXXX)
PID=
cleanup() {
  [[ -n $PID ]] && kill "$PID" 2>/dev/null || true
  [[ -n ${KEEP:-} ]] && cp "$WORK/serve.log" "$KEEP"; rm -rf "$WORK"
}
trap cleanup EXIT
export KQ_COUNTER_DB_PASSWORD=benchpw1 KQ_COUNTER_CONFIG=$WORK/none.conf
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }

echo "making $COUNTERS counters ..." >&2
seq 1 "$COUNTERS" | xargs -P"$(nproc)" -I{} sh -c "mkdir -p $WORK/site/u{} && $KQ init $WORK/site/u{} >/dev/null"

LOG=$WORK/serve.log
t0=$(now)
"$KQ" serve "$WORK/site" --listen "127.0.0.1:$PORT" --threads 2 \
  --admin-listen "127.0.0.1:$((PORT + 1))" >"$LOG" 2>&1 &
PID=$!
until grep -q "listening on" "$LOG"; do
  kill -0 "$PID" 2>/dev/null || { cat "$LOG" >&2; exit 1; }
  sleep 0.02
done
echo "listening after: $(since "$t0") s"
t1=$(now)
seq 1 "$COUNTERS" | xargs -P16 -I{} curl -s -o /dev/null -w "%{http_code}\n" \
  "http://127.0.0.1:$PORT/u{}/KQ_Counter/Default" | sort | uniq -c | sed 's/^/answers: /'
echo "one new visitor per counter: $(since "$t1") s"
echo "RSS: $(awk '/VmRSS/ {print $2 " kB"}' "/proc/$PID/status"), descriptors: $(ls "/proc/$PID/fd" | wc -l)"
for _ in 1 2 3; do
  t2=$(now)
  code=$(curl -s -o "$WORK/h" -w "%{http_code}" "http://127.0.0.1:$((PORT + 1))/healthz")
  echo "healthz: $code in $(since "$t2") s ($(head -c 120 "$WORK/h" | tr '\n' ' '))"
done
t3=$(now)
kill "$PID"
until grep -q "^.*stopped$" "$LOG"; do sleep 0.01; done
t4=$(now)
wait "$PID" || true
PID=
echo "SIGTERM to stopped: $(echo "$t4 - $t3" | bc) s; stopped to exit: $(since "$t4") s"

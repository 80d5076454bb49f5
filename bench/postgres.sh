#!/usr/bin/env bash
# Several servers on one PostgreSQL database: two counter processes with 2
# cores each (and their default threads: 4 on PostgreSQL, 2 on a file), a throw-away PostgreSQL cluster
# (scripts/pg-cluster.sh, synchronous_commit on, fsync on) on 4 other cores,
# the load on the cores left. bench/run.sh runs it and puts its rows in its
# table; alone:
#
#   bash bench/postgres.sh KQ_BINARY CLIENT_BINARY WORK_DIR   (BENCH_RUNS, BENCH_SECONDS)
#
# PG_THREADS sets the threads of each PostgreSQL process (default: 4, as
# the server's own default gives it on 2 cores).
#
# Prints the table rows: new visitors (durable, exact) on the two processes
# against pgbench on the same cluster, from the load's cores with 64 clients,
# in each round right after them: once inserting one visitor row per
# transaction into a table shaped like the counter's, nothing updated, and
# once making the counter's own transaction (that row and an update of the
# page row); and the repeat visitor on the two processes against the same two
# processes on a database file. Needs 10 cores it may run on (4 give a small
# layout whose ratios alone compare two builds); with fewer it prints a row
# saying so. Every process it starts is stopped on exit.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
ROOT=$PWD
source "$ROOT/bench/common.sh"
KQ=$1
CLIENT=$2
WORK=$3
RUNS=${BENCH_RUNS:-5}
SECS=${BENCH_SECONDS:-5}

join() { local IFS=,; echo "$*"; }
if ((${#CPUS[@]} >= 10)); then
  A_CPUS=$(join "${CPUS[@]:0:2}")
  B_CPUS=$(join "${CPUS[@]:2:2}")
  PG_CPUS=$(join "${CPUS[@]:4:4}")
  LOAD_N=$((${#CPUS[@]} - 8))
  ((LOAD_N > 6)) && LOAD_N=6
  LOAD_CPUS=$(join "${CPUS[@]:8:LOAD_N}")
elif ((${#CPUS[@]} >= 4)); then
  # A small layout, for comparing two builds side by side on a shared
  # machine: both processes on the first two cores, the cluster on the
  # third, the load on the fourth. Only its ratios mean anything.
  echo "(small layout: ${#CPUS[@]} cores, figures not comparable with the full one)" >&2
  A_CPUS=$(join "${CPUS[@]:0:2}")
  B_CPUS=$A_CPUS
  PG_CPUS=${CPUS[2]}
  LOAD_N=1
  LOAD_CPUS=${CPUS[3]}
else
  echo "| several servers on one PostgreSQL database | (needs 4 cores, 10 for the full layout, ${#CPUS[@]} here) | - | - | |"
  exit 0
fi

PG=$WORK/pg
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  bash "$ROOT/scripts/pg-cluster.sh" remove "$PG" || true
}
trap cleanup EXIT

# The cluster's processes inherit the cores of the one that starts them.
URL=$(taskset -c "$PG_CPUS" bash "$ROOT/scripts/pg-cluster.sh" start "$PG")
SYNC=$(psql -XAt "$URL" -c "SHOW synchronous_commit")
PGBENCH="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)/pgbench"
[ -x "$PGBENCH" ] || { echo "pgbench is not installed (it comes with postgresql-15)" >&2; exit 1; }

# start SITE CPUS LOG [env...]: a counter on 2 cores; sets PORT and PID.
start() {
  local site=$1 cpus=$2 log=$3
  shift 3
  env "$@" taskset -c "$cpus" "$KQ" serve "$site" --listen 127.0.0.1:0 --threads "${THREADS:-2}" \
    --synchronous FULL 2>"$log" &
  PID=$!
  PIDS+=("$PID")
  PORT=$(listening_port "$log" "$PID")
}

mkdir -p "$WORK/pg-site" "$WORK/pg-file-site" "$WORK/pg-results"
KQ_COUNTER_DATABASE_URL=$URL "$KQ" init "$WORK/pg-site" >/dev/null
"$KQ" init "$WORK/pg-file-site" >/dev/null
# Each process with its default threads: 2 on a database file, 4 on PostgreSQL.
THREADS=${PG_THREADS:-4} start "$WORK/pg-site" "$A_CPUS" "$WORK/pg-a.log" KQ_COUNTER_DATABASE_URL="$URL"
PA=$PORT
THREADS=${PG_THREADS:-4} start "$WORK/pg-site" "$B_CPUS" "$WORK/pg-b.log" KQ_COUNTER_DATABASE_URL="$URL"
PB=$PORT
start "$WORK/pg-file-site" "$A_CPUS" "$WORK/pg-fa.log"
FA=$PORT
start "$WORK/pg-file-site" "$B_CPUS" "$WORK/pg-fb.log"
FB=$PORT
for p in "$PA" "$FA"; do curl -sf -o /dev/null "http://127.0.0.1:$p/KQ_Counter/Default"; done

# pgbench's tables: a copy of the counter's (columns, collation, identity,
# indexes) in a schema of their own, its page row copied, and a sequence for
# the addresses, one new address per transaction.
SCHEMA=kq_$(printf . | sha256sum | cut -c1-60)
psql -XAq -v ON_ERROR_STOP=1 "$URL" <<SQL
CREATE SCHEMA kq_bench_ref;
CREATE TABLE kq_bench_ref.temp_tb (LIKE $SCHEMA.temp_tb INCLUDING ALL);
CREATE TABLE kq_bench_ref.page_tb (LIKE $SCHEMA.page_tb INCLUDING ALL);
INSERT INTO kq_bench_ref.page_tb (pagename, total, today, tomonth, daymax, theday, monthmax,
                                  themonth, datetemp, firstday)
  SELECT pagename, total, today, tomonth, daymax, theday, monthmax, themonth, datetemp, firstday
  FROM $SCHEMA.page_tb;
CREATE SEQUENCE kq_bench_ref.address;
SQL
VISITOR_ROW="INSERT INTO kq_bench_ref.temp_tb (ip, vdate, vtime)
  SELECT concat_ws('.', 10 + (n >> 24) % 240, (n >> 16) & 255, (n >> 8) & 255, n & 255),
         current_date, localtime(0)
  FROM (SELECT nextval('kq_bench_ref.address') AS n) AS a;"
printf '%s\n' "$VISITOR_ROW" >"$WORK/pgbench-insert.sql"
printf 'BEGIN;\n%s\n%s\nEND;\n' "$VISITOR_ROW" \
  "UPDATE kq_bench_ref.page_tb SET total = total + 1, today = today + 1, tomonth = tomonth + 1;" \
  >"$WORK/pgbench-visit.sql"

note() { echo "$2" >>"$WORK/pg-results/$1"; }
median() { sort -g "$WORK/pg-results/$1" | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
range() { sort -g "$WORK/pg-results/$1" | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo "-" hi}'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }

# Requests/s of the repeat visitor 127.0.0.1 on two ports at once, 32
# connections each.
repeat_pair() {
  local a b
  a=$(mktemp) b=$(mktemp)
  taskset -c "$LOAD_CPUS" wrk -t"$((LOAD_N / 2 > 0 ? LOAD_N / 2 : 1))" -c32 -d"${SECS}s" \
    "http://127.0.0.1:$1/KQ_Counter/Default" >"$a" &
  local wa=$!
  taskset -c "$LOAD_CPUS" wrk -t"$((LOAD_N / 2 > 0 ? LOAD_N / 2 : 1))" -c32 -d"${SECS}s" \
    "http://127.0.0.1:$2/KQ_Counter/Default" >"$b" &
  wait $wa $!
  if grep -qE 'Non-2xx|Socket errors' "$a" "$b"; then
    echo "wrk saw errors:" >&2
    cat "$a" "$b" >&2
    return 1
  fi
  awk '/^Requests\/sec:/ {s += $2} END {printf "%.0f\n", s}' "$a" "$b"
  rm -f "$a" "$b"
}

# pgbench SCRIPT: transactions/s of 64 clients running SCRIPT for SECS s.
pgbench_rate() {
  local out
  out=$(taskset -c "$LOAD_CPUS" "$PGBENCH" -n -M prepared -c 64 -j "$LOAD_N" -T "$SECS" \
    -f "$1" "$URL" 2>&1) || {
    echo "pgbench failed on $1: $out" >&2
    return 1
  }
  local rate
  rate=$(awk '/^tps = / {printf "%.0f\n", $3}' <<<"$out")
  [ -n "$rate" ] || {
    echo "pgbench gave no rate on $1: $out" >&2
    return 1
  }
  echo "$rate"
}

NEW_COUNT=$((8000 * SECS))
for round in $(seq "$RUNS"); do
  echo "PostgreSQL round $round of $RUNS ..." >&2
  out=$(taskset -c "$LOAD_CPUS" "$CLIENT" --port "$PA,$PB" --path /KQ_Counter/Default \
    --connections 64 --count "$NEW_COUNT" --seconds $((SECS * 3)) \
    --address-offset $(((round - 1) * NEW_COUNT))) || {
    echo "the PostgreSQL new-visitor run failed or was not exact: $out" >&2
    exit 1
  }
  note new.rate "$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$out")"
  note new.p99 "$(sed 's/.* p99_us=\([0-9]*\).*/\1/' <<<"$out")"
  note new.visits "$(sed 's/.* visits=\([0-9]*\).*/\1/' <<<"$out")"
  rate=$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$out")
  insert=$(pgbench_rate "$WORK/pgbench-insert.sql")
  visit=$(pgbench_rate "$WORK/pgbench-visit.sql")
  note ref.insert "$insert"
  note ref.visit "$visit"
  note new.ratio.insert "$(ratio_of "$rate" "$insert")"
  note new.ratio.visit "$(ratio_of "$rate" "$visit")"
  pg=$(repeat_pair "$PA" "$PB")
  file=$(repeat_pair "$FA" "$FB")
  note repeat.pg "$pg"
  note repeat.file "$file"
  note repeat.ratio "$(ratio_of "$pg" "$file")"
done

TOTAL=$(psql -XAt "$URL" -c "SELECT total FROM $SCHEMA.page_tb")
DONE=$(awk '{s += $1} END {print s}' "$WORK/pg-results/new.visits")
EXACT=no
# +1: the repeat visitor 127.0.0.1, counted before the rounds.
[ "$TOTAL" = "$((DONE + 1))" ] && EXACT=yes

fig() { printf "%s (%s)" "$(median "$1")" "$(range "$1")"; }
verdict() { awk -v v="$1" -v t="$3" "BEGIN {print (v $2 t) ? \"met\" : \"MISSED\"}"; }
ratio() { printf "%s× (%s)" "$(median "$1")" "$(range "$1")"; }
echo "| new visitors on two processes ($A_CPUS and $B_CPUS) on one PostgreSQL database (cores $PG_CPUS, synchronous_commit $SYNC), 64 conns: counted visits/s, each durable | $(fig new.rate) | $(fig ref.insert) (pgbench on that cluster, 64 clients on cores $LOAD_CPUS: one visitor row per transaction, nothing updated) | $(ratio new.ratio.insert) | >= 0.5× pgbench's insert-only figure: $(verdict "$(median new.ratio.insert)" '>=' 0.5) |"
echo "| the same: p99 latency µs | $(fig new.p99) | - | - | |"
echo "| the same: final TOTAL against the requests that succeeded | $TOTAL = 1 + $DONE: $EXACT | - | - | exact |"
echo "| new visitors on the two PostgreSQL processes against pgbench making the counter's transaction (a visitor row and an update of the page row, one commit) | $(fig new.rate) | $(fig ref.visit) (pgbench, 64 clients) | $(ratio new.ratio.visit) | |"
echo "| repeat visitor on the two PostgreSQL processes, 2 × 32 conns: requests/s, against the same two processes on a database file | $(fig repeat.pg) | $(fig repeat.file) (database file) | $(ratio repeat.ratio) | >= 0.8×: $(verdict "$(median repeat.ratio)" '>=' 0.8) |"

#!/usr/bin/env bash
# The counter side by side with nginx: one command, one table.
#
#   bash bench/run.sh            (BENCH_RUNS=5 rounds of BENCH_SECONDS=5 s each)
#
# Builds a release binary in build-bench/, makes throw-away sites in a temp
# folder, starts the counter and Debian's nginx (its own config, pid, logs
# and temp paths in that folder, on free loopback ports: never the system
# service), pins the servers to the same cores and the load generators to
# others, and runs the rounds interleaved: each round measures every figure
# once, the counter's and its nginx reference back to back. Each figure is
# the median of the rounds with its range (min-max), and each ratio is the
# median of the per-round ratios. Both servers write their access log to a
# file, but in the rows of the repeat visitor with both access logs off (a
# second counter process on the same site, and an nginx server, without one).
# Load goes to 127.0.0.0/8 only; every loop is bounded in count and time;
# every process and file it made is removed on exit.
#
#   BENCH_ONLY=forms bash bench/run.sh   runs only the rows of the counter's
#   forms (a known visitor through the snippet, the JSON and the badge).
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
ROOT=$PWD
source "$ROOT/bench/common.sh"

RUNS=${BENCH_RUNS:-5}
SECS=${BENCH_SECONDS:-5}
BUILD=$ROOT/build-bench

bash scripts/install-deps.sh --bench
# GCC 12 at -O3 reports a false -Wrestrict inside std::string's operator+;
# only this build lets that one warning through.
mkdir -p "$BUILD"
echo "building the release binary in $BUILD (log: $BUILD/bench-build.log) ..." >&2
if ! { cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_BENCH=ON \
  -DKQ_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict &&
  cmake --build "$BUILD" -j"$(nproc)" --target kq-counter kq_bench_new_visitors \
    kq_bench_fill_visitors kq_bench_sqlite_visits; } >"$BUILD/bench-build.log" 2>&1; then
  tail -40 "$BUILD/bench-build.log" >&2
  exit 1
fi
KQ=$BUILD/kq-counter
CLIENT=$BUILD/bench/kq_bench_new_visitors
FILL=$BUILD/bench/kq_bench_fill_visitors
SQLITE_REF=$BUILD/bench/kq_bench_sqlite_visits

# --- processes and clean-up ------------------------------------------------

WORK=$(mktemp -d /tmp/kq-bench.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops one process this script started.
stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

# --- cores -------------------------------------------------------------------

NCPU=${#CPUS[@]}
if ((NCPU >= 8)); then SERVER_N=4; else SERVER_N=$(((NCPU + 1) / 2)); fi
LOAD_N=$((NCPU - SERVER_N))
((LOAD_N > 2 * SERVER_N)) && LOAD_N=$((2 * SERVER_N))
((LOAD_N < 1)) && LOAD_N=1 # one core: load and servers share it
join() { local IFS=,; echo "$*"; }
SERVER_CPUS=$(join "${CPUS[@]:0:SERVER_N}")
if ((NCPU > 1)); then LOAD_CPUS=$(join "${CPUS[@]:SERVER_N:LOAD_N}"); else LOAD_CPUS=$SERVER_CPUS; fi
# Two processes on one folder: each on half the servers' cores.
HALF_N=$(((SERVER_N + 1) / 2))
HALF_A_CPUS=$(join "${CPUS[@]:0:HALF_N}")
HALF_B_CPUS=$(join "${CPUS[@]:SERVER_N-HALF_N:HALF_N}")

# --- helpers -------------------------------------------------------------------

# A port nothing listens on, outside the range the kernel gives client
# sockets: a client's port there, even in TIME-WAIT after it closed, keeps a
# listener off it, and a busy machine holds tens of thousands of them.
read -r EPHEMERAL_LO EPHEMERAL_HI </proc/sys/net/ipv4/ip_local_port_range
if ((EPHEMERAL_LO > 11000)); then
  PORT_LO=10000 PORT_N=$((EPHEMERAL_LO - 10000))
elif ((EPHEMERAL_HI < 64535)); then
  PORT_LO=$((EPHEMERAL_HI + 1)) PORT_N=$((65535 - EPHEMERAL_HI))
else
  PORT_LO=20000 PORT_N=40000
fi
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((PORT_LO + (RANDOM * 32768 + RANDOM) % PORT_N))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  echo "no free loopback port" >&2
  return 1
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Starts the counter on DIR with extra flags, on the servers' cores (or
# ON_CPUS with ON_THREADS threads); sets STARTED_PID and STARTED_PORT.
start_counter() {
  local dir=$1 log=$2
  shift 2
  taskset -c "${ON_CPUS:-$SERVER_CPUS}" "$KQ" serve "$dir" --listen 127.0.0.1:0 \
    --threads "${ON_THREADS:-$SERVER_N}" "$@" 2>"$log" &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  STARTED_PORT=$(listening_port "$log" "$STARTED_PID")
}

# CPU ticks (user + system) of the processes and their children.
cpu_ticks() {
  local total=0 pid child
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      [ -r "/proc/$child/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$child/stat")))
    done
  done
  echo "$total"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))

status_kb() {  # status_kb PID VmHWM
  awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"
}

# wrk on CONNS connections against URL; the server's PIDs for its CPU time.
# Prints "rps p50_us p99_us cpu_us_per_request".
run_wrk() {
  local conns=$1 url=$2
  shift 2
  local threads=$LOAD_N
  ((threads > conns)) && threads=$conns
  local before after out
  before=$(cpu_ticks "$@")
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$conns" -d"${SECS}s" --latency "$url")
  after=$(cpu_ticks "$@")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk saw errors on $url:" >&2
    echo "$out" >&2
    return 1
  fi
  awk -v cpu=$(((after - before) * TICK_US)) '
    function us(t) {
      if (t ~ /us$/) return t + 0; if (t ~ /ms$/) return t * 1000; if (t ~ /s$/) return t * 1000000
      return t
    }
    / requests in / { n = $1 }
    /^ +50%/ { p50 = us($2) }
    /^ +99%/ { p99 = us($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.0f %.0f %.1f\n", rps, p50, p99, (n > 0 ? cpu / n : 0) }' <<<"$out"
}

# Results: one file per figure, one value per round.
note() { echo "$2" >>"$WORK/results/$1"; }
median() { sort -g "$WORK/results/$1" | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
range() { sort -g "$WORK/results/$1" | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo "-" hi}'; }

# --- sites ------------------------------------------------------------------------

mkdir -p "$WORK/results"
chmod 755 "$WORK" # nginx's workers read the sites and pages in it
PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
umask 077
printf 'db_password = %s\n' "$PASSWORD" >"$WORK/kq.conf"
umask 022
export KQ_COUNTER_CONFIG=$WORK/kq.conf
unset KQ_COUNTER_DB_PASSWORD

echo "making the sites (1,000,000 + 100,000 visitor rows take a few seconds) ..." >&2
SITE=$WORK/site # 100 visitor rows, the counted page; below it large/ and new/
"$KQ" init "$SITE" >/dev/null
"$KQ" init "$SITE/large" >/dev/null
"$KQ" init "$SITE/new" >/dev/null
"$KQ" init "$WORK/stats" >/dev/null
"$KQ" init "$WORK/two" >/dev/null # served by two processes at once
"$FILL" "$SITE" 99 >/dev/null
"$FILL" "$SITE/large" 999999 >/dev/null
"$FILL" "$WORK/stats" 99999 >/dev/null

# --- the servers ---------------------------------------------------------------

start_counter "$SITE" "$WORK/counter.log" --trusted-proxies 127.0.0.1 --synchronous FULL
KQ_PID=$STARTED_PID
KQ_PORT=$STARTED_PORT
BASE=http://127.0.0.1:$KQ_PORT
# The repeat visitor, 127.0.0.1, is counted once on each site (its 100th,
# 1,000,000th row), then the snippet and the page it sees are what nginx serves.
for path in /KQ_Counter/Default /large/KQ_Counter/Default /new/KQ_Counter/Default; do
  curl -sf -o /dev/null "$BASE$path"
done
mkdir -p "$WORK/www"
curl -sf -o "$WORK/www/snippet.html" "$BASE/KQ_Counter/Default"
curl -sf -o "$WORK/www/index.html" "$BASE/"
SNIPPET_BYTES=$(stat -c %s "$WORK/www/snippet.html")
PAGE_BYTES=$(stat -c %s "$WORK/www/index.html")

# Two processes on one site folder, each on half the cores.
ON_CPUS=$HALF_A_CPUS ON_THREADS=$HALF_N start_counter "$WORK/two" "$WORK/two-a.log" \
  --synchronous FULL
TWO_A_PID=$STARTED_PID
TWO_A_PORT=$STARTED_PORT
ON_CPUS=$HALF_B_CPUS ON_THREADS=$HALF_N start_counter "$WORK/two" "$WORK/two-b.log" \
  --synchronous FULL
TWO_B_PID=$STARTED_PID
TWO_B_PORT=$STARTED_PORT

# The repeat visitor with no access log: a second process on the same site,
# on the same cores, idle while the first is measured.
start_counter "$SITE" "$WORK/quiet.log" --trusted-proxies 127.0.0.1 --synchronous FULL \
  --access-log off
QUIET_PID=$STARTED_PID
QUIET_BASE=http://127.0.0.1:$STARTED_PORT

NGINX_PORT=$(free_port)
NGINX_QUIET_PORT=$(free_port)
SSI_PORT=$(free_port)
SSI_REF_PORT=$(free_port)
SNIPPET_PORT=$(free_port)
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $SERVER_N;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log $WORK/nginx/logs/access.log;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_requests 100000000;
  types { text/html html; }

  # The references: the snippet and the counted page as static files.
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
  # The same with no access log.
  server {
    listen 127.0.0.1:$NGINX_QUIET_PORT;
    root $WORK/www;
    access_log off;
  }

  # nginx in front of the counter, as deploy/nginx-site.conf sets it up.
  upstream kq_counter {
    server 127.0.0.1:$KQ_PORT;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$SSI_PORT;
    root $SITE;
    index index.html;
    ssi on;
    ssi_types text/html;
    location ~ (^|/)KQ_Counter/Default\$ {
      proxy_pass http://kq_counter;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header Host \$host;
    }
    location ~ (^|/)KQ_Counter/ { return 404; }
    location ~ /\. { return 404; }
  }

  # The reference for the one above: the same page and include, in front of
  # an upstream that only returns the snippet's bytes.
  upstream snippet_bytes {
    server 127.0.0.1:$SNIPPET_PORT;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$SNIPPET_PORT;
    location / {
      root $WORK/www;
      try_files /snippet.html =404;
    }
  }
  server {
    listen 127.0.0.1:$SSI_REF_PORT;
    root $SITE;
    index index.html;
    ssi on;
    ssi_types text/html;
    location ~ (^|/)KQ_Counter/Default\$ {
      proxy_pass http://snippet_bytes;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header Host \$host;
    }
    location ~ (^|/)KQ_Counter/ { return 404; }
    location ~ /\. { return 404; }
  }
}
EOF
taskset -c "$SERVER_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' \
  2>"$WORK/nginx/logs/stderr.log" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
for port in "$NGINX_PORT" "$NGINX_QUIET_PORT" "$SSI_PORT" "$SSI_REF_PORT"; do
  wait_port "$port" || {
    cat "$WORK/nginx/logs/stderr.log" "$WORK/nginx/logs/error.log" >&2 2>/dev/null || true
    exit 1
  }
done
NGX=http://127.0.0.1:$NGINX_PORT
NGX_QUIET=http://127.0.0.1:$NGINX_QUIET_PORT
cmp -s <(curl -sf "$NGX/snippet.html") "$WORK/www/snippet.html"
cmp -s <(curl -sf "$NGX_QUIET/snippet.html") "$WORK/www/snippet.html"
cmp -s <(curl -sf "$QUIET_BASE/KQ_Counter/Default") "$WORK/www/snippet.html"
curl -sf "http://127.0.0.1:$SSI_PORT/" | grep -q 'KQ_Counter/Default?WCI=VIEW' || {
  echo "nginx's server-side include did not reach the counter" >&2
  exit 1
}
# The reference page holds the snippet's bytes where the counter's page holds
# its output.
cmp -s <(curl -sf "http://127.0.0.1:$SSI_REF_PORT/") \
  <(curl -sf "http://127.0.0.1:$SSI_PORT/") || {
  echo "nginx's reference page differs from the page with the counter's include" >&2
  exit 1
}

echo "warming up ..." >&2
SECS_SAVED=$SECS
SECS=1
run_wrk 64 "$BASE/KQ_Counter/Default" "$KQ_PID" >/dev/null
run_wrk 64 "$NGX/snippet.html" "$NGINX_PID" >/dev/null
run_wrk 64 "$QUIET_BASE/KQ_Counter/Default" "$QUIET_PID" >/dev/null
run_wrk 64 "$NGX_QUIET/snippet.html" "$NGINX_PID" >/dev/null
run_wrk 16 "http://127.0.0.1:$SSI_PORT/" "$NGINX_PID" "$KQ_PID" >/dev/null
run_wrk 16 "http://127.0.0.1:$SSI_REF_PORT/" "$NGINX_PID" >/dev/null
SECS=$SECS_SAVED

# --- the rounds -------------------------------------------------------------------

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

NEW_COUNT=$((4000 * SECS))
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }
for round in $(seq "$RUNS"); do
  echo "round $round of $RUNS ..." >&2
  # A known visitor (127.0.0.1) through each form, back to back.
  declare -A form_rps=()
  for form in snippet json svg; do
    suffix=""
    [ $form = snippet ] || suffix=.$form
    r=$(run_wrk 64 "$BASE/KQ_Counter/Default$suffix" "$KQ_PID")
    read -ra f <<<"$r"
    note "form.$form.rps" "${f[0]}"
    form_rps[$form]=${f[0]}
  done
  note form.json.ratio "$(ratio_of "${form_rps[json]}" "${form_rps[snippet]}")"
  note form.svg.ratio "$(ratio_of "${form_rps[svg]}" "${form_rps[snippet]}")"
  [ "${BENCH_ONLY:-}" = forms ] && continue
  for conns in 16 64; do
    r=$(run_wrk $conns "$BASE/KQ_Counter/Default" "$KQ_PID")
    read -ra kq <<<"$r"
    r=$(run_wrk $conns "$NGX/snippet.html" "$NGINX_PID")
    read -ra ngx <<<"$r"
    names=(rps p50 p99 cpu)
    for i in 0 1 2 3; do
      note "repeat$conns.${names[i]}.kq" "${kq[i]}"
      note "repeat$conns.${names[i]}.ngx" "${ngx[i]}"
      note "repeat$conns.${names[i]}.ratio" "$(ratio_of "${kq[i]}" "${ngx[i]}")"
    done
  done
  r=$(run_wrk 64 "$QUIET_BASE/KQ_Counter/Default" "$QUIET_PID")
  read -ra kq <<<"$r"
  r=$(run_wrk 64 "$NGX_QUIET/snippet.html" "$NGINX_PID")
  read -ra ngx <<<"$r"
  for i in 0 1 2 3; do
    note "quiet.${names[i]}.kq" "${kq[i]}"
    note "quiet.${names[i]}.ngx" "${ngx[i]}"
    note "quiet.${names[i]}.ratio" "$(ratio_of "${kq[i]}" "${ngx[i]}")"
  done

  r=$(run_wrk 64 "$BASE/" "$KQ_PID")
  read -ra kq <<<"$r"
  r=$(run_wrk 64 "$NGX/index.html" "$NGINX_PID")
  read -ra ngx <<<"$r"
  r=$(run_wrk 64 "http://127.0.0.1:$SSI_PORT/" "$NGINX_PID" "$KQ_PID")
  read -ra ssi <<<"$r"
  r=$(run_wrk 64 "http://127.0.0.1:$SSI_REF_PORT/" "$NGINX_PID")
  read -ra ssi_ref <<<"$r"
  note page.rps.ssi_ref "${ssi_ref[0]}"
  note page.ratio.ssi_ref "$(ratio_of "${ssi[0]}" "${ssi_ref[0]}")"
  note page.rps.kq "${kq[0]}"
  note page.rps.ngx "${ngx[0]}"
  note page.rps.ssi "${ssi[0]}"
  note page.ratio.kq "$(ratio_of "${kq[0]}" "${ngx[0]}")"
  note page.ratio.ssi "$(ratio_of "${ssi[0]}" "${ngx[0]}")"

  # New visitors: each request from an address not seen before.
  out=$(taskset -c "$LOAD_CPUS" "$CLIENT" --port "$KQ_PORT" --path /new/KQ_Counter/Default \
    --connections 64 --count "$NEW_COUNT" --seconds $((SECS * 3)) \
    --address-offset $(((round - 1) * NEW_COUNT))) || {
    echo "the new-visitor run failed or was not exact: $out" >&2
    exit 1
  }
  note new.rate "$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$out")"
  note new.p99 "$(sed 's/.* p99_us=\([0-9]*\).*/\1/' <<<"$out")"
  note new.visits "$(sed 's/.* visits=\([0-9]*\).*/\1/' <<<"$out")"
  one_rate=$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$out")

  # SQLite's own row-and-counter transaction, one synced commit per visit,
  # on the same disk and cores.
  rm -f "$WORK"/ref.db*
  out=$(taskset -c "$SERVER_CPUS" "$SQLITE_REF" "$WORK/ref.db" --threads 1 --seconds "$SECS" \
    --count 10000000) || {
    echo "the SQLite reference failed: $out" >&2
    exit 1
  }
  ref_rate=$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$out")
  note ref.rate "$ref_rate"
  note ref.p99 "$(sed 's/.* p99_us=\([0-9]*\).*/\1/' <<<"$out")"
  note new.ratio "$(ratio_of "$one_rate" "$ref_rate")"

  # The same new visitors split across two processes on one folder.
  out=$(taskset -c "$LOAD_CPUS" "$CLIENT" --port "$TWO_A_PORT,$TWO_B_PORT" \
    --path /KQ_Counter/Default --connections 64 --count "$NEW_COUNT" --seconds $((SECS * 3)) \
    --address-offset $(((round - 1) * NEW_COUNT))) || {
    echo "the two-process new-visitor run failed or was not exact: $out" >&2
    exit 1
  }
  two_rate=$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$out")
  note two.rate "$two_rate"
  note two.p99 "$(sed 's/.* p99_us=\([0-9]*\).*/\1/' <<<"$out")"
  note two.visits "$(sed 's/.* visits=\([0-9]*\).*/\1/' <<<"$out")"
  note two.ratio "$(ratio_of "$two_rate" "$one_rate")"

  r=$(run_wrk 16 "$BASE/KQ_Counter/Default" "$KQ_PID")
  read -ra small <<<"$r"
  r=$(run_wrk 16 "$BASE/large/KQ_Counter/Default" "$KQ_PID")
  read -ra large <<<"$r"
  note rows.p50.small "${small[1]}"
  note rows.p50.large "${large[1]}"
  note rows.p50.ratio "$(ratio_of "${large[1]}" "${small[1]}")"
  note rows.rps.ratio "$(ratio_of "${large[0]}" "${small[0]}")"
done

fig() { printf "%s (%s)" "$(median "$1")" "$(range "$1")"; }
ratio() { printf "%s× (%s)" "$(median "$1")" "$(range "$1")"; }
verdict() { awk -v v="$1" -v t="$3" "BEGIN {print (v $2 t) ? \"met\" : \"MISSED\"}"; }
FORM_ROWS=$(
  cat <<EOF
| known visitor, JSON form (Default.json), 64 conns: requests/s | $(fig form.json.rps) | $(fig form.snippet.rps) (snippet form) | $(ratio form.json.ratio) | >= 0.9× the snippet form: $(verdict "$(median form.json.ratio)" '>=' 0.9) |
| known visitor, image form (Default.svg), 64 conns: requests/s | $(fig form.svg.rps) | $(fig form.snippet.rps) (snippet form) | $(ratio form.svg.ratio) | >= 0.9× the snippet form: $(verdict "$(median form.svg.ratio)" '>=' 0.9) |
EOF
)
if [ "${BENCH_ONLY:-}" = forms ]; then
  cat <<EOF

Each figure: median of $RUNS interleaved rounds of ${SECS} s, (min-max); counter with $SERVER_N threads on cores $SERVER_CPUS, wrk on cores $LOAD_CPUS.

| figure | form | reference | form / reference | target |
|---|---|---|---|---|
$FORM_ROWS
EOF
  exit 0
fi

# The final counters against the requests that succeeded, once more as a whole.
NEW_TOTAL=$(curl -sf "$BASE/new/KQ_Counter/Default" | sed 's/.*: \([0-9]*\)<\/font>.*/\1/')
NEW_DONE=$(awk '{s += $1} END {print s}' "$WORK/results/new.visits")
NEW_EXACT=no
# +1: the repeat visitor 127.0.0.1, counted before the rounds.
[ "$NEW_TOTAL" = "$((NEW_DONE + 1))" ] && NEW_EXACT=yes
TWO_TOTAL=$(curl -sf "http://127.0.0.1:$TWO_B_PORT/KQ_Counter/Default" |
  sed 's/.*: \([0-9]*\)<\/font>.*/\1/')
TWO_DONE=$(awk '{s += $1} END {print s}' "$WORK/results/two.visits")
TWO_EXACT=no
# +1: the client's first reading from 127.0.0.1, counted in round 1.
[ "$TWO_TOTAL" = "$((TWO_DONE + 1))" ] && TWO_EXACT=yes
stop "$KQ_PID"
stop "$QUIET_PID"
stop "$TWO_A_PID"
stop "$TWO_B_PID"

# --- the statistics page with 100,000 visitor rows ---------------------------------

echo "the statistics page ..." >&2
start_counter "$WORK/stats" "$WORK/stats.log"
STATS_PID=$STARTED_PID
STATS_URL=http://127.0.0.1:$STARTED_PORT/KQ_Counter/Default
curl -sf -o /dev/null "$STATS_URL" # the 100,000th row: 127.0.0.1
curl -sf -o /dev/null "$STATS_URL"
HWM_BEFORE=$(status_kb "$STATS_PID" VmHWM)
for round in $(seq "$RUNS"); do
  r=$(curl -sf -o /dev/null -w '%{time_total} %{size_download}\n' "$STATS_URL?WCI=VIEW")
  read -r t size <<<"$r"
  note stats.ms "$(awk -v t="$t" 'BEGIN {printf "%.1f", t * 1000}')"
  note stats.bytes "$size"
  [ "$round" = 1 ] && HWM_FIRST=$(status_kb "$STATS_PID" VmHWM)
done
HWM_AFTER=$(status_kb "$STATS_PID" VmHWM)
stop "$STATS_PID"

# --- 100,000 invented session cookies ------------------------------------------

echo "the session flood ..." >&2
start_counter "$SITE" "$WORK/flood.log"
FLOOD_PID=$STARTED_PID
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$STARTED_PORT/KQ_Counter/Default"; done
RSS_BEFORE=$(status_kb "$FLOOD_PID" VmRSS)
FLOOD_OUT=$(taskset -c "$LOAD_CPUS" "$CLIENT" --port "$STARTED_PORT" --mode cookies \
  --connections 16 --count 100000 --seconds 120) || {
  echo "the session flood failed: $FLOOD_OUT" >&2
  exit 1
}
RSS_AFTER=$(status_kb "$FLOOD_PID" VmRSS)
FLOOD_RATE=$(sed 's/.* rate=\([0-9.]*\).*/\1/' <<<"$FLOOD_OUT")
stop "$FLOOD_PID"

# --- several servers on one PostgreSQL database ------------------------------------

echo "several servers on one PostgreSQL database ..." >&2
PG_ROWS=$(BENCH_RUNS=$RUNS BENCH_SECONDS=$SECS bash "$ROOT/bench/postgres.sh" "$KQ" "$CLIENT" "$WORK")

# --- the table ------------------------------------------------------------------------

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

fig() { printf "%s (%s)" "$(median "$1")" "$(range "$1")"; }
ratio() { printf "%s× (%s)" "$(median "$1")" "$(range "$1")"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }
verdict() { awk -v v="$1" -v t="$3" "BEGIN {print (v $2 t) ? \"met\" : \"MISSED\"}"; }

cat <<EOF

KQ_Counter $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo) against nginx $(nginx -v 2>&1 | sed 's/.*\///'), $(date -u +%F)
$NCPU cores: servers (counter with $SERVER_N threads, nginx with $SERVER_N workers) pinned to cores $SERVER_CPUS; load (wrk $LOAD_N threads, the project's client) on cores $LOAD_CPUS.
Each figure: median of $RUNS interleaved rounds of ${SECS} s, (min-max). Counter: synchronous=FULL, trusted_proxies=127.0.0.1, access log to a file; nginx: access log to a file; but in the rows with both access logs off (access_log = off, and nginx's access_log off;).
Snippet $SNIPPET_BYTES bytes, counted page $PAGE_BYTES bytes; nginx serves both as static files of those bytes.
Machine load average (1, 5, 15 min) before the rounds: $LOAD_BEFORE; at the end: $LOAD_AFTER (other work on the machine spreads the figures).

| figure | counter | nginx reference | counter / nginx | target |
|---|---|---|---|---|
EOF
for conns in 16 64; do
  target_rps=""
  target_p99=""
  target_cpu=""
  if [ $conns = 64 ]; then
    target_rps=">= 1.0×: $(verdict "$(median repeat64.rps.ratio)" '>=' 1.0)"
    target_p99="<= 1.0× nginx's p99: $(verdict "$(median repeat64.p99.ratio)" '<=' 1.0)"
    target_cpu="<= 1.0×: $(verdict "$(median repeat64.cpu.ratio)" '<=' 1.0)"
  fi
  echo "| repeat visitor, $conns conns: requests/s | $(fig repeat$conns.rps.kq) | $(fig repeat$conns.rps.ngx) | $(ratio repeat$conns.rps.ratio) | $target_rps |"
  echo "| repeat visitor, $conns conns: p50 latency µs | $(fig repeat$conns.p50.kq) | $(fig repeat$conns.p50.ngx) | $(ratio repeat$conns.p50.ratio) | |"
  echo "| repeat visitor, $conns conns: p99 latency µs | $(fig repeat$conns.p99.kq) | $(fig repeat$conns.p99.ngx) | $(ratio repeat$conns.p99.ratio) | $target_p99 |"
  echo "| repeat visitor, $conns conns: server CPU µs/request | $(fig repeat$conns.cpu.kq) | $(fig repeat$conns.cpu.ngx) | $(ratio repeat$conns.cpu.ratio) | $target_cpu |"
done
cat <<EOF
| repeat visitor, 64 conns, both access logs off: requests/s | $(fig quiet.rps.kq) | $(fig quiet.rps.ngx) | $(ratio quiet.rps.ratio) | >= 1.0×: $(verdict "$(median quiet.rps.ratio)" '>=' 1.0) |
| repeat visitor, 64 conns, both access logs off: p99 latency µs | $(fig quiet.p99.kq) | $(fig quiet.p99.ngx) | $(ratio quiet.p99.ratio) | <= 1.0× nginx's p99: $(verdict "$(median quiet.p99.ratio)" '<=' 1.0) |
| repeat visitor, 64 conns, both access logs off: server CPU µs/request | $(fig quiet.cpu.kq) | $(fig quiet.cpu.ngx) | $(ratio quiet.cpu.ratio) | <= 1.0×: $(verdict "$(median quiet.cpu.ratio)" '<=' 1.0) |
$FORM_ROWS
EOF
cat <<EOF
| counted page (index.html, the counter's own include), 64 conns: requests/s | $(fig page.rps.kq) | $(fig page.rps.ngx) (static page) | $(ratio page.ratio.kq) | >= 1.0×: $(verdict "$(median page.ratio.kq)" '>=' 1.0) |
| nginx with SSI in front of the counter (keep-alive upstream, X-Forwarded-For from a trusted proxy), 64 conns: requests/s | $(fig page.rps.ssi) | $(fig page.rps.ngx) (static page) | $(ratio page.ratio.ssi) | |
| the same against nginx with SSI in front of an upstream (nginx) that only returns the snippet's bytes, 64 conns: requests/s | $(fig page.rps.ssi) | $(fig page.rps.ssi_ref) (SSI, snippet upstream) | $(ratio page.ratio.ssi_ref) | >= 0.95×: $(verdict "$(median page.ratio.ssi_ref)" '>=' 0.95) |
| new visitors, synchronous=FULL (each count durable before its answer), 64 conns: counted visits/s | $(fig new.rate) | $(fig ref.rate) (SQLite, 1 thread, a visitor row and the page row, one synced commit per visit) | $(ratio new.ratio) | >= 3×: $(verdict "$(median new.ratio)" '>=' 3) |
| new visitors: p99 latency µs | $(fig new.p99) | $(fig ref.p99) (SQLite, 1 thread) | - | < 5000 µs: $(verdict "$(median new.p99)" '<' 5000) |
| new visitors: final TOTAL against the requests that succeeded | $NEW_TOTAL = 1 + $NEW_DONE: $NEW_EXACT | - | - | exact |
| new visitors on two server processes on one folder ($HALF_N cores and threads each: $HALF_A_CPUS and $HALF_B_CPUS), 64 conns: counted visits/s, against one process on $SERVER_N cores | $(fig two.rate) | $(fig new.rate) (one process) | $(ratio two.ratio) | >= 0.8×: $(verdict "$(median two.ratio)" '>=' 0.8) |
| two processes: p99 latency µs | $(fig two.p99) | - | - | |
| two processes: final TOTAL against the requests that succeeded | $TWO_TOTAL = 1 + $TWO_DONE: $TWO_EXACT | - | - | exact |
| repeat visitor with 100 rows of today, 16 conns: p50 µs | $(fig rows.p50.small) | - | - | |
| repeat visitor with 1,000,000 rows of today, 16 conns: p50 µs | $(fig rows.p50.large) | - | - | |
| 1,000,000 rows against 100 rows: p50 latency | $(ratio rows.p50.ratio) | - | - | <= 1.2×: $(verdict "$(median rows.p50.ratio)" '<=' 1.2) |
| 1,000,000 rows against 100 rows: requests/s | $(ratio rows.rps.ratio) | - | - | |
| statistics page with 100,000 visitor rows: time ms ($(median stats.bytes) bytes) | $(fig stats.ms) | - | - | |
| statistics page with 100,000 visitor rows: server peak memory growth (VmHWM), first page | $(mb $((HWM_FIRST - HWM_BEFORE))) ($(mb "$HWM_BEFORE") -> $(mb "$HWM_FIRST")) | - | - | < 32 MB: $(verdict $((HWM_FIRST - HWM_BEFORE)) '<' 32768) |
| statistics page with 100,000 visitor rows: server peak memory growth (VmHWM), after all $RUNS pages | $(mb $((HWM_AFTER - HWM_BEFORE))) ($(mb "$HWM_BEFORE") -> $(mb "$HWM_AFTER")) | - | - | < 32 MB: $(verdict $((HWM_AFTER - HWM_BEFORE)) '<' 32768) |
| 100,000 requests with distinct invented session cookies (session_capacity 10000), 16 conns: server RSS | $(mb "$RSS_BEFORE") -> $(mb "$RSS_AFTER") (+$(mb $((RSS_AFTER - RSS_BEFORE))), $FLOOD_RATE requests/s) | - | - | growth < 50 MB: $(verdict $((RSS_AFTER - RSS_BEFORE)) '<' 51200) |
EOF
echo "$PG_ROWS"

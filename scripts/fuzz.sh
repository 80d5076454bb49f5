#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 under AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, and runs each one over its
# seeds (fuzz/corpus/<name>/) and regression inputs (fuzz/regressions/<name>/),
# with fuzz/<name>.dict as its dictionary where there is one.
#
#   scripts/fuzz.sh --smoke [TARGET...]          about 45 s a target, for CI
#   scripts/fuzz.sh --long SECONDS [TARGET...]   longer runs, to look for bugs
#
# TARGET is a name such as http_request (default: every fuzz/*_fuzz.cc).
# Targets run side by side, one per processor.
#
# --smoke starts from the committed inputs only, with a fixed random seed, so
# a run does what the last one did; --long keeps what it learns in
# build-fuzz/corpus/<name>/ from one run to the next. Either way a crash, a
# sanitizer report or a broken property fails the run: the input is saved in
# build-fuzz/crashes/<name>/ and its path printed. Once fixed, keep it as
# fuzz/regressions/<name>/<something> so that the ordinary tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="" seconds=0
case "${1:-}" in
  --smoke) mode=smoke seconds=45; shift ;;
  --long)
    mode=long seconds="${2:?--long needs SECONDS}"
    shift 2
    ;;
  *)
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cc; do
    name="$(basename "$f" _fuzz.cc)"
    targets+=("$name")
  done
fi

build=build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKQ_SANITIZE=ON -DKQ_FUZZ=ON -DKQ_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

# Options of one target beyond the common ones.
extra_options() {
  case "$1" in
    # The site keeps sessions, pooled connections and prepared statements from
    # one input to the next by design; leak checks after every input would
    # cost most of the time. The replay tests check for leaks under LSan.
    http_request) echo "-detect_leaks=0 -max_len=8192" ;;
    *) echo "" ;;
  esac
}

export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local name="$1" work crashes log
  crashes="$build/crashes/$name"
  log="$build/logs/$name.log"
  mkdir -p "$crashes" "$build/logs"
  if [ "$mode" = smoke ]; then
    work="$(mktemp -d "$build/smoke-$name.XXXXXX")"
    seed=(-seed=1)
  else
    work="$build/corpus/$name"
    mkdir -p "$work"
    seed=()
  fi
  local inputs=("$work" "fuzz/corpus/$name") dict=()
  [ -d "fuzz/regressions/$name" ] && inputs+=("fuzz/regressions/$name")
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  # shellcheck disable=SC2046
  if "$build/fuzz/${name}_fuzz" "${seed[@]}" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$crashes/" \
    "${dict[@]}" $(extra_options "$name") "${inputs[@]}" >"$log" 2>&1; then
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "$name: ok, ${runs:-?} executions in ${seconds} s"
  else
    echo "$name: FAILED (log: $log)"
    grep -E 'ERROR:|SUMMARY:|fuzz property|Test unit written' "$log" | sed 's/^/  /' || true
  fi
  [ "$mode" = smoke ] && rm -rf "$work"
  return 0
}

jobs_max="$(nproc)"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_one "$name" >>"$results" &
done
wait
sort "$results"
! grep -q FAILED "$results"

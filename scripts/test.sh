#!/usr/bin/env bash
# Installs what is missing and runs every check, each part timed:
#   - the format of the sources (clang-format);
#   - the AddressSanitizer and UndefinedBehaviorSanitizer build and every test;
#   - the Release build and every test;
#   - the ThreadSanitizer build and the tests of what runs on several threads;
#   - clang-tidy over src/ (with the Release build's compile database);
#   - the Debian package: built, lintian, then installed, checked and purged
#     in a throw-away Debian root, never on this machine (needs root for
#     debootstrap and chroot; skipped otherwise unless CI=true);
#   - the fuzz smoke run.
# Warnings are errors in these builds (KQ_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
timings=()
part() {
  local name="$1" start=$SECONDS
  shift
  echo "=== $name" >&2
  "$@"
  timings+=("$(printf '%-22s %4d s' "$name" $((SECONDS - start)))")
}

bash scripts/install-deps.sh

part format bash scripts/format.sh --check

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build_and_test() {
  local dir="$1"
  shift
  cmake -S . -B "$dir" -DKQ_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}
part sanitizers build_and_test build-test -DKQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
part release build_and_test build-release -DCMAKE_BUILD_TYPE=Release

# ThreadSanitizer cannot share a build with AddressSanitizer, so it has its
# own (-DKQ_TSAN=ON), with only what its tests need. Its tests: those of
#   kq_host_tests   the socket server and its connections (net/), the
#                   dispatcher, the sessions and the site under a server's
#                   threads (web/), the write batch, the workspace and the
#                   connection pool from many threads (ado/), the
#                   PostgreSQL engine (pg/); the rest of it is
#                   single-threaded and costs seconds;
#   kq_e2e_tests    the real server under concurrent load, with signals and
#                   several servers on one file or one PostgreSQL database
#                   (ctest starts its cluster through the postgres.start and
#                   postgres.stop fixtures);
#   kq_fault_tests  requests queued behind another's lock across midnight.
# Not the database, pages or fuzz replay tests: one thread each. Every process
# (the tests and each server they start) writes its reports to a file of
# build-tsan/tsan-reports/, so a race in a server whose exit a test does not
# check fails the part too. tests/tsan.supp lists the reports of code not
# ours, each with its reason.
tsan() {
  local dir=build-tsan reports runner=()
  cmake -S . -B "$dir" -DKQ_WERROR=ON -DKQ_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$jobs" --target kq-counter kq_host_tests kq_e2e_tests kq_fault_tests
  # The runtime of g++ 12 needs the address space laid out as it expects,
  # which a kernel with more randomness than 28 bits (vm.mmap_rnd_bits) does
  # not give: then everything runs without the randomness.
  if ! "$dir/kq-counter" --version >/dev/null 2>&1; then
    runner=(setarch "$(uname -m)" -R)
    if ! "${runner[@]}" "$dir/kq-counter" --version >/dev/null; then
      echo "the ThreadSanitizer build does not start, even without address randomisation" >&2
      return 1
    fi
  fi
  reports="$PWD/$dir/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/report" \
    "${runner[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" \
    -L '^(kq_host_tests|kq_e2e_tests|kq_fault_tests)$' || status=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.* >&2
    echo "ThreadSanitizer reports above (also in $reports)" >&2
    return 1
  fi
  return "$status"
}
part tsan tsan

tidy() {
  local out
  out="$(find src -name '*.cc' -print0 | xargs -0 -P"$jobs" -n4 clang-tidy -p build-release --quiet 2>/dev/null)" || true
  if grep -q 'warning:\|error:' <<<"$out"; then
    echo "$out" >&2
    return 1
  fi
}
part clang-tidy tidy

if [ "$(id -u)" -eq 0 ] || [ "${CI:-}" = true ]; then
  part package bash scripts/package.sh --check
else
  echo "skipping the package check: its throw-away Debian root needs root (debootstrap, chroot)" >&2
fi

# Last, each fuzz target for about 45 s (clang-14 with libFuzzer; see
# scripts/fuzz.sh). A crash fails the run and leaves its input in
# build-fuzz/crashes/.
if command -v clang++-14 >/dev/null &&
  compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  part fuzz-smoke bash scripts/fuzz.sh --smoke
else
  echo "skipping the fuzz smoke run: clang-14 and libclang-rt-14-dev are not installed" >&2
fi

printf '%s\n' "time of each part:" "${timings[@]}" >&2

#!/usr/bin/env bash
# Installs what is missing and runs every check, each part timed:
#   - the format of the sources (clang-format);
#   - the AddressSanitizer and UndefinedBehaviorSanitizer build and every test;
#   - the Release build and every test;
#   - clang-tidy over src/ (with the Release build's compile database);
#   - the Debian package: built, lintian, installed, checked, purged (as root;
#     skipped otherwise unless CI=true);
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
  echo "skipping the package check: it installs the package (run as root)" >&2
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

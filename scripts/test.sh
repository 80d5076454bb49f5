#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then the fuzz smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-test -DKQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j"$(nproc)"

# Last, each fuzz target for about 45 s (clang-14 with libFuzzer; see
# scripts/fuzz.sh). A crash fails the run and leaves its input in
# build-fuzz/crashes/.
if command -v clang++-14 >/dev/null &&
  compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  bash scripts/fuzz.sh --smoke
else
  echo "skipping the fuzz smoke run: clang-14 and libclang-rt-14-dev are not installed" >&2
fi

#!/usr/bin/env bash
# Installs what the counter needs from Debian 12's packages. Installs only
# what is missing; uses sudo when not run as root.
#
#   scripts/install-deps.sh --run     building and running (scripts/run.sh)
#   scripts/install-deps.sh           the above and what the tests and CI use
#   scripts/install-deps.sh --bench   the above and what the benchmarks use
set -euo pipefail

run_packages=(
  build-essential cmake pkg-config
  libsqlcipher-dev libssl-dev
  libboost1.81-dev
  libpq-dev
)
test_packages=(
  sqlcipher
  libgtest-dev libgmock-dev googletest
  faketime
  # the tests' throw-away PostgreSQL cluster (scripts/pg-cluster.sh)
  postgresql-15
  clang-14 libclang-rt-14-dev clang-format clang-tidy
  # the ThreadSanitizer runtime of g++ 12 (g++ brings it already; named here
  # for the tsan part of scripts/test.sh)
  libtsan2
  # The unit's checks (systemd-analyze; systemd is installed, not started)
  # and the Debian package, checked in a throw-away root (debootstrap).
  systemd debhelper dpkg-dev lintian debootstrap
  # the end-to-end tests of deploy/ (nginx, Apache) and the browser test
  nginx apache2 chromium fonts-wqy-microhei
  # xmllint, the real XML parser the counter's badge is checked with
  libxml2-utils
  # the admin listener's test reads /metrics with Prometheus's own parser
  python3 python3-prometheus-client
)
bench_packages=(libbenchmark-dev nginx-light wrk curl util-linux linux-perf)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  --bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

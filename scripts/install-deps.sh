#!/usr/bin/env bash
# Installs what building and testing the counter needs, from Debian 12's
# packages. Installs only what is missing; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsqlcipher-dev sqlcipher libssl-dev
  libboost1.81-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  faketime
  clang-14 libclang-rt-14-dev
  # the end-to-end tests of deploy/ (nginx, Apache) and the browser test
  nginx apache2 chromium fonts-wqy-microhei
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light wrk curl util-linux linux-perf)
fi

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

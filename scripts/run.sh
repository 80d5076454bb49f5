#!/usr/bin/env bash
# Installs what building and running need (install-deps.sh --run), builds the
# counter, makes a sample site in ./site with its counter database (once), and
# serves it at http://127.0.0.1:8080/. Arguments go to serve, e.g.
#   scripts/run.sh --listen 0.0.0.0:8080
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target kq-counter
if [ ! -e site/KQ_Counter/derediz.mdb ]; then
  build/kq-counter init site
fi
exec build/kq-counter serve site "$@"

#!/usr/bin/env bash
# The systemd unit: systemd-analyze finds nothing to complain about in it
# (run with the binary just built in place of the installed one), and its
# security exposure is 2.0 or better. Works without systemd running; skips
# (77) when systemd-analyze is missing, except in CI, where it fails.
#
#   unit_test.sh UNIT BINARY
set -euo pipefail
unit="$1" binary="$2"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (package systemd)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/kq-counter |ExecStart=$binary |" "$unit" >"$work/kq-counter.service"
grep -q "^ExecStart=$binary " "$work/kq-counter.service" || {
  echo "the unit does not start /usr/bin/kq-counter" >&2
  exit 1
}

# verify exits 0 on unknown keys and bad values, and only says so.
said="$(systemd-analyze verify --man=no "$work/kq-counter.service" 2>&1)" || true
if [ -n "$said" ]; then
  echo "systemd-analyze verify: $said" >&2
  exit 1
fi

report="$(systemd-analyze security --offline=true "$work/kq-counter.service" 2>&1)" || true
echo "$report" | tail -1
score="$(echo "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
[ -n "$score" ] || { echo "$report" >&2; exit 1; }
if ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
  echo "$report" | grep '✗' >&2
  echo "exposure $score is above 2.0" >&2
  exit 1
fi

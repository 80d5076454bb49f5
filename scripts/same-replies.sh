#!/usr/bin/env bash
# Runs two kq-counter binaries side by side, each on its own copy of one
# site, sends both the same table of raw requests and compares the replies
# byte for byte (session ids left aside); one line per request, a diff for
# each difference, exit status 1 when any differs. See same_replies.py for
# the table and what is left aside.
#   bash scripts/same-replies.sh OLD_BIN NEW_BIN [--keep]
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 OLD_BIN NEW_BIN [--keep]" >&2
  exit 2
fi
exec python3 "$(dirname "$0")/same_replies.py" "$@"

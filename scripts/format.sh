#!/usr/bin/env bash
# The C++ sources of src/ tests/ bench/ fuzz/ in the checked-in .clang-format
# style (clang-format 14, Debian's clang-format package).
#
#   scripts/format.sh --check   lists the files out of format; fails if any
#   scripts/format.sh           formats them in place
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' 'fuzz/*.cc' 'fuzz/*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi

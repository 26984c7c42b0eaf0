#!/usr/bin/env bash
# Checks that our C and C++ sources (every tracked one, the included .inc kernel bodies too) are
# formatted by the repository's .clang-format.
#   bash scripts/format_check.sh        list the files that differ (exit 1 if any)
#   bash scripts/format_check.sh --fix  format them in place
set -uo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = "--fix" ] && fix=1
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cc' '*.cpp' '*.cxx' '*.hh' '*.hpp' '*.hxx' '*.inc')
# One clang-format per file, JOBS (default: one per core) at a time; the files that differ, sorted.
mapfile -t bad < <(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "${JOBS:-$(nproc)}" sh -c \
  'for f; do [ -f "$f" ] && ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1 && echo "$f"; done; true' sh |
  sort)
if [ "${#bad[@]}" -eq 0 ]; then
  echo "format: ${#files[@]} files clean"
  exit 0
fi
if [ "$fix" -eq 1 ]; then
  clang-format -i "${bad[@]}"
  echo "format: fixed ${#bad[@]} files"
  exit 0
fi
printf 'not formatted: %s\n' "${bad[@]}"
echo "format: ${#bad[@]} files differ (bash scripts/format_check.sh --fix)"
exit 1

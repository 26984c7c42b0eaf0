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
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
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

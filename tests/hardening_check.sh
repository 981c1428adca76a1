#!/usr/bin/env bash
# Every executable is built with the hardening flags: position-independent, full RELRO (read-only
# relocations, bound at start), the stack protector; with "fortify" first, also checked string and
# memory calls (_FORTIFY_SOURCE), which only an optimised build without a sanitizer has.
# Usage: hardening_check.sh [fortify] <executable>...
set -euo pipefail
fortify=false
if [ "${1:-}" = fortify ]; then
  fortify=true
  shift
fi
command -v readelf >/dev/null || { echo "SKIP: needs readelf (binutils)"; exit 77; }
failed=0
fail() {
  echo "FAIL: $1: $2"
  failed=1
}
fortified=false
for file in "$@"; do
  header=$(readelf -hW "$file")
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  symbols=$(readelf --dyn-syms -W "$file")
  if ! grep -qE 'Type:[[:space:]]+DYN' <<<"$header" || ! grep -q 'FLAGS_1.*PIE' <<<"$dynamic"; then
    fail "$file" "not a position-independent executable"
  fi
  grep -q GNU_RELRO <<<"$segments" || fail "$file" "no RELRO segment"
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$file" "symbols not bound at start"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$file" "no stack protector"
  grep -qE ' __[a-z_0-9]+_chk@' <<<"$symbols" && fortified=true
done
# A small program may call nothing the compiler can check; the set as a whole does.
if $fortify && ! $fortified; then
  fail "$*" "no checked string or memory call anywhere: _FORTIFY_SOURCE is off"
fi
[ "$failed" -eq 0 ] && echo "PASS"
exit "$failed"

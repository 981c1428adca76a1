#!/usr/bin/env bash
# Every executable is built with the hardening flags: position-independent, full RELRO (read-only
# relocations, bound at start), the stack protector, control-flow protection (on x86, where the
# compiler has -fcf-protection); with "fortify" first, also
# checked string and memory calls (_FORTIFY_SOURCE), which only an optimised build without a
# sanitizer has.
# Usage: hardening_check.sh [fortify] <executable>...
set -euo pipefail
# readelf translates its field names ("Тип:" for "Type:"); what is parsed here is its English.
export LC_ALL=C
fortify=false
if [ "${1:-}" = fortify ]; then
  fortify=true
  shift
fi
command -v readelf >/dev/null && command -v objdump >/dev/null ||
  { echo "SKIP: needs readelf and objdump (binutils)"; exit 77; }
failed=0
fail() {
  echo "FAIL: $1: $2"
  failed=1
}
fortified=false
# Whether the compiler has -fcf-protection: the check then asks for its markers.
cf_protection=false
if echo 'int main(){}' | "${CXX:-c++}" -fcf-protection=full -x c++ -o /dev/null - 2>/dev/null; then
  cf_protection=true
fi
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
  # The linker keeps the IBT and SHSTK markers only when every object has them, and the C
  # library's start files on Debian 12 do not; the program's own code is checked instead: its
  # functions start with the landing instruction.
  if grep -qE 'Machine:[[:space:]]+Advanced Micro Devices X86-64' <<<"$header" && $cf_protection; then
    first=$(objdump -d --no-show-raw-insn --disassemble=main "$file" | grep -A1 '<main>:' | tail -n 1)
    grep -q endbr64 <<<"$first" || fail "$file" "no control-flow protection (main does not start with endbr64)"
  fi
  grep -qE ' __[a-z_0-9]+_chk@' <<<"$symbols" && fortified=true
done
# A small program may call nothing the compiler can check; the set as a whole does.
if $fortify && ! $fortified; then
  fail "$*" "no checked string or memory call anywhere: _FORTIFY_SOURCE is off"
fi
[ "$failed" -eq 0 ] && echo "PASS"
exit "$failed"

#!/usr/bin/env bash
# Checks that a program or a loadable module was built with the distribution's
# hardening: a position-independent executable (a module is position-independent by
# being one), full RELRO (a read-only relocation segment, every
# symbol bound at start), the stack protector and, where the build has it, glibc's
# checked functions (_FORTIFY_SOURCE). Reads the ELF file only; runs nothing.
#   hardening_test.sh FILE fortify|nofortify [program|module]
set -euo pipefail
export LC_ALL=C
program=$1 fortify=$2 kind=${3:-program}
[ -f "$program" ] || { echo "FAIL: no program $program" >&2; exit 1; }

failures=()
header=$(readelf --file-header --wide "$program")
segments=$(readelf --program-headers --wide "$program")
dynamic=$(readelf --dynamic --wide "$program")
imports=$(readelf --dyn-syms --wide "$program" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }')

case "$kind" in
    program) grep -qE 'Type:[[:space:]]+DYN' <<<"$header" && grep -qE 'FLAGS_1.*PIE' <<<"$dynamic" \
        || failures+=("not a position-independent executable") ;;
    module) grep -qE 'Type:[[:space:]]+DYN' <<<"$header" || failures+=("not a shared object") ;;
    *) echo "usage: $0 FILE fortify|nofortify [program|module]" >&2; exit 2 ;;
esac
grep -qw GNU_RELRO <<<"$segments" || failures+=("no RELRO segment")
grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" \
    || failures+=("symbols bound lazily (no BIND_NOW): partial RELRO only")
grep -qx __stack_chk_fail <<<"$imports" || failures+=("no stack protector (__stack_chk_fail)")
case "$fortify" in
    fortify) grep -qE '^__[a-z0-9_]+_chk$' <<<"$imports" \
        || failures+=("no checked libc functions (_FORTIFY_SOURCE)") ;;
    nofortify) ;;
    *) echo "usage: $0 PROGRAM fortify|nofortify" >&2; exit 2 ;;
esac

if ((${#failures[@]})); then
    printf 'FAIL: %s:\n' "$program" >&2
    printf '  %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "$program: PIE, full RELRO, stack protector ($fortify)"

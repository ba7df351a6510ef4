#!/usr/bin/env bash
# Checks that a built Linux program carries the hardening the build asks for: full RELRO (the
# relocations bound at start-up and then read-only), the stack protector, and, in optimised
# builds, the C library's checked functions (_FORTIFY_SOURCE). A build that silently lost a flag
# fails here rather than shipping without it.
# Usage: hardening.sh PROGRAM BUILD_TYPE
set -euo pipefail
program=$1
build_type=$2
failed=0

expect() {
    local what=$1 pattern=$2 text=$3
    if grep -Eq "$pattern" <<<"$text"; then
        echo "ok: $what"
    else
        echo "missing: $what"
        failed=1
    fi
}

dynamic=$(readelf -d -W "$program")
segments=$(readelf -l -W "$program")
symbols=$(readelf --dyn-syms -W "$program")
expect "RELRO segment" 'GNU_RELRO' "$segments"
expect "bind now (-z now)" 'BIND_NOW|FLAGS.*NOW' "$dynamic"
expect "stack protector" '__stack_chk_fail' "$symbols"
if [ "$build_type" != "Debug" ]; then
    expect "checked C library functions (_FORTIFY_SOURCE)" '__[a-z_]+_chk' "$symbols"
fi
exit $failed

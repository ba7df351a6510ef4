#!/bin/sh
# Runs a Windows program of the cross build under Wine: CTest's emulator for the test programs.
#
#   mingw-wine.sh PREFIX PROGRAM.exe [ARGUMENT...]
#
# PREFIX is the build's own Wine prefix, created on first use, so ~/.wine is never touched.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# Nothing here needs Mono or Gecko; their installers would stall a machine without a display.
export WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$(dirname "$prefix")"
# Test programs start in parallel: only one of them may create the prefix.
flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1'

# One server for all the test programs of a run, lingering a few seconds after the last: each
# program would otherwise start its own, and CTest waits for that server (it holds the test's
# output) until it exits, three seconds after the program.
wineserver -p5 </dev/null >/dev/null 2>&1 || true
exec wine "$@"

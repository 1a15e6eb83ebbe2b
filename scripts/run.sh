#!/usr/bin/env bash
# Builds zq5-term and runs it. With no arguments it calls the demo BBS on
# COM1 at 9600 bits per second, from a caller's DOS directory of its own
# (build/dos: the stock picture library, which the demo board replaces on
# the first call, and the transfer program ZQ5SCR.EXE). Any arguments go
# to zq5-term as they are, with that same directory, e.g.
#   scripts/run.sh 2400 1 --com1=telnet:bbs.example.org
# It runs in the directory it was started from, so relative paths in line
# names (scripts/run.sh 2400 1 --com1=pty:my-line makes ./my-line) are the
# user's. ZQ5_FRESH=1 puts the stock library back first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
dos="$build/dos"
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zq5-term zq5-demo-host zq5-gfx zq5scr zq5_stock_library

# The stock library dated 4 October 1990 in this zone (that is how a board
# knows it), and the transfer program.
"$root/scripts/caller_dir.sh" "$build" "$dos"

if [ $# -eq 0 ]; then
  exec "$build/main/zq5-term" "--dir=$dos" 9600 1 "--com1=exec:$build/tools/demo-host/zq5-demo-host"
fi
exec "$build/main/zq5-term" "--dir=$dos" "$@"

#!/usr/bin/env bash
# Builds zq5-term and runs it. With no arguments it calls the demo BBS on
# COM1 at 2400 bits per second; any arguments go to zq5-term as they are,
# e.g.  scripts/run.sh 2400 1 --com1=telnet:bbs.example.org
# It runs in the directory it was started from, so relative paths in line
# names (scripts/run.sh 2400 1 --com1=pty:my-line makes ./my-line) are the
# user's; the program's DOS directory is the build directory, where the
# stock picture library and the transfer program are made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ5_BENCH=OFF >/dev/null
targets=(zq5-term zq5-demo-host zq5-gfx zq5_stock_library)
# The transfer program, once the build has it.
if cmake --build "$build" --target help | grep -qw zq5scr; then targets+=(zq5scr); fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
if [ $# -eq 0 ]; then
  exec "$build/main/zq5-term" "--dir=$build" 2400 1 "--com1=exec:$build/tools/demo-host/zq5-demo-host"
fi
exec "$build/main/zq5-term" "--dir=$build" "$@"

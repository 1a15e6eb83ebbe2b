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
#   scripts/run.sh modem
# calls it through the modem instead: the demo board listens on
# 127.0.0.1:${ZQ5_DEMO_PORT:-2323}, a dialling directory of the build's own
# (build/modem-config) names it "demo", and COM1 is the modem: type
# ATDT demo. The default stays the board on an exec: line.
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

if [ "${1:-}" = modem ]; then
  port="${ZQ5_DEMO_PORT:-2323}"
  config="$build/modem-config"
  mkdir -p "$config/zq5term"
  printf '# the demo board, started by scripts/run.sh modem\ndemo = telnet://127.0.0.1:%s\n' \
    "$port" > "$config/zq5term/phonebook"
  "$build/tools/demo-host/zq5-demo-host" --listen "$port" &
  board=$!
  trap 'kill "$board" 2>/dev/null' EXIT
  XDG_CONFIG_HOME="$config" "$build/main/zq5-term" "--dir=$dos" --com1=modem 9600 1
  exit
fi
if [ $# -eq 0 ]; then
  exec "$build/main/zq5-term" "--dir=$dos" 9600 1 "--com1=exec:$build/tools/demo-host/zq5-demo-host"
fi
exec "$build/main/zq5-term" "--dir=$dos" "$@"

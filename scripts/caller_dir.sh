#!/usr/bin/env bash
# Makes a caller's DOS directory from a build, or brings one up to date:
#   scripts/caller_dir.sh BUILD DIR
# DIR gets the transfer program ZQ5SCR.EXE and, when it has no picture
# library yet, when its library is still the stock one, or with
# ZQ5_FRESH=1, the stock library dated 4 October 1990 at noon in the
# caller's own time zone. The terminal reads the date in local time, as
# DOS does, and a board knows the stock library by it: a stamp made in
# another zone (the build machine's) can fall on the 3rd or the 5th here.
set -euo pipefail
build="$1"
dos="$2"
stock="$build/ZQ5TERM.GFX"
library="$dos/ZQ5TERM.GFX"
stock_date="1990-10-04 12:00"

mkdir -p "$dos"
if [ ! -e "$library" ] || [ "${ZQ5_FRESH:-0}" = 1 ] || cmp -s "$stock" "$library"; then
  cp "$stock" "$library"
  touch -d "$stock_date" "$library"
fi
cp "$build/ZQ5SCR.EXE" "$dos/ZQ5SCR.EXE"

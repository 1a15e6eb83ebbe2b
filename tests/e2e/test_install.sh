#!/usr/bin/env bash
# Installs the build into a scratch prefix, as `cmake --install` does for a
# user, and makes a caller's directory the way the README and the man page
# say: the installed stock library and a link to the installed transfer
# program. Then a headless call to the installed demo board replaces the
# library in it. All of it in time zones a day apart: the stock library
# must read 4 October 1990 wherever it is installed and called from.
set -euo pipefail
build="$1"
. "$(dirname "$0")/../support/e2e_support.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

install_and_call() {
  local prefix="$1"
  cmake --install "$build" --prefix "$prefix" >/dev/null

  for file in bin/zq5-term bin/zq5-gfx bin/zq5scr bin/zq5-demo-host share/zq5term/ZQ5TERM.GFX \
              share/zq5term/demo/ZQ5TERM.GFX share/man/man1/zq5-term.1 share/man/man1/zq5-gfx.1 \
              share/man/man1/zq5scr.1; do
    [ -e "$prefix/$file" ] || { echo "$TZ: not installed: $file"; exit 1; }
  done

  local caller="$prefix/home/bbs"
  mkdir -p "$caller"
  cp -p "$prefix/share/zq5term/ZQ5TERM.GFX" "$caller/"
  ln -s "$prefix/bin/zq5scr" "$caller/ZQ5SCR.EXE"
  [ "$(date -r "$caller/ZQ5TERM.GFX" +%F)" = 1990-10-04 ] ||
    { echo "$TZ: the installed stock library reads $(date -r "$caller/ZQ5TERM.GFX")"; exit 1; }

  # Escape once the board's library stands in the caller's directory.
  escape_once_same "$caller/ZQ5TERM.GFX" "$prefix/share/zq5term/demo/ZQ5TERM.GFX" \
    timeout 60 "$prefix/bin/zq5-term" --headless --dir="$caller" \
    "--com1=exec:$prefix/bin/zq5-demo-host" '$FFFF' 1 >"$prefix/screen.txt"
  cmp -s "$caller/ZQ5TERM.GFX" "$prefix/share/zq5term/demo/ZQ5TERM.GFX" ||
    { echo "$TZ: the board's library did not arrive"; cat "$prefix/screen.txt"; exit 1; }
  grep -q "Exiting ZQ5-Term." "$prefix/screen.txt" || { cat "$prefix/screen.txt"; exit 1; }
}

prefix="$scratch/first"
install_and_call "$prefix"
# The man pages read, name the pages they refer to, and name the places of
# the configured prefix, as the install rules put the files there.
configured="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
for page in zq5-term zq5-gfx zq5scr; do
  source="$prefix/share/man/man1/$page.1"
  if grep -q "@[A-Z_]*@" "$source"; then echo "$page.1: a name left unconfigured"; exit 1; fi
  grep -q "$configured/share/zq5term/ZQ5TERM.GFX" "$source" ||
    grep -q "$configured/bin/zq5scr" "$source" ||
    { echo "$page.1 does not name the prefix $configured"; exit 1; }
  if command -v man >/dev/null; then
    man -l "$source" 2>/dev/null | grep -q "EXIT STATUS" || { echo "$page.1 does not read"; exit 1; }
  else
    echo "no man here (Debian's man-db): whether $page.1 reads is skipped"
  fi
done
grep -q '^cp \\-p ' "$prefix/share/man/man1/zq5-term.1" ||
  { echo "the man page's example copies the stock library without -p"; exit 1; }
for named in zq5-gfx zq5scr; do
  [ -e "$prefix/share/man/man1/$named.1" ] || { echo "zq5-term.1 names $named(1), not installed"; exit 1; }
done

# Installed and called in each zone: the far east (UTC+13, +14 today),
# the far west (UTC-11) and UTC itself.
zones="$(zones_here Pacific/Auckland Pacific/Kiritimati Pacific/Pago_Pago UTC)" || exit
for zone in $zones; do
  TZ="$zone" install_and_call "$scratch/${zone//\//_}"
done
echo "installed and called: ok"

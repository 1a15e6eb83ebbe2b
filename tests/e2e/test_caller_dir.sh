#!/usr/bin/env bash
# The caller's directory that scripts/run.sh makes (scripts/caller_dir.sh),
# in time zones a day apart: the stock library reads 4 October 1990 there,
# so the demo board replaces it; a directory made in one zone and used in
# another is dated again while its library is the stock one, and a
# board's library is left as it is.
set -euo pipefail
build="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/tests/support/e2e_support.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

reads_stock_date() { [ "$(date -r "$1/ZQ5TERM.GFX" +%F)" = 1990-10-04 ]; }

# The far west and the far east, which the moved directory below needs.
zones_here Pacific/Pago_Pago Pacific/Auckland >/dev/null || exit
zones="$(zones_here Pacific/Auckland Pacific/Kiritimati Pacific/Pago_Pago UTC)"
for zone in $zones; do
  export TZ="$zone"
  dos="$scratch/${zone//\//_}"
  "$root/scripts/caller_dir.sh" "$build" "$dos"
  reads_stock_date "$dos" || { echo "$TZ: the stock library reads $(date -r "$dos/ZQ5TERM.GFX")"; exit 1; }
  escape_once_same "$dos/ZQ5TERM.GFX" "$build/tools/demo-host/ZQ5TERM.GFX" \
    timeout 60 "$build/main/zq5-term" --headless --dir="$dos" \
    "--com1=exec:$build/tools/demo-host/zq5-demo-host" '$FFFF' 1 >"$dos.screen"
  cmp -s "$dos/ZQ5TERM.GFX" "$build/tools/demo-host/ZQ5TERM.GFX" ||
    { echo "$TZ: the board's library did not arrive"; cat "$dos.screen"; exit 1; }
  # Made again: the board's library stays.
  "$root/scripts/caller_dir.sh" "$build" "$dos"
  cmp -s "$dos/ZQ5TERM.GFX" "$build/tools/demo-host/ZQ5TERM.GFX" ||
    { echo "$TZ: the board's library was replaced"; exit 1; }
done

# Made in the far west, used in the far east: the stock library is dated again.
dos="$scratch/moved"
TZ=Pacific/Pago_Pago "$root/scripts/caller_dir.sh" "$build" "$dos"
export TZ=Pacific/Auckland
reads_stock_date "$dos" && { echo "the test's two zones should disagree on the day"; exit 1; }
"$root/scripts/caller_dir.sh" "$build" "$dos"
reads_stock_date "$dos" || { echo "$TZ: a moved stock library reads $(date -r "$dos/ZQ5TERM.GFX")"; exit 1; }
echo "caller's directories in four zones: ok"

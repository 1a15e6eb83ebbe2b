# What the shell tests share; a test sources it.

# The exit code by which a test tells CTest that this machine lacks what it
# needs (the tests' SKIP_RETURN_CODE).
SKIP_CODE=77

# The time zones, of those named, that this machine has, one a line; each
# one missing is named on standard error. With none of them the test has
# nothing to test here, and ends as skipped.
zones_here() {
  local zone found=0
  for zone in "$@"; do
    if [ -e "/usr/share/zoneinfo/$zone" ]; then
      echo "$zone"
      found=1
    else
      echo "no time zone $zone here: skipped" >&2
    fi
  done
  [ "$found" = 1 ] || exit "$SKIP_CODE"
}

# escape_once_same FILE EXPECTED COMMAND...
# Runs a headless call, whose keys come from a pipe, and presses Escape,
# which ends it, once FILE has become a copy of EXPECTED (as a board's
# transfer makes it), or after 30 s, when the test then fails on FILE.
escape_once_same() {
  local file="$1" expected="$2"
  shift 2
  local keys
  keys="$(mktemp -u)"
  mkfifo "$keys"
  "$@" <"$keys" &
  local call=$!
  local to_keys
  exec {to_keys}>"$keys"
  rm -f "$keys"
  local give_up=$((SECONDS + 30))
  until cmp -s "$file" "$expected" || [ "$SECONDS" -ge "$give_up" ]; do sleep 0.05; done
  printf '\033' >&"$to_keys"
  exec {to_keys}>&-
  wait "$call"
}

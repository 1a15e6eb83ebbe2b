#!/bin/sh
# Measures the host layer's figures (idle CPU beside picocom, host-byte-to-
# screen delay, bytes per repaint, a 200 KB stream at full speed, CPU while
# streaming at the line's pace beside picocom, and with the capture on beside
# picocom --logfile).
# Usage: bench/host_measure.sh [path/to/zq5-term] [--only idle,latency,repaint,stream,cpu,capture]
here=$(dirname "$0")
binary=${1:-$here/../build/main/zq5-term}
[ $# -gt 0 ] && shift
exec python3 "$here/host_measure.py" --binary "$binary" "$@"

#!/usr/bin/env python3
"""Board checks at scale: N headless zq5-term runs of docs/scripts/board_check.lua
at once against one board on the loopback, side by side with N runs of
expect(1) driving telnet(1) through the same check (connect, wait for the
banner, exit 0). For each: the wall time of the batch, the CPU time of
all its processes and the peak of their summed RSS; then, one run at a
time, the time from a run's start to its connect (the board sends its
first byte as it accepts) and to its end.

Usage: bench/script_checks.py [--binary build/main/zq5-term] [N ...]
(default N: 100 500)."""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CHECK = os.path.join(SOURCE, "docs", "scripts", "board_check.lua")
BANNER = b"\x1b[2J\x1b[1;33mTHE BENCH BOARD\x1b[0m\r\nName: "
SAMPLE_S = 0.05
# The board answers a second after each call, as a loaded board does: the
# runs are all there at once, waiting, when their memory is sampled.
ANSWER_DELAY_S = 1.0


class Board:
    """Accepts any number of calls; each gets the banner at once and is
    held until the caller hangs up. Notes the moment of each accept."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            connection, _ = self.listener.accept()
            self.accepted.append(time.monotonic())
            threading.Thread(target=self.hold, args=(connection,), daemon=True).start()

    @staticmethod
    def hold(connection):
        with connection:
            try:
                time.sleep(ANSWER_DELAY_S)
                connection.sendall(BANNER)
                while connection.recv(4096):
                    pass
            except OSError:
                pass


def descendants(roots):
    """Every live process under roots (children of children too)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError):
            continue
    found, frontier = set(roots), set(roots)
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def rss_kib(pid) -> int:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_batch(commands, board):
    """Starts every command at once; returns (wall s, cpu s, peak of the
    summed RSS in MiB, the mean of each run's own peak RSS in KiB,
    failures)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    live = {subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid
            for command, cwd in commands}
    peak, own_peaks, failures = 0, [], 0
    while live:
        peak = max(peak, sum(rss_kib(pid) for pid in descendants(live)))
        for pid in list(live):
            reaped, status, usage = os.wait4(pid, os.WNOHANG)
            if reaped:
                live.discard(pid)
                own_peaks.append(usage.ru_maxrss)
                failures += os.waitstatus_to_exitcode(status) != 0
        time.sleep(SAMPLE_S)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, peak / 1024, statistics.mean(own_peaks), failures


def first_byte(command, cwd, board, runs=20):
    """Medians over runs one at a time: start to connect, start to end (ms;
    the end includes the board's second before it answers)."""
    connects, ends = [], []
    for _ in range(runs):
        board.accepted.clear()
        start = time.monotonic()
        subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        ends.append((time.monotonic() - start) * 1000)
        if board.accepted:
            connects.append((board.accepted[0] - start) * 1000)
    return statistics.median(connects), statistics.median(ends)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(SOURCE, "build", "main", "zq5-term"))
    parser.add_argument("counts", nargs="*", type=int, default=[100, 500])
    options = parser.parse_args()
    for tool in ("expect", "telnet"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/deps.sh test)")
    board = Board()
    line = f"--com1=tcp:127.0.0.1:{board.port}"
    expect_script = (f'set timeout 20; spawn -noecho telnet 127.0.0.1 {board.port}; '
                     'expect "Name:" {exit 0} timeout {exit 1} eof {exit 1}')
    print("| runs at once | program | wall s | CPU s (all) | CPU ms a run | peak RSS MiB (all) | "
          "a run's own peak RSS, KiB (mean) | failed |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        single = {
            "zq5-term --script": [options.binary, "--headless", f"--script={CHECK}", line,
                                  "38400", "1"],
            "expect + telnet": ["expect", "-c", expect_script],
        }
        for count in options.counts:
            dirs = []
            for n in range(count):
                path = os.path.join(work, f"{count}-{n}")
                os.makedirs(path)
                dirs.append(path)
            for name, command in single.items():
                wall, cpu, peak, own, failures = run_batch([(command, path) for path in dirs],
                                                           board)
                print(f"| {count} | {name} | {wall:.2f} | {cpu:.2f} | {1000 * cpu / count:.1f} | "
                      f"{peak:.0f} | {own:.0f} | {failures} |", flush=True)
        print()
        print("| program | start to first byte, ms | start to exit, ms (median of 20 runs) |")
        print("|---|---|---|")
        for name, command in single.items():
            connect, end = first_byte(command, work, board)
            print(f"| {name} | {connect:.1f} | {end:.1f} |", flush=True)


if __name__ == "__main__":
    main()

"""The handshake's wait for a confirmation that never comes, on the real
clock: zq5-term, headless, on an exec: line at 115200 bits/s to a board
(this script again) that asks for the handshake, notes the moment the
answer 17 arrives and never confirms. The figure is from that moment to
the terminal's exit; nominally 32000 slices of 60 us, 1.92 s.

--busy N runs N busy loops (each `while :; do :; done` in a shell) beside
it, the loaded machine the wait has to keep its length on, and ends them
afterwards.

Usage: python3 bench/handshake_wait.py [--zq5-term build/main/zq5-term]
           [--runs 3] [--busy 15]
"""
import argparse
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HANDSHAKE, REPLY = b"\x10", b"\x11"


def board(stamp_path: str) -> None:
    """The exec: line's far end: ask, note when the answer came, read on."""
    os.write(1, HANDSHAKE)
    while True:
        data = os.read(0, 256)
        if not data:
            return
        if REPLY in data:
            with open(stamp_path, "w") as stamp:
                stamp.write(repr(time.monotonic()))


def one_wait(binary: str) -> float:
    with tempfile.TemporaryDirectory() as work:
        stamp = os.path.join(work, "answered")
        host = f"{shlex.quote(sys.executable)} {shlex.quote(os.path.abspath(__file__))} " \
               f"--board {shlex.quote(stamp)}"
        process = subprocess.Popen([binary, "--headless", f"--com1=exec:{host}", "$FFFF", "1"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, cwd=work)
        process.wait(timeout=60)
        ended = time.monotonic()
        process.stdin.close()
        with open(stamp) as answered:
            return ended - float(answered.read())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq5-term", default=os.path.join(os.path.dirname(__file__), "..",
                                                           "build", "main", "zq5-term"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--board")
    args = parser.parse_args()
    if args.board:
        board(args.board)
        return
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True)
             for _ in range(args.busy)]
    try:
        waits = [one_wait(args.zq5_term) for _ in range(args.runs)]
    finally:
        for loop in loops:
            os.killpg(loop.pid, signal.SIGKILL)
            loop.wait()
    print(f"handshake wait with {args.busy} busy loops, {args.runs} runs: "
          + ", ".join(f"{w:.3f} s" for w in waits) + " (nominal 1.920 s)")


if __name__ == "__main__":
    main()

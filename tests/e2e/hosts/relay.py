#!/usr/bin/env python3
"""Stands between zq5-term's exec: line and a board, as a modem line would.

Usage: relay.py LOG [--rate BYTES_PER_S] [--cut-after N] -- COMMAND...

Everything the terminal sends is passed to the board and appended to LOG.
What the board sends is passed on at most at --rate bytes a second (as a
line at that speed would carry it). With --cut-after, the line drops after
that many bytes from the board: the relay ends the board and leaves, so the
terminal sees its carrier go.
"""
import argparse
import os
import selectors
import subprocess
import sys
import time

CHUNK = 64


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--cut-after", type=int, default=0)
    split = sys.argv.index("--")
    options = parser.parse_args(sys.argv[1:split])
    command = sys.argv[split + 1:]
    board = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    sel = selectors.DefaultSelector()
    sel.register(0, selectors.EVENT_READ, "terminal")
    sel.register(board.stdout.fileno(), selectors.EVENT_READ, "board")
    passed = 0
    with open(options.log, "ab", buffering=0) as log:
        while True:
            for key, _ in sel.select():
                size = CHUNK if options.rate else 4096
                data = os.read(key.fd, size)
                if not data:
                    board.kill()
                    os._exit(0)
                if key.data == "terminal":
                    log.write(data)
                    board.stdin.write(data)
                    continue
                if options.cut_after and passed + len(data) >= options.cut_after:
                    os.write(1, data[:options.cut_after - passed])
                    board.kill()
                    os._exit(0)  # the carrier drops
                os.write(1, data)
                passed += len(data)
                if options.rate:
                    time.sleep(len(data) / options.rate)


if __name__ == "__main__":
    main()

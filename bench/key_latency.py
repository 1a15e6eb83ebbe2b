#!/usr/bin/env python3
"""From a key typed at zq5-term (with its display, in a pty of ours, COM1 a
pty line) to the board's answer drawn on the terminal: the board answers
each key at once with a glyph of its own, on a quiet line and while it
streams text at the line's pace (11,520 bytes/s), when the line's reader
rests between takes and the display paces its frames. The same for a byte
the board sends by itself (host byte to glyph), quiet and streaming.

Usage: key_latency.py --binary build/main/zq5-term [--samples 40]
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import host_measure  # noqa: E402
from host_measure import FASTEST, LINE_RATE  # noqa: E402

FIRST_GLYPH = 0x80  # outside ASCII: never in the stream nor in a sequence


def glyph(code: int) -> bytes:
    return bytes([code]).decode("cp437").encode("utf-8")


class Board:
    """The host's side of the pty line: answers each key with a glyph at
    once, and streams text beside it when asked."""

    def __init__(self, terminal):
        self.terminal = terminal
        self.lock = threading.Lock()
        self.answers = {}
        self.key_seen = None  # when the last key answered arrived
        self.streaming = False
        threading.Thread(target=self._answer, daemon=True).start()

    def send(self, data: bytes):
        with self.lock:
            self.terminal.host_sends(data)

    def _answer(self):
        while True:
            try:
                keys = os.read(self.terminal.line, 256)
            except OSError:
                return
            for key in keys:
                if key in self.answers:
                    self.key_seen = time.monotonic()
                    self.send(bytes([self.answers[key]]))

    def stream(self, seconds: float):
        data = host_measure.stream_bytes(int(LINE_RATE * seconds))
        self.streaming = True

        def run():
            start, sent = time.monotonic(), 0
            while sent < len(data) and self.streaming:
                due = min(len(data), int((time.monotonic() - start) * LINE_RATE))
                if due > sent:
                    try:
                        self.send(data[sent:due])
                    except OSError:
                        return
                    sent = due
                time.sleep(0.005)
        threading.Thread(target=run, daemon=True).start()


def measure(terminal, board, samples: int, by_key: bool):
    """The delays to the glyph drawn, and for keys those to the board."""
    delays, to_board = [], []
    for i in range(samples):
        code = FIRST_GLYPH + i % 64
        key = ord("a") + i % 26
        board.answers = {key: code}
        board.key_seen = None
        start = terminal.size()
        sent = time.monotonic()
        if by_key:
            os.write(terminal.master, bytes([key]))
        else:
            board.send(bytes([code]))
        shown = terminal.wait_for(glyph(code), start, limit_s=5)
        if shown is not None:
            delays.append((shown - sent) * 1000)
        if by_key and board.key_seen is not None:
            to_board.append((board.key_seen - sent) * 1000)
        time.sleep(0.05 + (i % 7) * 0.003)  # not in step with the frame clock
    return sorted(delays), sorted(to_board)


def report(what: str, delays: list, samples: int):
    if not delays:
        print(f"latency: {what}: NOTHING SHOWN in {samples} samples")
        return
    print(f"latency: {what}, {len(delays)} of {samples}: median {statistics.median(delays):.2f} ms, "
          f"90th percentile {delays[max(int(len(delays) * 0.9) - 1, 0)]:.2f} ms, "
          f"max {delays[-1]:.2f} ms (one frame is 16.7 ms)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--samples", type=int, default=40)
    options = parser.parse_args()
    work = tempfile.mkdtemp()
    terminal = host_measure.Terminal(os.path.abspath(options.binary), FASTEST,
                                     os.path.join(work, "com1"))
    board = Board(terminal)
    try:
        for streaming in (False, True):
            if streaming:
                board.stream(seconds=3600)
                time.sleep(1)  # the reader rests, the frames are paced
            where = "while the board streams" if streaming else "quiet line"
            drawn, to_board = measure(terminal, board, options.samples, by_key=True)
            report(f"key to the board, {where}", to_board, options.samples)
            report(f"key to the board's answer drawn, {where}", drawn, options.samples)
            report(f"host byte to glyph drawn, {where}",
                   measure(terminal, board, options.samples, by_key=False)[0], options.samples)
    finally:
        board.streaming = False
        terminal.finish()


if __name__ == "__main__":
    try:
        main()
    finally:
        host_measure.end_children()

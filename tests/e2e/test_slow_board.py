#!/usr/bin/env python3
"""A lent program that writes far faster than the board reads: the board
(hosts/slow_board.py) takes about 100 KB a second, the programs write at
the speed of a pipe. Everything they write has to wait for the board
instead of being dropped when the line's queue is full: a YMODEM-G upload
(lrzsz's sb streams every block when the receiver asks with G), a ZMODEM
upload (sz streams without a window), and the plain output of a transfer
program that is only `cat`. The bytes that arrive are the bytes sent."""
import os
import shlex
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import TmuxTerminal, read_bytes, read_text, wait_until  # noqa: E402
import e2e_support  # noqa: E402

BINARY = None
STOCK_LIBRARY = None
BOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts", "slow_board.py")
RATE = 100 * 1000  # bytes a second the board reads
KIB = 1024
STOCK_DATE = time.mktime((1990, 10, 4, 12, 0, 0, 0, 0, -1))  # the program runs its transfer
TIMEOUT_S = 120  # the largest run takes some 20 s at the board's pace


def payload(size: int, seed: int) -> bytes:
    """Bytes of every value, the protocols' escaped ones among them."""
    return bytes((n * 13 + seed + n // 251) % 256 for n in range(size))


def figure(text: str) -> None:
    """A measured figure, for the one who reads the test's output."""
    print(f"  [{text}]", file=sys.stderr, flush=True)


class SlowBoard(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.dir = work.name
        self.board = os.path.join(self.dir, "board")
        os.makedirs(os.path.join(self.dir, "up"))
        library = os.path.join(self.dir, "ZQ5TERM.GFX")
        shutil.copyfile(STOCK_LIBRARY, library)
        os.utime(library, (STOCK_DATE, STOCK_DATE))
        board = " ".join(shlex.quote(word) for word in (sys.executable, BOARD, self.board,
                                                         str(RATE)))
        command = " ".join(shlex.quote(word) for word in (
            BINARY, "--com1=exec:" + board, "--downloads=" + os.path.join(self.dir, "down"),
            "115200", "1"))
        shell = (f"cd {shlex.quote(self.dir)}; env LANG=C.UTF-8 TERM=xterm-256color "
                 f"{command}; echo EXIT=$?; sleep 600")
        self.terminal = TmuxTerminal("slow", 100, 30, command="sh -c " + shlex.quote(shell))
        self.addCleanup(self.terminal.close)
        self.see("SLOW BOARD")

    def see(self, *texts: str):
        return wait_until(lambda: all(t in self.terminal.screen() for t in texts),
                          f"{texts!r} on the screen", TIMEOUT_S)

    def write(self, name: str, data: bytes) -> bytes:
        with open(os.path.join(self.dir, "up", name), "wb") as file:
            file.write(data)
        return data

    def done(self, key: str) -> str:
        """The board's word on its run, once it has ended."""
        mark = os.path.join(self.board, "done")
        line = wait_until(lambda: next((line for line in read_text(mark).splitlines()
                                        if line.startswith(f"DONE {key} ")), None),
                          f"the board's {key} to end", TIMEOUT_S)
        return line[len(f"DONE {key} "):]

    def assert_same(self, got: bytes, sent: bytes):
        """Byte for byte; a failure names the first byte that differs."""
        if got != sent:
            first = next((n for n, (a, b) in enumerate(zip(got, sent)) if a != b),
                         min(len(got), len(sent)))
            self.fail(f"{len(got)} bytes came for {len(sent)} sent; they differ from byte {first}")

    def upload(self, names, protocol_key: str):
        self.terminal.type(" ".join("up/" + name for name in names))
        self.terminal.send("Enter")
        self.see("ZMODEM", "YMODEM")
        self.terminal.type(protocol_key)

    def timed(self, what: str, size: int, started: float):
        seconds = time.monotonic() - started
        figure(f"{what}: {size // KIB} KiB in {seconds:.1f} s to a board reading "
               f"{RATE // 1000} KB/s")
        # Nothing was skipped: the board cannot have read faster than its pace.
        self.assertGreaterEqual(seconds, size / RATE * 0.9)

    def test_ymodem_g_upload_streams_whole(self):
        sent = {"first.bin": self.write("first.bin", payload(600 * KIB, 1)),
                "second.bin": self.write("second.bin", payload(7000, 2))}
        self.terminal.type("g")
        self.terminal.send("C-]")
        self.see("Ctrl-] menu")
        self.terminal.type("u")
        self.see("Files to send")
        started = time.monotonic()
        self.upload(sent, "y")
        self.assertEqual(self.done("g"), "2 files")
        self.timed("YMODEM-G upload", sum(map(len, sent.values())), started)
        for name, data in sent.items():
            self.assert_same(read_bytes(os.path.join(self.board, "in", name)), data)

    def test_zmodem_upload_without_a_window_arrives_whole(self):
        sent = self.write("streamed.bin", payload(600 * KIB, 3))
        self.terminal.type("r")
        self.see("Files to send")  # offered by itself: the board's rz asked
        started = time.monotonic()
        self.terminal.type("up/streamed.bin")
        self.terminal.send("Enter")  # straight to ZMODEM: the board's rz asked for it
        self.assertEqual(self.done("r"), "0")
        self.timed("ZMODEM upload", len(sent), started)
        self.assert_same(read_bytes(os.path.join(self.board, "in", "streamed.bin")), sent)

    def test_plain_output_of_the_transfer_program_arrives_whole(self):
        sent = payload(2 * KIB * KIB, 4)
        with open(os.path.join(self.dir, "payload"), "wb") as file:
            file.write(sent)
        transfer = os.path.join(self.dir, "ZQ5SCR.EXE")
        with open(transfer, "w") as file:
            file.write(f"#!/bin/sh\nexec cat {shlex.quote(os.path.join(self.dir, 'payload'))}\n")
        os.chmod(transfer, 0o755)
        started = time.monotonic()
        self.terminal.type("q")  # the board asks about the library; the program runs cat
        got = int(self.done("q"))
        raw = read_bytes(os.path.join(self.board, "raw"))
        self.assertEqual(got, len(raw))
        # The program's answer to the question comes first, then all of cat's.
        at = raw.find(sent[:64])
        self.assertGreaterEqual(at, 0, f"none of the output came ({len(raw)} bytes)")
        self.assert_same(raw[at:at + len(sent)], sent)
        self.timed("cat through the relay", len(sent), started)


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term"),
                                 "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX")})

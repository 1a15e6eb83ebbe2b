#!/usr/bin/env python3
"""End-to-end tests: the built zq5-term, headless, runs its transfer program
from the directory that --dir names, on the line of the port in use, while
the board's line stays relative to the directory the user started in."""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
STOCK_LIBRARY = None
HOSTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
ESCAPE = b"\x1b"
TIMEOUT_S = 20
STOCK_DATE = time.mktime((1990, 10, 4, 12, 0, 0, 0, 0, -1))

# Stands in for the transfer program: greets the board with its arguments,
# reads one line byte by byte (no more), leaves it in a file in its own
# working directory, and ends with a code nobody should look at.
FAKE_TRANSFER = f"""#!{sys.executable}
import os, sys
os.write(1, b"XFER " + "|".join(sys.argv[1:]).encode() + b"\\r\\n")
line = b""
while not line.endswith(b"\\n"):
    byte = os.read(0, 1)
    if not byte:
        break
    line += byte
with open("RECEIVED.TXT", "wb") as out:
    out.write(line)
sys.stderr.write("fake transfer done\\n")
sys.exit(5)
"""


def make_executable(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class TransferRun(unittest.TestCase):
    def setUp(self):
        self.start = tempfile.TemporaryDirectory()  # where the user starts
        self.dos = tempfile.TemporaryDirectory()    # the DOS current directory
        self.log = os.path.join(self.start.name, "board.log")
        open(self.log, "wb").close()
        make_executable(os.path.join(self.start.name, "board.sh"),
                        f"#!/bin/sh\nexec {sys.executable} "
                        f"{os.path.join(HOSTS, 'transfer_board.py')} {self.log}\n")
        library = os.path.join(self.dos.name, "ZQ5TERM.GFX")
        shutil.copyfile(STOCK_LIBRARY, library)
        os.utime(library, (STOCK_DATE, STOCK_DATE))

    def tearDown(self):
        self.start.cleanup()
        self.dos.cleanup()

    def run_terminal(self, wait_for: bytes):
        command = [BINARY, "--headless", "--com1=exec:./board.sh", f"--dir={self.dos.name}",
                   "2400", "1"]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.start.name)
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline and process.poll() is None:
            with open(self.log, "rb") as log:
                if wait_for in log.read():
                    break
            time.sleep(0.05)
        time.sleep(1.0)
        if process.poll() is None:
            process.stdin.write(ESCAPE)
            process.stdin.flush()
        try:
            code = process.wait(timeout=TIMEOUT_S)
        finally:
            if process.poll() is None:
                process.kill()
        out = process.stdout.read().decode("utf-8", "replace")
        err = process.stderr.read().decode("utf-8", "replace")
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()
        with open(self.log, "rb") as log:
            return code, out, err, log.read()

    def test_transfer_program_talks_to_the_board_and_the_rest_reaches_the_screen(self):
        make_executable(os.path.join(self.dos.name, "zq5scr.exe"), FAKE_TRANSFER)
        code, out, err, board = self.run_terminal(b"XFER")
        self.assertEqual(code, 0, err)
        self.assertIn(b"\x01XFER PORT|1|RX|-C|ZQ5TERM.GFX\r\n", board,
                      "reply 1 first, then the program with the tail's words")
        self.assertNotIn("Aborting!", out)
        self.assertIn("AFTER THE TRANSFER", out, "what the program never read was drawn")
        self.assertIn("fake transfer done", err, "headless, its standard error is ours")
        with open(os.path.join(self.dos.name, "RECEIVED.TXT"), "rb") as received:
            self.assertEqual(received.read(), b"go\n", "it ran in the DOS directory")
        self.assertFalse(os.path.exists(os.path.join(self.start.name, "RECEIVED.TXT")))

    def test_missing_transfer_program_is_error_2(self):
        code, out, err, _ = self.run_terminal(b"\x01")
        self.assertEqual(code, 0, err)
        self.assertIn("Error Initializing ZQ5-Term Program!  Aborting!", out)
        self.assertIn("Errorcode = 2", out)

    def test_directory_that_does_not_exist_is_refused(self):
        missing = os.path.join(self.dos.name, "nowhere")
        result = subprocess.run([BINARY, "--headless", f"--dir={missing}", "2400", "1"],
                                capture_output=True, timeout=TIMEOUT_S)
        self.assertEqual(result.returncode, 2)
        self.assertIn(f"--dir={missing}: No such file or directory",
                      result.stderr.decode())
        library = os.path.join(self.dos.name, "ZQ5TERM.GFX")
        result = subprocess.run([BINARY, "--headless", f"--dir={library}", "2400", "1"],
                                capture_output=True, timeout=TIMEOUT_S)
        self.assertEqual(result.returncode, 2)
        self.assertIn("not a directory", result.stderr.decode())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--stock-library", required=True)
    options, rest = parser.parse_known_args()
    BINARY = os.path.abspath(options.binary)
    STOCK_LIBRARY = os.path.abspath(options.stock_library)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)

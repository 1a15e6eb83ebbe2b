#!/usr/bin/env python3
"""End-to-end tests: the built zq5-term, headless, runs its transfer program
from the directory that --dir names, on the line of the port in use, while
the board's line stays relative to the directory the user started in."""
import os
import re
import shlex
import shutil
import socket
import stat
import threading
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import TmuxTerminal, end_process, read_text, wait_until  # noqa: E402
import e2e_support  # noqa: E402

BINARY = None
STOCK_LIBRARY = None
HOSTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
ESCAPE = b"\x1b"
CURSOR_REPORT = re.compile(rb"\x1b\[\d+;\d+R")
TIMEOUT_S = 20
STOCK_DATE = time.mktime((1990, 10, 4, 12, 0, 0, 0, 0, -1))

# Stands in for the transfer program: greets the board with its arguments,
# reads one line byte by byte (no more), leaves it in a file in its own
# working directory, and ends with a code nobody should look at.
FAKE_TRANSFER = f"""#!{sys.executable}
import os, sys, time
os.write(1, b"XFER " + "|".join(sys.argv[1:]).encode() + b"\\r\\n")
line = b""
while not line.endswith(b"\\n"):
    byte = os.read(0, 1)
    if not byte:
        break
    line += byte
with open("RECEIVED.TXT", "wb") as out:
    out.write(line)
os.write(1, b"ECHO " + line)
sys.stderr.write("fake transfer done\\n")
sys.stderr.flush()
time.sleep(float(os.environ.get("FAKE_TRANSFER_PAUSE", "0")))
sys.exit(5)
"""


def make_executable(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class ProgramDirectories(unittest.TestCase):
    """The directory the user starts in, with the board's script, and the
    DOS current directory, with the stock library dated as shipped."""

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
        def board_heard() -> bytes:
            with open(self.log, "rb") as log:
                return log.read()
        wait_until(lambda: wait_for in board_heard() or process.poll() is not None,
                   f"{wait_for!r} at the board", TIMEOUT_S)
        # The transfer program ends and the board's text after it is drawn,
        # which a headless run does not show until it ends, but the cursor
        # report after that text tells; a program that aborts ends by itself.
        wait_until(lambda: process.poll() is not None or
                   CURSOR_REPORT.search(board_heard().partition(b"XFER")[2]),
                   "the board's text after the transfer drawn", TIMEOUT_S)
        if process.poll() is None:
            process.stdin.write(ESCAPE)
            process.stdin.flush()
        code, out, err = end_process(process, TIMEOUT_S)
        with open(self.log, "rb") as log:
            return code, out, err, log.read()


class TransferRun(ProgramDirectories):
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


IAC, WILL, DO, SB, SE = 0xFF, 0xFB, 0xFD, 0xFA, 0xF0
TELNET_BINARY = 0x00


def telnet_data(raw: bytes) -> bytes:
    """The data in a telnet stream: IAC IAC is one 0xFF, negotiation goes."""
    data, i = bytearray(), 0
    while i < len(raw):
        if raw[i] != IAC:
            data.append(raw[i])
            i += 1
        elif i + 1 < len(raw) and raw[i + 1] == IAC:
            data.append(IAC)
            i += 2
        elif i + 1 < len(raw) and raw[i + 1] == SB:
            end = raw.find(bytes([IAC, SE]), i)
            i = len(raw) if end < 0 else end + 2
        else:
            i += 3 if i + 1 < len(raw) and raw[i + 1] >= WILL else 2
    return bytes(data)


class TelnetBoard:
    """A telnet board on the loopback: it turns on BINARY both ways, asks
    about the library, and talks to the transfer program as the board's
    script does, with a 0xFF in the data each way."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.raw = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def read_until(self, peer, wanted: bytes) -> bool:
        while wanted not in telnet_data(self.raw):
            chunk = peer.recv(4096)
            if not chunk:
                return False
            self.raw += chunk
        return True

    def serve(self):
        peer, _ = self.listener.accept()
        self.listener.close()
        with peer:
            peer.settimeout(TIMEOUT_S)
            peer.sendall(bytes([IAC, WILL, TELNET_BINARY, IAC, DO, TELNET_BINARY]) + b"\x12")
            if not self.read_until(peer, b"XFER PORT|1|RX|-C|ZQ5TERM.GFX\r\n"):
                return
            peer.sendall(b"\xff\xffgo\nAFTER THE TELNET TRANSFER\r\n\x1b[6n")
            while True:
                chunk = peer.recv(4096)
                if not chunk:
                    return
                self.raw += chunk


class TransferOverTelnet(ProgramDirectories):
    def test_telnet_coding_stays_in_the_terminal_both_ways(self):
        make_executable(os.path.join(self.dos.name, "ZQ5SCR.EXE"), FAKE_TRANSFER)
        board = TelnetBoard()
        process = subprocess.Popen(
            [BINARY, "--headless", f"--com1=telnet:127.0.0.1:{board.port}",
             f"--dir={self.dos.name}", "2400", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=self.start.name)
        # As above: the cursor report says the board's text after the
        # program's echo is drawn.
        wait_until(lambda: CURSOR_REPORT.search(telnet_data(board.raw).partition(b"ECHO")[2]) or
                   process.poll() is not None, "the board's text after the echo drawn")
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code = process.wait(timeout=TIMEOUT_S)
        out = process.stdout.read().decode("utf-8", "replace")
        err = process.stderr.read().decode("utf-8", "replace")
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.dos.name, "RECEIVED.TXT"), "rb") as received:
            self.assertEqual(received.read(), b"\xffgo\n", "the board's IAC IAC is one 0xFF")
        self.assertIn(b"ECHO \xff\xffgo\n", board.raw, "the program's 0xFF went out escaped")
        self.assertIn("AFTER THE TELNET TRANSFER", out)


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class TransferRunOnTheDisplay(ProgramDirectories):
    """In a real terminal the PC screen stays drawn while the program runs;
    what it writes shows over the screen until the board draws again."""

    def test_program_messages_show_over_the_screen_until_the_board_draws(self):
        make_executable(os.path.join(self.dos.name, "ZQ5SCR.EXE"), FAKE_TRANSFER)
        code_file = os.path.join(self.start.name, "code")
        command = (f"cd {shlex.quote(self.start.name)}; FAKE_TRANSFER_PAUSE=2 "
                   f"{shlex.quote(BINARY)} --com1=exec:./board.sh "
                   f"--dir={shlex.quote(self.dos.name)} 2400 1; echo $? > {code_file}")
        terminal = TmuxTerminal("transfer-test", 80, 25)
        try:
            terminal.send(command, "Enter")
            screen = terminal.screen
            wait_until(lambda: "fake transfer done" in screen(),
                       "the program's message over the screen")
            self.assertIn("ZQ5-Term v1.10", screen(), "the PC screen stays drawn")
            wait_until(lambda: "AFTER THE TRANSFER" in screen(), "the board drawing again")
            self.assertIn("ZQ5-Term v1.10", screen())
            self.assertNotIn("fake transfer done", screen(), "the notice went with the new drawing")
            terminal.send("Escape")
            wait_until(lambda: read_text(code_file), "the program to end")
            self.assertEqual(read_text(code_file), "0")
        finally:
            terminal.close()


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
    })

#!/usr/bin/env python3
"""End-to-end tests of the caller's capture: a telnet board's bytes in the
--capture file exactly as the board meant them (its IAC IAC one 0xFF, its
negotiation gone), appended; the rows that left the screen in the
--capture-text file; and a file that cannot be opened refused at the start
as a bad option is."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

BINARY = None
ESCAPE = b"\x1b"
TIMEOUT_S = 20
IAC, DO, WILL = 255, 253, 251
BINARY_OPTION, ECHO, SGA = 0, 1, 3


def telnet_escaped(data: bytes) -> bytes:
    return data.replace(bytes([IAC]), bytes([IAC, IAC]))


class TelnetBoard:
    """A telnet board on the loopback: its opening negotiation, then data
    (every 0xFF doubled, as telnet sends it) in pieces, then the question
    for the cursor's place; the answer says the terminal has taken it all."""

    def __init__(self, data: bytes):
        self.data = data
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.drawn = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        with connection:
            connection.sendall(bytes([IAC, WILL, BINARY_OPTION, IAC, DO, BINARY_OPTION,
                                      IAC, WILL, ECHO, IAC, WILL, SGA]))
            wire = telnet_escaped(self.data)
            # Pieces that cut the doubled IACs apart now and then.
            for start in range(0, len(wire), 333):
                connection.sendall(wire[start:start + 333])
            e2e_support.ask_cursor_report(connection, self.drawn, TIMEOUT_S)
        self.listener.close()


def run_against(board: TelnetBoard, options):
    process = subprocess.Popen([BINARY, "--headless", f"--com1=telnet:127.0.0.1:{board.port}",
                                *options, "$FFFF", "1"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    drawn = board.drawn.wait(TIMEOUT_S)
    out, err = process.communicate(ESCAPE, timeout=TIMEOUT_S)
    return drawn, process.returncode, out.decode("utf-8", "replace"), err.decode()


# Art with 0xFF in it (a blank glyph in CP437, and IAC in telnet) and the
# whole range of codes; then numbered lines that scroll, and a clear.
ART = (b"\x1b[0;1;33;44m\xc9\xcd\xcd\xbb \xff\xff ART \xff\r\n\x1b[0m" +
       bytes(range(32, 256)) + b"\r\n" +
       b"".join(b"\x1b[1;%dmLINE %03d\x1b[0m\r\n" % (31 + n % 7, n) for n in range(1, 41)) +
       b"LAST BEFORE THE CLEAR\x1b[2JTOP OF THE NEW SCREEN\r\n")


class Capture(unittest.TestCase):
    def test_capture_holds_what_the_board_sent_before_its_iac_doubling(self):
        with tempfile.TemporaryDirectory() as work:
            capture = os.path.join(work, "board.ans")
            with open(capture, "wb") as file:
                file.write(b"AN EARLIER CALL\r\n")
            board = TelnetBoard(ART)
            drawn, code, out, err = run_against(board, [f"--capture={capture}"])
            self.assertTrue(drawn, err)
            self.assertEqual(code, 0, err)
            with open(capture, "rb") as file:
                captured = file.read()
        self.assertIn(b"\xff\xff", telnet_escaped(ART), "the board did double its 0xFFs")
        self.assertEqual(captured, b"AN EARLIER CALL\r\n" + ART + b"\x1b[6n")
        self.assertIn("TOP OF THE NEW SCREEN", out)

    def test_text_capture_holds_the_rows_that_left_the_screen(self):
        with tempfile.TemporaryDirectory() as work:
            text = os.path.join(work, "board.txt")
            board = TelnetBoard(ART)
            drawn, code, _, err = run_against(board, [f"--capture-text={text}"])
            self.assertTrue(drawn, err)
            self.assertEqual(code, 0, err)
            with open(text, encoding="utf-8") as file:
                lines = file.read().split("\n")
        # The program's own banner first; the 0xFF at the art's end is a
        # blank, and blanks at a row's end are left out.
        self.assertIn("ZQ5-Term", lines[0])
        art = lines.index("╔══╗ \u00a0\u00a0 ART")
        self.assertEqual(lines[art + 1][:4], " !\"#")
        numbered = [line for line in lines if line.startswith("LINE ")]
        self.assertEqual(numbered, ["LINE %03d" % n for n in range(1, 41)])
        # Then the screen as the run ended, which nothing cleared.
        self.assertEqual(lines[lines.index("LAST BEFORE THE CLEAR") + 1], "TOP OF THE NEW SCREEN")
        self.assertEqual(lines[-2], "Exiting ZQ5-Term.")
        self.assertEqual(lines[-1], "", "each row ends its line")

    def test_files_that_cannot_be_opened_are_refused_at_the_start(self):
        with tempfile.TemporaryDirectory() as work:
            missing = os.path.join(work, "no", "such.ans")
            rows = [
                ([f"--capture={missing}"], f"--capture={missing}: No such file or directory"),
                ([f"--capture-text={work}"], f"--capture-text={work}: Is a directory"),
                (["--capture="], "--capture needs a file name (--capture=FILE)"),
                (["--capture-text="], "--capture-text needs a file name (--capture-text=FILE)"),
            ]
            for options, message in rows:
                with self.subTest(options=options):
                    result = subprocess.run([BINARY, "--headless", "--com1=none", *options,
                                             "2400", "1"], input=ESCAPE, capture_output=True,
                                            timeout=TIMEOUT_S)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stderr.decode(), f"zq5-term: {message}\n")


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term")})

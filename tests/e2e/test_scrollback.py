#!/usr/bin/env python3
"""The caller's scrollback and capture under tmux, through the command menu
as a user works them: a board prints 300 numbered lines; the viewer pages,
moves and searches them, the PC screen comes back byte for byte after it,
the board's bytes keep arriving while it is open, and the capture toggle
writes what the board sends to zq5-capture.ans in the working directory;
and a file: line's piece taller than the screen, whole in the scrollback."""
import os
import shlex
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import TmuxTerminal, wait_until  # noqa: E402
import e2e_support  # noqa: E402

BINARY = None
HOST_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts",
                           "scripted_host.py")
BAR_ROW = 24  # the PC screen's last row, where the viewer has its bar
STATUS_ROW = 25  # the status line, under the PC screen
MORE = b"".join(b"MORE %d\r\n" % n for n in range(1, 6))


class Scrollback(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.dir = work.name
        self.log = os.path.join(self.dir, "host.log")
        host = f"{shlex.quote(sys.executable)} {shlex.quote(HOST_SCRIPT)} {self.log} numbered"
        command = (f"cd {shlex.quote(self.dir)} && exec env LANG=C.UTF-8 TERM=xterm-256color "
                   f"{shlex.quote(BINARY)} {shlex.quote('--com1=exec:' + host)} '$FFFF' 1")
        self.terminal = TmuxTerminal("scrollback", 100, 30, command=f"sh -c {shlex.quote(command)}")
        self.addCleanup(self.terminal.close)
        wait_until(lambda: os.path.exists(self.log + ".drawn"), "the board's 300 lines drawn")
        wait_until(lambda: self.row(23).startswith("LINE 300"), "the last line on the screen")

    def rows(self):
        return self.terminal.screen().split("\n")

    def row(self, number: int) -> str:
        rows = self.rows()
        return rows[number] if number < len(rows) else ""

    def menu(self, key: str):
        self.terminal.send("C-]")
        wait_until(lambda: "Ctrl-] menu" in self.terminal.screen(), "the menu")
        self.terminal.send(key)

    def open_viewer(self):
        self.menu("b")
        wait_until(lambda: self.row(BAR_ROW).startswith(" Scrollback"), "the viewer's bar")

    def press(self, key: str, row: int, starts: str):
        self.terminal.send(key)
        wait_until(lambda: self.row(row).startswith(starts),
                   f"row {row} to start with {starts!r} after {key}")

    def search(self, text: str, row: int, starts: str):
        self.terminal.send("/")
        wait_until(lambda: self.row(BAR_ROW).startswith(" Search:"), "the search prompt")
        self.terminal.type(text)
        self.press("Enter", row, starts)

    def test_viewer_pages_and_searches_and_leaves_the_screen_as_it_was(self):
        before = self.terminal.screen(colours=True)
        self.open_viewer()
        # At the end: the screen's rows but its first, the bar over the last.
        self.assertTrue(self.row(0).startswith("LINE 278"), self.row(0))
        self.press("PPage", 0, "LINE 254")
        self.press("PPage", 0, "LINE 230")
        self.press("Up", 0, "LINE 229")
        self.press("Down", 0, "LINE 230")
        self.press("NPage", 0, "LINE 254")
        self.terminal.send("Home")
        wait_until(lambda: "ZQ5-Term" in self.row(0), "the program's banner, the oldest row kept")
        self.press("End", 0, "LINE 278")
        # A search brings its match to the middle of the view.
        self.search("line 123", 12, "LINE 123")
        self.assertIn("\x1b[", self.terminal.screen(colours=True).split("\n")[12])
        self.terminal.send("n")
        wait_until(lambda: "not found above" in self.row(BAR_ROW), "no older match")
        self.search("LINE 0", 12, "LINE 099")
        self.press("n", 11, "LINE 098")  # in view: the view stays
        self.assertTrue(self.row(12).startswith("LINE 099"))
        self.press("Enter", 0, "LINE 087")
        self.press("NPage", 0, "LINE 111")
        self.assertEqual(self.host_log(), b"", "the board saw none of the viewer's keys")
        self.terminal.send("Escape")
        wait_until(lambda: self.terminal.screen(colours=True) == before,
                   "the PC screen as it was, byte for byte")
        self.terminal.type("x")
        open(self.log + ".more", "wb").close()  # the board reads keys again
        wait_until(lambda: self.host_log() == b"x", "keys for the board once more")

    def test_board_goes_on_while_the_viewer_is_open(self):
        self.open_viewer()
        self.press("PPage", 0, "LINE 254")
        open(self.log + ".more", "wb").close()
        wait_until(lambda: "+40 bytes from the board" in self.row(BAR_ROW),
                   "the marker of what arrived")
        self.assertTrue(self.row(0).startswith("LINE 254"), "the view held where it was")
        self.terminal.send("Escape")
        wait_until(lambda: self.row(23).startswith("MORE 5"), "the program drew what came")
        self.open_viewer()
        self.assertTrue(self.row(22).startswith("MORE 5"), "the end follows the board")
        self.terminal.send("Escape")

    def test_capture_toggle_writes_what_the_board_sends_to_the_default_file_and_a_new_call(self):
        capture = os.path.join(self.dir, "zq5-capture.ans")
        self.menu("l")
        wait_until(lambda: "capture on" in self.row(STATUS_ROW), "the status line's mark")
        open(self.log + ".more", "wb").close()
        wait_until(lambda: self.row(23).startswith("MORE 5"), "the board's next lines")
        wait_until(lambda: e2e_support.read_bytes(capture) == MORE, "the capture of what came after it")
        # A new call is captured too; the modem's NO CARRIER between is not
        # the board's.
        self.menu("c")
        lines = b"".join(b"\x1b[1;%dmLINE %03d\x1b[0m of the board\r\n" % (31 + n % 7, n)
                         for n in range(1, 301))
        wait_until(lambda: e2e_support.read_bytes(capture) == MORE + lines + b"\x1b[6n" + MORE,
                   "the capture of the second call")
        self.terminal.send("C-]")
        wait_until(lambda: "Capture the board's bytes: on, " + capture in self.terminal.screen(),
                   "the menu's word for it")
        self.terminal.send("l")
        wait_until(lambda: "capture on" not in self.row(STATUS_ROW), "the capture off")

    def host_log(self) -> bytes:
        return e2e_support.read_bytes(self.log)


def sauce_record(title: bytes, author: bytes, group: bytes, flags: int) -> bytes:
    record = bytearray(b"SAUCE00" + title.ljust(35) + author.ljust(20) + group.ljust(20))
    record += b"19960101" + bytes(4) + bytes([1, 1]) + (80).to_bytes(2, "little")
    record += bytes(6) + bytes([0, flags])
    return b"\x1a" + bytes(record.ljust(128, b"\0"))


class ArtPiece(unittest.TestCase):
    """A piece taller than the screen played by a file: line: its credit on
    the status line, and every row of it in the scrollback once played."""
    ROWS = 60

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        art = os.path.join(work.name, "TALL.ANS")
        with open(art, "wb") as file:
            file.write(b"".join(b"\x1b[1;%dmPIECE ROW %02d\x1b[0m\r\n" % (31 + n % 7, n)
                                for n in range(1, self.ROWS + 1)))
            file.write(sauce_record(b"TALL ONE", b"AN ARTIST", b"THE GROUP", 0x01))
        command = (f"exec env LANG=C.UTF-8 TERM=xterm-256color {shlex.quote(BINARY)} "
                   f"{shlex.quote('--com1=file:' + art)} 19200 1")
        self.terminal = TmuxTerminal("artpiece", 160, 30, command=f"sh -c {shlex.quote(command)}")
        self.addCleanup(self.terminal.close)

    def row(self, number: int) -> str:
        rows = self.terminal.screen().split("\n")
        return rows[number] if number < len(rows) else ""

    def test_credit_shows_and_the_whole_piece_is_in_the_scrollback(self):
        wait_until(lambda: "TALL ONE by AN ARTIST / THE GROUP" in self.row(STATUS_ROW),
                   "the piece's credit on the status line")
        wait_until(lambda: any(self.row(r).startswith("PIECE ROW %02d" % self.ROWS)
                               for r in range(BAR_ROW)), "the piece's last row drawn")
        self.terminal.send("C-]")
        wait_until(lambda: "Ctrl-] menu" in self.terminal.screen(), "the menu")
        self.terminal.send("b")
        wait_until(lambda: self.row(BAR_ROW).startswith(" Scrollback"), "the viewer's bar")
        self.terminal.send("/")
        wait_until(lambda: self.row(BAR_ROW).startswith(" Search:"), "the search prompt")
        self.terminal.type("piece row 01")
        self.terminal.send("Enter")
        # Near the oldest rows the match cannot be in the view's middle.
        first = lambda: next((r for r in range(BAR_ROW) if self.row(r).startswith("PIECE ROW 01")),
                             None)
        wait_until(lambda: first() is not None, "the piece's first row")
        top = first()
        for row in range(top, BAR_ROW):
            self.assertTrue(self.row(row).startswith("PIECE ROW %02d" % (row - top + 1)),
                            self.row(row))
        self.terminal.send("Escape")


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term")})

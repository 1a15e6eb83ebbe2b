#!/usr/bin/env python3
"""The whole story a caller lives through, in a real terminal (tmux) against
the demo board: the banner, the handshake, the library query answered 1,
the transfer program on the screen, the board's library in place of the
stock one, its pictures drawn, colours, a cursor report, Escape. Then the
same directory again, and the ways the story can go wrong."""
import functools
import os
import re
import shlex
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

BINARY = DEMO_HOST = STOCK_LIBRARY = TRANSFER = DEMO_LIBRARY = None
HOSTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
TIMEOUT_S = 30
wait_until = functools.partial(e2e_support.wait_until, timeout_s=TIMEOUT_S)
STOCK_DATE = (1990, 10, 4)


read = e2e_support.read_bytes


def file_date(path: str):
    stamp = time.localtime(os.stat(path).st_mtime)
    return (stamp.tm_year, stamp.tm_mon, stamp.tm_mday)


class Caller(unittest.TestCase):
    """One caller's directory, and zq5-term run in it under tmux."""

    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.dos = os.path.join(self.home.name, "bbs")
        os.mkdir(self.dos)
        shutil.copy2(STOCK_LIBRARY, os.path.join(self.dos, "ZQ5TERM.GFX"))  # keeps its date
        shutil.copy(TRANSFER, os.path.join(self.dos, "ZQ5SCR.EXE"))
        self.library = os.path.join(self.dos, "ZQ5TERM.GFX")
        self.terminal = None

    def tearDown(self):
        if self.terminal:
            self.terminal.close()
        self.home.cleanup()

    def path(self, name: str) -> str:
        return os.path.join(self.home.name, name)

    def call(self, board: str, speed="19200", relay="--rate 1920"):
        """Runs zq5-term from the caller's home with the board on COM1; what
        the terminal sends the board is logged on the way."""
        for name in ("code", "after"):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))
        line = f"exec:{shlex.quote(sys.executable)} {shlex.quote(os.path.join(HOSTS, 'relay.py'))} " \
               f"{shlex.quote(self.path('board.log'))} {relay} -- {board}"
        script = (f"cd {shlex.quote(self.home.name)}\n"
                  f"stty -a > before\n"
                  f"{shlex.quote(BINARY)} --dir=bbs {shlex.quote('--com1=' + line)} "
                  f"{shlex.quote(speed)} 1\n"
                  f"echo $? > code\n"
                  f"stty -a > after.part && mv after.part after\n")  # whole once there
        with open(self.path("run.sh"), "w") as run:
            run.write(script)
        if self.terminal:
            self.terminal.close()
        self.terminal = e2e_support.TmuxTerminal(
            "story", 100, 30,
            f"env LANG=C.UTF-8 TERM=xterm-256color sh {self.path('run.sh')}; sleep 600")

    def screen(self, colours=False) -> str:
        return self.terminal.screen(colours)

    def see(self, text: str, timeout=TIMEOUT_S) -> str:
        try:
            return wait_until(lambda: text in self.screen() and self.screen(), repr(text),
                              timeout_s=timeout)
        except AssertionError as error:
            raise AssertionError(f"{error}; the screen shows:\n{self.screen()}") from None

    def keys(self, *keys: str):
        """Each key once the last has reached the board, so that no two run
        together into one escape sequence; Escape, the last, never does."""
        for key in keys:
            sent = len(self.board_log())
            self.terminal.send(key)
            if key != "Escape":
                wait_until(lambda: len(self.board_log()) > sent, f"{key} at the board")

    def board_log(self) -> bytes:
        return read(self.path("board.log"))

    def hang_up_and_leave(self) -> int:
        self.keys("Escape")
        code = wait_until(lambda: read(self.path("after")) and read(self.path("code")),
                          "the program to end")
        self.assertEqual(read(self.path("before")), read(self.path("after")),
                         "the terminal's settings are as they were")
        return int(code)

    def demo_board(self) -> str:
        # A moment's delay, so that the banner shows before the board's screen.
        return f"sh -c {shlex.quote('sleep 1; exec ' + shlex.quote(DEMO_HOST))}"

    def test_first_call_replaces_the_stock_library_and_the_second_keeps_it(self):
        self.assertEqual(file_date(self.library), STOCK_DATE)
        self.call(self.demo_board())
        self.see("ZQ5-Term v1.10")
        # While the transfer program runs, the display leaves the terminal to it.
        progress = self.see("zq5scr:")
        self.assertRegex(progress, r"zq5scr: ZQ5TERM.GFX: \d+ bytes, \d+ blocks, \d+ retries")
        self.see("Your choice:")
        self.assertIn("ZQ5-Term answered: pictures are on.", self.screen())
        self.assertEqual(read(self.library), read(DEMO_LIBRARY), "the board's library arrived")
        self.assertNotEqual(file_date(self.library), STOCK_DATE)
        self.assertEqual(sorted(os.listdir(self.dos)), ["ZQ5SCR.EXE", "ZQ5TERM.GFX"],
                         "nothing else is left behind")
        log = self.board_log()
        self.assertTrue(log.startswith(b"\x11\x01"), log[:8])  # handshake answer, then reply 1
        self.assertIn(b"C", log[2:4], "the transfer program asked for CRC blocks")

        self.keys("d", "A")  # a picture from the new library, in its place
        screen = self.see("Arcade of the demo board")
        row = next(line for line in screen.split("\n") if "Arcade of the demo board" in line)
        self.assertEqual(row.index("Arcade"), 8, row)
        self.keys("x", "p")
        self.see("It answered ESC[")
        # A frame may show the line while its last bytes are still on their
        # way at the line's pace: the whole report comes, whatever frame first
        # shows it.
        wait_until(lambda: re.search(r"It answered ESC\[\d+;\d+R", self.screen()),
                   "the whole cursor report")
        self.keys("x", "a")
        self.see("Press a key.")
        colours = self.screen(colours=True)
        self.assertGreater(len(set(re.findall(r"\x1b\[[0-9;]*m", colours))), 4, "colours")
        self.keys("x")
        self.assertEqual(self.hang_up_and_leave(), 0)
        self.assertIn("Exiting ZQ5-Term.", self.screen())

        replaced = read(self.library)
        stamp = os.stat(self.library).st_mtime
        os.remove(self.path("board.log"))
        self.terminal.close()
        self.call(self.demo_board())
        # Reply 2: the board says so, and its menu follows at once.
        wait_until(lambda: self.board_log().startswith(b"\x11\x02"), "reply 2")
        self.see("Your choice:")
        self.assertEqual(self.hang_up_and_leave(), 0)
        self.assertEqual(read(self.library), replaced)
        self.assertEqual(os.stat(self.library).st_mtime, stamp, "nothing was transferred")

    def test_extended_keys_on_the_demo_board(self):
        # The board's own library already: no transfer, the menu at once.
        shutil.copy2(DEMO_LIBRARY, self.library)
        self.call(self.demo_board())
        self.see("Your choice:")
        self.keys("d", "E")
        self.see("Picture E. Press a key.")
        self.assertIn("Echo mail", self.screen())
        # Ctrl-Left is 0 and scan code 115, an "s": the menu must not take
        # it for the slide show, and comes back on a cleared screen.
        self.keys("C-Left")
        screen = self.see("Your choice:")
        self.assertNotIn("Echo mail", screen, "the menu is not drawn over the picture")
        self.assertIn("Welcome to the ZQ5 demonstration BBS", screen)
        self.keys("p")  # a slide show would take it for its next slide
        self.see("It answered ESC[")
        self.keys("x", "c")
        self.see("Enter on an empty line leaves.")
        # An extended key is typing: Enter after it starts a new chat line.
        self.keys("Left", "Enter", "z")
        screen = self.see("<Left>")
        wait_until(lambda: re.search(r"^  z", self.screen(), re.M), "z on the next chat line")
        self.assertNotIn("Your choice:", self.screen().split("<Left>")[1])
        self.keys("Enter", "Enter")
        self.see("Your choice:")
        self.assertEqual(self.hang_up_and_leave(), 0)

    def test_without_the_transfer_program_the_error_code_is_shown(self):
        os.remove(os.path.join(self.dos, "ZQ5SCR.EXE"))
        self.call(self.demo_board())
        self.see("Errorcode = 2")
        screen = self.screen()
        self.assertIn("Error Initializing ZQ5-Term Program!  Aborting!", screen)
        # The settings afterwards are written after the exit code: both, then.
        code = wait_until(lambda: read(self.path("after")) and read(self.path("code")),
                          "the program to end")
        self.assertEqual(int(code), 0)
        self.assertEqual(read(self.path("before")), read(self.path("after")))
        self.assertEqual(file_date(self.library), STOCK_DATE)

    def test_a_board_that_never_confirms_the_handshake(self):
        host = f"{shlex.quote(sys.executable)} {shlex.quote(os.path.join(HOSTS, 'scripted_host.py'))}" \
               f" {shlex.quote(self.path('host.log'))} no_handshake"
        self.call(host, relay="")
        wait_until(lambda: b"\x11" in self.board_log(), "the handshake's answer")
        answered = time.monotonic()
        self.see("Aborting!")
        waited = time.monotonic() - answered
        self.assertIn("Error Initializing ZUZ-Uvud Program!", self.screen())
        code = wait_until(lambda: read(self.path("code")), "the program to end")
        self.assertEqual(int(code), 0)
        self.assertIn("Exiting ZQ5-Term.", self.screen())
        self.assertGreater(waited, 1.0)
        self.assertLess(waited, 20.0)  # 1.92 s: only a stall ten times that fails

    def test_a_board_that_hangs_up_during_the_transfer(self):
        # The board's side is cut off after 4 KB: the welcome, the query and
        # the first few blocks of its library.
        self.call(self.demo_board(), relay="--rate 1920 --cut-after 4000")
        self.see("NO CARRIER")
        self.assertEqual(file_date(self.library), STOCK_DATE, "the old library is intact")
        self.assertEqual(read(self.library), read(STOCK_LIBRARY))
        self.assertEqual(sorted(os.listdir(self.dos)), ["ZQ5SCR.EXE", "ZQ5TERM.GFX"])
        self.assertEqual(self.hang_up_and_leave(), 0)


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "demo-host": ("DEMO_HOST", "tools/demo-host/zq5-demo-host"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
        "transfer": ("TRANSFER", "ZQ5SCR.EXE"),
        "demo-library": ("DEMO_LIBRARY", "tools/demo-host/ZQ5TERM.GFX"),
    })

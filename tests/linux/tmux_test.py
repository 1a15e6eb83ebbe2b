#!/usr/bin/env python3
"""zq5-term in a real terminal, as a user runs it: tmux is the terminal,
a scripted host on an exec: line is the BBS. Checks what the screen shows,
what reaches the host, and that the terminal is as it was afterwards,
however the program ends."""
import fcntl
import os
import re
import shlex
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import TmuxTerminal, read_text, wait_until  # noqa: E402
import e2e_support  # noqa: E402

BINARY = None
TSAN = False  # the binary is built with ThreadSanitizer
HOST_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "hosts",
                           "scripted_host.py")
TIMEOUT_S = 20
LIGHT_GREEN_256 = "38;5;83"  # CGA light green on the 256-colour palette
PC_ROWS = 25  # the status line, where there is room, is the row under them
# A far end that greets, waits for one key and hangs up.
ONE_KEY_HOST = "--com1=exec:printf 'HI THERE\\r\\n'; head -c 1 >/dev/null"


class TerminalSession(unittest.TestCase):
    def setUp(self):
        self.terminal = None
        self.fresh_terminal()

    def fresh_terminal(self, columns: int = 100, rows: int = 30):
        """A terminal and a directory of their own for what follows (the
        test, or one of its subtests): a slow end of the last program holds
        up nothing here, and nothing it left is taken for this one's."""
        if self.terminal:
            self.terminal.close()  # which waits for what ran in it to end
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)  # cleanups run last first: the terminal ends first
        directory = self.dir.name
        self.path = lambda name: os.path.join(directory, name)
        open(self.path("host.log"), "wb").close()
        self.terminal = TmuxTerminal("host-test", columns, rows)
        self.addCleanup(self.terminal.close)

    def start(self, *args: str, host_line=True, banner=True, script="greet", term=None):
        """Runs zq5-term with args (and COM1 on the scripted host) from the
        shell, which records its terminal's settings before and after and
        runs the program as its own process, so that its pid can be
        signalled."""
        host = f"{shlex.quote(sys.executable)} {shlex.quote(HOST_SCRIPT)} " \
               f"{shlex.quote(self.path('host.log'))} {script}"
        line = [shlex.quote("--com1=exec:" + host)] if host_line else []
        # A plain sh runs it, not the interactive bash: bash puts the
        # terminal's settings back itself after a job dies by a signal, and
        # would hide a program that does not. The settings afterwards appear
        # whole, by a rename, since their file's being there ends the wait.
        environment = f"TERM={shlex.quote(term)} " if term else ""
        commands = (f"stty -a > {self.path('before')}\n"
                  f"{environment}sh -c 'echo $$ > {self.path('pid')}; exec \"$0\" \"$@\"' "
                  f"{shlex.quote(BINARY)} {' '.join(args)} {' '.join(line)}\n"
                  f"echo $? > {self.path('code')}\n"
                  f"stty -a > {self.path('after.part')}\n"
                  f"mv {self.path('after.part')} {self.path('after')}\n")
        with open(self.path("run.sh"), "w") as run:
            run.write(commands)
        self.terminal.send(f"sh {self.path('run.sh')}", "Enter")
        if banner:
            wait_until(lambda: "ZQ5-Term v1.10" in self.screen(), "the banner")

    def screen(self, colours=False) -> str:
        return self.terminal.screen(colours)

    def host_log(self) -> bytes:
        with open(self.path("host.log"), "rb") as log:
            return log.read()

    def exit_code(self) -> int:
        code = wait_until(lambda: os.path.exists(self.path("after")) and
                          read_text(self.path("code")), "the program to end")
        return int(code)

    def assert_terminal_as_before(self):
        with open(self.path("before")) as before, open(self.path("after")) as after:
            self.assertEqual(before.read(), after.read())
        modes = self.terminal.show("#{alternate_on} #{cursor_flag}")
        self.assertEqual(modes.split(), ["0", "1"], "the main screen, with a cursor")

    def row(self, number: int) -> str:
        rows = self.screen().split("\n")
        return rows[number] if number < len(rows) else ""

    def keys_unread(self) -> int:
        """The keys typed into the terminal that the program has yet to read."""
        tty = os.open(self.terminal.show("#{pane_tty}"), os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            unread = fcntl.ioctl(tty, termios.FIONREAD, struct.pack("i", 0))
            return struct.unpack("i", unread)[0]
        finally:
            os.close(tty)

    def pid(self) -> int:
        return int(wait_until(lambda: read_text(self.path("pid")), "the pid"))

    def test_keys_reach_the_host_text_shows_in_colour_and_escape_ends(self):
        self.start("2400", "1")
        wait_until(lambda: "HELLO FROM HOST" in self.screen(), "the host's text")
        self.assertIn(LIGHT_GREEN_256, self.screen(colours=True).split("HELLO FROM HOST")[0]
                      .rsplit("\n", 1)[-1])
        for key in ("xy", "Up", "C-c", "F1", "M-x"):
            self.terminal.send(key)
        keys = b"xy\x00\x48\x03\x00\x3b\x00\x2d"
        wait_until(lambda: self.host_log() == keys, "the keys at the host")
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0)
        self.assertEqual(self.host_log(), keys, "Escape is never sent")
        self.assertIn("Exiting ZQ5-Term.", self.screen(), "the last screen stays")
        self.assert_terminal_as_before()

    def test_text_after_bells_is_drawn_whole_without_a_key(self):
        # Each bell pauses the terminal; what arrives meanwhile must be drawn
        # when the pause ends, not when the next key comes.
        bells_line = "".join("%02d" % n for n in range(30)) + "END"
        for speed in ("2400", "$FFFF"):
            with self.subTest(speed=speed):
                self.fresh_terminal()
                self.start(shlex.quote(speed), "1", script="bells")
                started = time.monotonic()
                wait_until(lambda: "onetwothreefour" in self.screen() and
                           bells_line in self.screen(), "the text after the bells",
                           timeout_s=60)
                # 31 bells of a tenth of a second each, and the text itself
                # at 2400 bits per second: about 3.5 s. Only a stall that
                # lasts many times that fails here, however loaded the machine.
                self.assertLess(time.monotonic() - started, 35)
                self.assertEqual(self.host_log(), b"", "no key was pressed")
                self.terminal.send("Escape")
                self.assertEqual(self.exit_code(), 0)

    def test_scrolling_text_is_shown_as_sent(self):
        # A stream scrolls the screen by one row or by many between frames;
        # what the terminal shows must be the PC screen, row for row.
        self.start(shlex.quote("$FFFF"), "1", script="scroll")
        wait_until(lambda: "DONE" in self.screen(), "the end of the text")
        rows = [row.rstrip() for row in self.screen().splitlines()]
        done = max(i for i, row in enumerate(rows) if row.startswith("DONE"))
        shown = rows[done - 24:done]
        expected = [("LINE %03d %s" % (n, "=" * (n % 50))).rstrip() for n in range(96, 120)]
        self.assertEqual(shown, expected)
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0)

    def test_host_that_never_reads_holds_up_neither_screen_nor_escape(self):
        self.start(shlex.quote("$FFFF"), "1", script="deaf")
        ticks = lambda: [int(n) for n in re.findall(r"TICK (\d+)", self.screen())]
        wait_until(ticks, "the host's lines")
        self.terminal.type("k" * 3000)  # far more than the line can hold
        # The program has taken every key from its terminal, and the line
        # is full of them, though nothing on the screen marks it.
        wait_until(lambda: self.keys_unread() == 0, "the keys taken by the program")
        before = max(ticks())
        wait_until(lambda: max(ticks() or [0]) > before + 10, "the screen to move on")
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0)
        self.assert_terminal_as_before()

    def test_status_line_under_the_screen_follows_the_carrier(self):
        self.start("2400", "1", shlex.quote(ONE_KEY_HOST), host_line=False)
        wait_until(lambda: "HI THERE" in self.screen(), "the host's text")
        status = wait_until(lambda: "online" in self.row(PC_ROWS) and self.row(PC_ROWS),
                            "the status line online")
        self.assertTrue(status.startswith("COM1 exec:printf"), status)
        self.assertIn("| 2400 bps | online | Ctrl-] menu | Esc quits", status)
        self.terminal.send("x")
        wait_until(lambda: "NO CARRIER | Ctrl-] menu | Esc quits" in self.row(PC_ROWS), "NO CARRIER")
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0)
        self.assertNotIn("Esc quits", self.screen(), "the status line goes with the display")
        self.assert_terminal_as_before()

    def test_no_status_line_in_a_terminal_of_exactly_the_screens_height(self):
        self.terminal.resize(80, PC_ROWS)
        self.start("2400", "1")
        wait_until(lambda: "HELLO FROM HOST" in self.screen(), "the host's text")
        self.assertEqual(self.terminal.show("#{pane_height}"), str(PC_ROWS))
        screen = self.screen()
        self.assertNotIn("Esc quits", screen)
        self.assertIn("ZQ5-Term v1.10", screen.split("\n")[0], "the first row is not scrolled away")
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0)

    def test_every_terminal_type_shows_the_screen_and_no_control_strings(self):
        # The terminal types users have, and what each must get: the
        # display, or (no cursor addressing) the headless run with a notice.
        types = [("vt100", True), ("vt220", True), ("xterm", True), ("xterm-256color", True),
                 ("screen", True), ("tmux-256color", True), ("linux", True), ("dumb", False)]
        # Padding ("$<5>") or a sequence the terminal could not parse shows
        # as text; the PC screen's own text has neither.
        stray = re.compile(r"\$<|\x1b|\[[0-9;?]+[A-Za-z@]")
        for term, display in types:
            with self.subTest(term=term):
                self.fresh_terminal()
                self.start("2400", "1", term=term, banner=display)
                if display:
                    wait_until(lambda: "HELLO FROM HOST" in self.screen(), "the host's text")
                    self.assertIn("Esc quits", self.screen(), "the status line")
                else:
                    wait_until(lambda: os.path.exists(self.path("host.log.drawn")),
                               "the host's screen taken")
                    self.assertIn("zq5-term: the terminal (TERM=dumb) cannot move its cursor;"
                                  " running headless", self.screen())
                shown = self.screen()
                self.assertIsNone(stray.search(shown), shown)
                self.terminal.send("Escape")
                self.assertEqual(self.exit_code(), 0)
                shown = self.screen()
                self.assertIn("ZQ5-Term v1.10", shown)
                self.assertIn("HELLO FROM HOST", shown)
                self.assertIn("Exiting ZQ5-Term.", shown)
                self.assertIsNone(stray.search(shown), shown)
                self.assert_terminal_as_before()

    def test_small_terminal_follows_the_cursor_to_the_prompt(self):
        self.terminal.resize(50, 20)
        self.start("2400", "1", script="prompt", banner=False)
        try:
            wait_until(lambda: "PROMPT>" in self.screen(), "the board's prompt")
        except AssertionError:
            raise AssertionError("no prompt in:\n" + self.screen())
        rows = self.screen().split("\n")
        self.assertEqual(rows[19].rstrip(), "50x20 < 80x25: view follows cursor", "the notice")
        prompt_row = next(i for i, row in enumerate(rows) if "PROMPT>" in row)
        self.assertEqual(prompt_row, 18, "the screen's last row, above the notice")
        where = self.terminal.show("#{cursor_x} #{cursor_y}").split()
        self.assertEqual([int(where[0]), int(where[1])],
                         [rows[prompt_row].index("PROMPT>") + len("PROMPT>"), prompt_row],
                         "the cursor after the prompt")
        self.terminal.send("ok")
        wait_until(lambda: self.host_log() == b"ok", "the keys at the host")
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0)

    def test_title_carries_the_status_where_it_has_no_row_and_an_odd_speed_is_told(self):
        # 80x25: no row for the status line, which alone would have shown
        # that 20000 bps is set as divisor 5, 23040 bps.
        note = "zq5-term: COM1: the program set 23040 bps (divisor 5), not a standard rate"
        # tmux takes both tsl and xterm's sequences; only the latter say
        # how to give the title back.
        for term, given_back in (("tmux-256color", False), ("xterm-256color", True)):
            with self.subTest(term=term):
                self.fresh_terminal(80, PC_ROWS)
                self.terminal.send("printf '\\033]2;the shell\\007'", "Enter")
                wait_until(lambda: self.title() == "the shell", "the shell's title")
                self.start("20000", "1", term=term)
                wait_until(lambda: "HELLO FROM HOST" in self.screen(), "the host's text")
                self.assertNotIn("Esc quits", self.screen())
                title = wait_until(lambda: "bps" in self.title() and self.title(), "the title")
                self.assertRegex(
                    title, r"^COM1 exec:.* \| 23040 bps \| online \| Ctrl-\] menu \| Esc quits$")
                self.assertNotIn(note, self.screen(), "said once the screen is given back")
                self.terminal.send("Escape")
                self.assertEqual(self.exit_code(), 0)
                self.assertEqual(self.screen().count(note), 1, self.screen())
                self.assertEqual(self.title(), "the shell" if given_back else title)

    def title(self) -> str:
        return self.terminal.show("#{pane_title}")

    def test_sigterm_is_ctrl_break(self):
        self.start("2400", "1")
        os.kill(self.pid(), signal.SIGTERM)
        self.assertEqual(self.exit_code(), 255)
        self.assertIn("^C", self.screen())
        self.assert_terminal_as_before()

    def test_sigsegv_gives_the_terminal_back_and_dies_by_it(self):
        if TSAN:
            self.skipTest("ThreadSanitizer runs a SIGSEGV from outside at once, in its runtime")
        self.start("2400", "1")
        os.kill(self.pid(), signal.SIGSEGV)
        self.assertEqual(self.exit_code(), 128 + signal.SIGSEGV)
        self.assert_terminal_as_before()

    def test_every_signal_that_ends_the_process_gives_the_terminal_back(self):
        # Faults, the quit key, the user, timer, limit and real-time signals:
        # each ends the program by itself, as it would have, and the
        # terminal is as it was.
        names = ["SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGSEGV",
                 "SIGSYS", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
                 "SIGXFSZ", "SIGPOLL", "SIGPWR", "SIGSTKFLT", "SIGRTMIN", "SIGRTMAX"]
        for name in names:
            if not hasattr(signal, name):
                continue
            number = int(getattr(signal, name))
            if TSAN and number in e2e_support.SIGNALS_TSAN_RUNS_AT_ONCE:
                continue
            with self.subTest(signal=name):
                self.fresh_terminal()
                self.start("2400", "1")
                wait_until(lambda: "HELLO FROM HOST" in self.screen(), "the host's text")
                os.kill(self.pid(), number)
                self.assertEqual(self.exit_code(), 128 + number)
                self.assert_terminal_as_before()

    def test_usage_gives_the_terminal_back(self):
        self.start(host_line=False)
        self.assertEqual(self.exit_code(), 0)
        self.assertIn("Invalid Command Line!", self.screen())
        self.assert_terminal_as_before()

    def test_line_that_cannot_open_fails_install_and_says_why_after_the_screen(self):
        self.start("2400", "2", "--com2=/nonexistent/ttyS9", host_line=False, banner=False)
        self.assertEqual(self.exit_code(), 99)
        screen = self.screen()
        self.assertIn("Com_Install Error: 2", screen)
        reason = "zq5-term: COM2 (/nonexistent/ttyS9): No such file or directory"
        self.assertIn(reason, screen)
        self.assertLess(screen.index("Com_Install Error: 2"), screen.index(reason))
        self.assert_terminal_as_before()

    def test_screenshot_is_written_when_the_display_ends(self):
        shot = self.path("shot.png")
        self.start(f"--screenshot={shot}", "2400", "1")
        wait_until(lambda: "HELLO FROM HOST" in self.screen(), "the host's text")
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0)
        with open(shot, "rb") as png:
            header = png.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(header[12:24],
                         b"IHDR" + (640).to_bytes(4, "big") + (400).to_bytes(4, "big"))
        self.assertNotIn("zq5-term: --screenshot:", self.screen())
        self.assert_terminal_as_before()

    def test_screenshot_that_cannot_be_written_says_why_after_the_screen(self):
        self.start("--screenshot=/nonexistent/shot.png", "2400", "1")
        wait_until(lambda: "HELLO FROM HOST" in self.screen(), "the host's text")
        self.terminal.send("Escape")
        self.assertEqual(self.exit_code(), 0, "the program's own exit code")
        screen = self.screen()
        reason = ("zq5-term: --screenshot: cannot write /nonexistent/shot.png: "
                  "No such file or directory")
        self.assertIn(reason, screen)
        self.assertLess(screen.index("Exiting ZQ5-Term."), screen.index(reason))
        self.assert_terminal_as_before()


if __name__ == "__main__":
    if shutil.which("tmux") is None:
        print("tmux is not installed; skipping")
        sys.exit(e2e_support.SKIP_CODE)
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
    }, flags={"tsan": "TSAN"})

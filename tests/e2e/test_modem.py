#!/usr/bin/env python3
"""End-to-end tests of the modem line: zq5-term under tmux with
--com1=modem, the user typing AT commands on its screen. A telnet board of
the test's own answers on a loopback port; the dialling directory names it.
Two zq5-terms call each other through --listen, and the demo board is
dialled by number for its library and pictures."""
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

BINARY = DEMO_HOST = STOCK_LIBRARY = TRANSFER = DEMO_LIBRARY = None
TSAN = False
GUARD_S = 1.0  # S12's factory value, 50 fiftieths of a second
wait_until = e2e_support.wait_until
WELCOME = b"WELCOME TO THE TEST BOARD\r\n"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Board:
    """A telnet board on a loopback port: greets each caller, keeps what it
    sent, and hangs up on "bye"."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.calls = 0
        self.closed = threading.Event()
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            call, _ = self.listener.accept()
        except OSError:
            return
        with call:
            self.calls += 1
            call.sendall(b"\r\n" + WELCOME)  # a line of its own after V0's bare CR
            while True:
                data = call.recv(4096)
                if not data:
                    break
                with self.lock:
                    self.received += data
                if b"bye" in self.received:
                    break
        self.closed.set()

    def got(self) -> bytes:
        with self.lock:
            return self.received

    def close(self):
        self.listener.close()


class Caller:
    """zq5-term on its modem under tmux, 100 by 30 so the status line shows."""

    def __init__(self, test, config_home: str, *options: str, speed: str = "2400"):
        self.terminal = e2e_support.TmuxTerminal("modem", 100, 30)
        test.addCleanup(self.terminal.close)
        command = (f"XDG_CONFIG_HOME={shlex.quote(config_home)} {shlex.quote(BINARY)} "
                   f"--com1=modem {' '.join(shlex.quote(o) for o in options)} {speed} 1")
        self.terminal.send(command, "Enter")
        wait_until(lambda: "ZQ5-Term v1.10" in self.screen(), "the banner")
        wait_until(lambda: "COM1 modem" in self.screen(), "the status line")

    def screen(self) -> str:
        return self.terminal.screen()

    def type(self, text: str, enter: bool = True):
        self.terminal.type(text)
        if enter:
            self.terminal.send("Enter")

    def wait_for(self, text: str, count: int = 1):
        try:
            wait_until(lambda: self.screen().count(text) >= count, repr(text))
        except AssertionError:
            raise AssertionError(f"{text!r} not on the screen:\n{self.screen()}")

    def status(self) -> str:
        return self.screen().rstrip("\n").split("\n")[-1]

    def quit(self):
        self.terminal.send("Escape")
        self.wait_for("Exiting ZQ5-Term.")


class ModemCalls(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zq5-modem-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "zq5term"))
        self.board = Board()
        self.addCleanup(self.board.close)
        with open(os.path.join(self.home, "zq5term", "phonebook"), "w") as book:
            book.write(f"# boards\nboard = 127.0.0.1:{self.board.port}\nthis line is bad\n")

    def test_dial_by_name_escape_online_and_hang_up(self):
        term = Caller(self, self.home)
        term.type("ATZ")
        term.wait_for("OK")
        self.assertIn("command mode", term.status())
        term.type("ATDT board")
        term.wait_for("CONNECT 2400")
        term.wait_for(WELCOME.decode().strip())
        wait_until(lambda: f"connected to 127.0.0.1:{self.board.port} at 2400" in term.status(),
                   "the status line's call")
        term.type("a+++b", enter=False)
        wait_until(lambda: b"a+++b" in self.board.got(), "text with +++ in it at the board")

        # The escape, on the real clock: a second's silence, +++, and OK
        # only once another second has passed.
        time.sleep(GUARD_S * 1.2)  # the silence before is what is tested
        typed = time.monotonic()
        term.type("+++", enter=False)
        term.wait_for("OK", 2)
        self.assertGreaterEqual(time.monotonic() - typed, GUARD_S)
        self.assertIn("held", term.status())
        term.type("ATO")
        term.wait_for("CONNECT 2400", 2)
        term.type("bye", enter=False)
        self.assertTrue(self.board.closed.wait(20), "the board heard bye")
        term.wait_for("NO CARRIER")
        wait_until(lambda: "NO CARRIER" in term.status(), "NO CARRIER on the status line")
        term.quit()
        term.wait_for("phonebook:3: not NAME = ADDRESS; line skipped")

    def test_hang_up_from_command_mode(self):
        term = Caller(self, self.home)
        term.type("ATS12=0DT 127.0.0.1:%d" % self.board.port)  # no guard time to wait for
        term.wait_for("CONNECT 2400")
        term.type("+++", enter=False)
        term.wait_for("OK")
        term.type("ATH")
        term.wait_for("OK", 2)
        self.assertTrue(self.board.closed.wait(20), "the board saw the call end")
        wait_until(lambda: "command mode" in term.status(), "command mode again")
        term.quit()

    def test_menu_hang_up_leaves_the_modem_answering_at(self):
        term = Caller(self, self.home)
        # The dialling directory's bad line is said while the screen is the
        # program's, not only once it is given back.
        wait_until(lambda: "phonebook line 3 bad" in term.status(),
                   "the phonebook's warning on the status line")
        term.type("ATDT board")
        term.wait_for("CONNECT 2400")
        term.wait_for(WELCOME.decode().strip())
        term.terminal.send("C-]")
        term.wait_for("Back to the board")
        term.terminal.send("h")
        self.assertTrue(self.board.closed.wait(20), "the board saw the call end")
        term.wait_for("NO CARRIER")
        wait_until(lambda: "command mode" in term.status(), "command mode on the status line")
        self.assertNotIn("connected to", term.status())
        term.type("ATI")
        term.wait_for("OK", 1)
        term.quit()

    def test_refused_port_and_unknown_number(self):
        term = Caller(self, self.home)
        term.type("ATDT 127.0.0.1:%d" % free_port())
        term.wait_for("BUSY")
        term.type("ATV0")
        term.type("ATDT 555-0000")
        term.wait_for("6TDT 555-0000")  # NO DIALTONE's digit and CR over the echo
        term.quit()

    def test_two_terminals_call_each_other(self):
        port = free_port()
        answering = Caller(self, self.home, f"--listen={port}")
        calling = Caller(self, self.home, f"--dial=127.0.0.1:{port}")
        answering.wait_for("RING")
        # The caller hears CONNECT only once the call is answered.
        wait_until(lambda: "dialling" in calling.status(), "the caller still dialling")
        self.assertNotIn("CONNECT", calling.screen())
        answering.type("ATA")
        answering.wait_for("CONNECT 2400")
        calling.wait_for("CONNECT 2400")
        calling.type("hello from the caller", enter=False)
        answering.wait_for("hello from the caller")
        answering.type("and back", enter=False)
        calling.wait_for("and back")
        calling.quit()
        answering.wait_for("NO CARRIER")
        answering.quit()


class Headless(unittest.TestCase):
    """The keys from standard input, as a DOS terminal's user typed them."""

    def test_reset_echo_off_digits_and_a_dial(self):
        home = tempfile.mkdtemp(prefix="zq5-modem-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "zq5term"))
        board = Board()
        self.addCleanup(board.close)
        with open(os.path.join(home, "zq5term", "phonebook"), "w") as book:
            book.write(f"board = 127.0.0.1:{board.port}\n")
        process = subprocess.Popen([BINARY, "--headless", "--com1=modem", "2400", "1"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   env={**os.environ, "XDG_CONFIG_HOME": home})
        try:
            process.stdin.write(b"ATZ\rATE0\rATV0\rATDT board\r")
            process.stdin.flush()
            wait_until(lambda: board.calls == 1, "the call at the board")
            process.stdin.write(b"hello\x00\xff")
            process.stdin.flush()
            wait_until(lambda: b"hello" in board.got(), "the keys at the board")
            process.stdin.write(b"\x1b")
            process.stdin.flush()
        finally:
            code, out, err = e2e_support.end_process(process)
        self.assertEqual(code, 0, err)
        lines = [line.rstrip() for line in out.split("\n")]
        start = lines.index("ATZ")
        # Echo until E0; then digits: 0 for OK, 10 for CONNECT 2400 over it.
        self.assertEqual(lines[start:start + 5], ["ATZ", "OK", "ATE0", "OK", "10"], out)
        # The greeting comes in at 2400 bps: Escape may end the call in it.
        self.assertTrue(WELCOME.decode().startswith(lines[start + 5]), out)


class ListenRefused(unittest.TestCase):
    def test_a_port_in_use_is_the_lines_failure_with_the_reason(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            process = subprocess.Popen([BINARY, "--headless", "--com1=modem", f"--listen={port}",
                                        "2400", "1"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            code, out, err = e2e_support.end_process(process)
        self.assertIn("Com_Install Error: 2", out)
        self.assertIn(f"COM1 (modem): --listen={port}: Address already in use", err)
        self.assertNotEqual(code, 0)


class DemoBoardByNumber(unittest.TestCase):
    """The README's main job through the modem: the demo board listening on
    a loopback port, dialled by its name in the directory; its library comes
    over the modem's telnet call (IAC bytes inside the XMODEM blocks) and
    its pictures are drawn."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zq5-modem-demo-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.dos = os.path.join(self.home, "bbs")
        os.makedirs(os.path.join(self.home, "zq5term"))
        os.mkdir(self.dos)
        shutil.copy2(STOCK_LIBRARY, os.path.join(self.dos, "ZQ5TERM.GFX"))
        shutil.copy(TRANSFER, os.path.join(self.dos, "ZQ5SCR.EXE"))
        self.board = subprocess.Popen([DEMO_HOST, "--listen", "0", "--once"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.board.stderr.close)
        self.addCleanup(self.board.kill)
        told = self.board.stderr.readline().decode()  # "...: listening on 127.0.0.1:PORT"
        self.assertIn("listening on 127.0.0.1:", told)
        port = int(told.rsplit(":", 1)[1])
        with open(os.path.join(self.home, "zq5term", "phonebook"), "w") as book:
            book.write(f"555-3333 = telnet://127.0.0.1:{port}\n")

    def test_library_and_pictures_over_the_modem(self):
        term = Caller(self, self.home, f"--dir={self.dos}", speed="19200")
        term.type("ATDT 555-3333")
        # The board clears the screen at once: the status line tells the call.
        wait_until(lambda: "connected to 127.0.0.1:" in term.status(), "the call")
        self.assertIn("at 19200", term.status())
        term.wait_for("Your choice:")
        with open(os.path.join(self.dos, "ZQ5TERM.GFX"), "rb") as got, \
                open(DEMO_LIBRARY, "rb") as want:
            library = want.read()
            self.assertIn(b"\xff", library, "the library holds bytes the telnet call escapes")
            self.assertEqual(got.read(), library, "the board's library arrived whole")
        term.type("dA", enter=False)
        term.wait_for("Arcade of the demo board")
        term.quit()


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "demo-host": ("DEMO_HOST", "tools/demo-host/zq5-demo-host"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
        "transfer": ("TRANSFER", "ZQ5SCR.EXE"),
        "demo-library": ("DEMO_LIBRARY", "tools/demo-host/ZQ5TERM.GFX"),
    }, flags={"tsan": "TSAN"})

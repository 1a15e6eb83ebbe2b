#!/usr/bin/env python3
"""End-to-end tests of --script on the real clock: the examples in
docs/scripts/ (a login, a board check, an art fetcher) against a scripted
board on a TCP line, headless and in tmux; a password that reaches the
board and nothing else; the exit codes a script decides; its errors as
FILE:LINE: message; and the sandbox's missing doors."""
import os
import shlex
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402
from e2e_support import TmuxTerminal, wait_until  # noqa: E402

BINARY = None
TIMEOUT_S = 30
SPEED = "38400"  # pages of art in a fraction of a second
EXAMPLES = os.path.join(e2e_support.SOURCE_DIR, "docs", "scripts")
PASSWORD = b"s3cret-Pw0rd"
NAME = b"CALLER"  # login.lua's
MENU = b"\x1b[2J\x1b[1;37;44mMain menu\x1b[0m: 1 2 3 for art, G for goodbye\r\n"


def page(number: int) -> bytes:
    colour = 31 + number
    return (b"\x1b[2J\x1b[1;%dm\xdb\xdb\xdb PAGE %d \xdb\xdb\xdb\x1b[0m\r\n" % (colour, number) +
            b"".join(b"\x1b[%dm row %02d of the picture\r\n" % (40 + n % 8, n) for n in range(20)) +
            b"\x1b[0mPress Enter")


class Board:
    """A board on the loopback for one call: optionally a login (the name
    echoed, the password as stars), then its menu, pages of art for 1 to 3,
    the menu again for Enter, and G hangs up. Everything the caller types
    is kept in received."""

    def __init__(self, login: bool = True, silent: bool = False):
        self.login, self.silent = login, silent
        self.received = bytearray()
        self.first_byte_sent = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def line(self) -> str:
        return f"--com1=tcp:127.0.0.1:{self.port}"

    def serve(self):
        connection, _ = self.listener.accept()
        self.listener.close()
        connection.settimeout(TIMEOUT_S)
        with connection:
            try:
                if self.silent:
                    while connection.recv(1):
                        pass
                    return
                self.first_byte_sent = time.monotonic()
                if self.login and not self.log_in(connection):
                    return
                self.menu(connection)
            except OSError:
                pass

    def key(self, connection) -> bytes:
        data = connection.recv(1)
        self.received += data
        return data

    def read_line(self, connection, echo) -> bytes:
        typed = b""
        while (data := self.key(connection)) and data != b"\r":
            typed += data
            connection.sendall(echo(data))
        return typed

    def log_in(self, connection) -> bool:
        connection.sendall(b"\x1b[2J\x1b[1;33mTHE TEST BOARD\x1b[0m\r\nName: ")
        name = self.read_line(connection, lambda data: data)
        connection.sendall(b"\r\nPassword: ")
        password = self.read_line(connection, lambda data: b"*")
        if password != PASSWORD:
            connection.sendall(b"\r\nWrong password\r\n")
            return False
        connection.sendall(b"\r\nWelcome, " + name + b"!\r\n")
        return True

    def menu(self, connection):
        connection.sendall(MENU)
        while data := self.key(connection):
            if data in b"123":
                connection.sendall(page(int(data)))
            elif data == b"\r":
                connection.sendall(MENU)
            elif data in b"Gg":
                connection.sendall(b"\r\nGoodbye\r\n")
                return


class Scripts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = lambda name: os.path.join(self.dir.name, name)
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.path("config"), HOME=self.dir.name)

    def secrets(self, mode: int):
        os.makedirs(self.path("config/zq5term"), exist_ok=True)
        path = self.path("config/zq5term/secrets")
        with open(path, "wb") as file:
            file.write(b"# for login.lua\nboard = " + PASSWORD + b"\n")
        os.chmod(path, mode)

    def script(self, text: str) -> str:
        path = self.path("test.lua")
        with open(path, "w") as file:
            file.write(text)
        return path

    def run_headless(self, script: str, *options: str):
        started = time.monotonic()
        result = subprocess.run([BINARY, "--headless", f"--script={script}", *options, SPEED, "1"],
                                cwd=self.dir.name, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=2 * TIMEOUT_S)
        return result, time.monotonic() - started

    def test_login_sends_the_password_to_the_board_alone(self):
        self.secrets(0o600)
        board = Board()
        result, _ = self.run_headless(os.path.join(EXAMPLES, "login.lua"), board.line(),
                                      "--capture=capture.ans", "--capture-text=text.log")
        self.assertEqual(result.returncode, 0, result.stderr)
        board.thread.join(TIMEOUT_S)
        self.assertIn(NAME + b"\r" + PASSWORD + b"\r", bytes(board.received))
        self.assertIn(b"logged in as CALLER", result.stderr)
        # The run ends once the password is sent, whether or not the
        # board's stars for it are back by then.
        self.assertIn("Password: ", result.stdout.decode(), "the last screen")
        capture = e2e_support.read_bytes(self.path("capture.ans"))
        self.assertIn(b"Password: ", capture, "the capture is the board's")
        for where, data in [("the capture", capture),
                            ("the text log", e2e_support.read_bytes(self.path("text.log"))),
                            ("standard output", result.stdout), ("standard error", result.stderr)]:
            self.assertNotIn(PASSWORD, data, where)

    def test_a_secrets_file_others_may_read_is_refused(self):
        self.secrets(0o644)
        board = Board()
        result, _ = self.run_headless(os.path.join(EXAMPLES, "login.lua"), board.line())
        self.assertEqual(result.returncode, 2)
        self.assertRegex(result.stderr.decode(), r"login\.lua:\d+: zq5\.secret: .*chmod 600")
        self.assertNotIn(PASSWORD, result.stderr)
        board.thread.join(TIMEOUT_S)
        self.assertNotIn(PASSWORD, bytes(board.received))

    def test_board_check_answers_0_with_a_picture(self):
        board = Board()
        result, _ = self.run_headless(os.path.join(EXAMPLES, "board_check.lua"), board.line())
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("board.png"), "rb") as picture:
            self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")

    def test_board_check_of_a_board_that_hangs_up_is_1(self):
        board = Board(login=False)  # no Name: prompt; hangs up at G
        check = self.script(open(os.path.join(EXAMPLES, "board_check.lua")).read()
                            .replace('local BANNER = "Name:"', 'local BANNER = "Name:"\nzq5.send("G")'))
        result, _ = self.run_headless(check, board.line())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"no Name: within", result.stderr)
        self.assertFalse(os.path.exists(self.path("board.png")))

    def test_art_fetcher_keeps_each_screen_as_ansi_and_png(self):
        board = Board(login=False)
        result, _ = self.run_headless(os.path.join(EXAMPLES, "art_fetcher.lua"), board.line())
        self.assertEqual(result.returncode, 0, result.stderr)
        for number in (1, 2, 3):
            ansi = e2e_support.read_bytes(self.path(f"art-{number:02d}.ans"))
            self.assertIn(b"PAGE %d" % number, ansi)
            self.assertIn(b"\xdb\xdb\xdb", ansi, "CP437 as the board sent it")
            self.assertIn(b"row 19 of the picture", ansi)
            with open(self.path(f"art-{number:02d}.png"), "rb") as picture:
                self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
        board.thread.join(TIMEOUT_S)  # the board has read the G and said goodbye
        self.assertEqual(bytes(board.received), b"1\r2\r3\rG")

    def test_exit_code_and_waits_on_the_real_clock(self):
        board = Board(silent=True)
        result, took = self.run_headless(self.script(
            "local found = zq5.expect('never', 0.4)\n"
            "zq5.sleep(0.3)\n"
            "zq5.log(tostring(found))\n"
            "zq5.exit(5)\n"), board.line())
        self.assertEqual(result.returncode, 5, result.stderr)
        self.assertIn(b"false", result.stderr)
        self.assertGreaterEqual(took, 0.7)

    def test_errors_are_file_line_message_and_exit_2(self):
        rows = [("zq5.log('a')\nlocal x = nil + 1\n", r"test\.lua:2: attempt to perform arithmetic"),
                ("zq5.log('a')\nif then\n", r"test\.lua:2: unexpected symbol"),
                ("io.open('/etc/passwd')\n", r"test\.lua:1: attempt to index a nil value \(global 'io'\)"),
                ("os.execute('touch pwned')\n", r"test\.lua:1: attempt to call a nil value \(field 'execute'\)")]
        for text, error in rows:
            with self.subTest(text=text):
                result, _ = self.run_headless(self.script(text), Board(silent=True).line())
                self.assertEqual(result.returncode, 2)
                self.assertRegex(result.stderr.decode(), error)
        self.assertFalse(os.path.exists(self.path("pwned")))

    def test_a_boards_section_of_the_config_file_holds_its_script(self):
        board = Board(silent=True)
        os.makedirs(self.path("config/zq5term"), exist_ok=True)
        with open(self.path("config/zq5term/config"), "w") as config:
            config.write(f"[bench]\n{board.line()[2:]}\nscript = {self.script('zq5.exit(6)')}\n")
        result = subprocess.run([BINARY, "--headless", "--board=bench", SPEED, "1"],
                                cwd=self.dir.name, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=TIMEOUT_S)
        self.assertEqual(result.returncode, 6, result.stderr)

    def test_a_missing_script_is_refused_at_the_start(self):
        result, _ = self.run_headless(self.path("none.lua"), "--com1=none")
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"none.lua: No such file or directory", result.stderr)


class ScriptInTmux(unittest.TestCase):
    """With the display, a script and a person share the call: the login
    done, the caller's keys reach the board, and the script's log is shown
    once the terminal is given back."""

    def test_the_caller_goes_on_after_the_login(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "config/zq5term"))
            secrets = os.path.join(work, "config/zq5term/secrets")
            with open(secrets, "wb") as file:
                file.write(b"board = " + PASSWORD + b"\n")
            os.chmod(secrets, stat.S_IRUSR | stat.S_IWUSR)
            board = Board()
            command = " ".join(shlex.quote(word) for word in (
                BINARY, f"--script={os.path.join(EXAMPLES, 'login.lua')}", board.line(),
                SPEED, "1"))
            shell = (f"cd {shlex.quote(work)}; env LANG=C.UTF-8 TERM=xterm-256color "
                     f"XDG_CONFIG_HOME={shlex.quote(work)}/config {command}; echo EXIT=$?; sleep 600")
            terminal = TmuxTerminal("scripts", command="sh -c " + shlex.quote(shell))
            self.addCleanup(terminal.close)
            wait_until(lambda: "Main menu" in terminal.screen(), "the menu after the login")
            self.assertIn(NAME + b"\r" + PASSWORD + b"\r", bytes(board.received))
            self.assertNotIn("logged in", terminal.screen(), "the log waits for the end")
            terminal.type("2")
            wait_until(lambda: "PAGE 2" in terminal.screen(), "the caller's key at the board")
            terminal.send("Escape")
            screen = wait_until(lambda: "EXIT=" in terminal.screen() and terminal.screen(),
                                "the end of the run")
            self.assertIn("EXIT=0", screen)
            self.assertIn("login.lua: logged in as CALLER", screen)
            self.assertNotIn(PASSWORD.decode(), screen)


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
    })

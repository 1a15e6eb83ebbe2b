#!/usr/bin/env python3
"""The caller's own controls as a user meets them, in tmux (and headless,
as a script uses them): the command key's menu over the PC screen and the
screen exactly as it was after it; hanging up and calling again on an
exec: line, a telnet connection and a pseudo-terminal; and --keys=ansi,
the cursor and function keys reaching the board as ANSI sequences."""
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402
from e2e_support import TmuxTerminal, wait_until  # noqa: E402

BINARY = None
TIMEOUT_S = 20
PC_ROWS = 25  # the status line is the row under them
MENU_END = "Back to the board"  # the menu's last line
COMMAND_KEY = b"\x1d"
ESCAPE = b"\x1b"


read = e2e_support.read_bytes


def in_order(text: str, *parts: str) -> bool:
    at = 0
    for part in parts:
        at = text.find(part, at)
        if at < 0:
            return False
        at += len(part)
    return True


class InTmux(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = lambda name: os.path.join(self.dir.name, name)
        self.terminal = None

    def start(self, *args: str):
        """zq5-term in a terminal of 100x30; the pane stays after it ends,
        with its exit code."""
        command = " ".join(shlex.quote(word) for word in (BINARY, *args, "2400", "1"))
        shell = (f"cd {shlex.quote(self.dir.name)}; env LANG=C.UTF-8 TERM=xterm-256color "
                 f"{command}; echo EXIT=$?; sleep 600")
        self.terminal = TmuxTerminal("controls", command="sh -c " + shlex.quote(shell))
        self.addCleanup(self.terminal.close)

    def screen(self, colours=False) -> str:
        return self.terminal.screen(colours)

    def status(self) -> str:
        rows = self.screen().split("\n")
        return rows[PC_ROWS] if len(rows) > PC_ROWS else ""

    def see(self, *texts: str, timeout_s=TIMEOUT_S) -> str:
        return wait_until(lambda: all(t in self.screen() for t in texts) and self.screen(),
                          f"{texts!r} on the screen", timeout_s)

    def menu(self, key="C-]"):
        self.terminal.send(key)
        self.see(MENU_END)

    def close_menu(self):
        self.terminal.send("Escape")
        wait_until(lambda: MENU_END not in self.screen(), "the menu to close")

    def quit(self):
        self.terminal.send("Escape")
        self.see("EXIT=0")


class Menu(InTmux):
    def test_menu_over_the_screen_leaves_it_exactly_as_it_was(self):
        # A board that says something in colour, and more once told to
        # (while the menu is open), and logs what it is sent.
        board = ("printf '\\033[1;32mHELLO\\033[0m FROM \\033[1;37;44mTHE BOARD\\033[0m\\r\\n'; "
                 "while [ ! -e late ]; do sleep 0.02; done; printf 'LATE NEWS\\r\\n'; "
                 "exec cat > keys")
        self.start("--com1=exec:" + board)
        self.see("THE BOARD")
        self.assertIn("| Ctrl-] menu | Esc quits", self.status())
        before = self.screen(colours=True)

        self.menu()
        self.assertIn("Ctrl-] menu", self.screen())
        for line in ("Hang up", "Call again", "Keys for the board: PC",
                     "Send Ctrl-] to the board", "Help"):
            self.assertIn(line, self.screen())
        self.assertIn("HELLO FROM", self.screen(), "drawn over the PC screen, not instead")
        self.terminal.send("?")
        self.see("Ctrl-] help")
        self.terminal.send("x")  # back to the menu
        self.see(MENU_END)
        self.close_menu()
        self.assertEqual(self.screen(colours=True), before, "every cell, colour and row as it was")

        # The board goes on while the menu is open; the program gets no key.
        self.menu()
        open(self.path("late"), "w").close()
        self.see("LATE NEWS", MENU_END)
        self.terminal.type("j")  # no command: the menu stays
        self.terminal.send("Escape")  # closes the menu, does not quit
        wait_until(lambda: MENU_END not in self.screen(), "the menu to close")
        self.terminal.type("q")
        self.terminal.send("C-]", "C-]")  # twice: the key itself, for the board
        wait_until(lambda: read(self.path("keys")) == b"q" + COMMAND_KEY, "the keys at the board")
        self.quit()
        self.assertEqual(read(self.path("keys")), b"q" + COMMAND_KEY)

    def test_another_command_key(self):
        self.start("--command-key=^A", "--com1=exec:printf 'READY\\r\\n'; exec cat > keys")
        self.see("READY")
        self.assertIn("| Ctrl-A menu |", self.status())
        self.terminal.send("C-]")  # an ordinary key now
        self.menu("C-a")
        self.assertIn("Send Ctrl-A to the board", self.screen())
        self.terminal.send("C-a")
        wait_until(lambda: read(self.path("keys")) == b"\x1d\x01", "both keys at the board")
        self.quit()


class HangUp(InTmux):
    def test_telnet_call_hung_up_and_made_again(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(TIMEOUT_S)
        heard = [b"", b""]  # what the board heard on each call
        ended = []  # the calls the board saw end

        def board():
            for call in (0, 1):
                peer, _ = listener.accept()
                with peer:
                    peer.sendall(b"WELCOME TO CALL %d\r\n" % (call + 1))
                    while chunk := peer.recv(4096):
                        heard[call] += chunk
                    ended.append(call)

        thread = threading.Thread(target=board, daemon=True)
        thread.start()
        self.start(f"--com1=telnet:127.0.0.1:{listener.getsockname()[1]}")
        self.see("WELCOME TO CALL 1")
        self.assertIn("| online |", self.status())
        started = time.monotonic()
        self.menu()
        self.terminal.send("h")
        self.see("NO CARRIER")
        wait_until(lambda: ended == [0], "the board to see the call end")
        hang_up_s = time.monotonic() - started
        self.assertIn("| NO CARRIER |", self.status())
        self.assertTrue(self.terminal and "EXIT=" not in self.screen(), "the terminal runs on")

        self.menu()
        self.terminal.send("c")
        self.see("WELCOME TO CALL 2")
        self.assertTrue(in_order(self.screen(), "CALL 1", "NO CARRIER", "CALL 2"), self.screen())
        wait_until(lambda: "| online |" in self.status(), "the carrier back")
        self.terminal.type("k")
        wait_until(lambda: heard[1].endswith(b"k"), "the key on the second call")
        self.quit()
        thread.join(TIMEOUT_S)
        self.assertEqual(ended, [0, 1])
        print(f"\nhang-up seen by the telnet board after {hang_up_s:.3f} s", file=sys.stderr)

    def test_a_call_again_that_waits_to_connect_holds_nothing(self):
        """A board whose queue of calls is full: the new call's connect waits
        (the kernel drops its SYN until there is room), and meanwhile the PC
        screen, the menu and the status line answer. Once the board takes
        calls again, the waiting call goes through."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        address = listener.getsockname()
        self.start(f"--com1=tcp:127.0.0.1:{address[1]}")
        first, _ = listener.accept()
        self.addCleanup(first.close)
        first.sendall(b"WELCOME TO CALL 1\r\n")
        self.see("WELCOME TO CALL 1")
        # A caller of the test's own fills the queue, unanswered.
        filler = socket.create_connection(address)
        self.addCleanup(filler.close)
        self.menu()
        self.terminal.send("c")
        wait_until(lambda: MENU_END not in self.screen(), "the menu to close")
        self.see("NO CARRIER")  # the first call, hung up
        # The program answers while the connect waits: the menu opens and
        # closes, and the status line says there is no carrier yet.
        self.menu()
        self.close_menu()
        self.assertIn("| NO CARRIER |", self.status())
        listener.accept()[0].close()  # the filler's call: room again
        listener.settimeout(TIMEOUT_S)
        second, _ = listener.accept()
        self.addCleanup(second.close)
        second.sendall(b"WELCOME TO CALL 2\r\n")
        self.see("WELCOME TO CALL 2")
        wait_until(lambda: "| online |" in self.status(), "the carrier back")
        self.quit()

    def test_pty_hung_up_and_waiting_for_a_new_far_program(self):
        link = self.path("bbs")
        self.start(f"--com1=pty:{link}")
        self.see("| online |")

        def far_program(text: bytes) -> int:
            wait_until(lambda: os.path.islink(link), "the pty's link")
            far = os.open(link, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(far)
            os.write(far, text)
            return far

        first = far_program(b"PTY CALL 1\r\n")
        self.see("PTY CALL 1")
        self.menu()
        self.terminal.send("h")
        self.see("NO CARRIER")

        def gone() -> bool:
            try:
                return os.read(first, 100) == b""
            except OSError:
                return True  # EIO: our side has closed

        wait_until(gone, "the far program to see the hang-up")
        os.close(first)
        wait_until(lambda: "| NO CARRIER |" in self.status(), "the carrier gone")
        self.menu()
        self.terminal.send("c")
        # The new pseudo-terminal may well be given the old one's number.
        wait_until(lambda: "| online |" in self.status(), "the new pseudo-terminal")
        second = far_program(b"PTY CALL 2\r\n")
        self.addCleanup(os.close, second)
        self.see("PTY CALL 2")
        self.assertIn(os.readlink(link), self.status(), "the status line names the new one")
        self.assertTrue(in_order(self.screen(), "CALL 1", "NO CARRIER", "CALL 2"), self.screen())
        self.quit()


class Headless(unittest.TestCase):
    def test_exec_command_hung_up_and_run_again_from_a_script(self):
        """The command key works on keys from standard input too, so a
        script can hang up and call again."""
        with tempfile.TemporaryDirectory() as work:
            runs = os.path.join(work, "runs")
            # Each run asks where the cursor is once it has said its line:
            # the terminal answers only once it has drawn that line.
            board = (f"echo run >> {runs}; "
                     f"printf 'EXEC CALL %s\\r\\n\\033[6n' $(grep -c run {runs}); "
                     f"head -c 1 > /dev/null; echo drawn >> {runs}; "
                     f"cat > /dev/null; echo gone >> {runs}")
            process = subprocess.Popen([BINARY, "--headless", "--com1=exec:" + board, "2400", "1"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)

            def keys(data: bytes):
                process.stdin.write(data)
                process.stdin.flush()

            try:
                first = b"run\ndrawn\n"
                wait_until(lambda: read(runs) == first, "the first run")
                keys(COMMAND_KEY + b"h")
                wait_until(lambda: read(runs) == first + b"gone\n", "the command to see its end")
                keys(COMMAND_KEY + b"c")
                wait_until(lambda: read(runs) == first + b"gone\n" + first, "the second run")
                keys(ESCAPE)
            finally:
                code, out, err = e2e_support.end_process(process, TIMEOUT_S)
        self.assertEqual(code, 0, err)
        self.assertTrue(in_order(out, "EXEC CALL 1", "NO CARRIER", "EXEC CALL 2"), out)


class AnsiKeys(InTmux):
    # A board that records the bytes it is sent, as a shell on a Unix host
    # would read them.
    BOARD = "--com1=exec:printf 'READY\\r\\n'; exec cat > keys"

    def keys(self) -> bytes:
        return read(self.path("keys"))

    def test_up_reaches_a_shell_behind_a_real_telnetd(self):
        """inetutils' telnetd, started for one connection, runs a "shell" on
        its pseudo-terminal in place of login; the shell records what it
        reads, raw."""
        telnetd = shutil.which("telnetd", path="/usr/sbin:/usr/bin:/sbin")
        if not telnetd:
            self.skipTest("no telnetd (Debian's inetutils-telnetd)")
        shell = self.path("shell.sh")
        with open(shell, "w") as script:
            script.write(f"#!/bin/sh\nstty raw -echo\nprintf 'SHELL READY\\r\\n'\n"
                         f"exec cat > {shlex.quote(self.path('keys'))}\n")
        os.chmod(shell, 0o755)
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(TIMEOUT_S)
        daemons = []

        def serve():
            connection, _ = listener.accept()
            with connection:
                daemons.append(subprocess.Popen([telnetd, "-h", "-E", shell], stdin=connection,
                                                stdout=connection, stderr=subprocess.DEVNULL))

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.start("--keys=ansi", f"--com1=telnet:127.0.0.1:{listener.getsockname()[1]}")
        self.see("SHELL READY")
        thread.join(TIMEOUT_S)
        self.addCleanup(lambda: [d.kill() or d.wait() for d in daemons])
        self.terminal.send("Up", "x")
        wait_until(lambda: self.keys() == b"\x1b[Ax", "ESC [ A at the shell")
        self.quit()

    def test_cursor_and_function_keys_reach_the_board_as_sequences(self):
        self.start("--keys=ansi", self.BOARD)
        self.see("READY")
        self.terminal.send("Up", "Left", "F1", "PPage", "Home", "F12", "DC")
        sent = b"\x1b[A\x1b[D\x1bOP\x1b[5~\x1b[H\x1b[24~\x1b[3~"
        wait_until(lambda: self.keys() == sent, "the sequences at the board")
        self.assertNotIn("EXIT=", self.screen(), "their Escape did not quit")

        # The menu switches back to the PC's keys.
        self.menu()
        self.assertIn("Keys for the board: ANSI", self.screen())
        self.terminal.send("k")
        wait_until(lambda: MENU_END not in self.screen(), "the menu to close")
        self.terminal.send("Up")
        wait_until(lambda: self.keys() == sent + b"\x00\x48", "Up as a PC sends it")
        self.quit()  # a typed Escape still quits
        self.assertEqual(self.keys(), sent + b"\x00\x48")


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
    })

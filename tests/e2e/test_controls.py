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

    def start(self, *args: str, words=("2400", "1"), size=None, term="xterm-256color"):
        """zq5-term in a terminal of 100x30 (or size); the pane stays after
        it ends, with its exit code."""
        command = " ".join(shlex.quote(word) for word in (BINARY, *args, *words))
        shell = (f"cd {shlex.quote(self.dir.name)}; env LANG=C.UTF-8 TERM={term} "
                 f"{command}; echo EXIT=$?; sleep 600")
        sized = {"columns": size[0], "rows": size[1]} if size else {}
        self.terminal = TmuxTerminal("controls", command="sh -c " + shlex.quote(shell), **sized)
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


class SmallTerminal(InTmux):
    BOARD = "--com1=exec:printf 'READY\\r\\n'; exec cat > keys"

    def test_menu_and_prompt_line_inside_the_part_shown_at_each_size(self):
        """80x24, the commonest default, and down to 40x10: the notice row
        says where the status line went, and the menu's box (its four
        corners, its end) and the prompt line are on the screen."""
        for columns, rows in ((80, 24), (60, 15), (40, 10)):
            with self.subTest(size=f"{columns}x{rows}"):
                self.start(self.BOARD, size=(columns, rows))
                self.see("READY")
                notice = self.screen().split("\n")[rows - 1]
                self.assertIn(f"{columns}x{rows} < 80x25", notice)
                if columns >= 51:
                    self.assertIn("status", notice, "where the status line went")
                self.menu_shown_whole(columns, rows)
                self.terminal.send("x")  # the XMODEM download's name, on the prompt line
                # A label longer than the row shows its end, where the typing is.
                self.see("download as (Esc cancels):")
                self.terminal.send("Escape")
                wait_until(lambda: "Esc cancels" not in self.screen(), "the prompt to close")
                self.terminal.send("C-]")
                self.see("\u2554", "\u255d")
                self.terminal.send("q")
                self.see("EXIT=0")
                self.terminal.close()

    def menu_shown_whole(self, columns: int, rows: int):
        self.terminal.send("C-]")
        shown = self.see("\u2554", "\u255d")  # its top left and bottom right corners
        lines = shown.split("\n")[:rows - 1]
        self.assertTrue(any("\u2554" in line and "\u2557" in line for line in lines), shown)
        self.assertTrue(any("\u255a" in line and "\u255d" in line for line in lines), shown)
        self.assertTrue(MENU_END in shown or "a taller terminal" in shown, shown)


class SpeedSaid(InTmux):
    def test_the_speed_set_and_the_one_typed_on_the_status_line_then_on_stderr(self):
        self.start("--com1=exec:printf 'READY\\r\\n'; exec cat > /dev/null",
                   words=("115200", "1"))
        self.see("READY")
        wait_until(lambda: "57600 bps (typed 115200)" in self.status(), "the speeds said")
        self.quit()
        self.see("the speed typed, \"115200\"", "$FFFF for 115200")


class AnsiKeys(InTmux):
    # A board that records the bytes it is sent, as a shell on a Unix host
    # would read them.
    BOARD = "--com1=exec:printf 'READY\\r\\n'; exec cat > keys"

    def keys(self) -> bytes:
        return read(self.path("keys"))

    def telnetd_shell(self, *args: str):
        """inetutils' telnetd, started for one connection, runs a "shell" on
        its pseudo-terminal in place of login; the shell notes the terminal
        type and size telnetd was told, then records what it reads, raw."""
        telnetd = shutil.which("telnetd", path="/usr/sbin:/usr/bin:/sbin")
        if not telnetd:
            self.skipTest("no telnetd (Debian's inetutils-telnetd)")
        shell = self.path("shell.sh")
        with open(shell, "w") as script:
            script.write(f"#!/bin/sh\necho \"$TERM $(stty size)\" > {shlex.quote(self.path('term'))}\n"
                         f"stty raw -echo\nprintf 'SHELL READY\\r\\n'\n"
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
        self.start(*args, f"--com1=telnet:127.0.0.1:{listener.getsockname()[1]}")
        self.see("SHELL READY")
        thread.join(TIMEOUT_S)
        self.addCleanup(lambda: [d.kill() or d.wait() for d in daemons])
        return read(self.path("term")).decode().split()

    def test_up_reaches_a_shell_behind_a_real_telnetd(self):
        term, rows, columns = self.telnetd_shell("--keys=ansi")
        self.assertEqual((rows, columns), ("25", "80"), "NAWS: the PC's screen")
        self.terminal.send("Up", "Home", "F5", "x")
        wait_until(lambda: self.keys() == b"\x1b[A\x1b[H\x1b[15~x", "the keys at the shell")
        self.quit_from_the_menu()
        # The type announced is one whose terminfo entry holds the keys sent.
        if not shutil.which("infocmp"):
            self.skipTest("no infocmp (ncurses-bin)")
        entry = subprocess.run(["infocmp", "-1", "-x", "-q", term], capture_output=True,
                               text=True, check=True).stdout
        caps = dict(line.strip().rstrip(",").split("=", 1) for line in entry.splitlines()
                    if line.startswith("\t") and "=" in line)
        expected = {
            "kcuu1": r"\E[A", "kcud1": r"\E[B", "kcuf1": r"\E[C", "kcub1": r"\E[D",
            "khome": r"\E[H", "kend": r"\E[F", "kpp": r"\E[5~", "knp": r"\E[6~",
            "kich1": r"\E[2~", "kdch1": r"\E[3~", "kbs": "^?", "kcbt": r"\E[Z",
            "kf1": r"\EOP", "kf2": r"\EOQ", "kf3": r"\EOR", "kf4": r"\EOS",
            "kf5": r"\E[15~", "kf6": r"\E[17~", "kf7": r"\E[18~", "kf8": r"\E[19~",
            "kf9": r"\E[20~", "kf10": r"\E[21~", "kf11": r"\E[23~", "kf12": r"\E[24~",
            "kUP5": r"\E[1;5A", "kUP": r"\E[1;2A", "kDC5": r"\E[3;5~",
        }
        self.assertEqual({name: caps.get(name) for name in expected}, expected, term)

    def test_terminal_type_of_the_pc_keys_and_as_chosen(self):
        for args, expected in ((["--keys=pc"], "ANSI"),
                               (["--keys=ansi", "--term-type=vt100"], "vt100")):
            with self.subTest(args=args):
                # Terminal types are told without regard to case; telnetd lowers it.
                self.assertEqual(self.telnetd_shell(*args)[0].lower(), expected.lower())
                self.quit_from_the_menu()
                self.terminal.close()

    def quit_from_the_menu(self):
        self.menu()
        self.terminal.send("q")
        self.see("Exiting ZQ5-Term.", "EXIT=0")

    def test_cursor_and_function_keys_reach_the_board_as_sequences(self):
        self.start("--keys=ansi", self.BOARD)
        self.see("READY")
        self.terminal.send("Up", "Left", "F1", "PPage", "Home", "F12", "DC")
        sent = b"\x1b[A\x1b[D\x1bOP\x1b[5~\x1b[H\x1b[24~\x1b[3~"
        wait_until(lambda: self.keys() == sent, "the sequences at the board")
        self.assertNotIn("EXIT=", self.screen(), "their Escape did not quit")

        # The menu switches back to the PC's keys, and stays open saying so:
        # the habitual Escape after it closes the menu, not the terminal.
        self.menu()
        self.assertIn("Keys for the board: ANSI", self.screen())
        self.terminal.send("k")
        self.see("Keys for the board: PC", MENU_END)
        self.close_menu()
        self.assertNotIn("EXIT=", self.screen())
        self.terminal.send("Up")
        wait_until(lambda: self.keys() == sent + b"\x00\x48", "Up as a PC sends it")
        # The PC's keys keep Escape for quitting; the menu sends one.
        self.menu()
        self.terminal.send("e")
        wait_until(lambda: self.keys() == sent + b"\x00\x48\x1b", "the menu's Escape")
        self.quit()  # a typed Escape still quits
        self.assertEqual(self.keys(), sent + b"\x00\x48\x1b")

    def test_escape_backspace_and_modified_keys_as_a_unix_board_reads_them(self):
        """What vi and a shell's line editor read: Escape itself, DEL for
        Backspace, xterm's modifier forms, ESC and the key for Alt; then q
        in the menu leaves, as the program's own Escape would."""
        self.start("--keys=ansi", self.BOARD)
        self.see("READY")
        self.terminal.send("Escape", "BSpace", "C-Up", "S-Up", "C-S-Right", "M-x", "BTab",
                           "C-a", "S-F1", "C-DC")
        sent = (b"\x1b\x7f\x1b[1;5A\x1b[1;2A\x1b[1;6C\x1bx\x1b[Z\x01\x1b[1;2P"
                b"\x1b[3;5~")
        wait_until(lambda: self.keys() == sent, "the keys at the board")
        self.assertNotIn("EXIT=", self.screen(), "Escape went to the board")
        self.quit_from_the_menu()
        self.assertEqual(self.keys(), sent)

    def test_backspace_as_chosen(self):
        self.start("--keys=ansi", "--backspace=bs", self.BOARD)
        self.see("READY")
        self.terminal.send("BSpace", "x")
        wait_until(lambda: self.keys() == b"\x08x", "^H at the board")
        self.quit_from_the_menu()


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
    })

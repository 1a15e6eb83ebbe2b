#!/usr/bin/env python3
"""End-to-end tests: the built zq5-term lends its line to the transfer
program while boards treat it badly: one that floods, one that is silent,
one that sends noise, one that sends for ever, one that keeps asking. The
terminal's memory stays flat, the user can stop the run, and the old library
stays when a run fails."""
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402
from e2e_support import TmuxTerminal, end_process, read_text, wait_until  # noqa: E402

BINARY = None
STOCK_LIBRARY = None
TRANSFER = None
DEMO_LIBRARY = None
BOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts", "lend_board.py")
ESCAPE = b"\x1b"
STOCK_DATE = time.mktime((1990, 10, 4, 12, 0, 0, 0, 0, -1))
MIB = 1024 * 1024

# Stands in for the transfer program: reads nothing until the test lets it
# go (a file GO in its directory), so that whatever the board sends waits.
HOLDING_TRANSFER = f"""#!{sys.executable}
import os, sys, time
open("STARTED", "w").close()
while not os.path.exists("GO"):
    time.sleep(0.01)
sys.exit(1)
"""


def make_executable(path: str, text: str) -> None:
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def memory_kib(pid: int, field: str) -> int:
    """VmRSS or VmHWM of a running process, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def figure(text: str) -> None:
    """A measured figure, for the one who reads the test's output."""
    print(f"  [{text}]", file=sys.stderr, flush=True)


class LendCase(unittest.TestCase):
    """A DOS directory with the stock library, and a board's log."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.dos = os.path.join(self.dir.name, "dos")
        os.mkdir(self.dos)
        self.log = os.path.join(self.dir.name, "board.log")
        open(self.log, "wb").close()
        self.library = os.path.join(self.dos, "ZQ5TERM.GFX")
        shutil.copyfile(STOCK_LIBRARY, self.library)
        os.utime(self.library, (STOCK_DATE, STOCK_DATE))
        with open(self.library, "rb") as f:
            self.stock = f.read()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name: str) -> str:
        return os.path.join(self.dos, name)

    def board_line(self, script: str, *args: str) -> str:
        words = " ".join([sys.executable, BOARD, self.log, script, *args])
        return f"--com1=exec:{words}"

    def board_log(self) -> bytes:
        with open(self.log, "rb") as log:
            return log.read()

    def start_headless(self, script: str, *args: str, speed: str = "2400"):
        return subprocess.Popen(
            [BINARY, "--headless", self.board_line(script, *args), f"--dir={self.dos}", speed, "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=self.dir.name)

    def start_run(self, script: str, *args: str):
        open(self.log, "wb").close()
        if not os.path.exists(self.path("ZQ5SCR.EXE")):
            shutil.copyfile(TRANSFER, self.path("ZQ5SCR.EXE"))
            os.chmod(self.path("ZQ5SCR.EXE"), 0o755)
        process = self.start_headless(script, *args)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        wait_until(lambda: b"\x01C" in self.board_log(), "the program's first request")
        return process

    def library_is_stock(self) -> bool:
        with open(self.library, "rb") as f:
            return f.read() == self.stock


class Flood(LendCase):
    def test_flood_during_the_run_is_held_back_not_stored(self):
        make_executable(self.path("ZQ5SCR.EXE"), HOLDING_TRANSFER)
        process = self.start_headless("flood", self.path("STARTED"))
        count_path = self.log + ".count"
        try:
            wait_until(lambda: os.path.exists(self.path("STARTED")), "the program's start")
            before_kib = memory_kib(process.pid, "VmRSS")
            # Until the board has been held back for a while, or has got
            # far more onto the line than anything should keep.
            progress = {"last": 0, "since": time.monotonic()}

            def held_back() -> bool:
                sent = int(read_text(count_path) or 0)
                if sent >= 512 * MIB or process.poll() is not None:
                    return True
                if sent != progress["last"]:
                    progress.update(last=sent, since=time.monotonic())
                return time.monotonic() - progress["since"] >= 0.5

            wait_until(held_back, "the board held back", timeout_s=120, interval_s=0.02)
            last = progress["last"]
            peak_kib = memory_kib(process.pid, "VmHWM")
            figure(f"flooded run: board got {last // 1024} KiB onto the line; zq5-term "
                   f"VmRSS {before_kib // 1024} MiB at the start, VmHWM {peak_kib // 1024} MiB")
            self.assertLess(last, 16 * MIB, "the board was never held back")
            self.assertLess(peak_kib - before_kib, 64 * 1024, "the terminal kept the flood")
        finally:
            open(self.path("GO"), "w").close()
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, out, err = end_process(process)
        self.assertEqual(code, 0, err)
        self.assertTrue(self.library_is_stock())


CAN_RUN = b"\x18" * 8  # what the transfer program sends as it is stopped
STOP_BOUND_S = 10  # "at once", generously, for a loaded machine
BOARDS = ("silent", "hostile", "endless")


class StopTheRun(LendCase):
    """The real transfer program on the line of a board that will not let it
    finish: Escape cancels the run and the terminal goes on; Ctrl-Break's
    signals end it and then the terminal."""

    def test_escape_cancels_the_run_and_the_terminal_goes_on(self):
        for script in BOARDS:
            with self.subTest(board=script):
                process = self.start_run(script)
                started = time.monotonic()
                process.stdin.write(ESCAPE)
                process.stdin.flush()
                wait_until(lambda: CAN_RUN in self.board_log(), "the program's cancel")
                figure(f"{script} board: Escape to the cancel at the board "
                       f"{time.monotonic() - started:.2f} s")
                self.assertLess(time.monotonic() - started, STOP_BOUND_S)
                process.stdin.write(b"k")
                process.stdin.flush()
                wait_until(lambda: self.board_log().endswith(b"k"),
                           "a key after the run, at the board")
                self.assertIsNone(process.poll(), "the Escape was used up by the cancel")
                process.stdin.write(ESCAPE)
                process.stdin.flush()
                code, out, err = end_process(process)
                self.assertEqual(code, 0, err)
                self.assertNotIn("Errorcode", out)
                self.assertIn("Exiting ZQ5-Term.", out)
                self.assertIn("zq5scr: ", err, "the program's reason, on standard error")
                self.assertTrue(self.library_is_stock())

    def test_break_signals_end_the_run_and_then_the_terminal(self):
        for script in BOARDS:
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(board=script, signal=sig.name):
                    process = self.start_run(script)
                    started = time.monotonic()
                    process.send_signal(sig)
                    code, out, err = end_process(process, STOP_BOUND_S)
                    figure(f"{script} board: {sig.name} to the end of zq5-term "
                           f"{time.monotonic() - started:.2f} s")
                    self.assertEqual(code, 255, err)
                    self.assertIn("^C", out)
                    self.assertIn(CAN_RUN, self.board_log(), "the program cancelled first")
                    self.assertTrue(self.library_is_stock())


class ZmodemDuringTheRun(LendCase):
    def test_a_zmodem_start_during_the_run_is_the_transfer_programs(self):
        # The terminal's own ZMODEM downloads stay out of the library
        # transfer's run: the header reaches the transfer program, no rz
        # starts, and no download directory is made.
        home = self.path("home")
        os.mkdir(home)
        os.environ["HOME"], saved = home, os.environ.get("HOME")
        try:
            process = self.start_run("zmodem")
        finally:
            if saved is None:
                del os.environ["HOME"]
            else:
                os.environ["HOME"] = saved
        wait_until(lambda: self.board_log().count(b"C") >= 2, "a request after the header")
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        wait_until(lambda: CAN_RUN in self.board_log(), "the program's cancel")
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, out, err = end_process(process)
        self.assertEqual(code, 0, err)
        self.assertNotIn("Download", err)
        self.assertNotIn("Receiving", err)
        self.assertFalse(os.path.exists(os.path.join(home, "Downloads")))
        self.assertTrue(self.library_is_stock())


class AskedAgain(LendCase):
    """A board that asks again after each failed run: the run after one that
    heard nothing gives up soon unless the far end speaks."""

    def test_queries_to_a_silent_board_do_not_each_take_a_full_wait(self):
        process = self.start_run("thrice")
        started = time.monotonic()
        wait_until(lambda: self.board_log().count(CAN_RUN) == 3, "the end of three runs", 120)
        took = time.monotonic() - started
        figure(f"three queries, then silence: the runs over after {took:.1f} s")
        self.assertLess(took, 60)
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, _, err = end_process(process)
        self.assertEqual(code, 0, err)
        self.assertTrue(self.library_is_stock())


class AnsweredTheThirdTime(LendCase):
    """The board of AskedAgain whose sender answers at last (a class of its
    own: each takes half a minute, and CTest runs them side by side)."""

    def test_sender_that_answers_the_third_query_gets_its_library_through(self):
        process = self.start_run("third", DEMO_LIBRARY)
        wait_until(lambda: not self.library_is_stock(), "the new library", 120)
        with open(DEMO_LIBRARY, "rb") as demo, open(self.library, "rb") as got:
            self.assertEqual(got.read(), demo.read())
        self.assertEqual(self.board_log().count(CAN_RUN), 2, "two runs gave up, the third did not")
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, _, err = end_process(process)
        self.assertEqual(code, 0, err)


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class OnTheDisplay(LendCase):
    """In a real terminal the PC screen stays drawn during the run, and the
    transfer shows over it: in a box on an 80x25 terminal, on the status
    line where there is a row under the screen."""

    def start_tmux(self, script: str, columns: int, rows: int):
        shutil.copyfile(TRANSFER, self.path("ZQ5SCR.EXE"))
        os.chmod(self.path("ZQ5SCR.EXE"), 0o755)
        files = {name: os.path.join(self.dir.name, name) for name in
                 ("before", "after", "after.part", "code", "pid", "run.sh")}
        self.files = files
        with open(files["run.sh"], "w") as run:
            run.write(f"stty -a > {files['before']}\n"
                      f"sh -c 'echo $$ > {files['pid']}; exec \"$0\" \"$@\"' "
                      f"{shlex.quote(BINARY)} {shlex.quote(self.board_line(script))} "
                      f"--dir={shlex.quote(self.dos)} 2400 1\n"
                      f"echo $? > {files['code']}\n"
                      f"stty -a > {files['after.part']}\n"
                      f"mv {files['after.part']} {files['after']}\n")
        self.terminal = TmuxTerminal("lend-test", columns, rows)
        self.addCleanup(self.terminal.close)
        self.terminal.send(f"sh {files['run.sh']}", "Enter")

    def screen(self) -> str:
        return self.terminal.screen()

    def end_code(self) -> int:
        code = wait_until(lambda: os.path.exists(self.files["after"]) and
                          read_text(self.files["code"]), "the program to end")
        with open(self.files["before"]) as before, open(self.files["after"]) as after:
            self.assertEqual(before.read(), after.read(), "the terminal's settings came back")
        return int(code)

    def test_box_shows_the_wait_and_the_last_words_over_the_pc_screen(self):
        self.start_tmux("silent", 80, 25)
        wait_until(lambda: "║ waiting for the sender" in self.screen(), "the box from the start")
        self.assertIn("ZQ5-Term v1.10", self.screen(), "the PC screen stays drawn")
        self.terminal.send("Escape")
        wait_until(lambda: "left as it was" in self.screen(), "the program's last words")
        self.assertIn("ZQ5-Term v1.10", self.screen())
        self.assertNotIn("Esc cancels", self.screen(), "the run is over")
        self.terminal.send("Escape")
        self.assertEqual(self.end_code(), 0)
        self.assertIn("Exiting ZQ5-Term.", self.screen())
        self.assertIn("zq5scr: ", self.screen(), "its messages, after the terminal is given back")
        self.assertTrue(self.library_is_stock())

    def test_status_line_shows_the_progress_and_a_break_ends_it(self):
        self.start_tmux("endless", 100, 30)
        row = lambda: self.screen().split("\n")[25]
        wait_until(lambda: "blocks" in row(), "the progress on the status line")
        self.assertRegex(row(), r"Picture library transfer: zq5scr: ZQ5TERM.GFX: \d+ bytes, \d+ blocks, "
                                r"\d+ retries, [0-9.]+ KB/s")
        self.assertIn("ZQ5-Term v1.10", self.screen(), "the PC screen stays drawn")
        started = time.monotonic()
        os.kill(int(read_text(self.files["pid"])), signal.SIGTERM)
        self.assertEqual(self.end_code(), 255)
        figure(f"on the display, SIGTERM to the end of zq5-term {time.monotonic() - started:.2f} s")
        self.assertIn("^C", self.screen())
        self.assertTrue(self.library_is_stock())


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
        "transfer": ("TRANSFER", "ZQ5SCR.EXE"),
        "demo-library": ("DEMO_LIBRARY", "tools/demo-host/ZQ5TERM.GFX"),
    })

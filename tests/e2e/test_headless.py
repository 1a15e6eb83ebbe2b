#!/usr/bin/env python3
"""End-to-end tests: the built zq5-term run headless, as a script would run
it, against scripted hosts on exec: lines."""
import os
import re
import shlex
import socket
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import end_process, read_text, running, wait_until  # noqa: E402
import e2e_support  # noqa: E402

BINARY = None
DEMO_HOST = None
STOCK_LIBRARY = None
HOSTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
ESCAPE = b"\x1b"
TIMEOUT_S = 20


class Session:
    """One run of zq5-term with a scripted host on COM1."""

    def __init__(self, script: str, args=("2400", "1"), extra=(), files=()):
        self.dir = tempfile.TemporaryDirectory()
        for path in files:
            shutil.copy2(path, self.dir.name)  # keeps its date: the stock library is known by it
        self.log = os.path.join(self.dir.name, "host.log")
        open(self.log, "wb").close()
        host = f"{sys.executable} {shlex.quote(os.path.join(HOSTS, 'scripted_host.py'))} " \
               f"{shlex.quote(self.log)} {script}"
        command = [BINARY, "--headless", f"--com1=exec:{host}", *extra, *args]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=self.dir.name)

    def received(self) -> bytes:
        with open(self.log, "rb") as log:
            return log.read()

    def wait_for_host(self, expected: bytes) -> bytes:
        def arrived():
            data = self.received()
            if expected in data:
                return data
            if self.process.poll() is not None:
                raise AssertionError(f"zq5-term ended before the host received {expected!r}; "
                                     f"it got {data!r}")
            return None
        try:
            return wait_until(arrived, f"{expected!r} at the host", TIMEOUT_S, interval_s=0.02)
        except AssertionError as error:
            raise AssertionError(f"{error}; the host got {self.received()!r}") from None

    def wait_drawn(self) -> None:
        """Waits until the terminal has drawn all the script sent (the host
        saw the answer to its cursor position request)."""
        wait_until(lambda: os.path.exists(self.log + ".drawn") or self.process.poll() is not None,
                   "the host's screen drawn", TIMEOUT_S)
        self.assertRunning()

    def assertRunning(self) -> None:
        if self.process.poll() is not None:
            raise AssertionError(f"zq5-term ended with {self.process.returncode}")

    def type(self, keys: bytes) -> None:
        self.process.stdin.write(keys)
        self.process.stdin.flush()

    def finish(self, keys: bytes = b""):
        """Types keys (keeping standard input open so that its end is not
        taken as a hang-up) and returns (exit code, stdout, stderr)."""
        if keys:
            self.type(keys)
        code, out, err = end_process(self.process, TIMEOUT_S)
        self.final_log = self.received()
        self.dir.cleanup()
        return code, out, err


def run(args, stdin=b""):
    result = subprocess.run([BINARY, *args], input=stdin, capture_output=True,
                            timeout=TIMEOUT_S)
    return result.returncode, result.stdout.decode("utf-8", "replace"), \
        result.stderr.decode("utf-8", "replace")


class HeadlessSession(unittest.TestCase):
    def test_keys_reach_the_host_as_codes_and_escape_ends(self):
        session = Session("greet")
        session.wait_drawn()
        # One read each: the next is typed once the last has reached the host.
        session.type(b"ab")
        session.wait_for_host(b"ab")
        session.type(b"\x1b[A")  # the Up arrow: 0 and scan code 0x48
        session.wait_for_host(b"ab\x00\x48")
        session.type(b"\x03")    # Ctrl-C is an ordinary key
        session.wait_for_host(b"ab\x00\x48\x03")
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        self.assertEqual(session.final_log, b"ab\x00\x48\x03", "Escape is never sent")
        self.assertIn("HELLO FROM HOST", out)
        self.assertIn("Exiting ZQ5-Term.", out)

    def test_cursor_position_report_reaches_the_host_whole(self):
        session = Session("report")
        data = session.wait_for_host(b"R")
        self.assertEqual(data, b"\x1b[5;12R")
        # Nothing to wait for: a program that took its own reply's Escape
        # for the user's would end within this time.
        time.sleep(0.3)
        self.assertIsNone(session.process.poll(), "the reply's Escape must not end the program")
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].rstrip(), "RED BLUE")
        self.assertTrue(lines[1].startswith("YELLOW ON BLUE"), out)
        self.assertIn("REPLY RECEIVED", out)
        self.assertIn("Exiting ZQ5-Term.", out)

    def test_text_after_bells_is_drawn_without_a_key(self):
        for args in (("2400", "1"), ("$FFFF", "1")):
            with self.subTest(speed=args[0]):
                session = Session("bells", args=args)
                session.wait_drawn()
                code, out, err = session.finish(ESCAPE)
                self.assertEqual(code, 0, err)
                lines = [line.rstrip() for line in out.splitlines()]
                self.assertIn("onetwothreefour", lines)
                self.assertIn("".join("%02d" % n for n in range(30)) + "END", lines)

    # What the UART is sending when the program ends still reaches the line,
    # at the slow speeds too, where a character takes milliseconds.
    def test_last_byte_reaches_the_host_when_the_program_ends_at_once(self):
        for speed in ("300", "2400"):
            with self.subTest(speed=speed, what="the library reply, with no transfer program"):
                session = Session("library_query", args=(speed, "1"), files=[STOCK_LIBRARY])
                code, out, err = session.finish()
                self.assertEqual(code, 0, err)
                self.assertIn("Errorcode = 2", out)
                self.assertEqual(session.final_log, b"\x01")
            with self.subTest(speed=speed, what="a key typed in the same read as Escape"):
                session = Session("report", args=(speed, "1"))
                reply = session.wait_for_host(b"R")  # the host is there and reading
                code, out, err = session.finish(b"k" + ESCAPE)
                self.assertEqual(code, 0, err)
                self.assertEqual(session.final_log, reply + b"k")

    def test_end_of_input_is_a_hang_up_once_the_board_has_answered(self):
        # The keys end at once; the board answers each after a pause, and
        # the line goes only once it has been quiet a while after the last.
        session = Session("answer")
        session.process.stdin.write(b"dA")
        session.process.stdin.close()
        code = session.process.wait(timeout=TIMEOUT_S)
        out = session.process.stdout.read().decode("utf-8", "replace")
        self.assertEqual(code, 255, "the end of the keys is a hang-up")
        self.assertEqual(session.received(), b"dA")
        lines = [line.rstrip() for line in out.splitlines()]
        self.assertIn("ANSWER TO d", lines)
        self.assertIn("ANSWER TO A", lines)
        self.assertLess(lines.index("ANSWER TO A"), lines.index("^C"), out)
        session.finish()

    def test_program_that_ends_by_itself_ends_the_process_with_the_keys_still_open(self):
        # Standard input stays open and silent: the process must not wait
        # for it once the program has ended.
        for script, files, said in (("no_handshake", (), "Exiting ZQ5-Term."),
                                    ("library_query", (STOCK_LIBRARY,), "Errorcode = 2")):
            with self.subTest(script=script):
                session = Session(script, files=files)
                code = session.process.wait(timeout=TIMEOUT_S)
                _, out, err = session.finish()
                self.assertEqual(code, 0, err)
                self.assertIn(said, out)

    def test_mistyped_speed_is_told_on_standard_error(self):
        # "9600O" reads as 0, and the lowest rate is set: nothing but a
        # status line, which a headless run has not, would show it.
        session = Session("greet", args=("9600O", "1"))
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        self.assertEqual(err.count("zq5-term: COM1: the program set 2 bps (divisor 57600), "
                                   "below 300 bps\n"), 1, err)

    def test_end_of_input_is_a_hang_up(self):
        session = Session("greet")
        session.wait_drawn()
        session.process.stdin.close()
        code = session.process.wait(timeout=TIMEOUT_S)
        out = session.process.stdout.read().decode("utf-8", "replace")
        self.assertEqual(code, 255)
        self.assertIn("^C", out)


IAC, DONT, DO, WONT, WILL, SB, SE, DM = 255, 254, 253, 252, 251, 250, 240, 242
TTYPE, COMPRESS2 = 24, 86


class TelnetPeer:
    """A telnet host on the loopback that plays host(socket) to the one
    terminal that calls, asks for the cursor position (the answer comes once
    the terminal has drawn everything before the question), then keeps the
    line open until it hangs up."""

    def __init__(self, host):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.drawn = threading.Event()
        self.thread = threading.Thread(target=self.serve, args=(host,), daemon=True)
        self.thread.start()

    def serve(self, host):
        connection, _ = self.listener.accept()
        with connection:
            host(connection)
            e2e_support.ask_cursor_report(connection, self.drawn, TIMEOUT_S)
        self.listener.close()


def send_urgent(connection, data: bytes):
    for byte in data:
        connection.send(bytes([byte]), socket.MSG_OOB)


class HostileTelnetHosts(unittest.TestCase):
    """Each host's text after its trick shows whole, and none of the trick."""

    def run_against(self, host) -> str:
        peer = TelnetPeer(host)
        process = subprocess.Popen([BINARY, "--headless", f"--com1=telnet:127.0.0.1:{peer.port}",
                                    "$FFFF", "1"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if not peer.drawn.wait(TIMEOUT_S):
            process.kill()
        out, err = process.communicate(ESCAPE, timeout=TIMEOUT_S)
        self.assertEqual(process.returncode, 0, err)
        return out.decode("utf-8", "replace")

    def test_data_mark_sent_urgent(self):
        def host(connection):
            connection.sendall(b"BEFORE" + bytes([IAC]))
            connection.send(bytes([DM]), socket.MSG_OOB)
            connection.sendall(b"AFTER\r\n")
        self.assertIn("BEFOREAFTER", self.run_against(host).splitlines())

    def test_urgent_data_at_every_byte(self):
        def host(connection):
            send_urgent(connection, b"EVERY" + bytes([IAC, DM]) + b" BYTE URGENT\r\n")
        self.assertIn("EVERY BYTE URGENT", [line.rstrip() for line in
                                             self.run_against(host).splitlines()])

    def test_compression_never_agreed_starts_nothing(self):
        def host(connection):
            connection.sendall(bytes([IAC, WILL, COMPRESS2, IAC, SB, COMPRESS2, IAC, SE]) +
                               b"PLAIN AFTER THE MARKER\r\n")
        self.assertIn("PLAIN AFTER THE MARKER", self.run_against(host))

    def test_overlong_subnegotiation_is_dropped_whole(self):
        def host(connection):
            connection.sendall(bytes([IAC, SB, TTYPE]) + b"x" * (200 * 1024) +
                               bytes([IAC, SE]) + b"AFTER THE LONG ONE\r\n")
        out = self.run_against(host)
        self.assertIn("AFTER THE LONG ONE", out)
        self.assertNotIn("xxxx", out)


def children(pid: int) -> list:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except OSError:
        return []


class CommandLines(unittest.TestCase):
    def test_command_that_never_reads_holds_up_nothing(self):
        session = Session("deaf", args=("$FFFF", "1"))
        host_ticks = lambda: [int(line) for line in session.received().split(b"\n") if line]
        wait_until(host_ticks, "the host's first lines")
        session.type(b"k" * 5000)  # far more than the line can hold
        typed_at = max(host_ticks())
        # The host sends a line every 20 ms for as long as the program
        # takes them: fifty more is a second of the program stuck on keys.
        wait_until(lambda: max(host_ticks()) >= typed_at + 50, "the host's lines after the keys")
        ticks = [line for line in session.received().split(b"\n") if line]
        sent_before_escape = int(ticks[-1])
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        shown = [int(n) for n in re.findall(r"TICK (\d+)", out)]
        self.assertTrue(shown, out)
        # The screen kept up with the host while the keys went nowhere.
        self.assertGreaterEqual(max(shown), sent_before_escape - 10)

    def test_command_and_what_it_started_end_with_the_terminal(self):
        with tempfile.TemporaryDirectory() as directory:
            pid_file = os.path.join(directory, "pid")
            # The shell waits for a sleep of its own, as a shell script does.
            command = f"sleep 100 & echo $! > {shlex.quote(pid_file)}; wait"
            process = subprocess.Popen([BINARY, "--headless", f"--com1=exec:{command}",
                                        "2400", "1"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            sleeper = int(wait_until(lambda: read_text(pid_file), "the command to start",
                                     TIMEOUT_S, interval_s=0.02))
            self.assertTrue(running(sleeper))
            _, err = process.communicate(ESCAPE, timeout=TIMEOUT_S)
            self.assertEqual(process.returncode, 0, err)
            wait_until(lambda: not running(sleeper), f"the sleep {sleeper} to end, not be left "
                       "running", TIMEOUT_S)


LETTER_WAIT_S = 32000 * 60e-6


class HostCodes(unittest.TestCase):
    def test_handshake_confirmed_late_passes(self):
        session = Session("slow_handshake")
        session.wait_drawn()
        self.assertIsNone(session.process.poll(), "a late confirmation is still in time")
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        self.assertIn("HANDSHAKE DONE", out)
        self.assertNotIn("Aborting!", out)

    def test_handshake_never_confirmed_fails_after_about_two_seconds(self):
        session = Session("no_handshake")
        session.wait_for_host(b"\x11")
        answered = time.monotonic()
        code = session.process.wait(timeout=TIMEOUT_S)
        waited = time.monotonic() - answered
        _, out, err = session.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("Error Initializing ZUZ-Uvud Program!", out)
        self.assertIn("Aborting!", out)
        self.assertIn("Exiting ZQ5-Term.", out)
        # 1.92 s from the wait's start, which is a little before the host
        # hears the 17: never shorter, however loaded the computer.
        self.assertGreater(waited, 1.85, "the wait ended before its 32000 slices")
        self.assertLess(waited, 20.0, "the wait is bounded at about two seconds")

    def test_pictures_drawn_from_the_stock_library_in_an_ansi_screen(self):
        session = Session("pictures", files=[STOCK_LIBRARY])
        session.wait_drawn()
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertNotIn("Aborting!", out)
        self.assertIn("All aboard!", lines[3] + lines[4] + lines[5] + lines[6] + lines[7]
                      + lines[8] + lines[9] + lines[10] + lines[11], out)
        self.assertEqual(lines[1][3], "╔", "picture A's double frame at row 2, column 4")
        self.assertTrue(any("Chat with the sysop" in line[49:] for line in lines), out)
        self.assertTrue(lines[19].startswith("AROUND THE PICTURES"), out)

    def test_flood_of_pictures_loses_nothing_and_escape_ends_it_at_once(self):
        # A board that sends as fast as the line goes while the terminal is
        # busiest, drawing a picture for every four bytes: each of the 1000
        # x's between them moves the cursor one place (a picture does not),
        # so the position it reports counts them. Then the flood goes on.
        session = Session("flood_pictures", args=("$FFFF", "1"), files=[STOCK_LIBRARY])
        report = re.search(rb"\x1b\[(\d+);(\d+)R", session.wait_for_host(b"R"))
        self.assertIsNotNone(report)
        self.assertEqual((int(report[1]), int(report[2])), (1000 // 80 + 1, 1000 % 80 + 1),
                         "every x arrived: 12 rows of 80 and 40 more")
        wait_until(lambda: os.path.exists(session.log + ".endless"), "the endless part",
                   TIMEOUT_S)
        escaped = time.monotonic()
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        self.assertLess(time.monotonic() - escaped, 5.0, "Escape waits for nothing the board sends")
        self.assertIn("Exiting ZQ5-Term.", out)

    def test_hang_up_between_a_picture_request_and_its_letter(self):
        session = Session("hang_up_in_pictures", files=[STOCK_LIBRARY])
        session.wait_for_host(b"\x11")
        wait_until(lambda: not any(map(running, children(session.process.pid))),
                   "the host to hang up")
        # The letter's wait (32000 polls of 60 us) is the program's own
        # time-out, from the request on, and nothing a headless run shows
        # marks its end: it is over twice its time after the hang-up.
        hung_up = time.monotonic()
        wait_until(lambda: time.monotonic() - hung_up >= 2 * LETTER_WAIT_S, "the letter's wait",
                   TIMEOUT_S)
        self.assertIsNone(session.process.poll(), "a dropped line leaves the terminal running")
        code, out, err = session.finish(ESCAPE)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertIn("All aboard!", out)
        self.assertEqual(lines[13][3], "╚", "picture A is drawn whole before the line drops")
        # Written where the cursor was, at the top: a picture does not move it.
        self.assertIn("NO CARRIER", out)
        self.assertIn("Exiting ZQ5-Term.", out)


class DemoBoard(unittest.TestCase):
    def test_demo_board_answers_and_hangs_up(self):
        # What the board says is kept beside the line as well, since a
        # headless run shows nothing until it ends: the key comes once the
        # board asks for it.
        said = tempfile.NamedTemporaryFile(prefix="zq5-board-")
        self.addCleanup(said.close)
        board = f"{shlex.quote(DEMO_HOST)} | tee {shlex.quote(said.name)}"
        command = [BINARY, "--headless", f"--com1=exec:{board}", "$FFFF", "1"]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        wait_until(lambda: b"Your choice:" in e2e_support.read_bytes(said.name),
                   "the board's menu", TIMEOUT_S)
        process.stdin.write(b"g")   # goodbye: the board hangs up
        process.stdin.flush()
        wait_until(lambda: not any(running(child) for child in children(process.pid)),
                   "the board to hang up")
        # Nothing to wait for: a terminal that ended with its line would do so by now.
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "a dropped line leaves the terminal running")
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code = process.wait(timeout=TIMEOUT_S)
        out = process.stdout.read().decode("utf-8", "replace")
        process.stdin.close()
        process.stdout.close()
        process.stderr.close()
        self.assertEqual(code, 0)
        # The board says goodbye; the line, as a modem would, says the rest.
        lines = [line.strip() for line in out.splitlines()]
        self.assertIn("Thanks for calling.", lines)
        self.assertIn("NO CARRIER", lines[lines.index("Thanks for calling."):])
        self.assertIn("Exiting ZQ5-Term.", out)


class CommandLine(unittest.TestCase):
    def test_no_arguments_show_usage_and_exit_zero(self):
        code, out, _ = run(["--headless"])
        self.assertEqual(code, 0)
        self.assertIn("Invalid Command Line!", out)
        self.assertIn("Usage  : ZQ5-TERM baudrate comport", out)
        self.assertIn("> ZQ5-Term v1.10 <", out)

    def test_port_that_is_not_a_number_fails_with_99(self):
        code, out, _ = run(["--headless", "2400", "x"])
        self.assertEqual(code, 99)
        self.assertIn("Com_Install Error: 1", out)

    def test_line_that_cannot_be_opened_gives_error_2_and_the_reason(self):
        code, out, err = run(["--headless", "--com2=/nonexistent/tty", "2400", "2"])
        self.assertEqual(code, 99)
        self.assertIn("Com_Install Error: 2", out)
        self.assertIn("/nonexistent/tty", err)
        self.assertIn("No such file or directory", err)

    def test_help_and_unknown_options(self):
        code, out, _ = run(["--help"])
        self.assertEqual(code, 0)
        self.assertIn("ZQ5-TERM baudrate comport", out)
        self.assertIn("--com", out)
        code, out, err = run(["--bogus", "2400", "1"])
        self.assertEqual(code, 2)
        self.assertIn("--bogus", err)


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "demo-host": ("DEMO_HOST", "tools/demo-host/zq5-demo-host"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
    })

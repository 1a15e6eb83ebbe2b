#!/usr/bin/env python3
"""End-to-end tests of zq5-term against hostile boards, callers and files:
a board that asks for a telnet option without end, a board that floods the
modem while the caller types, a capture whose reader stops, a FIFO played
as a file, a name server that never answers, and config files that are
not files. Each board is a small script of the test's own on the loopback."""
import fcntl
import os
import re
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

BINARY = SLOW_RESOLVER = None
TSAN = False
ESCAPE = b"\x1b"
wait_until = e2e_support.wait_until
IAC, DO = 255, 253
MIB = 1024 * 1024
PAGE = 4096
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's, in Python's module from 3.10


def pending(fd: int) -> int:
    """How many bytes wait to be read on fd."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def peak_memory_kib(pid: int) -> int:
    """The process's peak resident memory, from /proc."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def has_open(pid: int, path: str) -> bool:
    """Whether the process holds path open."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


class Board:
    """A board on a loopback port that runs serve(connection) for each of its
    callers (one by one), and is done after the last."""

    def __init__(self, serve, callers: int = 1):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.serve = serve
        self.callers = callers
        self.done = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for _ in range(self.callers):
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                try:
                    self.serve(connection)
                except OSError:
                    pass
        self.done.set()

    def close(self):
        self.listener.close()


def start(test, *arguments, **popen):
    process = subprocess.Popen([BINARY, "--headless", *arguments], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
    test.addCleanup(lambda: process.poll() is None and process.kill())
    return process


def modem_home(test, boards: dict) -> str:
    """A config home whose dialling directory names the boards."""
    home = tempfile.mkdtemp(prefix="zq5-hostile-")
    test.addCleanup(lambda: subprocess.run(["rm", "-rf", home]))
    os.makedirs(os.path.join(home, "zq5term"))
    with open(os.path.join(home, "zq5term", "phonebook"), "w") as book:
        for name, address in boards.items():
            book.write(f"{name} = {address}\n")
    return home


class HostileModemBoards(unittest.TestCase):
    def test_endless_telnet_asks_keep_the_modem_in_bounded_memory(self):
        total = 256 * MIB
        sent = [0]

        def flood(connection):
            chunk = bytes([IAC, DO, 0x63]) * (MIB // 3)
            while sent[0] < total:
                connection.sendall(chunk)  # and never reads the answers
                sent[0] += len(chunk)

        board = Board(flood)
        self.addCleanup(board.close)
        home = modem_home(self, {"board": f"telnet://127.0.0.1:{board.port}"})
        process = start(self, "--com1=modem", "--dial=board", "38400", "1",
                        env=dict(os.environ, XDG_CONFIG_HOME=home))
        wait_until(lambda: board.done.is_set() or process.poll() is not None,
                   "the board's whole flood taken", timeout_s=120)
        self.assertIsNone(process.poll(), "zq5-term ended during the flood")
        peak_mib = peak_memory_kib(process.pid) / 1024
        print(f"peak {peak_mib:.1f} MiB", file=sys.stderr)
        self.assertLess(peak_mib, 128, f"{peak_mib:.0f} MiB at the peak for "
                        f"{sent[0] // MIB} MiB of asks")
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, _, err = e2e_support.end_process(process)
        self.assertEqual(code, 0, err)

    def test_keys_and_a_hang_up_reach_a_board_that_floods_the_line(self):
        received = bytearray()
        lock = threading.Lock()

        def flood(connection):
            connection.setblocking(False)
            text = b"FLOOD OF TEXT FROM THE BOARD " * 1000
            while True:
                try:
                    connection.send(text)
                except BlockingIOError:
                    pass
                try:
                    data = connection.recv(4096)
                except BlockingIOError:
                    time.sleep(0.01)
                    continue
                if not data:
                    return  # the caller hung up
                with lock:
                    received.extend(data)

        def got(text: bytes) -> bool:
            with lock:
                return text in received

        board = Board(flood)
        self.addCleanup(board.close)
        home = modem_home(self, {"board": f"tcp://127.0.0.1:{board.port}"})
        capture = os.path.join(home, "capture")
        process = start(self, "--com1=modem", "--dial=board", f"--capture={capture}", "2400",
                        "1", env=dict(os.environ, XDG_CONFIG_HOME=home))
        # A key typed while the modem dials would give the dial up: the call
        # is up once the board's flood reaches the capture.
        wait_until(lambda: os.path.exists(capture) and os.path.getsize(capture) > 0,
                   "the call up")
        typed = time.monotonic()
        process.stdin.write(b"typed keys")
        process.stdin.flush()
        wait_until(lambda: got(b"typed keys"), "the keys at the board")
        print(f"keys to the board in {time.monotonic() - typed:.2f} s", file=sys.stderr)
        # +++ wants a second of the caller's silence before and after it.
        time.sleep(1.2)
        process.stdin.write(b"+++")
        process.stdin.flush()
        time.sleep(1.2)
        process.stdin.write(b"ATH\r")
        process.stdin.flush()
        wait_until(board.done.is_set, "the board hung up on")
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, _, err = e2e_support.end_process(process)
        self.assertEqual(code, 0, err)


STORM_HEADER = b"rz\r**\x18B00000000000000\r\x8a\x11"
ZRINIT = b"**\x18B01"
# The terminal's cancel after rz: eight CANs and eight backspaces, no more
# (rz's own has ten of each).
CANCELLED = re.compile(rb"(?<!\x18)\x18{8}\x08{8}(?!\x08)")
COMMAND_KEY = b"\x1d"  # Ctrl-]


class StormBoard:
    """A board that starts a ZMODEM send every half second, for ever, and
    keeps what the terminal sends."""

    def __init__(self, test):
        self.received = bytearray()
        self.headers = 0
        self.lock = threading.Lock()
        self.board = Board(self.storm, callers=2)  # the caller may call again
        test.addCleanup(self.board.close)

    def storm(self, connection):
        connection.settimeout(0.5)  # the board's own pace: a header each half second
        while True:
            connection.sendall(STORM_HEADER)
            with self.lock:
                self.headers += 1
            try:
                data = connection.recv(4096)
            except socket.timeout:
                continue
            if not data:
                return
            with self.lock:
                self.received.extend(data)

    def count(self, what, after: int = 0) -> int:
        """How often what (bytes or a pattern) came, from the after'th byte on."""
        with self.lock:
            received = bytes(self.received[after:])
        if isinstance(what, bytes):
            return received.count(what)
        return len(what.findall(received))

    def length(self) -> int:
        with self.lock:
            return len(self.received)

    def sent(self) -> int:
        with self.lock:
            return self.headers


@unittest.skipUnless(os.path.exists("/usr/bin/rz"), "needs lrzsz's rz")
class StormOfZmodemStarts(unittest.TestCase):
    def start_storm(self):
        storm = StormBoard(self)
        downloads = tempfile.mkdtemp(prefix="zq5-storm-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", downloads]))
        process = start(self, f"--com1=tcp:127.0.0.1:{storm.board.port}",
                        f"--downloads={downloads}", "115200", "1")
        return storm, process

    def key(self, process, keys: bytes):
        process.stdin.write(keys)
        process.stdin.flush()

    def cancel_rz(self, storm, process, cancels: int):
        """Waits for an rz that answered after the last cancel, and cancels it."""
        since = storm.length()
        wait_until(lambda: storm.count(ZRINIT, since) >= 1, f"rz number {cancels}")
        self.key(process, ESCAPE)
        wait_until(lambda: storm.count(CANCELLED) >= cancels, f"cancel number {cancels}")

    def test_two_cancels_within_a_minute_turn_the_automatic_downloads_off_for_the_call(self):
        storm, process = self.start_storm()
        for cancels in (1, 2):
            self.cancel_rz(storm, process, cancels)
        since, sent = storm.length(), storm.sent()
        wait_until(lambda: storm.sent() >= sent + 3, "three more headers")
        self.assertEqual(storm.count(ZRINIT, since), 0, "no third rz in this call")
        # Hang up and call again: the new call has automatic downloads.
        self.key(process, COMMAND_KEY + b"h")
        self.key(process, COMMAND_KEY + b"c")
        self.cancel_rz(storm, process, 3)
        self.key(process, ESCAPE)  # no rz left to cancel: the terminal quits
        code, _, err = e2e_support.end_process(process)
        self.assertEqual(code, 0, err)
        self.assertIn("automatic downloads are off for this call: two cancelled within a minute",
                      err)
        self.assertEqual(storm.count(CANCELLED), 3, "one rz in the new call")

    def test_the_command_key_during_a_download_opens_the_menu_after_it(self):
        storm, process = self.start_storm()
        wait_until(lambda: storm.count(ZRINIT) >= 1, "the first rz")
        self.key(process, COMMAND_KEY)
        self.key(process, ESCAPE)
        wait_until(lambda: storm.count(CANCELLED) >= 1, "the cancel")
        self.key(process, b"a")  # the menu's switch of the automatic downloads
        sent = storm.sent()
        wait_until(lambda: storm.sent() >= sent + 2, "two more headers")
        self.key(process, ESCAPE)  # the switch left the menu open: this closes it
        self.key(process, ESCAPE)
        code, screen, err = e2e_support.end_process(process)
        self.assertEqual(code, 0, err)
        self.assertIn("B00000000000000", screen, "the headers went to the program as text")
        self.assertEqual(storm.count(CANCELLED), 1, "no second rz")
        self.assertEqual(storm.count(COMMAND_KEY), 0, "the command key is never the board's")


class NameServerThatNeverAnswers(unittest.TestCase):
    """The modem dials a name whose lookup never ends: Escape and SIGTERM
    end the run all the same."""

    def test_quitting_never_waits_for_the_lookup(self):
        def escape(process):
            process.stdin.write(ESCAPE)
            process.stdin.flush()

        # SIGTERM is the program's Ctrl-Break, which ends it with 255.
        rows = [("Escape", escape, 0),
                ("SIGTERM", lambda process: process.send_signal(signal.SIGTERM), 255)]
        for name, end, exit_code in rows:
            with self.subTest(name):
                home = modem_home(self, {})
                mark = os.path.join(home, "looking-up")
                env = dict(os.environ, XDG_CONFIG_HOME=home, LD_PRELOAD=SLOW_RESOLVER,
                           ZQ5_SLOW_RESOLVER_MARK=mark,
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                           ":verify_asan_link_order=0")
                process = start(self, "--com1=modem", "--dial=board.slow.test", "2400", "1",
                                env=env)
                wait_until(lambda: os.path.exists(mark), "the lookup begun")
                asked = time.monotonic()
                end(process)
                code, _, err = e2e_support.end_process(process)
                print(f"{name} to the end: {time.monotonic() - asked:.2f} s", file=sys.stderr)
                self.assertEqual(code, exit_code, err)


class CaptureWhoseReaderStops(unittest.TestCase):
    def test_the_capture_is_dropped_and_escape_still_quits(self):
        work = tempfile.mkdtemp(prefix="zq5-capture-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", work]))
        fifo = os.path.join(work, "capture.fifo")
        os.mkfifo(fifo)
        # The reader opens, and never reads; its pipe is made small.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        fcntl.fcntl(reader, F_SETPIPE_SZ, PAGE)

        def talk(connection):
            connection.sendall(b"TEXT FROM THE BOARD\r\n" * 20000)
            while connection.recv(4096):
                pass

        board = Board(talk)
        self.addCleanup(board.close)
        process = start(self, f"--capture={fifo}", f"--com1=tcp:127.0.0.1:{board.port}",
                        "115200", "1")
        wait_until(lambda: pending(reader) >= PAGE, "the capture's pipe full")
        asked = time.monotonic()
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, _, err = e2e_support.end_process(process)
        print(f"Escape to the end: {time.monotonic() - asked:.2f} s", file=sys.stderr)
        self.assertEqual(code, 0, err)
        self.assertIn(f"capture stopped: {fifo}: its reader took nothing", err)


class FifoAsAFile(unittest.TestCase):
    """--com1=file:FIFO plays what the FIFO's writer sends, as a file, and
    SIGTERM ends the run while nobody writes."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zq5-fifo-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.work]))
        self.fifo = os.path.join(self.work, "art.fifo")
        os.mkfifo(self.fifo)

    def test_plays_what_the_writer_sends_and_ends(self):
        written = threading.Event()

        def writer():
            with open(self.fifo, "wb") as fifo:  # waits for zq5-term's one open
                fifo.write(b"\x1b[2JART FROM A FIFO\r\n")
            written.set()

        threading.Thread(target=writer, daemon=True).start()
        process = start(self, f"--com1=file:{self.fifo}", "$FFFF", "1")
        code, out, err = e2e_support.end_process(process)
        self.assertTrue(written.is_set(), "the writer never got its bytes through: " + err)
        self.assertIn("ART FROM A FIFO", out, err)

    def test_sigterm_ends_a_run_whose_fifo_has_no_writer(self):
        process = start(self, f"--com1=file:{self.fifo}", "$FFFF", "1")
        # The program is up once its line is open: the FIFO has its reader.
        wait_until(lambda: has_open(process.pid, self.fifo), "the FIFO open")
        process.send_signal(signal.SIGTERM)
        code, _, err = e2e_support.end_process(process)
        self.assertNotEqual(code, -signal.SIGKILL, err)


class ConfigFilesThatAreNotFiles(unittest.TestCase):
    """A config file that is a device, a FIFO, a directory or too large is
    refused with the reason and exit code 2, at once; a bad binary line is
    shown cut and escaped."""

    def run_with_config(self, make):
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(os.path.join(home, "zq5term"))
            make(os.path.join(home, "zq5term", "config"))
            process = start(self, "--com1=none", "$FFFF", "1",
                            env=dict(os.environ, XDG_CONFIG_HOME=home))
            return e2e_support.end_process(process)

    def test_refused_with_the_reason(self):
        def large_line(path):
            with open(path, "wb") as config:
                config.write(b"\x1b[2J" + b"x" * (10 * MIB) + b"\n")

        rows = [
            ("a link to /dev/zero", lambda path: os.symlink("/dev/zero", path), "a device"),
            ("a FIFO", os.mkfifo, "a FIFO"),
            ("a directory", os.mkdir, "a directory"),
            ("10 MB", large_line, "larger than"),
        ]
        for name, make, why in rows:
            with self.subTest(name):
                code, _, err = self.run_with_config(make)
                self.assertEqual(code, 2, err[:300])
                self.assertIn(why, err)
                self.assertLess(len(err), 400, "the message is not the file")

    def test_a_bad_binary_line_is_shown_cut_and_escaped(self):
        def binary(path):
            with open(path, "wb") as config:
                config.write(b"headless\n\x1b]0;PWNED\x07\r\x9b2J" + b"z" * 5000 + b"\n")

        code, _, err = self.run_with_config(binary)
        self.assertEqual(code, 2, err[:300])
        self.assertIn(":2: \"\\x1B]0;PWNED\\x07\\x0D\\x9B2Jzzz", err)
        self.assertNotIn("\x1b", err)
        self.assertIn("z...\" is not", err)


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term"),
                                 "slow-resolver": ("SLOW_RESOLVER",
                                                   "tests/e2e/libzq5_slow_resolver.so")},
                     {"tsan": "TSAN"})

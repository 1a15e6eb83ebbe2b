#!/usr/bin/env python3
"""End-to-end tests of the lines with real peers: a serial device (a socat
pseudo-terminal) taken alone and set to the speeds the program asks for,
a telnet peer and commands that hang up, and a command that is not there."""
import functools
import os
import resource
import select
import shlex
import shutil
import signal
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

BINARY = None
TSAN = False  # the binary is built with ThreadSanitizer
STOCK_LIBRARY = None
ESCAPE = b"\x1b"
TIMEOUT_S = 20
wait_until = functools.partial(e2e_support.wait_until, interval_s=0.02)
LOCK_DIR = "/run/lock"


class Term:
    """zq5-term headless on COM1, with standard input kept open (its end
    would be a hang-up) until finish()."""

    def __init__(self, line: str, args=("2400", "1"), extra=()):
        # No core file from the tests that kill it with a fatal signal.
        self.process = subprocess.Popen(
            [BINARY, "--headless", f"--com1={line}", *extra, *args], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def wait_for_lock(self, device: str) -> None:
        try:
            wait_until(lambda: self.process.pid in flock_holders(device) or
                       self.process.poll() is not None, "zq5-term's flock")
        finally:
            if self.process.poll() is not None:
                code, out, err = self.finish(b"")
                raise AssertionError(f"zq5-term ended ({code}): {err}{out}")

    def finish(self, keys: bytes = ESCAPE):
        try:
            if keys and self.process.poll() is None:
                self.process.stdin.write(keys)
                self.process.stdin.flush()
        except BaseException:
            self.process.kill()
            raise
        return e2e_support.end_process(self.process, TIMEOUT_S)


def flock_refused(path: str) -> bool:
    return subprocess.run(["flock", "-n", path, "true"]).returncode != 0


def flock_holders(path: str):
    """The processes that hold a flock() on path, from the kernel's table:
    looking there takes no lock, so it races with nobody."""
    info = os.stat(path)
    key = "%02x:%02x:%d" % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)
    holders = []
    with open("/proc/locks") as table:
        for line in table:
            fields = line.split()
            if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == key:
                holders.append(int(fields[4]))
    return holders


def screen_lines(out: str):
    return [line.rstrip() for line in out.splitlines()]


def line_index(lines, text: str) -> int:
    for index, line in enumerate(lines):
        if text in line:
            return index
    raise AssertionError(f"{text!r} is not on the screen: {lines!r}")


def open_far_end(link: str) -> int:
    """The far end of zq5-term's pseudo-terminal, raw."""
    wait_until(lambda: os.path.islink(link), "the pty's link")
    far = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(far)
    return far


def read_until_hang_up(far: int) -> bytes:
    """What arrives until zq5-term closes its side (the read fails then)."""
    heard = bytearray()

    def hung_up() -> bool:
        try:
            ready, _, _ = select.select([far], [], [], 0.1)
            data = os.read(far, 100) if ready else None
        except OSError:
            return True  # EIO: the other side has gone
        if data is None:
            return False
        heard.extend(data)
        return not data

    try:
        wait_until(hung_up, "zq5-term to close its side", TIMEOUT_S, interval_s=0)
    finally:
        os.close(far)
    return bytes(heard)


class SerialDevice(unittest.TestCase):
    """A pseudo-terminal pair from socat: zq5-term opens one end as its
    serial device."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.device = os.path.join(self.dir.name, "ttyTEST")
        far = os.path.join(self.dir.name, "far")
        self.socat = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={self.device}", f"pty,raw,echo=0,link={far}"],
            stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.device) and os.path.exists(far), "socat's ptys")
        # socat's ptys are /dev/pts/N: the lock file is LCK..pts_N, as
        # minicom and the lock library name it, so that they see ours.
        name = os.path.relpath(os.path.realpath(self.device), "/dev").replace("/", "_")
        self.lock_file = os.path.join(LOCK_DIR, "LCK.." + name)
        self.others = []

    def tearDown(self):
        for process in self.others:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        self.socat.terminate()
        self.socat.wait()
        if os.path.exists(self.lock_file):
            os.remove(self.lock_file)
        self.dir.cleanup()

    def lock_directory_writable(self) -> bool:
        return os.access(LOCK_DIR, os.W_OK)

    def test_device_held_with_flock_by_another_is_refused_with_its_holder(self):
        # Its own session, so that the sleep under it goes with it.
        holder = subprocess.Popen(["flock", self.device, "sleep", "60"], start_new_session=True,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.others.append(holder)
        wait_until(lambda: holder.pid in flock_holders(self.device), "the other program's flock")
        code, out, err = Term(self.device).finish(b"")
        self.assertEqual(code, 99)
        self.assertIn("Com_Install Error: 2", out)
        self.assertIn(f"COM1 ({self.device}): in use by process {holder.pid}", err)
        self.assertFalse(os.path.exists(self.lock_file), "a refused device leaves no lock file")

    def test_device_held_by_us_refuses_another_flock_until_we_exit(self):
        term = Term(self.device)
        term.wait_for_lock(self.device)
        self.assertTrue(flock_refused(self.device))
        if self.lock_directory_writable():
            with open(self.lock_file) as lock:
                self.assertEqual(int(lock.read()), term.process.pid)
        code, _, err = term.finish()
        self.assertEqual(code, 0, err)
        self.assertFalse(flock_refused(self.device), "the device is let go")
        self.assertFalse(os.path.exists(self.lock_file), "the lock file goes")

    def test_device_is_let_go_when_a_signal_ends_us(self):
        # A request to stop, and a signal that ends the process at once.
        ending = signal.SIGQUIT if TSAN else signal.SIGABRT
        for signal_number in (signal.SIGTERM, ending):
            with self.subTest(signal=signal_number.name):
                term = Term(self.device)
                term.wait_for_lock(self.device)
                term.process.send_signal(signal_number)
                term.finish(b"")
                self.assertFalse(flock_refused(self.device))
                self.assertFalse(os.path.exists(self.lock_file), "the lock file goes")

    def test_lock_files_of_others(self):
        if not self.lock_directory_writable():
            self.skipTest(f"{LOCK_DIR} is not writable here")
        dead = subprocess.Popen(["true"])
        dead.wait()
        cases = [
            ("garbage", b"garbage\n", f"locked ({self.lock_file} holds no process number)"),
            ("a live process", b"%10d\n" % os.getpid(), f"in use by process {os.getpid()}"),
            ("a dead process", b"%10d\n" % dead.pid, None),
        ]
        for what, text, reason in cases:
            with self.subTest(lock_file=what):
                with open(self.lock_file, "wb") as lock:
                    lock.write(text)
                term = Term(self.device)
                if reason is None:
                    term.wait_for_lock(self.device)
                code, out, err = term.finish(ESCAPE if reason is None else b"")
                if reason is None:
                    self.assertEqual(code, 0, err)
                    self.assertFalse(os.path.exists(self.lock_file), "taken over, then removed")
                else:
                    self.assertEqual(code, 99)
                    self.assertIn("Com_Install Error: 2", out)
                    self.assertIn(f"COM1 ({self.device}): {reason}", err)
                    with open(self.lock_file, "rb") as lock:
                        self.assertEqual(lock.read(), text, "another's lock file stays")
                if os.path.exists(self.lock_file):
                    os.remove(self.lock_file)

    def test_speeds_below_the_slowest_read_back_as_50(self):
        for speed in ("0", "1", "2"):
            with self.subTest(speed=speed):
                term = Term(self.device, args=(speed, "1"))
                try:
                    read_back = wait_until(lambda: self.stty_speed() == "50" and "50",
                                           "the speed to be set")
                finally:
                    code, _, err = term.finish()
                self.assertEqual(read_back, "50")
                self.assertEqual(code, 0, err)

    def stty_speed(self) -> str:
        result = subprocess.run(["stty", "-F", self.device, "speed"], capture_output=True,
                                text=True)
        return result.stdout.strip()


class FarEnd:
    """A far end that says its last words and hangs up: line is what COM1
    is given; hang_up() runs once the words are on the screen."""

    def __init__(self, line: str, hang_up=lambda: None, cleanup=lambda: None):
        self.line, self.hang_up, self.cleanup = line, hang_up, cleanup


def telnet_peer_that_closes(work: str, words: bytes) -> FarEnd:
    listener = socket.create_server(("127.0.0.1", 0))

    def board():
        peer, _ = listener.accept()
        peer.sendall(b"\x1b[1;33mWELCOME TO THE TEST BOARD\x1b[0m\r\n" + words)
        peer.close()

    thread = threading.Thread(target=board)
    thread.start()

    def cleanup():
        listener.close()
        thread.join(timeout=TIMEOUT_S)

    return FarEnd(f"telnet:127.0.0.1:{listener.getsockname()[1]}", cleanup=cleanup)


def pty_program_that_hangs_up(work: str, words: bytes) -> FarEnd:
    link = os.path.join(work, "bbs")
    far = []

    def say():
        far.append(open_far_end(link))
        os.write(far[0], words)

    # The far program comes once the terminal has made its pty, and goes
    # once its words are on the screen: the kernel drops what is unread.
    threading.Thread(target=say, daemon=True).start()
    return FarEnd(f"pty:{link}", hang_up=lambda: os.close(far[0]))


def command_that_prints_and_exits(work: str, words: bytes) -> FarEnd:
    return FarEnd("exec:printf " + shlex.quote(words.decode().replace("\r\n", "\\r\\n")))


def command_that_does_not_exist(work: str, words: bytes) -> FarEnd:
    return FarEnd("exec:no-such-board-zq5 --call")


class CarrierLoss(unittest.TestCase):
    """Each way a line drops, in a real terminal: the board's last words,
    then NO CARRIER beneath them, and the terminal runs on until Escape.
    The screen shows each step, so each is waited for."""

    CASES = [
        # (far end, its last words, keys typed after the carrier has gone,
        #  what the terminal tells on standard error when it ends)
        (telnet_peer_that_closes, "GOODBYE", "", []),
        (pty_program_that_hangs_up, "PTY BOARD SAYS BYE", "", []),
        (command_that_prints_and_exits, "LAST WORDS FROM THE BOARD",
         "keys after the carrier has gone", ["exited with status 0"]),
        (command_that_does_not_exist, "", "",
         ["COM1 (exec:no-such-board-zq5 --call): exited with status 127",
          "no-such-board-zq5: not found"]),
    ]

    def test_each_line_that_drops(self):
        if not shutil.which("tmux"):
            self.skipTest("no tmux")
        for make_far_end, words, keys, told in self.CASES:
            with self.subTest(far_end=make_far_end.__name__), \
                    tempfile.TemporaryDirectory() as work:
                far_end = make_far_end(work, (words + "\r\n").encode())
                try:
                    self.call_that_drops(work, far_end, words, keys, told)
                finally:
                    far_end.cleanup()

    def call_that_drops(self, work: str, far_end: FarEnd, words: str, keys: str, told: list):
        code_file, err_file = os.path.join(work, "code"), os.path.join(work, "err")
        command = (f"{shlex.quote(BINARY)} --com1={shlex.quote(far_end.line)} 2400 1 "
                   f"2>{shlex.quote(err_file)}; echo $? >{shlex.quote(code_file)}; sleep 600")
        terminal = e2e_support.TmuxTerminal(
            "carrier", 90, 30, f"env LANG=C.UTF-8 TERM=xterm-256color sh -c {shlex.quote(command)}")
        self.addCleanup(terminal.close)

        def pc_screen():  # the PC's rows, without the status line
            return screen_lines(terminal.screen())[:-1]

        if words:
            wait_until(lambda: any(words in line for line in pc_screen()), "the board's words")
        far_end.hang_up()

        def told_after_the_words():
            lines = pc_screen()
            if not any("NO CARRIER" in line for line in lines):
                return False
            return not words or line_index(lines, words) < line_index(lines, "NO CARRIER")

        wait_until(told_after_the_words, "NO CARRIER after the board's words")
        self.assertFalse(os.path.exists(code_file), "a dropped line leaves the terminal running")
        if keys:
            terminal.type(keys)
        terminal.send("Escape")
        code = wait_until(lambda: e2e_support.read_text(code_file), "zq5-term to end")
        err = e2e_support.read_text(err_file)
        self.assertEqual(code, "0", err)
        for text in told:
            self.assertIn(text, err)

    def test_pty_line_that_a_far_program_calls_again(self):
        """picocom opens the pty, says its line and closes it, twice, as a
        user closes and reopens it: each close is a dropped carrier, and
        each new open brings it back, on the status line as on the line."""
        if not shutil.which("tmux"):
            self.skipTest("no tmux")
        picocom = shutil.which("picocom")
        terminal = None

        def screen():
            return terminal.screen()

        def status():
            return screen().rstrip("\n").split("\n")[-1]

        def call(text: str):
            if picocom:
                subprocess.run([picocom, "-q", "-b", "2400", "-t", text + "\r\n", "-X", link],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               check=True, timeout=TIMEOUT_S)
            else:
                far = open_far_end(link)
                os.write(far, (text + "\r\n").encode())
                os.close(far)

        with tempfile.TemporaryDirectory() as work:
            link = os.path.join(work, "bbs")
            command = f"{shlex.quote(BINARY)} --com1=pty:{shlex.quote(link)} 2400 1; sleep 600"
            terminal = e2e_support.TmuxTerminal(
                "lines", 90, 30, f"env LANG=C.UTF-8 TERM=xterm-256color sh -c {shlex.quote(command)}")
            try:
                wait_until(lambda: os.path.islink(link), "the pty's link")
                call("FIRST CALL")
                wait_until(lambda: "NO CARRIER" in status(), "the first hang-up")
                call("SECOND CALL")
                wait_until(lambda: "SECOND CALL" in screen(), "the second call")
                far = open_far_end(link)
                wait_until(lambda: "online" in status(), "the carrier back for the third")
                terminal.send("k")
                self.assertEqual(os.read(far, 1), b"k")
                os.close(far)
                wait_until(lambda: "NO CARRIER" in status(), "the third hang-up")

                # The status line says so at once; the modem's words come
                # over the line at 2400 bits/s, a character at a time.
                def told_after_each_call() -> bool:
                    lines = screen_lines(screen())
                    first = line_index(lines, "FIRST CALL")
                    second = line_index(lines, "SECOND CALL")
                    return ("NO CARRIER" in lines[first + 1:second]
                            and "NO CARRIER" in lines[second + 1:])

                wait_until(told_after_each_call, "NO CARRIER after each call")
            finally:
                terminal.close()

    # What the UART is sending when the program ends still reaches the far
    # end of the pseudo-terminal, at the slow speeds too.
    def test_last_byte_reaches_a_pty_when_the_program_ends_at_once(self):
        for speed in ("300", "2400"):
            with self.subTest(speed=speed, what="the library reply, with no transfer program"), \
                    tempfile.TemporaryDirectory() as work:
                library = os.path.join(work, "ZQ5TERM.GFX")
                shutil.copy2(STOCK_LIBRARY, library)  # keeps its date: the stock library
                link = os.path.join(work, "bbs")
                term = Term(f"pty:{link}", args=(speed, "1"), extra=(f"--dir={work}",))
                far = open_far_end(link)
                os.write(far, b"\x12")
                heard = read_until_hang_up(far)
                code, out, err = term.finish(b"")
                self.assertEqual(code, 0, err)
                self.assertIn("Errorcode = 2", out)
                self.assertEqual(heard, b"\x01", err)
            with self.subTest(speed=speed, what="a key typed in the same read as Escape"), \
                    tempfile.TemporaryDirectory() as work:
                link = os.path.join(work, "bbs")
                term = Term(f"pty:{link}", args=(speed, "1"))
                far = open_far_end(link)
                term.process.stdin.write(b"k" + ESCAPE)
                term.process.stdin.flush()
                heard = read_until_hang_up(far)
                code, out, err = term.finish(b"")
                self.assertEqual(code, 0, err)
                self.assertEqual(heard, b"k")


class PtyBoard:
    """A board on zq5-term's pseudo-terminal: the test is its far program."""

    def __init__(self, work: str):
        self.link = os.path.join(work, "bbs")
        self.line = f"pty:{self.link}"
        self.far = None

    def connect(self):
        self.far = open_far_end(self.link)

    def send(self, data: bytes):
        os.write(self.far, data)

    def read(self) -> bytes:
        ready, _, _ = select.select([self.far], [], [], 0.05)
        return os.read(self.far, 4096) if ready else b""

    def close(self):
        if self.far is not None:
            os.close(self.far)


class TcpBoard:
    """A board behind a loopback listener: the test is the board."""

    def __init__(self, work: str):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.line = f"tcp:127.0.0.1:{self.listener.getsockname()[1]}"
        self.peer = None

    def connect(self):
        self.listener.settimeout(TIMEOUT_S)
        self.peer, _ = self.listener.accept()

    def send(self, data: bytes):
        self.peer.sendall(data)

    def read(self) -> bytes:
        ready, _, _ = select.select([self.peer], [], [], 0.05)
        return self.peer.recv(4096) if ready else b""

    def close(self):
        if self.peer is not None:
            self.peer.close()
        self.listener.close()


class Conversation(unittest.TestCase):
    """A line the program's own wait reads: a stream at the line's pace
    arrives whole and in order, and after it, with nothing else going on,
    each key reaches the board and each answer the screen: the wait that
    has nothing to do watches the line."""

    def test_stream_then_keys_and_answers(self):
        for board_kind in (PtyBoard, TcpBoard):
            with self.subTest(line=board_kind.__name__), tempfile.TemporaryDirectory() as work:
                board = board_kind(work)
                capture = os.path.join(work, "capture.txt")
                term = Term(board.line, args=("$FFFF", "1"), extra=(f"--capture={capture}",))
                try:
                    board.connect()
                    stream = b"".join(b"line %05d of the stream\r\n" % n for n in range(800))
                    board.send(stream)

                    def captured() -> bytes:
                        with open(capture, "rb") as f:
                            return f.read()

                    wait_until(lambda: os.path.exists(capture) and stream in captured(),
                               "the whole stream, in order")
                    heard = bytearray()
                    for key in b"abcde":
                        term.process.stdin.write(bytes([key]))
                        term.process.stdin.flush()
                        wait_until(lambda: heard.extend(board.read()) or bytes([key]) in heard,
                                   f"the key {chr(key)} at the board", interval_s=0)
                        answer = b"[answer to %c]" % key
                        board.send(answer)
                        wait_until(lambda: answer in captured(), f"the answer to {chr(key)}")
                    self.assertEqual(bytes(heard), b"abcde")
                    self.assertTrue(captured().endswith(b"[answer to e]"))
                    code, _, err = term.finish()
                    self.assertEqual(code, 0, err)
                finally:
                    if term.process.poll() is None:
                        term.process.kill()
                    board.close()


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
    }, flags={"tsan": "TSAN"})

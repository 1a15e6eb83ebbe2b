"""The demo board: its protocol as a caller's terminal sees it, on standard
input and output and over its telnet server, and its XMODEM-1K sender
against lrzsz's rx, Python's xmodem module and zq5scr as receivers."""
import os
import re
import select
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

HOST = None
LIBRARY = None
ZQ5SCR = None
TERM = None
STOCK = None
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer",
                    "py_xmodem_peer.py")
TIMEOUT_S = 30
PAD = 0x1A
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


class Caller:
    """The terminal's end of a line to the board: bytes in and out, with
    the board's standard input and output or a telnet connection."""

    def __init__(self, test, telnet=False):
        self.telnet = telnet
        self.seen = b""
        self.commands = []  # telnet commands the board sent, as (verb, option)
        if telnet:
            self.server = subprocess.Popen([HOST, "--listen", "0", "--once"],
                                           stderr=subprocess.PIPE)
            line = self.server.stderr.readline().decode()
            port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
            self.sock.settimeout(None)  # plain blocking reads for the relay
            self.in_fd = self.out_fd = self.sock.fileno()
            self.process = self.server
        else:
            self.process = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.in_fd = self.process.stdout.fileno()
            self.out_fd = self.process.stdin.fileno()
        self.state = "data"
        test.addCleanup(self.close)

    def close(self):
        if self.telnet:
            self.sock.close()
            self.server.stderr.close()
        else:
            for stream in (self.process.stdin, self.process.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
        try:
            self.process.wait(timeout=TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def send(self, data):
        if self.telnet:
            data = data.replace(bytes([IAC]), bytes([IAC, IAC]))
        os.write(self.out_fd, data)

    def send_raw(self, data):
        os.write(self.out_fd, data)

    def decode(self, byte):
        """One byte from the line through telnet decoding; the data byte or None."""
        if not self.telnet:
            return byte
        if self.state == "data":
            if byte == IAC:
                self.state = "command"
                return None
            return byte
        if self.state == "command":
            if byte == IAC:
                self.state = "data"
                return IAC
            if WILL <= byte <= DONT:
                self.verb = byte
                self.state = "option"
            elif byte == SB:
                self.state = "sub"
            else:
                self.state = "data"
            return None
        if self.state == "option":
            self.commands.append((self.verb, byte))
            self.state = "data"
            return None
        if self.state == "sub" and byte == IAC:
            self.state = "subiac"
        elif self.state == "subiac":
            self.state = "data" if byte == SE else "sub"
        return None

    def read_until(self, expected, timeout=TIMEOUT_S):
        """Reads byte by byte, so nothing past the expected bytes is taken
        from the line; returns what came, expected included."""
        start = len(self.seen)
        deadline = time.monotonic() + timeout
        while not self.seen.endswith(expected):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.in_fd], [], [], max(left, 0))
            if not ready:
                raise AssertionError(f"no {expected!r} from the board; saw {self.seen[-200:]!r}")
            chunk = os.read(self.in_fd, 1)
            if not chunk:
                raise AssertionError(f"the board hung up before {expected!r}")
            byte = self.decode(chunk[0])
            if byte is not None:
                self.seen += bytes([byte])
        return self.seen[start:]

    def handshake(self, library_reply):
        self.read_until(b"\x10")
        self.send(b"\x11")
        self.read_until(b"\x10")
        self.read_until(b"\x12")
        self.send(bytes([library_reply]))

    def menu(self):
        self.read_until(b"Your choice: \x1b[0;37;40m")


def library():
    with open(LIBRARY, "rb") as f:
        return f.read()


class TelnetRelay:
    """Decodes telnet between the board's socket and a receiver's pipes.
    It reads the socket until the board hangs up, so what the board sends
    after the transfer is not seen by the test."""

    def __init__(self, caller, receiver_in, receiver_out):
        self.caller = caller
        self.threads = [threading.Thread(target=self.down, args=(receiver_in,), daemon=True),
                        threading.Thread(target=self.up, args=(receiver_out,), daemon=True)]
        for thread in self.threads:
            thread.start()

    def down(self, sink):
        try:
            while True:
                data = os.read(self.caller.in_fd, 65536)
                if not data:
                    break
                out = bytes(b for b in (self.caller.decode(x) for x in data) if b is not None)
                os.write(sink, out)
        except OSError:
            pass
        os.close(sink)

    def up(self, source):
        while True:
            data = os.read(source, 65536)
            if not data:
                break
            self.caller.send(data)
        os.close(source)

    def join(self):
        self.threads[1].join(timeout=TIMEOUT_S)


def receive_with(caller, command, cwd):
    """Runs a receiver on the caller's line until it exits; its exit code."""
    if not caller.telnet:
        receiver = subprocess.Popen(command, stdin=caller.in_fd, stdout=caller.out_fd,
                                    stderr=subprocess.PIPE, cwd=cwd)
        err = receiver.stderr.read()
        return receiver.wait(timeout=TIMEOUT_S), err
    down_r, down_w = os.pipe()
    up_r, up_w = os.pipe()
    receiver = subprocess.Popen(command, stdin=down_r, stdout=up_w, stderr=subprocess.PIPE,
                                cwd=cwd)
    os.close(down_r)
    os.close(up_w)
    relay = TelnetRelay(caller, down_w, up_r)
    err = receiver.stderr.read()
    code = receiver.wait(timeout=TIMEOUT_S)
    relay.join()
    return code, err


class Sender(unittest.TestCase):
    """The board's library reaches each receiver whole."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zq5-demo-")
        self.addCleanup(shutil.rmtree, self.dir)

    def received(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def assert_padded_library(self, got):
        data = library()
        self.assertEqual(got[:len(data)], data)
        self.assertEqual(set(got[len(data):]) - {PAD}, set())

    def test_receivers(self):
        receivers = [
            ("rx", ["rx", "-q", "-c", "got.gfx"]),
            ("python-crc", [sys.executable, PEER, "recv", "got.gfx"]),
            ("python-checksum", [sys.executable, PEER, "recv", "got.gfx", "--checksum"]),
        ]
        for telnet in (False, True):
            for name, command in receivers:
                with self.subTest(receiver=name, telnet=telnet):
                    caller = Caller(self, telnet)
                    caller.handshake(1)
                    code, err = receive_with(caller, command, self.dir)
                    self.assertEqual(code, 0, err)
                    self.assert_padded_library(self.received("got.gfx"))
                    if not telnet:  # the telnet relay keeps what follows
                        caller.read_until(b"The board's pictures are yours now.")
                        caller.menu()

    def test_zq5scr_replaces_the_library_with_the_boards(self):
        for telnet in (False, True):
            with self.subTest(telnet=telnet):
                with open(os.path.join(self.dir, "ZQ5TERM.GFX"), "wb") as f:
                    f.write(b"old")
                caller = Caller(self, telnet)
                caller.handshake(1)
                code, err = receive_with(caller, [ZQ5SCR, "PORT", "1", "RX", "-C", "ZQ5TERM.GFX"],
                                         self.dir)
                self.assertEqual(code, 0, err)
                self.assertEqual(self.received("ZQ5TERM.GFX"), library())
                if not telnet:
                    caller.read_until(b"The board's pictures are yours now.")

    def test_a_receiver_that_cancels(self):
        caller = Caller(self)
        caller.handshake(1)
        caller.send(b"C")
        caller.read_until(b"\x02\x01\xfe")  # the first block begins
        caller.send(b"\x18\x18")
        caller.read_until(b"The pictures did not arrive: cancelled by the other side.")
        caller.menu()
        caller.send(b"g")
        caller.read_until(b"Thanks for calling.")


class Protocol(unittest.TestCase):
    def test_reply_2_sends_nothing(self):
        caller = Caller(self)
        caller.handshake(2)
        self.assertIn(b"Your pictures are the board's already.", caller.read_until(b"choice: "))

    def test_a_caller_that_does_not_answer_the_handshake(self):
        # Its first byte is taken as a key: here the goodbye.
        caller = Caller(self)
        caller.read_until(b"\x10")
        caller.send(b"g")
        out = caller.read_until(b"Thanks for calling.")
        self.assertIn(b"No ZQ5-Term answered: pictures are off.", out)
        self.assertNotIn(b"\x12", out)

    def test_menu_keys(self):
        # (name, keys, what the board sends, the keys that lead back to the menu)
        cases = [
            ("draw", b"dc", b"\x0c\x11\x14C", b" "),
            ("slide show", b"s", b"\x0c\x11\x14A", b"     "),
            ("clear", b"l", b"\x0cThe screen was cleared by the board's code 12.", b" "),
            ("ansi", b"a", b"\x1b[0;1;5;33;41m\x1b[12;3H This line blinks ", b" "),
            ("extended key", b"\x00\x48", b"You pressed Up.", b" "),
        ]
        caller = Caller(self)
        caller.handshake(2)
        for name, keys, expected, leave in cases:
            with self.subTest(key=name):
                caller.menu()
                caller.send(keys)
                caller.read_until(expected)
                caller.send(leave)

    def test_an_extended_key_that_ends_a_page_is_taken_whole(self):
        # Ctrl-Left is 0 and scan code 115, an "s": it must not reach the
        # menu and start the slide show.
        ctrl_left = b"\x00\x73"
        cases = [
            ("picture", b"dc", b"Picture C. Press a key.", ctrl_left),
            ("slide show", b"s" + ctrl_left * 4, b"Slide E: a key for the next one.", ctrl_left),
            ("ansi", b"a", b"Colours, blink and boxes. Press a key.", ctrl_left),
            ("named key", b"\x00\x48", b"You pressed Up. Press a key.", ctrl_left),
        ]
        caller = Caller(self)
        caller.handshake(2)
        for name, keys, prompt, leave in cases:
            with self.subTest(page=name):
                caller.menu()
                caller.send(keys)
                caller.read_until(prompt)
                caller.send(leave)
        caller.menu()
        caller.send(b"g")
        self.assertNotIn(b"Slide B", caller.read_until(b"Thanks for calling."))

    def test_menu_comes_back_on_a_cleared_screen_after_a_page(self):
        # The menu drawn into the rest of picture E cut it in two.
        caller = Caller(self)
        caller.handshake(2)
        for keys, prompt in ((b"de", b"Picture E. Press a key."),
                             (b"s" + b" " * 4, b"Slide E: a key for the next one.")):
            with self.subTest(keys=keys):
                caller.menu()
                caller.send(keys)
                caller.read_until(prompt)
                caller.send(b" ")
                back = caller.read_until(b"Your choice: ")
                self.assertTrue(back.startswith(b"\x1b[0;37;40m\x1b[0m\x1b[2J"), back[:40])
                self.assertIn(b"Welcome to the ZQ5 demonstration BBS", back)

    def test_cursor_position_report(self):
        caller = Caller(self)
        caller.handshake(2)
        caller.menu()
        caller.send(b"p")
        caller.read_until(b"\x1b[6n")
        caller.send(b"\x1b[13;45R")
        caller.read_until(b"It answered ESC[13;45R")

    def test_chat_echoes_keys_and_names_extended_keys(self):
        caller = Caller(self)
        caller.handshake(2)
        caller.menu()
        caller.send(b"c")
        caller.read_until(b"Enter on an empty line leaves.")
        caller.send(b"hi\x00\x3b\x00\x10\x00\x55")
        caller.read_until(b"hi")
        caller.read_until(b"<F1>")
        caller.read_until(b"<Alt-Q>")
        caller.read_until(b"<Shift-F2>")
        caller.send(b"\r")
        caller.read_until(b"\r\n  ")
        caller.send(b"\r")
        caller.menu()

    def test_chat_counts_an_extended_key_as_typing(self):
        caller = Caller(self)
        caller.handshake(2)
        caller.menu()
        caller.send(b"c")
        caller.read_until(b"Enter on an empty line leaves.\r\n  \x1b[0;37;40m")
        # A line of one key's name: Enter starts a new line, not the menu.
        caller.send(b"\x00\x4b\r")
        caller.read_until(b"<Left>\x1b[0;37;40m\r\n  ")
        # Backspace rubs out a name whole, and then the line is empty.
        caller.send(b"\x00\x73\x08\r")
        caller.read_until(b"<Ctrl-Left>\x1b[0;37;40m" + b"\b \b" * len(b"<Ctrl-Left>"))
        caller.menu()


class Telnet(unittest.TestCase):
    def test_negotiation_settles_and_iac_is_a_data_byte(self):
        caller = Caller(self, telnet=True)
        caller.read_until(b"\x10")
        offered = list(caller.commands)
        self.assertIn((WILL, 0), offered)
        self.assertIn((WILL, 1), offered)
        self.assertIn((DO, 0), offered)
        # Answers to what the board asked for draw no answer again; an
        # option it does not know is refused once.
        caller.send_raw(bytes([IAC, DO, 0, IAC, DO, 1, IAC, WILL, 0, IAC, WILL, 24]))
        caller.send(b"\x11")
        caller.read_until(b"\x10")
        caller.read_until(b"\x12")
        self.assertEqual(caller.commands[len(offered):], [(DONT, 24)])
        # A subnegotiation is skipped, and IAC IAC is the byte 255.
        caller.send_raw(bytes([IAC, SB, 31, 0, 80, 0, 25, IAC, SE]))
        caller.send(b"\x02")
        caller.menu()
        caller.send(b"c")
        caller.read_until(b"Enter on an empty line leaves.")
        caller.send(b"\xff!")
        caller.read_until(b"\xff!")


class Story(unittest.TestCase):
    """zq5-term calls the board: the stock library is replaced by the
    board's through ZQ5SCR.EXE, and a second call transfers nothing."""

    def call(self, dos):
        """A call that says goodbye at the board's menu; what the board
        says is kept beside the line as well, since a headless run shows
        nothing until it ends, so that each key comes when it is asked for."""
        said = os.path.join(tempfile.mkdtemp(prefix="zq5-board-"), "said")
        self.addCleanup(shutil.rmtree, os.path.dirname(said))
        board = f"{shlex.quote(HOST)} | tee {shlex.quote(said)}"
        process = subprocess.Popen(
            [TERM, "--headless", f"--com1=exec:{board}", "2400", "1"], cwd=dos,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        e2e_support.wait_until(lambda: b"Your choice:" in e2e_support.read_bytes(said),
                               "the board's menu", TIMEOUT_S)
        process.stdin.write(b"g")
        process.stdin.flush()
        e2e_support.wait_until(lambda: b"Thanks for calling." in e2e_support.read_bytes(said),
                               "the board's goodbye", TIMEOUT_S)
        process.stdin.write(b"\x1b")
        process.stdin.close()
        out = process.stdout.read()
        process.stdout.close()
        process.stderr.close()
        return process.wait(timeout=TIMEOUT_S), out.decode("utf-8", "replace")

    def test_the_board_replaces_the_stock_library_once(self):
        dos = tempfile.mkdtemp(prefix="zq5-story-")
        self.addCleanup(shutil.rmtree, dos)
        shutil.copy2(STOCK, os.path.join(dos, "ZQ5TERM.GFX"))  # with its date
        shutil.copy2(ZQ5SCR, os.path.join(dos, "ZQ5SCR.EXE"))
        gfx = os.path.join(dos, "ZQ5TERM.GFX")

        def replaced():
            with open(gfx, "rb") as f:
                return f.read() == library()

        code, out = self.call(dos)
        self.assertEqual(code, 0, out)
        self.assertTrue(replaced())
        self.assertEqual(sorted(os.listdir(dos)), ["ZQ5SCR.EXE", "ZQ5TERM.GFX"])
        self.assertIn("Exiting ZQ5-Term.", out)
        stamp = os.stat(gfx).st_mtime_ns

        # The second call: the board's menu comes after its query, with no
        # transfer.
        code, out = self.call(dos)
        self.assertEqual(code, 0, out)
        self.assertEqual(os.stat(gfx).st_mtime_ns, stamp)
        self.assertTrue(replaced())


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "host": ("HOST", "tools/demo-host/zq5-demo-host"),
        "library": ("LIBRARY", "tools/demo-host/ZQ5TERM.GFX"),
        "zq5scr": ("ZQ5SCR", "ZQ5SCR.EXE"),
        "term": ("TERM", "main/zq5-term"),
        "stock": ("STOCK", "ZQ5TERM.GFX"),
    })

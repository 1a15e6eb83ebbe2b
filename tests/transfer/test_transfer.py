"""The transfer program and the receiver core against real senders.

Senders: lrzsz's sx (128-byte blocks, and -k for 1K) and Python's xmodem
module (checksum and CRC), over pipes and over a pseudo-terminal; a relay
of our own between them that damages, drops and repeats bytes; senders
that stop, cancel or send garbage.
"""
import argparse
import os
import pty
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZQ5SCR = None
RECEIVE_FILE = None
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "py_xmodem_peer.py")
SECTOR = 128
PAD = 0x1A
TIMEOUT_S = 120
SIZES = [0, 1, 127, 128, 129, 1024, 1025, 200_000]
OLD = b"the old library, which must survive a failed transfer\n"


def pattern(size, seed=1):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(size))


def library(sectors, seed=1, member_sectors=511):
    """An LBR library of the given number of sectors: a directory of one
    or two sectors and, beyond it, members of up to member_sectors each."""
    directory_sectors = 1 if sectors <= 1 + 3 * member_sectors else 2
    members = []
    left = sectors - directory_sectors
    while left > 0:
        members.append(min(left, member_sectors))
        left -= members[-1]
    assert len(members) < 4 * directory_sectors
    unused = b"\xff" + b" " * 11 + bytes(20)
    directory = bytearray(unused * 4 * directory_sectors)
    entry0 = struct.pack("<B11sHH", 0, b" " * 11, 0, directory_sectors)
    directory[0:len(entry0)] = entry0
    body = b""
    index = directory_sectors
    for number, length in enumerate(members, start=1):
        name = bytes([ord("A") + number - 1]) + b" " * 10
        entry = struct.pack("<B11sHH", 0, name, index, length)
        directory[number * 32:number * 32 + 32] = entry + bytes(32 - len(entry))
        body += pattern(length * SECTOR, seed + number)
        index += length
    return bytes(directory) + body


def sx(path, one_k):
    return ["sx", "-q"] + (["-k"] if one_k else []) + [path]


def py_sender(path, one_k):
    return [sys.executable, PEER, "send", path] + (["--1k"] if one_k else [])


# (name, command maker, 1K blocks, receiver asks for CRC)
SENDERS = [
    ("sx", sx, False, True),
    ("sx-k", sx, True, True),
    ("sx-checksum", sx, False, False),
    ("python-checksum", py_sender, False, False),
    ("python-1k-crc", py_sender, True, True),
]


class Relay:
    """Copies bytes between the sender and the receiver's line, applying a
    fault plan to what the sender sends: {byte index: "corrupt" | "drop" |
    "repeat"}. Ends when either side closes."""

    def __init__(self, sender_out, sender_in, line_in, line_out, plan=None):
        self.plan = plan or {}
        self.count = 0
        self.threads = [
            threading.Thread(target=self.copy, args=(sender_out, line_out, True), daemon=True),
            threading.Thread(target=self.copy, args=(line_in, sender_in, False), daemon=True),
        ]
        for thread in self.threads:
            thread.start()

    def damage(self, data):
        out = bytearray()
        for byte in data:
            action = self.plan.get(self.count)
            self.count += 1
            if action == "corrupt":
                out.append(byte ^ 0x55)
            elif action == "repeat":
                out += bytes([byte, byte])
            elif action != "drop":
                out.append(byte)
        return bytes(out)

    def copy(self, source, sink, from_sender):
        try:
            while True:
                data = os.read(source, 65536)
                if not data:
                    break
                os.write(sink, self.damage(data) if from_sender else data)
        except OSError:
            pass
        finally:
            for fd in (source, sink):
                try:
                    os.close(fd)
                except OSError:
                    pass

    def join(self):
        for thread in self.threads:
            thread.join(timeout=TIMEOUT_S)


def transfer(sender, receiver, cwd, via="pipe", plan=None, stderr_tty=False):
    """Runs the sender and the receiver on one line; returns the receiver's
    exit code and standard error."""
    stderr_master = None
    if stderr_tty:
        stderr_master, stderr_slave = pty.openpty()
        receiver_err = stderr_slave
    else:
        receiver_err = subprocess.PIPE
    relay = None
    to_receiver_r, to_receiver_w = os.pipe()
    to_sender_r, to_sender_w = os.pipe()
    if via == "pipe" and plan is None:
        send = subprocess.Popen(sender, stdin=to_sender_r, stdout=to_receiver_w,
                                stderr=subprocess.DEVNULL, cwd=cwd)
        receive = subprocess.Popen(receiver, stdin=to_receiver_r, stdout=to_sender_w,
                                   stderr=receiver_err, cwd=cwd)
        for fd in (to_receiver_r, to_receiver_w, to_sender_r, to_sender_w):
            os.close(fd)
    else:
        # The sender talks to the relay; the relay to the receiver's line.
        send = subprocess.Popen(sender, stdin=to_sender_r, stdout=to_receiver_w,
                                stderr=subprocess.DEVNULL, cwd=cwd)
        os.close(to_sender_r)
        os.close(to_receiver_w)
        if via == "pty":
            master, slave = pty.openpty()
            receive = subprocess.Popen(receiver, stdin=slave, stdout=slave, stderr=receiver_err,
                                       cwd=cwd)
            os.close(slave)
            relay = Relay(to_receiver_r, to_sender_w, master, os.dup(master), plan)
        else:
            line_r, line_w = os.pipe()
            back_r, back_w = os.pipe()
            receive = subprocess.Popen(receiver, stdin=line_r, stdout=back_w, stderr=receiver_err,
                                       cwd=cwd)
            os.close(line_r)
            os.close(back_w)
            relay = Relay(to_receiver_r, to_sender_w, back_r, line_w, plan)
    err = b""
    if stderr_tty:
        os.close(stderr_slave)
        err = read_all(stderr_master, receive)
    else:
        err = receive.stderr.read()
        receive.stderr.close()
    code = receive.wait(timeout=TIMEOUT_S)
    try:
        send.wait(timeout=15)
    except subprocess.TimeoutExpired:
        send.kill()
        send.wait()
    if relay:
        relay.join()
    return code, err.decode("latin-1")


def read_all(fd, process):
    data = b""
    while True:
        ready, _, _ = select.select([fd], [], [], TIMEOUT_S)
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    os.close(fd)
    return data


class Directory:
    """A DOS directory with an old library in it, and a place for the
    sender's file outside it."""

    def __init__(self, test, name="ZQ5TERM.GFX"):
        self.root = tempfile.mkdtemp(prefix="zq5-transfer-")
        test.addCleanup(shutil.rmtree, self.root)
        self.dos = os.path.join(self.root, "dos")
        os.mkdir(self.dos)
        self.library = os.path.join(self.dos, name)
        with open(self.library, "wb") as f:
            f.write(OLD)

    def source(self, data):
        path = os.path.join(self.root, "send.bin")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def files(self):
        return sorted(os.listdir(self.dos))

    def content(self, name="ZQ5TERM.GFX"):
        with open(os.path.join(self.dos, name), "rb") as f:
            return f.read()


def zq5scr(crc, name="ZQ5TERM.GFX"):
    return [ZQ5SCR, "PORT", "1", "RX"] + (["-C"] if crc else []) + [name]


class PlainFiles(unittest.TestCase):
    """The receiver core keeps whole 128-byte sectors of any file."""

    def check_sizes(self, via):
        for name, make, one_k, crc in SENDERS:
            for size in SIZES:
                with self.subTest(sender=name, size=size, via=via):
                    where = Directory(self)
                    data = pattern(size, size)
                    out = os.path.join(where.dos, "out.bin")
                    command = [RECEIVE_FILE] + (["-c"] if crc else []) + [out]
                    code, err = transfer(make(where.source(data), one_k), command, where.dos, via)
                    self.assertEqual(code, 0, err)
                    with open(out, "rb") as f:
                        got = f.read()
                    whole = -(-size // SECTOR) * SECTOR
                    self.assertEqual(len(got), whole)
                    self.assertEqual(got[:size], data)
                    self.assertEqual(got[size:], bytes([PAD]) * (whole - size))

    def test_over_pipes(self):
        self.check_sizes("pipe")

    def test_over_a_pseudo_terminal(self):
        self.check_sizes("pty")


class Libraries(unittest.TestCase):
    """The transfer program replaces the library with what arrived, byte
    for byte, and with nothing else."""

    def test_libraries_arrive_whole(self):
        for via in ("pipe", "pty"):
            for name, make, one_k, crc in SENDERS:
                for sectors in (1, 2, 8, 9, 1563):
                    with self.subTest(sender=name, sectors=sectors, via=via):
                        where = Directory(self)
                        data = library(sectors, sectors)
                        code, err = transfer(make(where.source(data), one_k), zq5scr(crc),
                                             where.dos, via)
                        self.assertEqual(code, 0, err)
                        self.assertEqual(err, "")
                        self.assertEqual(where.content(), data)
                        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])

    def test_the_library_is_found_in_any_case(self):
        where = Directory(self, "zq5term.gfx")
        data = library(9)
        code, err = transfer(sx(where.source(data), True),
                             [ZQ5SCR, "port", "1", "rx", "-c", "ZQ5TERM.GFX"], where.dos)
        self.assertEqual(code, 0, err)
        self.assertEqual(where.files(), ["zq5term.gfx"])
        self.assertEqual(where.content("zq5term.gfx"), data)

    def test_progress_on_a_terminal(self):
        where = Directory(self)
        code, err = transfer(sx(where.source(library(200)), True), zq5scr(True), where.dos,
                             stderr_tty=True)
        self.assertEqual(code, 0, err)
        last = err.replace("\r\n", "\n").split("\r")[-1]
        self.assertRegex(last, r"^zq5scr: ZQ5TERM.GFX: 2[0-9]{4} bytes, 2[0-9] blocks, 0 retries, [0-9.]+ KB/s")


class Refusals(unittest.TestCase):
    def assert_untouched(self, where, code, err, expected_code):
        self.assertEqual(code, expected_code, err)
        self.assertEqual(where.content(), OLD)
        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])
        lines = err.strip().splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("zq5scr: "), err)

    def test_a_file_that_is_not_a_library_is_refused(self):
        for data in (b"", b"hello\n" * 100, library(4)[:200]):
            with self.subTest(size=len(data)):
                where = Directory(self)
                code, err = transfer(sx(where.source(data), True), zq5scr(True), where.dos)
                self.assert_untouched(where, code, err, 3)

    def test_the_largest_library_arrives_padded_to_a_whole_long_block(self):
        # 65535 sectors end 128 bytes into a 1K block, which Python pads whole.
        where = Directory(self)
        data = library(65535, member_sectors=65534)
        code, err = transfer(py_sender(where.source(data), True), zq5scr(True), where.dos)
        self.assertEqual(code, 0, err)
        self.assertEqual(where.content(), data)

    def test_a_file_larger_than_a_library_can_be_is_refused(self):
        where = Directory(self)
        data = library(1) + bytes(65535 * SECTOR)
        code, err = transfer(sx(where.source(data), True), zq5scr(True), where.dos)
        self.assert_untouched(where, code, err, 1)
        self.assertIn("larger", err)

    def test_bad_command_lines(self):
        where = Directory(self)
        for words in (["PORT", "1", "RX", "-C", "dos/ZQ5TERM.GFX"],
                      ["PORT", "1", "RX", "-C", "/tmp/ZQ5TERM.GFX"],
                      ["PORT", "1", "TX", "-C", "ZQ5TERM.GFX"],
                      ["PORT", "9", "RX", "-C", "ZQ5TERM.GFX"],
                      ["PORT", "1", "RX", "-C"], []):
            with self.subTest(words=words):
                run = subprocess.run([ZQ5SCR] + words, cwd=where.dos, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=TIMEOUT_S)
                self.assert_untouched(where, run.returncode, run.stderr.decode(), 2)


class BadLines(unittest.TestCase):
    """Faults on the line: the library arrives whole or the old one stays."""

    def test_a_relay_that_damages_drops_and_repeats_bytes(self):
        data = library(120)
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                plan = {}
                for action in ("corrupt", "drop", "repeat") * 4:
                    plan[rng.randrange(200, len(data))] = action
                where = Directory(self)
                code, err = transfer(sx(where.source(data), True), zq5scr(True), where.dos,
                                     "pipe", plan)
                if code == 0:
                    self.assertEqual(where.content(), data)
                else:
                    self.assertEqual(where.content(), OLD)
                self.assertEqual(where.files(), ["ZQ5TERM.GFX"])
                self.assertEqual(code, 0, err)  # these faults are all recoverable

    def test_senders_that_stop_or_cancel(self):
        data = library(120)
        # Four 1K blocks with CRC are 4 * 1029 bytes: the cancel comes between
        # blocks, where a sender sends it; the stop comes inside one.
        cases = [("stops", "send-stop", "5000", "line closed"),
                 ("cancels", "send-cancel", "4116", "cancelled")]
        for name, action, budget, reason in cases:
            with self.subTest(sender=name):
                where = Directory(self)
                sender = [sys.executable, PEER, action, where.source(data), budget]
                if action == "send-stop":
                    # The sender stops in the middle and the line goes with it.
                    sender = ["timeout", "3", *sender]
                code, err = transfer(sender, zq5scr(True), where.dos)
                self.assertEqual(code, 1, err)
                self.assertIn(reason, err)
                self.assertEqual(where.content(), OLD)
                self.assertEqual(where.files(), ["ZQ5TERM.GFX"])

    def test_a_signal_cancels_the_transfer(self):
        where = Directory(self)
        sender_in_r, sender_in_w = os.pipe()
        to_receiver_r, to_receiver_w = os.pipe()
        sender = subprocess.Popen([sys.executable, PEER, "send-stop",
                                   where.source(library(120)), "5000"],
                                  stdin=sender_in_r, stdout=to_receiver_w, cwd=where.root,
                                  stderr=subprocess.DEVNULL)
        back_r, back_w = os.pipe()
        receiver = subprocess.Popen(zq5scr(True), stdin=to_receiver_r, stdout=back_w,
                                    stderr=subprocess.PIPE, cwd=where.dos)
        for fd in (sender_in_r, to_receiver_w, to_receiver_r, back_w):
            os.close(fd)
        # The receiver's answers reach the sender through us, so we see them.
        answers = b""
        deadline = time.monotonic() + TIMEOUT_S
        while answers.count(b"\x06") < 4 and time.monotonic() < deadline:
            chunk = os.read(back_r, 64)
            answers += chunk
            os.write(sender_in_w, chunk)
        receiver.send_signal(signal.SIGTERM)
        err = receiver.stderr.read().decode()
        code = receiver.wait(timeout=TIMEOUT_S)
        rest = os.read(back_r, 64)
        sender.kill()
        sender.wait()
        for fd in (back_r, sender_in_w):
            os.close(fd)
        receiver.stderr.close()
        self.assertEqual(code, 1, err)
        self.assertIn("interrupted", err)
        self.assertIn(b"\x18\x18", rest)
        self.assertEqual(where.content(), OLD)
        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])

    def test_a_board_that_sends_garbage(self):
        where = Directory(self)
        garbage = os.path.join(where.root, "garbage.bin")
        with open(garbage, "wb") as f:
            f.write(pattern(300_000, 9))
        code, err = transfer(["cat", garbage], zq5scr(True), where.dos)
        self.assertNotEqual(code, 0, err)
        self.assertEqual(where.content(), OLD)
        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq5scr", required=True)
    parser.add_argument("--receive-file", required=True)
    options, rest = parser.parse_known_args()
    ZQ5SCR = os.path.abspath(options.zq5scr)
    RECEIVE_FILE = os.path.abspath(options.receive_file)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)

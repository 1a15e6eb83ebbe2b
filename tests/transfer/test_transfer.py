"""The transfer program and the receiver core against real senders.

Senders: lrzsz's sx (128-byte blocks, and -k for 1K) and Python's xmodem
module (checksum and CRC), over pipes and over a pseudo-terminal; a relay
of our own between them that damages, drops and repeats bytes; senders
that stop, cancel or send garbage.
"""
import binascii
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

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


class Files(unittest.TestCase):
    """The library is replaced as cp would replace it, whatever is in the
    way: a link, a read-only file, a file-size limit, what a killed run
    left behind."""

    def test_a_linked_library_has_its_target_replaced(self):
        where = Directory(self)
        real = os.path.join(where.root, "real")
        os.mkdir(real)
        os.rename(where.library, os.path.join(real, "LIB.GFX"))
        os.symlink("../real/LIB.GFX", where.library)
        data = library(9)
        code, err = transfer(sx(where.source(data), True), zq5scr(True), where.dos)
        self.assertEqual(code, 0, err)
        self.assertTrue(os.path.islink(where.library))
        self.assertEqual(where.content(), data)
        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])
        self.assertEqual(sorted(os.listdir(real)), ["LIB.GFX"])

    def test_a_read_only_library_is_refused(self):
        where = Directory(self)
        os.chmod(where.library, 0o444)
        code, err = transfer(sx(where.source(library(9)), True), zq5scr(True), where.dos)
        self.assertEqual(code, 3, err)
        self.assertEqual(err, "zq5scr: cannot write ZQ5TERM.GFX: Permission denied; "
                              "ZQ5TERM.GFX left as it was\n")
        self.assertEqual(where.content(), OLD)
        self.assertEqual(stat_mode(where.library), 0o444)
        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])

    def test_a_file_size_limit_leaves_nothing_and_a_later_run_clears_old_leftovers(self):
        where = Directory(self)
        data = library(120)
        limited = ["sh", "-c", 'ulimit -f 8 && exec "$@"', "sh"] + zq5scr(True)
        code, err = transfer(sx(where.source(data), True), limited, where.dos)
        self.assertEqual(code, 3, err)
        self.assertIn("File too large", err)
        self.assertEqual(where.content(), OLD)
        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])
        # What an earlier run killed in its write left, and what is not ours.
        stale = os.path.join(where.dos, ".ZQ5TERM.GFX.Ab12Cd")
        others = [".ZQ5TERM.GFX.Ab12", ".OTHER.GFX.Ab12Cd"]
        for name in [stale] + [os.path.join(where.dos, n) for n in others]:
            with open(name, "wb") as f:
                f.write(b"half a library")
            os.chmod(name, 0o600)
            os.utime(name, (time.time() - 3600,) * 2)
        code, err = transfer(sx(where.source(data), True), zq5scr(True), where.dos)
        self.assertEqual(code, 0, err)
        self.assertEqual(where.content(), data)
        self.assertEqual(where.files(), sorted(others + ["ZQ5TERM.GFX"]))


def crc_block(number, data):
    """A CRC block as the wire carries it."""
    start = b"\x02" if len(data) == 1024 else b"\x01"
    return (start + bytes([number & 0xFF, 0xFF - (number & 0xFF)]) + data
            + struct.pack(">H", binascii.crc_hqx(data, 0)))


class Line:
    """zq5scr on a line whose far end is this test: over pipes, or over a
    pseudo-terminal whose master the test holds."""

    def __init__(self, test, where, via="pipe", full=False):
        self.via = via
        if via == "pty":
            master, slave = pty.openpty()
            if full:
                fill(os.ttyname(slave))
            self.process = subprocess.Popen(zq5scr(True), stdin=slave, stdout=slave,
                                            stderr=subprocess.PIPE, cwd=where.dos)
            os.close(slave)
            self.read_fd, self.write_fd = master, os.dup(master)
        else:
            to_r, to_w = os.pipe()
            back_r, back_w = os.pipe()
            if full:
                fill(f"/proc/self/fd/{back_w}")
            self.process = subprocess.Popen(zq5scr(True), stdin=to_r, stdout=back_w,
                                            stderr=subprocess.PIPE, cwd=where.dos)
            os.close(to_r)
            os.close(back_w)
            self.read_fd, self.write_fd = back_r, to_w
        self.started = time.monotonic()
        self.heard = b""
        test.addCleanup(self.close)

    def wait_for(self, byte):
        """Reads what zq5scr sends until byte comes; False at its end."""
        while True:
            ready, _, _ = select.select([self.read_fd], [], [], TIMEOUT_S)
            if not ready:
                return False
            try:
                chunk = os.read(self.read_fd, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            self.heard += chunk
            if byte in chunk:
                return True

    def send(self, data):
        try:
            os.write(self.write_fd, data)
            return True
        except OSError:
            return False

    def hang_up(self):
        for fd in (self.write_fd,) + ((self.read_fd,) if self.via == "pty" else ()):
            try:
                os.close(fd)
            except OSError:
                pass
        self.write_fd = self.read_fd = -1 if self.via == "pty" else self.read_fd

    def finish(self):
        """zq5scr's exit code, standard error and running time."""
        err = self.process.stderr.read().decode("latin-1")
        code = self.process.wait(timeout=TIMEOUT_S)
        return code, err, time.monotonic() - self.started

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        for fd in (self.read_fd, self.write_fd):
            try:
                os.close(fd)
            except OSError:
                pass


class GivenUp(unittest.TestCase):
    def assert_given_up(self, where, line, code, err, reason):
        self.assertEqual(code, 1, err)
        self.assertIn(reason, err)
        self.assertTrue(err.splitlines()[-1].startswith("zq5scr: "), err)
        self.assertEqual(where.content(), OLD)
        self.assertEqual(where.files(), ["ZQ5TERM.GFX"])


class HostileSenders(GivenUp):
    """Senders that would hold the terminal, and the ends of a file: each
    is given up within its limit, or the library arrives exactly."""

    def test_a_block_repeated_for_ever_is_given_up(self):
        # lrzsz's rx answers these with ACK for as long as they come.
        block = pattern(1024, 3)
        for name, number in (("block 0 before block 1", 0), ("the last good block", 1)):
            with self.subTest(repeat=name):
                where = Directory(self)
                line = Line(self, where)
                self.assertTrue(line.wait_for(b"C"))
                if number == 1:
                    line.send(crc_block(1, block))
                    self.assertTrue(line.wait_for(b"\x06"))
                acks = 0
                while line.send(crc_block(number, block)) and line.wait_for(b"\x06"):
                    acks += 1
                    self.assertLess(acks, 100, "the repeats are never given up")
                code, err, _ = line.finish()
                self.assert_given_up(where, line, code, err, "one block 10 times over")
                self.assertIn(b"\x18" * 8, line.heard)

    def test_a_hang_up_after_the_first_end_of_file(self):
        data = library(20)
        cases = [("a whole library", data, 0, data),
                 ("a library cut short", data[:-SECTOR], 1, OLD)]
        for via in ("pipe", "pty"):
            for name, sent, expected_code, expected in cases:
                with self.subTest(via=via, sent=name):
                    where = Directory(self)
                    line = Line(self, where, via)
                    self.assertTrue(line.wait_for(b"C"))
                    for at in range(0, len(sent), SECTOR):
                        line.send(crc_block(at // SECTOR + 1, sent[at:at + SECTOR]))
                        self.assertTrue(line.wait_for(b"\x06"))
                    line.send(b"\x04")
                    self.assertTrue(line.wait_for(b"\x15"))
                    line.hang_up()
                    code, err, _ = line.finish()
                    self.assertEqual(code, expected_code, err)
                    self.assertEqual(where.content(), expected)
                    self.assertEqual(where.files(), ["ZQ5TERM.GFX"])
                    if expected_code:
                        self.assertIn("the line closed", err)

    def test_a_library_followed_by_garbage_is_stored_without_it(self):
        data = library(9)
        for garbage in (pattern(SECTOR, 5), pattern(3000, 6)):
            with self.subTest(garbage=len(garbage)):
                where = Directory(self)
                code, err = transfer(sx(where.source(data + garbage), True), zq5scr(True),
                                     where.dos)
                self.assertEqual(code, 0, err)
                self.assertEqual(where.content(), data)

    def test_a_signal_ends_it_while_blocked_on_a_far_end_that_never_reads(self):
        for via in ("pipe", "pty"):
            for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(via=via, signal=signal_number.name):
                    where = Directory(self)
                    # The line towards the far end is full, and nobody reads:
                    # the first request to start already waits.
                    line = Line(self, where, via, full=True)
                    e2e_support.wait_until(lambda: blocked(line.process.pid),
                                           "the program blocked in its first wait", TIMEOUT_S,
                                           interval_s=0.01)
                    signalled = time.monotonic()
                    line.process.send_signal(signal_number)
                    code, err, _ = line.finish()
                    self.assertLess(time.monotonic() - signalled, 10)
                    self.assert_given_up(where, line, code, err, "interrupted")


def fill(path):
    """Writes to the line at path, opened apart so that the receiver's own
    descriptor stays blocking, until it takes no more."""
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        while True:
            os.write(fd, b"x" * 1024)
    except BlockingIOError:
        pass
    finally:
        os.close(fd)


def blocked(pid):
    """True once the process runs the program and sleeps in a wait."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return False
    return comm.startswith("ZQ5SCR") and fields[0] == "S"


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


class TrickledBlock(GivenUp):
    """A sender within the time allowed between two bytes, for ever: its
    block's own limit, a real minute, gives it up (a class of its own, so
    that CTest runs it beside the rest)."""

    def test_a_block_trickled_a_byte_at_a_time_is_given_up_at_its_limit(self):
        # Each byte comes within the second allowed between two bytes; the
        # block as a whole has a minute.
        where = Directory(self)
        line = Line(self, where)
        self.assertTrue(line.wait_for(b"C"))
        first_byte = time.monotonic()
        for byte in crc_block(1, pattern(1024, 4)):
            if line.process.poll() is not None or not line.send(bytes([byte])):
                break
            time.sleep(0.9)
        code, err, _ = line.finish()
        elapsed = time.monotonic() - first_byte
        self.assert_given_up(where, line, code, err, "did not arrive whole within 60 s")
        self.assertGreaterEqual(elapsed, 60)
        self.assertLess(elapsed, 120)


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
    e2e_support.main(globals(), {
        "zq5scr": ("ZQ5SCR", "ZQ5SCR.EXE"),
        "receive-file": ("RECEIVE_FILE", "tests/transfer/xmodem_receive_file"),
    })

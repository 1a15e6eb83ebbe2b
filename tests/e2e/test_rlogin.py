#!/usr/bin/env python3
"""End-to-end test of an rlogin: line against a small scripted RLogin host:
the client's start bytes, the host's zero byte taken out of the data, and
the window-size question (an urgent 0x80) answered with 80x25 while the
data around it reaches the screen unchanged; on an rlogin: line and
through the modem's ATDT rlogin://."""
import functools
import os
import pwd
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

BINARY = None
ESCAPE = b"\x1b"
TIMEOUT_S = 20
WINDOW_ANSWER = b"\xff\xffss" + struct.pack("!HHHH", 25, 80, 0, 0)
wait_until = functools.partial(e2e_support.wait_until, interval_s=0.02)


def read_exactly(peer: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        more = peer.recv(count - len(data))
        if not more:
            break
        data += more
    return data


def read_start(peer: socket.socket) -> bytes:
    """The client's start: a zero byte and three strings ending in zero bytes."""
    data = b""
    while data.count(b"\0") < 4:
        more = peer.recv(1)
        if not more:
            break
        data += more
    return data


class RloginHost:
    """Takes one call: records the start, answers it, asks for the window
    size between two lines of text, records the answer and hangs up."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.start = b""
        self.window = b""
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        peer, _ = self.listener.accept()
        with peer:
            self.start = read_start(peer)
            peer.sendall(b"\0BEFORE THE QUESTION\r\n")
            peer.send(b"\x80", socket.MSG_OOB)
            self.window = read_exactly(peer, len(WINDOW_ANSWER))
            peer.sendall(b"AFTER THE ANSWER \x80\r\nGOODBYE\r\n")
            peer.shutdown(socket.SHUT_WR)
            peer.recv(1)  # until the client hangs up too
        self.listener.close()


class RloginLine(unittest.TestCase):
    def test_start_window_size_and_data(self):
        for through_modem in (False, True):
            with self.subTest(through_modem=through_modem):
                self.check_call(through_modem)

    def check_call(self, through_modem: bool):
        host = RloginHost()
        capture = os.path.join(self.scratch(), "capture.ans")
        address = f"guest@127.0.0.1:{host.port}"
        line = ["--com1=modem", f"--dial=rlogin://{address}"] if through_modem else [
            f"--com1=rlogin:{address}"]
        process = subprocess.Popen(
            [BINARY, "--headless", *line, f"--capture={capture}", "115200", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: os.path.exists(capture) and
                       b"GOODBYE" in e2e_support.read_bytes(capture), "the host's goodbye")
        finally:
            process.stdin.write(ESCAPE)
            process.stdin.flush()
        code, out, err = e2e_support.end_process(process, TIMEOUT_S)
        host.thread.join(TIMEOUT_S)
        me = pwd.getpwuid(os.getuid()).pw_name
        self.assertEqual(host.start, b"\0" + me.encode() + b"\0guest\0ANSI/38400\0")
        self.assertEqual(host.window, WINDOW_ANSWER)
        self.assertEqual(code, 0, err)
        self.assertEqual(e2e_support.read_bytes(capture),
                         b"BEFORE THE QUESTION\r\nAFTER THE ANSWER \x80\r\nGOODBYE\r\n")
        self.assertIn("BEFORE THE QUESTION", out)
        if through_modem:
            self.assertLess(out.index("CONNECT"), out.index("BEFORE THE QUESTION"), out)

    def scratch(self) -> str:
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        return work.name


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term")})

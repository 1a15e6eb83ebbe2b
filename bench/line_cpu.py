#!/usr/bin/env python3
"""CPU while a board streams text at 11,520 bytes/s (115200 bits/s) over a
network line, zq5-term with its display beside the plain client of the same
line, each in a pty of ours, in the same run:

  telnet    a loopback telnet board; zq5-term --com1=telnet: and telnet(1)
  ssh       a real sshd on a loopback port (tests/e2e/hosts/sshd_board.py)
            whose board writes the stream; zq5-term --com1=ssh: and ssh -tt

Each program gets a call of its own and the same bytes at the same pace.

Usage: line_cpu.py --binary build/main/zq5-term [--seconds 60]
                   [--only telnet,ssh]
"""
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "hosts"))
import host_measure  # noqa: E402
from host_measure import LINE_RATE, cpu_seconds, thread_times  # noqa: E402

START = b"STREAMSTART"


class Client(host_measure.PtyProgram):
    """A program in a pty of ours whose output is read and counted."""

    def __init__(self, name, argv, env=None):
        self.name = name
        self.received = 0
        self.seen = threading.Event()
        self.tail = b""
        env_before = dict(host_measure.ENV)
        host_measure.ENV.update(env or {})
        self.pid, self.master = host_measure.fork_in_pty(argv)
        host_measure.ENV.clear()
        host_measure.ENV.update(env_before)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _took(self, data: bytes):
        self.received += len(data)
        if not self.seen.is_set():
            self.tail = (self.tail + data)[-256:]
            if START in self.tail:
                self.seen.set()

    def finish(self):
        host_measure.reap(self.pid, grace_s=0.1)
        self.reader.join(2)


def paced(send, seconds: float):
    """Sends the stream at the line's pace until it has run seconds and a
    little over, then stops."""
    data = host_measure.stream_bytes(int(LINE_RATE * (seconds + 4)) // 80 * 80)
    start = time.monotonic()
    sent = 0
    while sent < len(data):
        due = min(len(data), int((time.monotonic() - start) * LINE_RATE))
        if due > sent:
            send(data[sent:due])
            sent = due
        time.sleep(0.005)


class TelnetBoard:
    """Each call gets the start mark, then the stream at the line's pace."""

    def __init__(self, seconds: float):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.seconds = seconds
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                call, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._stream, args=(call,), daemon=True).start()

    def _stream(self, call):
        try:
            call.sendall(START + b"\r\n")
            threading.Thread(target=self._drain, args=(call,), daemon=True).start()
            paced(call.sendall, self.seconds)
        except OSError:
            pass

    @staticmethod
    def _drain(call):
        try:
            while call.recv(4096):
                pass
        except OSError:
            pass

    def close(self):
        self.listener.close()


def telnet_pair(binary, work, seconds):
    board = TelnetBoard(seconds)
    ours = Client("zq5-term", [binary, "115200", "1", f"--com1=telnet:127.0.0.1:{board.port}"])
    theirs = Client("telnet", ["telnet", "127.0.0.1", str(board.port)])
    return [ours, theirs], [board.close]


SSH_BOARD = """import os, sys, time
sys.path.insert(0, {bench!r})
import line_cpu
os.write(1, line_cpu.START + b"\\r\\n")


def send(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


line_cpu.paced(send, {seconds})
time.sleep(600)
"""


def ssh_pair(binary, work, seconds):
    from sshd_board import SshdBoard, make_key
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".ssh"))
    board = os.path.join(work, "stream.py")
    with open(board, "w") as out:
        out.write(SSH_BOARD.format(bench=HERE, seconds=seconds))
    sshd = SshdBoard(work, f"exec {sys.executable} {board}\n")
    sshd.start()
    key = os.path.join(home, ".ssh", "id_ed25519")
    make_key(key)
    sshd.authorize(key + ".pub")
    known = os.path.join(home, ".ssh", "known_hosts")
    with open(known, "w") as out:
        out.write(sshd.known_hosts_line())
    env = {"HOME": home}
    host_measure.ENV.pop("SSH_AUTH_SOCK", None)
    ours = Client("zq5-term", [binary, "115200", "1", f"--com1=ssh:127.0.0.1:{sshd.port}"], env)
    theirs = Client("ssh -tt", ["ssh", "-tt", "-F", "none", "-i", key, "-p", str(sshd.port),
                                "-o", f"UserKnownHostsFile={known}", "-o", "BatchMode=yes",
                                "127.0.0.1"], env)
    return [ours, theirs], [sshd.stop]


PAIRS = {"telnet": telnet_pair, "ssh": ssh_pair}


def measure(kind: str, binary: str, seconds: float):
    work = tempfile.mkdtemp()
    clients, cleanups = PAIRS[kind](binary, work, seconds)
    try:
        for client in clients:
            if not client.seen.wait(30):
                raise RuntimeError(f"{kind}: {client.name} never saw the stream start")
        time.sleep(1)  # past the start
        before = [(cpu_seconds(c.pid), thread_times(c.pid)) for c in clients]
        time.sleep(seconds)
        used = []
        for client, (cpu0, threads0) in zip(clients, before):
            used.append(cpu_seconds(client.pid) - cpu0)
            host_measure.print_thread_times(threads0, thread_times(client.pid), seconds,
                                            f"{kind} {client.name}")
        ours, theirs = used
        print(f"{kind}: {LINE_RATE} bytes/s for {seconds:.0f} s: zq5-term (display) "
              f"{ours:.3f} s of CPU ({100 * ours / seconds:.2f} % of one core), "
              f"{clients[1].name} {theirs:.3f} s ({100 * theirs / seconds:.2f} %); "
              f"zq5-term / {clients[1].name} = {ours / max(theirs, 1e-9):.2f}")
    finally:
        for client in clients:
            client.finish()
        for cleanup in cleanups:
            cleanup()


if __name__ == "__main__":
    host_measure.measure_each(PAIRS, 60, measure)

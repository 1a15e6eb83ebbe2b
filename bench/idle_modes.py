#!/usr/bin/env python3
"""Idle CPU of zq5-term in each of its waiting modes, with its display in a
pty of ours: nothing arrives and nothing is typed for the window, so every
wake-up a thread makes is one that had no cause.

  command     the modem in command mode, nothing dialled
  held        a call to a loopback board held in online command mode (+++)
  online      the same call online, the board quiet
  menu        the terminal's menu open over a quiet pty line
  scrollback  the scrollback viewer open over a quiet pty line
  script      a Lua script waiting in zq5.expect for text that never comes
  ssh         an ssh: line to a real sshd whose board says hello and sleeps

Usage: idle_modes.py --binary build/main/zq5-term [--seconds 10]
                     [--only command,held,...]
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
from host_measure import cpu_seconds, thread_times  # noqa: E402

COMMAND_KEY = b"\x1d"  # Ctrl-], the menu's key
ESCAPE = b"\x1b"
GUARD_S = 1.2  # a little over the modem's guard time around +++
BANNER = b"QUIETBOARD"


class Program(host_measure.PtyProgram):
    """zq5-term in a pty of ours, its output kept to wait for."""

    def __init__(self, argv):
        self.output = bytearray()
        self.lock = threading.Lock()
        self.pid, self.master = host_measure.fork_in_pty(argv)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _took(self, data: bytes):
        with self.lock:
            self.output += data

    def wait_for(self, needle: bytes, limit_s: float = 30) -> bool:
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            with self.lock:
                if needle in self.output:
                    return True
            time.sleep(0.02)
        return False

    def wait_quiet(self, quiet_s: float = 0.5, limit_s: float = 30):
        deadline = time.monotonic() + limit_s
        last = -1
        while time.monotonic() < deadline:
            with self.lock:
                now = len(self.output)
            if now == last:
                return
            last = now
            time.sleep(quiet_s)

    def keys(self, data: bytes):
        os.write(self.master, data)

    def finish(self):
        self.keys(ESCAPE)
        host_measure.reap(self.pid, grace_s=5)
        self.reader.join(2)


class QuietBoard:
    """A telnet board on a loopback port that greets each caller and then
    says nothing."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        self.calls = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                call, _ = self.listener.accept()
            except OSError:
                return
            call.sendall(BANNER + b"\r\n")
            self.calls.append(call)

    def close(self):
        for call in self.calls:
            call.close()
        self.listener.close()


def pty_line(binary, work, options=()):
    return [binary, *options, "115200", "1", f"--com1=pty:{os.path.join(work, 'com1')}"]


def modem(binary, options=()):
    return [binary, *options, "115200", "1", "--com1=modem"]


def start_command(binary, work):
    program = Program(modem(binary))
    program.wait_quiet()
    return program, []


def start_online(binary, work, hold=False):
    board = QuietBoard()
    program = Program(modem(binary, [f"--dial=127.0.0.1:{board.port}"]))
    if not program.wait_for(BANNER):
        raise RuntimeError("the call did not connect")
    if hold:
        time.sleep(GUARD_S)
        program.keys(b"+++")
        time.sleep(GUARD_S)
        if not program.wait_for(b"OK"):
            raise RuntimeError("the modem did not answer +++")
    program.wait_quiet()
    return program, [board.close]


def start_held(binary, work):
    return start_online(binary, work, hold=True)


def start_menu(binary, work, then=b"", shows=b"Hang"):
    program = Program(pty_line(binary, work))
    program.wait_quiet()
    program.keys(COMMAND_KEY)
    if then:
        program.wait_quiet()
        program.keys(then)
    if not program.wait_for(shows):
        raise RuntimeError(f"{shows!r} not shown")
    program.wait_quiet()
    return program, []


def start_scrollback(binary, work):
    return start_menu(binary, work, then=b"b", shows=b"Scrollback")


def start_script(binary, work):
    script = os.path.join(work, "wait.lua")
    with open(script, "w") as out:
        out.write('zq5.expect("NEVER SENT", 600)\n')
    program = Program(pty_line(binary, work, [f"--script={script}"]))
    program.wait_quiet()
    return program, []


def start_ssh(binary, work):
    from sshd_board import SshdBoard, make_key
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".ssh"))
    sshd = SshdBoard(work, f"printf '{BANNER.decode()}\\r\\n'\nsleep 600\n")
    sshd.start()
    key = os.path.join(home, ".ssh", "id_ed25519")
    make_key(key)
    sshd.authorize(key + ".pub")
    with open(os.path.join(home, ".ssh", "known_hosts"), "w") as known:
        known.write(sshd.known_hosts_line())
    os.environ["HOME"] = home
    host_measure.ENV["HOME"] = home
    host_measure.ENV.pop("SSH_AUTH_SOCK", None)
    program = Program([binary, "115200", "1", f"--com1=ssh:127.0.0.1:{sshd.port}"])
    if not program.wait_for(BANNER):
        sshd.stop()
        raise RuntimeError("the ssh call did not connect")
    program.wait_quiet()
    return program, [sshd.stop]


MODES = {
    "command": start_command,
    "held": start_held,
    "online": start_online,
    "menu": start_menu,
    "scrollback": start_scrollback,
    "script": start_script,
    "ssh": start_ssh,
}


def measure(mode: str, binary: str, seconds: float):
    work = tempfile.mkdtemp()
    program, cleanups = MODES[mode](binary, work)
    try:
        time.sleep(1)  # past whatever the mode drew last
        used0, threads0 = cpu_seconds(program.pid), thread_times(program.pid)
        time.sleep(seconds)
        used, threads = cpu_seconds(program.pid) - used0, thread_times(program.pid)
        wakeups = sum(switches - threads0[tid][2] for tid, (_, _, switches) in threads.items()
                      if tid in threads0)
        print(f"idle {mode}: {used * 1000:.1f} ms of CPU in {seconds:.0f} s "
              f"({100 * used / seconds:.3f} % of one core), "
              f"{wakeups / seconds:.1f} wake-ups a second")
        host_measure.print_thread_times(threads0, threads, seconds, f"  {mode}")
    finally:
        program.finish()
        for cleanup in cleanups:
            cleanup()


if __name__ == "__main__":
    host_measure.measure_each(MODES, 10, measure)

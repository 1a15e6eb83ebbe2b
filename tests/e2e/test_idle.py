#!/usr/bin/env python3
"""An idle terminal sleeps: with its display in a pty, in each mode it can
wait in with nothing arriving and nothing typed (a quiet pty line, the
modem's command mode, the menu open, a script in zq5.expect, an ssh: line
to a real sshd), its threads together wake at most a stray time or two over
a second of the real clock, where a wait with a timeout that fires without
cause wakes five times or more. The ssh: line then still carries a typed
line to the board and the board's answer back."""
import functools
import os
import pty
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "hosts"))
import e2e_support  # noqa: E402

BINARY = None
RUNTIME_THREADS = None  # set once BINARY is known
COMMAND_KEY = b"\x1d"  # Ctrl-], the menu's key
TIMEOUT_S = 30
WINDOW_S = 1.0  # at least this long, however loaded the machine
STRAY_WAKEUPS = 2  # a signal or a late frame; a spinning wait makes 5 a second
QUIET_S = 0.5
BANNER = "QUIETBOARD"
wait_until = functools.partial(e2e_support.wait_until, interval_s=0.02)


def runtime_threads() -> int:
    """ThreadSanitizer's runtime starts a thread of its own before the
    program's first, which wakes on its own clock: in such a build that one
    is not the program's to count."""
    with open(BINARY, "rb") as binary:
        return 1 if b"ThreadSanitizer" in binary.read() else 0


def wakeups(pid: int) -> dict:
    """Each thread's voluntary context switches (each one a wait that
    ended), but the sanitizer runtime's."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                counts[tid] = next(int(line.split()[1]) for line in status
                                   if line.startswith("voluntary_ctxt_switches"))
        except (FileNotFoundError, StopIteration):  # the thread ended meanwhile
            pass
    others = sorted((tid for tid in counts if int(tid) != pid), key=int)
    for tid in others[:RUNTIME_THREADS]:
        del counts[tid]
    return counts


class Terminal:
    """zq5-term with its display in a pty of ours."""

    def __init__(self, argv, env=None):
        self.output = bytearray()
        self.changed = time.monotonic()
        self.lock = threading.Lock()
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe(argv[0], argv, dict(env or os.environ, TERM="xterm-256color"))
            finally:
                os._exit(127)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.output += data
                self.changed = time.monotonic()

    def seen(self, text: str) -> bool:
        with self.lock:
            return text.encode() in self.output

    def quiet(self) -> bool:
        with self.lock:
            return time.monotonic() - self.changed >= QUIET_S

    def keys(self, data: bytes):
        os.write(self.master, data)

    def finish(self):
        """Ends the run whatever it shows (Escape only closes a menu)."""
        if self.pid is None:
            return
        os.kill(self.pid, signal.SIGTERM)
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            if os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                break
            time.sleep(0.02)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        self.pid = None
        self.reader.join(2)
        os.close(self.master)


class IdleModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global RUNTIME_THREADS
        RUNTIME_THREADS = runtime_threads()

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.work = scratch.name

    def start(self, argv, ready: str, keys=b"", env=None) -> Terminal:
        terminal = Terminal([BINARY, *argv], env)
        self.addCleanup(terminal.finish)
        wait_until(lambda: terminal.seen(ready), repr(ready), timeout_s=TIMEOUT_S)
        if keys:
            wait_until(terminal.quiet, "the screen to settle", timeout_s=TIMEOUT_S)
            terminal.keys(keys)
        return terminal

    def assert_sleeps(self, terminal: Terminal):
        wait_until(terminal.quiet, "the screen to settle", timeout_s=TIMEOUT_S)
        before, start = wakeups(terminal.pid), time.monotonic()
        wait_until(lambda: time.monotonic() - start >= WINDOW_S, "the window to pass")
        after = wakeups(terminal.pid)
        woke = {tid: after[tid] - count for tid, count in before.items() if tid in after}
        self.assertLessEqual(sum(woke.values()), STRAY_WAKEUPS,
                             f"wake-ups by thread over {time.monotonic() - start:.1f} s: {woke}")

    def test_each_waiting_mode_sleeps(self):
        script = os.path.join(self.work, "wait.lua")
        with open(script, "w") as out:
            out.write('zq5.expect("NEVER SENT", 600)\n')

        def line(name):  # a link of its own: one left by a run before stays
            return f"--com1=pty:{os.path.join(self.work, name)}"
        modes = [  # (mode, arguments, text it shows once there, keys that open it)
            ("a quiet pty line", [line("quiet")], "Ctrl-]", b""),
            ("the modem's command mode", ["--com1=modem"], "Ctrl-]", b""),
            ("the menu open", [line("menu")], "Ctrl-]", COMMAND_KEY),
            ("a script in expect", [line("script"), f"--script={script}"], "Ctrl-]", b""),
        ]
        for mode, argv, ready, keys in modes:
            with self.subTest(mode=mode):
                terminal = self.start([*argv, "115200", "1"], ready, keys)
                self.assert_sleeps(terminal)
                terminal.finish()

    def test_an_ssh_line_sleeps_and_still_carries_both_ways(self):
        if not shutil.which("sshd") and not os.path.exists("/usr/sbin/sshd"):
            self.skipTest("no sshd (Debian's openssh-server)")
        from sshd_board import SshdBoard, make_key
        home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(home, ".ssh"))
        sshd = SshdBoard(self.work, f"printf '{BANNER}\\r\\n'\n"
                                    "read answer\nprintf 'GOT<%s>\\r\\n' \"$answer\"\nsleep 60\n")
        sshd.start()
        self.addCleanup(sshd.stop)
        key = os.path.join(home, ".ssh", "id_ed25519")
        make_key(key)
        sshd.authorize(key + ".pub")
        with open(os.path.join(home, ".ssh", "known_hosts"), "w") as known:
            known.write(sshd.known_hosts_line())
        env = dict(os.environ, HOME=home)
        env.pop("SSH_AUTH_SOCK", None)
        terminal = self.start([f"--com1=ssh:127.0.0.1:{sshd.port}", "115200", "1"], BANNER,
                              env=env)
        self.assert_sleeps(terminal)
        terminal.keys(b"hello\r")
        wait_until(lambda: terminal.seen("GOT<hello>"), "the board's answer", timeout_s=TIMEOUT_S)


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term")})

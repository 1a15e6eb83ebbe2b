#!/usr/bin/env python3
"""End-to-end tests of ssh: lines against a real OpenSSH sshd that the test
starts on a loopback port (hosts/sshd_board.py): a known host key, hashed
or not; an unknown one refused headless with its fingerprint and exit code
2, then taken with --ssh-accept-new; a changed one refused with the file
left as it was; logins with the default key, --ssh-key and the agent, and
none of them; a password, right and wrong, written nowhere; the board
ending the call, a frozen host given up through its keep-alives and a quiet
one kept, hanging up and calling again, ZMODEM both ways, the demo board's
library transfer, and the modem dialling ssh://."""
import functools
import os
import random
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "hosts"))
import e2e_support  # noqa: E402
from sshd_board import SshdBoard, fingerprint, make_key  # noqa: E402

BINARY = DEMO_HOST = STOCK_LIBRARY = TRANSFER = DEMO_LIBRARY = None
ESCAPE = b"\x1b"
COMMAND_KEY = b"\x1d"  # Ctrl-], the menu's key
TIMEOUT_S = 30
EXIT_HOST_KEY_REFUSED = 2
ZMODEM_BOARD = os.path.join(HERE, "hosts", "zmodem_board.py")
LRZSZ_BOARD = os.path.join(HERE, "hosts", "lrzsz_board.py")
wait_until = functools.partial(e2e_support.wait_until, interval_s=0.02)

# The board tells what the login gave it, leaves a mark that it ran, and
# hangs up.
BOARD = """touch "$(dirname "$0")/board-ran"
printf 'WELCOME TO THE SSH BOARD term=%s size=%s\\r\\n' "$TERM" "$(stty size)"
printf 'GOODBYE\\r\\n'
sleep 0.2
"""


def kill_if_there(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class SshFixture(unittest.TestCase):
    """A scratch home and a running sshd for each test."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.work = scratch.name
        self.home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(self.home, ".ssh"))
        self.sshd = SshdBoard(self.work, BOARD)
        self.sshd.start()
        self.addCleanup(self.sshd.stop)
        self.known_hosts = os.path.join(self.home, ".ssh", "known_hosts")
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("SSH_AUTH_SOCK", None)

    def user_key(self, path=None) -> str:
        """A key of the user's that the host takes; in ~/.ssh unless path."""
        path = path or os.path.join(self.home, ".ssh", "id_ed25519")
        make_key(path)
        self.sshd.authorize(path + ".pub")
        return path

    def know_host(self, line: str, hashed=False) -> None:
        with open(self.known_hosts, "a") as known:
            known.write(line)
        if hashed:
            subprocess.run(["ssh-keygen", "-q", "-H", "-f", self.known_hosts], check=True,
                           capture_output=True)

    def call(self, extra=(), env=None, line=None):
        """Runs zq5-term headless on the board until it ends by itself (a
        refusal) or, once the board has said goodbye (the capture has it)
        and hung up, until Escape ends it."""
        capture = os.path.join(self.work, "capture.ans")
        if os.path.exists(capture):
            os.remove(capture)
        process = subprocess.Popen(
            [BINARY, "--headless", line or f"--com1=ssh:127.0.0.1:{self.sshd.port}",
             f"--capture={capture}", *extra, "115200", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or self.env)

        def board_done():
            return (os.path.exists(capture) and b"GOODBYE" in e2e_support.read_bytes(capture)
                    and not self.board_sessions())
        return self.run_until(process, board_done, "the call's end or the board's goodbye")

    @staticmethod
    def run_until(process, done, what: str, timeout_s: float = TIMEOUT_S):
        """Waits until done() or the run's own end, then ends the run with
        Escape: its exit code, output and errors."""
        try:
            wait_until(lambda: process.poll() is not None or done(), what, timeout_s=timeout_s)
        finally:
            if process.poll() is None:
                process.stdin.write(ESCAPE)
                process.stdin.flush()
        return e2e_support.end_process(process, TIMEOUT_S)

    def board_sessions(self):
        """The board scripts running now."""
        found = subprocess.run(["pgrep", "-f", self.sshd.board], capture_output=True, text=True)
        return found.stdout.split()

    def assert_called(self, code, out, err):
        self.assertEqual(code, 0, err)
        self.assertIn("WELCOME TO THE SSH BOARD term=ANSI size=25 80", out)
        self.assertLess(out.index("GOODBYE"), out.index("NO CARRIER"), out)

    def assert_refused_before_the_board(self, code, out, err):
        self.assertEqual(code, EXIT_HOST_KEY_REFUSED, err + out)
        self.assertIn("Com_Install Error: 2", out)
        self.assertFalse(os.path.exists(os.path.join(self.work, "board-ran")), "nothing is sent")



class SshLines(SshFixture):
    def test_known_host_keys_plain_and_hashed_let_the_call_through(self):
        self.user_key()
        for hashed in (False, True):
            with self.subTest(hashed=hashed):
                if os.path.exists(self.known_hosts):
                    os.remove(self.known_hosts)
                self.know_host(self.sshd.known_hosts_line(), hashed=hashed)
                if hashed:
                    self.assertNotIn("127.0.0.1", e2e_support.read_text(self.known_hosts))
                self.assert_called(*self.call())
                os.remove(os.path.join(self.work, "board-ran"))

    def test_unknown_host_is_refused_headless_then_taken_with_accept_new(self):
        self.user_key()
        code, out, err = self.call()
        self.assert_refused_before_the_board(code, out, err)
        self.assertIn("is not known", err)
        self.assertIn(fingerprint(self.sshd.host_key + ".pub"), err)
        self.assertIn("--ssh-accept-new", err)
        self.assertFalse(os.path.exists(self.known_hosts), "nothing added without being told")

        self.assert_called(*self.call(["--ssh-accept-new"]))
        self.assertIn(f"[127.0.0.1]:{self.sshd.port}", e2e_support.read_text(self.known_hosts))
        os.remove(os.path.join(self.work, "board-ran"))
        self.assert_called(*self.call())  # known now, without the option

    def test_changed_host_key_is_refused_and_the_file_left_as_it_was(self):
        self.user_key()
        other = os.path.join(self.work, "other_host_key")
        make_key(other)
        self.know_host(self.sshd.known_hosts_line(other))
        before = e2e_support.read_bytes(self.known_hosts)
        for extra in ([], ["--ssh-accept-new"]):
            with self.subTest(extra=extra):
                code, out, err = self.call(extra)
                self.assert_refused_before_the_board(code, out, err)
                self.assertIn("HAS CHANGED", err)
                self.assertIn("someone may be in the middle", err)
                self.assertIn(fingerprint(other + ".pub"), err)
                self.assertIn(fingerprint(self.sshd.host_key + ".pub"), err)
                self.assertIn(f"{self.known_hosts} line 1", err)
                self.assertEqual(e2e_support.read_bytes(self.known_hosts), before)

    def test_the_modem_dials_ssh(self):
        self.user_key()
        self.know_host(self.sshd.known_hosts_line())
        code, out, err = self.call(["--dial=ssh://127.0.0.1:%d" % self.sshd.port],
                                   line="--com1=modem")
        self.assertEqual(code, 0, err)
        self.assertIn("CONNECT", out)
        self.assertLess(out.index("CONNECT"), out.index("WELCOME TO THE SSH BOARD term=ANSI"))
        self.assertLess(out.index("GOODBYE"), out.rindex("NO CARRIER"), out)

    def test_the_modem_refuses_an_unknown_host_key(self):
        self.user_key()
        process = subprocess.Popen(
            [BINARY, "--headless", "--com1=modem", f"--dial=ssh://127.0.0.1:{self.sshd.port}",
             "115200", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=self.env)
        # The modem's answer is seen only at the end, headless: the key
        # exchange is over when sshd has logged the client's going.
        log = os.path.join(self.work, "sshd.log")
        wait_until(lambda: "Connection closed by 127.0.0.1" in e2e_support.read_text(log) or
                   process.poll() is not None, "the key exchange to end", timeout_s=TIMEOUT_S)
        process.stdin.write(ESCAPE)
        process.stdin.flush()
        code, out, err = e2e_support.end_process(process, TIMEOUT_S)
        self.assertIn("NO CARRIER", out)
        self.assertNotIn("CONNECT", out)
        self.assertFalse(os.path.exists(os.path.join(self.work, "board-ran")))
        self.assertFalse(os.path.exists(self.known_hosts))

    def test_logins_with_a_key_given_and_the_agent(self):
        self.know_host(self.sshd.known_hosts_line())
        key = self.user_key(os.path.join(self.work, "given_key"))
        self.assert_called(*self.call([f"--ssh-key={key}"]))
        os.remove(os.path.join(self.work, "board-ran"))

        agent_socket = os.path.join(self.work, "agent")
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", agent_socket],
                                 stdout=subprocess.DEVNULL)
        self.addCleanup(agent.kill)
        wait_until(lambda: os.path.exists(agent_socket), "the agent's socket")
        env = dict(self.env, SSH_AUTH_SOCK=agent_socket)
        subprocess.run(["ssh-add", "-q", key], env=env, check=True, capture_output=True)
        self.assert_called(*self.call(env=env))

    def test_login_with_no_key_the_host_takes_names_the_step(self):
        self.know_host(self.sshd.known_hosts_line())
        make_key(os.path.join(self.home, ".ssh", "id_ed25519"))  # not authorized
        code, out, err = self.call()
        self.assertEqual(code, 99, err)
        self.assertIn("Com_Install Error: 2", out)
        self.assertIn(f"COM1 (ssh:127.0.0.1:{self.sshd.port}): authentication:", err)
        self.assertFalse(os.path.exists(os.path.join(self.work, "board-ran")))

    def test_failed_steps_are_named(self):
        port = self.sshd.port
        self.sshd.stop()
        rows = [(f"ssh:127.0.0.1:{port}", "connect: Connection refused"),
                ("ssh:no-such-host.invalid", "resolve: ")]
        for line, told in rows:
            with self.subTest(line=line):
                code, out, err = e2e_support.end_process(subprocess.Popen(
                    [BINARY, "--headless", f"--com1={line}", "2400", "1"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=self.env), TIMEOUT_S)
                self.assertEqual(code, 99, err)
                self.assertIn(f"COM1 ({line}): {told}", err)

    def test_hang_up_and_call_again(self):
        self.user_key()
        self.know_host(self.sshd.known_hosts_line())
        runs = os.path.join(self.work, "runs")
        with open(self.sshd.board, "w") as script:
            script.write(f"#!/bin/sh\necho run >> {runs}\n"
                         f"printf 'SSH CALL %s\\r\\n' $(grep -c run {runs})\ncat\n")
        process = subprocess.Popen(
            [BINARY, "--headless", f"--com1=ssh:127.0.0.1:{self.sshd.port}", "115200", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)

        def keys(data: bytes):
            process.stdin.write(data)
            process.stdin.flush()

        def run_count() -> int:
            return e2e_support.read_text(runs).count("run") if os.path.exists(runs) else 0
        try:
            wait_until(lambda: run_count() == 1 and self.board_sessions(), "the first call")
            keys(COMMAND_KEY + b"h")
            wait_until(lambda: not self.board_sessions(), "the board to see the hang-up")
            keys(COMMAND_KEY + b"c")
            wait_until(lambda: run_count() == 2 and self.board_sessions(), "the second call")
            keys(ESCAPE)
        finally:
            code, out, err = e2e_support.end_process(process, TIMEOUT_S)
        self.assertEqual(code, 0, err)
        first, second = out.find("SSH CALL 1"), out.find("SSH CALL 2")
        self.assertTrue(0 <= first < out.find("NO CARRIER") < second, out)

    def test_a_host_that_stops_answering_drops_the_carrier(self):
        self.user_key()
        self.know_host(self.sshd.known_hosts_line())
        with open(self.sshd.board, "w") as script:
            script.write(f"#!/bin/sh\ntouch {self.work}/board-ran\n"
                         "printf 'FROZEN BOARD\\r\\n'\nexec sleep 600\n")
        # The script ends the run once the carrier is gone.
        watch = os.path.join(self.work, "watch.lua")
        with open(watch, "w") as lua:
            lua.write("while not zq5.expect('NO CARRIER', 1) do end\nzq5.exit(0)\n")
        interval_s, count = 1, 2
        process = subprocess.Popen(
            [BINARY, "--headless", f"--com1=ssh:127.0.0.1:{self.sshd.port}",
             f"--ssh-alive-interval={interval_s}", f"--ssh-alive-count={count}",
             f"--script={watch}", "115200", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            wait_until(lambda: os.path.exists(os.path.join(self.work, "board-ran")),
                       "the board to run", timeout_s=TIMEOUT_S)
            # Frozen, the host's kernel still keeps the connection up: only
            # the unanswered keep-alives tell that nobody is there.
            frozen = self.freeze_sessions()
            started = time.monotonic()
            process.wait(timeout=TIMEOUT_S)
            took = time.monotonic() - started
        finally:
            code, out, err = e2e_support.end_process(process, TIMEOUT_S)
        self.assertTrue(frozen, "sshd served the call from a process of its own")
        self.assertEqual(code, 0, err + out)
        self.assertLess(out.index("FROZEN BOARD"), out.index("NO CARRIER"), out)
        self.assertGreaterEqual(took, interval_s * count, "not before the askings went unanswered")

    def test_a_quiet_host_that_answers_keeps_the_carrier(self):
        self.user_key()
        self.know_host(self.sshd.known_hosts_line())
        # Silent through several askings, each of which must be answered:
        # two unanswered in a row would drop the carrier at 3 s, before the
        # board speaks at 4 s (two, not one, so that an answer a loaded
        # machine brings late is not taken for none).
        with open(self.sshd.board, "w") as script:
            script.write("#!/bin/sh\nsleep 4\nprintf 'STILL HERE\\r\\nGOODBYE\\r\\n'\n"
                         "sleep 0.2\n")
        code, out, err = self.call(["--ssh-alive-interval=1", "--ssh-alive-count=2"])
        self.assertEqual(code, 0, err)
        self.assertLess(out.index("STILL HERE"), out.index("NO CARRIER"), out)

    def freeze_sessions(self):
        """Stops every process sshd started for its calls, until the test ends."""
        pids, parents = [], [self.sshd.process.pid]
        while parents:
            found = subprocess.run(["pgrep", "-P", str(parents.pop())], capture_output=True,
                                   text=True).stdout.split()
            pids += [int(pid) for pid in found]
            parents += found
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
            self.addCleanup(kill_if_there, pid)
        return pids

    def test_zmodem_download_arrives_byte_for_byte(self):
        self.user_key()
        self.know_host(self.sshd.known_hosts_line())
        sources = os.path.join(self.work, "files")
        os.mkdir(sources)
        files = {"random.bin": random.Random(7).randbytes(200_000),
                 "nasty.bin": bytes([0xFF, 0x18, 0x11, 0x13, 0x10, 0x0D, 0x8D, 0x7E]) * 3000}
        for name, data in files.items():
            with open(os.path.join(sources, name), "wb") as file:
                file.write(data)
        marker = os.path.join(self.work, "board")
        # The board's line is the session's pty, made raw by the board.
        with open(self.sshd.board, "w") as script:
            script.write(f"#!/bin/sh\nexec {sys.executable} {ZMODEM_BOARD} --pty /dev/tty "
                         f"--cwd {sources} {marker} " +
                         " ".join(os.path.join(sources, name) for name in files) + "\n")
        downloads = os.path.join(self.work, "dl")
        process = subprocess.Popen(
            [BINARY, "--headless", f"--com1=ssh:127.0.0.1:{self.sshd.port}",
             f"--downloads={downloads}", "115200", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        process.stdin.write(b"d")
        process.stdin.flush()
        code, out, err = self.run_until(process, lambda: os.path.exists(marker),
                                        "the board back on the screen", timeout_s=60)
        self.assertEqual(code, 0, err)
        self.assertIn("BACK AT THE BOARD", out)
        for name, data in files.items():
            self.assertEqual(e2e_support.read_bytes(os.path.join(downloads, name)), data, name)


class SshDemoBoard(SshFixture):
    """The demo board as the host's login: the terminal has the stock
    library, so the board sends its own through the transfer program, over
    the channel, XMODEM blocks and all."""

    def test_the_library_transfer_over_ssh(self):
        self.user_key()
        self.know_host(self.sshd.known_hosts_line())
        dos = os.path.join(self.work, "bbs")
        os.mkdir(dos)
        library = os.path.join(dos, "ZQ5TERM.GFX")
        shutil.copy2(STOCK_LIBRARY, library)
        shutil.copy(TRANSFER, os.path.join(dos, "ZQ5SCR.EXE"))
        # The board's line is the session's pty, made raw for the blocks.
        with open(self.sshd.board, "w") as script:
            script.write(f"#!/bin/sh\nstty raw -echo\n"
                         f"exec {shlex.quote(DEMO_HOST)} --library {shlex.quote(DEMO_LIBRARY)}\n")
        want = e2e_support.read_bytes(DEMO_LIBRARY)
        self.assertNotEqual(e2e_support.read_bytes(library), want, "the board has another one")
        process = subprocess.Popen(
            [BINARY, "--headless", f"--com1=ssh:127.0.0.1:{self.sshd.port}", f"--dir={dos}",
             "115200", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        code, out, err = self.run_until(process,
                                        lambda: e2e_support.read_bytes(library) == want,
                                        "the board's library", timeout_s=60)
        self.assertEqual(code, 0, err)
        self.assertNotIn("Aborting!", out)
        self.assertEqual(e2e_support.read_bytes(library), want, "the library arrived whole")


class SshInTmux(SshFixture):
    """In a real terminal: the unknown key asked about on the prompt line
    over the PC screen, a key's passphrase asked with its text hidden, and
    an upload from the transfer menu."""

    def start(self, extra=()):
        command = " ".join(shlex.quote(word) for word in (
            BINARY, f"--com1=ssh:127.0.0.1:{self.sshd.port}", *extra, "2400", "1"))
        shell = (f"env -u SSH_AUTH_SOCK HOME={shlex.quote(self.home)} LANG=C.UTF-8 "
                 f"TERM=xterm-256color {command}; echo EXIT=$?; sleep 600")
        terminal = e2e_support.TmuxTerminal("ssh", command="sh -c " + shlex.quote(shell))
        self.addCleanup(terminal.close)
        return terminal

    def see(self, terminal, *texts):
        return wait_until(lambda: all(t in terminal.screen() for t in texts) and terminal.screen(),
                          f"{texts!r} on the screen", timeout_s=TIMEOUT_S)

    def test_unknown_key_answered_yes_once_and_no(self):
        self.user_key()
        key = fingerprint(self.sshd.host_key + ".pub")
        board_ran = os.path.join(self.work, "board-ran")
        rows = [("no", False, False), ("maybe\rno", False, False), ("once", True, False),
                ("yes", True, True)]
        for answer, called, remembered in rows:
            with self.subTest(answer=answer):
                terminal = self.start()
                self.see(terminal, f"Not known: ssh-ed25519 {key}",
                         f"Trust [127.0.0.1]:{self.sshd.port}? yes (remember), once, no:")
                for part in answer.split("\r")[:-1]:  # refused: the prompt stays
                    terminal.type(part)
                    terminal.send("Enter")
                    self.see(terminal, "Answer yes, once or no")
                    terminal.send("C-u")
                terminal.type(answer.split("\r")[-1])
                terminal.send("Enter")
                if called:
                    self.see(terminal, "WELCOME TO THE SSH BOARD term=ANSI size=25 80",
                             "NO CARRIER")
                else:
                    self.see(terminal, "NO CARRIER")
                terminal.send("Escape")
                screen = self.see(terminal, "EXIT=0")
                self.assertEqual(os.path.exists(board_ran), called, screen)
                known = (os.path.exists(self.known_hosts) and
                         f"[127.0.0.1]:{self.sshd.port}" in e2e_support.read_text(self.known_hosts))
                self.assertEqual(known, remembered, screen)
                if called:
                    os.remove(board_ran)
                terminal.close()

    def test_a_key_asks_for_its_passphrase_hidden(self):
        key = os.path.join(self.home, ".ssh", "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "sesame-7781", "-f", key],
                       check=True)
        self.sshd.authorize(key + ".pub")
        self.know_host(self.sshd.known_hosts_line())
        terminal = self.start()
        self.see(terminal, "Passphrase:")
        terminal.type("sesame-7781")
        self.assertNotIn("sesame", terminal.screen(), "the typing is hidden")
        terminal.send("Enter")
        self.see(terminal, "WELCOME TO THE SSH BOARD term=ANSI size=25 80", "NO CARRIER")
        terminal.send("Escape")
        screen = self.see(terminal, "EXIT=0")
        self.assertNotIn("sesame", screen)

    def test_zmodem_upload_arrives_byte_for_byte(self):
        self.user_key()
        self.know_host(self.sshd.known_hosts_line())
        board = os.path.join(self.work, "files")
        os.makedirs(os.path.join(board, "out"))
        with open(self.sshd.board, "w") as script:  # its line is the session's pty
            script.write(f"#!/bin/sh\nexec {sys.executable} {LRZSZ_BOARD} {board} /dev/tty\n")
        upload = os.path.join(self.work, "up.bin")
        data = bytes((n * 7 + n // 251) % 256 for n in range(300_000))
        with open(upload, "wb") as file:
            file.write(data)
        terminal = self.start()
        self.see(terminal, "FILE BOARD")
        terminal.type("r")
        self.see(terminal, "Files to send")
        terminal.type(upload)
        terminal.send("Enter")
        self.see(terminal, "ZMODEM")
        terminal.type("z")
        done = os.path.join(board, "done")
        wait_until(lambda: os.path.exists(done) and "DONE r" in e2e_support.read_text(done),
                   "the board's rz to end", timeout_s=60)
        self.assertIn("DONE r 0", e2e_support.read_text(done))
        self.assertEqual(e2e_support.read_bytes(os.path.join(board, "in", "up.bin")), data)

    def password_account(self):
        """A throwaway account with a random password for sshd to check,
        removed when the test ends; sshd then takes it alone."""
        if os.geteuid() != 0 or not shutil.which("useradd"):
            self.skipTest("a password login needs root, to make a throwaway account")
        name = "zq5pw" + secrets.token_hex(4)
        password = secrets.token_urlsafe(18)
        subprocess.run(["useradd", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/bin/sh", name], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", name], capture_output=True)
        subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True,
                       capture_output=True)
        os.chmod(self.work, 0o711)  # the account's login runs the board script in it
        with open(self.sshd.board, "w") as script:  # which cannot leave its mark there
            script.write("#!/bin/sh\n" + BOARD.split("\n", 1)[1])
        self.sshd.stop()
        self.sshd.user, self.sshd.passwords = name, True
        self.sshd.start()
        self.know_host(self.sshd.known_hosts_line())
        return name, password

    def test_password_logins_right_and_wrong_write_the_password_nowhere(self):
        user, password = self.password_account()
        capture = os.path.join(self.work, "capture.ans")
        rows_text = os.path.join(self.work, "capture.txt")
        rows = [("right", password, True), ("wrong", "wrong-" + secrets.token_urlsafe(12), False)]
        for name, typed, taken in rows:
            with self.subTest(password=name):
                terminal = self.start([f"--user={user}", f"--capture={capture}",
                                       f"--capture-text={rows_text}"])
                self.see(terminal, f"Password for {user}@[127.0.0.1]:{self.sshd.port}:")
                terminal.type(typed)
                self.assertNotIn(typed, terminal.screen(), "the typing is hidden")
                terminal.send("Enter")
                if taken:
                    self.see(terminal, "WELCOME TO THE SSH BOARD term=ANSI size=25 80",
                             "NO CARRIER")
                else:
                    self.see(terminal, "NO CARRIER", "| NO CARRIER: authentication |")
                terminal.send("Escape")
                screen = self.see(terminal, "EXIT=0")
                if not taken:
                    self.assertIn("the password was refused", screen)
                for place, text in [("the screen and standard error", screen),
                                    ("the capture", e2e_support.read_text(capture)),
                                    ("the rows that left the screen",
                                     e2e_support.read_text(rows_text)),
                                    ("sshd's log",
                                     e2e_support.read_text(os.path.join(self.work, "sshd.log")))]:
                    self.assertNotIn(typed, text, place)
                terminal.close()

    def test_escape_on_the_question_hangs_up(self):
        terminal = self.start()
        screen = self.see(terminal, "? yes (remember), once, no:")
        self.assertIn("| calling |", screen, "the status line while the call is made")
        terminal.send("Escape")
        self.see(terminal, "NO CARRIER", "| NO CARRIER: host key |")
        terminal.send("Escape")
        screen = self.see(terminal, "EXIT=0")
        self.assertIn("not trusted", screen)
        self.assertFalse(os.path.exists(os.path.join(self.work, "board-ran")))


if __name__ == "__main__":
    if not shutil.which("sshd") and not os.path.exists("/usr/sbin/sshd"):
        print("SKIP: no sshd (Debian's openssh-server)")
        sys.exit(0)
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "demo-host": ("DEMO_HOST", "tools/demo-host/zq5-demo-host"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
        "transfer": ("TRANSFER", "ZQ5SCR.EXE"),
        "demo-library": ("DEMO_LIBRARY", "tools/demo-host/ZQ5TERM.GFX"),
    })

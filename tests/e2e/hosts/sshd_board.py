"""A real OpenSSH sshd on a loopback port for the tests, made in a scratch
directory: its own host key, a key of the caller's that it takes, and a
board script that every login runs (ForceCommand)."""
import os
import pwd
import shutil
import socket
import subprocess
import time

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
# Port 0 cannot be given to sshd: a free port is picked and released, and
# the start tried again should another program take it meanwhile.
START_ATTEMPTS = 5


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_key(path: str) -> None:
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)


def fingerprint(public_key: str) -> str:
    """The key's SHA256 fingerprint, as ssh-keygen -l tells it."""
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", public_key], check=True,
                         capture_output=True, text=True).stdout
    return out.split()[1]


class SshdBoard:
    def __init__(self, work: str, board_script: str):
        self.work = work
        self.host_key = os.path.join(work, "host_key")
        make_key(self.host_key)
        self.authorized = os.path.join(work, "authorized_keys")
        open(self.authorized, "w").close()
        self.board = os.path.join(work, "board.sh")
        with open(self.board, "w") as script:
            script.write("#!/bin/sh\n" + board_script)
        os.chmod(self.board, 0o755)
        self.process = None
        self.port = 0
        self.user = pwd.getpwuid(os.getuid()).pw_name  # the one login it takes
        self.passwords = False  # whether it takes a password too

    def authorize(self, public_key: str) -> None:
        with open(public_key) as key, open(self.authorized, "a") as out:
            out.write(key.read())

    def known_hosts_line(self, key_file: str = None) -> str:
        with open((key_file or self.host_key) + ".pub") as key:
            kind, blob = key.read().split()[:2]
        return f"[127.0.0.1]:{self.port} {kind} {blob}\n"

    def _config(self) -> str:
        path = os.path.join(self.work, "sshd_config")
        with open(path, "w") as config:
            config.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {self.host_key}
PidFile none
AuthorizedKeysFile {self.authorized}
StrictModes no
UsePAM no
PasswordAuthentication {"yes" if self.passwords else "no"}
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers {self.user}
ForceCommand {self.board}
LogLevel INFO
""")
        return path

    def start(self) -> None:
        # Run as root, sshd wants its privilege separation directory, as
        # the system's own service makes it.
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for _ in range(START_ATTEMPTS):
            self.port = free_port()
            with open(os.path.join(self.work, "sshd.log"), "w") as log:
                self.process = subprocess.Popen([SSHD, "-D", "-e", "-f", self._config()],
                                                stdout=log, stderr=subprocess.STDOUT)
            if self._listening():
                return
            self.stop()
        raise RuntimeError("sshd did not start: " + open(os.path.join(self.work, "sshd.log")).read())

    def _listening(self) -> bool:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as probe:
                    return probe.recv(4).startswith(b"SSH-")
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)

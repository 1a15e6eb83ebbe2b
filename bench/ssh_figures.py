#!/usr/bin/env python3
"""An ssh: line's figures beside OpenSSH's own client, in the same run,
against one real sshd on a loopback port (tests/e2e/hosts/sshd_board.py)
whose forced command is the board of each figure:

- the time from the start of the call to the board's first byte:
  zq5-term headless (its PC booted first, the call made when the program
  opens its port; the byte seen in --capture) beside `ssh -tt`;
- a ZMODEM download's rate: zq5-term receiving from the real sz on the
  session's pty (from the key that starts the send to sz's end) beside
  `rz` straight on `ssh -T`'s pipes to the same sz (from the board's
  start of sz, so that the connection's making is left out);
- CPU time while a board streams text at the line's pace for a while:
  zq5-term beside `ssh -tt` with the same output thrown away.

Usage: python3 bench/ssh_figures.py [--zq5-term build/main/zq5-term]
           [--runs 5] [--size 20000000] [--stream-s 10]
"""
import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
HOSTS = os.path.join(SOURCE, "tests", "e2e", "hosts")
sys.path.insert(0, HOSTS)
from sshd_board import SshdBoard, make_key  # noqa: E402

LINE_BYTES_PER_S = 115200 / 10
ESCAPE = b"\x1b"
POLL_S = 0.002

# Streams lines of text at the line's pace for the seconds given.
STREAMER = """import sys, time
rate, seconds = float(sys.argv[1]), float(sys.argv[2])
line = b"".join(bytes([32 + (n * 7) % 95]) for n in range(78)) + b"\\r\\n"
started, sent = time.monotonic(), 0
while time.monotonic() - started < seconds:
    sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()
    sent += len(line)
    ahead = sent / rate - (time.monotonic() - started)
    if ahead > 0:
        time.sleep(ahead)
"""


def wait_for(condition, what, timeout_s):
    deadline = time.monotonic() + timeout_s
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(POLL_S)


def size_of(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def cpu_of(process):
    """Waits for process; its user and system CPU seconds."""
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return usage.ru_utime + usage.ru_stime


class Bench:
    def __init__(self, work, zq5_term):
        self.work, self.zq5_term = work, zq5_term
        self.home = os.path.join(work, "home")
        os.makedirs(os.path.join(self.home, ".ssh"))
        self.key = os.path.join(self.home, ".ssh", "id_ed25519")
        make_key(self.key)
        self.sshd = SshdBoard(work, "")
        self.sshd.authorize(self.key + ".pub")
        self.sshd.start()
        self.known_hosts = os.path.join(self.home, ".ssh", "known_hosts")
        with open(self.known_hosts, "w") as known:
            known.write(self.sshd.known_hosts_line())
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("SSH_AUTH_SOCK", None)

    def board(self, text):
        with open(self.sshd.board, "w") as script:
            script.write("#!/bin/sh\n" + text)

    def ssh(self, *extra):
        return ["ssh", "-F", "/dev/null", "-i", self.key, "-o", "IdentitiesOnly=yes",
                "-o", f"UserKnownHostsFile={self.known_hosts}", "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=yes", "-p", str(self.sshd.port), *extra,
                "127.0.0.1"]

    def term(self, *extra, stdout=subprocess.DEVNULL):
        return subprocess.Popen([self.zq5_term, "--headless",
                                 f"--com1=ssh:127.0.0.1:{self.sshd.port}", *extra, "115200", "1"],
                                stdin=subprocess.PIPE, stdout=stdout,
                                stderr=subprocess.DEVNULL, env=self.env)

    def quit(self, term):
        term.stdin.write(ESCAPE)
        term.stdin.close()

    def first_byte(self, runs):
        self.board("printf 'X'\nexec sleep 5\n")
        ours, theirs = [], []
        capture = os.path.join(self.work, "first.ans")
        for _ in range(runs):
            if os.path.exists(capture):
                os.remove(capture)
            started = time.monotonic()
            term = self.term(f"--capture={capture}")
            wait_for(lambda: size_of(capture) > 0, "zq5-term's first byte", 30)
            ours.append(time.monotonic() - started)
            self.quit(term)
            term.wait()

            started = time.monotonic()
            client = subprocess.Popen(self.ssh("-tt"), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            client.stdout.read(1)
            theirs.append(time.monotonic() - started)
            client.kill()
            client.wait()
        return ours, theirs

    def zmodem(self, size):
        files = os.path.join(self.work, "files")
        os.makedirs(files, exist_ok=True)
        source = os.path.join(files, "payload.bin")
        with open(source, "wb") as file:
            file.write(os.urandom(size))
        marker = os.path.join(self.work, "board")
        self.board(f"exec {shlex.quote(sys.executable)} {os.path.join(HOSTS, 'zmodem_board.py')}"
                   f" --pty /dev/tty --cwd {files} {marker} {source}\n")
        downloads = os.path.join(self.work, "dl")
        term = self.term(f"--downloads={downloads}")
        wait_for(lambda: running("zmodem_board.py"), "the board", 30)
        time.sleep(0.5)  # the board's welcome first
        started = time.monotonic()
        term.stdin.write(b"d")
        term.stdin.flush()
        wait_for(lambda: os.path.exists(marker + ".sz"), "sz's end", size / 1000 + 60)
        ours = time.monotonic() - started
        self.quit(term)
        term.wait()
        ours_same = open(os.path.join(downloads, "payload.bin"), "rb").read() == \
            open(source, "rb").read()

        stamp = os.path.join(self.work, "sz-started")
        self.board(f"cd {files} && date +%s.%N > {stamp} && exec sz -q payload.bin\n")
        straight = os.path.join(self.work, "straight")
        os.mkdir(straight)
        to_rz, from_ssh = os.pipe()
        to_ssh, from_rz = os.pipe()
        client = subprocess.Popen(self.ssh("-T"), stdin=to_ssh, stdout=from_ssh,
                                  stderr=subprocess.DEVNULL)
        rz = subprocess.Popen(["rz", "-q"], stdin=to_rz, stdout=from_rz,
                              stderr=subprocess.DEVNULL, cwd=straight)
        for fd in (to_rz, from_ssh, to_ssh, from_rz):
            os.close(fd)
        rz.wait(timeout=size / 1000 + 60)
        with open(stamp) as started:
            theirs = time.time() - float(started.read())
        client.wait(timeout=30)
        theirs_same = open(os.path.join(straight, "payload.bin"), "rb").read() == \
            open(source, "rb").read()
        return size / ours, ours_same, size / theirs, theirs_same

    def streaming_cpu(self, seconds):
        streamer = os.path.join(self.work, "streamer.py")
        with open(streamer, "w") as file:
            file.write(STREAMER)
        self.board(f"exec {shlex.quote(sys.executable)} {streamer} {LINE_BYTES_PER_S} "
                   f"{seconds}\n")
        term = self.term()
        # The board's end is the carrier's; the run goes on until Escape.
        wait_for(lambda: running("streamer.py"), "the stream", 30)
        wait_for(lambda: not running("streamer.py"), "the stream's end", seconds * 4 + 60)
        self.quit(term)
        ours = cpu_of(term)
        client = subprocess.Popen(self.ssh("-tt"), stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        theirs = cpu_of(client)
        return ours, theirs

    def close(self):
        self.sshd.stop()


def running(name):
    return subprocess.run(["pgrep", "-f", name], capture_output=True).returncode == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq5-term", default=os.path.join(SOURCE, "build", "main", "zq5-term"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=20_000_000)
    parser.add_argument("--stream-s", type=float, default=10)
    options = parser.parse_args()
    for tool in ("ssh", "sz", "rz"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is needed")
    with tempfile.TemporaryDirectory() as work:
        bench = Bench(work, os.path.abspath(options.zq5_term))
        try:
            ours, theirs = bench.first_byte(options.runs)
            print(f"first byte, median of {options.runs}: zq5-term "
                  f"{statistics.median(ours) * 1000:.0f} ms "
                  f"(from {min(ours) * 1000:.0f} to {max(ours) * 1000:.0f}), ssh -tt "
                  f"{statistics.median(theirs) * 1000:.0f} ms "
                  f"(from {min(theirs) * 1000:.0f} to {max(theirs) * 1000:.0f})")
            rate, same, straight, straight_same = bench.zmodem(options.size)
            print(f"ZMODEM download of {options.size} bytes: zq5-term {rate:.0f} B/s "
                  f"(same bytes: {same}), sz | ssh -T | rz {straight:.0f} B/s "
                  f"(same bytes: {straight_same})")
            ours, theirs = bench.streaming_cpu(options.stream_s)
            print(f"CPU while {options.stream_s:.0f} s of text stream at {LINE_BYTES_PER_S:.0f}"
                  f" B/s: zq5-term {ours:.2f} s ({100 * ours / options.stream_s:.1f} %), "
                  f"ssh -tt {theirs:.2f} s ({100 * theirs / options.stream_s:.1f} %)")
        finally:
            bench.close()


if __name__ == "__main__":
    main()

"""A ZMODEM download through the whole terminal: zq5-term, headless, its
COM1 an exec: line (or telnet) to tests/e2e/hosts/zmodem_board.py, which
runs the real sz on a file of random bytes, its output paced as a
115200 bits/s wire would carry it (11,520 bytes a second, 10 bits a byte).
The payload rate is the file's size over the time from the key that
starts the send to sz's end, given as a fraction of the line's rate; what
is missing is ZMODEM's own framing and escapes and the turn-arounds.

Usage: python3 bench/zmodem_download.py [--zq5-term build/main/zq5-term]
           [--size 5000000] [--telnet] [--unpaced]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import time

LINE_BYTES_PER_S = 115200 / 10
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
BOARD = os.path.join(SOURCE, "tests", "e2e", "hosts", "zmodem_board.py")


def wait_for(path, timeout_s):
    deadline = time.monotonic() + timeout_s
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {path}")
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq5-term", default=os.path.join(SOURCE, "build", "main", "zq5-term"))
    parser.add_argument("--size", type=int, default=5_000_000)
    parser.add_argument("--telnet", action="store_true")
    parser.add_argument("--unpaced", action="store_true")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "payload.bin")
        with open(source, "wb") as file:
            file.write(os.urandom(options.size))
        marker = os.path.join(work, "board")
        rate = [] if options.unpaced else ["--rate", str(LINE_BYTES_PER_S)]
        board = [sys.executable, BOARD, *rate, marker, source]
        downloads = os.path.join(work, "dl")
        board_process = None
        if options.telnet:
            port_file = os.path.join(work, "port")
            board_process = subprocess.Popen([*board[:2], "--telnet-port-file", port_file,
                                              *board[2:]])
            wait_for(port_file, 10)
            with open(port_file) as file:
                line = "telnet:127.0.0.1:" + file.read()
        else:
            line = "exec:" + " ".join(shlex.quote(word) for word in board)
        term = subprocess.Popen([options.zq5_term, "--headless", f"--downloads={downloads}",
                                 f"--com1={line}", "115200", "1"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.5)  # the board's welcome first
        start = time.monotonic()
        term.stdin.write(b"d")
        term.stdin.flush()
        wait_for(marker + ".sz", options.size / LINE_BYTES_PER_S * 3 + 60)
        elapsed = time.monotonic() - start
        wait_for(marker, 30)
        term.stdin.write(b"\x1b")
        term.stdin.close()
        err = term.stderr.read().decode()
        term.wait()
        if board_process:
            board_process.wait()
        with open(source, "rb") as a, open(os.path.join(downloads, "payload.bin"), "rb") as b:
            same = a.read() == b.read()
        rate_now = options.size / elapsed
        print(f"{'telnet' if options.telnet else 'exec'}: {options.size} bytes in {elapsed:.1f} s:"
              f" {rate_now:.0f} B/s, {100 * rate_now / LINE_BYTES_PER_S:.1f} % of 11520 B/s;"
              f" same bytes: {same}")
        print("\n".join(l for l in err.splitlines() if l.startswith("zq5-term: R")))


if __name__ == "__main__":
    main()

"""Receive throughput of zq5scr beside lrzsz's rx, side by side in one run:
the same 2 MB library sent by the same sender (lrzsz's sx -k, 1K blocks with
CRC) over the same kind of unpaced pipe, each receiver timed from start to
exit, the runs alternated so that both see the same machine.

Usage: python3 bench/xmodem_receive.py [--zq5scr build/ZQ5SCR.EXE] [--runs 7]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import time

SECTOR = 128
SIZE = 2 * 1024 * 1024


def library(size):
    """A library of one directory sector and one member filling the rest."""
    sectors = size // SECTOR
    directory = bytearray((b"\xff" + b" " * 11 + bytes(20)) * 4)
    directory[0:16] = struct.pack("<B11sHH", 0, b" " * 11, 0, 1)
    directory[32:48] = struct.pack("<B11sHH", 0, b"A" + b" " * 10, 1, sectors - 1)
    return bytes(directory) + os.urandom((sectors - 1) * SECTOR)


def run(receiver, cwd, source):
    a_r, a_w = os.pipe()
    b_r, b_w = os.pipe()
    start = time.perf_counter()
    send = subprocess.Popen(["sx", "-q", "-k", source], stdin=a_r, stdout=b_w,
                            stderr=subprocess.DEVNULL, cwd=cwd)
    receive = subprocess.Popen(receiver, stdin=b_r, stdout=a_w, stderr=subprocess.DEVNULL,
                               cwd=cwd)
    for fd in (a_r, a_w, b_r, b_w):
        os.close(fd)
    code = receive.wait()
    elapsed = time.perf_counter() - start
    send.wait()
    if code != 0:
        raise SystemExit(f"{receiver[0]} failed with {code}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--zq5scr", default=os.path.join(here, "..", "build", "ZQ5SCR.EXE"))
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()
    zq5scr = os.path.abspath(options.zq5scr)

    work = tempfile.mkdtemp(prefix="zq5-bench-")
    try:
        data = library(SIZE)
        source = os.path.join(work, "send.gfx")
        with open(source, "wb") as f:
            f.write(data)
        receivers = {
            "zq5scr": (os.path.join(work, "zq5"), [zq5scr, "PORT", "1", "RX", "-C", "ZQ5TERM.GFX"],
                       "ZQ5TERM.GFX"),
            "rx": (os.path.join(work, "rx"), ["rx", "-q", "-c", "ZQ5TERM.GFX"], "ZQ5TERM.GFX"),
        }
        times = {name: [] for name in receivers}
        for _ in range(options.runs):
            for name, (cwd, command, out) in receivers.items():
                shutil.rmtree(cwd, ignore_errors=True)
                os.mkdir(cwd)
                times[name].append(run(command, cwd, source))
                with open(os.path.join(cwd, out), "rb") as f:
                    got = f.read()
                if got[:len(data)] != data:
                    raise SystemExit(f"{name} received a different file")
        median = {name: statistics.median(t) for name, t in times.items()}
        for name in receivers:
            rate = SIZE / median[name] / 1e6
            print(f"{name:8s} median {median[name] * 1000:8.1f} ms  {rate:7.1f} MB/s"
                  f"  (runs: {', '.join(f'{t * 1000:.0f}' for t in times[name])} ms)")
        print(f"zq5scr / rx throughput ratio: {median['rx'] / median['zq5scr']:.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

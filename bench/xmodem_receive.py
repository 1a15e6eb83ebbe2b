"""Receive throughput of zq5scr beside lrzsz's rx, side by side in one run:
the same 2 MB library sent by the same sender (lrzsz's sx -k, 1K blocks with
CRC) over the same kind of unpaced pipe, each receiver timed from start to
exit, the runs alternated so that both see the same machine.

rx spends about a second of its own on every transfer, however small, so
the same is measured on a 1 KB library too, and the difference (the time
the 2 MB themselves take) is quoted beside the whole time.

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
        small = library(8 * SECTOR)
        data = library(SIZE)
        sources = {}
        for name, content in (("small", small), ("large", data)):
            sources[name] = os.path.join(work, name + ".gfx")
            with open(sources[name], "wb") as f:
                f.write(content)
        receivers = {
            "zq5scr": [zq5scr, "PORT", "1", "RX", "-C", "ZQ5TERM.GFX"],
            "rx": ["rx", "-q", "-c", "ZQ5TERM.GFX"],
        }
        times = {(name, size): [] for name in receivers for size in sources}
        for _ in range(options.runs):
            for name, command in receivers.items():
                for size, source in sources.items():
                    cwd = os.path.join(work, name)
                    shutil.rmtree(cwd, ignore_errors=True)
                    os.mkdir(cwd)
                    times[(name, size)].append(run(command, cwd, source))
                    with open(os.path.join(cwd, "ZQ5TERM.GFX"), "rb") as f:
                        got = f.read()
                    expected = data if size == "large" else small
                    if got[:len(expected)] != expected:
                        raise SystemExit(f"{name} received a different file")
        median = {key: statistics.median(t) for key, t in times.items()}
        for name in receivers:
            whole = median[(name, "large")]
            own = whole - median[(name, "small")]
            print(f"{name:8s} 2 MB in {whole * 1000:7.1f} ms ({SIZE / whole / 1e6:5.1f} MB/s); "
                  f"1 KB in {median[(name, 'small')] * 1000:7.1f} ms; "
                  f"the 2 MB alone {own * 1000:6.1f} ms ({SIZE / own / 1e6:5.1f} MB/s)")
        ratio_whole = median[("rx", "large")] / median[("zq5scr", "large")]
        ratio_data = ((median[("rx", "large")] - median[("rx", "small")]) /
                      (median[("zq5scr", "large")] - median[("zq5scr", "small")]))
        print(f"zq5scr / rx throughput: {ratio_whole:.2f} for the whole transfer, "
              f"{ratio_data:.2f} for the 2 MB alone")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

"""The picture library's transfer through the whole terminal: zq5-term,
headless, on a line at 115200 bits/s to a board (this script again, as an
exec: line) that asks about the library and sends a 200 KB one by XMODEM-1K
the moment each ACK arrives. The payload rate is the library's bytes over
the time from the transfer program's first 'C' to the ACK of the EOT, given
as a fraction of the line's 11,520 bytes a second (10 bits a byte).

The transfer program has the host's line to itself while it runs, and an
exec: line has no wire to pace it, so the board paces what it sends (and
the ACKs it reads) as a 115200 bits/s wire would: what is left of the
line's speed is what the receiver's turn-arounds cost. --unpaced sends as
fast as the pipe takes it.

Usage: python3 bench/transfer_rate.py [--zq5-term build/main/zq5-term]
           [--dos build] [--runs 3] [--unpaced]
"""
import argparse
import binascii
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SECTOR = 128
SIZE = 200 * 1024
LINE_BYTES_PER_S = 115200 / 10
LIBRARY_QUERY, STOCK_ANSWER = b"\x12", b"\x01"
SOH, STX, EOT, ACK, CAN = 0x01, 0x02, 0x04, 0x06, 0x18


def library(size):
    """A library of one directory sector and one member filling the rest."""
    sectors = size // SECTOR
    directory = bytearray((b"\xff" + b" " * 11 + bytes(20)) * 4)
    directory[0:16] = struct.pack("<B11sHH", 0, b" " * 11, 0, 1)
    directory[32:48] = struct.pack("<B11sHH", 0, b"A" + b" " * 10, 1, sectors - 1)
    return bytes(directory) + bytes((i * 7) & 0xFF for i in range((sectors - 1) * SECTOR))


def read_until(wanted):
    got = b""
    while not any(w in got for w in wanted):
        data = os.read(0, 1)
        if not data:
            raise SystemExit("the line closed")
        got += data
    return got


class Wire:
    """Sends no faster than the line: each byte takes its character time,
    the receiver's answers included, one after the other."""

    def __init__(self, paced):
        self.paced = paced
        self.free_at = time.monotonic()

    def take(self, count):
        if not self.paced:
            return
        self.free_at = max(self.free_at, time.monotonic()) + count / LINE_BYTES_PER_S
        while time.monotonic() < self.free_at:
            pass

    def send(self, data):
        for at in range(0, len(data), 64):
            self.take(len(data[at:at + 64]))
            os.write(1, data[at:at + 64])


def board(log_path, library_path, paced):
    """The board's side: the library query, then XMODEM-1K with CRC."""
    with open(library_path, "rb") as f:
        data = f.read()
    wire = Wire(paced)
    os.write(1, LIBRARY_QUERY)
    read_until([STOCK_ANSWER])
    read_until([b"C"])
    start = time.monotonic()
    for number, at in enumerate(range(0, len(data), 1024), start=1):
        block = data[at:at + 1024].ljust(1024, b"\x1a")
        frame = (bytes([STX, number & 0xFF, 0xFF - (number & 0xFF)]) + block
                 + struct.pack(">H", binascii.crc_hqx(block, 0)))
        while True:
            wire.send(frame)
            answer = read_until([bytes([ACK]), b"\x15", bytes([CAN])])
            wire.take(len(answer))
            if answer.endswith(bytes([ACK])):
                break
            if answer.endswith(bytes([CAN])):
                raise SystemExit("cancelled")
    while True:
        os.write(1, bytes([EOT]))
        if read_until([bytes([ACK]), b"\x15"]).endswith(bytes([ACK])):
            break
    elapsed = time.monotonic() - start
    with open(log_path, "w") as log:
        log.write(f"{len(data)} {elapsed}\n")
    while os.read(0, 1024):
        pass


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def run_once(zq5_term, dos_source, work, paced):
    dos = os.path.join(work, "dos")
    shutil.rmtree(dos, ignore_errors=True)
    os.mkdir(dos)
    shutil.copy2(os.path.join(dos_source, "ZQ5TERM.GFX"), dos)
    shutil.copy2(os.path.join(dos_source, "ZQ5SCR.EXE"), dos)
    source = os.path.join(work, "BIG.GFX")
    log = os.path.join(work, "rate.log")
    if os.path.exists(log):
        os.unlink(log)
    line = (f"exec:{sys.executable} {os.path.abspath(__file__)} --board {log} {source}"
            + ("" if paced else " --unpaced"))
    keys_r, keys_w = os.pipe()  # kept open: the end of the keys is a hang-up
    term = subprocess.Popen([zq5_term, "--headless", f"--com1={line}", f"--dir={dos}",
                             "$FFFF", "1"], stdin=keys_r, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(keys_r)
    deadline = time.monotonic() + 120
    while not os.path.exists(log) and time.monotonic() < deadline and term.poll() is None:
        time.sleep(0.1)
    # zq5scr writes the library after the last ACK.
    expected = library(SIZE)
    while read_file(os.path.join(dos, "ZQ5TERM.GFX")) != expected:
        if time.monotonic() > deadline or term.poll() is not None:
            raise SystemExit("the library did not arrive")
        time.sleep(0.1)
    os.write(keys_w, b"\x1b")
    os.close(keys_w)
    term.wait(timeout=30)
    with open(log) as f:
        size, elapsed = f.read().split()
    return int(size) / float(elapsed)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--board":
        board(sys.argv[2], sys.argv[3], "--unpaced" not in sys.argv)
        return
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--zq5-term", default=os.path.join(here, "..", "build", "main", "zq5-term"))
    parser.add_argument("--dos", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--unpaced", action="store_true")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zq5-rate-")
    try:
        with open(os.path.join(work, "BIG.GFX"), "wb") as f:
            f.write(library(SIZE))
        for _ in range(options.runs):
            rate = run_once(os.path.abspath(options.zq5_term), os.path.abspath(options.dos), work,
                            not options.unpaced)
            print(f"{SIZE} bytes at {rate:7.0f} B/s: {rate / LINE_BYTES_PER_S:.3f} of "
                  f"{LINE_BYTES_PER_S:.0f} B/s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A board that reads its line slowly (RATE bytes a second, as a board
behind a slow modem does), run by zq5-term as an exec: line. Whatever the
caller's side sends faster than that has to wait for it.

Usage: slow_board.py DIR RATE

Keys: r  receive by ZMODEM (rz) into DIR/in
      g  receive by YMODEM-G (streamed, never acknowledged block by block)
         into DIR/in
      q  ask about the picture library (the PC's program answers and runs
         its transfer program) and keep every byte that follows in DIR/raw
Each run's end is written as "DONE <key> <result>" to the line and to
DIR/done, which a test waits for.
"""
import binascii
import os
import select
import subprocess
import sys
import threading
import time

SOH, STX, EOT, ACK, CAN = 0x01, 0x02, 0x04, 0x06, 0x18
WANT_G = b"G"
QUERY = b"\x12"
CHUNK = 1024
RAW_QUIET_S = 3  # the raw record ends once the line has been quiet this long
ASK_AGAIN_S = 1  # a receiver asks again this often until the sender starts


class SlowLine:
    """Reads descriptor 0 no faster than rate bytes a second."""

    def __init__(self, rate: int):
        self.rate = rate
        self.start = time.monotonic()
        self.taken = 0
        self.buffer = b""

    def read(self, count: int = CHUNK) -> bytes:
        # The pace itself: this board stands for one that reads slowly.
        # The clock is read once, or the wait may come out below zero.
        wait = self.start + self.taken / self.rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        data = os.read(0, min(count, CHUNK))
        self.taken += len(data)
        return data

    def exactly(self, count: int) -> bytes:
        while len(self.buffer) < count:
            data = self.read(count - len(self.buffer))
            if not data:
                raise EOFError
            self.buffer += data
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def restart(self) -> None:
        """The rate is counted from now: time spent waiting for a key is no credit."""
        self.start, self.taken = time.monotonic(), 0


def send(data: bytes) -> None:
    os.write(1, data)


def await_sender(line: SlowLine) -> int:
    """Asks for a streamed send until a block starts: the caller may start
    its sender after the first ask, and whatever came before is not ours."""
    while True:
        send(WANT_G)
        deadline = time.monotonic() + ASK_AGAIN_S
        while time.monotonic() < deadline:
            if not line.buffer and not select.select([0], [], [], 0.05)[0]:
                continue
            kind = line.exactly(1)[0]
            if kind in (SOH, STX):
                return kind


def ymodem_block(line: SlowLine, kind: int = None):
    """A block's number and data; None for EOT. A bad CRC or a CAN fails the run."""
    if kind is None:
        kind = line.exactly(1)[0]
    if kind == EOT:
        return None
    if kind not in (SOH, STX):
        raise ValueError(f"block starts with {kind:#x}")
    size = 128 if kind == SOH else 1024
    number, inverse = line.exactly(2)
    data = line.exactly(size)
    crc = int.from_bytes(line.exactly(2), "big")
    if number ^ inverse != 0xFF or binascii.crc_hqx(data, 0) != crc:
        raise ValueError(f"block {number} is damaged")
    return number, data


def receive_ymodem_g(line: SlowLine, into: str) -> str:
    """YMODEM-G: the sender streams every block; a damaged one fails it all."""
    files = 0
    while True:
        block = ymodem_block(line, await_sender(line))
        if block[0] != 0:
            raise ValueError("no file header")
        header = block[1]
        if header[0] == 0:
            send(bytes([ACK]))
            return f"{files} files"
        name, rest = header.split(b"\0", 1)
        size = int(rest.split(b"\0", 1)[0].split(b" ")[0])
        send(WANT_G)
        data, expected = b"", 1
        while (block := ymodem_block(line)) is not None:
            if block[0] != expected % 256:
                raise ValueError(f"block {block[0]} came for {expected % 256}")
            data += block[1]
            expected += 1
        send(bytes([ACK]))
        with open(os.path.join(into, os.path.basename(name.decode())), "wb") as file:
            file.write(data[:size])
        files += 1


def relay_slowly(line: SlowLine, to) -> None:
    """The far end's bytes, at the board's pace, to a program's input."""
    try:
        while data := line.read():
            to.write(data)
            to.flush()
    except (BrokenPipeError, ValueError):
        pass


def receive_zmodem(line: SlowLine, into: str) -> str:
    child = subprocess.Popen(["rz", "-E"], cwd=into, stdin=subprocess.PIPE, stdout=1,
                             stderr=subprocess.DEVNULL)
    threading.Thread(target=relay_slowly, args=(line, child.stdin), daemon=True).start()
    return str(child.wait())


def record_raw(line: SlowLine, path: str) -> str:
    """Every byte until the line has been quiet for a while."""
    got = 0
    with open(path, "wb") as raw:
        while select.select([0], [], [], RAW_QUIET_S)[0]:
            data = line.read()
            if not data:
                break
            raw.write(data)
            got += len(data)
    return str(got)


def main() -> None:
    base, rate = sys.argv[1], int(sys.argv[2])
    incoming = os.path.join(base, "in")
    os.makedirs(incoming, exist_ok=True)
    line = SlowLine(rate)
    send(b"\x1b[2J\x1b[1;33mSLOW BOARD\x1b[0m\r\nr g q\r\n")
    while True:
        key = os.read(0, 1)
        if not key:
            return
        line.restart()
        try:
            if key == b"r":
                result = receive_zmodem(line, incoming)
            elif key == b"g":
                result = receive_ymodem_g(line, incoming)
            elif key == b"q":
                send(QUERY)
                result = record_raw(line, os.path.join(base, "raw"))
            else:
                continue
        except (ValueError, EOFError) as error:
            send(bytes([CAN] * 8))
            result = "failed: " + str(error)
        done = f"DONE {key.decode()} {result}".encode()
        with open(os.path.join(base, "done"), "ab") as mark:
            mark.write(done + b"\n")
        send(b"\r\n" + done + b"\r\n")


if __name__ == "__main__":
    main()

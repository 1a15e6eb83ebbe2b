"""Python's xmodem module as a peer on standard input and output.

    py_xmodem_peer.py send FILE [--1k]        sends FILE
    py_xmodem_peer.py recv FILE [--checksum]  receives into FILE
    py_xmodem_peer.py send-stop FILE BYTES    sends, then falls silent after BYTES
    py_xmodem_peer.py send-cancel FILE BYTES  sends, then cancels after BYTES
Exit code 0 when the module reports success.
"""
import os
import select
import sys
import time

from xmodem import XMODEM, CAN

IN = sys.stdin.fileno()
OUT = sys.stdout.fileno()


def getc(size, timeout=1):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < size:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([IN], [], [], left)
        if not ready:
            break
        chunk = os.read(IN, size - len(data))
        if not chunk:
            break
        data += chunk
    return data or None


class Limited:
    """Writes through until a byte budget is spent, then stops or cancels."""

    def __init__(self, budget, cancel):
        self.budget = budget
        self.cancel = cancel

    def __call__(self, data, timeout=1):
        if self.budget <= 0:
            return 0
        data = data[: self.budget]
        self.budget -= len(data)
        os.write(OUT, data)
        if self.budget <= 0:
            if self.cancel:
                os.write(OUT, CAN * 8)
            else:
                time.sleep(3600)
        return len(data)


def putc(data, timeout=1):
    os.write(OUT, data)
    return len(data)


def main():
    action, path = sys.argv[1], sys.argv[2]
    options = sys.argv[3:]
    if action == "send":
        modem = XMODEM(getc, putc, mode="xmodem1k" if "--1k" in options else "xmodem")
        with open(path, "rb") as stream:
            ok = modem.send(stream, retry=10, timeout=10)
    elif action in ("send-stop", "send-cancel"):
        writer = Limited(int(options[0]), action == "send-cancel")
        modem = XMODEM(getc, writer, mode="xmodem1k")
        with open(path, "rb") as stream:
            ok = modem.send(stream, retry=10, timeout=10)
    else:
        modem = XMODEM(getc, putc)
        with open(path, "wb") as stream:
            ok = modem.recv(stream, crc_mode=0 if "--checksum" in options else 1,
                            retry=10, timeout=10) is not None
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

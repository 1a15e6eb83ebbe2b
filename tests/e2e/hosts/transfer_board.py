#!/usr/bin/env python3
"""A board that has the terminal run its transfer program, for end-to-end
tests, run by zq5-term as an exec: line.

Usage: transfer_board.py LOG

It asks about the picture library (18) and, once the terminal has answered
1, waits for the transfer program's greeting, sends the program one line
and, in the same write, text that the program never reads: that text must
reach the terminal's screen after the program ends, and then asks where the
cursor is. Everything the terminal and the program send is appended to LOG.
"""
import os
import sys

GREETING = b"XFER PORT|1|RX|-C|ZQ5TERM.GFX\r\n"


def main() -> None:
    with open(sys.argv[1], "ab", buffering=0) as log:
        got = b""

        def expect(wanted: bytes) -> bool:
            nonlocal got
            while wanted not in got:
                data = os.read(0, 1)
                if not data:
                    return False
                got += data
                log.write(data)
            return True

        os.write(1, b"\x12")
        if not expect(b"\x01") or not expect(GREETING):
            return
        # The cursor report that answers ESC [6n comes once the terminal has
        # drawn all before it, so a test can wait for it.
        os.write(1, b"go\nAFTER THE TRANSFER\r\n\x1b[6n")
        while data := os.read(0, 1024):
            log.write(data)


if __name__ == "__main__":
    main()

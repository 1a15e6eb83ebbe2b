#!/usr/bin/env python3
"""A board with a file area, run by zq5-term as an exec: line: after a key
it runs one of the real lrzsz programs on its line (its standard input and
output) in its own directory, then says how the program ended.

Usage: lrzsz_board.py DIR [TTY]

With TTY (the slave of zq5-term's pty: line), the board opens it in raw
mode and that is its line instead of its standard input and output.

Keys: r  receive by ZMODEM (rz)      b  receive by YMODEM (rb)
      s  send DIR/out/* by YMODEM (sb)
      x  send DIR/out/one.bin by XMODEM (sx)
      ?  say again how the last run ended ("LAST <key> <exit code>"): what
         the board sends as its program ends may be read by the caller's
         program as it ends too, so a test asks once the line is back
Received files land in DIR/in. The programs' standard error goes to
DIR/lrzsz.log; each run's end is written as "DONE <key> <exit code>" both
to the line and to DIR/done (one line a run), which a test waits for.
"""
import os
import subprocess
import sys
import tty

PROGRAMS = {
    b"r": ["rz", "-E"],
    b"b": ["rb", "-E"],
    b"s": None,  # sb with the files of DIR/out
    b"x": ["sx", "--", "../out/one.bin"],
}


def send(data: bytes) -> None:
    os.write(1, data)


def use_tty(path: str) -> None:
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    os.dup2(fd, 0)
    os.dup2(fd, 1)
    os.close(fd)


def main() -> None:
    base = sys.argv[1]
    if len(sys.argv) > 2:
        use_tty(sys.argv[2])
    incoming = os.path.join(base, "in")
    os.makedirs(incoming, exist_ok=True)
    send(b"\x1b[2J\x1b[1;33mFILE BOARD\x1b[0m\r\nr b s x\r\n")
    done = b"DONE none"
    with open(os.path.join(base, "lrzsz.log"), "ab") as errors:
        while True:
            key = os.read(0, 1)
            if not key:
                return
            if key == b"?":
                send(b"\r\nLAST " + done[len(b"DONE "):] + b"\r\n")
                continue
            if key not in PROGRAMS:
                continue
            argv = PROGRAMS[key]
            if argv is None:
                outgoing = os.path.join(base, "out")
                argv = ["sb", "--"] + [os.path.join("..", "out", name)
                                       for name in sorted(os.listdir(outgoing))]
            code = subprocess.call(argv, cwd=incoming, stdin=0, stdout=1, stderr=errors)
            done = b"DONE %s %d" % (key, code)
            with open(os.path.join(base, "done"), "ab") as mark:
                mark.write(done + b"\n")
            send(b"\r\n" + done + b"\r\n")


if __name__ == "__main__":
    main()

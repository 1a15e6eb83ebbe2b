#!/usr/bin/env python3
"""A board that sends files with the real `sz` on its line, for end-to-end
tests of the terminal's ZMODEM downloads.

Usage: zmodem_board.py [options] MARKER FILE...

The board draws a welcome screen and waits for the key d; then it runs
sz on FILE... (its output paced at --rate bytes a second if given, and cut
off after --hang-up-after bytes by hanging up), writes sz's exit status
to MARKER.sz (or, having hung up, makes MARKER.hung-up), draws "BACK AT THE BOARD", asks for the cursor's place and,
once the terminal has answered (so it has drawn all that came), writes
MARKER. The line is standard input and output (an exec: line), the
pseudo-terminal --pty names, or a telnet (or raw TCP) connection on the
port it writes to --telnet-port-file (--tcp-port-file).
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import termios
import threading
import time
import tty

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
BINARY_OPTION, ECHO, SGA = 0, 1, 3
CHUNK = 1024


class TelnetDecoder:
    """The terminal's bytes without telnet's commands, IAC IAC one 0xFF."""

    def __init__(self):
        self.state = "data"

    def feed(self, data: bytes) -> bytes:
        out = bytearray()
        for byte in data:
            if self.state == "data":
                if byte == IAC:
                    self.state = "iac"
                else:
                    out.append(byte)
            elif self.state == "iac":
                if byte == IAC:
                    out.append(IAC)
                    self.state = "data"
                elif byte in (WILL, WONT, DO, DONT):
                    self.state = "option"
                elif byte == SB:
                    self.state = "sub"
                else:
                    self.state = "data"
            elif self.state == "option":
                self.state = "data"
            elif self.state == "sub":
                if byte == IAC:
                    self.state = "sub-iac"
            elif self.state == "sub-iac":
                self.state = "data" if byte == SE else "sub"
        return bytes(out)


class Line:
    def __init__(self, read_fd, write_fd, telnet=False):
        self.read_fd, self.write_fd, self.telnet = read_fd, write_fd, telnet
        self.decoder = TelnetDecoder() if telnet else None

    def write(self, data: bytes):
        if self.telnet:
            data = data.replace(bytes([IAC]), bytes([IAC, IAC]))
        while data:
            data = data[os.write(self.write_fd, data):]

    def read(self) -> bytes:
        """b"" once the terminal has gone."""
        while True:
            try:
                data = os.read(self.read_fd, 4096)
            except OSError:
                return b""
            if not data or not self.decoder:
                return data
            data = self.decoder.feed(data)
            if data:
                return data


def open_line(options) -> Line:
    if options.pty:
        fd = os.open(options.pty, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)
        return Line(fd, fd)
    port_file = options.telnet_port_file or options.tcp_port_file
    if port_file:
        listener = socket.create_server(("127.0.0.1", 0))
        with open(port_file + ".tmp", "w") as file:
            file.write(str(listener.getsockname()[1]))
        os.rename(port_file + ".tmp", port_file)
        connection, _ = listener.accept()
        listener.close()
        options.connection = connection  # kept open
        fd = connection.fileno()
        if not options.telnet_port_file:
            return Line(fd, fd)
        os.write(fd, bytes([IAC, WILL, BINARY_OPTION, IAC, DO, BINARY_OPTION,
                            IAC, WILL, ECHO, IAC, WILL, SGA]))
        return Line(fd, fd, telnet=True)
    return Line(0, 1)


class Reader:
    """The line's one reader: what the terminal sends goes to sz while it
    runs, and to the board otherwise."""

    def __init__(self, line: Line):
        self.line = line
        self.lock = threading.Condition()
        self.sz = None
        self.got = b""
        self.closed = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while data := self.line.read():
            with self.lock:
                sz = self.sz
                if sz is None:
                    self.got += data
                    self.lock.notify_all()
                    continue
            try:
                sz.stdin.write(data)
            except OSError:
                pass
        with self.lock:
            self.closed = True
            self.lock.notify_all()
            if self.sz:
                self.sz.stdin.close()

    def give_to(self, sz):
        with self.lock:
            self.sz = sz

    def wait_for(self, pattern: bytes, timeout_s: float = None) -> bool:
        """Waits until what came matches pattern; False if the line closed
        (or timeout_s passed first)."""
        deadline = None if timeout_s is None else time.monotonic() + timeout_s
        with self.lock:
            while not re.search(pattern, self.got):
                left = None if deadline is None else deadline - time.monotonic()
                if self.closed or (left is not None and left <= 0):
                    return False
                self.lock.wait(left)
            self.got = b""
            return True


CURSOR_REPORT = rb"\x1b\[\d+;\d+R"
# How often the board asks for the cursor until the terminal answers.
PROBE_INTERVAL_S = 0.2


def send_files(line: Line, reader: Reader, options) -> int:
    """sz on pipes, its bytes relayed both ways (paced, cut off as asked)."""
    sz = subprocess.Popen(["sz", *options.sz_args, *options.files], cwd=options.cwd,
                          stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    reader.give_to(sz)
    if options.give_up_after:
        timer = threading.Timer(options.give_up_after, sz.kill)
        timer.daemon = True
        timer.start()
    sent, started = 0, time.monotonic()
    while data := os.read(sz.stdout.fileno(), CHUNK):
        if options.hang_up_after and sent + len(data) > options.hang_up_after:
            line.write(data[:options.hang_up_after - sent])
            sz.kill()
            with open(options.marker + ".hung-up", "w"):
                pass
            os._exit(0)  # the board hangs up mid-file
        line.write(data)
        sent += len(data)
        if options.rate:
            ahead = sent / options.rate - (time.monotonic() - started)
            if ahead > 0:
                time.sleep(ahead)
    code = sz.wait()
    reader.give_to(None)
    return code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pty")
    parser.add_argument("--telnet-port-file")
    parser.add_argument("--tcp-port-file")
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--hang-up-after", type=int, default=0)
    parser.add_argument("--cwd", help="where sz runs (for names with a path)")
    parser.add_argument("--give-up-after", type=float, default=0,
                        help="seconds after which sz is stopped (its own waits are long)")
    parser.add_argument("--sz-arg", dest="sz_args", action="append", default=["-b"])
    parser.add_argument("marker")
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    line = open_line(options)
    reader = Reader(line)
    line.write(b"\x1b[2J\x1b[1;1H\x1b[1;33mWELCOME TO THE BOARD\x1b[0m\r\nPress d to download\r\n")
    if not reader.wait_for(b"d"):
        return
    code = send_files(line, reader, options)
    with open(options.marker + ".sz", "w") as file:
        file.write(str(code))
    # The terminal's rz may still hold the line, and would take the board's
    # next words: the board asks where the cursor is until the terminal's
    # program, which has the line again once rz has ended, answers.
    line.write(b"\x1b[6n")
    while not reader.wait_for(CURSOR_REPORT, PROBE_INTERVAL_S):
        if reader.closed:
            return
        line.write(b"\x1b[6n")
    line.write(b"BACK AT THE BOARD\r\n\x1b[6n")
    if reader.wait_for(CURSOR_REPORT):
        with open(options.marker, "w") as file:
            file.write("drawn")
    with reader.lock:
        while not reader.closed:
            reader.lock.wait()


if __name__ == "__main__":
    main()

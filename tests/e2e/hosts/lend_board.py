#!/usr/bin/env python3
"""Boards that ask about the picture library (18) and then treat the
transfer program badly, for end-to-end tests, run by zq5-term as an exec:
line.

Usage: lend_board.py LOG SCRIPT [FILE]

Every byte the terminal and its transfer program send is appended to LOG.
SCRIPT names what the board does once it has asked:
  flood    once FILE exists (the program has started), sends without end
           and never reads; how many bytes it got onto the line is kept in
           LOG.count
  silent   says nothing more
  hostile  answers every request with noise that is never a block
  zmodem   answers every request with a ZMODEM sender's start (ZRQINIT)
           until the program cancels
  endless  sends XMODEM blocks of 128 bytes, one every 0.2 s, for ever,
           whatever it is told
  thrice   asks three times, each time after the run before it ended
           (the transfer program's CAN CAN), then says nothing more
  third    as thrice, but sends the library FILE by XMODEM on the third run
"""
import os
import select
import sys
import time

QUERY, READY, CAN, SOH, EOT, ACK, CRC_REQUEST = 0x12, 0x01, 0x18, 0x01, 0x04, 0x06, ord("C")
FLOOD_CHUNK = 64 * 1024


class Board:
    def __init__(self, log):
        self.log = log
        self.got = b""

    def read(self) -> bytes:
        data = os.read(0, 4096)
        self.log.write(data)
        self.got += data
        return data

    def expect(self, wanted: bytes) -> bool:
        """Reads until the terminal has sent wanted since the last expect;
        False if the line closed."""
        while wanted not in self.got:
            if not self.read():
                return False
        self.got = self.got[self.got.index(wanted) + len(wanted):]
        return True

    def ask(self) -> bool:
        os.write(1, bytes([QUERY]))
        return self.expect(bytes([READY]))

    def listen(self) -> None:
        while self.read():
            pass


def crc16(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def block(number: int, data: bytes) -> bytes:
    data = data.ljust(128, b"\x1a")
    return bytes([SOH, number & 0xFF, 0xFF - (number & 0xFF)]) + data + crc16(data).to_bytes(2, "big")


def send_file(board: Board, data: bytes) -> None:
    """A CRC sender of 128-byte blocks that takes every answer as an ACK
    and waits for one before the next block."""
    board.expect(bytes([CRC_REQUEST]))
    for n, offset in enumerate(range(0, len(data), 128), start=1):
        os.write(1, block(n, data[offset:offset + 128]))
        board.expect(bytes([ACK]))
    os.write(1, bytes([EOT]))
    board.expect(bytes([0x15]))  # the first EOT is refused, as a damaged one might be
    os.write(1, bytes([EOT]))
    board.expect(bytes([ACK]))


def flood(board: Board, count_path: str, started: str) -> None:
    if not board.ask():
        return
    while not os.path.exists(started):
        time.sleep(0.01)
    sent = 0
    chunk = b"\xaa" * FLOOD_CHUNK
    with open(count_path, "w") as count:
        while True:
            sent += os.write(1, chunk)
            count.seek(0)
            count.write(f"{sent:>16}")
            count.flush()


def hostile(board: Board) -> None:
    if not board.ask():
        return
    while board.read():
        os.write(1, b"\x02\x07\x99noise" * 8)


def zmodem(board: Board) -> None:
    """Answers every request of the transfer program with the start of a
    ZMODEM send, which is the program's to make sense of, until the program
    cancels; then listens."""
    if not board.ask():
        return
    while board.read() and bytes([CAN, CAN]) not in board.got:
        os.write(1, b"rz\r**\x18B00000000000000\r\x8a\x11")
    board.listen()


def endless(board: Board) -> None:
    if not board.ask() or not board.expect(bytes([CRC_REQUEST])):
        return
    number = 1
    while True:
        os.write(1, block(number, b"%08d" % number))
        number += 1
        time.sleep(0.2)
        while select.select([0], [], [], 0)[0]:
            if not board.read():
                return


def asks_again(board: Board, times: int, library: bytes = b"") -> None:
    for n in range(times):
        if not board.ask():
            return
        if library and n == times - 1:
            send_file(board, library)
            break
        if not board.expect(bytes([CAN, CAN])):
            return
        time.sleep(0.2)
    board.listen()


def main() -> None:
    log_path, script = sys.argv[1], sys.argv[2]
    with open(log_path, "ab", buffering=0) as log:
        board = Board(log)
        if script == "flood":
            flood(board, log_path + ".count", sys.argv[3])
        elif script == "silent":
            if board.ask():
                board.listen()
        elif script == "hostile":
            hostile(board)
        elif script == "zmodem":
            zmodem(board)
        elif script == "endless":
            endless(board)
        elif script == "thrice":
            asks_again(board, 3)
        elif script == "third":
            with open(sys.argv[3], "rb") as library:
                asks_again(board, 3, library.read())


if __name__ == "__main__":
    main()

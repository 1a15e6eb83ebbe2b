#!/usr/bin/env python3
"""A scripted BBS for end-to-end tests, run by zq5-term as an exec: line.

Usage: scripted_host.py LOG SCRIPT

Every byte the terminal sends is appended to LOG as it arrives. SCRIPT names
what the host does:
  greet   send a colour greeting, then log keys until the line closes
  report  send a colour screen and ESC[6n, log the reply, show that it came
  bells   send text with bells in it, as chat pages do, then log keys
  scroll  send numbered lines in changing colours, a few screens of them,
          in pieces of every size, then log keys
  slow_handshake   ask for the handshake and confirm it 300 ms after the answer
  no_handshake     ask for the handshake and never confirm it
  pictures         handshake, then an ANSI screen with two stock pictures in it
  hang_up_in_pictures  handshake, a picture, then hang up in the middle of
                       the next request
  deaf    never read: send a numbered line every 20 ms, and log each number
  library_query    ask whether the stock library is there, then log keys
  prompt  a screen with the board's prompt at its bottom right, then log keys
  answer  greet, then answer each key after a third of a second, as a
          board that looks something up does, until the line closes
  numbered         300 numbered lines in changing colours; once the test
                   creates LOG.more, five more lines; then log keys
  flood_pictures   handshake, then as fast as the line takes them 1000
                   picture requests, each followed by one 'x', and ESC[6n
                   (logged: where the x's put the cursor); then picture
                   requests without end until the line closes (LOG.endless
                   once the terminal is taking them)

The scripts that end by logging keys first ask for the cursor position
once they have sent their screen: the terminal answers only once it has
drawn everything before the question, and the host then creates LOG.drawn,
so that a test can wait for the screen instead of sleeping. The answer is
not logged; keys typed before it are.
"""
import os
import sys
import time


# Linux's pipe buffer, by default.
PIPE_BYTES = 65536
ENDLESS_PICTURES = b"\x11\x14A\x11\x14C" * 100


def send(data: bytes) -> None:
    os.write(1, data)


def receive() -> bytes:
    data = os.read(0, 1)
    return data


def log_bytes(log, data: bytes) -> None:
    log.write(data)
    log.flush()


def greet(log) -> None:
    send(b"\x1b[1;32mHELLO FROM HOST\x1b[0m\r\n")
    drawn(log)
    log_keys(log)


def report(log) -> None:
    send(b"\x1b[2J\x1b[1;31mRED\x1b[0m \x1b[1;34mBLUE\x1b[0m\r\n")
    send(b"\x1b[44;33mYELLOW ON BLUE\x1b[0m")
    send(b"\x1b[5;12H\x1b[6n")
    if not expect(log, b"R"):
        return
    send(b"\x1b[7;1HREPLY RECEIVED")
    log_keys(log)


def bells(log) -> None:
    send(b"one\x07two\x07three\x07four\r\n")
    # A bell between every few characters: each bell pauses the terminal.
    send(b"".join(b"%02d\x07" % n for n in range(30)) + b"END\r\n")
    drawn(log)
    log_keys(log)


def scroll(log) -> None:
    # Lines that scroll the screen by one row, by a few and by many between
    # two frames, so that the terminal's view of a scroll is tested whole.
    text = b"".join(b"\x1b[1;%dmLINE %03d %s\x1b[0m\r\n" % (31 + n % 7, n, b"=" * (n % 50))
                    for n in range(120))
    offset = 0
    for n, size in enumerate([1, 7, 40, 300, 2000] * 100):
        if offset >= len(text):
            break
        send(text[offset:offset + size])
        offset += size
        time.sleep(0.002 * (n % 5))
    send(b"DONE")
    log_keys(log)


def log_keys(log) -> None:
    """Logs what the terminal sends until the line closes."""
    while True:
        data = receive()
        if not data:
            return
        log_bytes(log, data)


def drawn(log) -> None:
    """Asks for the cursor position and, once the answer is back, creates
    LOG.drawn. Keys typed meanwhile are logged; the answer, the only text
    the terminal sends that starts with Escape, is not."""
    send(b"\x1b[6n")
    answering = False
    while True:
        data = receive()
        if not data:
            return
        if data == b"\x1b":
            answering = True
        elif not answering:
            log_bytes(log, data)
        elif data == b"R":
            break
    open(log.name + ".drawn", "wb").close()


def deaf(log) -> None:
    number = 0
    while True:
        send(b"TICK %06d\r\n" % number)
        log_bytes(log, b"%d\n" % number)
        number += 1
        time.sleep(0.02)


def numbered(log) -> None:
    send(b"".join(b"\x1b[1;%dmLINE %03d\x1b[0m of the board\r\n" % (31 + n % 7, n)
                  for n in range(1, 301)))
    drawn(log)
    while not os.path.exists(log.name + ".more"):
        time.sleep(0.02)
    send(b"".join(b"MORE %d\r\n" % n for n in range(1, 6)))
    log_keys(log)


def library_query(log) -> None:
    send(b"\x12")
    log_keys(log)


def expect(log, wanted: bytes) -> bool:
    """Reads until the terminal has sent wanted; False if the line closed."""
    got = b""
    while not got.endswith(wanted):
        data = receive()
        if not data:
            return False
        got += data
        log_bytes(log, data)
    return True


def slow_handshake(log) -> None:
    send(b"\x10")
    if not expect(log, b"\x11"):
        return
    time.sleep(0.3)
    send(b"\x10HANDSHAKE DONE\r\n")
    drawn(log)
    log_keys(log)


def no_handshake(log) -> None:
    send(b"\x10")
    log_keys(log)


def clear_and_ask_for_handshake(log) -> bool:
    """Clears the screen and asks for the handshake; False if the line
    closed before the terminal answered."""
    send(b"\x1b[2J\x10")
    return expect(log, b"\x11")


def pictures(log) -> None:
    if not clear_and_ask_for_handshake(log):
        return
    send(b"\x10\x1b[1;37;44m")
    send(b"\x11\x14A\x11\x14C")
    send(b"\x1b[0m\x1b[20;1H\x1b[1;33mAROUND THE PICTURES\x1b[0m")
    drawn(log)
    log_keys(log)


def hang_up_in_pictures(log) -> None:
    if not clear_and_ask_for_handshake(log):
        return
    send(b"\x10\x11\x14A\x11\x14")


def prompt(log) -> None:
    send(b"\x1b[2J\x1b[1;1HTOP LEFT")
    send(b"\x1b[25;60H\x1b[1;33mPROMPT>\x1b[0m")
    drawn(log)
    log_keys(log)


def answer(log) -> None:
    send(b"WHAT NOW?\r\n")
    while True:
        data = receive()
        if not data:
            return
        log_bytes(log, data)
        time.sleep(0.33)
        send(b"ANSWER TO " + data + b"\r\n")
def flood_pictures(log) -> None:
    if not clear_and_ask_for_handshake(log):
        return
    send(b"\x10\x1b[H")
    send(b"".join(b"\x11\x14" + (b"A" if n % 2 else b"C") + b"x" for n in range(1000))
         + b"\x1b[6n")
    if not expect(log, b"R"):
        return
    try:
        # Once more has been sent than the line's pipe holds, the terminal
        # has taken some of it: LOG.endless says the flood is under way.
        for _ in range(PIPE_BYTES // len(ENDLESS_PICTURES) + 1):
            send(ENDLESS_PICTURES)
        open(log.name + ".endless", "wb").close()
        while True:
            send(ENDLESS_PICTURES)
    except OSError:  # the terminal has gone
        return


def main() -> None:
    log_path, script = sys.argv[1], sys.argv[2]
    with open(log_path, "ab", buffering=0) as log:
        {"greet": greet, "report": report, "bells": bells, "scroll": scroll,
         "slow_handshake": slow_handshake, "no_handshake": no_handshake,
         "pictures": pictures, "hang_up_in_pictures": hang_up_in_pictures,
         "deaf": deaf, "library_query": library_query, "answer": answer, "prompt": prompt,
         "flood_pictures": flood_pictures, "numbered": numbered}[script](log)


if __name__ == "__main__":
    main()

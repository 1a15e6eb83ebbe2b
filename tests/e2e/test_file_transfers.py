#!/usr/bin/env python3
"""The caller's own uploads and downloads under tmux, against a board that
runs the real lrzsz programs on its line (hosts/lrzsz_board.py): an upload
by ZMODEM offered when the board's rz asks for files (and declined, which
stops the board's rz), a YMODEM batch up to the board's rb and down from
its sb, and an XMODEM download saved under a name typed on the prompt. The files that arrive equal the ones sent, byte
for byte, and the PC screen is as it was once the transfer is over: only
the board's own rows after the key differ."""
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import TmuxTerminal, wait_until  # noqa: E402
import e2e_support  # noqa: E402

BINARY = None
BOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts", "lrzsz_board.py")
PC_ROWS = 25
BOARD_ROWS = 2  # "FILE BOARD" and the keys; the board writes below them after a key
TIMEOUT_S = 60  # lrzsz's own waits are ten seconds and more


def payload(size: int, seed: int) -> bytes:
    """Bytes of every value, ZMODEM's escaped ones (CAN, XON, XOFF) among them."""
    return bytes((n * 7 + seed + n // 251) % 256 for n in range(size))


class FileTransfers(unittest.TestCase):
    LINE = "exec"  # or "pty": the board opens zq5-term's pseudo-terminal

    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.dir = work.name
        self.board = os.path.join(self.dir, "board")
        self.downloads = os.path.join(self.dir, "downloads")
        os.makedirs(os.path.join(self.board, "out"))
        os.makedirs(os.path.join(self.dir, "up", "sub dir"))
        board = f"{shlex.quote(sys.executable)} {shlex.quote(BOARD)} {shlex.quote(self.board)}"
        link = os.path.join(self.dir, "board-line")
        line = "--com1=exec:" + board if self.LINE == "exec" else "--com1=pty:" + link
        command = " ".join(shlex.quote(word) for word in (
            BINARY, line, "--downloads=" + self.downloads, "115200", "1"))
        shell = (f"cd {shlex.quote(self.dir)}; env LANG=C.UTF-8 TERM=xterm-256color "
                 f"{command}; echo EXIT=$?; sleep 600")
        self.terminal = TmuxTerminal("transfers", 100, 30, command="sh -c " + shlex.quote(shell))
        self.addCleanup(self.terminal.close)
        if self.LINE == "pty":
            wait_until(lambda: os.path.exists(link), "the pseudo-terminal's link")
            board_process = subprocess.Popen([sys.executable, BOARD, self.board, link])
            self.addCleanup(board_process.wait, 20)
            self.addCleanup(board_process.terminate)
        self.see("FILE BOARD", "r b s x")
        self.before = self.rows(colours=True)

    def rows(self, colours=False):
        return self.terminal.screen(colours).split("\n")

    def see(self, *texts: str):
        return wait_until(lambda: all(t in self.terminal.screen() for t in texts),
                          f"{texts!r} on the screen", TIMEOUT_S)

    def write(self, path: str, data: bytes) -> bytes:
        with open(os.path.join(self.dir, path), "wb") as file:
            file.write(data)
        return data

    def assert_same(self, got: bytes, sent: bytes):
        """Byte for byte; a failure names the first byte that differs."""
        if got != sent:
            first = next((n for n, (a, b) in enumerate(zip(got, sent)) if a != b),
                         min(len(got), len(sent)))
            self.fail(f"{len(got)} bytes came for {len(sent)} sent; they differ from byte {first}")

    def read(self, path: str) -> bytes:
        with open(path, "rb") as file:
            return file.read()

    def done(self, key: str, code: int = 0):
        """Waits for the board's program to end, then for the board to say
        so on the PC screen once asked: the terminal goes on."""
        mark = os.path.join(self.board, "done")
        wait_until(lambda: os.path.exists(mark) and f"DONE {key}" in self.read(mark).decode(),
                   f"the board's {key} to end", TIMEOUT_S)
        if code is not None:
            self.assertIn(f"DONE {key} {code}", self.read(mark).decode(), self.log())
        self.terminal.type("?")
        self.see(f"LAST {key}")

    def log(self) -> str:
        path = os.path.join(self.board, "lrzsz.log")
        return self.read(path).decode("utf-8", "replace") if os.path.exists(path) else ""

    def menu(self, key: str):
        self.terminal.send("C-]")
        self.see("Ctrl-] menu")
        self.terminal.type(key)

    def prompt(self, label: str, typed: str):
        self.see(label)
        self.terminal.type(typed)
        self.terminal.send("Enter")

    def assert_screen_as_it_was(self):
        """Every cell as before the board's key, colours and all, but the
        board's own rows after it: what its program sent before the
        transfer began (rz's ZRINIT headers, as any terminal shows them),
        its DONE and LAST lines. The prompt, the boxes and the transfer's
        notice are gone."""
        after = self.rows(colours=True)
        plain = self.rows()
        board_rows = range(BOARD_ROWS, BOARD_ROWS + 4)
        for row in range(PC_ROWS + 1):
            if row in board_rows and (row == BOARD_ROWS or plain[row].startswith(("DONE", "LAST"))):
                continue
            self.assertEqual(after[row], self.before[row], f"row {row}: {plain[row]!r}")

    def test_board_rz_offers_the_upload_prompt_and_sz_sends_with_completion(self):
        # Far more than the line holds for a board that has not read yet:
        # sz has to wait for the board rather than outrun it.
        first = self.write("up/first.bin", payload(2 * 1024 * 1024 + 17, 1))
        spaced = self.write("up/sub dir/with space.txt", payload(5000, 2))
        self.terminal.type("r")
        self.see("Files to send")  # offered by itself: the board's rz asked
        self.terminal.type("up/fi")
        self.terminal.send("Tab")
        self.see("up/first.bin")
        self.terminal.type("up/su")
        self.terminal.send("Tab")
        self.see("up/first.bin up/sub\\ dir/")
        self.terminal.type("w")
        self.terminal.send("Tab")
        self.see("up/sub\\ dir/with\\ space.txt")
        self.terminal.send("Enter")  # straight to ZMODEM: the board's rz asked for it
        self.done("r")
        received = os.path.join(self.board, "in")
        self.assert_same(self.read(os.path.join(received, "first.bin")), first)
        self.assert_same(self.read(os.path.join(received, "with space.txt")), spaced)
        self.assert_screen_as_it_was()

    def test_declined_offer_cancels_the_boards_rz(self):
        self.terminal.type("r")
        self.see("The board is ready to receive files by ZMODEM")
        self.terminal.send("Escape")
        self.done("r", code=None)
        self.assertNotIn("DONE r 0", self.read(os.path.join(self.board, "done")).decode())
        self.assertNotIn("Files to send", self.terminal.screen(), "offered once")
        self.assert_screen_as_it_was()

    def test_ymodem_batch_up_to_rb_and_down_from_sb(self):
        sent = [self.write("up/a.bin", payload(3000, 3)), self.write("up/b.bin", payload(70000, 4))]
        self.terminal.type("b")
        self.menu("u")
        self.prompt("Files to send", "up/a.bin up/b.bin")
        self.see("YMODEM")
        self.terminal.type("y")
        # The summary stays while the board draws on, until the next key.
        self.see("DONE b 0", "YMODEM upload: done, 2 files")
        self.terminal.type("?")
        self.see("LAST b 0")
        wait_until(lambda: "YMODEM upload: done" not in self.terminal.screen(), "the summary gone")
        self.done("b")
        got = [self.read(os.path.join(self.board, "in", name)) for name in ("a.bin", "b.bin")]
        self.assertEqual(got, sent)
        self.assert_screen_as_it_was()

        # And down again: the board's sb sends both, rb takes them into the
        # download directory, where an older a.bin is kept as it was; a name
        # with control characters in it arrives under a safe name.
        for name, data in zip(("a.bin", "b.bin", "\x1b[2Jclear\r.bin"), sent + [b"named"]):
            with open(os.path.join(self.board, "out", name), "wb") as file:
                file.write(data)
        os.makedirs(self.downloads)
        with open(os.path.join(self.downloads, "a.bin"), "wb") as file:
            file.write(b"older")
        self.terminal.type("s")
        self.menu("y")
        self.done("s")
        self.assertEqual(self.read(os.path.join(self.downloads, "a.bin")), b"older")
        self.assertEqual(self.read(os.path.join(self.downloads, "a.bin.0")), sent[0])
        self.assertEqual(self.read(os.path.join(self.downloads, "b.bin")), sent[1])
        self.assertEqual(self.read(os.path.join(self.downloads, "_[2Jclear_.bin")), b"named")
        self.assertEqual(sorted(os.listdir(self.downloads)),
                         ["_[2Jclear_.bin", "a.bin", "a.bin.0", "b.bin"])

    def test_xmodem_download_under_a_typed_name(self):
        # XMODEM pads the last block: a file of whole blocks comes back whole.
        data = payload(128 * 300, 5)
        with open(os.path.join(self.board, "out", "one.bin"), "wb") as file:
            file.write(data)
        self.terminal.type("x")
        self.menu("x")
        self.prompt("Save the XMODEM download as", "../escape")
        self.see("a name, not a path")
        self.terminal.send("C-u")
        self.terminal.type("saved copy.bin")
        self.terminal.send("Enter")
        self.done("x")
        self.assertEqual(self.read(os.path.join(self.downloads, "saved copy.bin")), data)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "escape")))
        self.assert_screen_as_it_was()

    def test_xmodem_download_cancelled_before_a_byte_leaves_no_file(self):
        self.menu("x")
        self.prompt("Save the XMODEM download as", "nothing.bin")
        self.see("XMODEM download")  # rx waits for a sender that never starts
        self.terminal.send("Escape")
        self.see("XMODEM download: stopped")
        self.assertEqual(os.listdir(self.downloads), [])


class OverAPty(FileTransfers):
    """The offered ZMODEM upload once more, over a pty: line whose far end
    the board opens in raw mode."""
    LINE = "pty"

    test_declined_offer_cancels_the_boards_rz = None
    test_ymodem_batch_up_to_rb_and_down_from_sb = None
    test_xmodem_download_under_a_typed_name = None
    test_xmodem_download_cancelled_before_a_byte_leaves_no_file = None


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term")})

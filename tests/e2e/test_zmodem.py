#!/usr/bin/env python3
"""End-to-end tests of ZMODEM downloads that start by themselves: a board
(hosts/zmodem_board.py) runs the real sz on its line after the key d; the
terminal's rz takes the files into the download directory. Over an exec:
line, a pseudo-terminal, telnet and raw TCP; a batch, 0xFF-rich files, names with a
path or "..", an existing file of the same name, a cancel from the
keyboard, a board that hangs up mid-file, and the automatic start off.
The received files equal the sent ones byte for byte, and the terminal
goes on afterwards with the PC screen as it was."""
import glob
import os
import re
import random
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402

BINARY = None
BOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts", "zmodem_board.py")
ESCAPE, CTRL_X = b"\x1b", b"\x18"
TIMEOUT_S = 60
# What the telnet and ZMODEM layers must both escape: IAC, CAN (ZDLE),
# XON, XOFF and DLE, each often and in runs.
NASTY = bytes([0xFF, 0xFF, 0x18, 0x11, 0x13, 0x10, 0x0D, 0x8D, 0xFF]) * 4000


# The board's own words, before the download and after it.
WELCOME = b"\x1b[2J\x1b[1;1H\x1b[1;33mWELCOME TO THE BOARD\x1b[0m\r\nPress d to download\r\n"
BACK = b"BACK AT THE BOARD\r\n\x1b[6n"


def random_bytes(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


def arriving(run, name: str, size: int) -> bool:
    """Whether rz has written more than size bytes of name so far: on its
    way, a file is in rz's private directory, which goes when rz ends."""
    for path in glob.glob(os.path.join(run.downloads, ".*", name)):
        try:
            if os.path.getsize(path) > size:
                return True
        except FileNotFoundError:
            pass
    return False


class Download:
    """One run of zq5-term against the board, in a scratch directory."""

    def __init__(self, test: unittest.TestCase, files: dict, board_options=(), options=(),
                 line="exec", sz_names=None):
        self.work = tempfile.TemporaryDirectory()
        test.addCleanup(self.work.cleanup)
        self.dir = self.work.name
        self.sources = os.path.join(self.dir, "board-files")
        os.mkdir(self.sources)
        self.paths = []
        for name, data in files.items():
            path = os.path.join(self.sources, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(data)
            self.paths.append(path)
        self.downloads = os.path.join(self.dir, "dl")
        self.marker = os.path.join(self.dir, "board")
        board = [sys.executable, BOARD, "--cwd", self.sources, *board_options, self.marker,
                 *(n.format(sources=self.sources) for n in (sz_names or self.paths))]
        self.board = None
        if line == "exec":
            com = "exec:" + " ".join(shlex.quote(word) for word in board)
        elif line == "pty":
            link = os.path.join(self.dir, "com1")
            com = f"pty:{link}"
        else:  # telnet or tcp
            port_file = os.path.join(self.dir, "port")
            self.board = subprocess.Popen([*board[:2], f"--{line}-port-file", port_file,
                                           *board[2:]])
            e2e_support.wait_until(lambda: os.path.exists(port_file), "the board's port")
            com = f"{line}:127.0.0.1:" + e2e_support.read_text(port_file)
        self.process = subprocess.Popen(
            [BINARY, "--headless", f"--downloads={self.downloads}", f"--com1={com}", *options,
             "115200", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, cwd=self.dir)
        if line == "pty":
            e2e_support.wait_until(lambda: os.path.islink(link), "the pseudo-terminal's link")
            self.board = subprocess.Popen([*board[:2], "--pty", link, *board[2:]])
        test.addCleanup(self.close)

    def key(self, keys: bytes):
        self.process.stdin.write(keys)
        self.process.stdin.flush()

    def wait_for_board(self, what=""):
        try:
            e2e_support.wait_until(lambda: os.path.exists(self.marker + what),
                                   "the board " + (what or "back on the screen"), TIMEOUT_S)
        except AssertionError as failure:
            # What the terminal said, for whoever reads the failure.
            self.process.kill()
            _, screen, err = e2e_support.end_process(self.process)
            raise AssertionError(f"{failure}\nscreen:\n{screen}\nstderr:\n{err}") from None

    def sz_status(self) -> int:
        return int(e2e_support.read_text(self.marker + ".sz"))

    def received(self, name: str) -> bytes:
        with open(os.path.join(self.downloads, name), "rb") as file:
            return file.read()

    def finish(self):
        """Quits with Escape: (exit code, last screen, standard error)."""
        self.key(ESCAPE)
        return e2e_support.end_process(self.process, TIMEOUT_S)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            e2e_support.end_process(self.process)
        if self.board:
            self.board.kill()
            self.board.wait()


class Downloads(unittest.TestCase):
    def check_went_on(self, run: Download):
        code, screen, err = run.finish()
        self.assertEqual(code, 0, err)
        # The PC screen as it was, and the board's text after the transfer.
        self.assertIn("WELCOME TO THE BOARD", screen)
        self.assertIn("BACK AT THE BOARD", screen)
        self.assertNotIn("B00000", screen, "no header reached the program")
        return err

    def test_a_batch_arrives_byte_for_byte_over_each_line(self):
        files = {"random.bin": random_bytes(300_000, 1), "nasty.bin": NASTY,
                 "empty.txt": b"", "READ ME.TXT": b"spaces and capitals\r\n"}
        for line in ("exec", "pty", "telnet", "tcp"):
            with self.subTest(line=line):
                run = Download(self, files, line=line)
                run.key(b"d")
                run.wait_for_board()
                self.assertEqual(run.sz_status(), 0)
                err = self.check_went_on(run)
                for name, data in files.items():
                    self.assertEqual(run.received(name), data, name)
                self.assertEqual(sorted(os.listdir(run.downloads)), sorted(files))
                self.assertIn("Received 4 files", err)
                self.assertIn("received " + os.path.join(run.downloads, "nasty.bin"), err)
                self.assertEqual(os.stat(run.downloads).st_mode & 0o777, 0o700)

    def test_the_capture_holds_the_boards_text_and_none_of_the_transfer(self):
        data = random_bytes(300_000, 7)
        for label, keys in [("whole", b""), ("cancelled", ESCAPE)]:
            with self.subTest(label):
                run = Download(self, {"big.bin": data}, board_options=["--rate", "100000"],
                               options=["--capture=capture.ans"])
                run.key(b"d")
                if keys:
                    e2e_support.wait_until(lambda: arriving(run, "big.bin", 20_000),
                                           "the file on its way", TIMEOUT_S)
                    run.key(keys)
                run.wait_for_board()
                self.check_went_on(run)
                captured = e2e_support.read_bytes(os.path.join(run.dir, "capture.ans"))
                print(f"  [capture around a {label} download of {len(data)} bytes: "
                      f"{len(captured)} bytes]", file=sys.stderr, flush=True)
                # The board's words before and after; sz's "rz\r" may come
                # in a read of its own, before the header that is rz's.
                self.assertEqual(captured.replace(b"rz\r", b""), WELCOME + BACK)

    def test_an_existing_file_is_never_overwritten(self):
        run = Download(self, {"a.bin": random_bytes(5000, 2)})
        os.mkdir(run.downloads)
        with open(os.path.join(run.downloads, "a.bin"), "wb") as file:
            file.write(b"the caller's own")
        run.key(b"d")
        run.wait_for_board()
        self.check_went_on(run)
        self.assertEqual(run.received("a.bin"), b"the caller's own")
        self.assertEqual(run.received("a.bin.0"), random_bytes(5000, 2))

    def test_names_with_a_path_never_write_outside_the_directory(self):
        # sz -f sends each name as it was given. rz refuses an absolute name
        # and one with ".." (the batch ends), and skips one with a directory.
        # sz does not always take the CANs that follow a refusal (after a
        # second ZRINIT it may go on offering the file), so the board gives
        # up by itself.
        files = {"a.bin": random_bytes(4000, 3), "sub/b.bin": random_bytes(4000, 4)}
        for label, name in [("absolute", "{sources}/a.bin"), ("dot-dot", "../board-files/a.bin"),
                            ("directory", "sub/b.bin")]:
            with self.subTest(label):
                run = Download(self, files, board_options=["--sz-arg=-f", "--give-up-after", "3"],
                               sz_names=[name])
                run.key(b"d")
                run.wait_for_board()
                self.check_went_on(run)
                listing = os.listdir(run.downloads) if os.path.isdir(run.downloads) else []
                self.assertEqual(listing, [], f"nothing is written for {name}")
                self.assertEqual(sorted(os.listdir(run.sources)), ["a.bin", "sub"])
                self.assertEqual(os.listdir(os.path.join(run.sources, "sub")), ["b.bin"])

    def test_a_cancel_from_the_keyboard_stops_both_ends(self):
        data = random_bytes(2_000_000, 5)
        for label, keys, options, kept in [("escape", ESCAPE, [], True),
                                           ("ctrl-x", CTRL_X * 5, ["--partial=remove"], False)]:
            with self.subTest(label):
                run = Download(self, {"big.bin": data}, board_options=["--rate", "40000"],
                               options=options)
                run.key(b"d")
                partial = os.path.join(run.downloads, "big.bin")
                e2e_support.wait_until(lambda: arriving(run, "big.bin", 20_000),
                                       "the file on its way", TIMEOUT_S)
                run.key(keys)
                run.wait_for_board()
                self.assertNotEqual(run.sz_status(), 0, "the board's sz was cancelled")
                err = self.check_went_on(run)
                self.assertIn("Download cancelled", err)
                if kept:
                    got = run.received("big.bin")
                    self.assertLess(len(got), len(data))
                    self.assertEqual(got, data[:len(got)], "what came is the file's start")
                else:
                    self.assertFalse(os.path.exists(partial))
                    self.assertIn("big.bin removed", err)
                    # What came is counted, though the file is gone.
                    counted = re.search(r"Download cancelled[^\n]*?, (\d+) bytes in", err)
                    self.assertIsNotNone(counted, err)
                    self.assertGreater(int(counted.group(1)), 20_000, err)

    def test_a_board_that_hangs_up_mid_file(self):
        data = random_bytes(400_000, 6)
        run = Download(self, {"big.bin": data}, board_options=["--hang-up-after", "150000"],
                       options=["--partial=remove"])
        run.key(b"d")
        run.wait_for_board(".hung-up")
        partial = os.path.join(run.downloads, "big.bin")
        # Once rz has ended, its private directory is gone and the file
        # moved out of it is removed.
        e2e_support.wait_until(
            lambda: not os.path.exists(partial) and not glob.glob(os.path.join(run.downloads, ".*")),
            "the partial file removed", TIMEOUT_S)
        code, screen, err = run.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("WELCOME TO THE BOARD", screen)
        self.assertIn("Download failed", err)

    def test_with_the_automatic_start_off_the_program_gets_the_bytes(self):
        run = Download(self, {"a.bin": b"x" * 100}, options=["--zmodem=off", "--capture=cap"])
        capture = os.path.join(run.dir, "cap")
        run.key(b"d")

        def header_captured():
            try:
                with open(capture, "rb") as file:
                    return b"B00" in file.read()
            except FileNotFoundError:  # not yet opened
                return False

        e2e_support.wait_until(header_captured, "the header", TIMEOUT_S)
        code, screen, err = run.finish()
        self.assertEqual(code, 0, err)
        self.assertIn("B00000", screen, "the program showed the header as text")
        self.assertFalse(os.path.exists(run.downloads))

    def test_names_with_control_characters_are_made_safe(self):
        files = {"\x1b]0;PWNED\x07": b"title", "\x1b[2J": b"clear", "cr\rname.txt": b"cr",
                 "plain.txt": b"plain"}
        run = Download(self, files)
        run.key(b"d")
        run.wait_for_board()
        err = self.check_went_on(run)
        self.assertEqual(sorted(os.listdir(run.downloads)),
                         sorted(["_]0;PWNED_", "_[2J", "cr_name.txt", "plain.txt"]))
        self.assertEqual(run.received("cr_name.txt"), b"cr")
        self.assertIn("Received 4 files, 17 bytes", err)
        self.assertIn('cr_name.txt (2 bytes, named "cr\\x0Dname.txt" by the board)', err)
        self.assertNotIn("\x1b", err, "no control character of the board's reaches the terminal")

    def test_a_download_directory_that_is_a_dangling_link_is_named(self):
        run = Download(self, {"a.bin": b"x" * 100}, board_options=["--give-up-after", "3"])
        os.symlink(os.path.join(run.dir, "gone"), run.downloads)
        run.key(b"d")
        run.wait_for_board()
        err = self.check_went_on(run)
        self.assertIn(f"{run.downloads}: a symbolic link to {run.dir}/gone, which is missing", err)
        self.assertNotIn("/usr/bin/rz", err)


if __name__ == "__main__":
    e2e_support.main(globals(), {"binary": ("BINARY", "main/zq5-term")})

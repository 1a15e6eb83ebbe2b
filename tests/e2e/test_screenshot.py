#!/usr/bin/env python3
"""End-to-end tests of the screen pictures: zq5-term --screenshot after a
board drew two stock pictures, and zq5-gfx render of the same pictures,
which must give the same pixels; a screenshot that cannot be written is told
on standard error and the program's exit code stays."""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402
import png_file  # noqa: E402

BINARY = None
GFX = None
STOCK_LIBRARY = None
HOSTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
TIMEOUT_S = 20
CELL_W, CELL_H = 8, 16
YELLOW = (0xFF, 0xFF, 0x55)
BLACK = (0, 0, 0)


def pictures_in_library():
    """Each member's (row, column, height, width), as zq5-gfx lists them."""
    out = subprocess.run([GFX, "list", STOCK_LIBRARY], capture_output=True, text=True,
                         check=True).stdout
    places = {}
    for line in out.splitlines()[1:]:
        fields = line.split()
        places[fields[0]] = tuple(int(v) for v in fields[5:9])
    return places


def run_pictures_board(directory, screenshot, extra=()):
    """zq5-term headless against the scripted board that draws A and C,
    ended with Escape; returns (exit code, stdout, stderr)."""
    shutil.copy(STOCK_LIBRARY, directory)
    log = os.path.join(directory, "host.log")
    open(log, "wb").close()
    host = f"{sys.executable} {shlex.quote(os.path.join(HOSTS, 'scripted_host.py'))} " \
           f"{shlex.quote(log)} pictures"
    command = [BINARY, "--headless", f"--com1=exec:{host}", f"--screenshot={screenshot}",
               *extra, "2400", "1"]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=directory)
    # The host marks its log once the terminal has drawn its whole screen.
    e2e_support.wait_until(lambda: os.path.exists(log + ".drawn") or process.poll() is not None,
                           "the host's screen drawn", TIMEOUT_S, interval_s=0.02)
    process.stdin.write(b"\x1b")
    process.stdin.flush()
    try:
        out, err = process.communicate(timeout=TIMEOUT_S)
    finally:
        if process.poll() is None:
            process.kill()
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def unwritable_directory(scratch):
    """A directory where creating a file fails, for root too."""
    locked = os.path.join(scratch, "locked")
    os.mkdir(locked, 0o555)
    for candidate in (locked, "/sys"):
        try:
            open(os.path.join(candidate, "probe"), "wb").close()
            os.unlink(os.path.join(candidate, "probe"))
        except OSError:
            return candidate
    return None


class Screenshot(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()

    def tearDown(self):
        os.chmod(self.scratch, 0o755)
        for root, dirs, _ in os.walk(self.scratch):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.scratch)

    def test_last_screen_holds_the_pictures_as_render_draws_them(self):
        board = os.path.join(self.scratch, "board")
        os.mkdir(board)
        code, out, err = run_pictures_board(board, "shot.png")
        self.assertEqual(code, 0, err)
        self.assertIn("Exiting ZQ5-Term.", out)
        self.assertEqual(err, "")
        width, height, shot = png_file.read_png(os.path.join(board, "shot.png"))
        self.assertEqual((width, height), (640, 400))

        places = pictures_in_library()
        for letter in ("A", "C"):
            alone = os.path.join(self.scratch, f"{letter}.png")
            subprocess.run([GFX, "render", STOCK_LIBRARY, letter, alone], check=True)
            _, _, rendered = png_file.read_png(alone)
            row, column, rows, columns = places[letter]
            for y in range((row - 1) * CELL_H, (row - 1 + rows) * CELL_H):
                left, right = (column - 1) * CELL_W, (column - 1 + columns) * CELL_W
                self.assertEqual(shot[y][left:right], rendered[y][left:right],
                                 f"picture {letter}, pixel row {y}")

        # "AROUND THE PICTURES" in bright yellow at row 20: its A is drawn.
        cell = [shot[19 * CELL_H + y][x] for y in range(CELL_H) for x in range(CELL_W)]
        self.assertEqual(set(cell), {YELLOW, BLACK})

    def test_screenshot_that_cannot_be_written_is_told_after_the_screen(self):
        board = os.path.join(self.scratch, "board")
        os.mkdir(board)
        missing = os.path.join(board, "no", "such", "shot.png")
        code, out, err = run_pictures_board(board, "no/such/shot.png")
        self.assertEqual(code, 0, "the program's own exit code stays")
        self.assertIn("Exiting ZQ5-Term.", out)
        self.assertEqual(err, f"zq5-term: --screenshot: cannot write {missing}: "
                              "No such file or directory\n")

        locked = unwritable_directory(self.scratch)
        if locked is None:
            self.skipTest("no directory here refuses a new file")
        shot = os.path.join(locked, "shot.png")
        result = subprocess.run([BINARY, "--headless", f"--screenshot={shot}", "2400", "x"],
                                capture_output=True, text=True, timeout=TIMEOUT_S)
        self.assertEqual(result.returncode, 99, "the program's own exit code stays")
        self.assertIn("Com_Install Error: 1", result.stdout)
        self.assertEqual(result.stderr, f"zq5-term: --screenshot: cannot write {shot}: "
                                        "Permission denied\n"
                                        "zq5-term: Com_Install Error: 1: the port must be 1 to 4 "
                                        "(comport \"x\" reads as 0)\n")
        self.assertFalse(os.path.exists(shot))

    def test_help_names_the_option_and_an_empty_name_is_refused(self):
        result = subprocess.run([BINARY, "--help"], capture_output=True, text=True)
        self.assertIn("--screenshot=FILE.png", result.stdout)
        result = subprocess.run([BINARY, "--screenshot=", "2400", "1"], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--screenshot needs a file name", result.stderr)


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "gfx": ("GFX", "tools/zq5-gfx"),
        "stock-library": ("STOCK_LIBRARY", "ZQ5TERM.GFX"),
    })

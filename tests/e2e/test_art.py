#!/usr/bin/env python3
"""End-to-end tests of file: lines, zq5-term as an art viewer for scripts:
the ansilove examples against the text of every row of their published
look (ansilove's pictures, kept as fixtures/art/NAME.txt), the whole piece
in --screenshot-all, iCE colours from SAUCE and --ice, a file paced at
the line's speed, the SAUCE record left out, a file that is not there, and
the config file's sections, precedence and bad lines."""
import functools
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import art_look  # noqa: E402
import e2e_support  # noqa: E402

BINARY = None
EXAMPLES = None
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "art")
TIMEOUT_S = 120
FAST_BAUD = "38400"
BITS_A_BYTE = 10  # start, 8 data bits, stop
EXIT_BAD_OPTION = 2
wait_until = functools.partial(e2e_support.wait_until, interval_s=0.02)


def view(line: str, baud: str = FAST_BAUD, extra=(), env=None, screenshot: str = None):
    """zq5-term as a script runs it: headless, no keys; (code, out, err)."""
    words = [BINARY, "--headless", *extra]
    if line:
        words.append(f"--com1={line}")
    if screenshot:
        words.append(f"--screenshot={screenshot}")
    process = subprocess.Popen([*words, baud, "1"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env={**os.environ, **(env or {})})
    out, err = process.communicate(timeout=TIMEOUT_S)
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def sauce(comments: int = 0) -> bytes:
    """A SAUCE record: 128 bytes, the number of comment lines at 104."""
    record = bytearray(b"SAUCE00" + b"TITLE OF THE ART".ljust(35) + b"AUTHOR".ljust(20))
    record += bytes(104 - len(record)) + bytes([comments])
    return bytes(record + bytes(128 - len(record)))


def our_rows(text: str, screenshot: str) -> list:
    """The rows of the last screen as the picture readers read them: the
    cells' own characters (headless text), with the picture saying what a
    text cannot: whether a cell of one colour is black."""
    glyphs, font = art_look.load_glyphs(), art_look.load_font()
    codes = {art_look.glyph_text(code): code for code in range(1, 255)}
    codes.update({" ": 0x20, "\u00a0": 0xFF})
    _, height, pixels = art_look.read_png(screenshot)
    lines = text.split("\n")
    rows = []
    for row in range(height // art_look.CELL_HEIGHT):
        line = (lines[row] if row < len(lines) else "").ljust(80)
        cells = []
        for column, char in enumerate(line[:80]):
            colours = set(art_look.cell_pixels(pixels, row, column))
            if len(colours) == 1:
                code = art_look.SPACE if colours == {art_look.BLACK} else art_look.FULL_BLOCK
            else:
                code = art_look.canonical_code(codes.get(char, ord("?")), glyphs, font)
            cells.append(art_look.glyph_text(code))
        rows.append("".join(cells).rstrip())
    while rows and not rows[-1]:
        rows.pop()
    while rows and not rows[0]:
        rows.pop(0)
    return rows


class AnsiloveExamples(unittest.TestCase):
    def test_every_row_reads_as_ansilove_draws_it(self):
        names = sorted(name for folder, _, files in os.walk(EXAMPLES or "/nonexistent")
                       for name in files if name.endswith(".ans"))
        if not names:
            self.skipTest(f"no ansilove examples in {EXAMPLES}")
        self.assertEqual(len(names), 5, names)
        with tempfile.TemporaryDirectory() as scratch:
            for folder, _, files in sorted(os.walk(EXAMPLES)):
                for name in sorted(f for f in files if f.endswith(".ans")):
                    with self.subTest(name):
                        picture = os.path.join(scratch, name + ".png")
                        code, out, err = view("file:" + os.path.join(folder, name),
                                              screenshot=picture)
                        self.assertEqual(code, 0, err)
                        with open(os.path.join(FIXTURES, name[:-4] + ".txt")) as file:
                            expected = file.read().splitlines()
                        rows = our_rows(out, picture)
                        # The screen shows the art's last rows: the rest scrolled off.
                        self.assertGreater(len(rows), 15)
                        self.assertEqual(rows, expected[-len(rows):])


class WholePieceAndIce(unittest.TestCase):
    """--screenshot-all against ansilove's picture of the same piece, and
    iCE colours from SAUCE or --ice in the screenshot."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name: str) -> str:
        return os.path.join(self.dir.name, name)

    def test_screenshot_all_is_the_whole_piece_as_ansilove_draws_it(self):
        art = os.path.join(EXAMPLES or "/nonexistent", "burps", "bs-alove.ans")
        if not os.path.exists(art):
            self.skipTest(f"no {art}")
        picture = self.path("whole.png")
        code, _, err = view("file:" + art, baud="115200", extra=("--screenshot-all",),
                            screenshot=picture)
        self.assertEqual(code, 0, err)
        width, height, pixels = art_look.read_png(picture)
        self.assertEqual((width, height), (640, 59 * art_look.CELL_HEIGHT))
        ansilove = shutil.which("ansilove")
        if not ansilove:
            return
        theirs = self.path("ansilove.png")
        subprocess.run([ansilove, "-q", "-S", "-o", theirs, art], check=True, capture_output=True,
                       timeout=TIMEOUT_S)
        _, _, their_pixels = art_look.read_png(theirs)
        cells = [(row, column) for row in range(59) for column in range(80)]
        same = sum(set(art_look.cell_pixels(pixels, r, c)) ==
                   set(art_look.cell_pixels(their_pixels, r, c)) for r, c in cells)
        self.assertGreaterEqual(same / len(cells), 0.99)

    def test_bright_backgrounds_from_sauce_or_ice_and_blink_without(self):
        blinking_on_blue = b"\x1b[2J\x1b[0;5;44m          \x1b[0m\r\n"
        plain, flagged = self.path("PLAIN.ANS"), self.path("ICE.ANS")
        with open(plain, "wb") as file:
            file.write(blinking_on_blue + sauce())
        record = bytearray(sauce())
        record[105] = 0x01  # iCE colours
        with open(flagged, "wb") as file:
            file.write(blinking_on_blue + bytes(record))
        blue, bright_blue = (0, 0, 0xAA), (0x55, 0x55, 0xFF)
        for art, extra, background in ((plain, (), blue), (flagged, (), bright_blue),
                                       (plain, ("--ice",), bright_blue)):
            with self.subTest(art=os.path.basename(art), extra=extra):
                picture = self.path("ice.png")
                code, _, err = view("file:" + art, extra=extra, screenshot=picture)
                self.assertEqual(code, 0, err)
                _, _, pixels = art_look.read_png(picture)
                self.assertEqual(pixels[0][0], background)

    def test_screenshot_all_needs_a_screenshot_and_a_file_line(self):
        cases = [(("--screenshot-all",), "file:" + self.path("none.ans"), None,
                  "--screenshot-all goes with --screenshot=FILE.png"),
                 (("--screenshot-all",), "none", self.path("x.png"),
                  "--screenshot-all draws the piece a file: line plays")]
        for extra, line, screenshot, message in cases:
            with self.subTest(message):
                code, _, err = view(line, extra=extra, screenshot=screenshot)
                self.assertEqual(code, EXIT_BAD_OPTION, err)
                self.assertIn(message, err)


class FileLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def art(self, content: bytes, name: str = "ART.ANS") -> str:
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as file:
            file.write(content)
        return path

    def test_takes_at_least_the_time_its_bytes_need_at_2400(self):
        rows = [f"ROW {n:02} OF THE FILE PLAYED AT 2400 BITS A SECOND".encode() for n in range(12)]
        content = b"\r\n".join(rows) + b"\r\n"
        path = self.art(content)
        need_s = len(content) * BITS_A_BYTE / 2400
        start = time.monotonic()
        code, out, err = view("file:" + path, baud="2400")
        took_s = time.monotonic() - start
        self.assertEqual(code, 0, err)
        self.assertIn("ROW 11 OF THE FILE", out)
        self.assertGreaterEqual(took_s, need_s)
        self.assertLess(took_s, 10 * (need_s + 1))  # the end comes a second after the last byte

    def test_sauce_and_its_comments_are_left_out_a_bare_ctrl_z_plays(self):
        comment = b"A COMMENT LINE".ljust(64)
        path = self.art(b"HELLO\x1aWORLD\r\n\x1aCOMNT" + comment + sauce(comments=1))
        code, out, err = view("file:" + path)
        self.assertEqual(code, 0, err)
        self.assertIn("HELLO\u2192WORLD", out)
        for left_out in ("COMMENT", "SAUCE", "TITLE", "NO CARRIER"):
            self.assertNotIn(left_out, out)

    def test_a_file_that_is_not_there_is_refused_before_the_program_starts(self):
        missing = os.path.join(self.dir.name, "NOT-THERE.ANS")
        code, out, err = view("file:" + missing)
        self.assertEqual(code, EXIT_BAD_OPTION)
        self.assertIn(f"--com1=file:{missing}: No such file or directory", err)
        self.assertEqual(out, "")


class ConfigFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.env = {"XDG_CONFIG_HOME": self.dir.name}
        os.mkdir(os.path.join(self.dir.name, "zq5term"))

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name: str, content: str) -> str:
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as file:
            file.write(content)
        return path

    def config(self, content: str) -> str:
        return self.write(os.path.join("zq5term", "config"), content)

    def test_board_section_after_the_top_part_and_the_command_line_wins(self):
        top = self.write("TOP.ANS", "FROM THE TOP PART\r\n")
        board = self.write("BOARD.ANS", "FROM THE BOARD SECTION\r\n")
        given = self.write("GIVEN.ANS", "FROM THE COMMAND LINE\r\n")
        self.config(f"# art files\ncom1 = file:{top}\n\n[art]\n  com1 = file:{board}\n")
        cases = [((), "FROM THE TOP PART"), (("--board=art",), "FROM THE BOARD SECTION"),
                 (("--board=art", f"--com1=file:{given}"), "FROM THE COMMAND LINE")]
        for extra, shown in cases:
            with self.subTest(extra=extra):
                code, out, err = view(None, extra=extra, env=self.env)
                self.assertEqual(code, 0, err)
                self.assertIn(shown, out)

    def test_bad_lines_and_unknown_boards_are_refused_with_where(self):
        cases = [
            ("headless\n\nfrobnicate = 3\n", (), "config:3: unknown option --frobnicate=3"),
            ("[art\n", (), "config:1: \"[art\" is not a section"),
            ("com1 = none\n[a]\ncom2 = none\ncom2 = pty\n", (),
             "config:4: com2 is given twice in [a] (first on line 3)"),
            ("[a]\n[b]\n", ("--board=c",), "--board=c: no [c] in"),
        ]
        for content, extra, message in cases:
            with self.subTest(content=content):
                path = self.config(content)
                code, out, err = view("none", extra=extra, env=self.env)
                self.assertEqual(code, EXIT_BAD_OPTION, err)
                self.assertIn(message, err)
                self.assertIn(path if "config:" in message else "the boards are a, b", err)


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "binary": ("BINARY", "main/zq5-term"),
        "examples": ("EXAMPLES", "/usr/share/doc/ansilove/examples"),
    })

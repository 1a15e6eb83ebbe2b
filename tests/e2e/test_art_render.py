#!/usr/bin/env python3
"""End-to-end tests of zq5-gfx art: whole ANSI files drawn as pictures,
measured against ansilove's pictures of the same files (run with -S, so
that it honours the SAUCE record as the tool does): the same size, and in
each 8x16 (or 9x16) cell the same set of colours; then the SAUCE flags and
the tool's options one by one, art taller than the tool's screen, the
control characters that are glyphs in a picture, and --info."""
import functools
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_support  # noqa: E402
from png_file import read_png  # noqa: E402

GFX = None
EXAMPLES = None
ANSILOVE = shutil.which("ansilove")
TIMEOUT_S = 60
CELL_HEIGHT = 16
LEAST_AGREEMENT = 0.99
EXIT_BAD_INPUT = 1


def sauce(width=80, flags=0, title=b"", author=b"", group=b"", comments=()) -> bytes:
    """The Ctrl-Z, a comment block when there are comments, and the record."""
    record = bytearray(b"SAUCE00" + title.ljust(35) + author.ljust(20) + group.ljust(20))
    record += b"20261231" + bytes(4) + bytes([1, 1]) + width.to_bytes(2, "little")
    record += (25).to_bytes(2, "little") + bytes(4) + bytes([len(comments), flags])
    record += b"IBM VGA".ljust(22, b"\0")
    block = b"COMNT" + b"".join(line.ljust(64) for line in comments) if comments else b""
    return b"\x1a" + block + bytes(record)


def cell_colours(picture, cell_width: int):
    """Each cell's set of colours, row by row."""
    width, height, pixels = picture
    return [[frozenset(pixels[row * CELL_HEIGHT + y][column * cell_width + x]
                       for y in range(CELL_HEIGHT) for x in range(cell_width))
             for column in range(width // cell_width)]
            for row in range(height // CELL_HEIGHT)]


def agreement(ours, theirs, cell_width: int = 8) -> float:
    """The share of cells that hold the same colours in both pictures."""
    a, b = cell_colours(ours, cell_width), cell_colours(theirs, cell_width)
    cells = sum(len(row) for row in b)
    same = sum(x == y for row_a, row_b in zip(a, b) for x, y in zip(row_a, row_b))
    return same / max(cells, 1)


def run(*words, check=True):
    done = subprocess.run([GFX, "art", *words], capture_output=True, timeout=TIMEOUT_S)
    if check and done.returncode != 0:
        raise AssertionError(f"zq5-gfx art {words}: {done.stderr.decode()}")
    return done


class Pictures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.scratch = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def file(self, name: str, content: bytes) -> str:
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def ours(self, art: str, *options):
        out = os.path.join(self.scratch, os.path.basename(art) + ".ours.png")
        run(*options, art, out)
        return read_png(out)

    def theirs(self, art: str, *options):
        """ansilove's picture; -S unless the options say otherwise (ansilove
        lets the record's width win over -c)."""
        if not ANSILOVE:
            self.skipTest("no ansilove")
        out = os.path.join(self.scratch, os.path.basename(art) + ".ansilove.png")
        options = options or ("-S",)
        subprocess.run([ANSILOVE, "-q", *options, "-o", out, art], check=True,
                       capture_output=True, timeout=TIMEOUT_S)
        return read_png(out)

    def assertLooksTheSame(self, ours, theirs, cell_width=8):
        self.assertEqual(ours[:2], theirs[:2], "the pictures' sizes")
        self.assertGreaterEqual(agreement(ours, theirs, cell_width), LEAST_AGREEMENT)

    def test_the_ansilove_examples_look_as_ansilove_draws_them(self):
        examples = sorted(os.path.join(folder, name)
                          for folder, _, names in os.walk(EXAMPLES or "/nonexistent")
                          for name in names if name.endswith(".ans"))
        if not examples:
            self.skipTest(f"no ansilove examples in {EXAMPLES}")
        for art in examples:
            with self.subTest(os.path.basename(art)):
                ours, theirs = self.ours(art), self.theirs(art)
                self.assertGreater(theirs[1], 20 * CELL_HEIGHT)
                self.assertLooksTheSame(ours, theirs, 9 if ours[0] % 9 == 0 else 8)

    def test_sauce_flags_and_options_draw_as_ansilove_draws_them(self):
        # Blinking cells on every background, line-drawing characters that
        # join in the ninth column, and a row that reaches past column 80.
        art = (b"\x1b[0;5;30;41mBLINK\x1b[44m ON \x1b[47mBRIGHT\x1b[0m\r\n"
               b"\x1b[1;33;45m\xc4\xc4\xcd\xcd\xdb\xdb\xb0\xb1\xb2 LINES \x1b[0m\r\n"
               + b"\x1b[36m" + b"0123456789" * 10 + b"\x1b[0m\r\nEND")
        rows = [
            # name, SAUCE width and flags, our options, ansilove's, cell width
            ("plain", 80, 0, (), (), 8),
            ("ice from sauce", 80, 0x01, (), (), 8),
            ("ice asked", 80, 0, ("--ice",), ("-S", "-i"), 8),
            ("nine from sauce", 80, 0x04, (), (), 9),
            ("nine asked", 80, 0, ("--9",), ("-S", "-b", "9"), 9),
            ("width from sauce", 100, 0, (), (), 8),
            ("columns asked", 80, 0, ("--columns=100",), ("-c", "100"), 8),
            ("legacy aspect", 80, 0x08, (), (), 8),
        ]
        for name, width, flags, options, theirs, cell_width in rows:
            with self.subTest(name):
                path = self.file(name.replace(" ", "-") + ".ans", art + sauce(width, flags))
                ours = self.ours(path, *options)
                if name == "legacy aspect":
                    # Rows stretched: compare sizes only, cells are not 16 rows.
                    self.assertEqual(ours[:2], self.theirs(path)[:2])
                    continue
                self.assertLooksTheSame(ours, self.theirs(path, *theirs), cell_width)

    def test_bright_backgrounds_only_with_ice(self):
        path = self.file("blink.ans", b"\x1b[5;44m    \x1b[0m")
        bright_blue, blue = (0x55, 0x55, 0xFF), (0, 0, 0xAA)
        for options, background in (((), blue), (("--ice",), bright_blue)):
            with self.subTest(options=options):
                _, _, pixels = self.ours(path, *options)
                self.assertEqual(pixels[0][0], background)

    def test_art_taller_than_the_screen_keeps_every_row(self):
        rows = 300  # more than the 204 rows of the tool's own screen
        art = b"\r\n".join(b"\x1b[%dmROW %03d" % (31 + n % 7, n) for n in range(rows))
        path = self.file("tall.ans", art + b"\r\n")
        ours = self.ours(path)
        self.assertEqual(ours[:2], (640, rows * CELL_HEIGHT))
        if ANSILOVE:
            self.assertLooksTheSame(ours, self.theirs(path))

    def test_control_characters_are_glyphs_and_ctrl_z_ends_the_art(self):
        # The bell, form feed and the board's picture codes are glyphs in a
        # picture; a Ctrl-Z ends the art.
        path = self.file("controls.ans",
                         b"A\x07B\x0cC\x10D\x11E\x12F\x00G\x01H\r\nrow two\x1aNOT ART\r\n")
        ours = self.ours(path)
        self.assertEqual(ours[:2], (640, 2 * CELL_HEIGHT))
        if ANSILOVE:
            self.assertLooksTheSame(ours, self.theirs(path))

    def test_info_prints_the_record_and_says_when_there_is_none(self):
        record = sauce(flags=0x01 | 0x04, title=b"THE TITLE", author=b"AN ARTIST",
                       group=b"A GROUP", comments=(b"first comment", b"second comment"))
        path = self.file("info.ans", b"ART" + record)
        out = run("--info", path).stdout.decode()
        for line in ("Title:    THE TITLE", "Author:   AN ARTIST", "Group:    A GROUP",
                     "Date:     2026-12-31", "Columns:  80", "Rows:     25",
                     "Flags:    iCE colours, 9-pixel letters", "Font:     IBM VGA",
                     "Comment:  first comment", "Comment:  second comment"):
            self.assertIn(line + "\n", out)
        bare = self.file("bare.ans", b"NO RECORD")
        self.assertIn("no SAUCE record", run("--info", bare).stdout.decode())

    def test_bad_arguments_are_refused_with_the_reason(self):
        art = self.file("art.ans", b"ART")
        cases = [
            (("--columns=79", art, "out.png"), "bad --columns=79 (80 to 255)"),
            (("--columns=x", art, "out.png"), "bad --columns=x"),
            (("--bold", art, "out.png"), "unknown option '--bold'"),
            ((art,), "art takes an ANSI file and a PNG file"),
            (("--info",), "art --info takes one file"),
            ((self.scratch, "out.png"), "is a directory"),
            ((os.path.join(self.scratch, "none.ans"), "out.png"), "No such file"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                done = run(*words, check=False)
                self.assertEqual(done.returncode, EXIT_BAD_INPUT)
                self.assertIn(message, done.stderr.decode())


if __name__ == "__main__":
    e2e_support.main(globals(), {
        "gfx": ("GFX", "tools/zq5-gfx"),
        "examples": ("EXAMPLES", "/usr/share/doc/ansilove/examples"),
    })

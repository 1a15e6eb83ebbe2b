"""The look of a text screen in a PNG picture, as rows of text: each 8x16
cell is matched against the glyphs of the VGA font (fixtures/art/font.txt,
drawn by ansilove), whoever drew the picture. Colours are left out, but a
cell of one colour reads as a space when it is black and as a full block
otherwise, and a glyph drawn in reverse (the lower half block for the upper
one in swapped colours) reads as the lower of the two codes, so that two
pictures that look the same read the same. A glyph is the font's nearest
one: renderings of the VGA font differ by a column in a few glyphs."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_file import read_png  # noqa: E402

CELL_WIDTH, CELL_HEIGHT = 8, 16
FONT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "art", "font.txt")
BLACK = (0, 0, 0)
SPACE, FULL_BLOCK = 0x20, 0xDB
UNKNOWN = "?"
# A glyph that differs in more pixels than this is not the same glyph.
MOST_PIXELS_OFF = 8
# The glyphs of codes 1 to 31 and 127, which Python's cp437 codec leaves
# as control characters.
LOW_GLYPHS = ("\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a"
              "\u266b\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192"
              "\u2190\u221f\u2194\u25b2\u25bc")


def glyph_text(code: int) -> str:
    if 1 <= code <= 31:
        return LOW_GLYPHS[code - 1]
    if code == 0x7F:
        return "\u2302"
    if code in (0, 0xFF):
        return " "
    return bytes([code]).decode("cp437")


def cell_pixels(rows, row: int, column: int):
    return [rows[row * CELL_HEIGHT + y][column * CELL_WIDTH + x]
            for y in range(CELL_HEIGHT) for x in range(CELL_WIDTH)]


def ink(pixels, colour) -> int:
    """The cell's pixels of one colour as a number, a bit a pixel."""
    bits = 0
    for pixel in pixels:
        bits = bits << 1 | (pixel == colour)
    return bits


def load_glyphs(path: str = FONT) -> dict:
    """Code -> the ink pattern of its glyph."""
    glyphs = {}
    with open(path) as file:
        for line in file:
            code, pattern = line.split()
            glyphs[int(code, 16)] = int(pattern, 16)
    return glyphs


def load_font(path: str = FONT) -> dict:
    """Ink pattern -> the lowest code whose glyph it is."""
    patterns = {}
    for code, pattern in sorted(load_glyphs(path).items()):
        patterns.setdefault(pattern, code)
    return patterns


ALL_INK = (1 << CELL_WIDTH * CELL_HEIGHT) - 1


def canonical_code(code: int, glyphs: dict, font: dict) -> int:
    """The code that a cell with this glyph reads as: the lower of it and
    the glyph that is its reverse."""
    if code not in glyphs:
        return code
    return min(code, font.get(glyphs[code] ^ ALL_INK, code))


def nearest(pattern: int, font: dict):
    """(pixels that differ, code) of the glyph nearest to pattern: two
    renderings of the VGA font differ in a few glyphs by a column."""
    if pattern in font:
        return 0, font[pattern]
    return min((bin(pattern ^ glyph).count("1"), code) for glyph, code in font.items())


def read_cell(pixels, font: dict) -> str:
    colours = sorted(set(pixels))
    if len(colours) == 1:
        return glyph_text(SPACE if colours[0] == BLACK else FULL_BLOCK)
    if len(colours) > 2:
        return UNKNOWN
    found = min(nearest(ink(pixels, colour), font) for colour in colours)
    return glyph_text(found[1]) if found[0] <= MOST_PIXELS_OFF else UNKNOWN


def screen_rows(path: str, font: dict = None) -> list:
    """The picture's rows of text, trailing spaces and the blank rows at
    either end left out."""
    font = font or load_font()
    width, height, rows = read_png(path)
    text = ["".join(read_cell(cell_pixels(rows, r, c), font)
                    for c in range(width // CELL_WIDTH)).rstrip()
            for r in range(height // CELL_HEIGHT)]
    while text and not text[-1]:
        text.pop()
    while text and not text[0]:
        text.pop(0)
    return text

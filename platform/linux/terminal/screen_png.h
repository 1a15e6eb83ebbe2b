// Pictures of the PC's text screen as PNG files: the cells drawn in a
// console font (PSF1 or PSF2, gzip-compressed as Debian ships them) with
// the 16 CGA colours, brown included, blinking cells in their visible phase.
// Stands apart from the display so that the picture tool draws with it too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace linux_side {

// The VGA 8x16 font of Debian's console-data.
inline constexpr const char* kDefaultConsoleFont = "/usr/share/consolefonts/default8x16.psf.gz";

inline constexpr int kCodePageGlyphs = 256;

// A font's glyphs in code page 437 order, one bit a pixel, each row of a
// glyph in bytes_per_row bytes with the leftmost pixel in the top bit.
struct ConsoleFont {
  int width = 0, height = 0;
  int bytes_per_row = 0;
  std::array<std::vector<std::uint8_t>, kCodePageGlyphs> glyphs;
  // Whether the pixel at (x, y) of the glyph of a CP437 code is set.
  bool Pixel(std::uint8_t code, int x, int y) const;
};

// Reads a PSF font (gzip or plain) and orders its glyphs by code page 437
// through the font's Unicode table; a font without one is taken to be in
// that order already. A code whose glyph the font lacks gets its "?".
std::optional<ConsoleFont> LoadConsoleFont(const std::string& path, std::string& why);

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};
// A CGA colour (0 to 15) as the monitor shows it: colour 6 is brown.
Rgb CgaRgb(std::uint8_t cga_colour);

// A text screen as video memory holds it: a character byte and an
// attribute byte for each cell, row by row.
struct TextScreen {
  int columns = 0, rows = 0;
  std::span<const std::uint8_t> cells;  // columns * rows * 2 bytes
  // Bit 7 of an attribute as a bright background (the VGA's blink bit
  // turned off, iCE colours) rather than blinking.
  bool bright_backgrounds = false;
  // A ninth column of pixels after each glyph, as VGA text mode shows it:
  // the eighth again for the line-drawing characters C0 to DF, else blank.
  bool nine_dots = false;
};

// The screen as pixels: each cell one glyph of the font, a 40-column
// screen twice as wide, as the monitor shows it; pixels hold CGA colours.
struct ScreenImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // row by row, one CGA colour a pixel
};
ScreenImage RenderTextScreen(const TextScreen& screen, const ConsoleFont& font);
// The image as a monitor of 4:3 shows a 400-line text mode: each row of
// pixels 1.35 times as tall (nearest rows repeated).
ScreenImage StretchToMonitor(const ScreenImage& image);

// The background colour of an attribute: 0 to 7, or 0 to 15 with bright
// backgrounds.
std::uint8_t BackgroundOf(std::uint8_t attribute, bool bright_backgrounds);

// Writes the image as an indexed PNG with the CGA palette; why says what
// went wrong when it returns false, and no file is left behind then.
bool WriteScreenPng(const std::string& path, const ScreenImage& image, std::string& why);

// The whole way from cells to a PNG file in the default font.
bool WriteTextScreenPng(const std::string& path, const TextScreen& screen, std::string& why);

}  // namespace linux_side

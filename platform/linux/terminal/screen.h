// The PC's text screen as the Linux side shows it: a copy of the cells taken from
// video memory, the CGA colours on a terminal's palette, and the screen as
// text for the end of a run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/machine/video.h"

namespace linux_side {

// Light grey on black, the attribute of a cleared PC screen.
inline constexpr std::uint8_t kPlainAttribute = 0x07;

// One cell of text video memory: the character and its attribute byte.
struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = kPlainAttribute;
  bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 2, "a cell is two bytes of video memory");

struct ScreenSnapshot {
  int columns = 0;
  int rows = 0;
  std::vector<Cell> cells;  // row by row
  machine::CursorPosition cursor;
  // The VGA's blink bit turned off (iCE colours): bit 7 of an attribute is
  // a bright background rather than blinking.
  bool bright_backgrounds = false;
  const Cell& At(int row, int column) const {
    return cells[static_cast<std::size_t>(row * columns + column)];
  }
};

// The cells of the page at segment (the size that the BIOS mode has), and
// the BIOS cursor of the active page. A segment with no memory behind it
// gives a blank screen.
ScreenSnapshot TakeSnapshot(machine::Video& video, std::uint16_t segment);
// The same into screen, whose cells keep their memory from one frame to
// the next.
void TakeSnapshot(machine::Video& video, std::uint16_t segment, ScreenSnapshot& screen);

// The screen as a PNG picture (640x400 for 80 columns, in the VGA font and
// the CGA colours); false and why when it cannot be written.
bool WriteScreenPng(const std::string& path, const ScreenSnapshot& screen, std::string& why);

// Whether a cell shows nothing: a blank, 0 or 0xFF, whatever its colours.
bool ShowsNothing(const Cell& cell);
// The row's text as UTF-8 (each code's CP437 glyph), blanks at its end
// left out.
std::string RowText(std::span<const Cell> row);

// The parts of an attribute byte.
struct CellColours {
  std::uint8_t foreground = 0;  // CGA colour 0 to 15
  std::uint8_t background = 0;  // CGA colour 0 to 7, or to 15 with bright backgrounds
  bool blink = false;
};
CellColours ColoursOf(std::uint8_t attribute, bool bright_backgrounds = false);

inline constexpr int kCgaColours = 16;
inline constexpr int kBasicColours = 8;
// The 256-colour palette entry closest to a CGA colour (brown as brown).
int PaletteColour(std::uint8_t cga_colour);
// The basic ANSI colour (0 red-green-blue order reversed: 1 red, 4 blue) of
// a CGA colour's low three bits.
int BasicColour(std::uint8_t cga_colour);
// Whether a CGA foreground colour is one of the bright eight.
bool IsBright(std::uint8_t cga_colour);

// The screen as plain text, as headless mode prints it at exit: the rows
// through the last one with anything on it or the cursor's row, whichever
// is lower, blanks at each row's end trimmed, glyphs as UTF-8, "\n" after
// each row.
std::string PlainScreenText(const ScreenSnapshot& screen);

// The rows through the cursor's row in their colours (SGR sequences of 256
// colours or of the basic eight), at most max_columns wide, so that the last
// PC screen stays in the user's terminal after the program ends.
std::string ColouredScreenText(const ScreenSnapshot& screen, int max_columns, bool palette_256);

}  // namespace linux_side

#include "platform/linux/terminal/screen.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/linux/terminal/cp437.h"
#include "platform/linux/terminal/screen_png.h"

namespace linux_side {
namespace {

namespace attr {
constexpr std::uint8_t kForegroundMask = 0x0F;
constexpr std::uint8_t kBackgroundShift = 4;
constexpr std::uint8_t kBackgroundMask = 0x07;
constexpr std::uint8_t kBlink = 0x80;
constexpr std::uint8_t kBright = 0x08;
constexpr std::uint8_t kColourBits = 0x07;
}  // namespace attr

static_assert(offsetof(Cell, attribute) == 1 && std::is_trivially_copyable_v<Cell>,
              "a cell is copied straight from video memory");

constexpr std::uint8_t kBlankCode = ' ';
constexpr std::uint8_t kNulCode = 0;
constexpr std::uint8_t kBlankGlyphCode = 0xFF;  // shows as a blank, as 0 does

// The CGA's sixteen colours on the xterm 256-colour palette: the 6x6x6 cube
// for the colours and the grey ramp for the two greys. CGA brown is dark
// yellow with its green halved, and the cube has it (level 3, 1, 0).
constexpr std::array<int, kCgaColours> kPalette = {
    16,   // black
    19,   // blue
    34,   // green
    37,   // cyan
    124,  // red
    127,  // magenta
    130,  // brown
    248,  // light grey
    240,  // dark grey
    63,   // light blue
    83,   // light green
    87,   // light cyan
    203,  // light red
    207,  // light magenta
    227,  // yellow
    231,  // white
};

// The CGA orders its colour bits blue, green, red; ANSI orders them red,
// green, blue.
constexpr std::array<int, kBasicColours> kBasicOrder = {0, 4, 2, 6, 1, 5, 3, 7};

bool IsBlank(const Cell& cell) {
  return cell.character == kBlankCode || cell.character == kNulCode;
}

int LastUsedColumn(const ScreenSnapshot& screen, int row) {
  int last = -1;
  for (int column = 0; column < screen.columns; ++column) {
    if (!IsBlank(screen.At(row, column))) last = column;
  }
  return last;
}

std::string SgrFor(std::uint8_t attribute, bool palette_256, bool bright_backgrounds) {
  const CellColours colours = ColoursOf(attribute, bright_backgrounds);
  std::string sgr = "\x1b[0";
  if (palette_256) {
    sgr += ";38;5;" + std::to_string(PaletteColour(colours.foreground));
    sgr += ";48;5;" + std::to_string(PaletteColour(colours.background));
  } else {
    constexpr int kForegroundBase = 30, kBackgroundBase = 40, kBrightBackgroundBase = 100;
    if (IsBright(colours.foreground)) sgr += ";1";
    sgr += ";" + std::to_string(kForegroundBase + BasicColour(colours.foreground));
    const int base = IsBright(colours.background) ? kBrightBackgroundBase : kBackgroundBase;
    sgr += ";" + std::to_string(base + BasicColour(colours.background));
  }
  if (colours.blink) sgr += ";5";
  return sgr + "m";
}

// A trailing blank on a black background looks the same as nothing, so the
// coloured copy stops before those.
int LastVisibleColumn(const ScreenSnapshot& screen, int row, int limit) {
  int last = -1;
  for (int column = 0; column < limit; ++column) {
    const Cell& cell = screen.At(row, column);
    if (!IsBlank(cell) || ColoursOf(cell.attribute, screen.bright_backgrounds).background != 0)
      last = column;
  }
  return last;
}

}  // namespace

bool WriteScreenPng(const std::string& path, const ScreenSnapshot& screen, std::string& why) {
  std::vector<std::uint8_t> cells;
  cells.reserve(screen.cells.size() * sizeof(Cell));
  for (const Cell& cell : screen.cells) cells.insert(cells.end(), {cell.character, cell.attribute});
  TextScreen picture{screen.columns, screen.rows, cells};
  picture.bright_backgrounds = screen.bright_backgrounds;
  return WriteTextScreenPng(path, picture, why);
}

bool ShowsNothing(const Cell& cell) { return IsBlank(cell) || cell.character == kBlankGlyphCode; }

std::string RowText(std::span<const Cell> row) {
  std::size_t end = row.size();
  while (end > 0 && ShowsNothing(row[end - 1])) --end;
  std::string text;
  for (const Cell& cell : row.first(end)) text += Cp437ToUtf8(cell.character);
  return text;
}

ScreenSnapshot TakeSnapshot(machine::Video& video, std::uint16_t segment) {
  ScreenSnapshot screen;
  TakeSnapshot(video, segment, screen);
  return screen;
}

void TakeSnapshot(machine::Video& video, std::uint16_t segment, ScreenSnapshot& screen) {
  screen.columns = video.Columns();
  screen.rows = video.Rows();
  screen.cursor = video.Cursor(video.ActivePage());
  screen.bright_backgrounds = !video.BlinkEnabled();
  const auto memory = video.Buffer(segment);
  const auto count = static_cast<std::size_t>(screen.columns * screen.rows);
  screen.cells.resize(count);
  const std::size_t available = std::min(count, memory.size() / sizeof(Cell));
  // A cell is laid out as video memory is, character then attribute.
  std::memcpy(screen.cells.data(), memory.data(), available * sizeof(Cell));
  std::fill(screen.cells.begin() + static_cast<std::ptrdiff_t>(available), screen.cells.end(),
            Cell{kBlankCode, kPlainAttribute});
}

CellColours ColoursOf(std::uint8_t attribute, bool bright_backgrounds) {
  const auto foreground = static_cast<std::uint8_t>(attribute & attr::kForegroundMask);
  const auto background = static_cast<std::uint8_t>(attribute >> attr::kBackgroundShift);
  if (bright_backgrounds) return CellColours{foreground, background, false};
  return CellColours{foreground, static_cast<std::uint8_t>(background & attr::kBackgroundMask),
                     (attribute & attr::kBlink) != 0};
}

int PaletteColour(std::uint8_t cga_colour) { return kPalette[cga_colour % kCgaColours]; }

int BasicColour(std::uint8_t cga_colour) { return kBasicOrder[cga_colour & attr::kColourBits]; }

bool IsBright(std::uint8_t cga_colour) { return (cga_colour & attr::kBright) != 0; }

std::string PlainScreenText(const ScreenSnapshot& screen) {
  int last_row = std::min<int>(screen.cursor.row, screen.rows - 1);
  for (int row = 0; row < screen.rows; ++row) {
    if (LastUsedColumn(screen, row) >= 0) last_row = std::max(last_row, row);
  }
  std::string text;
  for (int row = 0; row <= last_row; ++row) {
    const int last = LastUsedColumn(screen, row);
    for (int column = 0; column <= last; ++column) {
      AppendUtf8(text, Cp437ToUnicode(screen.At(row, column).character));
    }
    text += '\n';
  }
  return text;
}

std::string ColouredScreenText(const ScreenSnapshot& screen, int max_columns, bool palette_256) {
  const int width = std::min(screen.columns, max_columns);
  const int last_row = std::min<int>(screen.cursor.row, screen.rows - 1);
  std::string text;
  for (int row = 0; row <= last_row; ++row) {
    const int last = LastVisibleColumn(screen, row, width);
    int current_attribute = -1;
    for (int column = 0; column <= last; ++column) {
      const Cell& cell = screen.At(row, column);
      if (cell.attribute != current_attribute) {
        text += SgrFor(cell.attribute, palette_256, screen.bright_backgrounds);
        current_attribute = cell.attribute;
      }
      AppendUtf8(text, Cp437ToUnicode(cell.character));
    }
    text += "\x1b[0m\n";  // the terminal is cooked again: it adds the CR
  }
  return text;
}

}  // namespace linux_side

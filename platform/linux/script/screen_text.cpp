#include "platform/linux/script/screen_text.h"

namespace linux_side {
namespace {

constexpr std::uint8_t kBlank = ' ';
constexpr std::uint8_t kNul = 0;
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kClear = "\x1b[2J";
constexpr int kSgrForeground = 30, kSgrBackground = 40;
constexpr int kSgrBold = 1, kSgrBlink = 5;
constexpr std::uint8_t kBrightBit = 8;

// The SGR sequence that sets attribute from scratch: a reset, then the
// colours, bold for the bright eight and blink as the attribute has it.
std::string Sgr(std::uint8_t attribute) {
  const CellColours colours = ColoursOf(attribute);
  std::string sgr = "\x1b[0";
  if ((colours.foreground & kBrightBit) != 0) sgr += ";" + std::to_string(kSgrBold);
  if (colours.blink) sgr += ";" + std::to_string(kSgrBlink);
  sgr += ";" + std::to_string(kSgrForeground + BasicColour(colours.foreground));
  sgr += ";" + std::to_string(kSgrBackground + BasicColour(colours.background));
  return sgr + "m";
}

}  // namespace

std::string ScreenRowText(const ScreenSnapshot& screen, int row) {
  if (row < 0 || row >= screen.rows) return {};
  const auto columns = static_cast<std::size_t>(screen.columns);
  return RowText(std::span<const Cell>(screen.cells)
                     .subspan(static_cast<std::size_t>(row) * columns, columns));
}

std::string ScreenAnsi(const ScreenSnapshot& screen) {
  std::string ansi = std::string(kReset) + std::string(kClear);
  int attribute = -1;
  for (int row = 0; row < screen.rows; ++row) {
    // Each row is placed: a full row's last character wraps on its own,
    // and a line feed after it would leave a blank row.
    ansi += "\x1b[" + std::to_string(row + 1) + ";1H";
    for (int column = 0; column < screen.columns; ++column) {
      const Cell& cell = screen.At(row, column);
      if (cell.attribute != attribute) {
        attribute = cell.attribute;
        ansi += Sgr(cell.attribute);
      }
      ansi += static_cast<char>(cell.character == kNul ? kBlank : cell.character);
    }
  }
  return ansi += kReset;
}

}  // namespace linux_side

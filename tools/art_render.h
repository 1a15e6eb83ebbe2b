// Whole ANSI pictures as cells: a file's art drawn by the terminal's own
// ANSI emulator on a screen of its own, tall enough that nothing scrolls
// away, as an art renderer does; and the file's SAUCE record beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/lines/sauce.h"

namespace gfx {

inline constexpr int kArtDefaultColumns = 80;  // and the fewest: a PC text mode's
inline constexpr int kArtMostColumns = 255;    // the kit counts columns in a byte
// An art file is a few hundred kilobytes at most; this leaves room for
// synthetic ones many thousands of rows long.
inline constexpr std::size_t kMostArtBytes = std::size_t{64} << 20;

// An art file as read: the bytes that are art (up to the SAUCE record and
// its comments, as a file: line plays them) and the record, if any.
struct ArtFile {
  std::vector<std::uint8_t> art;
  std::optional<sauce::Record> record;
};
std::optional<ArtFile> ReadArtFile(const std::string& path, std::string& why);

// The picture: rows of columns cells (character and attribute bytes), row
// by row, through the last row that anything was drawn on.
struct ArtCells {
  int columns = 0;
  int rows = 0;
  std::vector<std::uint8_t> cells;
};

// The art drawn from the top left of a blank screen of columns (80 to 255)
// columns in light grey on black. Everything the emulator does with the
// bytes counts, but the picture makes no sound and answers no one: the
// bell shows its glyph, as the other control characters that the screen
// kit does not move the cursor for do (12, 16, 17 and 18 among them), and a
// Ctrl-Z ends the art, as it ends a text file for DOS. Rows that the
// screen had to scroll up stay in the picture; a cleared screen starts it
// again. Uses the machine of its own it builds, and no other.
ArtCells DrawArt(std::span<const std::uint8_t> art, int columns);

}  // namespace gfx

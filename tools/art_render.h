// Whole ANSI pictures: a file's art drawn by the terminal's own ANSI
// emulator on a screen of its own, tall enough that nothing scrolls away,
// as an art renderer does, and written as a PNG picture; and the file's
// SAUCE record beside it. zq5-gfx art and zq5-term --screenshot-all use it.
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

// How a picture is drawn, over what the SAUCE record says.
struct ArtStyle {
  int columns = 0;         // 0: the record's width, else 80
  bool ice = false;        // bright backgrounds whatever the record says
  bool nine_dots = false;  // the 9-pixel-wide cells of VGA text mode
};
// The art file at art_path drawn whole into a PNG file in the VGA font and
// the CGA colours: its record's width, iCE colours, 9-pixel letters and
// legacy aspect ratio taken, style's asked for; false and why when it
// cannot be read or written.
bool WriteArtPng(const std::string& art_path, const std::string& png_path, const ArtStyle& style,
                 std::string& why);

}  // namespace gfx

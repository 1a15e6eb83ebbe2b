// The SAUCE record that ANSI art carries at its end: who drew the piece,
// what it is called, how wide it is and how it is meant to be shown. Read
// from the file's last bytes; bad input is data, never a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sauce {

// The most of a file's end that holds a record, its comment block of at
// most 255 lines and the end-of-file mark before them.
inline constexpr std::size_t kTailLimit = 1 + 5 + 255 * 64 + 128;

enum class LetterSpacing : std::uint8_t { kNone, kEight, kNine };
enum class AspectRatio : std::uint8_t { kNone, kLegacy, kSquare };

// A record's fields; text fields hold their CP437 bytes with the blanks
// and NULs that pad them cut off.
struct Record {
  std::string title, author, group;
  std::string date;  // CCYYMMDD as written, unchecked
  std::uint32_t file_size = 0;
  std::uint8_t data_type = 0, file_type = 0;
  std::uint16_t info[4] = {};
  std::uint8_t flags = 0;
  std::string font;
  std::vector<std::string> comments;  // only when the block is where the record says

  // Character art (ASCII, ANSI, ANSI animation and the like): its width
  // in columns, 0 when the record does not say.
  int Columns() const;
  // Bit 0 of the flags: the blink bit is a bright background.
  bool IceColours() const;
  LetterSpacing Spacing() const;
  AspectRatio Aspect() const;
  // The title, the author and the group that are not blank, joined by
  // " by " and " / ", as one line ("" when all three are blank).
  std::string Credit() const;
};

// The record at the end of tail (a file's last bytes, at most kTailLimit
// of them), or none.
std::optional<Record> Read(std::span<const std::uint8_t> tail);

// How many bytes of tail are art: all but a record, its comment block when
// it is where the record says, and the Ctrl-Z before them; without a
// record, all but a Ctrl-Z that is the last byte.
std::size_t ArtLength(std::span<const std::uint8_t> tail);

}  // namespace sauce

// The picture library's file format, shared by the terminal, the transfer
// program and the library tool: the LBR directory (128-byte sectors,
// 32-byte entries), member names in their packed 8+3 form, the CRC that
// LBR tools keep for each member, and the packed window with its two
// run-length coded streams.
//
// LBR directory entry (32 bytes, little-endian words):
//   0 status (0 active, 0xFE deleted, 0xFF unused)   1 name (8)   9 extension (3)
//  12 index: first sector    14 length in sectors    16 CRC-16 of the member
//  18..25 dates and times    26 pad count (unused bytes in the last sector)
//  27..31 filler
// Entry 0 describes the directory itself: status 0, eleven blanks, index 0.
//
// Packed window (little-endian words):
//   0 size of the block   2 top row (1-based)   3 left column (1-based)
//   4 height   5 width    6 AttributeStart: 1-based position of the attribute
//   stream in the stream area at offset 12   8 literal count that opens the
//   character stream   10 literal count that opens the attribute stream
// Each stream: literals, then run records of 5 bytes (word: literals that
// follow, byte: value, word: run length), every value stored complemented.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lbr {

inline constexpr std::size_t kSectorBytes = 128;
inline constexpr std::size_t kEntryBytes = 32;
inline constexpr std::size_t kEntriesPerSector = kSectorBytes / kEntryBytes;
// The directory's byte count is a 16-bit word, so 511 sectors is the most.
inline constexpr std::uint16_t kMaxDirectorySectors = 511;
// The terminal reads a member by an 8-bit entry number.
inline constexpr std::size_t kMaxReadableEntry = 255;
inline constexpr std::size_t kMaxMemberBytes = 0xFFFF;
// Sector numbers and counts are 16-bit words, so no library is longer than this.
inline constexpr std::size_t kMaxSectors = 0xFFFF;
inline constexpr std::size_t kMaxLibraryBytes = kMaxSectors * kSectorBytes;

namespace entry {  // offsets in a directory entry
inline constexpr std::size_t kStatus = 0;
inline constexpr std::size_t kName = 1;
inline constexpr std::size_t kIndex = 12;
inline constexpr std::size_t kLength = 14;
inline constexpr std::size_t kCrc = 16;
inline constexpr std::size_t kPadCount = 26;
}  // namespace entry

namespace status {
inline constexpr std::uint8_t kActive = 0x00;
inline constexpr std::uint8_t kDeleted = 0xFE;
inline constexpr std::uint8_t kUnused = 0xFF;
}  // namespace status

// CP/M's end-of-file mark fills the unused end of a member's last sector.
inline constexpr std::uint8_t kPadByte = 0x1A;
inline constexpr std::uint8_t kBlank = 0x20;

// A member name in the 11-byte form of an entry's bytes 1 to 11.
inline constexpr std::size_t kNameBytes = 8;
inline constexpr std::size_t kExtensionBytes = 3;
inline constexpr std::size_t kPackedNameBytes = kNameBytes + kExtensionBytes;
inline constexpr std::size_t kMaxNameChars = 12;
using PackedName = std::array<std::uint8_t, kPackedNameBytes>;

// Cuts the name to 12 characters, upper-cases a to z only, and splits it at
// the first "." into 8 name bytes and 3 extension bytes, padded with blanks.
PackedName PackName(std::string_view name);
// True when the name is 1 to 8 characters with an optional "." and an
// extension of up to 3, none of them blanks, dots or control characters:
// the names a writer of libraries accepts.
bool IsValidMemberName(std::string_view name);
// The packed name as NAME.EXT (or NAME with a blank extension).
std::string UnpackName(const PackedName& packed);

// CRC-16/XMODEM: the CCITT polynomial 0x1021, initial value 0, no
// reflection, as LBR tools compute it over a member's sectors.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

inline std::uint16_t ReadWord(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
void WriteWord(std::uint8_t* at, std::uint16_t value);

// --- Packed windows ---
namespace window {  // offsets in a packed window's header
inline constexpr std::size_t kSize = 0;
inline constexpr std::size_t kRow = 2;
inline constexpr std::size_t kColumn = 3;
inline constexpr std::size_t kHeight = 4;
inline constexpr std::size_t kWidth = 5;
inline constexpr std::size_t kAttributeStart = 6;
inline constexpr std::size_t kCharacterLiterals = 8;
inline constexpr std::size_t kAttributeLiterals = 10;
inline constexpr std::size_t kHeaderBytes = 12;
}  // namespace window

namespace run_record {  // offsets in a run record
inline constexpr std::size_t kLiterals = 0;
inline constexpr std::size_t kValue = 2;
inline constexpr std::size_t kLength = 3;
inline constexpr std::size_t kBytes = 5;
}  // namespace run_record

// A cell in the clear: its character byte, then its attribute byte, as
// text-mode video memory holds it, so that a picture's rows copy straight
// to the screen.
inline constexpr std::size_t kCellBytes = 2;

// Writers store a run as a record only from 6 equal values on.
inline constexpr std::size_t kMinRunLength = 6;

// One stream's decoder, bounded by the end of its block: once a literal or
// a record would lie past the end it stops and gives no more values.
class StreamDecoder {
 public:
  StreamDecoder(const std::uint8_t* next, const std::uint8_t* end, std::uint16_t literals)
      : next_(next), end_(end), literals_left_(literals) {}

  // The next cell's value; false when the stream ran past its block.
  bool Next(std::uint8_t& value) {
    if (repeats_left_ != 0) {
      --repeats_left_;
    } else if (literals_left_ == 0) {
      if (end_ - next_ < static_cast<std::ptrdiff_t>(run_record::kBytes)) return false;
      literals_left_ = ReadWord(next_ + run_record::kLiterals);
      current_ = static_cast<std::uint8_t>(~next_[run_record::kValue]);
      repeats_left_ = static_cast<std::uint16_t>(ReadWord(next_ + run_record::kLength) - 1);
      next_ += run_record::kBytes;
    } else {
      if (next_ >= end_) return false;
      current_ = static_cast<std::uint8_t>(~*next_++);
      --literals_left_;
    }
    value = current_;
    return true;
  }

 private:
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint16_t literals_left_;
  std::uint16_t repeats_left_ = 0;
  std::uint8_t current_ = 0;
};

// A window's header fields, read from a block that is at least a header long.
struct WindowHeader {
  std::uint16_t size = 0;
  std::uint8_t row = 0, column = 0, height = 0, width = 0;
  std::uint16_t attribute_start = 0;
  std::uint16_t character_literals = 0, attribute_literals = 0;
};
std::optional<WindowHeader> ReadHeader(std::span<const std::uint8_t> block);

// A rectangle of cells in the clear, as raw cell files hold it: character
// and attribute bytes, row by row.
struct CellPicture {
  std::uint8_t row = 1, column = 1;  // 1-based screen position
  std::uint8_t height = 0, width = 0;
  std::vector<std::uint8_t> cells;  // height * width * kCellBytes bytes
};

// Packs a picture into a window block. The caller has checked the sizes
// (at least 1x1, at most 255x255, the block under 64 KB).
std::vector<std::uint8_t> EncodeWindow(const CellPicture& picture);
// Unpacks a whole block; none when its header or size word is damaged or a
// stream ends before its cells do.
std::optional<CellPicture> DecodeWindow(std::span<const std::uint8_t> block);

// --- Libraries ---
struct Member {
  PackedName name{};
  std::vector<std::uint8_t> bytes;
};
// The directory sectors needed for this many members besides entry 0.
std::uint16_t DirectorySectorsFor(std::size_t members);
// A whole library file: a directory sized to the members, each member
// starting at the next free sector, padded and with its CRC in its entry.
std::vector<std::uint8_t> BuildLibrary(std::span<const Member> members);

// One directory entry as the tool lists it.
struct EntryInfo {
  std::size_t number = 0;
  std::uint8_t status = 0;
  PackedName name{};
  std::uint16_t index = 0, length = 0, crc = 0;
  std::uint8_t pad = 0;
  std::uint32_t size() const;  // length * 128 - pad, in 16 bits as the terminal computes it
};
// The entries 1 to N-1 of a library image; none when the image does not
// start with a valid entry 0 or is shorter than its directory.
std::optional<std::vector<EntryInfo>> ReadDirectory(std::span<const std::uint8_t> file);
// The bytes of a member (size() of them), or none when they lie past the file.
std::optional<std::span<const std::uint8_t>> MemberBytes(std::span<const std::uint8_t> file,
                                                         const EntryInfo& info);

}  // namespace lbr

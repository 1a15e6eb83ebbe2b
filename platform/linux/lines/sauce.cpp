// The record, the last 128 bytes of a file that has one (numbers are
// little-endian):
//   offset   0  "SAUCE00" (ID "SAUCE", version "00")
//   offset   7  title (35 bytes), author (20), group (20), date (8)
//   offset  90  file size (4), data type (1), file type (1), type info (4 x 2)
//   offset 104  the number of 64-byte comment lines before the record
//   offset 105  flags: bit 0 non-blink (iCE) colours, bits 1-2 letter
//               spacing (1 eight pixels, 2 nine), bits 3-4 aspect ratio
//               (1 legacy, 2 square pixels)
//   offset 106  font name (22 bytes)
// The comment block before it: "COMNT" and that many lines. The Ctrl-Z
// before the block (or the record) is the end-of-file mark that DOS's
// TYPE and the art viewers stop at.
#include "platform/linux/lines/sauce.h"

#include <algorithm>
#include <string_view>

namespace sauce {
namespace {

constexpr std::string_view kId = "SAUCE00";
constexpr std::size_t kRecordSize = 128;
constexpr std::size_t kTitleAt = 7, kTitleSize = 35;
constexpr std::size_t kAuthorAt = 42, kAuthorSize = 20;
constexpr std::size_t kGroupAt = 62, kGroupSize = 20;
constexpr std::size_t kDateAt = 82, kDateSize = 8;
constexpr std::size_t kFileSizeAt = 90;
constexpr std::size_t kDataTypeAt = 94, kFileTypeAt = 95, kInfoAt = 96;
constexpr std::size_t kCommentCountAt = 104, kFlagsAt = 105;
constexpr std::size_t kFontAt = 106, kFontSize = 22;
constexpr std::string_view kCommentId = "COMNT";
constexpr std::size_t kCommentLineSize = 64;
constexpr std::uint8_t kEndOfFileMark = 0x1A;  // Ctrl-Z
constexpr int kByteBits = 8;

constexpr std::uint8_t kDataCharacter = 1;
constexpr std::uint8_t kIceFlag = 0x01;
constexpr int kSpacingShift = 1, kAspectShift = 3;
constexpr std::uint8_t kTwoBits = 0x03;
constexpr std::uint8_t kSpacingEight = 1, kSpacingNine = 2;
constexpr std::uint8_t kAspectLegacy = 1, kAspectSquare = 2;

bool HasAt(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return at + text.size() <= bytes.size() &&
         std::equal(
             text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
             [](char want, std::uint8_t got) { return static_cast<std::uint8_t>(want) == got; });
}

std::string Field(std::span<const std::uint8_t> record, std::size_t at, std::size_t size) {
  std::string text(record.begin() + static_cast<std::ptrdiff_t>(at),
                   record.begin() + static_cast<std::ptrdiff_t>(at + size));
  const std::size_t end = text.find_last_not_of(std::string_view(" \0", 2));
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::uint32_t Little(std::span<const std::uint8_t> record, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = (value << kByteBits) | record[at + static_cast<std::size_t>(i)];
  return value;
}

bool HasRecord(std::span<const std::uint8_t> tail) {
  return tail.size() >= kRecordSize && HasAt(tail, tail.size() - kRecordSize, kId);
}

// Where the comment block starts when it is where the record says, or the
// record's own start.
std::size_t BlockStart(std::span<const std::uint8_t> tail, std::size_t lines) {
  const std::size_t record = tail.size() - kRecordSize;
  const std::size_t block = kCommentId.size() + lines * kCommentLineSize;
  if (lines != 0 && record >= block && HasAt(tail, record - block, kCommentId))
    return record - block;
  return record;
}

}  // namespace

int Record::Columns() const { return data_type == kDataCharacter ? info[0] : 0; }

bool Record::IceColours() const { return (flags & kIceFlag) != 0; }

LetterSpacing Record::Spacing() const {
  switch ((flags >> kSpacingShift) & kTwoBits) {
    case kSpacingEight:
      return LetterSpacing::kEight;
    case kSpacingNine:
      return LetterSpacing::kNine;
    default:
      return LetterSpacing::kNone;
  }
}

AspectRatio Record::Aspect() const {
  switch ((flags >> kAspectShift) & kTwoBits) {
    case kAspectLegacy:
      return AspectRatio::kLegacy;
    case kAspectSquare:
      return AspectRatio::kSquare;
    default:
      return AspectRatio::kNone;
  }
}

std::string Record::Credit() const {
  std::string line = title;
  if (!author.empty()) line += (line.empty() ? "" : " by ") + author;
  if (!group.empty()) line += (line.empty() ? "" : " / ") + group;
  return line;
}

std::optional<Record> Read(std::span<const std::uint8_t> tail) {
  if (!HasRecord(tail)) return std::nullopt;
  const std::span<const std::uint8_t> bytes = tail.last(kRecordSize);
  Record record;
  record.title = Field(bytes, kTitleAt, kTitleSize);
  record.author = Field(bytes, kAuthorAt, kAuthorSize);
  record.group = Field(bytes, kGroupAt, kGroupSize);
  record.date = Field(bytes, kDateAt, kDateSize);
  record.file_size = Little(bytes, kFileSizeAt, sizeof(std::uint32_t));
  record.data_type = bytes[kDataTypeAt];
  record.file_type = bytes[kFileTypeAt];
  for (std::size_t i = 0; i < std::size(record.info); ++i)
    record.info[i] =
        static_cast<std::uint16_t>(Little(bytes, kInfoAt + i * sizeof(std::uint16_t), 2));
  record.flags = bytes[kFlagsAt];
  record.font = Field(bytes, kFontAt, kFontSize);
  const std::size_t lines = bytes[kCommentCountAt];
  const std::size_t block = BlockStart(tail, lines);
  if (block != tail.size() - kRecordSize) {
    for (std::size_t line = 0; line < lines; ++line)
      record.comments.push_back(
          Field(tail, block + kCommentId.size() + line * kCommentLineSize, kCommentLineSize));
  }
  return record;
}

std::size_t ArtLength(std::span<const std::uint8_t> tail) {
  if (!HasRecord(tail)) {
    // No record: DOS's own end-of-file mark as the last byte is not art.
    const bool marked = !tail.empty() && tail.back() == kEndOfFileMark;
    return tail.size() - (marked ? 1 : 0);
  }
  std::size_t end = BlockStart(tail, tail[tail.size() - kRecordSize + kCommentCountAt]);
  if (end > 0 && tail[end - 1] == kEndOfFileMark) --end;
  return end;
}

}  // namespace sauce

// DOS's file-name parser (INT 21h 29h), which fills the default file
// control blocks that load-and-execute hands to a program.
#include <string_view>

#include "platform/dos/dos.h"

namespace dos {
namespace {

constexpr char kDriveSeparator = ':';
constexpr char kExtensionSeparator = '.';
constexpr char kAnyRest = '*';
constexpr char kAnyOne = '?';
constexpr std::string_view kLeadingSeparators = " \t:;,=+";
// Characters that end a file name.
constexpr std::string_view kTerminators = " \t:;,=+.\"/[]|<>\r";

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return AsciiUpper(c) >= 'A' && AsciiUpper(c) <= 'Z'; }
bool EndsName(char c) {
  return kTerminators.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < ' ';
}

// Fills field from text at pos up to the next terminator; characters that
// do not fit are passed over, as DOS does.
template <std::size_t N>
void ParseField(std::string_view text, std::size_t& pos, std::array<char, N>& field) {
  std::size_t filled = 0;
  for (; pos < text.size() && !EndsName(text[pos]); ++pos) {
    if (text[pos] == kAnyRest) {
      for (; filled < N; ++filled) field[filled] = kAnyOne;
      continue;
    }
    if (filled < N) field[filled++] = AsciiUpper(text[pos]);
  }
}

}  // namespace

std::size_t ParseFileName(std::string_view text, FileControlBlock& fcb) {
  fcb = FileControlBlock{};
  std::size_t pos = text.find_first_not_of(kLeadingSeparators);
  if (pos == std::string_view::npos) return text.size();
  if (pos + 1 < text.size() && text[pos + 1] == kDriveSeparator && IsLetter(text[pos])) {
    fcb.drive = static_cast<std::uint8_t>(AsciiUpper(text[pos]) - 'A' + 1);
    pos += 2;
  }
  ParseField(text, pos, fcb.name);
  if (pos < text.size() && text[pos] == kExtensionSeparator) {
    ++pos;
    ParseField(text, pos, fcb.extension);
  }
  return pos;
}

}  // namespace dos

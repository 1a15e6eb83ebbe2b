// Code page 437 as Unicode: the glyph a PC shows for each of the 256
// character codes, control codes included, and the way back for typed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace linux_side {

// The glyph of a CP437 code (0 shows as a blank, 0x01-0x1F and 0x7F as
// the PC's symbols).
char32_t Cp437ToUnicode(std::uint8_t code);
// The same glyph as UTF-8 text.
std::string Cp437ToUtf8(std::uint8_t code);
// The CP437 code whose glyph is the character, if any. Control characters
// are not looked up: a typed control character is a key of its own.
std::optional<std::uint8_t> UnicodeToCp437(char32_t character);
// UTF-8 for one Unicode character.
void AppendUtf8(std::string& out, char32_t character);

}  // namespace linux_side

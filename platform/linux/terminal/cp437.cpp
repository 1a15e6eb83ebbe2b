/*
 * Translates between code page 437 codes and Unicode characters, and encodes a Unicode character
 * as UTF-8. Two tables indexed by code hold the glyphs below 0x20 and from 0x80 up, while
 * printable ASCII stands for itself and 0x7F is handled on its own. The way to Unicode is a direct
 * index, and the way back searches the same tables, so a changed entry takes effect in both
 * directions. The tables are constant and nothing else is kept between calls, so calls need no
 * order.
 */
#include "platform/linux/terminal/cp437.h"

#include <array>

namespace linux_side {
namespace {

constexpr char32_t kFirstHighCode = 0x80;
constexpr char32_t kSpace = U' ';
constexpr char32_t kDelete = 0x7F;
constexpr char32_t kHouse = U'\u2302';

// Codes 0x00 to 0x1F: the symbols that the PC's character generator holds
// there. Code 0 is drawn as a blank, as the PC shows it.
constexpr std::array<char32_t, 32> kLowGlyphs = {
    U' ',      U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC'};

// Codes 0x80 to 0xFF.
constexpr std::array<char32_t, 128> kHighGlyphs = {
    U'\u00C7', U'\u00FC', U'\u00E9', U'\u00E2', U'\u00E4', U'\u00E0', U'\u00E5', U'\u00E7',
    U'\u00EA', U'\u00EB', U'\u00E8', U'\u00EF', U'\u00EE', U'\u00EC', U'\u00C4', U'\u00C5',
    U'\u00C9', U'\u00E6', U'\u00C6', U'\u00F4', U'\u00F6', U'\u00F2', U'\u00FB', U'\u00F9',
    U'\u00FF', U'\u00D6', U'\u00DC', U'\u00A2', U'\u00A3', U'\u00A5', U'\u20A7', U'\u0192',
    U'\u00E1', U'\u00ED', U'\u00F3', U'\u00FA', U'\u00F1', U'\u00D1', U'\u00AA', U'\u00BA',
    U'\u00BF', U'\u2310', U'\u00AC', U'\u00BD', U'\u00BC', U'\u00A1', U'\u00AB', U'\u00BB',
    U'\u2591', U'\u2592', U'\u2593', U'\u2502', U'\u2524', U'\u2561', U'\u2562', U'\u2556',
    U'\u2555', U'\u2563', U'\u2551', U'\u2557', U'\u255D', U'\u255C', U'\u255B', U'\u2510',
    U'\u2514', U'\u2534', U'\u252C', U'\u251C', U'\u2500', U'\u253C', U'\u255E', U'\u255F',
    U'\u255A', U'\u2554', U'\u2569', U'\u2566', U'\u2560', U'\u2550', U'\u256C', U'\u2567',
    U'\u2568', U'\u2564', U'\u2565', U'\u2559', U'\u2558', U'\u2552', U'\u2553', U'\u256B',
    U'\u256A', U'\u2518', U'\u250C', U'\u2588', U'\u2584', U'\u258C', U'\u2590', U'\u2580',
    U'\u03B1', U'\u00DF', U'\u0393', U'\u03C0', U'\u03A3', U'\u03C3', U'\u00B5', U'\u03C4',
    U'\u03A6', U'\u0398', U'\u03A9', U'\u03B4', U'\u221E', U'\u03C6', U'\u03B5', U'\u2229',
    U'\u2261', U'\u00B1', U'\u2265', U'\u2264', U'\u2320', U'\u2321', U'\u00F7', U'\u2248',
    U'\u00B0', U'\u2219', U'\u00B7', U'\u221A', U'\u207F', U'\u00B2', U'\u25A0', U'\u00A0'};

constexpr char32_t kUtf8OneByteLimit = 0x80;
constexpr char32_t kUtf8TwoByteLimit = 0x800;
constexpr char32_t kUtf8ThreeByteLimit = 0x10000;
constexpr char32_t kUtf8ContinuationMark = 0x80;
constexpr char32_t kUtf8ContinuationBits = 0x3F;
constexpr char32_t kUtf8TwoByteLead = 0xC0;
constexpr char32_t kUtf8ThreeByteLead = 0xE0;
constexpr char32_t kUtf8FourByteLead = 0xF0;
constexpr int kUtf8BitsPerContinuation = 6;

// Takes the six bits that lie shift groups above the lowest and marks them as a continuation byte.
// For U+2502, shift 1 gives 0x14 and so 0x94, and shift 0 gives 0x02 and so 0x82.
char Continuation(char32_t character, int shift) {
  return static_cast<char>(
      kUtf8ContinuationMark |
      ((character >> (shift * kUtf8BitsPerContinuation)) & kUtf8ContinuationBits));
}

}  // namespace

char32_t Cp437ToUnicode(std::uint8_t code) {
  if (code < kLowGlyphs.size()) return kLowGlyphs[code];
  if (code == kDelete) return kHouse;
  // The high table starts at code 0x80, so 0x82 reads index 2, U+00E9. The 0x7F test has to come
  // before the final return, which would pass that code through as a control character.
  if (code >= kFirstHighCode) return kHighGlyphs[code - kFirstHighCode];
  return code;  // printable ASCII is itself
}

std::string Cp437ToUtf8(std::uint8_t code) {
  std::string text;
  AppendUtf8(text, Cp437ToUnicode(code));
  return text;
}

std::optional<std::uint8_t> UnicodeToCp437(char32_t character) {
  // Printable ASCII is not in the tables, apart from the blank of code 0, so it is answered here;
  // a space comes back as 0x20. U+007F is left out and ends as no code, since the glyph of 0x7F is
  // the house.
  if (character >= kSpace && character < kDelete) return static_cast<std::uint8_t>(character);
  for (std::size_t i = 0; i < kHighGlyphs.size(); ++i) {
    if (kHighGlyphs[i] == character) return static_cast<std::uint8_t>(kFirstHighCode + i);
  }
  // The symbols of the control codes can be typed as text too (a pasted
  // smiley); code 0 cannot, it is no glyph of its own.
  for (std::size_t i = 1; i < kLowGlyphs.size(); ++i) {
    if (kLowGlyphs[i] == character) return static_cast<std::uint8_t>(i);
  }
  if (character == kHouse) return static_cast<std::uint8_t>(kDelete);
  return std::nullopt;
}

void AppendUtf8(std::string& out, char32_t character) {
  if (character < kUtf8OneByteLimit) {
    out += static_cast<char>(character);
  } else if (character < kUtf8TwoByteLimit) {
    // U+00E9 becomes 0xC3 0xA9: the bits above the low six go into the lead byte, the rest into
    // one continuation byte. Continuation bytes must follow from the highest group down.
    out += static_cast<char>(kUtf8TwoByteLead | (character >> kUtf8BitsPerContinuation));
    out += Continuation(character, 0);
  } else if (character < kUtf8ThreeByteLimit) {
    out += static_cast<char>(kUtf8ThreeByteLead | (character >> (2 * kUtf8BitsPerContinuation)));
    out += Continuation(character, 1);
    out += Continuation(character, 0);
  } else {
    // Both glyph tables stay below 0x10000, so only a character from elsewhere needs four bytes:
    // U+1F600 gives 0xF0 0x9F 0x98 0x80.
    out += static_cast<char>(kUtf8FourByteLead | (character >> (3 * kUtf8BitsPerContinuation)));
    out += Continuation(character, 2);
    out += Continuation(character, 1);
    out += Continuation(character, 0);
  }
}

}  // namespace linux_side

#include "platform/linux/terminal/keys.h"

#include <array>
#include <optional>
#include <string_view>

#include "platform/linux/terminal/cp437.h"

namespace linux_side {
namespace {

using machine::KeyWord;

namespace ascii {
constexpr std::uint8_t kNul = 0x00;
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kReturn = 0x0D;
constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint8_t kSpace = 0x20;
constexpr std::uint8_t kDelete = 0x7F;
constexpr std::uint8_t kFirstNonAscii = 0x80;
}  // namespace ascii

// PC scan codes of the keys that are not on the letter rows' table below.
namespace pc {
constexpr std::uint8_t kBackspace = 0x0E;
constexpr std::uint8_t kTab = 0x0F;
constexpr std::uint8_t kEnter = 0x1C;
constexpr std::uint8_t kTwo = 0x03;  // Ctrl-2 gives the NUL key
constexpr std::uint8_t kAltBackspace = 0x0E;
constexpr std::uint8_t kAltEnter = 0x1C;
constexpr std::uint8_t kShiftTab = 0x0F;
constexpr std::uint8_t kAltDigitOne = 0x78;  // Alt-1 .. Alt-9, then Alt-0
constexpr std::uint8_t kAltZero = 0x81;
constexpr std::uint8_t kAltMinus = 0x82;
constexpr std::uint8_t kAltEquals = 0x83;
// Typed text that has no key of its own on a PC keyboard (a character from
// the user's keyboard layout) still needs a non-zero scan code, so that it
// is not taken for a key that a program stuffed into the buffer.
constexpr std::uint8_t kTextWithoutKey = 0x39;
}  // namespace pc

// The scan code of the key that types each ASCII character (0: none). The
// letter keys keep their scan code with Shift and Ctrl, as on a PC.
constexpr std::array<std::uint8_t, ascii::kFirstNonAscii> BuildTextScanCodes() {
  std::array<std::uint8_t, ascii::kFirstNonAscii> table{};
  struct Key {
    std::string_view characters;
    std::uint8_t scan;
  };
  constexpr Key kKeys[] = {
      {"1!", 0x02},  {"2@", 0x03}, {"3#", 0x04}, {"4$", 0x05}, {"5%", 0x06},  {"6^", 0x07},
      {"7&", 0x08},  {"8*", 0x09}, {"9(", 0x0A}, {"0)", 0x0B}, {"-_", 0x0C},  {"=+", 0x0D},
      {"qQ", 0x10},  {"wW", 0x11}, {"eE", 0x12}, {"rR", 0x13}, {"tT", 0x14},  {"yY", 0x15},
      {"uU", 0x16},  {"iI", 0x17}, {"oO", 0x18}, {"pP", 0x19}, {"[{", 0x1A},  {"]}", 0x1B},
      {"aA", 0x1E},  {"sS", 0x1F}, {"dD", 0x20}, {"fF", 0x21}, {"gG", 0x22},  {"hH", 0x23},
      {"jJ", 0x24},  {"kK", 0x25}, {"lL", 0x26}, {";:", 0x27}, {"'\"", 0x28}, {"`~", 0x29},
      {"\\|", 0x2B}, {"zZ", 0x2C}, {"xX", 0x2D}, {"cC", 0x2E}, {"vV", 0x2F},  {"bB", 0x30},
      {"nN", 0x31},  {"mM", 0x32}, {",<", 0x33}, {".>", 0x34}, {"/?", 0x35},  {" ", 0x39},
  };
  for (const Key& key : kKeys) {
    for (char ch : key.characters) table[static_cast<std::uint8_t>(ch)] = key.scan;
  }
  return table;
}
constexpr auto kTextScanCodes = BuildTextScanCodes();

constexpr std::uint8_t kControlOffset = 0x40;  // Ctrl-A is 'A' - 0x40

// A control character as the PC key that types it.
KeyWord ControlKey(std::uint8_t byte) {
  switch (byte) {
    case ascii::kNul:
      return {0, pc::kTwo};
    case ascii::kBackspace:
    case ascii::kDelete:
      return {ascii::kBackspace, pc::kBackspace};
    case ascii::kTab:
      return {ascii::kTab, pc::kTab};
    case ascii::kReturn:
      return {ascii::kReturn, pc::kEnter};
    case ascii::kEscape:
      return {ascii::kEscape, machine::scan::kEscape};
    default:
      return {byte, kTextScanCodes[byte + kControlOffset]};
  }
}

// --- Keys that send sequences ---

enum class Modifier : std::uint8_t { None, Shift, Ctrl, Alt };

// An extended key's scan codes: plain, with Shift, with Ctrl, with Alt.
struct ExtendedKey {
  std::uint8_t plain, shift, ctrl, alt;
  std::uint8_t With(Modifier modifier) const {
    switch (modifier) {
      case Modifier::Shift:
        return shift;
      case Modifier::Ctrl:
        return ctrl;
      case Modifier::Alt:
        return alt;
      case Modifier::None:
        break;
    }
    return plain;
  }
};

constexpr ExtendedKey kUp{0x48, 0x48, 0x8D, 0x98}, kDown{0x50, 0x50, 0x91, 0xA0},
    kRight{0x4D, 0x4D, 0x74, 0x9D}, kLeft{0x4B, 0x4B, 0x73, 0x9B}, kHome{0x47, 0x47, 0x77, 0x97},
    kEnd{0x4F, 0x4F, 0x75, 0x9F}, kPageUp{0x49, 0x49, 0x84, 0x99},
    kPageDown{0x51, 0x51, 0x76, 0xA1}, kInsert{0x52, 0x52, 0x92, 0xA2},
    kDeleteKey{0x53, 0x53, 0x93, 0xA3};

// F1 to F10 run in four blocks of ten; F11 and F12 came later and sit apart.
constexpr std::uint8_t kF1Plain = 0x3B, kF1Shift = 0x54, kF1Ctrl = 0x5E, kF1Alt = 0x68;
constexpr ExtendedKey kF11{0x85, 0x87, 0x89, 0x8B}, kF12{0x86, 0x88, 0x8A, 0x8C};
constexpr int kBlockFunctionKeys = 10;

std::optional<ExtendedKey> FunctionKey(int number) {  // 1-based
  if (number >= 1 && number <= kBlockFunctionKeys) {
    const auto offset = static_cast<std::uint8_t>(number - 1);
    return ExtendedKey{
        static_cast<std::uint8_t>(kF1Plain + offset), static_cast<std::uint8_t>(kF1Shift + offset),
        static_cast<std::uint8_t>(kF1Ctrl + offset), static_cast<std::uint8_t>(kF1Alt + offset)};
  }
  if (number == kBlockFunctionKeys + 1) return kF11;
  if (number == kBlockFunctionKeys + 2) return kF12;
  return std::nullopt;
}

// The final byte of ESC [ ... or ESC O ... for the keys that end in a letter.
std::optional<ExtendedKey> LetterKey(std::uint8_t final_byte) {
  switch (final_byte) {
    case 'A':
      return kUp;
    case 'B':
      return kDown;
    case 'C':
      return kRight;
    case 'D':
      return kLeft;
    case 'H':
      return kHome;
    case 'F':
      return kEnd;
    case 'P':
      return FunctionKey(1);
    case 'Q':
      return FunctionKey(2);
    case 'R':
      return FunctionKey(3);
    case 'S':
      return FunctionKey(4);
    default:
      return std::nullopt;
  }
}

// The number of ESC [ number ~ (VT220 style, as xterm and others send it).
std::optional<ExtendedKey> TildeKey(int number) {
  switch (number) {
    case 1:
    case 7:
      return kHome;
    case 2:
      return kInsert;
    case 3:
      return kDeleteKey;
    case 4:
    case 8:
      return kEnd;
    case 5:
      return kPageUp;
    case 6:
      return kPageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return FunctionKey(number - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return FunctionKey(number - 11);
    case 23:
    case 24:
      return FunctionKey(number - 12);
    default:
      return std::nullopt;
  }
}

constexpr std::uint8_t kAllModifiers = modifier::kShift | modifier::kAlt | modifier::kCtrl;

// The modifier bits of xterm's parameter (1 plus the bits; 0 or 1: none).
std::uint8_t ModifierBits(int parameter) {
  return parameter > 1 ? static_cast<std::uint8_t>((parameter - 1) & kAllModifiers) : 0;
}

// A PC key has one modifier: Alt before Ctrl before Shift.
Modifier ModifierOf(std::uint8_t bits) {
  if (bits & modifier::kAlt) return Modifier::Alt;
  if (bits & modifier::kCtrl) return Modifier::Ctrl;
  if (bits & modifier::kShift) return Modifier::Shift;
  return Modifier::None;
}

KeyWord Extended(std::uint8_t scan) { return {0, scan}; }

// Alt with a letter, a digit or one of the few other keys a PC gives an
// Alt code, sent by the terminal as ESC and the character.
std::optional<KeyWord> AltKey(std::uint8_t byte) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
    return Extended(kTextScanCodes[byte]);
  }
  if (byte >= '1' && byte <= '9')
    return Extended(static_cast<std::uint8_t>(pc::kAltDigitOne + (byte - '1')));
  switch (byte) {
    case '0':
      return Extended(pc::kAltZero);
    case '-':
      return Extended(pc::kAltMinus);
    case '=':
      return Extended(pc::kAltEquals);
    case ascii::kDelete:
    case ascii::kBackspace:
      return Extended(pc::kAltBackspace);
    case ascii::kReturn:
      return Extended(pc::kAltEnter);
    default:
      return std::nullopt;
  }
}

// --- One key at a time ---

enum class Outcome : std::uint8_t { Key, Drop, Incomplete };
struct Step {
  Outcome outcome = Outcome::Drop;
  std::size_t length = 1;
  KeyWord key{};
  std::uint8_t modifiers = 0;
};

Step KeyStep(KeyWord key, std::size_t length, std::uint8_t modifiers = 0) {
  return {Outcome::Key, length, key, modifiers};
}
Step DropStep(std::size_t length) { return {Outcome::Drop, length, {}, 0}; }
Step IncompleteStep() { return {Outcome::Incomplete, 0, {}, 0}; }

// Alt with a character: ESC and the character, Shift too when it is a
// capital letter.
std::uint8_t AltModifiers(std::uint8_t byte) {
  const bool capital = byte >= 'A' && byte <= 'Z';
  return capital ? modifier::kAlt | modifier::kShift : modifier::kAlt;
}

constexpr std::uint8_t kCsiParameterFirst = 0x30, kCsiParameterLast = 0x3F;
constexpr std::uint8_t kCsiIntermediateFirst = 0x20, kCsiIntermediateLast = 0x2F;
constexpr std::uint8_t kCsiFinalFirst = 0x40, kCsiFinalLast = 0x7E;
constexpr int kParameterLimit = 9999;  // beyond any key's number; keeps the sum small
constexpr std::uint8_t kLinuxFunctionFirst = 'A', kLinuxFunctionLast = 'E';

struct CsiParameters {
  int first = 0;
  int second = 0;
  bool private_marker = false;  // '<', '=', '>' or '?': a report, not a key
};

CsiParameters ReadParameters(std::span<const std::uint8_t> body) {
  CsiParameters parameters;
  int index = 0;  // the keys use two parameters; later ones are passed over
  for (std::uint8_t byte : body) {
    if (byte >= '0' && byte <= '9') {
      int* value = index == 0 ? &parameters.first : index == 1 ? &parameters.second : nullptr;
      if (value && *value < kParameterLimit) *value = *value * 10 + (byte - '0');
    } else if (byte == ';') {
      ++index;
    } else {
      parameters.private_marker = true;
    }
  }
  return parameters;
}

Step CsiKey(std::span<const std::uint8_t> body, std::uint8_t final_byte, std::size_t length) {
  const CsiParameters parameters = ReadParameters(body);
  if (parameters.private_marker) return DropStep(length);
  if (final_byte == 'Z' && body.empty())
    return KeyStep(Extended(pc::kShiftTab), length, modifier::kShift);
  const std::uint8_t bits = ModifierBits(parameters.second);
  std::optional<ExtendedKey> key =
      final_byte == '~' ? TildeKey(parameters.first) : LetterKey(final_byte);
  if (!key) return DropStep(length);
  return KeyStep(Extended(key->With(ModifierOf(bits))), length, bits);
}

// ESC [ ...: parameters and intermediates, then one final byte.
Step DecodeCsi(std::span<const std::uint8_t> input, bool paused) {
  constexpr std::size_t kBodyStart = 2;
  // The Linux console's F1 to F5: ESC [ [ A to ESC [ [ E.
  if (input.size() > kBodyStart && input[kBodyStart] == '[') {
    if (input.size() == kBodyStart + 1) return paused ? DropStep(input.size()) : IncompleteStep();
    const std::uint8_t letter = input[kBodyStart + 1];
    if (letter < kLinuxFunctionFirst || letter > kLinuxFunctionLast)
      return DropStep(kBodyStart + 2);
    return KeyStep(Extended(FunctionKey(letter - kLinuxFunctionFirst + 1)->plain), kBodyStart + 2);
  }
  for (std::size_t i = kBodyStart; i < input.size(); ++i) {
    const std::uint8_t byte = input[i];
    if (byte >= kCsiFinalFirst && byte <= kCsiFinalLast) {
      return CsiKey(input.subspan(kBodyStart, i - kBodyStart), byte, i + 1);
    }
    const bool in_body = (byte >= kCsiParameterFirst && byte <= kCsiParameterLast) ||
                         (byte >= kCsiIntermediateFirst && byte <= kCsiIntermediateLast);
    if (!in_body) return DropStep(i);  // broken off: drop what came so far
  }
  return paused ? DropStep(input.size()) : IncompleteStep();
}

// ESC O ...: an optional modifier digit, then one letter.
Step DecodeSs3(std::span<const std::uint8_t> input, bool paused) {
  constexpr std::size_t kBodyStart = 2;
  std::size_t i = kBodyStart;
  int parameter = 0;
  while (i < input.size() && input[i] >= '0' && input[i] <= '9') {
    if (parameter < kParameterLimit) parameter = parameter * 10 + (input[i] - '0');
    ++i;
  }
  if (i == input.size()) return paused ? DropStep(i) : IncompleteStep();
  const auto key = LetterKey(input[i]);
  const std::uint8_t bits = ModifierBits(parameter);
  return key ? KeyStep(Extended(key->With(ModifierOf(bits))), i + 1, bits) : DropStep(i + 1);
}

Step DecodeEscape(std::span<const std::uint8_t> input, bool paused) {
  const KeyWord escape_key = ControlKey(ascii::kEscape);
  if (input.size() == 1) return paused ? KeyStep(escape_key, 1) : IncompleteStep();
  const std::uint8_t next = input[1];
  if (next == '[') {
    // "ESC [" alone after the wait is Escape and then the bracket key.
    if (input.size() == 2 && paused) return KeyStep(escape_key, 1);
    return DecodeCsi(input, paused);
  }
  if (next == 'O') {
    if (input.size() == 2)
      return paused ? KeyStep(*AltKey('O'), 2, AltModifiers('O')) : IncompleteStep();
    return DecodeSs3(input, paused);
  }
  if (const auto alt = AltKey(next)) return KeyStep(*alt, 2, AltModifiers(next));
  return KeyStep(escape_key, 1);  // the next byte is a key of its own
}

constexpr std::uint8_t kUtf8TwoByteLead = 0xC0, kUtf8ThreeByteLead = 0xE0, kUtf8FourByteLead = 0xF0,
                       kUtf8InvalidLead = 0xF8;
constexpr std::uint8_t kUtf8ContinuationMask = 0xC0, kUtf8ContinuationMark = 0x80;
constexpr std::uint8_t kUtf8PayloadMask = 0x3F;
constexpr int kUtf8BitsPerContinuation = 6;

std::size_t Utf8Length(std::uint8_t lead) {
  if (lead < kUtf8TwoByteLead) return 0;  // a stray continuation byte
  if (lead < kUtf8ThreeByteLead) return 2;
  if (lead < kUtf8FourByteLead) return 3;
  if (lead < kUtf8InvalidLead) return 4;
  return 0;
}

Step DecodeUtf8(std::span<const std::uint8_t> input, bool paused) {
  const std::size_t length = Utf8Length(input[0]);
  if (length == 0) return DropStep(1);
  const std::uint8_t lead_mask = static_cast<std::uint8_t>(0x7F >> length);
  char32_t character = input[0] & lead_mask;
  for (std::size_t i = 1; i < length; ++i) {
    if (i == input.size()) return paused ? DropStep(i) : IncompleteStep();
    if ((input[i] & kUtf8ContinuationMask) != kUtf8ContinuationMark) return DropStep(i);
    character = (character << kUtf8BitsPerContinuation) | (input[i] & kUtf8PayloadMask);
  }
  const auto code = UnicodeToCp437(character);
  if (!code) return DropStep(length);
  return KeyStep({*code, pc::kTextWithoutKey}, length);
}

Step DecodeOne(std::span<const std::uint8_t> input, bool paused) {
  const std::uint8_t byte = input[0];
  if (byte == ascii::kEscape) return DecodeEscape(input, paused);
  if (byte < ascii::kSpace || byte == ascii::kDelete) return KeyStep(ControlKey(byte), 1);
  if (byte < ascii::kFirstNonAscii) return KeyStep({byte, kTextScanCodes[byte]}, 1);
  return DecodeUtf8(input, paused);
}

}  // namespace

KeyDecode DecodeKeys(std::span<const std::uint8_t> input, bool input_paused) {
  KeyDecode result;
  while (result.consumed < input.size()) {
    const Step step = DecodeOne(input.subspan(result.consumed), input_paused);
    if (step.outcome == Outcome::Incomplete) break;
    if (step.outcome == Outcome::Key) {
      result.keys.push_back(step.key);
      result.modifiers.push_back(step.modifiers);
    }
    result.consumed += step.length;
  }
  return result;
}

}  // namespace linux_side

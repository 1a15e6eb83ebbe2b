#include "platform/linux/terminal/ansi_keys.h"

#include "platform/linux/terminal/keys.h"

namespace linux_side {
namespace {

// An extended key: its PC scan codes plain, with Shift, Ctrl and Alt, its
// sequence without a modifier, and the number and final byte of xterm's
// form with one (ESC [ number ; modifier final).
struct AnsiKey {
  std::uint8_t plain, shift, ctrl, alt;
  std::string_view sequence;
  int number;
  char final_byte;
};

// A VT220's editing keys and an xterm's cursor and function keys, as the
// Unix side's line editors and full-screen programs read them.
constexpr AnsiKey kAnsiKeys[] = {
    {0x48, 0x48, 0x8D, 0x98, "\x1b[A", 1, 'A'},    {0x50, 0x50, 0x91, 0xA0, "\x1b[B", 1, 'B'},
    {0x4D, 0x4D, 0x74, 0x9D, "\x1b[C", 1, 'C'},    {0x4B, 0x4B, 0x73, 0x9B, "\x1b[D", 1, 'D'},
    {0x47, 0x47, 0x77, 0x97, "\x1b[H", 1, 'H'},    {0x4F, 0x4F, 0x75, 0x9F, "\x1b[F", 1, 'F'},
    {0x52, 0x52, 0x92, 0xA2, "\x1b[2~", 2, '~'},   {0x53, 0x53, 0x93, 0xA3, "\x1b[3~", 3, '~'},
    {0x49, 0x49, 0x84, 0x99, "\x1b[5~", 5, '~'},   {0x51, 0x51, 0x76, 0xA1, "\x1b[6~", 6, '~'},
    {0x3B, 0x54, 0x5E, 0x68, "\x1bOP", 1, 'P'},    {0x3C, 0x55, 0x5F, 0x69, "\x1bOQ", 1, 'Q'},
    {0x3D, 0x56, 0x60, 0x6A, "\x1bOR", 1, 'R'},    {0x3E, 0x57, 0x61, 0x6B, "\x1bOS", 1, 'S'},
    {0x3F, 0x58, 0x62, 0x6C, "\x1b[15~", 15, '~'}, {0x40, 0x59, 0x63, 0x6D, "\x1b[17~", 17, '~'},
    {0x41, 0x5A, 0x64, 0x6E, "\x1b[18~", 18, '~'}, {0x42, 0x5B, 0x65, 0x6F, "\x1b[19~", 19, '~'},
    {0x43, 0x5C, 0x66, 0x70, "\x1b[20~", 20, '~'}, {0x44, 0x5D, 0x67, 0x71, "\x1b[21~", 21, '~'},
    {0x85, 0x87, 0x89, 0x8B, "\x1b[23~", 23, '~'}, {0x86, 0x88, 0x8A, 0x8C, "\x1b[24~", 24, '~'},
};

// The PC's Alt keys that have no sequence of their own: ESC and the key.
constexpr std::uint8_t kFirstLetterRow = 0x10, kSecondLetterRow = 0x1E, kThirdLetterRow = 0x2C;
constexpr std::string_view kLetterRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
constexpr std::uint8_t kLetterRowStarts[] = {kFirstLetterRow, kSecondLetterRow, kThirdLetterRow};
constexpr std::uint8_t kAltDigitOne = 0x78;  // Alt-1 .. Alt-9, Alt-0, Alt--, Alt-=
constexpr std::string_view kAltDigitRow = "1234567890-=";
constexpr std::uint8_t kShiftTab = 0x0F, kAltBackspace = 0x0E, kAltEnter = 0x1C;
constexpr std::uint8_t kBackspaceScan = 0x0E;

constexpr char kEscape = '\x1b', kCtrlH = '\b', kDelete = '\x7f', kReturn = '\r';
constexpr std::string_view kBackTab = "\x1b[Z";
constexpr std::string_view kPcName = "pc", kAnsiName = "ansi";
constexpr std::string_view kDeleteName = "del", kCtrlHName = "bs";
// The PC's keys are those of an ANSI-BBS terminal. For the ANSI keys:
// Debian's terminfo entry whose kcuu1, khome, kend, kpp, knp, kich1,
// kdch1, kf1 to kf12, kbs and the modified forms (kUP5) are the very
// strings sent here: an xterm with its cursor keys in normal mode.
constexpr std::string_view kPcTerminalType = "ANSI", kAnsiTerminalType = "xterm-noapp";

// The character that Alt was held with, for the PC's Alt keys (0: none).
char AltCharacter(std::uint8_t scan) {
  for (std::size_t row = 0; row < std::size(kLetterRows); ++row) {
    const std::uint8_t start = kLetterRowStarts[row];
    if (scan >= start && scan < start + kLetterRows[row].size())
      return kLetterRows[row][scan - start];
  }
  if (scan >= kAltDigitOne && scan < kAltDigitOne + kAltDigitRow.size())
    return kAltDigitRow[scan - kAltDigitOne];
  if (scan == kAltEnter) return kReturn;
  return 0;
}

// xterm's form of an extended key with modifier bits.
std::string WithModifiers(const AnsiKey& key, std::uint8_t bits) {
  if (bits == 0) return std::string(key.sequence);
  return "\x1b[" + std::to_string(key.number) + ";" + std::to_string(bits + 1) + key.final_byte;
}

std::string ExtendedSequence(std::uint8_t scan, std::uint8_t bits) {
  for (const AnsiKey& key : kAnsiKeys) {
    if (scan == key.plain) return WithModifiers(key, bits);
    if (scan == key.shift) return WithModifiers(key, bits | modifier::kShift);
    if (scan == key.ctrl) return WithModifiers(key, bits | modifier::kCtrl);
    if (scan == key.alt) return WithModifiers(key, bits | modifier::kAlt);
  }
  return {};
}

char BackspaceByte(KeysMode mode, BackspaceKey backspace) {
  if (backspace == BackspaceKey::ByKeysMode) return mode == KeysMode::Ansi ? kDelete : kCtrlH;
  return backspace == BackspaceKey::Delete ? kDelete : kCtrlH;
}

std::vector<machine::KeyWord> Stuffed(std::string_view sequence) {
  std::vector<machine::KeyWord> keys;
  for (const char byte : sequence)
    keys.push_back({static_cast<std::uint8_t>(byte), machine::scan::kStuffed});
  return keys;
}

}  // namespace

bool ParseKeysMode(std::string_view text, KeysMode& mode) {
  if (text == kPcName) {
    mode = KeysMode::Pc;
  } else if (text == kAnsiName) {
    mode = KeysMode::Ansi;
  } else {
    return false;
  }
  return true;
}

std::string_view KeysModeName(KeysMode mode) { return mode == KeysMode::Ansi ? "ANSI" : "PC"; }

bool ParseBackspaceKey(std::string_view text, BackspaceKey& backspace) {
  if (text == kDeleteName) {
    backspace = BackspaceKey::Delete;
  } else if (text == kCtrlHName) {
    backspace = BackspaceKey::CtrlH;
  } else {
    return false;
  }
  return true;
}

std::string TerminalTypeFor(KeysMode mode, std::string_view chosen) {
  if (!chosen.empty()) return std::string(chosen);
  return std::string(mode == KeysMode::Ansi ? kAnsiTerminalType : kPcTerminalType);
}

std::string AnsiKeySequence(machine::KeyWord key, std::uint8_t modifiers) {
  if (key.code != 0) return {};
  if (key.scan == kShiftTab) return std::string(kBackTab);
  if (const std::string sequence = ExtendedSequence(key.scan, modifiers); !sequence.empty())
    return sequence;
  if (key.scan == kAltBackspace) return {kEscape, kDelete};
  char alt = AltCharacter(key.scan);
  if (alt == 0) return {};
  if ((modifiers & modifier::kShift) && alt >= 'a' && alt <= 'z')
    alt = static_cast<char>(alt - 'a' + 'A');
  return {kEscape, alt};
}

std::vector<machine::KeyWord> KeysFor(machine::KeyWord key, KeysMode mode, std::uint8_t modifiers,
                                      BackspaceKey backspace) {
  const bool backspace_key =
      key.code == static_cast<std::uint8_t>(kCtrlH) && key.scan == kBackspaceScan;
  if (backspace_key)
    return {{static_cast<std::uint8_t>(BackspaceByte(mode, backspace)), kBackspaceScan}};
  if (mode == KeysMode::Pc) return {key};
  if (key.code == static_cast<std::uint8_t>(kEscape)) return Stuffed(std::string_view(&kEscape, 1));
  if (key.code != 0) return {key};
  std::string sequence = AnsiKeySequence(key, modifiers);
  if (key.scan == kAltBackspace) sequence = {kEscape, BackspaceByte(mode, backspace)};
  return Stuffed(sequence);
}

}  // namespace linux_side

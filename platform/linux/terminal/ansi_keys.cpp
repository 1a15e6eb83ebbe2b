#include "platform/linux/terminal/ansi_keys.h"

namespace linux_side {
namespace {

struct Sequence {
  std::uint8_t scan;  // the PC scan code of the key without a modifier
  std::string_view text;
};

// A VT220's editing keys and an xterm's cursor and function keys, as the
// Unix side's line editors and full-screen programs read them.
constexpr Sequence kSequences[] = {
    {0x48, "\x1b[A"},   {0x50, "\x1b[B"},   {0x4D, "\x1b[C"},   {0x4B, "\x1b[D"},
    {0x47, "\x1b[H"},   {0x4F, "\x1b[F"},   {0x52, "\x1b[2~"},  {0x53, "\x1b[3~"},
    {0x49, "\x1b[5~"},  {0x51, "\x1b[6~"},  {0x3B, "\x1bOP"},   {0x3C, "\x1bOQ"},
    {0x3D, "\x1bOR"},   {0x3E, "\x1bOS"},   {0x3F, "\x1b[15~"}, {0x40, "\x1b[17~"},
    {0x41, "\x1b[18~"}, {0x42, "\x1b[19~"}, {0x43, "\x1b[20~"}, {0x44, "\x1b[21~"},
    {0x85, "\x1b[23~"}, {0x86, "\x1b[24~"},
};

constexpr std::string_view kPcName = "pc", kAnsiName = "ansi";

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

std::string_view AnsiKeySequence(machine::KeyWord key) {
  if (key.code != 0) return {};
  for (const Sequence& sequence : kSequences) {
    if (sequence.scan == key.scan) return sequence.text;
  }
  return {};
}

std::vector<machine::KeyWord> KeysFor(machine::KeyWord key, KeysMode mode) {
  const std::string_view sequence = mode == KeysMode::Ansi ? AnsiKeySequence(key) : "";
  if (sequence.empty()) return {key};
  std::vector<machine::KeyWord> keys;
  for (const char byte : sequence)
    keys.push_back({static_cast<std::uint8_t>(byte), machine::scan::kStuffed});
  return keys;
}

}  // namespace linux_side

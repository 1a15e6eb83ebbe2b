// The terminal-to-PC key table: what each byte sequence a terminal sends
// becomes in the BIOS keyboard buffer.
#include "platform/linux/terminal/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/terminal/ansi_keys.h"

namespace {

using machine::KeyWord;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<KeyWord> DecodeAll(const std::string& input) {
  return linux_side::DecodeKeys(Bytes(input), /*input_paused=*/true).keys;
}

struct KeyRow {
  const char* name;
  std::string input;
  std::vector<KeyWord> expected;
};

constexpr std::uint8_t kExtended = 0;

class KeyTable : public testing::TestWithParam<KeyRow> {};

TEST_P(KeyTable, DecodesToPcKeys) {
  const KeyRow& row = GetParam();
  EXPECT_EQ(DecodeAll(row.input), row.expected);
}

// clang-format off
const KeyRow kKeyRows[] = {
    {"LowercaseLetter", "a", {{'a', 0x1E}}},
    {"UppercaseLetterSameScan", "X", {{'X', 0x2D}}},
    {"Digit", "7", {{'7', 0x08}}},
    {"ShiftedSymbol", "@", {{'@', 0x03}}},
    {"Space", " ", {{' ', 0x39}}},
    {"Enter", "\r", {{13, 0x1C}}},
    {"BackspaceAsDel", "\x7f", {{8, 0x0E}}},
    {"BackspaceAsBs", "\b", {{8, 0x0E}}},
    {"Tab", "\t", {{9, 0x0F}}},
    {"CtrlCIsAnOrdinaryKey", "\x03", {{3, 0x2E}}},
    {"CtrlA", "\x01", {{1, 0x1E}}},
    {"CtrlBackslash", "\x1c", {{0x1C, 0x2B}}},
    {"LoneEscapeAfterWait", "\x1b", {{27, 0x01}}},
    {"Up", "\x1b[A", {{kExtended, 0x48}}},
    {"DownApplicationMode", "\x1bOB", {{kExtended, 0x50}}},
    {"Right", "\x1b[C", {{kExtended, 0x4D}}},
    {"Left", "\x1b[D", {{kExtended, 0x4B}}},
    {"HomeLetter", "\x1b[H", {{kExtended, 0x47}}},
    {"HomeTilde", "\x1b[1~", {{kExtended, 0x47}}},
    {"EndLetter", "\x1b[F", {{kExtended, 0x4F}}},
    {"EndTilde", "\x1b[4~", {{kExtended, 0x4F}}},
    {"Insert", "\x1b[2~", {{kExtended, 0x52}}},
    {"Delete", "\x1b[3~", {{kExtended, 0x53}}},
    {"PageUp", "\x1b[5~", {{kExtended, 0x49}}},
    {"PageDown", "\x1b[6~", {{kExtended, 0x51}}},
    {"CtrlUp", "\x1b[1;5A", {{kExtended, 0x8D}}},
    {"CtrlLeft", "\x1b[1;5D", {{kExtended, 0x73}}},
    {"AltDown", "\x1b[1;3B", {{kExtended, 0xA0}}},
    {"ShiftRightIsRight", "\x1b[1;2C", {{kExtended, 0x4D}}},
    {"CtrlPageUp", "\x1b[5;5~", {{kExtended, 0x84}}},
    {"AltDelete", "\x1b[3;3~", {{kExtended, 0xA3}}},
    {"F1", "\x1bOP", {{kExtended, 0x3B}}},
    {"F4", "\x1bOS", {{kExtended, 0x3E}}},
    {"F5", "\x1b[15~", {{kExtended, 0x3F}}},
    {"F10", "\x1b[21~", {{kExtended, 0x44}}},
    {"F11", "\x1b[23~", {{kExtended, 0x85}}},
    {"F12", "\x1b[24~", {{kExtended, 0x86}}},
    {"ShiftF1", "\x1b[1;2P", {{kExtended, 0x54}}},
    {"CtrlF1", "\x1b[1;5P", {{kExtended, 0x5E}}},
    {"AltF1", "\x1b[1;3P", {{kExtended, 0x68}}},
    {"ShiftF10", "\x1b[21;2~", {{kExtended, 0x5D}}},
    {"CtrlF12", "\x1b[24;5~", {{kExtended, 0x8A}}},
    {"AltF11", "\x1b[23;3~", {{kExtended, 0x8B}}},
    {"CtrlAltPrefersAlt", "\x1b[1;7A", {{kExtended, 0x98}}},
    {"LinuxConsoleF1", "\x1b[[A", {{kExtended, 0x3B}}},
    {"LinuxConsoleF5", "\x1b[[E", {{kExtended, 0x3F}}},
    {"ShiftTab", "\x1b[Z", {{kExtended, 0x0F}}},
    {"AltX", "\x1bx", {{kExtended, 0x2D}}},
    {"AltShiftX", "\x1bX", {{kExtended, 0x2D}}},
    {"Alt1", "\x1b" "1", {{kExtended, 0x78}}},
    {"Alt0", "\x1b" "0", {{kExtended, 0x81}}},
    {"AltBackspace", "\x1b\x7f", {{kExtended, 0x0E}}},
    {"EscapeThenPunctuation", "\x1b.", {{27, 0x01}, {'.', 0x34}}},
    {"TwoEscapes", "\x1b\x1b", {{27, 0x01}, {27, 0x01}}},
    {"EscapeBracketAfterWait", "\x1b[", {{27, 0x01}, {'[', 0x1A}}},
    {"Utf8ToCp437", "\xc3\xa9", {{0x82, 0x39}}},
    {"Utf8BoxDrawing", "\xe2\x95\x94", {{0xC9, 0x39}}},
    {"Utf8WithoutCp437GlyphDropped", "\xe2\x82\xac", {}},
    {"StrayContinuationDropped", "\x80q", {{'q', 0x10}}},
    {"UnknownCsiDropped", "\x1b[99~a", {{'a', 0x1E}}},
    {"TerminalReportDropped", "\x1b[?1;2cb", {{'b', 0x30}}},
    {"FocusReportDropped", "\x1b[Ic", {{'c', 0x2E}}},
    {"MixedStream", "a\x1b[Ab", {{'a', 0x1E}, {kExtended, 0x48}, {'b', 0x30}}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Keys, KeyTable, testing::ValuesIn(kKeyRows),
                         [](const testing::TestParamInfo<KeyRow>& info) {
                           return info.param.name;
                         });

TEST(KeyDecoder, EveryTypedKeyHasAScanCode) {
  // Scan code 0 marks a key that a program stuffed; typed keys never have it.
  for (int byte = 0; byte < 0x80; ++byte) {
    if (byte == 0x1B) continue;
    const std::string input(1, static_cast<char>(byte));
    const auto keys = DecodeAll(input);
    ASSERT_EQ(keys.size(), 1u) << "byte " << byte;
    EXPECT_NE(keys[0].scan, 0) << "byte " << byte;
  }
}

TEST(KeyDecoder, HoldsAnUnfinishedSequenceUntilTheWaitIsOver) {
  struct Partial {
    std::string input;
    std::size_t consumed;
  };
  const Partial partials[] = {{"\x1b", 0},  {"\x1b[", 0}, {"\x1b[1;5", 0},
                              {"\x1bO", 0}, {"a\x1b", 1}, {"\xe2\x95", 0}};
  for (const Partial& partial : partials) {
    const auto waiting = linux_side::DecodeKeys(Bytes(partial.input), /*input_paused=*/false);
    EXPECT_EQ(waiting.consumed, partial.consumed) << testing::PrintToString(partial.input);
    const auto after = linux_side::DecodeKeys(Bytes(partial.input), /*input_paused=*/true);
    EXPECT_EQ(after.consumed, partial.input.size()) << testing::PrintToString(partial.input);
  }
}

TEST(KeyDecoder, SequenceSplitAcrossReadsDecodesOnce) {
  const std::string first = "\x1b[1;";
  auto part = linux_side::DecodeKeys(Bytes(first), false);
  EXPECT_TRUE(part.keys.empty());
  EXPECT_EQ(part.consumed, 0u);
  const std::string whole = first + "5P";
  EXPECT_EQ(linux_side::DecodeKeys(Bytes(whole), false).keys, (std::vector<KeyWord>{{0, 0x5E}}));
}

}  // namespace

namespace {

// In ANSI mode the cursor, editing and function keys become xterm's
// sequences, each byte a stuffed key, with every modifier held (those the
// decoder saw and the one a PC scan code carries); Escape is stuffed so
// that it reaches the board; the PC's keys keep every key as it is.
TEST(AnsiKeys, KeysBecomeXtermSequencesWithTheirModifiers) {
  using linux_side::KeysMode;
  namespace mod = linux_side::modifier;
  struct Row {
    machine::KeyWord key;
    std::uint8_t modifiers;
    std::string ansi;  // empty: the key itself; "-": nothing is sent
  };
  const Row rows[] = {
      {{0, 0x48}, 0, "\x1b[A"},
      {{0, 0x50}, 0, "\x1b[B"},
      {{0, 0x4D}, 0, "\x1b[C"},
      {{0, 0x4B}, 0, "\x1b[D"},
      {{0, 0x47}, 0, "\x1b[H"},
      {{0, 0x4F}, 0, "\x1b[F"},
      {{0, 0x49}, 0, "\x1b[5~"},
      {{0, 0x51}, 0, "\x1b[6~"},
      {{0, 0x52}, 0, "\x1b[2~"},
      {{0, 0x53}, 0, "\x1b[3~"},
      {{0, 0x3B}, 0, "\x1bOP"},
      {{0, 0x3E}, 0, "\x1bOS"},
      {{0, 0x3F}, 0, "\x1b[15~"},
      {{0, 0x44}, 0, "\x1b[21~"},
      {{0, 0x85}, 0, "\x1b[23~"},
      {{0, 0x86}, 0, "\x1b[24~"},
      {{0, 0x8D}, 0, "\x1b[1;5A"},            // Ctrl-Up from its PC scan code
      {{0, 0x48}, mod::kShift, "\x1b[1;2A"},  // Shift-Up, which a PC cannot tell
      {{0, 0x8D}, mod::kCtrl | mod::kShift, "\x1b[1;6A"},
      {{0, 0x98}, mod::kAlt | mod::kCtrl, "\x1b[1;7A"},
      {{0, 0x93}, 0, "\x1b[3;5~"},                    // Ctrl-Delete
      {{0, 0x54}, 0, "\x1b[1;2P"},                    // Shift-F1
      {{0, 0x8A}, 0, "\x1b[24;5~"},                   // Ctrl-F12
      {{0, 0x0F}, mod::kShift, "\x1b[Z"},             // Shift-Tab
      {{0, 0x23}, mod::kAlt, "\x1bh"},                // Alt-h
      {{0, 0x23}, mod::kAlt | mod::kShift, "\x1bH"},  // Alt-H
      {{0, 0x78},
       mod::kAlt,
       "\x1b"
       "1"},
      {{0, 0x0E}, mod::kAlt, "\x1b\x7f"},  // Alt-Backspace
      {{0, 0x03}, 0, "-"},                 // Ctrl-@: no NUL and scan code
      {{'a', 0x1E}, 0, ""},
      {{0x01, 0x1E}, mod::kCtrl, ""},  // Ctrl-A is its control code
      {{0x1B, 0x01}, 0, "\x1b"},       // Escape goes to the board
  };
  for (const Row& row : rows) {
    const auto pc = linux_side::KeysFor(row.key, KeysMode::Pc, row.modifiers);
    EXPECT_EQ(pc, std::vector<machine::KeyWord>{row.key}) << "scan " << int(row.key.scan);
    std::vector<machine::KeyWord> expected;
    if (row.ansi != "-") {
      for (char c : row.ansi) expected.push_back({static_cast<std::uint8_t>(c), 0});
    }
    if (row.ansi.empty()) expected = {row.key};
    EXPECT_EQ(linux_side::KeysFor(row.key, KeysMode::Ansi, row.modifiers), expected)
        << "scan " << int(row.key.scan) << " modifiers " << int(row.modifiers);
  }
}

// Backspace is DEL with the ANSI keys and ^H with the PC's, unless chosen.
TEST(AnsiKeys, BackspaceByModeOrAsChosen) {
  using linux_side::BackspaceKey;
  using linux_side::KeysMode;
  struct Row {
    KeysMode mode;
    BackspaceKey backspace;
    std::uint8_t sent;
  };
  const Row rows[] = {
      {KeysMode::Ansi, BackspaceKey::ByKeysMode, 0x7F},
      {KeysMode::Pc, BackspaceKey::ByKeysMode, 0x08},
      {KeysMode::Ansi, BackspaceKey::CtrlH, 0x08},
      {KeysMode::Pc, BackspaceKey::Delete, 0x7F},
  };
  const machine::KeyWord backspace{0x08, 0x0E};
  for (const Row& row : rows) {
    const auto keys = linux_side::KeysFor(backspace, row.mode, 0, row.backspace);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].code, row.sent) << int(row.mode) << " " << int(row.backspace);
    EXPECT_NE(keys[0].scan, 0) << "a typed key, never taken for a stuffed one";
  }
  // Alt-Backspace is ESC and the same byte.
  EXPECT_EQ(linux_side::KeysFor({0, 0x0E}, KeysMode::Ansi, linux_side::modifier::kAlt,
                                BackspaceKey::CtrlH),
            (std::vector<machine::KeyWord>{{0x1B, 0}, {0x08, 0}}));
}

// The decoder keeps every modifier that xterm's sequences carry.
TEST(KeyDecoder, KeepsTheModifiersOfEachKey) {
  namespace mod = linux_side::modifier;
  struct Row {
    std::string input;
    std::vector<std::uint8_t> modifiers;
  };
  const Row rows[] = {
      {"\x1b[1;6A", {mod::kCtrl | mod::kShift}},
      {"\x1b[1;2C\x1b[3;5~", {mod::kShift, mod::kCtrl}},
      {"\x1bO2P", {mod::kShift}},
      {"\x1b[Z", {mod::kShift}},
      {"\x1bx\x1bX", {mod::kAlt, mod::kAlt | mod::kShift}},
      {"a\x1b[A", {0, 0}},
  };
  for (const Row& row : rows) {
    const auto decoded = linux_side::DecodeKeys(Bytes(row.input), true);
    EXPECT_EQ(decoded.modifiers, row.modifiers) << testing::PrintToString(row.input);
    EXPECT_EQ(decoded.modifiers.size(), decoded.keys.size());
  }
}

// Each keys mode announces a terminal type; the user's choice wins.
TEST(AnsiKeys, TerminalTypeFollowsTheKeysUnlessChosen) {
  using linux_side::KeysMode;
  EXPECT_EQ(linux_side::TerminalTypeFor(KeysMode::Pc), "ANSI");
  EXPECT_EQ(linux_side::TerminalTypeFor(KeysMode::Ansi), "xterm-noapp");
  EXPECT_EQ(linux_side::TerminalTypeFor(KeysMode::Ansi, "vt100"), "vt100");
}

TEST(AnsiKeys, ModeNames) {
  linux_side::KeysMode mode = linux_side::KeysMode::Pc;
  EXPECT_TRUE(linux_side::ParseKeysMode("ansi", mode));
  EXPECT_EQ(mode, linux_side::KeysMode::Ansi);
  EXPECT_TRUE(linux_side::ParseKeysMode("pc", mode));
  EXPECT_EQ(mode, linux_side::KeysMode::Pc);
  EXPECT_FALSE(linux_side::ParseKeysMode("ANSI-BBS", mode));
  EXPECT_EQ(linux_side::KeysModeName(linux_side::KeysMode::Ansi), "ANSI");
  linux_side::BackspaceKey backspace = linux_side::BackspaceKey::ByKeysMode;
  EXPECT_TRUE(linux_side::ParseBackspaceKey("del", backspace));
  EXPECT_EQ(backspace, linux_side::BackspaceKey::Delete);
  EXPECT_TRUE(linux_side::ParseBackspaceKey("bs", backspace));
  EXPECT_EQ(backspace, linux_side::BackspaceKey::CtrlH);
  EXPECT_FALSE(linux_side::ParseBackspaceKey("delete", backspace));
}

}  // namespace

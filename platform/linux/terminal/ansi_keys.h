// The keys as a board that wants ANSI gets them. A PC sends its cursor,
// editing and function keys as 0 and the scan code; a board on a Unix host
// wants the sequences of a VT220 or an xterm. In ANSI mode the Linux side
// does what a DOS keyboard utility would: it stuffs the sequence into the
// BIOS buffer, one key a byte with scan code 0, so that the program sends
// it as it is, and its Escape, being stuffed, does not quit.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/machine/keyboard.h"

namespace linux_side {

enum class KeysMode : std::uint8_t { Pc, Ansi };

// "pc" or "ansi" as the mode; false for anything else.
bool ParseKeysMode(std::string_view text, KeysMode& mode);
// "PC" or "ANSI", for the menu.
std::string_view KeysModeName(KeysMode mode);

// The sequence of an extended key without a modifier (the arrows, Home,
// End, PgUp, PgDn, Insert, Delete, F1 to F12): "\x1b[A" for Up; empty for
// every other key.
std::string_view AnsiKeySequence(machine::KeyWord key);

// The keys that go into the BIOS buffer for key in mode: itself, or its
// sequence as stuffed keys.
std::vector<machine::KeyWord> KeysFor(machine::KeyWord key, KeysMode mode);

}  // namespace linux_side

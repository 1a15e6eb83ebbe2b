// The keys as a board that wants ANSI gets them. A PC sends its cursor,
// editing and function keys as 0 and the scan code; a board on a Unix host
// wants the sequences of an xterm. In ANSI mode the Linux side does what a
// DOS keyboard utility would: it stuffs the sequence into the BIOS buffer,
// one key a byte with scan code 0, so that the program sends it as it is,
// and its Escape, being stuffed, goes to the board instead of quitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/keyboard.h"

namespace linux_side {

enum class KeysMode : std::uint8_t { Pc, Ansi };

// What the Backspace key sends: DEL in ANSI mode and ^H with the PC's keys
// (ByKeysMode), or the one the user chose (--backspace=del|bs).
enum class BackspaceKey : std::uint8_t { ByKeysMode, Delete, CtrlH };

// "pc" or "ansi" as the mode; false for anything else.
bool ParseKeysMode(std::string_view text, KeysMode& mode);
// "PC" or "ANSI", for the menu.
std::string_view KeysModeName(KeysMode mode);
// "del" or "bs" as the Backspace key's byte; false for anything else.
bool ParseBackspaceKey(std::string_view text, BackspaceKey& backspace);

// The terminal type that a line announces to the board (telnet's TTYPE):
// chosen when the user named one, else one whose terminfo entry holds the
// very key strings that mode sends ("ANSI" for the PC's keys).
std::string TerminalTypeFor(KeysMode mode, std::string_view chosen = {});

// The sequence of an extended key as xterm sends it, with modifiers (the
// xterm modifier bits of keys.h) and those the PC's scan code carries
// (Ctrl-Up): "\x1b[A" for Up, "\x1b[1;5A" for Ctrl-Up, "\x1b[Z" for
// Shift-Tab, ESC and the key for Alt with a letter or digit; empty for
// every other key.
std::string AnsiKeySequence(machine::KeyWord key, std::uint8_t modifiers = 0);

// The keys that go into the BIOS buffer for key (typed with modifiers) in
// mode: itself, or its sequence as stuffed keys. In ANSI mode the Escape
// key is stuffed too, and an extended key without an ANSI form is not sent
// (a NUL and a scan code would mean nothing to the board).
std::vector<machine::KeyWord> KeysFor(machine::KeyWord key, KeysMode mode,
                                      std::uint8_t modifiers = 0,
                                      BackspaceKey backspace = BackspaceKey::ByKeysMode);

}  // namespace linux_side

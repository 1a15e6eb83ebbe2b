// The user's terminal input as PC keys: one table from the bytes a terminal
// sends (text, control characters, xterm key sequences with their modifiers)
// to the character code and scan code that the PC's keyboard BIOS would keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/machine/keyboard.h"

namespace linux_side {

// How long a lone Escape waits for the rest of a key's sequence before it
// counts as the Escape key.
inline constexpr int kEscapeWaitMs = 25;

struct KeyDecode {
  std::vector<machine::KeyWord> keys;
  std::size_t consumed = 0;  // bytes of the input turned into keys (or dropped)
};

// Decodes input into keys. A tail that may still grow into a longer
// sequence (an Escape, part of a key's sequence, part of a UTF-8 character)
// is left unconsumed, unless input_paused says that no more bytes came
// within kEscapeWaitMs: then it is decoded as it stands. Sequences that are
// no key (terminal reports, unknown keys) and bytes that are no character
// are dropped.
KeyDecode DecodeKeys(std::span<const std::uint8_t> input, bool input_paused);

}  // namespace linux_side

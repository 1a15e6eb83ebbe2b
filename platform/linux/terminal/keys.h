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

// The modifiers held with a key, as xterm counts them: its modifier
// parameter is 1 plus these bits. A PC key keeps one modifier at most; a
// board that reads xterm's keys gets them all.
namespace modifier {
inline constexpr std::uint8_t kShift = 1, kAlt = 2, kCtrl = 4;
}  // namespace modifier

struct KeyDecode {
  std::vector<machine::KeyWord> keys;
  std::vector<std::uint8_t> modifiers;  // the modifier bits of each of keys, in step
  std::size_t consumed = 0;             // bytes of the input turned into keys (or dropped)
};

// Decodes input into keys. A tail that may still grow into a longer
// sequence (an Escape, part of a key's sequence, part of a UTF-8 character)
// is left unconsumed, unless input_paused says that no more bytes came
// within kEscapeWaitMs: then it is decoded as it stands. Sequences that are
// no key (terminal reports, unknown keys) and bytes that are no character
// are dropped.
KeyDecode DecodeKeys(std::span<const std::uint8_t> input, bool input_paused);

}  // namespace linux_side

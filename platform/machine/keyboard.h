// The BIOS keyboard buffer and the PC speaker. Pure models: the CPU's
// thread alone calls them, so neither has a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace machine {

// One key as the BIOS keeps it: the character code and the PC scan code.
// An extended key has character code 0. Keys stuffed by a program carry
// scan code 0, so they can be told from typed ones.
struct KeyWord {
  std::uint8_t code = 0;
  std::uint8_t scan = 0;
  bool operator==(const KeyWord&) const = default;
};

namespace scan {
inline constexpr std::uint8_t kEscape = 0x01;
inline constexpr std::uint8_t kStuffed = 0x00;
}  // namespace scan

// The BIOS ring at 40:1E: 16 words, of which 15 can hold keys.
class Keyboard {
 public:
  static constexpr int kCapacity = 15;

  bool Push(KeyWord key);  // false (key lost) when the buffer is full
  std::optional<KeyWord> Pop();
  std::optional<KeyWord> Peek() const;
  void Clear();
  int Count() const;

 private:
  KeyWord ring_[kCapacity + 1] = {};
  int head_ = 0;
  int tail_ = 0;
};

// The speaker: on at a frequency or off. Each change is logged with the time
// it happened, so tests can check a bell's tone and its length.
struct ToneEvent {
  std::int64_t at_us = 0;
  std::uint16_t hz = 0;  // 0: off
  bool operator==(const ToneEvent&) const = default;
};

class Speaker {
 public:
  void Tone(std::uint16_t hz, std::int64_t now_us);
  void Off(std::int64_t now_us);
  std::uint16_t Frequency() const;  // 0 while off
  std::vector<ToneEvent> Log() const;

 private:
  std::uint16_t hz_ = 0;
  std::vector<ToneEvent> log_;
};

}  // namespace machine

// The BIOS keyboard buffer and the PC speaker: pure models with no thread
// of their own, on the CPU's thread only (the kit and the Linux side's
// session, which runs the program's loop, fill and empty them).
//
// The ring has one slot more than it can fill: head == tail means empty, so a
// full ring keeps one slot free, as the BIOS's ring at 40:1E does.
#include "platform/machine/keyboard.h"

namespace machine {
namespace {
constexpr int kRingSlots = Keyboard::kCapacity + 1;
int Next(int index) { return (index + 1) % kRingSlots; }

// The speaker's log is for tests; a long session of bells must not make it
// grow without end, so the older half goes once it reaches this size.
constexpr std::size_t kToneLogLimit = 4096;

void Append(std::vector<ToneEvent>& log, ToneEvent event) {
  if (log.size() >= kToneLogLimit) log.erase(log.begin(), log.begin() + kToneLogLimit / 2);
  log.push_back(event);
}
}  // namespace

bool Keyboard::Push(KeyWord key) {
  const int next = Next(tail_);
  if (next == head_) return false;
  ring_[tail_] = key;
  tail_ = next;
  return true;
}

std::optional<KeyWord> Keyboard::Pop() {
  if (head_ == tail_) return std::nullopt;
  const KeyWord key = ring_[head_];
  head_ = Next(head_);
  return key;
}

std::optional<KeyWord> Keyboard::Peek() const {
  if (head_ == tail_) return std::nullopt;
  return ring_[head_];
}

void Keyboard::Clear() { head_ = tail_ = 0; }

int Keyboard::Count() const { return (tail_ - head_ + kRingSlots) % kRingSlots; }

void Speaker::Tone(std::uint16_t hz, std::int64_t now_us) {
  hz_ = hz;
  Append(log_, {now_us, hz});
}

void Speaker::Off(std::int64_t now_us) {
  hz_ = 0;
  Append(log_, {now_us, 0});
}

std::uint16_t Speaker::Frequency() const { return hz_; }

std::vector<ToneEvent> Speaker::Log() const { return log_; }

}  // namespace machine

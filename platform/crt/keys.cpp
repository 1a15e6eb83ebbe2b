// Keys, key stuffing, tone and pause: the kit's side of the BIOS keyboard
// buffer, the speaker and the clock, and the poll points where the Linux side
// reaches the world around the PC.
#include <algorithm>

#include "platform/crt/crt.h"
#include "platform/crt/kit_state.h"

namespace crt {
namespace detail {
namespace {
constexpr std::size_t kStuffLimit = machine::Keyboard::kCapacity;
constexpr std::uint16_t kLowestTone = 18;  // the timer cannot make a tone this low
constexpr machine::Micros kMicrosPerMs = 1000;
// A pause is cut into slices of about a frame, so that the Linux side can draw and
// take keys meanwhile; on a virtual clock the slices cost nothing.
constexpr machine::Micros kPauseSliceUs = 16 * kMicrosPerMs;
// Without a poll hook nothing on this thread can bring a key, so a read
// waits in steps of machine time for another thread to put one in.
constexpr machine::Micros kKeyWaitStepUs = 1 * kMicrosPerMs;

// The Linux side's poll hook is not kit state: it sets it once, before the
// program (and with it InitKit) runs.
PollHook& Hook() {
  static PollHook hook;
  return hook;
}

bool KeyInBuffer() { return machine::Current().keyboard().Count() > 0; }
}  // namespace

void CallPollHook(bool may_wait) {
  if (Hook()) Hook()(may_wait);
}

}  // namespace detail

using namespace detail;

void SetPollHook(PollHook hook) { Hook() = std::move(hook); }

bool KeyWaiting() {
  CheckBreak();
  // The program's main loop polls here and nowhere else, so this is where
  // the Linux side may rest until something happens; never while a key waits.
  CallPollHook(!(Kit().scan_pending || KeyInBuffer()));
  CheckBreak();
  return Kit().scan_pending || KeyInBuffer();
}

std::uint8_t ReadKeyCode() {
  KitState& kit = Kit();
  CheckBreak();
  if (kit.scan_pending) {
    kit.scan_pending = false;
    return kit.pending_scan;
  }
  machine::Keyboard& keyboard = machine::Current().keyboard();
  std::optional<machine::KeyWord> key = keyboard.Pop();
  while (!key) {
    if (Hook()) {
      CallPollHook(true);
    } else {
      machine::Current().Sleep(kKeyWaitStepUs);
    }
    CheckBreak();
    key = keyboard.Pop();
  }
  kit.last_scan = key->scan;
  if (key->code == 0) {
    kit.scan_pending = true;
    kit.pending_scan = key->scan;
  }
  return key->code;
}

std::uint8_t LastScanCode() { return Kit().last_scan; }

bool LastKeyStuffed() { return LastScanCode() == machine::scan::kStuffed; }

void StuffKeys(std::string_view text) {
  machine::Machine& pc = machine::Current();
  for (const char c : text.substr(0, std::min(text.size(), kStuffLimit))) {
    if (!pc.keyboard().Push({static_cast<std::uint8_t>(c), machine::scan::kStuffed})) break;
  }
  pc.NoteEvent();
}

void Pause(std::uint16_t ms) {
  machine::Machine& pc = machine::Current();
  machine::Micros left = static_cast<machine::Micros>(ms) * kMicrosPerMs;
  while (left > 0) {
    const machine::Micros slice = std::min(left, kPauseSliceUs);
    pc.Sleep(slice);
    left -= slice;
    if (left > 0) CallPollHook(false);
  }
}

void StartTone(std::uint16_t hz) {
  if (hz <= kLowestTone) return;
  machine::Machine& pc = machine::Current();
  pc.speaker().Tone(hz, pc.Now());
}

void StopTone() {
  machine::Machine& pc = machine::Current();
  pc.speaker().Off(pc.Now());
}

}  // namespace crt

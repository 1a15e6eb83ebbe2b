// The user's keys on their way in from standard input: the bytes read
// without blocking, kept until they make whole keys.
//
// Owns: the bytes not yet whole keys and when the last of them came.
// Thread: the CPU's, like the session's poll points that read here.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/linux/terminal/keys.h"

namespace linux_side {

class KeysIn {
 public:
  using Clock = std::chrono::steady_clock;
  // fd: where the user's keys come from (standard input, left in blocking mode).
  explicit KeysIn(int fd) : fd_(fd) {}

  // Reads what the user typed, if anything, without blocking: at once if
  // a wait saw the keys readable, otherwise no more often than a busy
  // program needs.
  void Read(Clock::time_point now);
  // A wait looked at the keys: readable, or not (then the next look can wait).
  void SawReadable(bool readable);
  // The next Read looks at the keys whatever the time.
  void LookNow() { readable_ = true; }
  // The whole keys among the bytes read, taken out of them; a tail that
  // may still grow into a longer key waits for the Escape wait to pass.
  KeyDecode Decode(Clock::time_point now);
  // The keys have not ended (standard input is still open).
  bool open() const { return open_; }
  // Bytes read that are not yet whole keys.
  bool pending() const { return !bytes_.empty(); }
  // When a pending tail is decoded as it stands.
  Clock::time_point EscapeWaitEnd() const;
  // The descriptor to wait on for keys; -1 once they have ended.
  int PollFd() const { return open_ ? fd_ : -1; }

 private:
  int fd_;
  bool readable_ = false;  // the wait saw the keys readable
  Clock::time_point next_check_{};
  bool open_ = true;
  std::vector<std::uint8_t> bytes_;  // bytes not yet whole keys
  Clock::time_point last_read_{};
};

}  // namespace linux_side

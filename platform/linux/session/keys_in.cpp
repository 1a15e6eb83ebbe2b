// The user's keys as they come in: standard input is read only when it is
// readable, since it stays in blocking mode (it is shared with the shell
// that started us).
#include "platform/linux/session/keys_in.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace linux_side {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr auto kEscapeWait = std::chrono::milliseconds(kEscapeWaitMs);
// How often a busy program looks at the keyboard: a stream calls the poll
// hook for every byte, and a key needs no faster answer than this. A
// program that waits is woken by a key at once.
constexpr auto kInputCheckInterval = std::chrono::milliseconds(1);

}  // namespace

void KeysIn::Read(Clock::time_point now) {
  if (!std::exchange(readable_, false) && now < next_check_) return;
  next_check_ = now + kInputCheckInterval;
  while (open_) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return;
    std::uint8_t buffer[kReadChunk];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open_ = false;
      return;
    }
    bytes_.insert(bytes_.end(), buffer, buffer + got);
    last_read_ = Clock::now();
  }
}

void KeysIn::SawReadable(bool readable) {
  readable_ = readable;
  // The wait has just looked at the keys: nothing there needs no second look.
  if (!readable_) next_check_ = Clock::now() + kInputCheckInterval;
}

KeyDecode KeysIn::Decode(Clock::time_point now) {
  if (bytes_.empty()) return {};
  const bool paused = now - last_read_ >= kEscapeWait || !open_;
  KeyDecode decoded = DecodeKeys(bytes_, paused);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(decoded.consumed));
  return decoded;
}

KeysIn::Clock::time_point KeysIn::EscapeWaitEnd() const { return last_read_ + kEscapeWait; }

}  // namespace linux_side

#include "transfer/fd_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace xmodem {

Channel::ReadResult FdChannel::Read(std::span<std::uint8_t> into, int timeout_ms,
                                    std::size_t& count) {
  count = 0;
  for (;;) {
    if (Stopped()) return ReadResult::Interrupted;
    pollfd ready{in_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeout_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return ReadResult::Closed;
    if (polled == 0) return ReadResult::Timeout;
    const ssize_t n = ::read(in_fd_, into.data(), into.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file, or EIO from a terminal whose other side has gone.
    if (n <= 0) return ReadResult::Closed;
    count = static_cast<std::size_t>(n);
    return ReadResult::Bytes;
  }
}

bool FdChannel::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd ready{out_fd_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  termios raw = saved_;
  ::cfmakeraw(&raw);
  raw_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
  if (raw_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
}

}  // namespace xmodem

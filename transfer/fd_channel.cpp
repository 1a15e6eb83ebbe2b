#include "transfer/fd_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace xmodem {

namespace {
constexpr int kStopCheckMs = 100;
}  // namespace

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
    if (Stopped()) return WriteWithoutWaiting(bytes);
    // The wait for room is cut into short ones, so that a stop signal that
    // comes just before it is seen at once.
    pollfd ready{out_fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kStopCheckMs);
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    if ((ready.revents & POLLOUT) == 0) return false;  // the far end has gone
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Once the transfer is to stop, a far end that does not read must not hold
// it: a byte at a time goes out while the line has room for it at once,
// which no write of one byte can wait for, and the rest is dropped.
bool FdChannel::WriteWithoutWaiting(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    pollfd ready{out_fd_, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return false;
    if (::write(out_fd_, &byte, 1) != 1) return false;
  }
  return true;
}

RawTerminal::RawTerminal(int fd, const volatile std::sig_atomic_t* stop) : fd_(fd), stop_(stop) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  termios raw = saved_;
  ::cfmakeraw(&raw);
  raw_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
  const bool stopped = stop_ != nullptr && *stop_ != 0;
  if (raw_) ::tcsetattr(fd_, stopped ? TCSANOW : TCSADRAIN, &saved_);
}

}  // namespace xmodem

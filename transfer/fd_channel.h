// An XMODEM channel on two file descriptors (a pipe, a socket, a terminal):
// reads wait with poll, so a timeout costs no busy loop, and a signal that
// sets the stop flag ends a wait as Interrupted. A write waits for a far end
// that does not read only until the stop flag is set; after that it writes
// what the line takes at once and fails.
#pragma once

#include <termios.h>

#include <csignal>

#include "transfer/xmodem.h"

namespace xmodem {

class FdChannel : public Channel {
 public:
  // stop: set by a signal handler when the transfer is to end; may be null.
  FdChannel(int in_fd, int out_fd, const volatile std::sig_atomic_t* stop = nullptr)
      : in_fd_(in_fd), out_fd_(out_fd), stop_(stop) {}

  ReadResult Read(std::span<std::uint8_t> into, int timeout_ms, std::size_t& count) override;
  bool Write(std::span<const std::uint8_t> bytes) override;

 private:
  bool Stopped() const { return stop_ != nullptr && *stop_ != 0; }
  bool WriteWithoutWaiting(std::span<const std::uint8_t> bytes);

  int in_fd_, out_fd_;
  const volatile std::sig_atomic_t* stop_;
};

// Raw mode on a descriptor while it is a terminal, given back at the end,
// so that no byte of a block is taken for a line edit or a signal. The old
// mode comes back once the output has drained, or at once when the stop
// flag (may be null) is set: a far end that does not read must not hold
// the end up either.
class RawTerminal {
 public:
  explicit RawTerminal(int fd, const volatile std::sig_atomic_t* stop = nullptr);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  const volatile std::sig_atomic_t* stop_;
  termios saved_{};
  bool raw_ = false;
};

}  // namespace xmodem

// An XMODEM channel on two file descriptors (a pipe, a socket, a terminal):
// reads wait with poll, so a timeout costs no busy loop, and a signal that
// sets the stop flag ends a wait as Interrupted.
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

  int in_fd_, out_fd_;
  const volatile std::sig_atomic_t* stop_;
};

// Raw mode on a descriptor while it is a terminal, given back at the end,
// so that no byte of a block is taken for a line edit or a signal.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool raw_ = false;
};

}  // namespace xmodem

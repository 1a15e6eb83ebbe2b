// The demo board's line to its caller: standard input and output, or a
// telnet connection whose coding stays in here (IAC escaped both ways, a
// minimal negotiation of binary mode, echo and go-ahead suppression).
// It is an XMODEM channel too, so the library goes out through it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "transfer/fd_channel.h"
#include "transfer/xmodem.h"

namespace demo {

class Line : public xmodem::Channel {
 public:
  Line(int in_fd, int out_fd, bool telnet);

  // Offers the telnet options the board wants; nothing on a plain line.
  void Greet();
  // The caller's next byte, waiting at most timeout_ms (-1: for ever);
  // none when the wait ended or the caller hung up (then Closed() is true).
  std::optional<std::uint8_t> Key(int timeout_ms = -1);
  // Puts a byte back to be the next Key.
  void Unread(std::uint8_t byte) { pending_.push_front(byte); }
  bool Send(std::string_view text);
  bool Closed() const { return closed_; }

  ReadResult Read(std::span<std::uint8_t> into, int timeout_ms, std::size_t& count) override;
  bool Write(std::span<const std::uint8_t> bytes) override;

 private:
  enum class State : std::uint8_t { Data, CarriageReturn, Command, Option, Sub, SubCommand };
  static constexpr std::size_t kOptions = 256;

  void Decode(std::uint8_t byte);
  void Negotiate(std::uint8_t verb, std::uint8_t option);
  void SendCommand(std::uint8_t verb, std::uint8_t option);

  xmodem::FdChannel raw_;
  bool telnet_;
  bool closed_ = false;
  std::deque<std::uint8_t> pending_;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  // Per option: enabled on our side or theirs, and whether we asked for it
  // and wait for the answer (so that an answer is not answered again).
  std::array<bool, kOptions> ours_{}, theirs_{}, asked_ours_{}, asked_theirs_{};
};

}  // namespace demo

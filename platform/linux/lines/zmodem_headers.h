// ZMODEM's hex headers as they pass in the board's bytes: "**", ZDLE, 'B',
// then the frame type as two hex digits. A receiver that the board starts
// (rz) announces itself with ZRINIT, a sender (sz) with ZRQINIT. Only the
// start of the header is read: enough to know what began, cheap enough
// for every received byte, and anything else is passed over. A false
// "**" in ANSI art costs nothing but a reset.
//
// The receiver watch tells the Linux side that the board's rz asked for
// files, so that the upload prompt can be offered. It only looks: every
// byte goes on to the UART as it came (the sender watch of zmodem_watch.h
// is the one that holds bytes back, for rz). Threads: each watched line's
// reader feeds a matcher of that line's own; the watch's flags are atomics
// that any thread reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/machine/line.h"

namespace linux_side {

namespace zmodem {
inline constexpr std::uint8_t kPad = '*';
inline constexpr std::uint8_t kZdle = 0x18;  // CAN, ZMODEM's escape
inline constexpr std::uint8_t kHexHeader = 'B';
// Frame types.
inline constexpr std::uint8_t kZrqinit = 0;  // a sender asks for a receiver
inline constexpr std::uint8_t kZrinit = 1;   // a receiver is ready
inline constexpr std::uint8_t kZfin = 8;     // the session's end, said by each side
}  // namespace zmodem

// Where a ZMODEM sender's session ends in what it sent: just past the "OO"
// (over and out) after its last ZFIN header; npos without them. What the
// far end sent after it is for the terminal, not for the receiver.
std::size_t ZmodemSessionEnd(std::span<const std::uint8_t> sent);

class ZmodemHeaderMatcher {
 public:
  // The next received byte; the frame type once a header's type is read.
  std::optional<std::uint8_t> Take(std::uint8_t byte);
  // How many bytes of a hex header the bytes so far end with: the last two
  // pads, the escape, the 'B', the type's first digit.
  std::size_t Matched() const;

 private:
  enum class State : std::uint8_t { kIdle, kPad, kPads, kZdle, kHexHeader, kTypeHigh };
  State state_ = State::kIdle;
  std::uint8_t high_ = 0;
};

class ZmodemReceiverWatch {
 public:
  // Off: nothing is looked at (the library transfer has the line, or a
  // transfer of ours runs: the board's receiver then answers our sender).
  void SetPaused(bool paused) { paused_.store(paused); }
  // Called on the reader thread when a ZRINIT has come (set before the
  // lines start).
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Whether a ZRINIT came since the last call; the ask is used up.
  bool TakeAsked() { return asked_.exchange(false); }
  // A ZRINIT of a line, on its reader thread.
  void ReceiverReady();

 private:
  std::atomic<bool> paused_{false}, asked_{false};
  std::function<void()> wake_;
};

// The line with what it receives looked at by watch.
std::unique_ptr<machine::Line> WatchForReceiver(std::unique_ptr<machine::Line> line,
                                                std::shared_ptr<ZmodemReceiverWatch> watch);

}  // namespace linux_side

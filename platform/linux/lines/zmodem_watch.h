// The watch for a ZMODEM sender's start in what a line receives: the
// board's `sz` begins with ZRQINIT, a hex header "**" CAN "B00", often
// after "rz\r". From the header on (and its "rz\r"), the received bytes are
// held back from the UART, and the watch tells the Linux side, which lends
// the line to `rz` and has the held bytes handed to it first. The program
// never sees the header, nor its "rz\r", though a read may end inside them:
// a chunk that ends in what can only be a sender's start (its "rz\r", or
// the header as far as its CAN) keeps that end back until the next chunk
// says whether the header follows. Pads alone pass at once, since art and
// a password's echo end in stars too and a board may then wait for keys.
//
// Threads: Received (through the watched line's sink) runs on the line's
// reader thread; HandOver on the CPU's, with the line lent; the rest on
// any thread. The watch's lock is its own: the reader never holds it while
// it hands bytes on, and the borrower is given bytes under it, so that
// nothing the far end sends later overtakes them. The reader waits for the
// hand-over only while the held bytes fill kHoldLimit, and no longer than
// the hand-over limit; after that the held bytes go on to the UART.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/linux/lines/zmodem_headers.h"
#include "platform/machine/line.h"

namespace linux_side {

// The start of a ZMODEM send in a stream of bytes, one chunk at a time:
// a ZRQINIT as the receiver watch's header matcher reads it. The pure part
// of the watch, for tests.
class ZmodemStartMatcher {
 public:
  static constexpr std::string_view kHeader =
      "**\x18"
      "B00";
  static constexpr std::string_view kCommand = "rz\r";
  struct Start {
    std::size_t offset = 0;             // where in the chunk the held bytes begin
    std::vector<std::uint8_t> carried;  // the header's first bytes from earlier chunks
  };
  // The start if this chunk completes a header.
  std::optional<Start> Feed(std::span<const std::uint8_t> chunk);
  void Reset() { headers_ = {}; }
  // How much of kHeader the bytes so far end with.
  std::size_t Matched() const { return headers_.Matched(); }

 private:
  ZmodemHeaderMatcher headers_;
};

class ZmodemWatch {
 public:
  static constexpr std::size_t kHoldLimit = 16 * 1024;
  static constexpr std::chrono::seconds kHandOverLimit{10};

  // hand_over_limit: how long held bytes wait for rz (shorter in tests).
  explicit ZmodemWatch(std::chrono::milliseconds hand_over_limit = kHandOverLimit)
      : hand_over_limit_(hand_over_limit) {}

  // Off: every byte passes, nothing is looked at.
  void SetEnabled(bool on) { enabled_.store(on); }
  bool enabled() const { return enabled_.load(); }
  // Off until the line's next call (a new line, its carrier back, a modem's
  // CONNECT): for a board that starts one download after another.
  void StopForCall() { stopped_for_call_.store(true); }
  bool StoppedForCall() const { return stopped_for_call_.load(); }
  // The line has a new call, or the caller chose: StopForCall is undone.
  void NewCall() { stopped_for_call_.store(false); }
  // While the PC's own program (the library transfer) has the line, a header
  // is its business.
  void SetPaused(bool paused) { paused_.store(paused); }
  // Called on the reader thread when a header has come (once until the hand-over).
  void SetWake(std::function<void()> wake);
  // A header came and waits for the hand-over.
  bool Detected() const { return detected_.load(std::memory_order_acquire); }
  // The CPU's thread, once the line is lent to `rz`: the held bytes go to
  // borrower, and from now on bytes pass again.
  void HandOver(machine::LineBorrower& borrower);

  // The reader thread: bytes on their way to sink.
  bool Received(machine::LineSink& sink, std::span<const std::uint8_t> bytes);
  // The line stops or starts afresh: a waiting reader is let go, and what
  // was held is forgotten.
  void Release();
  void Reset();

 private:
  bool Hold(std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes);
  bool Start(std::unique_lock<std::mutex>& lock, machine::LineSink& sink,
             std::span<const std::uint8_t> bytes, const ZmodemStartMatcher::Start& start);

  const std::chrono::milliseconds hand_over_limit_;
  std::atomic<bool> enabled_{true}, paused_{false}, detected_{false}, stopped_for_call_{false};
  std::mutex lock_;
  std::condition_variable handed_over_;
  ZmodemStartMatcher matcher_;      // the reader thread's, under lock_
  std::vector<std::uint8_t> held_;  // under lock_
  // The end of the last chunk that may be a sender's start, kept from the
  // UART until the next chunk; under lock_.
  std::vector<std::uint8_t> tail_;
  bool released_ = false;  // under lock_
  std::chrono::steady_clock::time_point detected_at_{};
  std::function<void()> wake_;  // under lock_
};

// The line with what it receives looked at by watch first.
std::unique_ptr<machine::Line> WatchLine(std::unique_ptr<machine::Line> line,
                                         std::shared_ptr<ZmodemWatch> watch);

}  // namespace linux_side

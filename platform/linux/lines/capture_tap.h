// The capture of what the board sends: every byte the lines receive, after
// the telnet coding is taken off and before the UART sees it, written
// through to a file (a write for each chunk, no buffer of ours, so nothing
// is lost if the terminal dies) while a capture is on, and counted always.
//
// Threads: Received runs on the lines' reader threads; the rest on any
// thread (the program's, for the caller's toggle). The tap's lock is its
// own and is held only around the file: no interrupt handler, and nothing
// the program waits for, ever waits on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/machine/machine.h"
#include "platform/posix/fd.h"

namespace linux_side {

class ReceiveTap {
 public:
  // Starts capturing to path (created if need be, appended to), ending a
  // capture that was on. False and the reason when it cannot be opened.
  bool Open(const std::string& path, std::string& why);
  void Close();
  bool capturing() const { return capturing_.load(std::memory_order_relaxed); }
  std::string path() const;  // the capture's file while one is on
  // Every byte received since the start, captured or not.
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // Why a capture stopped by itself (a write failed); empty if none did.
  std::string TakeFailure();

  // What a line received, on its reader thread.
  void Received(std::span<const std::uint8_t> bytes);

 private:
  mutable std::mutex lock_;
  posix::UniqueFd file_;  // under lock_
  std::string path_;      // under lock_
  std::string failure_;   // under lock_
  std::atomic<bool> capturing_{false};
  std::atomic<std::uint64_t> received_{0};
};

// A line that wraps another (the capture's tap, the ZMODEM watch) and hands
// its calls on.
class WrappedLine : public machine::Line {
 public:
  virtual const machine::Line& line() const = 0;  // the line it wraps
};

// The line with what it receives shown to tap first. Everything else it
// does is the line's own: each of Line's calls is handed on.
std::unique_ptr<machine::Line> TapLine(std::unique_ptr<machine::Line> line,
                                       std::shared_ptr<ReceiveTap> tap);
// The line under its taps and watches (itself if it has none), for what
// asks a line what kind it is.
const machine::Line& Untapped(const machine::Line& line);
// An opener whose lines are tapped.
machine::Machine::LineOpener TapOpener(machine::Machine::LineOpener opener,
                                       std::shared_ptr<ReceiveTap> tap);

}  // namespace linux_side

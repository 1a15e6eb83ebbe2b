// The capture of what the board sends: every byte the UART gets from the
// board, after the telnet coding is taken off, as the machine shows it
// (Machine::SetReceivedObserver: nothing of a transfer, whose bytes go to
// the program the line is lent to, nor the modem's own words), written
// through to a file (a write for each chunk, no buffer of ours, so nothing
// is lost if the terminal dies) while a capture is on. Apart from that, the
// tap on a line counts all the line delivers, a transfer's bytes too.
//
// Threads: Received runs on the lines' reader threads or the CPU's (as a
// lending ends), Count on the readers'; the rest on any thread (the
// program's, for the caller's toggle). The tap's lock is its own and is
// held only around the file: no interrupt handler ever waits on it. The
// file is written without blocking; a reader that stops taking (a FIFO's)
// is waited for a few seconds at most, then the capture stops, so the
// line's reader, and a program that quits, never wait for it longer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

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

  // What the UART got from the board: captured while a capture is on.
  void Received(std::span<const std::uint8_t> bytes) { Write(bytes); }
  // The machine's observer of a port's received bytes, for Received.
  static machine::Machine::ReceivedObserver Observer(std::shared_ptr<ReceiveTap> tap);
  // What a line delivered, a transfer's bytes too: counted, never captured.
  void Count(std::span<const std::uint8_t> bytes) {
    received_.fetch_add(bytes.size(), std::memory_order_relaxed);
  }

 private:
  mutable std::mutex lock_;
  posix::UniqueFd file_;  // under lock_
  std::string path_;      // under lock_
  std::string failure_;   // under lock_
  void Write(std::span<const std::uint8_t> bytes);

  std::atomic<bool> capturing_{false};
  std::atomic<std::uint64_t> received_{0};
};

// A sink that hands every call on to another: a wrapper's sink overrides
// what it watches. One place for all of LineSink's calls, so that a call
// added to it is not lost under one wrapper alone.
class ForwardingSink : public machine::LineSink {
 public:
  explicit ForwardingSink(machine::LineSink& sink) : sink_(sink) {}
  bool Received(std::span<const std::uint8_t> bytes) override { return sink_.Received(bytes); }
  void Closed() override { sink_.Closed(); }
  void CarrierBack() override { sink_.CarrierBack(); }
  void ModemSays(std::span<const std::uint8_t> text) override { sink_.ModemSays(text); }
  void ModemLines(std::uint8_t msr_lines) override { sink_.ModemLines(msr_lines); }
  void HandedBack() override { sink_.HandedBack(); }

 protected:
  machine::LineSink& sink() const { return sink_; }

 private:
  machine::LineSink& sink_;
};

// A line that wraps another (the capture's tap, the ZMODEM watches) and
// hands every call on; it is started with the sink the wrapper makes.
class WrappedLine : public machine::Line {
 public:
  explicit WrappedLine(std::unique_ptr<machine::Line> line) : line_(std::move(line)) {}
  ~WrappedLine() override { line_.reset(); }  // the line stops before its sink goes
  void Start(machine::LineSink& sink) override {
    sink_ = MakeSink(sink);
    line_->Start(*sink_);
  }
  void Send(std::span<const std::uint8_t> bytes) override { line_->Send(bytes); }
  void Configure(const machine::LineSettings& settings) override { line_->Configure(settings); }
  void Stop() override { line_->Stop(); }
  std::string Describe() const override { return line_->Describe(); }
  std::size_t SendRoom() override { return line_->SendRoom(); }
  bool StartOnCpu(machine::LineSink& sink) override {
    sink_ = MakeSink(sink);
    if (line_->StartOnCpu(*sink_)) return true;
    sink_.reset();  // the machine Starts it instead
    return false;
  }
  int ReadFd() override { return line_->ReadFd(); }
  void ReadOnCpu() override { line_->ReadOnCpu(); }
  void ReadOnThread(bool on_thread) override { line_->ReadOnThread(on_thread); }
  const machine::Line& line() const { return *line_; }  // the line it wraps

 protected:
  virtual std::unique_ptr<machine::LineSink> MakeSink(machine::LineSink& sink) = 0;
  // For a wrapper whose end must come first (a watch that lets its reader go).
  void DropLine() { line_.reset(); }
  // For a wrapper that hands its line on, to be closed elsewhere: the line
  // with the sink it was started with, which it may go on calling.
  struct Parts {
    std::unique_ptr<machine::LineSink> sink;
    std::unique_ptr<machine::Line> line;  // after sink: destroyed first
  };
  Parts TakeParts() { return {std::move(sink_), std::move(line_)}; }

 private:
  std::unique_ptr<machine::LineSink> sink_;
  std::unique_ptr<machine::Line> line_;  // after sink_: destroyed first
};

// The line with what it receives counted by tap first. Everything else it
// does is the line's own: each of Line's calls is handed on.
std::unique_ptr<machine::Line> TapLine(std::unique_ptr<machine::Line> line,
                                       std::shared_ptr<ReceiveTap> tap);
// The line under its taps and watches (itself if it has none), for what
// asks a line what kind it is.
const machine::Line& Untapped(const machine::Line& line);
// An opener whose lines are tapped (counted).
machine::Machine::LineOpener TapOpener(machine::Machine::LineOpener opener,
                                       std::shared_ptr<ReceiveTap> tap);

}  // namespace linux_side

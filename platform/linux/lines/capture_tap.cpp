#include "platform/linux/lines/capture_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace linux_side {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the user's umask, as other programs' logs

// False and errno when the file takes less than all of it.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// The sink that the line is started with: received bytes pass the tap on
// their way to the machine; the modem's own words ("NO CARRIER") are not
// the board's and are not captured.
class TapSink : public ForwardingSink {
 public:
  TapSink(machine::LineSink& sink, ReceiveTap& tap) : ForwardingSink(sink), tap_(tap) {}
  bool Received(std::span<const std::uint8_t> bytes) override {
    tap_.Received(bytes);
    return sink().Received(bytes);
  }

 private:
  ReceiveTap& tap_;
};

class TappedLine : public WrappedLine {
 public:
  TappedLine(std::unique_ptr<machine::Line> line, std::shared_ptr<ReceiveTap> tap)
      : WrappedLine(std::move(line)), tap_(std::move(tap)) {}

 private:
  std::unique_ptr<machine::LineSink> MakeSink(machine::LineSink& sink) override {
    return std::make_unique<TapSink>(sink, *tap_);
  }
  std::shared_ptr<ReceiveTap> tap_;
};

}  // namespace

bool ReceiveTap::Open(const std::string& path, std::string& why) {
  posix::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, kNewFileMode));
  if (!file.valid()) {
    why = std::strerror(errno);
    return false;
  }
  std::lock_guard guard(lock_);
  file_ = std::move(file);
  path_ = path;
  capturing_.store(true, std::memory_order_relaxed);
  return true;
}

void ReceiveTap::Close() {
  std::lock_guard guard(lock_);
  file_.Reset();
  path_.clear();
  capturing_.store(false, std::memory_order_relaxed);
}

std::string ReceiveTap::path() const {
  std::lock_guard guard(lock_);
  return path_;
}

std::string ReceiveTap::TakeFailure() {
  std::lock_guard guard(lock_);
  return std::exchange(failure_, {});
}

void ReceiveTap::Received(std::span<const std::uint8_t> bytes) {
  received_.fetch_add(bytes.size(), std::memory_order_relaxed);
  if (!paused_.load(std::memory_order_relaxed)) Write(bytes);
}

void ReceiveTap::Keep(std::span<const std::uint8_t> bytes) { Write(bytes); }

void ReceiveTap::Write(std::span<const std::uint8_t> bytes) {
  if (!capturing() || bytes.empty()) return;
  std::lock_guard guard(lock_);
  if (!file_.valid() || WriteAll(file_.get(), bytes)) return;
  failure_ = path_ + ": " + std::strerror(errno);
  file_.Reset();
  path_.clear();
  capturing_.store(false, std::memory_order_relaxed);
}

std::unique_ptr<machine::Line> TapLine(std::unique_ptr<machine::Line> line,
                                       std::shared_ptr<ReceiveTap> tap) {
  if (!line) return line;
  return std::make_unique<TappedLine>(std::move(line), std::move(tap));
}

const machine::Line& Untapped(const machine::Line& line) {
  const machine::Line* inner = &line;
  while (const auto* wrapped = dynamic_cast<const WrappedLine*>(inner)) inner = &wrapped->line();
  return *inner;
}

machine::Machine::LineOpener TapOpener(machine::Machine::LineOpener opener,
                                       std::shared_ptr<ReceiveTap> tap) {
  return [opener = std::move(opener), tap = std::move(tap)](std::string& why) {
    return TapLine(opener(why), tap);
  };
}

}  // namespace linux_side

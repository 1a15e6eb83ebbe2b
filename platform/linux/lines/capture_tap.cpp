#include "platform/linux/lines/capture_tap.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace linux_side {
namespace {

using Clock = std::chrono::steady_clock;

constexpr mode_t kNewFileMode = 0666;  // less the user's umask, as other programs' logs
// How long a capture whose reader (a FIFO's, a pipe's) takes nothing may
// hold the line's reader before the capture is dropped.
constexpr auto kStallLimit = std::chrono::seconds(2);
constexpr const char* kStalled = "its reader took nothing for 2 s";

// Empty when the file took all of it; otherwise why it did not. A reader
// that stops is waited for, up to kStallLimit after the last byte it took.
std::string WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  Clock::time_point give_up = Clock::now() + kStallLimit;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) return kStalled;
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, static_cast<int>(left.count()));
      continue;
    }
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return std::strerror(errno);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    give_up = Clock::now() + kStallLimit;
  }
  return {};
}

// The sink that the line is started with: received bytes are counted on
// their way to the machine; the modem's own words ("NO CARRIER") are not
// the board's and are not counted.
class TapSink : public ForwardingSink {
 public:
  TapSink(machine::LineSink& sink, ReceiveTap& tap) : ForwardingSink(sink), tap_(tap) {}
  bool Received(std::span<const std::uint8_t> bytes) override {
    tap_.Count(bytes);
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
  // Writes never block: a reader that stops is waited for a bounded time.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags | O_NONBLOCK);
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
  // Emptied as it is read, so a failure is told once.
  return std::exchange(failure_, {});
}

machine::Machine::ReceivedObserver ReceiveTap::Observer(std::shared_ptr<ReceiveTap> tap) {
  return [tap = std::move(tap)](std::span<const std::uint8_t> bytes) { tap->Received(bytes); };
}

void ReceiveTap::Write(std::span<const std::uint8_t> bytes) {
  if (!capturing() || bytes.empty()) return;
  std::lock_guard guard(lock_);
  if (!file_.valid()) return;
  const std::string why = WriteAll(file_.get(), bytes);
  if (why.empty()) return;
  failure_ = path_ + ": " + why;
  file_.Reset();
  path_.clear();
  capturing_.store(false, std::memory_order_relaxed);
}

std::unique_ptr<machine::Line> TapLine(std::unique_ptr<machine::Line> line,
                                       std::shared_ptr<ReceiveTap> tap) {
  // A failed open passes through as null, with the opener's reason still in why.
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
    // The tap is copied, not moved, so later calls share it too.
    return TapLine(opener(why), tap);
  };
}

}  // namespace linux_side

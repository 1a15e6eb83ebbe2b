#include "platform/linux/lines/zmodem_watch.h"

#include <atomic>
#include <utility>

#include "platform/linux/lines/capture_tap.h"

namespace linux_side {
namespace {

using Clock = std::chrono::steady_clock;

// The header as far as its CAN: no longer art's stars.
constexpr std::size_t kSureOfTheHeader = 3;

std::string_view Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How much of the end of bytes may be a sender's start that the next chunk
// completes: the header as far as the matcher has it, with the "rz\r"
// before it or from its CAN on, or that "rz\r" alone. Nothing when the
// header's first bytes were in an earlier chunk that passed.
std::size_t SenderTail(std::span<const std::uint8_t> bytes, std::size_t matched) {
  const std::string_view text = Text(bytes);
  if (matched > text.size()) return 0;
  if (text.substr(0, text.size() - matched).ends_with(ZmodemStartMatcher::kCommand)) {
    return matched + ZmodemStartMatcher::kCommand.size();
  }
  return matched >= kSureOfTheHeader ? matched : 0;
}

std::vector<std::uint8_t> Joined(std::vector<std::uint8_t> first,
                                 std::span<const std::uint8_t> then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// The sink that the line is started with: what it receives passes the watch.
class WatchSink : public ForwardingSink {
 public:
  WatchSink(machine::LineSink& sink, ZmodemWatch& watch) : ForwardingSink(sink), watch_(watch) {}
  bool Received(std::span<const std::uint8_t> bytes) override {
    return watch_.Received(sink(), bytes);
  }
  void CarrierBack() override {
    watch_.NewCall();
    ForwardingSink::CarrierBack();
  }
  void ModemLines(std::uint8_t msr_lines) override {
    const bool carrier = (msr_lines & machine::modem::kDcd) != 0;
    if (!carrier_.exchange(carrier) && carrier) watch_.NewCall();  // the modem's CONNECT
    ForwardingSink::ModemLines(msr_lines);
  }

 private:
  ZmodemWatch& watch_;
  std::atomic<bool> carrier_{false};
};

class WatchedLine : public WrappedLine {
 public:
  WatchedLine(std::unique_ptr<machine::Line> line, std::shared_ptr<ZmodemWatch> watch)
      : WrappedLine(std::move(line)), watch_(std::move(watch)) {}
  ~WatchedLine() override {
    watch_->Release();  // a reader that waits for the hand-over would hold the line's end up
    DropLine();
  }

  void Start(machine::LineSink& sink) override {
    NewLine();
    WrappedLine::Start(sink);
  }
  bool StartOnCpu(machine::LineSink& sink) override {
    NewLine();
    return WrappedLine::StartOnCpu(sink);
  }
  // From a sender's start on, what follows is held for rz, and a hold that
  // fills waits for the hand-over, which the CPU makes: the line reads on
  // a thread from there (until the lending that takes it ends).
  void ReadOnCpu() override {
    WrappedLine::ReadOnCpu();
    if (watch_->Detected()) WrappedLine::ReadOnThread(true);
  }
  void Stop() override {
    watch_->Release();  // a reader that waits for the hand-over would hold the stop up
    WrappedLine::Stop();
  }

 private:
  std::unique_ptr<machine::LineSink> MakeSink(machine::LineSink& sink) override {
    return std::make_unique<WatchSink>(sink, *watch_);
  }
  // A line opened anew (the menu's call again) is a new call.
  void NewLine() {
    watch_->Reset();
    watch_->NewCall();
  }
  std::shared_ptr<ZmodemWatch> watch_;
};

}  // namespace

std::optional<ZmodemStartMatcher::Start> ZmodemStartMatcher::Feed(
    std::span<const std::uint8_t> chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // The header is held from its last two pads on: "***" ends with "**".
    if (headers_.Take(chunk[i]) != zmodem::kZrqinit) continue;
    Start start;
    const std::size_t in_chunk = i + 1;
    if (in_chunk < kHeader.size()) {
      const std::size_t earlier = kHeader.size() - in_chunk;
      start.carried.assign(kHeader.begin(), kHeader.begin() + static_cast<std::ptrdiff_t>(earlier));
      return start;
    }
    start.offset = in_chunk - kHeader.size();
    const std::string_view before(reinterpret_cast<const char*>(chunk.data()), start.offset);
    if (before.ends_with(kCommand)) start.offset -= kCommand.size();
    return start;
  }
  return std::nullopt;
}

void ZmodemWatch::SetWake(std::function<void()> wake) {
  std::lock_guard guard(lock_);
  wake_ = std::move(wake);
}

void ZmodemWatch::HandOver(machine::LineBorrower& borrower) {
  std::lock_guard guard(lock_);
  if (!detected_.load()) return;
  if (!held_.empty()) borrower.Received(held_);  // within the relay's room: kHoldLimit is less
  held_.clear();
  matcher_.Reset();
  detected_.store(false, std::memory_order_release);
  handed_over_.notify_all();
}

bool ZmodemWatch::Received(machine::LineSink& sink, std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(lock_);
  if (detected_.load()) {
    if (Hold(lock, bytes)) return true;
    // Nobody took the held bytes in time: they go on to the UART.
    std::vector<std::uint8_t> late = Joined(std::exchange(held_, {}), bytes);
    detected_.store(false);
    lock.unlock();
    return sink.Received(late);
  }
  if (!enabled_.load() || paused_.load() || stopped_for_call_.load()) {
    matcher_.Reset();
    const std::vector<std::uint8_t> kept = std::exchange(tail_, {});
    lock.unlock();
    return (kept.empty() || sink.Received(kept)) && sink.Received(bytes);
  }
  const std::optional<ZmodemStartMatcher::Start> start = matcher_.Feed(bytes);
  if (start) return Start(lock, sink, bytes, *start);
  // The common case, a chunk after a chunk that ended plainly, is not copied.
  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> stream = bytes;
  if (!tail_.empty()) stream = joined = Joined(std::exchange(tail_, {}), bytes);
  const std::size_t keep = SenderTail(stream, matcher_.Matched());
  tail_.assign(stream.end() - static_cast<std::ptrdiff_t>(keep), stream.end());
  stream = stream.first(stream.size() - keep);
  lock.unlock();
  return stream.empty() || sink.Received(stream);
}

// The header came in bytes: what came before it is the program's, the rest
// is held for `rz`. A kept tail is the header's beginning when the header
// goes on right where the tail ends; otherwise it was the program's.
bool ZmodemWatch::Start(std::unique_lock<std::mutex>& lock, machine::LineSink& sink,
                        std::span<const std::uint8_t> bytes,
                        const ZmodemStartMatcher::Start& start) {
  std::vector<std::uint8_t> before = std::exchange(tail_, {});
  const std::size_t command = Text(before).starts_with(ZmodemStartMatcher::kCommand)
                                  ? ZmodemStartMatcher::kCommand.size()
                                  : 0;
  const bool tail_begins_it =
      !before.empty() && start.offset == 0 && start.carried.size() == before.size() - command;
  held_ = tail_begins_it ? std::exchange(before, {}) : start.carried;
  held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start.offset), bytes.end());
  before.insert(before.end(), bytes.begin(),
                bytes.begin() + static_cast<std::ptrdiff_t>(start.offset));
  detected_at_ = Clock::now();
  detected_.store(true, std::memory_order_release);
  std::function<void()> wake = wake_;
  lock.unlock();
  // What came before the header is the program's, and in the UART's queue
  // before the Linux side is told (and lends the line).
  const bool more = before.empty() || sink.Received(before);
  if (wake) wake();
  return more;
}

// Keeps bytes for `rz`, waiting for room while the held bytes are many.
// False when the bytes are to pass on: the hand-over came meanwhile (they
// reach the borrower through the sink), or it did not come in time.
bool ZmodemWatch::Hold(std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes) {
  const Clock::time_point limit = detected_at_ + hand_over_limit_;
  while (detected_.load() && !released_ && held_.size() + bytes.size() > kHoldLimit) {
    if (handed_over_.wait_until(lock, limit) == std::cv_status::timeout) break;
  }
  if (!detected_.load()) return false;
  if (released_) return true;  // the line is stopping: nothing more matters
  if (Clock::now() >= limit) return false;
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  return true;
}

void ZmodemWatch::Release() {
  std::lock_guard guard(lock_);
  released_ = true;
  handed_over_.notify_all();
}

void ZmodemWatch::Reset() {
  std::lock_guard guard(lock_);
  released_ = false;
  held_.clear();
  tail_.clear();
  matcher_.Reset();
  detected_.store(false);
}

std::unique_ptr<machine::Line> WatchLine(std::unique_ptr<machine::Line> line,
                                         std::shared_ptr<ZmodemWatch> watch) {
  if (!line) return line;
  return std::make_unique<WatchedLine>(std::move(line), std::move(watch));
}

}  // namespace linux_side

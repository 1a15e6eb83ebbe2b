#include "platform/linux/lines/connecting_line.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/lines/capture_tap.h"
#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/lines.h"

namespace linux_side {

struct ConnectingLine::Call {
  mutable std::mutex lock;
  std::condition_variable ended;  // the connect is done
  bool done = false;
  bool stopped = false;                 // nobody wants the line any more
  machine::LineSink* sink = nullptr;    // once started
  std::unique_ptr<machine::Line> line;  // the far end's, once connected
  std::string why;                      // why the connect failed
  ConnectingLine::Failed failed;
  std::vector<std::uint8_t> waiting;  // sent before the call went through
  std::optional<machine::LineSettings> settings;
  std::string description;
};

namespace {

using Call = ConnectingLine::Call;

// The connect is done and the line started: the far end's line takes
// over, or the call failed. A failure is told after the lock is let go.
void HandOver(Call& call, std::unique_lock<std::mutex>& guard) {
  if (!call.line) {
    call.sink->ModemSays(NoCarrierBytes());
    call.sink->Closed();
    const std::string why = call.why;
    const ConnectingLine::Failed failed = call.failed;
    guard.unlock();
    if (failed) failed(why);
    return;
  }
  if (call.settings) call.line->Configure(*call.settings);
  call.line->Start(*call.sink);
  if (!call.waiting.empty()) call.line->Send(std::exchange(call.waiting, {}));
  call.description = call.line->Describe();
  call.sink->CarrierBack();
}

// The connect thread's end, or its time limit's. A line stopped meanwhile,
// or one that came too late, is closed here, off the program's thread.
void Connected(Call& call, std::unique_ptr<machine::Line> line, std::string why) {
  std::unique_lock guard(call.lock);
  const bool late = std::exchange(call.done, true);
  call.ended.notify_all();
  if (late || call.stopped) {
    guard.unlock();
    line.reset();
    return;
  }
  call.line = std::move(line);
  call.why = std::move(why);
  if (call.sink != nullptr) HandOver(call, guard);
}

// Ends a connect that is still going at its limit, unless the line was
// stopped first.
void Bound(const std::shared_ptr<Call>& call, std::chrono::milliseconds limit) {
  std::thread([call, limit] {
    {
      std::unique_lock guard(call->lock);
      if (call->ended.wait_for(guard, limit, [&] { return call->done || call->stopped; })) return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    Connected(*call, nullptr, "no answer within " + std::to_string(seconds) + " s");
  }).detach();
}

}  // namespace

std::unique_ptr<machine::Line> ConnectAside(ConnectingLine::Open open, std::string description,
                                            ConnectingLine::Failed failed,
                                            std::chrono::milliseconds wait,
                                            std::chrono::milliseconds limit, std::string& why) {
  auto call = std::make_shared<Call>();
  call->description = std::move(description);
  call->failed = std::move(failed);
  std::thread([call, open = std::move(open)] {
    std::string reason;
    std::unique_ptr<machine::Line> line = open(reason);
    Connected(*call, std::move(line), std::move(reason));
  }).detach();
  Bound(call, limit);
  std::unique_lock guard(call->lock);
  if (!call->ended.wait_for(guard, wait, [&] { return call->done; }))
    return std::make_unique<ConnectingLine>(call, nullptr);
  call->stopped = true;  // the line is the caller's now
  why = call->why;
  return std::move(call->line);
}

ConnectingLine::ConnectingLine(std::shared_ptr<Call> call, Failed failed) : call_(std::move(call)) {
  if (failed) call_->failed = std::move(failed);
}

void ConnectingLine::Start(machine::LineSink& sink) {
  std::unique_lock guard(call_->lock);
  call_->sink = &sink;
  if (call_->done && !call_->stopped) HandOver(*call_, guard);  // it ended meanwhile
}

void ConnectingLine::Send(std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(call_->lock);
  if (call_->line) {
    call_->line->Send(bytes);
    return;
  }
  // As a line does for a far end that is not reading: whole sends, or none.
  if (call_->waiting.size() + bytes.size() > kSendQueueLimit) return;
  call_->waiting.insert(call_->waiting.end(), bytes.begin(), bytes.end());
}

void ConnectingLine::Configure(const machine::LineSettings& settings) {
  std::lock_guard guard(call_->lock);
  call_->settings = settings;
  if (call_->line) call_->line->Configure(settings);
}

void ConnectingLine::Stop() {
  std::unique_ptr<machine::Line> line;
  {
    std::lock_guard guard(call_->lock);
    call_->stopped = true;
    line = std::move(call_->line);
  }
  call_->ended.notify_all();  // the time limit has nothing left to end
  if (line) line->Stop();
}

std::string ConnectingLine::Describe() const {
  std::lock_guard guard(call_->lock);
  return call_->description;
}

std::size_t ConnectingLine::SendRoom() {
  std::lock_guard guard(call_->lock);
  if (call_->line) return call_->line->SendRoom();
  return kSendQueueLimit - std::min(call_->waiting.size(), kSendQueueLimit);
}

bool ConnectsLater(const machine::Line& line) {
  return dynamic_cast<const ConnectingLine*>(&Untapped(line)) != nullptr;
}

}  // namespace linux_side

#include "platform/linux/lines/connecting_line.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/lines/capture_tap.h"
#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/lines.h"

namespace linux_side {

struct ConnectingLine::Call {
  mutable std::mutex lock;
  bool stopped = false;
  machine::LineSink* sink = nullptr;
  std::unique_ptr<machine::Line> line;  // once connected
  std::vector<std::uint8_t> waiting;    // sent before the call went through
  std::optional<machine::LineSettings> settings;
  std::string description;
};

namespace {

std::span<const std::uint8_t> NoCarrierText() {
  return {reinterpret_cast<const std::uint8_t*>(kNoCarrier.data()), kNoCarrier.size()};
}

// The connect thread's end: the line takes over, or the call failed. A line
// stopped meanwhile is closed here, off the program's thread.
void Connected(ConnectingLine::Call& call, std::unique_ptr<machine::Line> line,
               const std::string& why, const ConnectingLine::Failed& failed) {
  std::unique_lock guard(call.lock);
  if (call.stopped) {
    guard.unlock();
    line.reset();
    return;
  }
  if (!line) {
    call.sink->ModemSays(NoCarrierText());
    call.sink->Closed();
    guard.unlock();
    if (failed) failed(why);
    return;
  }
  if (call.settings) line->Configure(*call.settings);
  line->Start(*call.sink);
  if (!call.waiting.empty()) line->Send(std::exchange(call.waiting, {}));
  call.description = line->Describe();
  call.line = std::move(line);
  call.sink->CarrierBack();
}

}  // namespace

ConnectingLine::ConnectingLine(Open open, std::string description, Failed failed)
    : open_(std::move(open)), failed_(std::move(failed)), call_(std::make_shared<Call>()) {
  call_->description = std::move(description);
}

void ConnectingLine::Start(machine::LineSink& sink) {
  {
    std::lock_guard guard(call_->lock);
    call_->sink = &sink;
  }
  std::thread([call = call_, open = open_, failed = failed_] {
    std::string why;
    std::unique_ptr<machine::Line> line = open(why);
    Connected(*call, std::move(line), why, failed);
  }).detach();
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

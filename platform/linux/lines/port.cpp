#include "platform/linux/lines/port.h"

#include <shared_mutex>
#include <utility>

namespace linux_side {

std::unique_ptr<machine::Line> StageLine(std::unique_ptr<machine::Line> line,
                                         const PortStages& stages) {
  // A wrapper sees the bytes after the line it wraps: the first one made
  // is the first stage.
  if (stages.start_watch) line = WatchLine(std::move(line), stages.start_watch);
  if (stages.capture) line = TapLine(std::move(line), stages.capture);
  if (stages.receivers) line = WatchForReceiver(std::move(line), stages.receivers);
  return line;
}

void LineCloser::Close(std::unique_ptr<machine::Line> line,
                       std::unique_ptr<machine::LineSink> sink) {
  std::lock_guard guard(lock_);
  closing_.emplace_back([line = std::move(line), sink = std::move(sink)]() mutable {
    if (line) line->Stop();
    line.reset();  // before the sink it may call
    sink.reset();
  });
}

void LineCloser::WaitClosed() {
  std::vector<std::thread> closing;
  {
    std::lock_guard guard(lock_);
    closing.swap(closing_);
  }
  for (std::thread& thread : closing) thread.join();
}

namespace {

// A sink that can be cut off: once Cut returns, nothing more reaches the
// sink, and a call in it has returned.
class CuttableSink final : public machine::LineSink {
 public:
  explicit CuttableSink(machine::LineSink& sink) : sink_(sink) {}
  bool Received(std::span<const std::uint8_t> bytes) override {
    std::shared_lock guard(lock_);
    return !cut_ && sink_.Received(bytes);
  }
  void Closed() override {
    std::shared_lock guard(lock_);
    if (!cut_) sink_.Closed();
  }
  void CarrierBack() override {
    std::shared_lock guard(lock_);
    if (!cut_) sink_.CarrierBack();
  }
  void ModemSays(std::span<const std::uint8_t> text) override {
    std::shared_lock guard(lock_);
    if (!cut_) sink_.ModemSays(text);
  }
  void ModemLines(std::uint8_t msr_lines) override {
    std::shared_lock guard(lock_);
    if (!cut_) sink_.ModemLines(msr_lines);
  }
  void HandedBack() override {
    std::shared_lock guard(lock_);
    if (!cut_) sink_.HandedBack();
  }
  void Cut() {
    std::unique_lock guard(lock_);
    cut_ = true;
  }

 private:
  std::shared_mutex lock_;
  bool cut_ = false;
  machine::LineSink& sink_;
};

// The machine stops a line it replaces and waits for the stop: this one
// only cuts its line off and hands it to the closer. Nothing is asked of
// the line once it is let go (the relay may still ask for room).
class LetGo final : public WrappedLine {
 public:
  LetGo(std::unique_ptr<machine::Line> line, std::shared_ptr<LineCloser> closer)
      : WrappedLine(std::move(line)), closer_(std::move(closer)) {}
  ~LetGo() override { Stop(); }
  void Send(std::span<const std::uint8_t> bytes) override {
    std::shared_lock guard(lock_);
    if (!gone_) WrappedLine::Send(bytes);
  }
  void Configure(const machine::LineSettings& settings) override {
    std::shared_lock guard(lock_);
    if (!gone_) WrappedLine::Configure(settings);
  }
  std::size_t SendRoom() override {
    std::shared_lock guard(lock_);
    return gone_ ? kNoBound : WrappedLine::SendRoom();
  }
  // Once only (the machine's stop, then the destructor's): after it the
  // sink belongs to the closer, which may have destroyed it already.
  void Stop() override {
    if (std::exchange(stopped_, true)) return;
    if (cut_ != nullptr) cut_->Cut();  // outside lock_: the sink's caller may want the line
    Parts parts;
    {
      std::unique_lock guard(lock_);
      gone_ = true;
      parts = TakeParts();
    }
    closer_->Close(std::move(parts.line), std::move(parts.sink));
  }

 protected:
  std::unique_ptr<machine::LineSink> MakeSink(machine::LineSink& sink) override {
    auto cuttable = std::make_unique<CuttableSink>(sink);
    cut_ = cuttable.get();
    return cuttable;
  }

 private:
  std::shared_ptr<LineCloser> closer_;
  CuttableSink* cut_ = nullptr;  // the sink the line was started with
  std::shared_mutex lock_;
  bool gone_ = false;     // guarded by lock_
  bool stopped_ = false;  // the stopping thread's own
};

}  // namespace

std::unique_ptr<machine::Line> LetGoLine(std::unique_ptr<machine::Line> line,
                                         std::shared_ptr<LineCloser> closer) {
  if (!line || !closer) return line;
  return std::make_unique<LetGo>(std::move(line), std::move(closer));
}

Port::Port(LineConfig config, std::shared_ptr<LineNotes> notes,
           std::shared_ptr<LineQuestions> questions, PortStages stages)
    : config_(std::move(config)),
      notes_(std::move(notes)),
      questions_(std::move(questions)),
      stages_(std::move(stages)),
      closer_(std::make_shared<LineCloser>()) {}

// A device, a pseudo-terminal or a command opens once its last line has
// closed (a device's lock, a listening path); a network line need not wait.
std::unique_ptr<machine::Line> Port::Open(std::string& why) const {
  if (closer_) closer_->WaitClosed();
  return LetGoLine(StageLine(OpenLine(config_, why, notes_, questions_), stages_), closer_);
}

namespace {

bool ConnectsOverTheNetwork(const LineConfig& config) {
  return config.kind == LineKind::Telnet || config.kind == LineKind::Tcp;
}

}  // namespace

std::unique_ptr<machine::Line> Port::OpenAgain(std::string& why, std::string description,
                                               ConnectingLine::Failed failed) const {
  if (!ConnectsOverTheNetwork(config_)) return Open(why);
  // The connect thread owns what it uses: the port may be gone before it ends.
  auto open = [config = config_, notes = notes_](std::string& reason) {
    return OpenLine(config, reason, notes);
  };
  return LetGoLine(
      StageLine(ConnectAside(std::move(open), std::move(description), std::move(failed),
                             kConnectWaitOnTheSpot, kConnectTimeLimit, why),
                stages_),
      closer_);
}

machine::Machine::LineOpener Port::Opener() const {
  if (!ConnectsOverTheNetwork(config_)) return [this](std::string& why) { return Open(why); };
  return [this](std::string& why) {
    auto failed = [notes = notes_](const std::string& reason) {
      if (notes) notes->Add(reason);
    };
    const char* kind = config_.kind == LineKind::Telnet ? "telnet:" : "tcp:";
    return OpenAgain(why, kind + config_.host + ":" + config_.port, failed);
  };
}

machine::Machine::LineOpener Port::Staged(machine::Machine::LineOpener opener) const {
  return [this, opener = std::move(opener)](std::string& why) {
    return LetGoLine(StageLine(opener(why), stages_), closer_);
  };
}

void Port::Lend() { Rest(true); }

void Port::Return() {
  Rest(false);
  if (stages_.receivers) stages_.receivers->TakeAsked();
}

void Port::Rest(bool resting) {
  if (stages_.start_watch) stages_.start_watch->SetPaused(resting);
  if (stages_.receivers) stages_.receivers->SetPaused(resting);
}

}  // namespace linux_side

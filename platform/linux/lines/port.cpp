#include "platform/linux/lines/port.h"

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

Port::Port(LineConfig config, std::shared_ptr<LineNotes> notes,
           std::shared_ptr<LineQuestions> questions, PortStages stages)
    : config_(std::move(config)),
      notes_(std::move(notes)),
      questions_(std::move(questions)),
      stages_(std::move(stages)) {}

std::unique_ptr<machine::Line> Port::Open(std::string& why) const {
  return StageLine(OpenLine(config_, why, notes_, questions_), stages_);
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
  return StageLine(ConnectAside(std::move(open), std::move(description), std::move(failed),
                                kConnectWaitOnTheSpot, why),
                   stages_);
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
    return StageLine(opener(why), stages_);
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

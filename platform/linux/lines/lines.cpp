#include "platform/linux/lines/lines.h"

#include <string.h>  // explicit_bzero

#include <climits>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/linux/lines/device_lock.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/tty_settings.h"

namespace linux_side {
namespace {

const std::string kDeviceDirectory = "/dev/";

}  // namespace

void LineNotes::Add(std::string note) {
  std::lock_guard lock(lock_);
  notes_.push_back(std::move(note));
}

std::vector<std::string> LineNotes::Take() {
  std::lock_guard lock(lock_);
  return std::exchange(notes_, {});
}

void LineState::Set(std::string text) {
  std::lock_guard lock(lock_);
  text_ = std::move(text);
}

void LineState::SetHangUp(std::function<void()> hang_up) {
  std::lock_guard lock(lock_);
  hang_up_ = std::move(hang_up);
}

bool LineState::HangUp() const {
  std::lock_guard lock(lock_);
  if (!hang_up_) return false;
  hang_up_();
  return true;
}

std::string LineState::Get() const {
  std::lock_guard lock(lock_);
  return text_;
}

void LineQuestions::Serve(std::function<void()> wake) {
  std::lock_guard lock(lock_);
  wake_ = std::move(wake);
  served_ = true;
}

bool LineQuestions::Served() const {
  std::lock_guard lock(lock_);
  return served_;
}

std::optional<std::string> LineQuestions::Ask(Question question,
                                              const std::atomic<bool>& cancelled) {
  std::unique_lock lock(lock_);
  // One at a time: a second line waits for the first one's answer.
  changed_.wait(lock, [&] { return !served_ || cancelled || stage_ == Stage::None; });
  if (!served_ || cancelled) return std::nullopt;
  question_ = std::move(question);
  stage_ = Stage::Asked;
  asked_.store(true, std::memory_order_release);
  if (wake_) wake_();
  changed_.wait(lock, [&] {
    return !served_ || cancelled || stage_ == Stage::Answered || stage_ == Stage::Cancelled;
  });
  std::optional<std::string> answer;
  // Copied, not moved: a short string's move leaves its bytes behind in
  // the one moved from, where they could not be cleared.
  if (stage_ == Stage::Answered && served_ && !cancelled) answer = answer_;
  explicit_bzero(answer_.data(), answer_.size());
  answer_.clear();
  stage_ = Stage::None;
  changed_.notify_all();
  return answer;
}

std::optional<LineQuestions::Question> LineQuestions::Take() {
  if (!asked_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(lock_);
  asked_.store(false, std::memory_order_relaxed);
  if (stage_ != Stage::Asked) return std::nullopt;
  stage_ = Stage::Taken;
  return question_;
}

void LineQuestions::Answer(std::string text) {
  std::lock_guard lock(lock_);
  if (stage_ == Stage::Taken) {
    answer_ = text;
    stage_ = Stage::Answered;
  }
  explicit_bzero(text.data(), text.size());
  changed_.notify_all();
}

void LineQuestions::Cancel() {
  std::lock_guard lock(lock_);
  if (stage_ == Stage::Taken) stage_ = Stage::Cancelled;
  changed_.notify_all();
}

void LineQuestions::Close() {
  std::lock_guard lock(lock_);
  served_ = false;
  wake_ = nullptr;
  changed_.notify_all();
}

void LineQuestions::WakeAll() {
  std::lock_guard lock(lock_);
  changed_.notify_all();
}

bool IsActiveConsole(const std::string& device_path, const std::string& console_list) {
  char real[PATH_MAX];
  const std::string path = ::realpath(device_path.c_str(), real) ? real : device_path;
  std::ifstream list(console_list);
  std::string name;
  while (list >> name) {
    if (path == kDeviceDirectory + name) return true;
  }
  return false;
}

std::unique_ptr<machine::Line> OpenLine(const LineConfig& config, std::string& why,
                                        std::shared_ptr<LineNotes> notes,
                                        std::shared_ptr<LineQuestions> questions) {
  // The first serial port is often where the kernel writes its messages
  // and runs a login: raising DTR and reading it would fight them. Only a
  // user who names it gets it.
  if (config.kind == LineKind::Device && config.by_default && IsActiveConsole(config.path)) {
    why = "the kernel's console (" + std::string(kActiveConsoleList) +
          "), not taken by default; name it in --comN= to use it";
    return nullptr;
  }
  switch (config.kind) {
    case LineKind::Device: {
      auto device = OpenDeviceLine(config.path, why);
      // A PC without its serial port still has the modem of its own.
      if (!device && config.modem_if_absent && DeviceIsAbsent(why)) {
        why.clear();
        return OpenModemLine(config, why);
      }
      return device;
    }
    case LineKind::Modem:
      return OpenModemLine(config, why);
    case LineKind::Telnet:
      return OpenTelnetLine(config.host, config.port, config.terminal_type, why);
    case LineKind::Tcp:
      return OpenTcpLine(config.host, config.port, why);
    case LineKind::Pty:
      return OpenPtyLine(config.path, why);
    case LineKind::Exec:
      return OpenExecLine(config.command, std::move(notes), why);
    case LineKind::File:
      return OpenFileLine(config.path, std::move(notes), why);
    case LineKind::Ssh:
      return OpenSshLine(config, std::move(notes), std::move(questions), why);
    case LineKind::Rlogin:
      return OpenRloginLine(config, why);
    case LineKind::None:
      break;
  }
  return nullptr;
}

void UndoLinesFromSignal() {
  tty::RestoreRegisteredFromSignal();
  RemovePtyLinksFromSignal();
  lock::RemoveLockFilesFromSignal();
}

}  // namespace linux_side

#include "platform/linux/startup/script_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace linux_side {
namespace {

// A board's stream calls the poll hook for every byte: the script looks
// at the screen no more often than this, and the rows that scroll away
// meanwhile are kept for it.
constexpr auto kStepInterval = std::chrono::milliseconds(2);
constexpr int kExitScriptError = 2;
// The largest script read: a script is a page of calls, not data.
constexpr std::size_t kMaxScriptBytes = 1 << 20;

bool ReadScript(const std::string& file, std::string& text, std::string& why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    why = file + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  if (text.size() > kMaxScriptBytes) {
    why = file + ": too large for a script";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ScriptRun> ScriptRun::Open(const std::string& file, std::string& why) {
  std::string text;
  if (!ReadScript(file, text, why)) return nullptr;
  auto run = std::unique_ptr<ScriptRun>(new ScriptRun());
  ScriptSettings settings;
  settings.secrets_path = SecretsPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  run->script_ = Script::Load(file, text, *run, settings, why);
  if (!run->script_) return nullptr;
  return run;
}

void ScriptRun::Attach(const Parts& parts) {
  parts_.emplace(parts);
  parts.session.RunScript([this](Script::Clock::time_point now) { return Step(now); });
}

std::optional<Script::Clock::time_point> ScriptRun::Step(Script::Clock::time_point now) {
  if (quit_due_ && KeysSent()) {
    quit_due_ = false;
    parts_->session.QuitAsTypedEscape();
  }
  if (quit_due_) return now + kStepInterval;
  if (ended_) return std::nullopt;
  // The script starts once the program has opened its port.
  if (!started_ && parts_->pc.ComInUse() == 0) return std::nullopt;
  started_ = true;
  if (now < next_step_ && (!due_ || now < *due_)) return next_step_;
  next_step_ = now + kStepInterval;
  due_ = script_->Step(now);
  EndIfDone();
  return quit_due_ ? std::optional(now + kStepInterval) : due_;
}

void ScriptRun::EndIfDone() {
  const Script::State state = script_->state();
  if (state == Script::State::Running) return;
  ended_ = true;
  due_.reset();
  // A script that returns with the display leaves the call to the caller.
  if (state == Script::State::Returned && !parts_->headless) return;
  quit_due_ = true;
}

// The program quits at the Escape without sending what its ring still
// holds: the script's last keys (a password) go out first.
bool ScriptRun::KeysSent() const {
  const int com = parts_->pc.ComInUse();
  return parts_->session.KeysTaken() && (com == 0 || parts_->pc.TransmitIdle(com)) &&
         !parts_->pc.NextTransmitDue();
}

void ScriptRun::RowsLost(const crt::LostRows& lost) {
  std::vector<Cell> cells(lost.cells.size() / sizeof(Cell));
  for (std::size_t i = 0; i < cells.size(); ++i)
    cells[i] = {lost.cells[2 * i], lost.cells[2 * i + 1]};
  script_->RowsLost(lost.columns, lost.rows, cells);
}

int ScriptRun::ExitCode(int program_code) const {
  switch (script_->state()) {
    case Script::State::Exited:
      return script_->exit_code();
    case Script::State::Failed:
      return kExitScriptError;
    case Script::State::Returned:
      return parts_ && parts_->headless ? 0 : program_code;
    case Script::State::Running:
      break;
  }
  return program_code;
}

void ScriptRun::Report() {
  for (const std::string& line : log_) std::fprintf(stderr, "%s\n", line.c_str());
  log_.clear();
  if (script_->state() == Script::State::Failed)
    std::fprintf(stderr, "%s\n", script_->error().c_str());
}

ScreenSnapshot ScriptRun::Screen() { return parts_->session.Snapshot(); }

// A picture is written straight into video memory, unmarked: any event
// may have changed the screen as well as the kit's own writes.
std::uint64_t ScriptRun::ScreenChanges() {
  return parts_->pc.video().ChangeCount() + parts_->pc.EventCount();
}

std::uint64_t ScriptRun::BytesReceived() { return parts_->records.tap()->received(); }
bool ScriptRun::Receiving() { return parts_->pc.ReceivePending(); }
void ScriptRun::Type(std::string_view keys) { parts_->session.TypeKeys(keys); }
void ScriptRun::HangUp() { parts_->calls.HangUp(); }
void ScriptRun::Call() { parts_->calls.CallAgain(); }
std::string ScriptRun::DownloadDirectory() { return parts_->downloads.directory(); }
std::vector<std::string> ScriptRun::Received() { return parts_->downloads.received(); }

void ScriptRun::Log(const std::string& line) {
  if (parts_ && parts_->headless) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    log_.push_back(line);
  }
}

}  // namespace linux_side

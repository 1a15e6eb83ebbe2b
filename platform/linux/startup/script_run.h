// The caller's script (--script) on the session: it starts once the
// program's line is up, steps at the session's poll points, types through
// the session and reads the PC screen the session shows; when it ends the
// run (zq5.exit, an error, or its return in a headless run) the terminal
// ends as at the program's Escape, with the script's exit code.
//
// Thread: the CPU's. Its log lines and its error go to standard error
// once the screen is given back (headless: the log at once).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crt/crt.h"
#include "platform/linux/controls/calls.h"
#include "platform/linux/controls/records.h"
#include "platform/linux/script/script.h"
#include "platform/linux/session/session.h"
#include "platform/linux/transfers/downloads.h"
#include "platform/machine/machine.h"

namespace linux_side {

class ScriptRun : public ScriptBoard {
 public:
  // What the script works with, made after it is loaded.
  struct Parts {
    machine::Machine& pc;
    Session& session;
    Calls& calls;
    Downloads& downloads;
    Records& records;
    bool headless;
  };

  // Reads and compiles the script file; nothing and why (a missing file,
  // "FILE:LINE: message") when it cannot.
  static std::unique_ptr<ScriptRun> Open(const std::string& file, std::string& why);
  // Starts stepping it at the session's poll points.
  void Attach(const Parts& parts);
  // The kit's lost rows, for a wait that looks for text.
  void RowsLost(const crt::LostRows& lost);
  // The run's exit code: the script's, or the program's when the script
  // left the run to the caller.
  int ExitCode(int program_code) const;
  // Its error and the log kept for after the screen was given back.
  void Report();

  // ScriptBoard
  ScreenSnapshot Screen() override;
  std::uint64_t ScreenChanges() override;
  std::uint64_t BytesReceived() override;
  bool Receiving() override;
  void Type(std::string_view keys) override;
  void HangUp() override;
  void Call() override;
  std::string DownloadDirectory() override;
  std::vector<std::string> Received() override;
  void Log(const std::string& line) override;

 private:
  ScriptRun() = default;
  std::optional<Script::Clock::time_point> Step(Script::Clock::time_point now);
  void EndIfDone();
  bool KeysSent() const;

  std::unique_ptr<Script> script_;
  std::optional<Parts> parts_;
  bool started_ = false;
  bool ended_ = false;
  bool quit_due_ = false;  // the run ends once the script's keys are sent
  std::optional<Script::Clock::time_point> due_;
  Script::Clock::time_point next_step_{};
  std::vector<std::string> log_;  // kept while the display has the terminal
};

}  // namespace linux_side

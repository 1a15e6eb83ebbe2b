// A caller's script in Lua: it types keys as the caller does and reads the
// PC screen as the caller sees it, to log in, check that a board answers,
// or walk a board's menus.
//
// Owns: one Lua state per script, its coroutine, what it waits for and the
// secrets it was given. Thread: the CPU's alone; the session calls Step at
// its poll points. A script never blocks the program: a call that waits
// (expect, quiet, sleep) yields, and Step resumes it once what it waits for
// has come or its time is up. A script that computes without waiting is
// made to yield after a slice of instructions, so the board's bytes keep
// being drawn; its memory is bounded.
//
// The sandbox: string, table, math, utf8, os.time, os.date and os.clock,
// the safe base functions, and the zq5 table. No io, no os.execute, no
// require, dofile or loadfile, no debug, no bytecode: a script cannot run
// commands or touch files except through the zq5 calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/terminal/screen.h"

namespace linux_side {

// What a script drives: the PC and its line as the caller sees them. The
// session implements it; tests give a scripted board.
class ScriptBoard {
 public:
  virtual ~ScriptBoard() = default;
  virtual ScreenSnapshot Screen() = 0;              // the PC screen now
  virtual std::uint64_t ScreenChanges() = 0;        // moves whenever the screen may have changed
  virtual std::uint64_t BytesReceived() = 0;        // from the board, since the start
  virtual bool Receiving() = 0;                     // bytes received are still being taken
  virtual void Type(std::string_view keys) = 0;     // as bytes typed at a terminal
  virtual void HangUp() = 0;                        // as the menu's h
  virtual void Call() = 0;                          // as the menu's c
  virtual std::string DownloadDirectory() = 0;      // where downloads go
  virtual std::vector<std::string> Received() = 0;  // the files received in this run
  virtual void Log(const std::string& line) = 0;    // a line for standard error
};

struct ScriptSettings {
  // The secrets file (name = value lines) that zq5.secret reads.
  std::string secrets_path;
  // Memory the script may hold at once.
  std::size_t memory_limit_bytes = std::size_t{64} << 20;
  // Instructions run in one Step before the script is made to yield.
  int slice_instructions = 200000;
  // Instructions in all before the script is stopped with an error (0:
  // no limit): for the fuzz target and tests, whose scripts must end.
  std::uint64_t instruction_limit = 0;
};

class Script {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t { Running, Returned, Exited, Failed };

  // Loads the script's text (as Lua source only: a precompiled chunk is
  // refused), named file in its messages; nothing and "FILE:LINE: message"
  // when it does not compile.
  static std::unique_ptr<Script> Load(const std::string& file, std::string_view text,
                                      ScriptBoard& board, const ScriptSettings& settings,
                                      std::string& why);
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Runs the script at a poll point until it waits or ends. Returns the
  // moment by which it wants the next Step at the latest (a wait's end);
  // nothing when only the screen or the line can move it on, or it ended.
  std::optional<Clock::time_point> Step(Clock::time_point now);
  // Rows that left the screen (a scroll, a clear), so that a wait finds
  // text that came and went between two steps.
  void RowsLost(int columns, int rows, std::span<const Cell> cells);

  State state() const;
  int exit_code() const;      // zq5.exit's code, once Exited
  std::string error() const;  // "FILE:LINE: message", once Failed; no secret in it

  struct Impl;

 private:
  explicit Script(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The secrets file's path from XDG_CONFIG_HOME and HOME (either may be
// missing): $XDG_CONFIG_HOME/zq5term/secrets or ~/.config/zq5term/secrets.
std::string SecretsPath(const char* xdg_config_home, const char* home);

}  // namespace linux_side

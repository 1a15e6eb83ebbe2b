// The script's state behind Script, shared by the engine (script.cpp) and
// the zq5 calls (script_calls.cpp). Private to the script room.
//
// Lua raises its errors (and a C call's yield) with longjmp, past any C++
// destructor: a C call keeps no object that owns memory alive across a
// Lua call that may raise, and the engine's own Lua calls outside the
// coroutine are protected. The memory limit is the script's: the engine
// and the zq5 calls may go a little past it, so that what they push for
// the script never fails where nothing could catch it.
#pragma once

#include <deque>
#include <lua.hpp>
#include <string>

#include "platform/linux/script/script.h"
#include "platform/linux/script/secrets.h"

namespace linux_side {

// What the script's coroutine is waiting for before it is resumed.
enum class ScriptWait : std::uint8_t {
  None,       // nothing: resume at the next step
  Preempted,  // made to yield after its slice: resume at the next step
  Text,       // zq5.expect
  Pattern,    // zq5.expect_match
  Quiet,      // zq5.quiet
  Sleep,      // zq5.sleep
};

struct Script::Impl {
  using Clock = Script::Clock;
  // The rows that left the screen during one wait, at most this many kept.
  static constexpr std::size_t kLostRowsKept = 2000;
  // What the engine and the zq5 calls may allocate past the script's limit.
  static constexpr std::size_t kEngineSlackBytes = std::size_t{1} << 20;

  Impl(ScriptBoard& board, const ScriptSettings& settings) : board(board), settings(settings) {}

  ScriptBoard& board;
  ScriptSettings settings;
  std::string file;
  lua_State* lua = nullptr;     // the main state: the sandbox and the zq5 table
  lua_State* thread = nullptr;  // the script's coroutine, kept in the registry
  std::size_t memory_used = 0;
  bool strict = false;  // the script's own code runs: its limit holds
  State state = State::Running;
  int exit_code = 0;
  std::string error;
  Redactor redactor;

  // The wait in progress.
  ScriptWait wait = ScriptWait::None;
  std::string wanted;  // Text: the text; Pattern: the pattern
  Clock::time_point deadline{};
  Clock::duration quiet_for{};
  Clock::time_point quiet_since{};
  std::uint64_t bytes_seen = 0;
  std::uint64_t changes_seen = ~std::uint64_t{0};
  std::deque<std::string> lost_rows;  // since the wait began

  Clock::time_point now{};
  std::uint64_t instructions = 0;       // all the script has run
  std::uint64_t step_instructions = 0;  // in this step
  bool hook_yielded = false;

  // Starts a wait that yields the coroutine (the C call returns this); the
  // wait's result is pushed when it is resumed.
  int Yield(lua_State* state, ScriptWait kind);
  // What the wait gives the script when it ends.
  enum class Result : std::uint8_t { Nothing, True, False, Match, Nil };
  Result result = Result::Nothing;
  // Whether a Text or Pattern wait has found what it wants (a Pattern's
  // match into match).
  bool Found();
  bool Matches(const std::string& text);
  std::string match;
  std::string pattern_error;  // why a Pattern could not be matched
  // The script ended with the message: Failed, the message redacted.
  void Fail(std::string message);
};

// The Impl that a Lua state (the main one or the coroutine) belongs to.
Script::Impl& ImplOf(lua_State* lua);
// Puts the zq5 table on the stack.
void PushZq5Table(lua_State* lua);

}  // namespace linux_side

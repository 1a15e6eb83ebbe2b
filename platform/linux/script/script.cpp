// The script's engine: the Lua state and its sandbox, the coroutine that
// runs the script, and the steps that resume it once what it waits for has
// come. The zq5 calls themselves are in script_calls.cpp.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/linux/script/pattern_cost.h"
#include "platform/linux/script/screen_text.h"
#include "platform/linux/script/script_impl.h"

namespace linux_side {
namespace {

// The count hook runs every this many instructions: often enough to keep
// a slice short, rarely enough to cost nothing worth measuring.
constexpr int kHookInterval = 1000;
// A script that cannot be made to yield (a loop in a callback of sort or
// gsub) is stopped after this many slices in one step.
constexpr std::uint64_t kSlicesWithoutYield = 100;
constexpr const char* kEnvKey = "zq5.env";      // the sandbox, in the registry
constexpr const char* kMatchKey = "zq5.match";  // string.match, in the registry
constexpr const char* kTextMode = "t";          // source only, never bytecode
constexpr char kShebang = '#';

// The base functions a script may use: none that loads code from a file,
// reaches the global table or stops the collector.
constexpr const char* kBaseNames[] = {
    "assert",   "error",    "ipairs", "next",   "pairs",        "pcall",
    "rawequal", "rawget",   "rawlen", "rawset", "select",       "setmetatable",
    "tonumber", "tostring", "type",   "xpcall", "getmetatable", "_VERSION",
};
constexpr const char* kOsNames[] = {"time", "date", "clock"};
// The string library's functions that run a pattern, and the argument that
// says where they start (0: none).
struct PatternFunction {
  const char* name;
  int start_argument;
};
constexpr PatternFunction kPatternFunctions[] = {
    {"find", 3}, {"match", 3}, {"gmatch", 3}, {"gsub", 0}};
constexpr int kPlainArgument = 4;  // string.find's: no pattern at all

void* Allocate(void* user, void* block, std::size_t old_size, std::size_t new_size) {
  auto& impl = *static_cast<Script::Impl*>(user);
  const std::size_t old = block ? old_size : 0;  // without a block, old_size is a type
  if (new_size == 0) {
    std::free(block);
    impl.memory_used -= old;
    return nullptr;
  }
  const std::size_t limit =
      impl.settings.memory_limit_bytes + (impl.strict ? 0 : Script::Impl::kEngineSlackBytes);
  if (new_size > old && impl.memory_used - old + new_size > limit) return nullptr;
  void* grown = std::realloc(block, new_size);
  if (grown) impl.memory_used = impl.memory_used - old + new_size;
  return grown;
}

// A script that computes without waiting yields after its slice, so the
// program runs on; past the instruction limit it is stopped at its next
// step. Where it cannot yield (inside a C function's callback) it goes on
// until it can, unless it is past the limit or has held the program for
// kSlicesWithoutYield slices.
void CountHook(lua_State* lua, lua_Debug*) {
  Script::Impl& impl = ImplOf(lua);
  impl.strict = true;  // a call that raised into the script's pcall left it off
  impl.instructions += kHookInterval;
  impl.step_instructions += kHookInterval;
  const bool over =
      impl.settings.instruction_limit != 0 && impl.instructions > impl.settings.instruction_limit;
  const bool slice_done =
      impl.step_instructions >= static_cast<std::uint64_t>(impl.settings.slice_instructions);
  if (!over && !slice_done) return;
  if (lua_isyieldable(lua)) {
    impl.hook_yielded = true;
    lua_yield(lua, 0);
    return;
  }
  const auto held_limit =
      kSlicesWithoutYield * static_cast<std::uint64_t>(impl.settings.slice_instructions);
  if (!over && impl.step_instructions < held_limit) return;
  // Where the script is: a hook's level 0 is the function it interrupted.
  luaL_where(lua, 0);
  lua_pushstring(lua, over ? "the script ran too long"
                           : "the script ran too long without a pause (inside a callback)");
  lua_concat(lua, 2);
  lua_error(lua);
}

// Where a pattern function starts in a subject of size bytes, as Lua reads
// its start argument (1 the first byte, negative from the end).
std::size_t StartOf(lua_State* lua, int argument, std::size_t size) {
  if (argument == 0) return 0;
  const lua_Integer given = luaL_optinteger(lua, argument, 1);
  if (given > 0) return static_cast<std::size_t>(given - 1);
  if (given == 0 || static_cast<std::size_t>(-given) >= size) return 0;
  return size - static_cast<std::size_t>(-given);
}

// A pattern function (its upvalues: the original, its start argument and
// its name) that refuses a
// pattern whose matching could hold the program: Lua's matcher runs in C,
// where the count hook cannot stop it.
int GuardedPatternFunction(lua_State* lua) {
  const int start_argument = static_cast<int>(lua_tointeger(lua, lua_upvalueindex(2)));
  const bool plain = start_argument != 0 && lua_toboolean(lua, kPlainArgument);
  std::size_t size = 0, pattern_size = 0;
  const char* subject = lua_type(lua, 1) == LUA_TSTRING ? lua_tolstring(lua, 1, &size) : nullptr;
  const char* pattern =
      lua_type(lua, 2) == LUA_TSTRING ? lua_tolstring(lua, 2, &pattern_size) : nullptr;
  if (subject && pattern && !plain &&
      PatternSteps({subject, size}, {pattern, pattern_size}, StartOf(lua, start_argument, size)) >
          kMostPatternSteps) {
    luaL_where(lua, 1);  // the script's line
    lua_pushfstring(lua,
                    "string.%s: pattern too costly for a subject of %I bytes (at most %I steps)",
                    lua_tostring(lua, lua_upvalueindex(3)), static_cast<lua_Integer>(size),
                    static_cast<lua_Integer>(kMostPatternSteps));
    lua_concat(lua, 2);
    return lua_error(lua);
  }
  const int arguments = lua_gettop(lua);
  lua_pushvalue(lua, lua_upvalueindex(1));
  lua_insert(lua, 1);
  lua_call(lua, arguments, LUA_MULTRET);
  return lua_gettop(lua);
}

// The string library (on the stack's top) with its pattern functions guarded.
void GuardPatterns(lua_State* lua) {
  for (const PatternFunction& function : kPatternFunctions) {
    lua_getfield(lua, -1, function.name);
    lua_pushinteger(lua, function.start_argument);
    lua_pushstring(lua, function.name);
    lua_pushcclosure(lua, GuardedPatternFunction, 3);
    lua_setfield(lua, -2, function.name);
  }
}

// The sandbox's env's _ENV for a loaded chunk.
void SetSandboxEnv(lua_State* lua, int function_index) {
  lua_getfield(lua, LUA_REGISTRYINDEX, kEnvKey);
  if (lua_setupvalue(lua, function_index, 1) == nullptr) lua_pop(lua, 1);
}

// load(text [, name]) for scripts: source text only, run in the sandbox.
int SafeLoad(lua_State* lua) {
  std::size_t size = 0;
  const char* text = luaL_checklstring(lua, 1, &size);
  const char* name = luaL_optstring(lua, 2, "=(load)");
  if (luaL_loadbufferx(lua, text, size, name, kTextMode) != LUA_OK) {
    lua_pushnil(lua);
    lua_insert(lua, -2);
    return 2;
  }
  SetSandboxEnv(lua, lua_gettop(lua));
  return 1;
}

// print, as zq5.log with its arguments between tabs. The line is made on
// Lua's stack: a __tostring may raise.
int Print(lua_State* lua) {
  const int count = lua_gettop(lua);
  for (int i = 1; i <= count; ++i) {
    if (i > 1) lua_pushliteral(lua, "\t");
    luaL_tolstring(lua, i, nullptr);
  }
  lua_concat(lua, count == 0 ? 0 : 2 * count - 1);
  std::size_t size = 0;
  const char* line = lua_tolstring(lua, -1, &size);
  Script::Impl& impl = ImplOf(lua);
  impl.board.Log(impl.redactor.Redact(std::string(line, size)));
  return 0;
}

void CopyField(lua_State* lua, int from, int to, const char* name) {
  lua_getfield(lua, from, name);
  lua_setfield(lua, to, name);
}

void AddLibrary(lua_State* lua, int env, const char* name, lua_CFunction open) {
  luaL_requiref(lua, name, open, 0);
  lua_setfield(lua, env, name);
}

// Run protected, so that running out of memory here is an error, not a panic.
int OpenSandbox(lua_State* lua) {
  luaL_requiref(lua, LUA_GNAME, luaopen_base, 1);
  const int globals = lua_gettop(lua);
  lua_newtable(lua);
  const int env = lua_gettop(lua);
  for (const char* name : kBaseNames) CopyField(lua, globals, env, name);
  AddLibrary(lua, env, LUA_TABLIBNAME, luaopen_table);
  AddLibrary(lua, env, LUA_MATHLIBNAME, luaopen_math);
  AddLibrary(lua, env, LUA_UTF8LIBNAME, luaopen_utf8);
  // Bytecode is no door: a dumped function would be loaded in binary mode.
  luaL_requiref(lua, LUA_STRLIBNAME, luaopen_string, 0);
  lua_pushnil(lua);
  lua_setfield(lua, -2, "dump");
  GuardPatterns(lua);  // the strings' methods too: the library is their metatable's index
  lua_getfield(lua, -1, "match");
  lua_setfield(lua, LUA_REGISTRYINDEX, kMatchKey);
  lua_setfield(lua, env, LUA_STRLIBNAME);
  luaL_requiref(lua, LUA_OSLIBNAME, luaopen_os, 0);
  const int os = lua_gettop(lua);
  lua_newtable(lua);
  for (const char* name : kOsNames) CopyField(lua, os, lua_gettop(lua), name);
  lua_setfield(lua, env, LUA_OSLIBNAME);
  lua_pop(lua, 1);
  lua_pushcfunction(lua, SafeLoad);
  lua_setfield(lua, env, "load");
  lua_pushcfunction(lua, Print);
  lua_setfield(lua, env, "print");
  PushZq5Table(lua);
  lua_setfield(lua, env, "zq5");
  lua_pushvalue(lua, env);
  lua_setfield(lua, env, LUA_GNAME);
  lua_pushvalue(lua, env);
  lua_setfield(lua, LUA_REGISTRYINDEX, kEnvKey);
  return 0;
}

// A first line "#!..." is a comment, as the lua program takes it; its line
// feed stays, so that the lines keep their numbers.
std::string_view WithoutShebang(std::string_view text) {
  if (text.empty() || text.front() != kShebang) return text;
  const std::size_t end = text.find('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(end);
}

std::string ErrorText(lua_State* lua, const std::string& file) {
  if (const char* text = lua_tostring(lua, -1)) return text;
  return file + ": (error object is a " + luaL_typename(lua, -1) + " value)";
}

}  // namespace

Script::Impl& ImplOf(lua_State* lua) {
  return **static_cast<Script::Impl**>(lua_getextraspace(lua));
}

namespace {

// The resumed wait's result, pushed inside the coroutine, where running out
// of memory is the script's error like any other.
int PushResult(lua_State* lua, int, lua_KContext) {
  Script::Impl& impl = ImplOf(lua);
  const Script::Impl::Result result = std::exchange(impl.result, Script::Impl::Result::Nothing);
  switch (result) {
    case Script::Impl::Result::Nothing:
      return 0;
    case Script::Impl::Result::True:
    case Script::Impl::Result::False:
      lua_pushboolean(lua, result == Script::Impl::Result::True);
      break;
    case Script::Impl::Result::Match:
      lua_pushlstring(lua, impl.match.data(), impl.match.size());
      break;
    case Script::Impl::Result::Nil:
      lua_pushnil(lua);
      break;
  }
  return 1;
}

// string.match(text, pattern) under protection: the text is the first
// argument (a light pointer), the pattern the wait's.
int MatchProtected(lua_State* lua) {
  const auto* text = static_cast<const std::string*>(lua_touserdata(lua, 1));
  const Script::Impl& impl = ImplOf(lua);
  lua_getfield(lua, LUA_REGISTRYINDEX, kMatchKey);
  lua_pushlstring(lua, text->data(), text->size());
  lua_pushlstring(lua, impl.wanted.data(), impl.wanted.size());
  lua_call(lua, 2, 1);
  return 1;
}

}  // namespace

int Script::Impl::Yield(lua_State* state_of_call, ScriptWait kind) {
  if (!lua_isyieldable(state_of_call))
    return luaL_error(state_of_call, "a wait cannot be made here (inside a callback)");
  wait = kind;
  result = Result::Nothing;
  return lua_yieldk(state_of_call, 0, 0, PushResult);
}

bool Script::Impl::Matches(const std::string& text) {
  if (wait == ScriptWait::Text) return text.find(wanted) != std::string::npos;
  lua_pushcfunction(lua, MatchProtected);
  lua_pushlightuserdata(lua, const_cast<std::string*>(&text));
  if (lua_pcall(lua, 1, 1, 0) != LUA_OK) {
    pattern_error = ErrorText(lua, file);
    lua_pop(lua, 1);
    return false;
  }
  const bool found = !lua_isnil(lua, -1);
  if (found) match = lua_tostring(lua, -1);
  lua_pop(lua, 1);
  return found;
}

bool Script::Impl::Found() {
  const std::uint64_t changes = board.ScreenChanges();
  if (changes == changes_seen && lost_rows.empty()) return false;
  changes_seen = changes;
  const std::deque<std::string> lost = std::exchange(lost_rows, {});
  for (const std::string& row : lost) {
    if (Matches(row)) return true;
  }
  const ScreenSnapshot screen = board.Screen();
  for (int row = 0; row < screen.rows && pattern_error.empty(); ++row) {
    if (Matches(ScreenRowText(screen, row))) return true;
  }
  return false;
}

void Script::Impl::Fail(std::string message) {
  if (state != State::Running) return;
  state = State::Failed;
  error = redactor.Redact(std::move(message));
}

namespace {

// Whether the wait is over; if so, its result is kept for the coroutine.
bool Ready(Script::Impl& impl) {
  using Result = Script::Impl::Result;
  const bool timed_out = impl.now >= impl.deadline;
  switch (impl.wait) {
    case ScriptWait::None:
    case ScriptWait::Preempted:
      return true;
    case ScriptWait::Sleep:
      return timed_out;
    case ScriptWait::Text:
    case ScriptWait::Pattern: {
      const bool found = impl.Found();
      if (!impl.pattern_error.empty()) {
        impl.Fail(impl.file + ": zq5.expect_match: " + impl.pattern_error);
        return false;
      }
      if (!found && !timed_out) return false;
      if (impl.wait == ScriptWait::Text) {
        impl.result = found ? Result::True : Result::False;
      } else {
        impl.result = found ? Result::Match : Result::Nil;
      }
      return true;
    }
    case ScriptWait::Quiet: {
      const std::uint64_t bytes = impl.board.BytesReceived();
      // Bytes the UART still paces in are the board's too: the screen is
      // not drawn until they are all taken.
      if (bytes != impl.bytes_seen || impl.board.Receiving()) {
        impl.bytes_seen = bytes;
        impl.quiet_since = impl.now;
      }
      const bool quiet = impl.now - impl.quiet_since >= impl.quiet_for;
      if (!quiet && !timed_out) return false;
      impl.result = quiet ? Result::True : Result::False;
      return true;
    }
  }
  return false;
}

void Resume(Script::Impl& impl) {
  impl.step_instructions = 0;
  impl.hook_yielded = false;
  impl.wait = ScriptWait::None;
  int results = 0;
  impl.strict = true;
  const int status = lua_resume(impl.thread, impl.lua, 0, &results);
  impl.strict = false;
  if (status == LUA_YIELD) {
    lua_pop(impl.thread, results);
    if (impl.hook_yielded) impl.wait = ScriptWait::Preempted;
    const std::uint64_t limit = impl.settings.instruction_limit;
    if (limit != 0 && impl.instructions > limit) impl.Fail(impl.file + ": the script ran too long");
    return;
  }
  if (status == LUA_OK) {
    if (impl.state == Script::State::Running) impl.state = Script::State::Returned;
    return;
  }
  impl.Fail(ErrorText(impl.thread, impl.file));
}

std::optional<Script::Clock::time_point> Due(const Script::Impl& impl) {
  if (impl.state != Script::State::Running) return std::nullopt;
  switch (impl.wait) {
    case ScriptWait::None:
    case ScriptWait::Preempted:
      return impl.now;
    case ScriptWait::Quiet:
      return std::min(impl.deadline, impl.quiet_since + impl.quiet_for);
    default:
      return impl.deadline;
  }
}

}  // namespace

Script::Script(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Script::~Script() {
  if (impl_->lua) lua_close(impl_->lua);
}

std::unique_ptr<Script> Script::Load(const std::string& file, std::string_view text,
                                     ScriptBoard& board, const ScriptSettings& settings,
                                     std::string& why) {
  auto impl = std::make_unique<Impl>(board, settings);
  impl->file = file;
  impl->lua = lua_newstate(Allocate, impl.get());
  if (!impl->lua) {
    why = file + ": not enough memory for a script";
    return nullptr;
  }
  Script::Impl* self = impl.get();
  *static_cast<Script::Impl**>(lua_getextraspace(impl->lua)) = self;
  auto script = std::unique_ptr<Script>(new Script(std::move(impl)));
  lua_State* lua = self->lua;
  lua_pushcfunction(lua, OpenSandbox);
  if (lua_pcall(lua, 0, 0, 0) != LUA_OK) {
    why = file + ": " + ErrorText(lua, file);
    return nullptr;
  }
  self->thread = lua_newthread(lua);
  luaL_ref(lua, LUA_REGISTRYINDEX);  // the coroutine lives as long as the state
  const std::string chunk_name = "@" + file;
  const std::string_view source = WithoutShebang(text);
  if (luaL_loadbufferx(self->thread, source.data(), source.size(), chunk_name.c_str(), kTextMode) !=
      LUA_OK) {
    why = ErrorText(self->thread, file);
    return nullptr;
  }
  SetSandboxEnv(self->thread, lua_gettop(self->thread));
  lua_sethook(self->thread, CountHook, LUA_MASKCOUNT, kHookInterval);
  return script;
}

std::optional<Script::Clock::time_point> Script::Step(Clock::time_point now) {
  Impl& impl = *impl_;
  impl.now = now;
  if (impl.state != State::Running) return std::nullopt;
  if (!Ready(impl)) return Due(impl);
  Resume(impl);
  return Due(impl);
}

void Script::RowsLost(int columns, int rows, std::span<const Cell> cells) {
  Impl& impl = *impl_;
  if (impl.wait != ScriptWait::Text && impl.wait != ScriptWait::Pattern) return;
  if (columns <= 0) return;
  const auto width = static_cast<std::size_t>(columns);
  for (int row = 0; row < rows; ++row) {
    const std::size_t start = static_cast<std::size_t>(row) * width;
    if (start + width > cells.size()) break;
    impl.lost_rows.push_back(RowText(cells.subspan(start, width)));
    if (impl.lost_rows.size() > Impl::kLostRowsKept) impl.lost_rows.pop_front();
  }
}

Script::State Script::state() const { return impl_->state; }
int Script::exit_code() const { return impl_->exit_code; }
std::string Script::error() const { return impl_->error; }

std::string SecretsPath(const char* xdg_config_home, const char* home) {
  std::string base;
  if (xdg_config_home && *xdg_config_home) {
    base = xdg_config_home;
  } else if (home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  return base + "/zq5term/secrets";
}

}  // namespace linux_side

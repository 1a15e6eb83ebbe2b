// The zq5 table: what a script may do with the PC, its screen and its line.
// Every call runs on the script's coroutine; the ones that wait yield it.
// A call checks its arguments before it makes anything of its own, and
// raises an error of its own only once what it made is gone (see
// script_impl.h).
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include "platform/linux/script/screen_text.h"
#include "platform/linux/script/script_impl.h"
#include "platform/linux/terminal/ansi_keys.h"
#include "platform/posix/atomic_file.h"

namespace linux_side {
namespace {

constexpr double kDefaultWaitSeconds = 30;
constexpr int kLowestExitCode = 0, kHighestExitCode = 255;
constexpr std::string_view kAnsiSuffix = ".ans";
constexpr std::string_view kDialCommand = "ATDT";
constexpr char kFirstPrintable = ' ';
constexpr char kDeleteCharacter = '\x7f';

// The named keys: the bytes a terminal sends for each, which the session
// decodes as it decodes the caller's own keys, then sends in its keys mode.
struct NamedKey {
  const char* name;
  std::uint8_t scan;  // an extended key's scan code; 0 for one of text
  const char* text;   // the bytes of a key of text
};
constexpr NamedKey kNamedKeys[] = {
    {"Up", 0x48, ""},       {"Down", 0x50, ""}, {"Right", 0x4D, ""},  {"Left", 0x4B, ""},
    {"Home", 0x47, ""},     {"End", 0x4F, ""},  {"Insert", 0x52, ""}, {"Delete", 0x53, ""},
    {"PgUp", 0x49, ""},     {"PgDn", 0x51, ""}, {"F1", 0x3B, ""},     {"F2", 0x3C, ""},
    {"F3", 0x3D, ""},       {"F4", 0x3E, ""},   {"F5", 0x3F, ""},     {"F6", 0x40, ""},
    {"F7", 0x41, ""},       {"F8", 0x42, ""},   {"F9", 0x43, ""},     {"F10", 0x44, ""},
    {"F11", 0x85, ""},      {"F12", 0x86, ""},  {"Enter", 0, "\r"},   {"Tab", 0, "\t"},
    {"Backspace", 0, "\b"}, {"Esc", 0, "\x1b"},
};

Script::Clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<Script::Clock::duration>(
      std::chrono::duration<double>(seconds));
}

// A wait's length: a number of seconds, 0 or more (default when absent).
Script::Clock::duration CheckSeconds(lua_State* lua, int arg, double default_seconds) {
  const double seconds = luaL_optnumber(lua, arg, default_seconds);
  // A day at most: a longer wait is a slip, and the clock's range is finite.
  constexpr double kLongestWait = 24 * 3600;
  luaL_argcheck(lua, std::isfinite(seconds) && seconds >= 0 && seconds <= kLongestWait, arg,
                "a number of seconds from 0 to a day");
  return Seconds(seconds);
}

int Expect(lua_State* lua, ScriptWait kind) {
  Script::Impl& impl = ImplOf(lua);
  impl.wanted = luaL_checkstring(lua, 1);
  impl.deadline = impl.now + CheckSeconds(lua, 2, kDefaultWaitSeconds);
  impl.lost_rows.clear();
  impl.changes_seen = ~std::uint64_t{0};
  impl.pattern_error.clear();
  impl.wait = kind;
  // Already there: no need to wait for a step.
  if (impl.Found()) {
    impl.wait = ScriptWait::None;
    if (kind == ScriptWait::Text) {
      lua_pushboolean(lua, true);
    } else {
      lua_pushlstring(lua, impl.match.data(), impl.match.size());
    }
    return 1;
  }
  if (!impl.pattern_error.empty()) {
    impl.wait = ScriptWait::None;
    return luaL_error(lua, "zq5.expect_match: %s", impl.pattern_error.c_str());
  }
  return impl.Yield(lua, kind);
}

int ExpectText(lua_State* lua) { return Expect(lua, ScriptWait::Text); }
int ExpectPattern(lua_State* lua) { return Expect(lua, ScriptWait::Pattern); }

int Send(lua_State* lua) {
  std::size_t size = 0;
  const char* keys = luaL_checklstring(lua, 1, &size);
  ImplOf(lua).board.Type(std::string_view(keys, size));
  return 0;
}

int Key(lua_State* lua) {
  const char* name = luaL_checkstring(lua, 1);
  for (const NamedKey& key : kNamedKeys) {
    if (::strcasecmp(key.name, name) != 0) continue;
    if (key.scan == 0) {
      lua_pushstring(lua, key.text);
    } else {
      const std::string_view sequence = AnsiKeySequence({0, key.scan});
      lua_pushlstring(lua, sequence.data(), sequence.size());
    }
    return 1;
  }
  return luaL_error(lua,
                    "no key is named %s (Up, Down, Left, Right, Home, End, Insert, Delete, "
                    "PgUp, PgDn, F1 to F12, Enter, Tab, Backspace, Esc)",
                    name);
}

int Quiet(lua_State* lua) {
  Script::Impl& impl = ImplOf(lua);
  impl.quiet_for = CheckSeconds(lua, 1, 0);
  impl.deadline = impl.now + CheckSeconds(lua, 2, kDefaultWaitSeconds);
  impl.bytes_seen = impl.board.BytesReceived();
  impl.quiet_since = impl.now;
  return impl.Yield(lua, ScriptWait::Quiet);
}

int Sleep(lua_State* lua) {
  Script::Impl& impl = ImplOf(lua);
  impl.deadline = impl.now + CheckSeconds(lua, 1, 0);
  return impl.Yield(lua, ScriptWait::Sleep);
}

int Screen(lua_State* lua) {
  const ScreenSnapshot screen = ImplOf(lua).board.Screen();
  lua_createtable(lua, screen.rows, 0);
  for (int row = 0; row < screen.rows; ++row) {
    const std::string text = ScreenRowText(screen, row);
    lua_pushlstring(lua, text.data(), text.size());
    lua_rawseti(lua, -2, row + 1);
  }
  return 1;
}

// A row or column number from 1 to count, 0-based; -1 when out of range.
int Place(lua_Integer place, int count) {
  return place >= 1 && place <= count ? static_cast<int>(place) - 1 : -1;
}

int Row(lua_State* lua) {
  const lua_Integer number = luaL_checkinteger(lua, 1);
  bool pushed = false;
  {
    const ScreenSnapshot screen = ImplOf(lua).board.Screen();
    if (const int row = Place(number, screen.rows); row >= 0) {
      const std::string text = ScreenRowText(screen, row);
      lua_pushlstring(lua, text.data(), text.size());
      pushed = true;
    }
  }
  return pushed ? 1 : luaL_argerror(lua, 1, "no such row");
}

int Cursor(lua_State* lua) {
  const ScreenSnapshot screen = ImplOf(lua).board.Screen();
  lua_pushinteger(lua, screen.cursor.row + 1);
  lua_pushinteger(lua, screen.cursor.column + 1);
  return 2;
}

int CellAt(lua_State* lua) {
  const lua_Integer row_number = luaL_checkinteger(lua, 1);
  const lua_Integer column_number = luaL_checkinteger(lua, 2);
  bool pushed = false;
  {
    const ScreenSnapshot screen = ImplOf(lua).board.Screen();
    const int row = Place(row_number, screen.rows);
    const int column = Place(column_number, screen.columns);
    if (row >= 0 && column >= 0) {
      const Cell& cell = screen.At(row, column);
      const std::string text = RowText(std::span<const Cell>(&cell, 1));
      lua_pushstring(lua, text.empty() ? " " : text.c_str());
      lua_pushinteger(lua, cell.attribute);
      pushed = true;
    }
  }
  return pushed ? 2 : luaL_error(lua, "zq5.cell: no such row and column");
}

// zq5.screenshot(file): a PNG, or with ".ans" the screen's ANSI; true, or
// false and why.
int Screenshot(lua_State* lua) {
  const std::string path = luaL_checkstring(lua, 1);
  Script::Impl& impl = ImplOf(lua);
  const ScreenSnapshot screen = impl.board.Screen();
  std::string why;
  bool written = false;
  if (path.ends_with(kAnsiSuffix)) {
    const std::string ansi = ScreenAnsi(screen);
    written = posix::ReplaceFile(
        path, std::span(reinterpret_cast<const std::uint8_t*>(ansi.data()), ansi.size()),
        std::nullopt, why);
  } else {
    written = WriteScreenPng(path, screen, why);
  }
  lua_pushboolean(lua, written);
  if (written) return 1;
  lua_pushstring(lua, impl.redactor.Redact(why).c_str());
  return 2;
}

int Secret(lua_State* lua) {
  const char* name = luaL_checkstring(lua, 1);
  Script::Impl& impl = ImplOf(lua);
  bool found = false;
  {
    std::string why;
    std::optional<std::string> value = ReadSecret(impl.settings.secrets_path, name, why);
    found = value.has_value();
    if (found) impl.redactor.Add(*value);
    const std::string& pushed = found ? *value : why;
    lua_pushlstring(lua, pushed.data(), pushed.size());
  }
  if (found) return 1;
  luaL_where(lua, 1);
  lua_pushliteral(lua, "zq5.secret: ");
  lua_rotate(lua, -3, -1);  // where, "zq5.secret: ", why
  lua_concat(lua, 3);
  return lua_error(lua);
}

int HangUp(lua_State* lua) {
  ImplOf(lua).board.HangUp();
  return 0;
}

int Call(lua_State* lua) {
  ImplOf(lua).board.Call();
  return 0;
}

// zq5.dial(name): the modem's dial command typed, as the caller types it.
// A control character in name would end the command early and type more.
int Dial(lua_State* lua) {
  std::size_t size = 0;
  const char* name = luaL_checklstring(lua, 1, &size);
  const std::string_view text(name, size);
  const bool printable = std::none_of(text.begin(), text.end(), [](char character) {
    return character < kFirstPrintable || character == kDeleteCharacter;
  });
  luaL_argcheck(lua, printable, 1, "a name or number without control characters");
  ImplOf(lua).board.Type(std::string(kDialCommand) + std::string(text) + "\r");
  return 0;
}

int DownloadDir(lua_State* lua) {
  lua_pushstring(lua, ImplOf(lua).board.DownloadDirectory().c_str());
  return 1;
}

int Received(lua_State* lua) {
  const std::vector<std::string> files = ImplOf(lua).board.Received();
  lua_createtable(lua, static_cast<int>(files.size()), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    lua_pushstring(lua, files[i].c_str());
    lua_rawseti(lua, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int Log(lua_State* lua) {
  std::size_t size = 0;
  const char* text = luaL_tolstring(lua, 1, &size);
  Script::Impl& impl = ImplOf(lua);
  impl.board.Log(impl.redactor.Redact(std::string(text, size)));
  return 0;
}

int Exit(lua_State* lua) {
  const lua_Integer code = luaL_optinteger(lua, 1, 0);
  luaL_argcheck(lua, code >= kLowestExitCode && code <= kHighestExitCode, 1,
                "an exit code from 0 to 255");
  Script::Impl& impl = ImplOf(lua);
  if (!lua_isyieldable(lua)) return luaL_error(lua, "zq5.exit cannot be called inside a callback");
  impl.state = Script::State::Exited;
  impl.exit_code = static_cast<int>(code);
  return lua_yield(lua, 0);
}

constexpr luaL_Reg kCalls[] = {
    {"expect", ExpectText},
    {"expect_match", ExpectPattern},
    {"send", Send},
    {"key", Key},
    {"quiet", Quiet},
    {"sleep", Sleep},
    {"screen", Screen},
    {"row", Row},
    {"cursor", Cursor},
    {"cell", CellAt},
    {"screenshot", Screenshot},
    {"secret", Secret},
    {"hangup", HangUp},
    {"call", Call},
    {"dial", Dial},
    {"download_dir", DownloadDir},
    {"received", Received},
    {"log", Log},
    {"exit", Exit},
    {nullptr, nullptr},
};

// Every call through here: the script's memory limit does not hold while
// the call works for it (an error or a yield leaves it off, and the next
// count hook or resume puts it back).
int Guarded(lua_State* lua) {
  const auto call = lua_tocfunction(lua, lua_upvalueindex(1));
  Script::Impl& impl = ImplOf(lua);
  impl.strict = false;
  const int results = call(lua);
  impl.strict = true;
  return results;
}

}  // namespace

void PushZq5Table(lua_State* lua) {
  lua_createtable(lua, 0, static_cast<int>(std::size(kCalls)) - 1);
  for (const luaL_Reg* call = kCalls; call->name != nullptr; ++call) {
    lua_pushcfunction(lua, call->func);
    lua_pushcclosure(lua, Guarded, 1);
    lua_setfield(lua, -2, call->name);
  }
}

}  // namespace linux_side

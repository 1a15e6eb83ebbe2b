// The script engine against a scripted board on a virtual clock: the board
// prints lines at set moments and answers keys, the clock jumps to the next
// thing that can happen, and each row says what the script must see, type
// and end with, and when.
#include "platform/linux/script/script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <lua.hpp>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/script/pattern_cost.h"
#include "platform/linux/script/secrets.h"
#include "tests/support/scratch_dir.h"

namespace {

using linux_side::Cell;
using linux_side::Script;
using Clock = Script::Clock;
using std::chrono::milliseconds;

// The test scripts rely on these numbers: row 25 is the last one and row 26 an error, column 81 is
// past the edge, and forty printed lines are more than a screen.
constexpr int kColumns = 80, kRows = 25;
// Scripts are loaded under this name, so the expected messages begin with it, as in "test.lua:3:
// boom". Changing it breaks those expectations.
constexpr const char* kFile = "test.lua";

// A board of text rows that scroll: what it prints at a moment, and what
// it answers a few milliseconds after the keys it is waiting for.
class ScriptedBoard : public linux_side::ScriptBoard {
 public:
  // A line is due once the clock has reached its moment, counted from the start of the run.
  struct Line {
    milliseconds at;
    std::string text;
  };
  struct Answer {
    // Compared with the end of everything typed so far, once per call of Type. An answer is not
    // used up: typing its keys again prints its text again.
    std::string keys;  // once the typed keys end with these
    std::string text;
  };

  // PrintDue stops at the first line that is not due yet, so a line placed out of order would hold
  // back those behind it.
  std::vector<Line> lines;  // in time order
  std::vector<Answer> answers;
  std::string typed;
  std::vector<std::string> log;
  int hang_ups = 0, calls = 0;
  // Not owned. RunScript sets it after a successful load and clears it before the script is
  // destroyed; while it is null, rows scroll away unreported.
  Script* script = nullptr;  // told of the rows that scroll away

  // The screen starts with its full number of empty rows, so Print can always take one from the
  // top.
  ScriptedBoard() : rows_(kRows) {}

  // Scrolls by one row: the top row goes to the script, then the new text becomes the bottom row.
  // One row leaves and one comes, so the count stays at kRows, which Screen relies on when it
  // indexes the rows.
  void Print(const std::string& text) {
    std::vector<Cell> lost(kColumns);
    // Text beyond the 80th column is cut, and a shorter row keeps default cells to its right. Only
    // characters are carried over, not the attribute set by SetRow.
    for (std::size_t i = 0; i < rows_.front().size() && i < lost.size(); ++i)
      lost[i].character = static_cast<std::uint8_t>(rows_.front()[i]);
    // The script is told before the row is erased. Text that comes and goes between two steps is
    // on no screen the script can read, so this call is its one way to learn of it.
    if (script) script->RowsLost(kColumns, 1, lost);
    rows_.erase(rows_.begin());
    rows_.push_back(text);
    // Both counters only grow, so a caller can tell that something happened by comparing with an
    // earlier value.
    ++changes_;
    bytes_ += text.size() + 2;
  }
  // Prints what is due by now; the moment of the next line, if any.
  std::optional<milliseconds> PrintDue(milliseconds now) {
    while (next_ < lines.size() && lines[next_].at <= now) Print(lines[next_++].text);
    // The loop has printed whatever was due, so this moment lies after now and the clock can move
    // forward to it.
    if (next_ < lines.size()) return lines[next_].at;
    return std::nullopt;
  }
  // Overwrites a row in place for tests that need a fixed screen. Nothing scrolls, no row is
  // reported lost and the received bytes do not grow, but the change counter does.
  void SetRow(int row, const std::string& text,
              std::uint8_t attribute = linux_side::kPlainAttribute) {
    rows_[static_cast<std::size_t>(row)] = text;
    // Kept by row number, so an attribute stays at its place on the screen when the text scrolls.
    attributes_[row] = attribute;
    ++changes_;
  }

  // Builds a fresh snapshot on each call, with the cells stored row after row: row 1, column 2 is
  // cell 1 * 80 + 2 = 82.
  linux_side::ScreenSnapshot Screen() override {
    linux_side::ScreenSnapshot screen;
    screen.columns = kColumns;
    screen.rows = kRows;
    screen.cells.resize(kColumns * kRows);
    for (int row = 0; row < kRows; ++row) {
      const std::string& text = rows_[static_cast<std::size_t>(row)];
      // The count check keeps a row without an attribute from getting one: indexing the map
      // directly would insert a zero for it.
      const auto attribute =
          attributes_.count(row) ? attributes_[row] : linux_side::kPlainAttribute;
      for (int column = 0; column < kColumns; ++column) {
        Cell& cell = screen.cells[static_cast<std::size_t>(row * kColumns + column)];
        // Columns past the end of the text keep the character a Cell starts with, while the
        // attribute below is set across the whole row.
        if (column < static_cast<int>(text.size()))
          cell.character = static_cast<std::uint8_t>(text[static_cast<std::size_t>(column)]);
        cell.attribute = attribute;
      }
    }
    // The cursor stands at the start of the bottom row, 24 and 0 counted from zero, which the
    // script reads as 25 and 1.
    screen.cursor = {kRows - 1, 0};
    return screen;
  }
  std::uint64_t ScreenChanges() override { return changes_; }
  std::uint64_t BytesReceived() override { return bytes_; }
  bool Receiving() override { return false; }
  void Type(std::string_view keys) override {
    typed += keys;
    // The answer is printed before Type returns, while the script is still inside its step. The
    // whole typed text is compared, so keys sent in several calls still match: "bo" and then "b\r"
    // ends with "bob\r".
    for (const Answer& answer : answers) {
      if (typed.ends_with(answer.keys)) Print(answer.text);
    }
  }
  void HangUp() override { ++hang_ups; }
  void Call() override { ++calls; }
  std::string DownloadDirectory() override { return "/downloads"; }
  std::vector<std::string> Received() override { return {"/downloads/a.zip", "/downloads/b.txt"}; }
  void Log(const std::string& line) override { log.push_back(line); }

 private:
  std::vector<std::string> rows_;
  std::map<int, std::uint8_t> attributes_;
  std::uint64_t changes_ = 0, bytes_ = 0;
  std::size_t next_ = 0;
};

// What a run left behind. The initial values stay when the load fails, so Running with code -1 and
// a filled why means the script was refused and did not take a step.
struct Outcome {
  Script::State state = Script::State::Running;
  int code = -1;
  std::string error;
  // The clock has already moved on from the last step when this is taken, by up to one poll
  // interval: a script that exits in the step at 1500 ms may show 1600. Tests therefore compare it
  // as a lower bound.
  milliseconds ended{};  // on the virtual clock
  // Counts calls of Step, which shows how often a busy script gave control back.
  int steps = 0;
  std::string why;  // the load's, when it failed
};

// Runs text against board on a virtual clock that jumps to the script's
// next due moment, the board's next line or the next poll, whichever is
// first, for at most a minute of it.
Outcome RunScript(const std::string& text, ScriptedBoard& board,
                  linux_side::ScriptSettings settings = {}) {
  Outcome outcome;
  // Zero counts as not set here, so a runaway test script ends by itself instead of running on to
  // the bounds of the loop below.
  if (settings.instruction_limit == 0) settings.instruction_limit = 50'000'000;
  auto script = Script::Load(kFile, text, board, settings, outcome.why);
  if (!script) return outcome;
  // Must come before the first PrintDue, or the rows scrolled away by the first lines would go
  // unreported.
  board.script = script.get();
  // Virtual time zero is the clock's epoch. The real clock is not read here, so a wait of seconds
  // costs no real time.
  const Clock::time_point start{};
  milliseconds now{0};
  constexpr milliseconds kEnd{60'000};
  constexpr int kMaxSteps = 100'000;
  constexpr milliseconds kPollInterval{100};
  // The step limit is needed beside the time limit: a script that yields and is due again at once
  // leaves the virtual clock where it is, so time alone might not end the loop.
  while (script->state() == Script::State::Running && now < kEnd && outcome.steps < kMaxSteps) {
    // The board prints before the script steps, so a step at 1500 ms already sees the line due at
    // 1500 ms.
    const auto board_next = board.PrintDue(now);
    const auto due = script->Step(start + now);
    ++outcome.steps;
    // The session polls now and then whatever the script waits for.
    milliseconds next = now + kPollInterval;
    // Rounded up, because the clock moves in whole milliseconds: something due at 2000.3 ms is
    // stepped at 2001. Rounding down would step at 2000, too early, and the clock would not get
    // past it.
    if (due) next = std::min(next, std::chrono::ceil<milliseconds>(*due - start));
    if (board_next) next = std::min(next, *board_next);
    // A due moment in the past must not turn the clock back; time then stands still and the script
    // is simply stepped again.
    now = std::max(now, next);
  }
  // The script dies when this function returns, but the board belongs to the caller and may serve
  // another run, whose Print must not call into a dead script.
  board.script = nullptr;
  outcome.state = script->state();
  outcome.code = script->exit_code();
  outcome.error = script->error();
  outcome.ended = now;
  return outcome;
}

// One run that must end through zq5.exit. The exit code carries the script's finding, since "found
// and 3 or 4" gives 3 for a true result and 4 for nil or false.
struct CallCase {
  // Also becomes part of the test's name, so it has to be unique in its table and made of letters,
  // digits and underscores.
  const char* name;
  std::vector<ScriptedBoard::Line> lines;
  std::vector<ScriptedBoard::Answer> answers;
  const char* script;
  int code;               // zq5.exit's
  milliseconds at_least;  // the virtual time by which it cannot have ended
  // The complete text the board must have received, compared exactly; an empty string demands that
  // nothing was typed.
  const char* typed;
};

// GoogleTest finds this by its parameter type and shows the row's name in messages, instead of a
// dump of the struct's bytes.
void PrintTo(const CallCase& row, std::ostream* out) { *out << row.name; }

class ScriptCalls : public testing::TestWithParam<CallCase> {};

TEST_P(ScriptCalls, EndAsTheBoardAndTheClockSay) {
  const CallCase& row = GetParam();
  ScriptedBoard board;
  board.lines = row.lines;
  board.answers = row.answers;
  const Outcome outcome = RunScript(row.script, board);
  // Stops here if the script did not exit, as its code and end time would mean nothing. Of the two
  // texts, the first explains a failed load and the second a failed run.
  ASSERT_EQ(outcome.state, Script::State::Exited) << outcome.why << outcome.error;
  EXPECT_EQ(outcome.code, row.code);
  EXPECT_GE(outcome.ended, row.at_least);
  EXPECT_EQ(board.typed, row.typed);
}

const std::vector<ScriptedBoard::Line> kBanner = {{milliseconds(1500), "Welcome to the board"}};
// A banner scrolled off by a screen of lines before anyone looked.
std::vector<ScriptedBoard::Line> ScrolledBanner() {
  std::vector<ScriptedBoard::Line> lines = {{milliseconds(500), "Welcome to the board"}};
  // These share the banner's moment, so one PrintDue prints all 41 lines before the script steps
  // again. The banner enters at row 25 and is pushed out by the 25th line after it.
  for (int i = 0; i < 40; ++i) lines.push_back({milliseconds(500), "news " + std::to_string(i)});
  return lines;
}
// A line every 100 ms for a second.
std::vector<ScriptedBoard::Line> Chatter(int count) {
  std::vector<ScriptedBoard::Line> lines;
  // Starts at 100 ms, not at zero: a count of 10 ends at 1000 ms and a count of 100 at 10 seconds.
  for (int i = 1; i <= count; ++i) lines.push_back({milliseconds(100 * i), "line"});
  return lines;
}

// The times follow from the rows. Ten lines of chatter end at 1000 ms, so half a second of quiet
// is reached at 1500; a hundred lines leave no such gap within two seconds, so that wait gives up
// at 2000. The two scrolled banner rows differ in order: a wait already begun when the banner
// passes finds it, while one begun after the sleep does not. Backslashes are doubled so that Lua,
// not C++, reads the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptCalls,
    testing::Values(
        CallCase{"ExpectFound",
                 kBanner,
                 {},
                 "zq5.exit(zq5.expect('Welcome', 5) and 3 or 4)",
                 3,
                 milliseconds(1500),
                 ""},
        CallCase{"ExpectNotFoundAfterItsSeconds",
                 kBanner,
                 {},
                 "zq5.exit(zq5.expect('Goodbye', 2) and 3 or 4)",
                 4,
                 milliseconds(2000),
                 ""},
        CallCase{"TextGoneBeforeTheCallIsNotFound",
                 ScrolledBanner(),
                 {},
                 "zq5.sleep(1) zq5.exit(zq5.expect('Welcome', 0) and 3 or 4)",
                 4,
                 milliseconds(1000),
                 ""},
        CallCase{"ExpectFoundAcrossAScroll",
                 ScrolledBanner(),
                 {},
                 "zq5.exit(zq5.expect('Welcome', 5) and 3 or 4)",
                 3,
                 milliseconds(500),
                 ""},
        CallCase{"ExpectMatchGivesTheCapture",
                 {{milliseconds(200), "Node 7 of 9"}},
                 {},
                 "zq5.exit(tonumber(zq5.expect_match('Node (%d+)', 5)))",
                 7,
                 milliseconds(200),
                 ""},
        CallCase{"ExpectMatchNotFoundIsNil",
                 kBanner,
                 {},
                 "zq5.exit(zq5.expect_match('Node %d', 1) == nil and 5 or 6)",
                 5,
                 milliseconds(1000),
                 ""},
        CallCase{"ALogin",
                 {{milliseconds(300), "Name:"}},
                 {{"bob\r", "Password:"}, {"pw\r", "Last call: today"}},
                 "zq5.expect('Name:') zq5.send('bob\\r') zq5.expect('Password:')"
                 " zq5.send('pw\\r') zq5.exit(zq5.expect('Last call', 5) and 0 or 1)",
                 0,
                 milliseconds(300),
                 "bob\rpw\r"},
        CallCase{"NamedKeysAreTheTerminalsBytes",
                 {},
                 {},
                 "zq5.send(zq5.key('Up') .. zq5.key('pgdn') .. zq5.key('F1') .. zq5.key('F12')"
                 " .. zq5.key('Enter') .. zq5.key('Esc')) zq5.exit(0)",
                 0,
                 milliseconds(0),
                 "\x1b[A\x1b[6~\x1bOP\x1b[24~\r\x1b"},
        CallCase{"DialTypesTheModemsCommand",
                 {},
                 {},
                 "zq5.dial('bbs.example:23') zq5.exit(0)",
                 0,
                 milliseconds(0),
                 "ATDTbbs.example:23\r"},
        CallCase{"QuietOnceTheBoardStops",
                 Chatter(10),
                 {},
                 "zq5.exit(zq5.quiet(0.5, 5) and 1 or 2)",
                 1,
                 milliseconds(1500),
                 ""},
        CallCase{"QuietGivesUpAtItsLimit",
                 Chatter(100),
                 {},
                 "zq5.exit(zq5.quiet(0.5, 2) and 1 or 2)",
                 2,
                 milliseconds(2000),
                 ""},
        CallCase{"SleepWaits", {}, {}, "zq5.sleep(2.5) zq5.exit(9)", 9, milliseconds(2500), ""},
        CallCase{"WaitsInsidePcall",
                 kBanner,
                 {},
                 "local ok, found = pcall(zq5.expect, 'Welcome', 5) zq5.exit(found and 3 or 4)",
                 3,
                 milliseconds(1500),
                 ""},
        CallCase{"ARunawayLoopYieldsAndWaitsGoOn",
                 kBanner,
                 {},
                 "local n = 0 for i = 1, 3000000 do n = n + i end"
                 " zq5.exit(zq5.expect('Welcome', 5) and 3 or 4)",
                 3,
                 milliseconds(1500),
                 ""}),
    [](const testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// The checks are made in Lua: a failed assert ends the script as Failed, and its message appears
// with the state check below.
TEST(Script, ReadsTheScreenRowsCursorAndCells) {
  ScriptedBoard board;
  // The trailing blanks are there to be dropped: the script must read 'Top row' without them.
  board.SetRow(0, "Top row   ", 0x1E);
  // Three bytes of code page 437, a double-lined corner, bar and corner, which the script must get
  // as UTF-8. Row 24 here is row 25 in the script, which counts from one.
  board.SetRow(24, "\xC9\xCD\xBB");
  const Outcome outcome = RunScript(
      "local s = zq5.screen()\n"
      "assert(#s == 25 and s[1] == 'Top row', s[1])\n"
      "assert(zq5.row(25) == '\u2554\u2550\u2557', zq5.row(25))\n"
      "local row, column = zq5.cursor()\n"
      "assert(row == 25 and column == 1)\n"
      "local ch, attribute = zq5.cell(1, 1)\n"
      "assert(ch == 'T' and attribute == 0x1E)\n"
      "assert(not pcall(zq5.row, 26) and not pcall(zq5.cell, 1, 81))\n"
      "assert(zq5.download_dir() == '/downloads' and zq5.received()[2] == '/downloads/b.txt')\n"
      "zq5.hangup() zq5.call() zq5.log('done') print('a', 1)\n"
      "zq5.exit(0)\n",
      board);
  EXPECT_EQ(outcome.state, Script::State::Exited) << outcome.error;
  EXPECT_EQ(board.hang_ups, 1);
  EXPECT_EQ(board.calls, 1);
  // print goes to the same log as zq5.log, with its arguments joined by a tab as in standard Lua.
  EXPECT_EQ(board.log, (std::vector<std::string>{"done", "a\t1"}));
}

// One run judged by its final state and error text rather than by an exit code.
struct EndCase {
  const char* name;
  const char* script;
  Script::State state;
  // Looked for anywhere in the error, so an empty string fits whatever the error is.
  const char* error;  // a part of the error
  // The default lets rows that need nothing printed leave this out.
  std::vector<ScriptedBoard::Line> lines = {};
};

void PrintTo(const EndCase& row, std::ostream* out) { *out << row.name; }

class ScriptEnds : public testing::TestWithParam<EndCase> {};

TEST_P(ScriptEnds, AsTheScriptSays) {
  const EndCase& row = GetParam();
  ScriptedBoard board;
  board.lines = row.lines;
  linux_side::ScriptSettings settings;
  // 8 MiB, or 8,388,608 bytes: strings of a little over 1000 bytes fill it after some eight
  // thousand turns, long before the 1e7 the memory rows ask for.
  settings.memory_limit_bytes = std::size_t{8} << 20;
  settings.instruction_limit = 20'000'000;
  const Outcome outcome = RunScript(row.script, board, settings);
  EXPECT_EQ(outcome.state, row.state) << outcome.error;
  EXPECT_NE(outcome.error.find(row.error), std::string::npos) << outcome.error;
}

// Rows that compute something end in error() to bring the result out, since this table checks the
// error text: "refused 4" means each of the four pattern calls failed, and "still here" that the
// script reached its last line after the calls made at the memory limit. There the table is
// declared outside the pcall, so it stays full after the first failure. A wait inside table.sort's
// comparison fails because Lua cannot yield across that C function.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptEnds,
    testing::Values(
        EndCase{"Returns", "local x = 1", Script::State::Returned, ""},
        EndCase{"ErrorGivesFileAndLine", "\n\nerror('boom')", Script::State::Failed,
                "test.lua:3: boom"},
        EndCase{"ErrorObjectThatIsNoString", "error({})", Script::State::Failed,
                "test.lua: (error object is a table value)"},
        EndCase{"ExitCodeOutOfRange", "zq5.exit(256)", Script::State::Failed,
                "test.lua:1: bad argument #1 to 'exit'"},
        EndCase{"UnknownKey", "zq5.key('Hyper')", Script::State::Failed, "no key is named Hyper"},
        EndCase{"NegativeWait", "zq5.sleep(-1)", Script::State::Failed, "bad argument #1"},
        EndCase{"MalformedPattern", "zq5.expect_match('[a', 1)", Script::State::Failed,
                "test.lua:1: zq5.expect_match: malformed pattern"},
        EndCase{"WaitInsideACallback",
                "table.sort({3, 2, 1}, function(a, b) zq5.sleep(1) return a < b end)",
                Script::State::Failed, "cannot be made here"},
        EndCase{"RunawayStopsAtTheLimit", "while true do end", Script::State::Failed,
                "test.lua: the script ran too long"},
        EndCase{"RunawayInsidePcallStopsToo",
                "while true do pcall(function() while true do end end) end", Script::State::Failed,
                "ran too long"},
        EndCase{"CallsAtTheMemoryLimitKeepWorking",
                "local t = {}\n"
                "pcall(function() for i = 1, 1e7 do t[i] = string.rep('x', 1000) .. i end end)\n"
                "for i = 1, 200 do pcall(zq5.screen) pcall(zq5.row, 1) pcall(zq5.row, 99)"
                " pcall(zq5.secret, 'none') pcall(print, i) end\n"
                "error('still here')",
                Script::State::Failed, "test.lua:4: still here"},
        // Lua's matcher runs in C, out of the count hook's reach: a pattern
        // that could backtrack for ever on its subject is refused.
        EndCase{"ACostlyPatternIsRefused",
                "local s = string.rep('a', 20000)\nreturn s:find('.-.-b')", Script::State::Failed,
                "test.lua:2: string.find: pattern too costly"},
        EndCase{"EveryPatternFunctionIsGuarded",
                "local s, n = string.rep('a', 5000), 0\n"
                "for _, f in ipairs({function() return s:find('.-.-b') end,\n"
                "    function() return string.match(s, '(.-)(.-)b') end,\n"
                "    function() return s:gsub('a*a*a*b', '') end,\n"
                "    function() return s:gmatch('.-.-b')() end}) do\n"
                "  if not pcall(f) then n = n + 1 end\n"
                "end\n"
                "error('refused ' .. n)",
                Script::State::Failed, "refused 4"},
        EndCase{"ExpectMatchRefusesACostlyPattern",
                "zq5.expect_match(string.rep('.-', 12) .. '#', 5)", Script::State::Failed,
                "zq5.expect_match: string.match: pattern too costly", kBanner},
        EndCase{"OrdinaryPatternsOnLongSubjectsWork",
                "local s, n = string.rep('key = value\\n', 2000), 0\n"
                "for k, v in s:gmatch('(%w+)%s*=%s*(%w+)') do n = n + 1 end\n"
                "local trimmed = (string.rep(' ', 200) .. 'x' .. string.rep(' ', 200))"
                ":match('^%s*(.-)%s*$')\n"
                "local plain = string.rep('a', 1e6):find('.-.-b', 1, true)\n"
                "local counted = select(2, string.rep('ab', 1e5):gsub('a', 'c'))\n"
                "error(n .. ' ' .. trimmed .. ' ' .. tostring(plain) .. ' ' .. counted)",
                Script::State::Failed, "2000 x nil 100000"},
        EndCase{"MemoryIsBounded",
                "local t = {} for i = 1, 1e7 do t[i] = string.rep('x', 1000) .. i end",
                Script::State::Failed, "not enough memory"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A script that never waits is made to yield now and then: each step ends
// after a slice, so the program it runs in is never held for long.
TEST(Script, ARunawayScriptYieldsEverySlice) {
  ScriptedBoard board;
  linux_side::ScriptSettings settings;
  // A million instructions in slices of ten thousand make about 100 steps; asking for at least 50
  // leaves room for how exactly they are counted.
  settings.slice_instructions = 10'000;
  settings.instruction_limit = 1'000'000;
  const Outcome outcome = RunScript("while true do end", board, settings);
  EXPECT_EQ(outcome.state, Script::State::Failed);
  EXPECT_GE(outcome.steps, 50);
}

// A loop inside a callback of a C function cannot be made to yield: it
// is stopped, however long the script may otherwise run.
TEST(Script, ALoopThatCannotYieldIsStopped) {
  ScriptedBoard board;
  linux_side::ScriptSettings settings;
  settings.slice_instructions = 10'000;
  std::string why;
  // Loaded directly instead of through RunScript, so that the instruction limit keeps its default
  // and a single step can be watched.
  auto script = Script::Load(kFile, "table.sort({3, 2, 1}, function(a, b) while true do end end)",
                             board, settings, why);
  ASSERT_TRUE(script) << why;
  // One step has to be enough: it cannot come back by yielding, so it returns only because the
  // loop is stopped.
  script->Step(Clock::time_point{});
  EXPECT_EQ(script->state(), Script::State::Failed);
  EXPECT_NE(script->error().find("test.lua:1: the script ran too long without a pause"),
            std::string::npos)
      << script->error();
}

// The doors a script must not find: each expression is nil in the sandbox.
class SandboxDoors : public testing::TestWithParam<const char*> {};

// Zero is true in Lua, so "== nil and 0 or 1" gives 0 for a missing name and 1 for a present one.
// An expression that raises an error ends as Failed and does not pass for a closed door.
TEST_P(SandboxDoors, AreClosed) {
  ScriptedBoard board;
  const std::string script = std::string("zq5.exit((") + GetParam() + ") == nil and 0 or 1)";
  const Outcome outcome = RunScript(script, board);
  EXPECT_EQ(outcome.state, Script::State::Exited) << outcome.error;
  EXPECT_EQ(outcome.code, 0) << GetParam() << " is there";
}

// The same names are also tried by other ways: through _G, through the metatable that strings
// share, and from inside a chunk made by load, which must see the same reduced globals.
INSTANTIATE_TEST_SUITE_P(Table, SandboxDoors,
                         testing::Values("io", "os.execute", "os.getenv", "os.remove", "os.rename",
                                         "os.exit", "os.tmpname", "require", "dofile", "loadfile",
                                         "debug", "package", "coroutine", "collectgarbage",
                                         "string.dump", "getmetatable('').__index.dump", "_G.io",
                                         "load('return io')()", "load('return os.execute')()",
                                         "select(2, pcall(load, 'x')) and io"));

// The counterpart of the closed doors: what the sandbox removes must not take ordinary library
// functions along. load stays usable for text, and the date is asked for in UTC, so second 0 falls
// in 1970 in any time zone.
TEST(Sandbox, HasTheLibrariesItPromises) {
  ScriptedBoard board;
  const Outcome outcome = RunScript(
      "assert(string.format('%03d', 7) == '007' and ('ab'):upper() == 'AB')\n"
      "assert(table.concat({1, 2}, ',') == '1,2' and math.max(1, 2) == 2)\n"
      "assert(utf8.char(9556) == '\u2554' and type(os.time()) == 'number')\n"
      "assert(type(os.clock()) == 'number' and os.date('!%Y', 0) == '1970')\n"
      "assert(load('return 1 + 1')() == 2)\n"
      "zq5.exit(0)\n",
      board);
  EXPECT_EQ(outcome.state, Script::State::Exited) << outcome.error;
}

// Bytecode as the lua compiler makes it, from the test's own Lua state.
std::string Bytecode(const char* source) {
  // A plain state of its own, so the bytecode is made without the sandbox under test having a say.
  lua_State* lua = luaL_newstate();
  luaL_loadstring(lua, source);
  std::string bytes;
  // Dumps the function that luaL_loadstring left on top of the stack. Lua hands over the bytes in
  // pieces, so the writer appends them, and its result of 0 means go on. It captures nothing, as a
  // C callback must not, and gets the string through the pointer argument.
  lua_dump(
      lua,
      [](lua_State*, const void* data, std::size_t size, void* out) {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return 0;
      },
      &bytes, 0);
  lua_close(lua);
  return bytes;
}

TEST(Sandbox, RefusesBytecodeAsTheScriptAndThroughLoad) {
  // Harmless if it ran as text, since io is nil in the sandbox; what matters is that its binary
  // form is turned away.
  const std::string bytecode = Bytecode("return io");
  ScriptedBoard board;
  const Outcome as_file = RunScript(bytecode, board);
  // Running is the value Outcome starts with: the load failed, so no state was ever copied from a
  // script.
  EXPECT_EQ(as_file.state, Script::State::Running);
  EXPECT_NE(as_file.why.find("binary chunk"), std::string::npos) << as_file.why;

  std::string escaped;
  for (const unsigned char byte : bytecode) {
    const std::string digits = std::to_string(byte);
    // Each byte becomes a decimal escape of three digits, so 27 turns into \027. Quotes, line
    // breaks and zero bytes therefore cannot end or spoil the Lua string they are placed in.
    escaped += "\\" + std::string(3 - digits.size(), '0') + digits;
  }
  // load reports a refusal by returning nil and a message rather than raising an error, so the
  // script itself checks both and exits with 0 when they are as expected.
  const Outcome through_load =
      RunScript("local f, why = load('" + escaped +
                    "')\n"
                    "zq5.exit(f == nil and why:find('binary chunk') and 0 or 1)\n",
                board);
  EXPECT_EQ(through_load.state, Script::State::Exited) << through_load.error;
  EXPECT_EQ(through_load.code, 0);
}

TEST(Script, ASyntaxErrorIsRefusedAtLoadWithItsLine) {
  ScriptedBoard board;
  const Outcome outcome = RunScript("zq5.log('a')\nif then\n", board);
  EXPECT_EQ(outcome.why.rfind("test.lua:2:", 0), 0u) << outcome.why;
}

TEST(Script, AFirstLineOfHashBangIsAComment) {
  ScriptedBoard board;
  const Outcome outcome = RunScript("#!/usr/bin/zq5-term --script\n\nerror('here')", board);
  EXPECT_NE(outcome.error.find("test.lua:3: here"), std::string::npos) << outcome.error;
}

class Secrets : public testing::Test {
 protected:
  // Creates the file or replaces its contents, then sets its mode; it has to run before
  // RunWithSecrets, which takes the path from here.
  void Write(const std::string& text, mode_t mode) {
    path_ = dir_.Path("secrets");
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before a script reads it.
    std::ofstream(path_) << text;
    // The mode is set with chmod because the one given at creation depends on the umask, and these
    // tests need exact bits.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  Outcome RunWithSecrets(const std::string& script) {
    linux_side::ScriptSettings settings;
    settings.secrets_path = path_;
    return RunScript(script, board_, settings);
  }
  zq5_test::ScratchDir dir_;
  std::string path_;
  // Shared by the runs of one test, so typed and log pile up over them; each test starts with a
  // new one.
  ScriptedBoard board_;
};

// The tests search error messages for this text, so it must not occur in them for another reason.
constexpr const char* kValue = "hunter2-secret";

TEST_F(Secrets, GoToTheBoardButNeverToTheLogOrAnError) {
  Write(std::string("# the caller's\nboard = ") + kValue + "\n", 0600);
  const Outcome outcome = RunWithSecrets(
      "local pw = zq5.secret('board')\n"
      "zq5.send(pw .. '\\r')\n"
      "zq5.log('typed ' .. pw) print(pw)\n"
      "error('wrong password ' .. pw)\n");
  // The board gets the real value, while the log and the error below get three stars in its place,
  // also when the script has joined the value to other text.
  EXPECT_EQ(board_.typed, std::string(kValue) + "\r");
  EXPECT_EQ(board_.log, (std::vector<std::string>{"typed ***", "***"}));
  EXPECT_EQ(outcome.error, "test.lua:4: wrong password ***");
}

TEST_F(Secrets, AFileOthersMayReadIsRefused) {
  // Read or write permission for the group or for others, one bit at a time on top of the owner's
  // 0600. A single such bit is enough for a refusal.
  for (const mode_t mode : {0640, 0604, 0620, 0602}) {
    Write(std::string("board = ") + kValue + "\n", mode);
    const Outcome outcome = RunWithSecrets("zq5.send(zq5.secret('board'))");
    EXPECT_EQ(outcome.state, Script::State::Failed) << std::oct << mode;
    EXPECT_NE(outcome.error.find("chmod 600"), std::string::npos) << outcome.error;
    // The refusal must not quote the contents of the file it complains about.
    EXPECT_EQ(outcome.error.find(kValue), std::string::npos) << outcome.error;
    // The board is kept through the loop, so this also covers the modes tried before.
    EXPECT_TRUE(board_.typed.empty());
  }
}

TEST_F(Secrets, ALinkOrAMissingNameOrFileIsRefused) {
  Write(std::string("board = ") + kValue + "\n", 0600);
  // The link leads to a file that would be accepted under its own path, so the refusal can only be
  // due to the link.
  const std::string link = dir_.Path("link");
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  struct Row {
    std::string path, name, why;
  };
  // Each row changes one thing from a working call: the path is a link, the name is not in the
  // file, or the file does not exist.
  for (const Row& row : {Row{link, "board", "link"}, Row{path_, "other", "no secret named other"},
                         Row{dir_.Path("none"), "board", "No such file"}}) {
    linux_side::ScriptSettings settings;
    settings.secrets_path = row.path;
    const Outcome outcome = RunScript("zq5.secret('" + row.name + "')", board_, settings);
    EXPECT_EQ(outcome.state, Script::State::Failed);
    EXPECT_NE(outcome.error.find(row.why), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find(kValue), std::string::npos) << outcome.error;
  }
}

TEST(SecretsFile, NameEqualsValueLines) {
  // Lines are split at the first equals sign and trimmed, so "board =  s3cr=t" gives "s3cr=t". The
  // last line ends in CR LF, and the CR must not become part of its value.
  const std::string text =
      "# comment = no\n"
      "  board =  s3cr=t  \n"
      "empty =\n"
      "no equals here\n"
      "other=x\r\n";
  struct Row {
    const char* name;
    std::optional<std::string> value;
  };
  // An empty value is still found, which differs from no value at all. The comment line is not
  // found even under the name that stands before its equals sign.
  for (const Row& row : {Row{"board", "s3cr=t"}, Row{"empty", ""}, Row{"other", "x"},
                         Row{"# comment", std::nullopt}, Row{"missing", std::nullopt}}) {
    EXPECT_EQ(linux_side::FindSecret(text, row.name), row.value) << row.name;
  }
}

TEST(SecretsFile, TheRedactorMasksTheLongestValueWhole) {
  linux_side::Redactor redactor;
  // The shorter value is added first on purpose: masking it first would turn "abcdef" into
  // "***def" and show the rest of the longer one.
  redactor.Add("abc");
  redactor.Add("abcdef");
  // An empty value would match at every position, so adding it must leave the result unchanged.
  redactor.Add("");
  EXPECT_EQ(redactor.Redact("x abcdef y abc z"), "x *** y *** z");
}

TEST(SecretsFile, PathFollowsXdgThenHome) {
  // The first argument is used as the configuration directory itself, while .config is added to
  // the second. An empty first argument counts as unset, and with neither set the path is empty.
  EXPECT_EQ(linux_side::SecretsPath("/x", "/h"), "/x/zq5term/secrets");
  EXPECT_EQ(linux_side::SecretsPath("", "/h"), "/h/.config/zq5term/secrets");
  EXPECT_EQ(linux_side::SecretsPath(nullptr, nullptr), "");
}

// The bound of a pattern's cost: above the limit for patterns whose
// backtracking grows as a power of the subject, within it for the same
// patterns on short subjects and for those that hardly backtrack.
TEST(PatternSteps, BoundTheMatchersBacktracking) {
  const std::string as(2000, 'a'), many_as(50000, 'a'), opened(20000, '(');
  // The sizes stand on both sides of the limit. For "a*b" on a run of n letters without a b, each
  // start tries the rest of the run, about n * n / 2 tries: 12.5 million for 5000, but 1.25
  // billion for 50,000. Two lazy repetitions add another power of n, so 2000 letters are already
  // too many, unless the anchor leaves a single start.
  struct Row {
    const char* name;
    std::string subject;
    const char* pattern;
    // Whether the bound must stay within kMostPatternSteps; a bound equal to the limit is still
    // allowed.
    bool allowed;
  } rows[] = {
      {"TwoLazyRepetitions", as, ".-.-b", false},
      {"TwoLazyRepetitionsOnARow", std::string(80, 'a'), ".-.-b", true},
      {"AnchoredTwoLazyRepetitions", as, "^.-.-b", true},
      {"OneRepetitionOnALongRun", many_as, "a*b", false},
      {"OneRepetitionOnAShorterRun", std::string(5000, 'a'), "a*b", true},
      {"RepetitionsOverShortRuns", std::string(50000, ' ') + "k = v", "(%w+)%s*=%s*(%w+)", true},
      {"ASetThatNeverMatches", many_as, "[%d_]*[%d_]*x", true},
      {"BalancesOnAnOpenedRun", opened, "%b()", false},
      {"PlainTextOnAnything", std::string(1 << 22, 'a'), "needle", true},
      {"RepetitionOnASubjectTooLong", std::string(linux_side::kLongestCostlySubject + 1, 'a'), "x*",
       false},
  };
  for (const Row& row : rows) {
    // Compares the two answers rather than an exact count, so the estimate may be refined as long
    // as each row stays on its side of the limit.
    EXPECT_EQ(linux_side::PatternSteps(row.subject, row.pattern) <= linux_side::kMostPatternSteps,
              row.allowed)
        << row.name << ": " << linux_side::PatternSteps(row.subject, row.pattern);
  }
}

}  // namespace

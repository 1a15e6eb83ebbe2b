// The screen kit on a fresh machine per test (virtual clock, no thread).
#include "platform/crt/crt.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "tests/support/reset.h"

namespace {

// Runs the screen kit on a simulated machine and checks what it leaves in video memory, the
// cursor, the keyboard queue, the speaker log and the clock. The fixture builds the machine first
// and then starts the kit, which keeps its state in globals such as TextAttribute and
// VideoSegment. Tests send text through std::cout or call the kit directly, then read the cells
// back from the segment the kit is using. Derived fixtures add marked rows, a lost-rows recorder
// or another adapter, and the tables feed parameterised tests.
constexpr std::uint8_t kGrey = 0x07;
// Blue background in the high half, yellow in the low half. It is 30 in decimal, which is how the
// lost-rows reports print it.
constexpr std::uint8_t kYellowOnBlue = 0x1E;
constexpr std::uint8_t kBlink = 0x80;

class Kit : public ::testing::Test {
 protected:
  explicit Kit(machine::MachineConfig config = {}) : program_(config) {}
  void SetUp() override { crt::InitKit(); }

  // The flush matters: without it the text could still sit in the stream when the next check reads
  // the cells.
  static void Write(const std::string& text) { std::cout << text << std::flush; }

  // Looked up afresh on each call, because ReinitVideo can move VideoSegment to another buffer.
  std::span<std::uint8_t> Cells() { return pc_.video().Buffer(crt::VideoSegment); }
  std::size_t Offset(int column, int row) {
    // A cell is two bytes, character then attribute, so (80, 25) on an 80-column screen is (24 *
    // 80 + 79) * 2 = 3998. The row length follows ScreenColumns, so the same call stays right in
    // 40-column mode. Nothing checks the range: row 0 or column 0 gives a wrong offset.
    return (static_cast<std::size_t>(row - 1) * crt::ScreenColumns + (column - 1)) * 2;
  }
  // 1-based screen coordinates, as ClearRegion takes them.
  char CharAt(int column, int row) { return static_cast<char>(Cells()[Offset(column, row)]); }
  std::uint8_t AttrAt(int column, int row) { return Cells()[Offset(column, row) + 1]; }
  // Goes straight to video memory, so the cursor and the cell's attribute stay as they were.
  void Put(int column, int row, char c) {
    Cells()[Offset(column, row)] = static_cast<std::uint8_t>(c);
  }
  // Trailing spaces are cut, so a blank row reads as an empty string, while spaces before the last
  // character are kept.
  std::string Row(int row) {
    std::string text;
    for (int column = 1; column <= crt::ScreenColumns; ++column) text += CharAt(column, row);
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
  }
  void ExpectCursor(int column, int row) {
    EXPECT_EQ(crt::CursorColumn(), column);
    EXPECT_EQ(crt::CursorRow(), row);
  }

  // Must be declared before pc_, which is bound to the machine inside it; members are initialised
  // in order of declaration.
  zq5_test::ProgramOnMachine program_;
  machine::Machine& pc_ = program_.machine();
};

TEST_F(Kit, StartsOnTheWholeScreen) {
  EXPECT_EQ(crt::ScreenColumns, 80);
  EXPECT_EQ(crt::ScreenRows, 25);
  // The window edges count from 0 and are inclusive, unlike the cursor, which counts from 1.
  EXPECT_EQ(crt::WindowLeft, 0);
  EXPECT_EQ(crt::WindowTop, 0);
  EXPECT_EQ(crt::WindowRight, 79);
  EXPECT_EQ(crt::WindowBottom, 24);
  EXPECT_EQ(crt::VideoSegment, machine::video::kColourSegment);
  EXPECT_FALSE(crt::CheckSnow);
  EXPECT_EQ(crt::TextAttribute, kGrey);
  ExpectCursor(1, 1);
}

TEST_F(Kit, TextAttributeIsTheCellUnderTheCursorWithoutBlink) {
  // Row first and both from 0, matching the cell poked below: (4 * 80 + 9) * 2 + 1 = 659.
  pc_.video().SetCursor(0, {4, 9});
  Cells()[((4 * 80) + 9) * 2 + 1] = kYellowOnBlue | kBlink;
  // SetUp has already run InitKit once, so it has to run again to pick up the new cell. The cell
  // holds 0x9E, and dropping the blink bit leaves 0x1E.
  crt::InitKit();
  EXPECT_EQ(crt::TextAttribute, kYellowOnBlue);
}

TEST_F(Kit, FullLineThenLineEndLeavesAnEmptyRow) {
  crt::TextAttribute = kYellowOnBlue;
  // The 80th character wraps at once to row 2, and the line end then moves on to row 3. That is
  // why row 2 stays empty and "next" lands on row 3.
  Write(std::string(80, '=') + "\r\n" + "next\r\n");
  EXPECT_EQ(Row(1), std::string(80, '='));
  EXPECT_EQ(Row(2), "");
  EXPECT_EQ(Row(3), "next");
  EXPECT_EQ(AttrAt(80, 1), kYellowOnBlue);
  ExpectCursor(1, 4);
}

TEST_F(Kit, LineFeedOnTheBottomRowScrollsInABlankRow) {
  Write("top\r\nsecond");
  crt::TextAttribute = kYellowOnBlue;
  crt::MoveCursor(1, 25);
  Write("bottom\r\n");
  EXPECT_EQ(Row(1), "second");
  EXPECT_EQ(Row(24), "bottom");
  EXPECT_EQ(Row(25), "");
  EXPECT_EQ(AttrAt(1, 25), kYellowOnBlue) << "the new row is blank in TextAttribute";
  ExpectCursor(1, 25);
}

TEST_F(Kit, WritingTheLastCellWrapsAndScrolls) {
  // Marks row 1, so that its absence afterwards shows the screen moved up by exactly the row that
  // was lost.
  Write("first");
  crt::MoveCursor(80, 25);
  Write("Z");
  EXPECT_EQ(Row(24).back(), 'Z');
  EXPECT_EQ(Row(25), "");
  EXPECT_EQ(Row(1), "");
  ExpectCursor(1, 25);
}

TEST_F(Kit, BackspaceStopsAtTheLeftEdgeAndErasesNothing) {
  Write("\b\b");
  ExpectCursor(1, 1);
  // The backspace steps from column 3 to column 2, onto the 'b', which stays on the screen.
  Write("ab\b");
  ExpectCursor(2, 1);
  EXPECT_EQ(Row(1), "ab");
}

TEST_F(Kit, CarriageReturnGoesToTheLeftEdge) {
  Write("abc\r");
  ExpectCursor(1, 1);
}

TEST_F(Kit, ControlCodesShowTheirGlyphs) {
  for (int code = 0; code < 32; ++code) {
    // Bell, backspace, line feed and carriage return act instead of showing; the other 28 codes
    // are stored as they are and move the cursor on by one.
    if (code == 7 || code == 8 || code == 10 || code == 13) continue;
    SCOPED_TRACE(code);
    crt::MoveCursor(1, 1);
    std::cout.put(static_cast<char>(code)).flush();
    EXPECT_EQ(static_cast<std::uint8_t>(CharAt(1, 1)), code);
    ExpectCursor(2, 1);
  }
  crt::MoveCursor(1, 2);
  Write("\xFF\x80");
  // The cast to an unsigned byte is needed where char is signed: 0xFF would otherwise compare as
  // -1.
  EXPECT_EQ(static_cast<std::uint8_t>(CharAt(1, 2)), 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(CharAt(2, 2)), 0x80);
}

// Standard output pointed elsewhere (a program's own redirection) takes
// what WriteOutput writes, and the screen is left alone.
TEST_F(Kit, WriteOutputFollowsStandardOutputAway) {
  std::stringbuf elsewhere;
  std::streambuf* const console = std::cout.rdbuf(&elsewhere);
  for (const char c : std::string("ab\r\n")) crt::WriteOutput(static_cast<std::uint8_t>(c));
  // Must happen before elsewhere goes out of scope, or std::cout would be left with a destroyed
  // buffer. No ASSERT may come between the two rdbuf calls, since it would return early.
  std::cout.rdbuf(console);
  EXPECT_EQ(elsewhere.str(), "ab\r\n");
  EXPECT_EQ(Row(1), "");
  ExpectCursor(1, 1);
}

TEST_F(Kit, BellBeepsWithoutMovingTheCursor) {
  Write("a\a");
  ExpectCursor(2, 1);
  const auto log = pc_.speaker().Log();
  // One entry for the tone starting and one, with frequency 0, for it stopping later on the
  // machine clock.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GT(log[0].hz, 0);
  EXPECT_EQ(log[1].hz, 0);
  EXPECT_GT(log[1].at_us, log[0].at_us);
}

struct MoveCase {
  const char* name;
  std::uint8_t column, row;
  int expected_column, expected_row;
};

// The corners are inclusive. The refused moves expect (10, 3), the place the test goes to first.
const MoveCase kMoves[] = {
    {"TopLeft", 1, 1, 1, 1},     {"BottomRight", 80, 25, 80, 25}, {"ColumnZero", 0, 5, 10, 3},
    {"RowZero", 5, 0, 10, 3},    {"PastRight", 81, 5, 10, 3},     {"PastBottom", 5, 26, 10, 3},
    {"FarOut", 255, 255, 10, 3},
};

class KitMove : public Kit, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(KitMove, OutsideTheWindowIsIgnored) {
  // A starting point away from the edges tells a refused move from a clamped one: clamping (81, 5)
  // would give (80, 5), not (10, 3).
  crt::MoveCursor(10, 3);
  crt::MoveCursor(GetParam().column, GetParam().row);
  ExpectCursor(GetParam().expected_column, GetParam().expected_row);
}

// The table's names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, KitMove, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kit, ClearWindowBlanksInTextAttributeAndHomes) {
  Write("junk\r\nmore");
  crt::TextAttribute = kYellowOnBlue;
  crt::ClearWindow();
  EXPECT_EQ(Row(1), "");
  EXPECT_EQ(Row(2), "");
  EXPECT_EQ(AttrAt(80, 25), kYellowOnBlue);
  ExpectCursor(1, 1);
}

TEST_F(Kit, ClearToLineEndKeepsWhatIsLeftOfTheCursor) {
  Write("abcdef");
  crt::MoveCursor(3, 1);
  // The cell under the cursor goes too: from column 3 the 'c' is blanked, leaving "ab".
  crt::ClearToLineEnd();
  EXPECT_EQ(Row(1), "ab");
  ExpectCursor(3, 1);
}

struct RegionCase {
  const char* name;
  std::uint8_t left, top, right, bottom;
  const char* row2;  // row 2 of a screen of 'x', after the clear
};

// Left 0 counts as column 1 and right 200 is cut to the screen edge, but a left beyond the right
// clears nothing. In the clipped case columns 8 to 10 go, so seven of the ten 'x' remain.
const RegionCase kRegions[] = {
    {"Inside", 3, 2, 5, 2, "xx   xxxxx"},
    {"SingleCell", 1, 2, 1, 2, " xxxxxxxxx"},
    {"ZeroLeftIsColumnOne", 0, 2, 2, 2, "  xxxxxxxx"},
    {"RightClippedToScreen", 8, 2, 200, 2, "xxxxxxx"},
    {"Reversed", 5, 2, 3, 2, "xxxxxxxxxx"},
    {"OtherRow", 1, 3, 80, 3, "xxxxxxxxxx"},
};

class KitRegion : public Kit, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(KitRegion, BlanksTheClippedRectangle) {
  // Rows 1 to 3 are filled so that a clear of row 3 alone can be seen to leave row 2 whole.
  for (int row = 1; row <= 3; ++row) {
    for (int column = 1; column <= 10; ++column) Put(column, row, 'x');
  }
  crt::TextAttribute = kYellowOnBlue;
  crt::ClearRegion(GetParam().left, GetParam().top, GetParam().right, GetParam().bottom);
  EXPECT_EQ(Row(2), GetParam().row2);
}

INSTANTIATE_TEST_SUITE_P(Table, KitRegion, ::testing::ValuesIn(kRegions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kit, ClearRegionToTheBottomRightCorner) {
  Put(80, 25, 'x');
  crt::ClearRegion(1, 1, 255, 255);
  EXPECT_EQ(Row(25), "");
}

// Marks the rows 'A' to 'Y' in column 1, so a check can tell where each row went after a scroll.
class KitLines : public Kit {
 protected:
  void SetUp() override {
    Kit::SetUp();
    for (int row = 1; row <= 25; ++row) Put(1, row, static_cast<char>('A' + row - 1));
  }
};

TEST_F(KitLines, InsertLineMovesTheRestDown) {
  crt::MoveCursor(5, 3);
  crt::InsertLine();
  EXPECT_EQ(Row(2), "B");
  EXPECT_EQ(Row(3), "");
  EXPECT_EQ(Row(4), "C");
  EXPECT_EQ(Row(25), "X") << "the bottom row falls off";
  ExpectCursor(5, 3);
}

TEST_F(KitLines, DeleteLineMovesTheRestUp) {
  crt::MoveCursor(5, 3);
  crt::DeleteLine();
  EXPECT_EQ(Row(2), "B");
  EXPECT_EQ(Row(3), "D");
  EXPECT_EQ(Row(24), "Y");
  EXPECT_EQ(Row(25), "");
  ExpectCursor(5, 3);
}

TEST_F(KitLines, OnTheBottomRowBothOnlyBlankIt) {
  crt::MoveCursor(1, 25);
  crt::InsertLine();
  EXPECT_EQ(Row(24), "X");
  EXPECT_EQ(Row(25), "");
  // InsertLine has just blanked the row, so it needs a mark again for DeleteLine to have something
  // to remove.
  Put(1, 25, 'Y');
  crt::DeleteLine();
  EXPECT_EQ(Row(24), "X");
  EXPECT_EQ(Row(25), "");
}

// What the lost-rows hook hears, a line a report: how the rows went, their
// width, and each row's text with its first cell's attribute.
class KitLostRows : public KitLines {
 protected:
  // Run again for each case of a table: the screen and cursor as at the start.
  void SetUp() override {
    // The mode comes first because setting it clears the screen, which would wipe the row letters
    // KitLines puts there.
    crt::SetTextMode(3);
    KitLines::SetUp();
    // Row 1 gets an attribute of its own, which shows that a report carries the lost cells'
    // attributes and not the current one.
    Cells()[Offset(1, 1) + 1] = kYellowOnBlue;
    crt::SetLostRowsHook([this](const crt::LostRows& lost) { Record(lost); });
  }
  // The hook holds a pointer to this fixture, so it has to go before the fixture does.
  void TearDown() override { crt::SetLostRowsHook(nullptr); }

  // Turns a report into one comparable line, such as "scroll 80x1: A/30". A wrong cell count stops
  // here and records nothing.
  void Record(const crt::LostRows& lost) {
    std::string line = lost.by == crt::RowsLostBy::kScroll ? "scroll" : "clear";
    line += " " + std::to_string(lost.columns) + "x" + std::to_string(lost.rows) + ":";
    ASSERT_EQ(lost.cells.size(), static_cast<std::size_t>(lost.columns * lost.rows * 2));
    for (int row = 0; row < lost.rows; ++row) {
      const auto first = static_cast<std::size_t>(row * lost.columns * 2);
      std::string text;
      for (int column = 0; column < lost.columns; ++column)
        text += static_cast<char>(lost.cells[first + static_cast<std::size_t>(column) * 2]);
      // On a blank row the search gives npos, and adding 1 wraps it to 0, so the whole text is
      // erased.
      text.erase(text.find_last_not_of(' ') + 1);
      line += " " + text + "/" + std::to_string(lost.cells[first + 1]);
    }
    reports_.push_back(line);
  }

  std::vector<std::string> reports_;
};

// Every row of the screen, as Record writes it: "A/30 B/7 ... Y/7".
std::string AllRowsLostText(int from_row = 1) {
  std::string text;
  for (int row = from_row; row <= 25; ++row) {
    // The leading space matches what Record puts before each row, so the result can follow "clear
    // 80x25:" directly.
    text += " " + std::string(1, static_cast<char>('A' + row - 1)) + "/" +
            std::to_string(row == 1 ? kYellowOnBlue : kGrey);
  }
  return text;
}

TEST_F(KitLostRows, ScrollsAndClearsReportTheRowsTheyLose) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> expected;
  };
  // Rows are reported when they leave at the top of the screen, or when ClearWindow or SetTextMode
  // wipes everything. A row pushed off the bottom, one deleted below the top, and a ClearRegion
  // report nothing, even when the region is the whole screen.
  const std::vector<Case> cases = {
      {"line feed on the bottom row",
       [] {
         crt::MoveCursor(1, 25);
         Write("\n");
       },
       {"scroll 80x1: A/30"}},
      {"wrap at the last cell",
       [] {
         crt::MoveCursor(80, 25);
         Write("z");
       },
       {"scroll 80x1: A/30"}},
      {"two line feeds",
       [] { crt::MoveCursor(1, 25), Write("\n\n"); },
       {"scroll 80x1: A/30", "scroll 80x1: B/7"}},
      {"line feed above the bottom", [] { Write("\n"); }, {}},
      {"line deleted at the top", [] { crt::DeleteLine(); }, {"scroll 80x1: A/30"}},
      {"line deleted below the top",
       [] {
         crt::MoveCursor(1, 3);
         crt::DeleteLine();
       },
       {}},
      {"line inserted", [] { crt::InsertLine(); }, {}},
      {"region cleared", [] { crt::ClearRegion(1, 1, 80, 25); }, {}},
      {"window cleared", [] { crt::ClearWindow(); }, {"clear 80x25:" + AllRowsLostText()}},
      {"text mode set", [] { crt::SetTextMode(3); }, {"clear 80x25:" + AllRowsLostText()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // From the second case on, the hook of the round before is still set while SetUp changes the
    // mode, so that clear is recorded and must be dropped.
    reports_.clear();
    c.act();
    EXPECT_EQ(reports_, c.expected);
  }
}

TEST_F(KitLostRows, RowsAreTheModesWidth) {
  crt::SetTextMode(1);
  // Drops the report of the mode change itself, leaving just the scroll. The 'q' is put in
  // afterwards because the change clears the screen.
  reports_.clear();
  Put(1, 1, 'q');
  crt::MoveCursor(1, 25);
  Write("\n");
  ASSERT_EQ(reports_.size(), 1U);
  EXPECT_EQ(reports_[0], "scroll 40x1: q/7");
}

TEST_F(KitLostRows, NoHookNoReport) {
  crt::SetLostRowsHook(nullptr);
  crt::ClearWindow();
  crt::MoveCursor(1, 25);
  Write("\n");
  EXPECT_TRUE(reports_.empty());
}

TEST_F(Kit, FortyColumnModeKeepsTheAttributeAndWrapsAtForty) {
  crt::TextAttribute = kYellowOnBlue;
  crt::SetTextMode(0x0100 | machine::video::kMode40Colour);  // only the low byte counts
  EXPECT_EQ(pc_.video().Mode(), machine::video::kMode40Colour);
  EXPECT_EQ(crt::ScreenColumns, 40);
  EXPECT_EQ(crt::WindowRight, 39);
  EXPECT_EQ(crt::TextAttribute, kYellowOnBlue);
  // Forty characters fill row 1 and the 41st wraps, which leaves the cursor at (2, 2). The move to
  // column 41 below is then refused, though 80 columns would allow it.
  Write(std::string(41, 'w'));
  EXPECT_EQ(Row(1), std::string(40, 'w'));
  EXPECT_EQ(Row(2), "w");
  ExpectCursor(2, 2);
  crt::MoveCursor(41, 1);
  ExpectCursor(2, 2);
}

// --- Keys ---

TEST_F(Kit, ExtendedKeyGivesZeroThenItsScanCode) {
  constexpr std::uint8_t kUpScan = 0x48;
  // A key is its character and then its scan code; character 0 marks a key that has no character.
  pc_.keyboard().Push({0, kUpScan});
  pc_.keyboard().Push({'a', 0x1E});
  ASSERT_TRUE(crt::KeyWaiting());
  EXPECT_EQ(crt::ReadKeyCode(), 0);
  EXPECT_EQ(crt::LastScanCode(), kUpScan);
  EXPECT_TRUE(crt::KeyWaiting()) << "the second byte waits";
  // Hands out the held scan code without taking a new key, so 'a' is still there for the next
  // read.
  EXPECT_EQ(crt::ReadKeyCode(), kUpScan);
  EXPECT_EQ(crt::LastScanCode(), kUpScan);
  EXPECT_EQ(crt::ReadKeyCode(), 'a');
  EXPECT_EQ(crt::LastScanCode(), 0x1E);
  EXPECT_FALSE(crt::KeyWaiting());
}

TEST_F(Kit, StuffedKeysCarryScanCodeZero) {
  // A typed Esc and a stuffed one both read as 27; the scan code is what tells them apart.
  pc_.keyboard().Push({27, machine::scan::kEscape});
  crt::StuffKeys("\x1b[");
  EXPECT_EQ(crt::ReadKeyCode(), 27);
  EXPECT_EQ(crt::LastScanCode(), machine::scan::kEscape);
  EXPECT_EQ(crt::ReadKeyCode(), 27);
  EXPECT_EQ(crt::LastScanCode(), machine::scan::kStuffed);
  EXPECT_EQ(crt::ReadKeyCode(), '[');
}

TEST_F(Kit, StuffKeysTakesFifteenAndDropsWhatDoesNotFit) {
  crt::StuffKeys("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(pc_.keyboard().Count(), 15);
  std::string got;
  while (pc_.keyboard().Count() > 0) got += static_cast<char>(crt::ReadKeyCode());
  EXPECT_EQ(got, "ABCDEFGHIJKLMNO");

  // Ten typed keys leave room for five, so "01234" goes in and the rest is dropped. Keys already
  // waiting are not overwritten.
  for (int i = 0; i < 10; ++i) pc_.keyboard().Push({'k', 0x25});
  crt::StuffKeys("0123456789");
  EXPECT_EQ(pc_.keyboard().Count(), 15);
  got.clear();
  while (pc_.keyboard().Count() > 0) got += static_cast<char>(crt::ReadKeyCode());
  EXPECT_EQ(got, "kkkkkkkkkk01234");
}

TEST_F(Kit, ReadKeyCodeWaitsThroughThePollHook) {
  int waits = 0;
  crt::SetPollHook([&](bool may_wait) {
    EXPECT_TRUE(may_wait);
    // The key arrives on the third poll; ReadKeyCode has to keep calling the hook until then.
    if (++waits == 3) pc_.keyboard().Push({'q', 0x10});
  });
  EXPECT_EQ(crt::ReadKeyCode(), 'q');
  EXPECT_EQ(waits, 3);
}

TEST_F(Kit, KeyWaitingPollsAndMayWaitOnlyWhenNoKeyWaits) {
  std::vector<bool> waits;
  crt::SetPollHook([&](bool may_wait) {
    waits.push_back(may_wait);
    pc_.keyboard().Push({'k', 0x25});
  });
  EXPECT_TRUE(crt::KeyWaiting());
  EXPECT_TRUE(crt::KeyWaiting());
  // The first call finds no key and lets the hook wait. The second still polls, but with false,
  // because the key pushed by the first is there.
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));
}

// --- Sound and time ---

TEST_F(Kit, PauseTakesItsTimeOnTheMachineClock) {
  const machine::Micros before = pc_.Now();
  crt::Pause(1000);
  // 1000 milliseconds are 1,000,000 microseconds. The match can be exact because the clock is
  // virtual.
  EXPECT_EQ(pc_.Now() - before, 1000 * 1000);
}

TEST_F(Kit, TonesAtEighteenHertzOrLessAreIgnored) {
  crt::StartTone(18);
  EXPECT_EQ(pc_.speaker().Frequency(), 0);
  // A refused tone leaves no log entry, so the two entries counted below are the 19 Hz start and
  // its stop.
  EXPECT_TRUE(pc_.speaker().Log().empty());
  crt::StartTone(19);
  EXPECT_EQ(pc_.speaker().Frequency(), 19);
  crt::Pause(50);
  crt::StopTone();
  const auto log = pc_.speaker().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].at_us - log[0].at_us, 50 * 1000);
  EXPECT_EQ(log[1].hz, 0);
}

// --- Ctrl-Break ---

struct BreakCase {
  const char* name;
  void (*trigger)();
};

// The calls that must notice a pending break; each is expected to end the program instead of
// returning.
const BreakCase kBreakPoints[] = {
    {"AtOutput", [] { std::cout << "text" << std::flush; }},
    {"AtWriteOutput", [] { crt::WriteOutput('t'); }},
    {"AtReadKeyCode", [] { crt::ReadKeyCode(); }},
    {"AtKeyWaiting", [] { crt::KeyWaiting(); }},
};

// Global because the exit handler is a plain function with no place for state. The test sets it
// back to 0, since it runs once per table row.
int break_handler_runs = 0;
void CountingExitHandler() { ++break_handler_runs; }

class KitBreak : public Kit, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(KitBreak, ShowsCaretCEmptiesKeysAndExitsWith255) {
  break_handler_runs = 0;
  // A waiting key lets the count of 0 at the end show that the break emptied the queue.
  pc_.keyboard().Push({'a', 0x1E});
  Write("ab");
  const int code = dos::RunProgram(
      [](const auto&) {
        dos::SetExitProc(CountingExitHandler);
        dos::RequestBreak();
        GetParam().trigger();
        ADD_FAILURE() << "the program went on after Ctrl-Break";
      },
      {});
  EXPECT_EQ(code, 255);
  EXPECT_EQ(break_handler_runs, 1);
  EXPECT_EQ(Row(1), "ab^C");
  // The break ends the line after "^C", so the later "after" starts on row 2.
  ExpectCursor(1, 2);
  EXPECT_EQ(pc_.keyboard().Count(), 0);
  EXPECT_FALSE(dos::BreakPending());
  Write("after");  // standard output still works
  EXPECT_EQ(Row(2), "after");
}

INSTANTIATE_TEST_SUITE_P(Table, KitBreak, ::testing::ValuesIn(kBreakPoints),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Kit, BreakEndsAWaitForAKey) {
  int waits = 0;
  crt::SetPollHook([&](bool) {
    // The break comes from inside the wait; a count of 2 shows that ReadKeyCode did not poll again
    // after it.
    if (++waits == 2) dos::RequestBreak();
  });
  const int code = dos::RunProgram([](const auto&) { crt::ReadKeyCode(); }, {});
  EXPECT_EQ(code, 255);
  EXPECT_EQ(waits, 2);
}

// --- Adapters ---

class KitOnCga : public Kit {
 protected:
  KitOnCga() : Kit({{machine::Adapter::Cga, false}}) {}
};

TEST_F(KitOnCga, SetsCheckSnow) { EXPECT_TRUE(crt::CheckSnow); }

// Differs from a plain VGA machine in the second flag, which is what detection finds.
class KitUnderMultitasker : public Kit {
 protected:
  KitUnderMultitasker() : Kit({{machine::Adapter::Vga, true}}) {}
};

TEST_F(KitUnderMultitasker, DetectionMovesWritesToTheShadowBuffer) {
  crt::ReinitVideo();
  EXPECT_FALSE(crt::MultitaskerPresent) << "only asked when detection is on";
  EXPECT_EQ(crt::VideoSegment, machine::video::kColourSegment);
  crt::DetectMultitasker = true;
  crt::ReinitVideo();
  EXPECT_TRUE(crt::MultitaskerPresent);
  EXPECT_EQ(crt::VideoSegment, machine::video::kShadowSegment);
  Write("shadow");
  // Both buffers are named here because Cells() would show just the one in use.
  EXPECT_EQ(pc_.video().Buffer(machine::video::kShadowSegment)[0], 's');
  EXPECT_EQ(pc_.video().Buffer(machine::video::kColourSegment)[0], ' ');
}

TEST_F(Kit, PlainMachineHasNoMultitasker) {
  crt::DetectMultitasker = true;
  crt::ReinitVideo();
  EXPECT_FALSE(crt::MultitaskerPresent);
  EXPECT_EQ(crt::VideoSegment, machine::video::kColourSegment);
}

TEST_F(Kit, OutputMarksTheScreenChanged) {
  const std::uint64_t before = pc_.video().ChangeCount();
  Write("x");
  EXPECT_GT(pc_.video().ChangeCount(), before);
}

}  // namespace

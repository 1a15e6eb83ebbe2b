// The screen commands: cursor movement and its clamps, erasing, line
// insertion and deletion, colours, modes, the cursor-position report and
// the saved cursor, each as a table of bytes in and screen out.
#include <algorithm>

#include "tests/ansi/ansi_fixture.h"

namespace ansi_test {
namespace {

using ansi_test::PrintTo;

// --- Cursor movement ---

struct MoveCase {
  std::string name;
  // Column first, then row, both counted from 1; the escape sequences in bytes name the row first.
  Position from;
  std::string bytes;
  Position to;
};

// GoogleTest builds a new fixture for each table row, so each one starts on a Session of its own,
// with the kit and the emulator freshly started.
class CursorTest : public AnsiTest, public ::testing::WithParamInterface<MoveCase> {};

// The start position is set through the kit and not by an escape sequence, so a row tests only its
// own bytes. Only the cursor is compared; characters drawn on the way, such as the xyz in
// SaveMoveRestore, are not checked here.
TEST_P(CursorTest, MovesAndClamps) {
  const MoveCase& c = GetParam();
  crt::MoveCursor(static_cast<std::uint8_t>(c.from.column), static_cast<std::uint8_t>(c.from.row));
  Feed(c.bytes);
  EXPECT_EQ(Cursor(), c.to);
}

// Positions read column, row while the H and f sequences read row, column, so ESC[7;20f has to end
// at {20, 7}. A missing or zero parameter counts as 1, and a target off the screen stops at the
// edge: from row 3, five up ends on row 1. Parameters wrap at 16 bits: 65535 is still a huge
// count, but 65537 becomes 1, which is why WrappedRowIsOne expects row 1 and not row 25.
INSTANTIATE_TEST_SUITE_P(
    Moves, CursorTest,
    ::testing::Values(
        MoveCase{"UpDefault", {10, 5}, "\x1b[A", {10, 4}},
        MoveCase{"UpZeroIsOne", {10, 5}, "\x1b[0A", {10, 4}},
        MoveCase{"UpOne", {10, 5}, "\x1b[1A", {10, 4}},
        MoveCase{"UpOnRowOneStays", {10, 1}, "\x1b[A", {10, 1}},
        MoveCase{"UpPastTopClamps", {10, 3}, "\x1b[5A", {10, 1}},
        MoveCase{"UpHugeClamps", {10, 3}, "\x1b[65535A", {10, 1}},
        MoveCase{"DownTwo", {10, 5}, "\x1b[2B", {10, 7}},
        MoveCase{"DownPastBottomClamps", {10, 20}, "\x1b[99B", {10, 25}},
        MoveCase{"RightTwo", {10, 5}, "\x1b[2C", {12, 5}},
        MoveCase{"RightPastEdgeClamps", {10, 5}, "\x1b[200C", {80, 5}},
        MoveCase{"LeftDefault", {10, 5}, "\x1b[D", {9, 5}},
        MoveCase{"LeftPastEdgeClamps", {4, 5}, "\x1b[9D", {1, 5}},
        MoveCase{"HomeH", {30, 12}, "\x1b[H", {1, 1}},
        MoveCase{"HomeF", {30, 12}, "\x1b[f", {1, 1}},
        MoveCase{"ColumnOnly", {30, 12}, "\x1b[;5H", {5, 1}},
        MoveCase{"RowOnly", {30, 12}, "\x1b[7H", {1, 7}},
        MoveCase{"RowAndColumnF", {30, 12}, "\x1b[7;20f", {20, 7}},
        MoveCase{"ZerosAreOne", {30, 12}, "\x1b[0;0H", {1, 1}},
        MoveCase{"BeyondScreenClamps", {30, 12}, "\x1b[30;100H", {80, 25}},
        MoveCase{"WrappedRowIsOne", {30, 12}, "\x1b[65537;3H", {3, 1}},
        MoveCase{"ExtraParamsIgnored", {30, 12}, "\x1b[2;3;4;5H", {3, 2}},
        MoveCase{"PrivateMarkerIgnored", {30, 12}, "\x1b[?4;6H", {6, 4}},
        MoveCase{"RestoreBeforeSaveStays", {10, 10}, "\x1b[u", {10, 10}},
        MoveCase{"SaveMoveRestore", {30, 12}, "\x1b[s\x1b[5;5H\x1b[3Bxyz\x1b[u", {30, 12}},
        MoveCase{"LaterSaveWins", {30, 12}, "\x1b[s\x1b[2;2H\x1b[s\x1b[9;9H\x1b[u", {2, 2}},
        MoveCase{"EraseAllHomes", {30, 12}, "\x1b[2J", {1, 1}},
        MoveCase{"EraseToEndStays", {30, 12}, "\x1b[J", {30, 12}},
        MoveCase{"EraseToStartStays", {30, 12}, "\x1b[1J", {30, 12}},
        MoveCase{"EraseLineStays", {30, 12}, "\x1b[2K", {30, 12}},
        MoveCase{"ReportStays", {30, 12}, "\x1b[6n", {30, 12}}),
    RowName<MoveCase>);

// --- Erasing: which cells become blanks in TextAttribute ---

struct Rect {
  // Counted from 1, with both corners part of the rectangle, so {80, 25, 80, 25} is the single
  // last cell and not an empty area.
  int left, top, right, bottom;  // window cells, inclusive
  bool Holds(int column, int row) const {
    return column >= left && column <= right && row >= top && row <= bottom;
  }
};

struct EraseCase {
  std::string name;
  Position at;
  std::string bytes;
  // The cleared area is the union of these rectangles. An empty list means that no cell may
  // change.
  std::vector<Rect> cleared;
};

// Must differ from kPlainAttribute. Otherwise a blank drawn in the old attribute would pass for
// one drawn in TextAttribute.
constexpr std::uint8_t kEraseAttribute = 0x1E;

class EraseTest : public AnsiTest, public ::testing::WithParamInterface<EraseCase> {};

// Checks the whole screen and not just the rectangles, so clearing one cell too many fails as
// surely as clearing one too few.
TEST_P(EraseTest, ClearsExactlyTheRectangles) {
  const EraseCase& c = GetParam();
  // The fill writes kPlainAttribute straight into video memory, so cells that are not erased keep
  // 0x07 even though TextAttribute changes on the next line.
  FillRowsWithLetters();
  crt::TextAttribute = kEraseAttribute;
  crt::MoveCursor(static_cast<std::uint8_t>(c.at.column), static_cast<std::uint8_t>(c.at.row));
  Feed(c.bytes);
  int wrong = 0;
  for (int row = 1; row <= crt::ScreenRows; ++row)
    for (int column = 1; column <= crt::ScreenColumns; ++column) {
      // For an empty list any_of yields false, so the rows that expect nothing to be cleared need
      // no special case.
      const bool cleared = std::any_of(c.cleared.begin(), c.cleared.end(),
                                       [&](const Rect& r) { return r.Holds(column, row); });
      // Rows 1 to 25 carry 'A' to 'Y', never a space, so a cleared cell can't be mistaken for an
      // untouched one.
      const std::uint8_t want_char = cleared ? ' ' : RowLetter(row);
      const std::uint8_t want_attr = cleared ? kEraseAttribute : kPlainAttribute;
      if (CharAt(column, row) != want_char || AttrAt(column, row) != want_attr) {
        // Names the first five wrong cells only, so that a badly wrong erase doesn't print up to
        // 2000 failures on an 80 by 25 screen. ADD_FAILURE doesn't end the test, so the count goes
        // on and the final check reports the total.
        if (++wrong <= 5) ADD_FAILURE() << "cell (column " << column << ", row " << row << ")";
      }
    }
  EXPECT_EQ(wrong, 0);
}

// The cursor's own cell is cleared in both directions: from {10, 5}, ESC[J clears columns 10 to 80
// of row 5 and then rows 6 to 25, while ESC[1J clears rows 1 to 4 and columns 1 to 10 of row 5. On
// the last or first row the second rectangle drops out. Parameters without a meaning, such as 3
// for J and 9 for K, have to leave the screen as it was.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, EraseTest,
    ::testing::Values(EraseCase{"J0Middle", {10, 5}, "\x1b[J", {{10, 5, 80, 5}, {1, 6, 80, 25}}},
                      EraseCase{"J0LastRowOnlyItsLine", {10, 25}, "\x1b[0J", {{10, 25, 80, 25}}},
                      EraseCase{"J0LastCell", {80, 25}, "\x1b[J", {{80, 25, 80, 25}}},
                      EraseCase{"J1Middle", {10, 5}, "\x1b[1J", {{1, 5, 10, 5}, {1, 1, 80, 4}}},
                      EraseCase{"J1FirstRowOnlyToCursor", {10, 1}, "\x1b[1J", {{1, 1, 10, 1}}},
                      EraseCase{"J2All", {10, 5}, "\x1b[2J", {{1, 1, 80, 25}}},
                      EraseCase{"J3Nothing", {10, 5}, "\x1b[3J", {}},
                      EraseCase{"K0ToLineEnd", {10, 5}, "\x1b[K", {{10, 5, 80, 5}}},
                      EraseCase{"K1ToCursor", {10, 5}, "\x1b[1K", {{1, 5, 10, 5}}},
                      EraseCase{"K1AtColumnOneOneCell", {1, 5}, "\x1b[1K", {{1, 5, 1, 5}}},
                      EraseCase{"K2WholeLine", {10, 5}, "\x1b[2K", {{1, 5, 80, 5}}},
                      EraseCase{"K2LastRow", {10, 25}, "\x1b[2K", {{1, 25, 80, 25}}},
                      EraseCase{"K9Nothing", {10, 5}, "\x1b[9K", {}}),
    RowName<EraseCase>);

// --- Inserting and deleting lines ---

struct LinesCase {
  std::string name;
  // The row the cursor is put on, always in column 1; insertion and deletion start here, and the
  // rows above must stay put.
  int row;
  std::string bytes;
  // One character for each of the 25 rows, top to bottom, so blank rows at the end must be written
  // out as trailing spaces.
  std::string rows;  // each row's letter afterwards, ' ' for a blank row
};

class LinesTest : public AnsiTest, public ::testing::WithParamInterface<LinesCase> {};

// Sums up the screen as one character per row. A row whose characters are not all the same yields
// '?', which no table row expects, so a line moved only in part fails the comparison. Attributes
// are not looked at.
std::string RowLetters() {
  std::string letters;
  for (int row = 1; row <= crt::ScreenRows; ++row) {
    const std::string text = RowText(row, crt::ScreenColumns);
    const bool uniform =
        std::all_of(text.begin(), text.end(), [&](char ch) { return ch == text.front(); });
    letters.push_back(uniform ? text.front() : '?');
  }
  return letters;
}

TEST_P(LinesTest, MovesRowsAndBlanksFreedOnes) {
  const LinesCase& c = GetParam();
  FillRowsWithLetters();
  crt::MoveCursor(1, static_cast<std::uint8_t>(c.row));
  Feed(c.bytes);
  EXPECT_EQ(RowLetters(), c.rows);
}

// From row 10, ESC[3L blanks rows 10 to 12, moves J down to row 13 and pushes W, X and Y off the
// bottom; ESC[3M drops J, K and L, moves M up to row 10 and blanks rows 23 to 25. Sixteen rows are
// left from row 10 on (25 - 10 + 1), so 16, 17 and 65535 all give the same screen. Unlike in
// cursor movement, a missing or zero count does nothing here.
INSTANTIATE_TEST_SUITE_P(
    Lines, LinesTest,
    ::testing::Values(LinesCase{"InsertNoParamNothing", 10, "\x1b[L", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                      LinesCase{"InsertZeroNothing", 10, "\x1b[0L", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                      LinesCase{"DeleteZeroNothing", 10, "\x1b[0M", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                      LinesCase{"InsertThree", 10, "\x1b[3L", "ABCDEFGHI   JKLMNOPQRSTUV"},
                      LinesCase{"DeleteThree", 10, "\x1b[3M", "ABCDEFGHIMNOPQRSTUVWXY   "},
                      LinesCase{"InsertAllRowsLeft", 10, "\x1b[16L", "ABCDEFGHI                "},
                      LinesCase{"InsertMoreThanRowsLeft", 10, "\x1b[17L",
                                "ABCDEFGHI                "},
                      LinesCase{"Insert65535", 10, "\x1b[65535L", "ABCDEFGHI                "},
                      LinesCase{"Delete65535", 10, "\x1b[65535M", "ABCDEFGHI                "},
                      LinesCase{"DeleteOnLastRow", 25, "\x1b[30M", "ABCDEFGHIJKLMNOPQRSTUVWX "},
                      LinesCase{"InsertOnFirstRow", 1, "\x1b[2L", "  ABCDEFGHIJKLMNOPQRSTUVW"}),
    RowName<LinesCase>);

// --- Select graphic rendition ---

struct RenditionCase {
  std::string name;
  std::uint8_t from;
  std::string bytes;
  std::uint8_t attribute;
  // The expected Ansi.ReverseVideo. The attribute alone can't show it: 0x70 could be reversed grey
  // or plain black on grey.
  bool reverse;
};

class RenditionTest : public AnsiTest, public ::testing::WithParamInterface<RenditionCase> {};

// The starting attribute is put into TextAttribute directly, with reverse still off; rows that
// need reverse on switch it on through their own bytes.
TEST_P(RenditionTest, SetsAttributeAndReverse) {
  const RenditionCase& c = GetParam();
  crt::TextAttribute = c.from;
  Feed(c.bytes);
  // Widened to int so that a failure shows plain numbers instead of character values.
  EXPECT_EQ(int{crt::TextAttribute}, int{c.attribute});
  EXPECT_EQ(Ansi.ReverseVideo, c.reverse);
}

// The low four bits of an attribute are the foreground with its bright bit, the high four the
// background with the blink bit. ESC[1;33;44m takes 0x07 to 0x0F, 0x0E and then 0x1E. Reverse
// swaps the halves, and later colours go to the swapped place: 0x07 becomes 0x70, red makes it
// 0x40, and ESC[27m swaps it back to 0x04. For the same reason bright sets the top bit while
// reversed, giving 0xF0. A second 7 must not swap again, and unknown codes change nothing.
INSTANTIATE_TEST_SUITE_P(
    Sgr, RenditionTest,
    ::testing::Values(
        RenditionCase{"EmptyResets", 0x1E, "\x1b[m", 0x07, false},
        RenditionCase{"ZeroResets", 0x1E, "\x1b[0m", 0x07, false},
        RenditionCase{"TwoEmptyReset", 0x1E, "\x1b[;m", 0x07, false},
        RenditionCase{"BrightYellowOnBlue", 0x07, "\x1b[1;33;44m", 0x1E, false},
        RenditionCase{"BlinkOnOff", 0x07, "\x1b[5m\x1b[25m", 0x07, false},
        RenditionCase{"Blink", 0x07, "\x1b[5m", 0x87, false},
        RenditionCase{"DimClearsBright", 0x0F, "\x1b[2m", 0x07, false},
        RenditionCase{"NormalClearsBright", 0x0F, "\x1b[22m", 0x07, false},
        RenditionCase{"UnderlineIsBlue", 0x07, "\x1b[4m", 0x01, false},
        RenditionCase{"NoUnderlineIsRed", 0x07, "\x1b[24m", 0x04, false},
        RenditionCase{"NoUnderlineDoesNotUndo", 0x07, "\x1b[4;24m", 0x04, false},
        RenditionCase{"ForegroundKeepsTheRest", 0x9F, "\x1b[32m", 0x9A, false},
        RenditionCase{"BackgroundKeepsTheRest", 0x8F, "\x1b[46m", 0xBF, false},
        RenditionCase{"WhiteOnBlackFromYellowOnBlue", 0x1E, "\x1b[37;40m", 0x0F, false},
        RenditionCase{"ReverseFromGrey", 0x07, "\x1b[7m", 0x70, true},
        RenditionCase{"RedWhileReversed", 0x07, "\x1b[7m\x1b[31m", 0x40, true},
        RenditionCase{"ReverseOffAfterRed", 0x07, "\x1b[7m\x1b[31m\x1b[27m", 0x04, false},
        RenditionCase{"ReverseFromBrightWhiteOnBlue", 0x1F, "\x1b[7m", 0xF1, true},
        RenditionCase{"ReverseOnOff", 0x1F, "\x1b[7m\x1b[27m", 0x1F, false},
        RenditionCase{"BrightWhileReversedIsBlinkBit", 0x07, "\x1b[7;1m", 0xF0, true},
        RenditionCase{"BackgroundWhileReversed", 0x07, "\x1b[7m\x1b[44m", 0x71, true},
        RenditionCase{"ReverseTwiceOnce", 0x07, "\x1b[7;7m", 0x70, true},
        RenditionCase{"NoReverseWhenOff", 0x1E, "\x1b[27m", 0x1E, false},
        RenditionCase{"ResetWhileReversed", 0x1E, "\x1b[7m\x1b[0m", 0x07, false},
        RenditionCase{"ConcealedChangesNothing", 0x1F, "\x1b[8m", 0x1F, false},
        RenditionCase{"ExtendedColourChangesNothing", 0x1F, "\x1b[38m", 0x1F, false},
        RenditionCase{"LastBackgroundIsWhite", 0x1F, "\x1b[47m", 0x7F, false},
        RenditionCase{"JustPastTheTableChangesNothing", 0x1F, "\x1b[48m", 0x1F, false},
        RenditionCase{"JustPastTheTableWhileReversed", 0x1F, "\x1b[7;48m", 0xF1, true},
        RenditionCase{"UnknownWhileReversed", 0x1F, "\x1b[7m\x1b[8;38;99m", 0xF1, true},
        RenditionCase{"TenthParamTakesTheLast", 0x07, "\x1b[0;0;0;0;0;0;0;0;0;32;31m", 0x04, false},
        RenditionCase{"PrivateMarkerIgnored", 0x07, "\x1b[?1m", 0x0F, false}),
    RowName<RenditionCase>);

// Text written after a colour change carries the new attribute.
TEST_F(AnsiTest, TextIsDrawnInTheSelectedAttribute) {
  // The attribute goes from 0x07 through 0x0F (bright) and 0x0C (red) to 0x1C (on blue) for b, is
  // swapped to 0xC1 for c and is reset to 0x07 for d. The sequences themselves take up no cells,
  // so the four letters stand side by side.
  Feed("a\x1b[1;31;44mb\x1b[7mc\x1b[0md");
  EXPECT_EQ(AttrAt(1, 1), 0x07);
  EXPECT_EQ(AttrAt(2, 1), 0x1C);
  EXPECT_EQ(AttrAt(3, 1), 0xC1);
  EXPECT_EQ(AttrAt(4, 1), 0x07);
  EXPECT_EQ(RowText(1, 4), "abcd");
}

// --- Text modes ---

struct ModeCase {
  std::string name;
  // Rows that select a mode start in a different one, so that a command which did nothing would be
  // noticed.
  std::uint16_t from;
  std::string bytes;
  std::uint8_t mode;
};

class ModeTest : public AnsiTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, SelectsModeKeepingAttribute) {
  const ModeCase& c = GetParam();
  crt::SetTextMode(c.from);
  // Set after SetTextMode, so that 0x1E is in place when the bytes arrive, whatever the kit's own
  // mode change does to the attribute.
  crt::TextAttribute = 0x1E;
  Feed(c.bytes);
  EXPECT_EQ(machine().video().Mode(), c.mode);
  // WindowRight counts from 0, so a full-width window has 79 in an 80-column mode and 39 in a
  // 40-column one. The window has to follow the new width and not keep the old one.
  EXPECT_EQ(int{crt::WindowRight} + 1, int{machine().video().Columns()});
  EXPECT_EQ(crt::TextAttribute, 0x1E);
}

// The marker (=, ? or none) and the final letter (h or l) make no difference: ESC[?3l selects mode
// 3 just as ESC[=3h does. Only the number counts, and a missing one is 0. The numbers 4, 7 and 25
// must leave the mode alone.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(ModeCase{"EqualsThreeH", 1, "\x1b[=3h", 3},
                                           ModeCase{"ThreeH", 1, "\x1b[3h", 3},
                                           ModeCase{"QuestionThreeL", 1, "\x1b[?3l", 3},
                                           ModeCase{"ZeroH", 3, "\x1b[0h", 0},
                                           ModeCase{"OneL", 3, "\x1b[=1l", 1},
                                           ModeCase{"TwoH", 3, "\x1b[2h", 2},
                                           ModeCase{"NoParamIsZero", 3, "\x1b[h", 0},
                                           ModeCase{"FourNothing", 3, "\x1b[=4h", 3},
                                           ModeCase{"TwentyFiveNothing", 3, "\x1b[?25h", 3},
                                           ModeCase{"WrapOffNothing", 3, "\x1b[?7l", 3},
                                           ModeCase{"WrapOnNothing", 3, "\x1b[7h", 3}),
                         RowName<ModeCase>);

// Output always wraps at the right edge, whatever ESC[?7l said.
TEST_F(AnsiTest, WrapOffStillWraps) {
  // Starting at column 79, a and b fill the last two columns and c goes to column 1 of row 2,
  // which leaves the cursor at column 2.
  Feed("\x1b[?7l\x1b[1;79Habc");
  EXPECT_EQ(RowText(1, 80).substr(78), "ab");
  EXPECT_EQ(CharAt(1, 2), 'c');
  EXPECT_EQ(Cursor(), (Position{2, 2}));
}

// --- The cursor-position report ---

struct ReportCase {
  std::string name;
  Position at;
  std::string bytes;
  std::string reply;
};

class ReportTest : public AnsiTest, public ::testing::WithParamInterface<ReportCase> {};

// Taking the keys empties the buffer, so the comparison covers everything that was stuffed, scan
// codes included. An empty reply therefore demands that no key at all is waiting.
TEST_P(ReportTest, StuffsReplyAsKeys) {
  const ReportCase& c = GetParam();
  crt::MoveCursor(static_cast<std::uint8_t>(c.at.column), static_cast<std::uint8_t>(c.at.row));
  Feed(c.bytes);
  EXPECT_EQ(TakeKeys(), StuffedKeys(c.reply));
}

// The reply gives the row first, so the position {12, 5} is reported as 5;12. A second parameter
// doesn't stop the report, but a first one other than 6, or none, sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Reports, ReportTest,
    ::testing::Values(ReportCase{"Row5Column12", {12, 5}, "\x1b[6n", "\x1b[5;12R"},
                      ReportCase{"BottomRight", {80, 25}, "\x1b[6n", "\x1b[25;80R"},
                      ReportCase{"Home", {1, 1}, "\x1b[6n", "\x1b[1;1R"},
                      ReportCase{"ExtraParamStillReports", {12, 5}, "\x1b[6;1n", "\x1b[5;12R"},
                      ReportCase{"FiveSendsNothing", {12, 5}, "\x1b[5n", ""},
                      ReportCase{"NoParamSendsNothing", {12, 5}, "\x1b[n", ""}),
    RowName<ReportCase>);

// Lives outside the fixture because RecordReply is a free function that gets nothing but the text;
// each test that uses it must clear it first.
std::vector<std::string> g_replies;
void RecordReply(const std::string& text) { g_replies.push_back(text); }

// Comparing with a one-element vector checks how the reply is handed over as well as its text:
// passed on character by character, it would leave seven entries.
TEST_F(AnsiTest, ReportGoesToReplyHookAsOneString) {
  g_replies.clear();
  Ansi.AnsiReplyHook = RecordReply;
  crt::MoveCursor(12, 5);
  Feed("\x1b[6n");
  EXPECT_EQ(g_replies, std::vector<std::string>{"\x1b[5;12R"});
}

// --- IntToText ---

struct NumberCase {
  std::string name;
  std::int32_t value;
  std::string text;
};

// Not based on AnsiTest, since the conversion is called without a machine or a started emulator.
class IntToTextTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(IntToTextTest, Decimal) { EXPECT_EQ(IntToText(GetParam().value), GetParam().text); }

// The smallest value is written as a subtraction because C++ has no negative literals and
// 2147483648 alone doesn't fit a 32-bit int. It has no positive counterpart in 32 bits either, so
// a conversion that simply negated it would overflow.
INSTANTIATE_TEST_SUITE_P(Numbers, IntToTextTest,
                         ::testing::Values(NumberCase{"Zero", 0, "0"}, NumberCase{"One", 1, "1"},
                                           NumberCase{"Hundred", 100, "100"},
                                           NumberCase{"Minus", -5, "-5"},
                                           NumberCase{"Largest", 2147483647, "2147483647"},
                                           NumberCase{"Smallest", -2147483647 - 1, "-2147483648"}),
                         RowName<NumberCase>);

}  // namespace
}  // namespace ansi_test

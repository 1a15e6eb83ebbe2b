// The parser: what each byte does to the state, the parameters and the
// quoted text, and what plain text, control characters and the default
// hooks put on the screen.
#include <algorithm>
#include <array>
#include <iostream>

#include "platform/dos/dos.h"
#include "tests/ansi/ansi_fixture.h"

namespace ansi_test {
namespace {

using ansi_test::PrintTo;

using State = AnsiParserState;
using Params = std::array<std::uint16_t, kAnsiParamCount>;

// --- Parser state after a run of bytes ---

struct ParseCase {
  std::string name;
  std::string bytes;
  State state;
  std::uint16_t index;
  Params params;
  std::string text;
};

class ParserStateTest : public AnsiTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParserStateTest, LeavesStateParamsAndText) {
  const ParseCase& c = GetParam();
  Feed(c.bytes);
  EXPECT_EQ(Ansi.AnsiState, c.state);
  EXPECT_EQ(Ansi.AnsiParamIndex, c.index);
  EXPECT_EQ(Params(std::to_array(Ansi.AnsiParams)), c.params);
  EXPECT_EQ(Ansi.AnsiText, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ParserStateTest,
    ::testing::Values(
        ParseCase{"NothingYet", "", State::PlainText, 0, {}, ""},
        ParseCase{"TwelveParamsFoldIntoTenth",
                  "\x1b[1;2;3;4;5;6;7;8;9;10;11;12m",
                  State::PlainText,
                  10,
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 12},
                  ""},
        ParseCase{"NumberWrapsAt16Bits", "\x1b[65537m", State::PlainText, 1, {1}, ""},
        ParseCase{"EmptyParamsAreZero", "\x1b[5;;7m", State::PlainText, 3, {5, 0, 7}, ""},
        ParseCase{"SemicolonInQuotesIsText", "\x1b[\"a;b\"p", State::PlainText, 1, {}, "\"a;b\""},
        ParseCase{"OtherQuoteIsText", "\x1b['a\"b'p", State::PlainText, 1, {}, "'a\"b'"},
        ParseCase{"StringTakesAParamPosition",
                  "\x1b[1;\"x\";2p",
                  State::PlainText,
                  3,
                  {1, 0, 2},
                  "\"x\""},
        ParseCase{"StringsJoinInOrder", "\x1b[\"ab\"'c'p", State::PlainText, 1, {}, "\"ab\"'c'"},
        ParseCase{"DigitAfterStringStartsNumber", "\x1b[\"a\"7", State::InNumber, 1, {7}, "\"a\""},
        ParseCase{"InsideNumber", "\x1b[12", State::InNumber, 1, {12}, ""},
        ParseCase{"AfterNumberSeparator", "\x1b[12;", State::AfterItem, 2, {12}, ""},
        ParseCase{"AfterLeadingSeparator", "\x1b[;", State::AfterSeparator, 2, {}, ""},
        ParseCase{"EqualsAfterBracket", "\x1b[=", State::AfterSeparator, 1, {}, ""},
        ParseCase{"QuestionAfterBracket", "\x1b[?", State::AfterSeparator, 1, {}, ""},
        ParseCase{"InsideString", "\x1b[\"a1;\x1b", State::EscapeSeen, 1, {}, "\"a1;"},
        ParseCase{"ClosedString", "\x1b[\"a\"", State::AfterItem, 1, {}, "\"a\""},
        ParseCase{"EscapeAbandonsKeepingParams", "\x1b[4;5\x1b", State::EscapeSeen, 2, {4, 5}, ""},
        ParseCase{"ParamsOutliveTheSequence", "\x1b[4;5mxy", State::PlainText, 2, {4, 5}, ""},
        ParseCase{"NextSequenceResets", "\x1b[4;\"t\"p\x1b[m", State::PlainText, 1, {}, ""},
        ParseCase{"EscapeEscapeBracket", "\x1b\x1b[3", State::InNumber, 1, {3}, ""},
        ParseCase{"EscapeOtherIsNoSequence", "\x1b[7m\x1bx", State::PlainText, 1, {7}, ""},
        ParseCase{"QuoteEndsNumber", "\x1b[5\"z", State::PlainText, 1, {5}, ""}),
    RowName<ParseCase>);

// Text beyond 255 characters is dropped, the closing quote among it, but
// the parsing goes on: the quote still closes the string.
TEST_F(AnsiTest, QuotedTextStopsAt255Characters) {
  Feed("\x1b[\"" + std::string(300, 'a') + "\"p");
  EXPECT_EQ(Ansi.AnsiText.size(), kAnsiTextMax);
  EXPECT_EQ(Ansi.AnsiText.front(), '"');
  EXPECT_EQ(Ansi.AnsiText.back(), 'a');
  EXPECT_EQ(Ansi.AnsiState, State::PlainText);
  EXPECT_EQ(Cursor(), (Position{1, 1}));  // the 'p' was taken as the final
}

// A state left inconsistent by a caller cannot reach outside the parameters.
TEST_F(AnsiTest, ParamIndexOutOfRangeStaysInside) {
  Ansi.AnsiState = State::BracketSeen;
  Ansi.AnsiParamIndex = 0;
  Feed("7");
  EXPECT_EQ(Ansi.AnsiParams[0], 7);
  Ansi.AnsiState = State::InNumber;
  Ansi.AnsiParamIndex = 60000;
  Feed("3");
  EXPECT_EQ(Ansi.AnsiParams[kAnsiParamCount - 1], 3);
}

// --- The text hook ---

std::vector<std::string> g_texts;
void RecordText(const std::string& text) { g_texts.push_back(text); }

class TextHookTest : public AnsiTest {
 protected:
  TextHookTest() {
    g_texts.clear();
    Ansi.AnsiTextHook = RecordText;
  }
};

TEST_F(TextHookTest, QuotedTextReachesHookWithQuotes) {
  Feed("\x1b[\"a;b\"p");
  EXPECT_EQ(g_texts, std::vector<std::string>{"\"a;b\""});
  EXPECT_EQ(Ansi.AnsiParamIndex, 1);
}

TEST_F(TextHookTest, PAloneHandsOnEmptyText) {
  Feed("\x1b[p\x1b[3;4p");
  EXPECT_EQ(g_texts, (std::vector<std::string>{"", ""}));
}

// --- The control hook ---

std::string g_controls;
void RecordControl(std::uint8_t ch) { g_controls.push_back(static_cast<char>(ch)); }

// The default hook's spaces take a shorter way to the screen; any other hook
// must still be handed every space and control character, from text, after
// a dropped Escape and as the final of a sequence, and nothing drawn for them.
TEST_F(AnsiTest, OwnControlHookSeesEverySpaceAndControl) {
  g_controls.clear();
  Ansi.AnsiControlHook = RecordControl;
  const ScreenState before = Capture();
  Feed(std::string("  \t\r\n\x01\x1b \x1b[ \x1b[1\x08\x00 ", 17));
  EXPECT_EQ(g_controls, std::string("  \t\r\n\x01  \x08\x00 ", 11));
  EXPECT_EQ(Capture(), before);
}

TEST_F(AnsiTest, DefaultTextHookShowsNothing) {
  const ScreenState before = Capture();
  Feed("\x1b[\"hello\"p");
  EXPECT_EQ(Capture(), before);
}

// --- What plain text, control characters and odd sequences draw ---

struct DrawCase {
  std::string name;
  std::string bytes;
  std::string row_one;  // the first columns of row 1 afterwards
  Position cursor;
};

class DrawTest : public AnsiTest, public ::testing::WithParamInterface<DrawCase> {};

TEST_P(DrawTest, DrawsRowOneAndLeavesCursor) {
  const DrawCase& c = GetParam();
  Feed(c.bytes);
  EXPECT_EQ(RowText(1, static_cast<int>(c.row_one.size())), c.row_one);
  EXPECT_EQ(Cursor(), c.cursor);
}

INSTANTIATE_TEST_SUITE_P(
    Transcripts, DrawTest,
    ::testing::Values(DrawCase{"PlainText", "Hello", "Hello ", {6, 1}},
                      DrawCase{"SpaceIsWritten", "a b", "a b ", {4, 1}},
                      DrawCase{"OtherControlShowsGlyph", "a\x01\x1f", "a\x01\x1f ", {4, 1}},
                      DrawCase{
                          "NulShowsGlyph", std::string("a\0b", 3), std::string("a\0b ", 4), {4, 1}},
                      DrawCase{"EscapeEscapeIsOneSequence", "\x1b\x1b[1mA", "A ", {2, 1}},
                      DrawCase{"EscapeThenLetterShowsLetter", "\x1bx", "x ", {2, 1}},
                      DrawCase{"EscapeThenReturnReturns", "ab\x1b\rc", "cb ", {2, 1}},
                      DrawCase{"ReturnEndsSequence", "ab\x1b[1\rc", "cb ", {2, 1}},
                      DrawCase{"EqualsThenQuestionShowsQuestion", "\x1b[=?", "? ", {2, 1}},
                      DrawCase{"SecondEqualsShowsEquals", "\x1b[==", "= ", {2, 1}},
                      DrawCase{"LateQuestionShowsQuestion", "\x1b[5?", "? ", {2, 1}},
                      DrawCase{"QuoteAsFinalThenPlainText", "\x1b[5\"xy", "\"xy ", {4, 1}},
                      DrawCase{"UnknownFinalShown", "\x1b[5x", "x ", {2, 1}},
                      DrawCase{"UnknownFinalBackspace", "abc\x1b[1\b", "ab  ", {3, 1}},
                      DrawCase{"PShowsNothing", "\x1b[5P", " ", {1, 1}},
                      DrawCase{"AtShowsNothing", "\x1b[5@", " ", {1, 1}},
                      DrawCase{"ReportShowsNothing", "\x1b[1;2R", " ", {1, 1}},
                      DrawCase{"BracketInTextIsText", "a[b", "a[b ", {4, 1}},
                      DrawCase{"LineEnd", "ab\r\ncd", "ab ", {3, 2}},
                      DrawCase{"BackspaceAtColumnOne", "\b", " ", {1, 1}},
                      DrawCase{"BackspaceBlanksLeftCell", "abcdefghi\b", "abcdefgh  ", {9, 1}},
                      DrawCase{"TabFromColumnOne", "\t", " ", {9, 1}},
                      DrawCase{"TabFromAStop", "12345678\t", "12345678 ", {17, 1}},
                      DrawCase{"TabFromColumnSeven", "123456\t", "123456 ", {9, 1}}),
    RowName<DrawCase>);

// The emulator's text reaches the console without the stream; the screen
// must be the one that writing the same bytes to standard output leaves,
// across wrapping at the edge and scrolling, in both widths.
class GlyphTest : public ::testing::TestWithParam<std::uint16_t> {};

std::string PlainStream() {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text.push_back(static_cast<char>('!' + (i * 7) % 90));
    if (i % 97 == 96) text += "\r\n";
    if (i % 41 == 40) text.push_back(static_cast<char>(0xDB));
  }
  return text;
}

ScreenState DrawFresh(std::uint16_t mode, bool through_emulator) {
  Session session;
  crt::SetTextMode(mode);
  crt::TextAttribute = 0x1E;
  const std::string text = PlainStream();
  if (through_emulator) {
    Feed(text);
  } else {
    std::cout << text;
  }
  return Capture();
}

TEST_P(GlyphTest, DrawsAsStandardOutputDoes) {
  const ScreenState console = DrawFresh(GetParam(), false);
  const ScreenState emulator = DrawFresh(GetParam(), true);
  EXPECT_EQ(emulator, console);
}

INSTANTIATE_TEST_SUITE_P(Widths, GlyphTest, ::testing::Values(std::uint16_t{3}, std::uint16_t{1}));

// A pending Ctrl-Break takes effect at the next character shown, as it does
// at any output: the character is not drawn, "^C" is, and the program ends.
TEST_F(AnsiTest, CtrlBreakTakesEffectAtAGlyph) {
  const int code = dos::RunProgram(
      [](const std::vector<std::string>&) {
        dos::RequestBreak();
        Feed("x");
        ADD_FAILURE() << "the program went on after Ctrl-Break";
      },
      {});
  EXPECT_EQ(code, 255);
  EXPECT_EQ(RowText(1, 3), "^C ");
  EXPECT_FALSE(dos::BreakPending());
}

// Backspace blanks in the current attribute.
TEST_F(AnsiTest, BackspaceBlanksInTextAttribute) {
  Feed("ab");
  crt::TextAttribute = 0x1E;
  Feed("\b");
  EXPECT_EQ(CharAt(2, 1), ' ');
  EXPECT_EQ(AttrAt(2, 1), 0x1E);
}

// --- Tab stops ---

struct TabCase {
  std::string name;
  std::uint16_t mode;
  int from_column;
  int to_column;
};

class TabTest : public AnsiTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(TabTest, MovesToNextStop) {
  const TabCase& c = GetParam();
  crt::SetTextMode(c.mode);
  crt::MoveCursor(static_cast<std::uint8_t>(c.from_column), 3);
  Feed("\t");
  EXPECT_EQ(Cursor(), (Position{c.to_column, 3}));
}

constexpr std::uint16_t kMode80 = 3;
constexpr std::uint16_t kMode40 = 1;

INSTANTIATE_TEST_SUITE_P(
    Stops, TabTest,
    ::testing::Values(TabCase{"From1", kMode80, 1, 9}, TabCase{"From9", kMode80, 9, 17},
                      TabCase{"From16", kMode80, 16, 17}, TabCase{"From65", kMode80, 65, 73},
                      TabCase{"From70", kMode80, 70, 73}, TabCase{"From71Stays", kMode80, 71, 71},
                      TabCase{"From72Stays", kMode80, 72, 72},
                      TabCase{"From80Stays", kMode80, 80, 80}, TabCase{"Narrow25", kMode40, 25, 33},
                      TabCase{"Narrow32", kMode40, 32, 33},
                      TabCase{"NarrowStopBeyondEdgeStays", kMode40, 33, 33},
                      TabCase{"NarrowLastColumnStays", kMode40, 40, 40}),
    RowName<TabCase>);

// --- The bell ---

TEST_F(AnsiTest, BellIsFiftyMsOf500HzThenFiftyMsSilence) {
  const machine::Micros start = machine().Now();
  Feed("\a");
  EXPECT_EQ(machine().Now() - start, 100'000);
  std::vector<machine::ToneEvent> log = machine().speaker().Log();
  // Switching an idle speaker off may or may not be logged; what sounds is.
  const auto on =
      std::find_if(log.begin(), log.end(), [](const machine::ToneEvent& e) { return e.hz != 0; });
  ASSERT_NE(on, log.end());
  EXPECT_EQ(*on, (machine::ToneEvent{start, 500}));
  ASSERT_NE(on + 1, log.end());
  EXPECT_EQ(*(on + 1), (machine::ToneEvent{start + 50'000, 0}));
  EXPECT_EQ(machine().speaker().Frequency(), 0);
  EXPECT_EQ(Cursor(), (Position{1, 1}));
  EXPECT_EQ(CharAt(1, 1), ' ');
}

// --- Replies through the keyboard buffer ---

TEST_F(AnsiTest, ReplyAsKeysCutsToFifteen) {
  ReplyAsKeys("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(TakeKeys(), StuffedKeys("ABCDEFGHIJKLMNO"));
}

TEST_F(AnsiTest, ReplyAsKeysDropsWhatDoesNotFit) {
  ReplyAsKeys("0123456789");
  ReplyAsKeys("abcdefghij");
  EXPECT_EQ(TakeKeys(), StuffedKeys("0123456789abcde"));
}

TEST_F(AnsiTest, InitPutsDefaultHooksBack) {
  Ansi.AnsiControlHook = nullptr;
  Ansi.AnsiReplyHook = nullptr;
  Ansi.AnsiTextHook = RecordText;
  AnsiInit();
  EXPECT_EQ(Ansi.AnsiControlHook, &WriteControlChar);
  EXPECT_EQ(Ansi.AnsiReplyHook, &ReplyAsKeys);
  EXPECT_EQ(Ansi.AnsiTextHook, &IgnoreText);
  EXPECT_EQ(AnsiDevice().mode(), AnsiDeviceBuf::Mode::Output);
}

}  // namespace
}  // namespace ansi_test

// The scrollback viewer on a small screen (20 x 5: four rows of history
// and the bar): where each key puts the view, the search, the view that
// stays put or follows while the board goes on, and the bar's marker.
#include "platform/linux/controls/scrollback_viewer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using linux_side::Cell;
using machine::KeyWord;

constexpr int kColumns = 20;
constexpr int kRows = 5;
constexpr KeyWord kUp{0, 0x48}, kDown{0, 0x50}, kPageUp{0, 0x49}, kPageDown{0, 0x51},
    kHome{0, 0x47}, kEnd{0, 0x4F}, kEscape{27, 1}, kEnter{13, 0x1C}, kBackspace{8, 0x0E};
constexpr std::uint8_t kMatchAttribute = 0x2F;

KeyWord Typed(char c) { return {static_cast<std::uint8_t>(c), 0x10}; }

std::vector<Cell> RowOf(const std::string& text) {
  std::vector<Cell> row(kColumns);
  for (std::size_t i = 0; i < text.size(); ++i)
    row[i].character = static_cast<std::uint8_t>(text[i]);
  return row;
}

class Viewer : public testing::Test {
 protected:
  // "Line 1" to "Line 30" kept, the screen "Screen 1" to "Screen 5".
  Viewer() : ring_(100) {
    for (int n = 1; n <= 30; ++n) Keep("Line " + std::to_string(n));
    screen_.columns = kColumns;
    screen_.rows = kRows;
    for (int n = 1; n <= kRows; ++n) {
      const std::vector<Cell> row = RowOf("Screen " + std::to_string(n));
      screen_.cells.insert(screen_.cells.end(), row.begin(), row.end());
    }
  }
  void Keep(const std::string& text) { ring_.Add(RowOf(text)); }

  void Press(std::initializer_list<KeyWord> keys) {
    for (const KeyWord key : keys) EXPECT_TRUE(viewer_.Key(key, screen_));
  }
  void Type(const std::string& text) {
    for (const char c : text) Press({Typed(c)});
  }
  // The view's rows of text, and its bar apart.
  std::vector<std::string> View(std::uint64_t received = 0) {
    const linux_side::ScreenSnapshot& shown = viewer_.Render(screen_, received);
    std::vector<std::string> rows;
    for (int row = 0; row < shown.rows; ++row) {
      std::string text;
      for (int column = 0; column < shown.columns; ++column)
        text += static_cast<char>(shown.At(row, column).character);
      text.erase(text.find_last_not_of(' ') + 1);
      if (row + 1 == shown.rows) {
        bar_ = text;
      } else {
        rows.push_back(text);
      }
    }
    return rows;
  }
  std::string Bar(std::uint64_t received = 0) {
    View(received);
    return bar_;
  }

  linux_side::Scrollback ring_;
  linux_side::ScreenSnapshot screen_;
  linux_side::ScrollbackViewer viewer_{ring_, 1000};
  std::string bar_;
};

using Rows = std::vector<std::string>;

TEST_F(Viewer, OpensAtTheEndOfTheHistoryTheScreenLast) {
  EXPECT_EQ(View(), (Rows{"Screen 2", "Screen 3", "Screen 4", "Screen 5"}));
  EXPECT_EQ(Bar().substr(0, 20), " Scrollback 32-35 of");
}

TEST_F(Viewer, KeysMoveTheView) {
  struct Step {
    std::vector<KeyWord> keys;
    Rows rows;
  };
  const Step steps[] = {
      {{kUp}, {"Screen 1", "Screen 2", "Screen 3", "Screen 4"}},
      {{kPageUp}, {"Line 27", "Line 28", "Line 29", "Line 30"}},
      {{kPageUp, kDown}, {"Line 24", "Line 25", "Line 26", "Line 27"}},
      {{kHome}, {"Line 1", "Line 2", "Line 3", "Line 4"}},
      {{kUp, kPageUp}, {"Line 1", "Line 2", "Line 3", "Line 4"}},  // the top holds
      {{kPageDown}, {"Line 5", "Line 6", "Line 7", "Line 8"}},
      {{kEnd}, {"Screen 2", "Screen 3", "Screen 4", "Screen 5"}},
      {{kPageDown, kDown}, {"Screen 2", "Screen 3", "Screen 4", "Screen 5"}},  // so does the end
  };
  for (const Step& step : steps) {
    for (const KeyWord key : step.keys) EXPECT_TRUE(viewer_.Key(key, screen_));
    EXPECT_EQ(View(), step.rows) << "after the keys ending with scan "
                                 << int(step.keys.back().scan);
  }
}

TEST_F(Viewer, EscapeEndsItAndOtherKeysDoNot) {
  Press({Typed('x'), Typed('q'), Typed(' ')});
  EXPECT_FALSE(viewer_.Key(kEscape, screen_));
}

TEST_F(Viewer, SearchFindsOlderRowsOneAfterAnother) {
  Press({Typed('/')});
  EXPECT_EQ(Bar(), " Search:");
  Type("LINE 2x");
  Press({kBackspace, kEnter});
  // The nearest older match, brought to the middle of the view.
  EXPECT_EQ(View(), (Rows{"Line 27", "Line 28", "Line 29", "Line 30"}));
  Press({Typed('n')});
  EXPECT_EQ(View(), (Rows{"Line 27", "Line 28", "Line 29", "Line 30"})) << "28 is in view";
  const linux_side::ScreenSnapshot& shown = viewer_.Render(screen_, 0);
  EXPECT_EQ(shown.At(1, 0).attribute, kMatchAttribute) << "the match is marked";
  EXPECT_EQ(shown.At(1, 5).attribute, kMatchAttribute);
  EXPECT_NE(shown.At(1, 6).attribute, kMatchAttribute);
  EXPECT_NE(shown.At(2, 0).attribute, kMatchAttribute);
  Press({kEnter, kEnter, kEnter, kEnter, kEnter, kEnter, kEnter});  // 27 ... 21
  EXPECT_EQ(View(), (Rows{"Line 21", "Line 22", "Line 23", "Line 24"}));
  Press({Typed('n')});
  EXPECT_EQ(View(), (Rows{"Line 18", "Line 19", "Line 20", "Line 21"}));
  Press({Typed('n')});
  EXPECT_EQ(View(), (Rows{"Line 1", "Line 2", "Line 3", "Line 4"}));
  Press({Typed('n')});
  EXPECT_EQ(View(), (Rows{"Line 1", "Line 2", "Line 3", "Line 4"}));
  EXPECT_EQ(viewer_.message(), "\"LINE 2\" not found above");
  EXPECT_EQ(Bar(), " Scrollback 1-4 of 3") << "cut to the screen's width";
}

TEST_F(Viewer, SearchLooksAtTheScreenToo) {
  Press({kHome, Typed('/')});
  Type("screen 1");
  Press({kEscape});
  EXPECT_EQ(View(), (Rows{"Line 1", "Line 2", "Line 3", "Line 4"})) << "Escape drops the typing";
  Press({kEnd, Typed('/')});
  Type("screen 1");
  Press({kEnter});
  EXPECT_EQ(View(), (Rows{"Line 29", "Line 30", "Screen 1", "Screen 2"})) << "brought into view";
  Press({kEnd, kUp, Typed('/')});
  Type("screen 1");
  Press({kEnter});
  EXPECT_EQ(View(), (Rows{"Screen 1", "Screen 2", "Screen 3", "Screen 4"})) << "in view: stays";
}

TEST_F(Viewer, FollowsTheEndAsTheBoardGoesOnOrStaysWhereItWas) {
  Keep("Line 31");
  EXPECT_EQ(View(), (Rows{"Screen 2", "Screen 3", "Screen 4", "Screen 5"}));
  Press({kHome, kDown});
  Keep("Line 32");
  EXPECT_EQ(View(), (Rows{"Line 2", "Line 3", "Line 4", "Line 5"}));
}

TEST_F(Viewer, RowsThatLeaveTheRingLeaveTheView) {
  Press({kHome});
  for (int n = 31; n <= 140; ++n) Keep("Line " + std::to_string(n));
  EXPECT_EQ(View(), (Rows{"Line 41", "Line 42", "Line 43", "Line 44"}));
}

TEST_F(Viewer, MarkerCountsWhatTheBoardSentSinceItOpened) {
  EXPECT_EQ(Bar(1000).find("from the board"), std::string::npos);
  EXPECT_NE(Bar(1234).find("+234 bytes"), std::string::npos) << Bar(1234);
}

}  // namespace

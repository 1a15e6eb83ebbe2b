// The display's frames as a terminal shows them: Display draws into a
// pseudo-terminal, libvterm plays what came out, and every cell, colour
// and the cursor must be the snapshot's, frame after frame (scrolls, sparse
// changes, a screen that does not fit, the terminal's last cell).
#include "platform/linux/terminal/display.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform/linux/controls/records.h"
#include "platform/linux/session/session.h"
#include "platform/linux/terminal/cp437.h"

namespace zq5_test {
namespace {

constexpr int kColumns = 80, kRows = 25;

class DisplayTest : public testing::Test {
 protected:
  void Open(int columns, int rows, const char* term = "xterm-256color") {
    ::setenv("TERM", term, 1);
    columns_ = columns;
    rows_ = rows;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    out_ = fdopen(dup(slave_), "w");
    in_ = fdopen(dup(slave_), "r");
    drain_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0) return;
        {
          std::lock_guard lock(received_lock_);
          received_.append(buffer, static_cast<std::size_t>(got));
        }
        received_cv_.notify_all();
      }
    });
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    std::string why;
    display_ = linux_side::Display::Start(out_, in_, why);
    ASSERT_TRUE(display_) << why;
  }

  void TearDown() override { Close(); }

  // Everything Open made, gone, so that a test may open another terminal.
  void Close() {
    if (display_) display_->End();
    display_.reset();
    if (out_) std::fclose(out_);
    if (in_) std::fclose(in_);
    out_ = in_ = nullptr;
    if (slave_ >= 0) ::close(slave_);  // the drain reads its end
    if (drain_.joinable()) drain_.join();
    if (master_ >= 0) ::close(master_);
    master_ = slave_ = -1;
    if (vt_) vterm_free(vt_);
    vt_ = nullptr;
    received_.clear();
    played_.clear();
  }

  // Draws and plays what the terminal received.
  void Draw(const linux_side::ScreenSnapshot& screen, const std::string& status = {}) {
    display_->Draw(screen, status);
    Play();
  }

  // What the terminal has received so far, played once a mark written
  // after it has come through: the display writes each frame before Draw
  // returns, and the pseudo-terminal keeps the order. The mark is an OSC
  // string, which no terminal shows; the terminal is not given it.
  void Play() {
    static constexpr std::string_view kMark = "\x1b]zq5-test-mark\x07";
    ASSERT_EQ(::write(slave_, kMark.data(), kMark.size()), static_cast<ssize_t>(kMark.size()));
    std::unique_lock lock(received_lock_);
    const bool marked = received_cv_.wait_for(lock, std::chrono::seconds(20), [this] {
      return received_.find(kMark) != std::string::npos;
    });
    EXPECT_TRUE(marked) << "the terminal's bytes stopped coming";
    const std::size_t end = std::min(received_.find(kMark), received_.size());
    vterm_input_write(vt_, received_.data(), end);
    played_.append(received_, 0, end);
    received_.erase(0, std::min(end + kMark.size(), received_.size()));
  }

  VTermScreenCell CellAt(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
    return cell;
  }

  static int Index(const VTermColor& colour) {
    return VTERM_COLOR_IS_INDEXED(&colour) ? colour.indexed.idx : -1;
  }

  // Every visible cell of the snapshot, as the terminal shows it, the
  // snapshot's cell top, left in the terminal's top left corner.
  void ExpectShown(const linux_side::ScreenSnapshot& screen, const std::string& what, int top = 0,
                   int left = 0) {
    const int rows = std::min(screen.rows, rows_ < screen.rows ? rows_ - 1 : rows_);
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < std::min(screen.columns, columns_); ++column) {
        if (!display_palette_256()) continue;
        const linux_side::Cell& want = screen.At(top + row, left + column);
        const VTermScreenCell got = CellAt(row, column);
        const linux_side::CellColours colours =
            linux_side::ColoursOf(want.attribute, screen.bright_backgrounds);
        const char32_t glyph = linux_side::Cp437ToUnicode(want.character);
        const bool blank = glyph == U' ' && got.chars[0] == 0;
        ASSERT_TRUE(blank || got.chars[0] == glyph)
            << what << ": character at " << row << "," << column;
        ASSERT_EQ(Index(got.fg), linux_side::PaletteColour(colours.foreground))
            << what << ": foreground at " << row << "," << column;
        ASSERT_EQ(Index(got.bg), linux_side::PaletteColour(colours.background))
            << what << ": background at " << row << "," << column;
        ASSERT_EQ(got.attrs.blink != 0, colours.blink)
            << what << ": blink at " << row << "," << column;
      }
    }
  }

  bool display_palette_256() const { return display_->palette_256(); }

  VTermPos Cursor() const {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &position);
    return position;
  }

  std::string RowText(int row) const {
    std::string text;
    for (int column = 0; column < columns_; ++column) {
      const VTermScreenCell cell = CellAt(row, column);
      linux_side::AppendUtf8(text, cell.chars[0] == 0 ? U' ' : cell.chars[0]);
    }
    return text;
  }

  // A session on this display whose keys come from a pipe that typing_
  // writes to.
  std::unique_ptr<linux_side::Session> StartSession(machine::Machine& pc) {
    int keys[2];
    EXPECT_EQ(::pipe(keys), 0);
    keys_in_.Reset(keys[0]);
    typing_.Reset(keys[1]);
    EXPECT_TRUE(wake_.Open());
    return std::make_unique<linux_side::Session>(pc, keys_in_.get(), display_.get(), wake_);
  }
  posix::UniqueFd keys_in_, typing_;
  posix::WakeEvent wake_;

  int columns_ = 0, rows_ = 0;
  int master_ = -1, slave_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* in_ = nullptr;
  std::thread drain_;
  std::mutex received_lock_;
  std::condition_variable received_cv_;  // the drain appended to received_
  std::string received_;
  std::string played_;  // every byte the terminal has received so far
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::unique_ptr<linux_side::Display> display_;
};

linux_side::ScreenSnapshot Blank() {
  linux_side::ScreenSnapshot screen;
  screen.columns = kColumns;
  screen.rows = kRows;
  screen.cells.resize(kColumns * kRows);
  return screen;
}

// Rows of every character in every attribute, each row its own.
void FillRows(linux_side::ScreenSnapshot& screen, int first_row_number, int rows) {
  for (int row = 0; row < rows; ++row) {
    const int number = first_row_number + row;
    for (int column = 0; column < screen.columns; ++column) {
      linux_side::Cell& cell =
          screen.cells[static_cast<std::size_t>(row * screen.columns + column)];
      cell.character = static_cast<std::uint8_t>((number * 7 + column) % 256);
      cell.attribute = static_cast<std::uint8_t>((number * 13 + column * 3) % 256);
    }
  }
}

TEST_F(DisplayTest, FramesOfScrollsAndChangesShowExactlyTheSnapshot) {
  Open(100, 30);
  ASSERT_TRUE(display_palette_256());
  linux_side::ScreenSnapshot screen = Blank();
  std::mt19937 random(5);
  int first = 0;
  // A stream's frames: the screen scrolls by 0 to 3 rows, the rows that
  // came in are new, and a few cells anywhere change as well.
  for (int frame = 0; frame < 40; ++frame) {
    first += static_cast<int>(random() % 4);
    FillRows(screen, first, kRows);
    for (int change = 0; change < static_cast<int>(random() % 20); ++change) {
      linux_side::Cell& cell = screen.cells[random() % screen.cells.size()];
      cell.character = static_cast<std::uint8_t>(random());
      cell.attribute = static_cast<std::uint8_t>(random());
    }
    screen.cursor = {static_cast<std::uint8_t>(random() % kRows),
                     static_cast<std::uint8_t>(random() % kColumns)};
    Draw(screen, "COM1 pty | 115200 bps | online | Esc quits");
    ExpectShown(screen, "frame " + std::to_string(frame));
    if (HasFatalFailure()) return;
    EXPECT_EQ(Cursor().row, screen.cursor.row);
    EXPECT_EQ(Cursor().col, screen.cursor.column);
  }
  EXPECT_EQ(RowText(kRows).substr(0, 10), "COM1 pty |");
  const VTermScreenCell status = CellAt(kRows, 0);
  EXPECT_TRUE(status.attrs.reverse);
}

// Every attribute byte with the blink bit as blink and as a bright
// background, on each kind of terminal: 256 colours show the CGA colour,
// 16 the basic colour (plus 8 for a bright background), 8 the basic
// colour alone, the bright backgrounds dark.
struct BrightRow {
  const char* term;
  bool bright_shown;
};

class DisplayBrightBackgrounds : public DisplayTest,
                                 public testing::WithParamInterface<BrightRow> {};

TEST_P(DisplayBrightBackgrounds, EveryAttributeWithAndWithoutThem) {
  Open(kColumns, kRows + 1, GetParam().term);
  EXPECT_EQ(display_->bright_backgrounds(), GetParam().bright_shown);
  linux_side::ScreenSnapshot screen = Blank();
  constexpr int kAttributes = 256;
  for (int code = 0; code < kAttributes; ++code) {
    screen.cells[static_cast<std::size_t>(code)] = {'A', static_cast<std::uint8_t>(code)};
  }
  for (const bool bright : {false, true, false}) {
    screen.bright_backgrounds = bright;
    Draw(screen);
    for (int code = 0; code < kAttributes; ++code) {
      const auto attribute = static_cast<std::uint8_t>(code);
      const VTermScreenCell got = CellAt(code / kColumns, code % kColumns);
      const std::uint8_t background = bright ? attribute >> 4 : (attribute >> 4) & 7;
      int want = 0;
      if (display_palette_256()) {
        want = linux_side::PaletteColour(background);
      } else {
        const bool shown_bright = background >= 8 && GetParam().bright_shown;
        want = linux_side::BasicColour(background) + (shown_bright ? 8 : 0);
      }
      // A terminal of 8 colours has fewer pairs than attributes: the last
      // are in its own colours.
      if (!GetParam().bright_shown && Index(got.bg) == -1) continue;
      ASSERT_EQ(Index(got.bg), want)
          << GetParam().term << ", bright " << bright << ", attribute " << code;
      ASSERT_EQ(got.attrs.blink != 0, !bright && attribute >= 0x80)
          << GetParam().term << ", bright " << bright << ", attribute " << code;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, DisplayBrightBackgrounds,
                         testing::Values(BrightRow{"xterm-256color", true},
                                         BrightRow{"xterm-16color", true},
                                         BrightRow{"xterm", false}),
                         [](const auto& info) {
                           std::string name = info.param.term;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(DisplayTest, TerminalOfExactlyTheScreensSizeShowsItsLastCell) {
  Open(kColumns, kRows);
  linux_side::ScreenSnapshot screen = Blank();
  for (int frame = 0; frame < 3; ++frame) {
    FillRows(screen, frame, kRows);
    screen.cells.back() = {'Z', 0x1E};
    Draw(screen);
    ExpectShown(screen, "frame " + std::to_string(frame));
    if (HasFatalFailure()) return;
  }
}

TEST_F(DisplayTest, SmallerTerminalShowsWhatFitsAndSaysSo) {
  Open(60, 20);
  linux_side::ScreenSnapshot screen = Blank();
  FillRows(screen, 3, kRows);
  Draw(screen);
  ExpectShown(screen, "small");
  // The terminal takes a title: the status line went there.
  EXPECT_EQ(RowText(19).substr(0, 52), "60x20 < 80x25: view follows cursor, status in title ");
}

// The board's prompt at the bottom right of the screen, in a terminal too
// small for it: the part shown follows the cursor there and back.
TEST_F(DisplayTest, SmallerTerminalShowsThePartWithTheCursor) {
  Open(60, 20);
  linux_side::ScreenSnapshot screen = Blank();
  FillRows(screen, 3, kRows);
  screen.cursor = {24, 70};
  Draw(screen);
  // 19 rows shown (the last is the notice's), the cursor on the last of
  // them; 60 columns shown, as far right as the screen goes.
  ExpectShown(screen, "at the prompt", 6, 20);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Cursor().row, 18);
  EXPECT_EQ(Cursor().col, 50);
  screen.cursor = {24, 75};  // typing on: the view stays
  screen.cells[24 * kColumns + 74] = {'x', 0x07};
  Draw(screen);
  ExpectShown(screen, "typed", 6, 20);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Cursor().col, 55);
  screen.cursor = {0, 0};  // the board clears the screen
  Draw(screen);
  ExpectShown(screen, "home", 0, 0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Cursor().row, 0);
  EXPECT_EQ(Cursor().col, 0);
  EXPECT_EQ(RowText(19).substr(0, 23), "60x20 < 80x25: view fol");
}

// Where the status line has no row, the window title carries its text:
// xterm's own sequences where terminfo says it takes them (saved first and
// given back at the end), tsl and fsl where the terminal has those, and
// nothing where there is a row for it.
TEST_F(DisplayTest, TitleCarriesTheStatusLineWhereItHasNoRow) {
  const std::string status = "COM1 exec | 2400 bps | online | Esc quits";
  struct Case {
    const char* term;
    int columns, rows;
    std::string title, saved, restored;
  };
  const Case cases[] = {
      {"xterm-256color", kColumns, kRows, "\x1b]0;" + status + "\x07", "\x1b[22;0t", "\x1b[23;0t"},
      {"xterm-256color", 60, 20, "\x1b]0;" + status + "\x07", "\x1b[22;0t", "\x1b[23;0t"},
      {"tmux-256color", kColumns, kRows, "\x1b]0;" + status + "\x07", "", ""},
      {"xterm-256color", 100, 30, "", "", ""},
      {"vt100", kColumns, kRows, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term) + " " + std::to_string(c.columns) + "x" +
                 std::to_string(c.rows));
    Close();
    Open(c.columns, c.rows, c.term);
    linux_side::ScreenSnapshot screen = Blank();
    Draw(screen, status);
    Draw(screen, status);  // unchanged: not set again
    display_->End();
    Play();
    const auto count = [&](const std::string& what) {
      std::size_t n = 0;
      for (auto at = played_.find(what); !what.empty() && at != std::string::npos;
           at = played_.find(what, at + 1))
        ++n;
      return n;
    };
    if (c.title.empty()) {
      EXPECT_EQ(played_.find("\x1b]"), std::string::npos) << "no title set";
      EXPECT_EQ(played_.find(status), played_.rfind(status)) << "the status line only";
      continue;
    }
    EXPECT_EQ(count(c.title), 1u);
    if (!c.saved.empty()) {
      EXPECT_EQ(count(c.saved), 1u);
      EXPECT_LT(played_.find(c.saved), played_.find(c.title)) << "saved before it is set";
      EXPECT_GT(played_.find(c.restored), played_.find(c.title)) << "given back at the end";
    }
  }
}

TEST(PanToCursor, KeepsTheViewWhileTheCursorIsInItAndMovesItToTakeItIn) {
  struct Case {
    int origin, cursor, shown, size;
    bool to_middle;
    int expected;
  };
  const Case cases[] = {
      {0, 10, 19, 25, false, 0},   // in view: stays
      {0, 24, 19, 25, false, 6},   // below: just far enough
      {6, 2, 19, 25, false, 2},    // above: just far enough
      {6, 10, 19, 25, false, 6},   // in view after a pan
      {0, 70, 60, 80, true, 20},   // right: to the middle, up to the edge
      {0, 65, 40, 80, true, 40},   // right: to the middle
      {40, 5, 40, 80, true, 0},    // left: back to the edge
      {20, 79, 60, 80, true, 20},  // the last column, in view
      {5, 3, 25, 25, false, 0},    // it all fits: no pan
      {0, 3, 0, 25, false, 0},     // nothing shown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linux_side::PanToCursor(c.origin, c.cursor, c.shown, c.size, c.to_middle), c.expected)
        << "origin " << c.origin << ", cursor " << c.cursor << ", shown " << c.shown << " of "
        << c.size;
  }
}

TEST(NoticeBox, LinesWrapAtBlanksToTheRoom) {
  using Lines = std::vector<std::string>;
  struct Row {
    Lines lines;
    std::size_t room;
    Lines wrapped;
  };
  const Row rows[] = {
      {{"short"}, 20, {"short"}},
      {{"rz: 581632 bytes received of file.zip"},
       16,
       {"rz: 581632 bytes", "received of", "file.zip"}},
      {{"averyveryverylongword end"}, 10, {"averyveryv", "erylongwor", "d end"}},
      {{"two  blanks", ""}, 4, {"two", "blan", "ks", ""}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::WrapLines(row.lines, row.room), row.wrapped)
        << testing::PrintToString(row.lines) << " in " << row.room;
  }
}

// What is painted over a small terminal's part of the screen lands in that
// part, centred in it, and the cursor it sets moves with it.
TEST(NoticeBox, PaintedInThePartShownStaysInIt) {
  linux_side::ScreenSnapshot screen{
      kColumns, kRows, std::vector<linux_side::Cell>(kColumns * kRows), {20, 50}};
  const linux_side::ScreenView view{15, 40, 10, 40};
  const linux_side::Notice notice{"Title",
                                  {"a line much longer than the forty columns shown here"}};
  linux_side::PaintInView(screen, view, [&](linux_side::ScreenSnapshot& part) {
    EXPECT_EQ(part.columns, 40);
    EXPECT_EQ(part.rows, 10);
    EXPECT_EQ(part.cursor.row, 5);
    EXPECT_EQ(part.cursor.column, 10);
    linux_side::PaintNoticeBox(notice, part);
    part.cursor = {9, 0};
  });
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const bool inside = row >= view.top && row < view.top + view.rows && column >= view.left &&
                          column < view.left + view.columns;
      if (!inside) {
        EXPECT_EQ(screen.At(row, column), linux_side::Cell{}) << row << "," << column;
      }
    }
  }
  int corners = 0;
  for (int column = view.left; column < view.left + view.columns; ++column)
    corners += screen.At(view.top + 3, column).character == 0xC9;
  EXPECT_EQ(corners, 1) << "the box's corner, in the middle of the view";
  EXPECT_EQ(screen.cursor.row, 24);
  EXPECT_EQ(screen.cursor.column, 40);
}

TEST(SizeNotice, SaysWhereTheStatusLineWentWhereThereIsRoom) {
  EXPECT_EQ(linux_side::SizeNotice(80, 24, kColumns, kRows, true),
            "Terminal 80x24 < 80x25: the view follows the cursor, the status is in the title");
  EXPECT_EQ(linux_side::SizeNotice(60, 20, kColumns, kRows, true),
            "60x20 < 80x25: view follows cursor, status in title");
  // Narrower, the view's following comes first.
  EXPECT_EQ(linux_side::SizeNotice(40, 10, kColumns, kRows, true),
            "40x10 < 80x25: view follows cursor");
}

TEST(SizeNotice, FitsTheTerminalAndSaysTheViewFollowsWhereThereIsRoom) {
  for (int columns : {100, 79, 60, 50, 40, 34, 20, 10}) {
    const std::string notice = linux_side::SizeNotice(columns, 20, kColumns, kRows);
    EXPECT_LE(static_cast<int>(notice.size()), columns) << notice;
    if (columns >= 34) {
      EXPECT_NE(notice.find("follows"), std::string::npos) << notice;
    }
    if (columns >= 14) {
      EXPECT_NE(notice.find("80x25"), std::string::npos) << columns << ": " << notice;
    }
  }
  EXPECT_EQ(linux_side::SizeNotice(79, 24, kColumns, kRows),
            "Terminal 79x24 is smaller than 80x25: the view follows the cursor");
}

TEST_F(DisplayTest, ResumedDisplayDrawsEverythingAgain) {
  Open(100, 30);
  linux_side::ScreenSnapshot screen = Blank();
  FillRows(screen, 1, kRows);
  Draw(screen);
  display_->Suspend();
  // A program writes over the screen meanwhile.
  const std::string scribble = "\x1b[H\x1b[2Jscribbled";
  vterm_input_write(vt_, scribble.data(), scribble.size());
  display_->Resume();
  Play();
  Draw(screen);
  ExpectShown(screen, "after the program");
}

// A transfer's progress over the PC screen: in a box where the terminal has
// no row to spare, and every cell under it as it was once the box goes;
// on the status line where it has one, the screen untouched.
TEST_F(DisplayTest, NoticeBoxCoversTheScreenAndLeavesItCellForCell) {
  Open(kColumns, kRows);
  linux_side::ScreenSnapshot screen = Blank();
  FillRows(screen, 4, kRows);
  const linux_side::ScreenSnapshot before = screen;
  Draw(screen);
  const linux_side::Notice notice{
      "Receiving the picture library",
      {"zq5scr: ZQ5TERM.GFX: 1024 bytes, 8 blocks, 0 retries, 1.2 KB/s", "Esc cancels"}};
  display_->Draw(screen, "status", &notice);
  Play();
  linux_side::ScreenSnapshot boxed = screen;
  linux_side::PaintNoticeBox(notice, boxed);
  ExpectShown(boxed, "with the box");
  if (HasFatalFailure()) return;
  EXPECT_NE(RowText(kRows / 2 - 1).find("zq5scr: ZQ5TERM.GFX: 1024 bytes"), std::string::npos)
      << RowText(kRows / 2 - 1);
  EXPECT_NE(RowText(kRows / 2 - 2).find("Receiving the picture library"), std::string::npos);
  EXPECT_EQ(screen.cells, before.cells) << "the screen itself is not touched";
  Draw(screen);
  ExpectShown(before, "after the box");
}

TEST_F(DisplayTest, NoticeTakesTheStatusLineWhereThereIsOne) {
  Open(100, 30);
  linux_side::ScreenSnapshot screen = Blank();
  FillRows(screen, 2, kRows);
  Draw(screen, "COM1 exec | 2400 bps | online | Esc quits");
  const linux_side::Notice notice{"Receiving the picture library", {"waiting for the sender"}};
  display_->Draw(screen, "COM1 exec | 2400 bps | online | Esc quits", &notice);
  Play();
  ExpectShown(screen, "under the notice");
  EXPECT_EQ(RowText(kRows).substr(0, 53), "Receiving the picture library: waiting for the sender");
  Draw(screen, "COM1 exec | 2400 bps | online | Esc quits");
  EXPECT_EQ(RowText(kRows).substr(0, 10), "COM1 exec ");
}

// The scrollback viewer through the session, as the caller's menu opens it:
// the keys are the viewer's while it is open, video memory is not touched,
// and after Escape the terminal shows the PC screen exactly as before.
TEST_F(DisplayTest, ScrollbackViewerLeavesThePcScreenAsItWas) {
  Open(kColumns, kRows);
  machine::Machine pc;
  std::span<std::uint8_t> memory = pc.video().Buffer(machine::video::kColourSegment);
  for (int row = 0; row < kRows; ++row) {
    const std::string text = "PC ROW " + std::to_string(row + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
      memory[(static_cast<std::size_t>(row) * kColumns + i) * 2] =
          static_cast<std::uint8_t>(text[i]);
      memory[(static_cast<std::size_t>(row) * kColumns + i) * 2 + 1] = 0x1E;
    }
  }
  const std::vector<std::uint8_t> video_before(memory.begin(), memory.end());
  linux_side::Records records;
  for (int n = 1; n <= 30; ++n) {
    std::vector<std::uint8_t> cells;
    for (const char c : "KEPT " + std::to_string(n) + std::string(80, ' ')) {
      if (cells.size() == kColumns * 2) break;
      cells.insert(cells.end(), {static_cast<std::uint8_t>(c), 0x07});
    }
    records.Keep({crt::RowsLostBy::kScroll, kColumns, 1, cells});
  }
  const std::unique_ptr<linux_side::Session> started = StartSession(pc);
  linux_side::Session& session = *started;
  session.UseRecords(&records);
  const auto poll_until = [&](const std::function<bool()>& shown, const char* what) {
    // The session draws at its own pace: polled until the screen shows it,
    // or for a bound that only keeps a broken session from hanging here.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!shown() && std::chrono::steady_clock::now() < give_up) {
      session.Poll(false);
      Play();
    }
    ASSERT_TRUE(shown()) << what;
  };
  const auto type = [&](std::string_view bytes) {
    ASSERT_EQ(::write(typing_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  };

  poll_until([&] { return RowText(kRows - 1).starts_with("PC ROW 25"); }, "the PC screen");
  std::vector<std::string> before;
  for (int row = 0; row < kRows; ++row) before.push_back(RowText(row));

  ASSERT_TRUE(session.ShowScrollback());
  poll_until([&] { return RowText(kRows - 1).starts_with(" Scrollback 32-55 of 55"); },
             "the viewer's bar");
  type("\x1b[5~");  // PgUp
  poll_until([&] { return RowText(0).starts_with("KEPT 8 "); }, "a page up");
  type("\x1b[5~");
  poll_until([&] { return RowText(0).starts_with("KEPT 1 "); }, "the oldest row");
  EXPECT_EQ(pc.keyboard().Count(), 0) << "the PC sees none of the viewer's keys";
  EXPECT_TRUE(std::equal(memory.begin(), memory.end(), video_before.begin()));

  type("\x1b");
  poll_until([&] { return !session.OverlayOpen(); }, "Escape closes the viewer");
  poll_until([&] { return RowText(kRows - 1) == before.back(); }, "the PC screen again");
  for (int row = 0; row < kRows; ++row)
    EXPECT_EQ(RowText(row), before[static_cast<std::size_t>(row)]);
  ExpectShown(session.Snapshot(), "after the viewer");
  EXPECT_EQ(pc.keyboard().Count(), 0) << "the viewer's Escape does not reach the PC";
  type("a");
  poll_until([&] { return pc.keyboard().Count() == 1; }, "a key for the PC once more");
}

// A key sent to the board is an event of the machine's that leaves the
// screen as it was: it draws nothing and starts no frame's interval, so
// that the board's answer, a moment later, is drawn at the next poll
// rather than a frame after the key.
TEST_F(DisplayTest, AnAnswerRightAfterAnEventThatChangedNothingIsDrawnAtOnce) {
  Open(kColumns, kRows);
  machine::Machine pc;
  const std::unique_ptr<linux_side::Session> started = StartSession(pc);
  linux_side::Session& session = *started;
  // The session reads the clock every few polls: these are enough for it
  // to see the time move on.
  constexpr int kPollsToSeeTheClock = 8;
  const auto polls = [&] {
    for (int i = 0; i < kPollsToSeeTheClock; ++i) session.Poll(false);
  };
  polls();  // the first frame
  Play();
  // A quiet spell longer than a frame, then the key's event.
  const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < quiet_until) std::this_thread::yield();
  pc.NoteEvent();
  polls();
  constexpr std::uint8_t kSmile = 0x01;  // a glyph of its own: U+263A
  pc.video().Buffer(machine::video::kColourSegment)[0] = kSmile;
  pc.video().MarkChanged();
  polls();
  Play();
  EXPECT_EQ(RowText(0).substr(0, 3), "\u263a") << "the answer waits for the next frame";
}

}  // namespace
}  // namespace zq5_test

#include "platform/host/display.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/host/cp437.h"
#include "platform/host/terminal.h"

namespace host {

struct Display::Screen {
  SCREEN* curses = nullptr;
  std::vector<cchar_t> run;  // the cells of a row being drawn
  // Each attribute byte as ncurses draws it (a blank in its colours): a
  // cell is its attribute's with the glyph put in.
  std::array<cchar_t, 256> blanks{};
  std::array<wchar_t, 256> glyphs{};
};

namespace {

constexpr int kPalette256 = 256;
constexpr int kInvisibleCursor = 0, kVisibleCursor = 1;
constexpr std::uint8_t kBackgroundColours = 8;

// The terminfo string for cap, if the terminal has one.
std::string Capability(const char* cap) {
  char* value = tigetstr(const_cast<char*>(cap));
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
  return value;
}

// A blank in an attribute's colours, as ncurses draws it.
cchar_t Blank(std::uint8_t attribute, bool palette_256, int pair) {
  const CellColours colours = ColoursOf(attribute);
  attr_t attributes = A_NORMAL;
  if (colours.blink) attributes |= A_BLINK;
  if (!palette_256 && IsBright(colours.foreground)) attributes |= A_BOLD;
  const wchar_t blank[] = {L' ', L'\0'};
  cchar_t drawn;
  setcchar(&drawn, blank, attributes, static_cast<short>(pair), nullptr);
  return drawn;
}

}  // namespace

std::unique_ptr<Display> Display::Start(std::FILE* out, std::FILE* in, std::string& why) {
  std::unique_ptr<Display> display(new Display());
  display->screen_ = new Screen;
  display->screen_->curses = newterm(nullptr, out, in);
  if (!display->screen_->curses) {
    why = "the terminal cannot be used for the display";
    delete display->screen_;
    display->screen_ = nullptr;
    return nullptr;
  }
  display->out_fd_ = fileno(out);
  set_term(display->screen_->curses);
  // Until a screen has been left once and come back to, ncurses takes it
  // for one used by low-level terminfo programs and writes its output out
  // at every cursor move: a system call per row drawn, several a frame.
  // Leaving it before anything is drawn costs the terminal only an
  // alternate screen entered and left in one write; the first refresh
  // comes back, and from then on a frame is one write.
  endwin();
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  // Keys are read by the session, never by ncurses, so a screen update has
  // no typeahead to look for: without this it polls the keyboard and
  // flushes its output every few cells, a system call each.
  typeahead(-1);
  idlok(stdscr, TRUE);
  display->SetUpColours();
  // Should the process die, these put the user's terminal back in order
  // without ncurses' help.
  terminal::SetLeaveSequence(Capability("sgr0") + Capability("cnorm") + Capability("rmcup"));
  clear();
  refresh();
  return display;
}

Display::~Display() { End(); }

void Display::End() {
  if (!screen_) return;
  last_columns_ = COLS;
  endwin();
  delscreen(screen_->curses);
  delete screen_;
  screen_ = nullptr;
}

void Display::SetUpColours() {
  colours_ = has_colors() && start_color() == OK;
  if (colours_) SetUpPairs();
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    screen_->blanks[byte] = Blank(byte, palette_256_, ColourPair(byte));
    screen_->glyphs[byte] = static_cast<wchar_t>(Cp437ToUnicode(byte));
  }
}

void Display::SetUpPairs() {
  pairs_ = COLOR_PAIRS;
  palette_256_ = COLORS >= kPalette256 && COLOR_PAIRS > kCgaColours * kBackgroundColours;
  for (std::uint8_t background = 0; background < kBackgroundColours; ++background) {
    for (std::uint8_t foreground = 0; foreground < kCgaColours; ++foreground) {
      const auto attribute = static_cast<std::uint8_t>(background << 4 | foreground);
      const int pair = ColourPair(attribute);
      if (pair == 0) continue;
      if (palette_256_) {
        init_pair(static_cast<short>(pair), static_cast<short>(PaletteColour(foreground)),
                  static_cast<short>(PaletteColour(background)));
      } else {
        init_pair(static_cast<short>(pair), static_cast<short>(BasicColour(foreground)),
                  static_cast<short>(BasicColour(background)));
      }
    }
  }
}

// Pair 0 is the terminal's own colours and cannot be changed, so the pairs
// start at 1: 16 foregrounds by 8 backgrounds on 256 colours, 8 by 8 on the
// basic colours (where bold gives the bright foregrounds).
int Display::ColourPair(std::uint8_t attribute) const {
  if (!colours_) return 0;
  const CellColours colours = ColoursOf(attribute);
  const int foregrounds = palette_256_ ? kCgaColours : kBasicColours;
  const int foreground = palette_256_ ? colours.foreground : colours.foreground % kBasicColours;
  const int pair = 1 + foreground + foregrounds * colours.background;
  return pair < pairs_ ? pair : 0;
}

// A run of cells of one row in one call: ncurses' cell-by-cell adding
// looks at every character's width and wrapping, which PC glyphs (one
// column each, clipped at the row's end) never need.
void Display::DrawRun(const ScreenSnapshot& screen, int row, int first, int end) {
  std::vector<cchar_t>& run = screen_->run;
  run.clear();
  for (int column = first; column < end; ++column) {
    const auto index = static_cast<std::size_t>(row * screen.columns + column);
    const Cell cell = screen.cells[index];
    run.push_back(screen_->blanks[cell.attribute]);
    run.back().chars[0] = screen_->glyphs[cell.character];
    shown_[index] = cell;
  }
  mvadd_wchnstr(row, first, run.data(), end - first);
}

void Display::DrawSizeNotice(const ScreenSnapshot& screen) {
  const std::string notice = "Terminal " + std::to_string(COLS) + "x" + std::to_string(LINES) +
                             " is smaller than " + std::to_string(screen.columns) + "x" +
                             std::to_string(screen.rows) + ": showing what fits";
  attron(A_REVERSE);
  mvaddnstr(LINES - 1, 0, notice.c_str(), COLS);
  clrtoeol();
  attroff(A_REVERSE);
}

bool Display::RowShown(const ScreenSnapshot& screen, int row, int shown_row, int columns) const {
  const auto at = [&](int r) { return static_cast<std::ptrdiff_t>(r) * screen.columns; };
  return std::equal(screen.cells.begin() + at(row), screen.cells.begin() + at(row) + columns,
                    shown_.begin() + at(shown_row));
}

// A screen that scrolled (a stream of text) moves its rows in the terminal
// too: ncurses is told of the scroll, which it sends as one scroll of the
// terminal, and only the rows that came in are drawn cell by cell. Without
// this every cell of a scrolling screen differs from what is shown, and
// each frame of a stream would redraw the whole screen. The rows moved
// need not all match (the row being written at the last frame has grown
// since): what is shown moves with them, and Draw then draws whatever
// still differs, so the terminal ends up with exactly the snapshot.
void Display::FollowScroll(const ScreenSnapshot& screen, int rows, int columns) {
  int top = 0;
  while (top < rows && RowShown(screen, top, top, columns)) ++top;
  int bottom = rows - 1;
  while (bottom > top && RowShown(screen, bottom, bottom, columns)) --bottom;
  for (int by = 1; by <= bottom - top; ++by) {
    const int compared = bottom - top + 1 - by;
    int misses = 0;
    for (int row = top; row + by <= bottom && 2 * misses < compared; ++row) {
      if (!RowShown(screen, row, row + by, columns)) ++misses;
    }
    if (2 * misses >= compared) continue;  // not worth a scroll: no better than drawing
    ScrollShown(screen, top, bottom, by, columns);
    return;
  }
}

void Display::ScrollShown(const ScreenSnapshot& screen, int top, int bottom, int by, int columns) {
  wsetscrreg(stdscr, top, bottom);
  scrollok(stdscr, TRUE);
  wscrl(stdscr, by);
  scrollok(stdscr, FALSE);
  wsetscrreg(stdscr, 0, LINES - 1);
  const auto at = [&](int row) {
    return shown_.begin() + static_cast<std::ptrdiff_t>(row) * screen.columns;
  };
  std::copy(at(top + by), at(bottom + 1), at(top));
  // The rows that came in are blank in the terminal now, whatever the
  // cells say: drawn in full.
  for (int row = bottom - by + 1; row <= bottom; ++row) DrawRun(screen, row, 0, columns);
}

// The cells of a row that differ from what is shown, a run at a time.
void Display::DrawChanges(const ScreenSnapshot& screen, int row, int columns, bool fresh) {
  const auto at = [&](int column) {
    return static_cast<std::size_t>(row * screen.columns + column);
  };
  int column = 0;
  while (column < columns) {
    while (column < columns && !fresh && shown_[at(column)] == screen.cells[at(column)]) ++column;
    const int first = column;
    while (column < columns && (fresh || shown_[at(column)] != screen.cells[at(column)])) ++column;
    if (column > first) DrawRun(screen, row, first, column);
  }
}

// Across the whole terminal in reverse video, as terminals' status lines are.
void Display::DrawStatusLine(int row, const std::string& text) {
  attron(A_REVERSE);
  mvaddnstr(row, 0, text.c_str(), COLS);
  for (int column = static_cast<int>(text.size()); column < COLS; ++column) addch(' ');
  attroff(A_REVERSE);
  status_shown_ = text;
}

void Display::Draw(const ScreenSnapshot& screen, const std::string& status_line) {
  if (!screen_) return;
  const bool too_small = COLS < screen.columns || LINES < screen.rows;
  // The last terminal row carries the notice when the screen does not fit.
  const int visible_rows = std::min(screen.rows, too_small ? LINES - 1 : LINES);
  const int visible_columns = std::min(screen.columns, COLS);
  const bool fresh = screen.columns != shown_columns_ || screen.rows != shown_rows_ ||
                     shown_.size() != screen.cells.size() || too_small != notice_shown_;
  if (fresh) {
    erase();
    shown_.assign(screen.cells.size(), Cell{});
    shown_columns_ = screen.columns;
    shown_rows_ = screen.rows;
    notice_shown_ = too_small;
    status_shown_.clear();
    if (too_small) DrawSizeNotice(screen);
  }
  if (!fresh && !too_small) FollowScroll(screen, visible_rows, visible_columns);
  // No status line in a terminal of exactly the screen's height: the
  // screen's last row must not scroll away or be covered.
  const bool status_row = !too_small && LINES > screen.rows;
  if (status_row && status_line != status_shown_) DrawStatusLine(screen.rows, status_line);
  for (int row = 0; row < visible_rows; ++row) DrawChanges(screen, row, visible_columns, fresh);
  const bool cursor_visible =
      screen.cursor.row < visible_rows && screen.cursor.column < visible_columns;
  curs_set(cursor_visible ? kVisibleCursor : kInvisibleCursor);
  if (cursor_visible) move(screen.cursor.row, screen.cursor.column);
  refresh();
}

void Display::Resize() {
  if (!screen_) return;
  winsize size{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resizeterm(size.ws_row, size.ws_col);
  }
  shown_columns_ = 0;  // everything afresh
  clearok(curscr, TRUE);
}

void Display::Suspend() {
  if (screen_) endwin();
}

// The next refresh puts the display's modes back; the program's writes
// are on the screen, so nothing that was drawn can be trusted.
void Display::Resume() { Resize(); }

int Display::terminal_columns() const { return screen_ ? COLS : last_columns_; }

}  // namespace host

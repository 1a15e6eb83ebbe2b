// The PC screen drawn in the user's terminal.
//
// Owns: the terminal while the display is up (ncurses sets it up, knows its
// capabilities and gives it back), and shown_, the cells the terminal shows
// now. Thread: the CPU's only; the session calls Draw when a frame is due,
// and Suspend and Resume around a program that writes to the terminal.
//
// A frame is the difference between a snapshot of video memory and shown_:
// a scroll of the terminal where the screen scrolled (FollowScroll), then
// runs of changed cells, the status line or a notice where there is room,
// and the cursor, all collected into one string and written at once. A
// terminal too small for the screen gets what fits and a line that says so.
// Host bytes never reach the terminal: only glyphs drawn from cells do.
#include "platform/linux/terminal/display.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/linux/terminal/cp437.h"
#include "platform/linux/terminal/terminal.h"

// term.h declares tputs, and also defines every capability's name as a
// macro (cursor_address, clear_screen, ...), which would rename the
// members below; only the function is wanted.
extern "C" int tputs(const char* text, int affected_lines, int (*put)(int));

namespace linux_side {

// ncurses sets the terminal up, knows its capabilities and takes it back;
// the frames themselves are written here, from what the terminal shows
// (shown_) to what it should, in one write each. ncurses' own refresh
// would compare and hash the whole screen again on every frame, which
// costs a stream more than everything else the terminal does for it.
struct Display::Screen {
  SCREEN* curses = nullptr;
  // Capabilities, empty where the terminal has none.
  std::string cursor_address, scroll_region, scroll_forward, clear_screen, plain, reverse,
      invisible, visible;
  bool auto_margins = false, late_wrap = false;
  // The window title, where the terminal says how to set it: what goes
  // before and after its text, and how to save the title it had and give
  // it back (empty where that cannot be told).
  std::string title_start, title_end, title_save, title_restore;
  bool title_saved = false;
  std::string leave;  // what a dying process writes (SetLeaveSequence)
  // Each attribute byte as an SGR from plain, and plain itself (kPlain);
  // each CP437 code as text.
  static constexpr int kPlain = 256;
  std::array<std::string, 257> attributes;
  // The same with bit 7 a bright background (the VGA's blink bit off).
  std::array<std::string, 256> bright_attributes;
  std::array<std::string, 256> glyphs;
  std::string frame;  // what the frame being drawn writes
  // cursor_address and scroll_region filled in for each place and region
  // a frame has used: a stream uses the same few every frame, and filling
  // in a capability costs more than the rest of a move.
  std::unordered_map<int, std::string> moves, regions;
  // The terminal's cursor and attribute as the last frame left them.
  static constexpr int kUnknown = -1;
  int row = kUnknown, column = kUnknown;
  int attribute = kUnknown;
  bool cursor_visible = true;
};

namespace {

constexpr int kPalette256 = 256;
// A notice's box: bright white on blue, double lines (CP437), the text two
// cells in from its sides.
constexpr std::uint8_t kBoxAttribute = 0x1F;
constexpr int kBoxMargin = 2;
namespace box {
constexpr std::uint8_t kTopLeft = 0xC9, kTopRight = 0xBB, kBottomLeft = 0xC8, kBottomRight = 0xBC,
                       kHorizontal = 0xCD, kVertical = 0xBA;
}  // namespace box
constexpr std::uint8_t kBackgroundColours = 8;
// The title by xterm's own control sequences, for terminals whose terminfo
// says they take them (the XT flag) but has no tsl: OSC 0 ends with BEL,
// and XTWINOPS 22 and 23 push and pop the window and icon titles.
constexpr const char* kOscTitleStart = "\x1b]0;";
constexpr const char* kOscTitleEnd = "\x07";
constexpr const char* kPushTitle = "\x1b[22;0t";
constexpr const char* kPopTitle = "\x1b[23;0t";

// tputs writes one character at a time through a function that takes no
// context, so the string it writes into is named here for the call.
std::string* padded_output = nullptr;

int AppendPadded(int character) {
  padded_output->push_back(static_cast<char>(character));
  return character;
}

// A terminfo string as the terminal must receive it: its delays ("$<5>"
// in a vt100's) go through ncurses' padding rules, which drop them where
// the terminal paces itself (xon) and turn the ones it needs into pad
// characters. Written verbatim they would show as text.
std::string Padded(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  padded_output = &out;
  tputs(text, 1, AppendPadded);
  padded_output = nullptr;
  return out;
}

// The terminfo string for cap as terminfo has it (parameters and delays
// in it), if the terminal has one.
std::string RawCapability(const char* cap) {
  char* value = tigetstr(cap);
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
  return value;
}

// A capability without parameters, ready to write.
std::string Capability(const char* cap) { return Padded(RawCapability(cap).c_str()); }

bool Flag(const char* cap) { return tigetflag(cap) > 0; }

// A capability with its parameters filled in, ready to write.
std::string Parameters(const std::string& cap, int first, int second = 0) {
  if (cap.empty()) return {};
  return Padded(tiparm(cap.c_str(), first, second));
}

// cap with two parameters filled in, kept in filled for the next time.
const std::string& Filled(std::unordered_map<int, std::string>& filled, const std::string& cap,
                          int first, int second) {
  constexpr std::size_t kKept = 4096;
  constexpr int kSecondValues = 1 << 16;
  const int key = first * kSecondValues + second;
  auto found = filled.find(key);
  if (found == filled.end()) {
    if (filled.size() >= kKept) filled.clear();
    found = filled.emplace(key, Parameters(cap, first, second)).first;
  }
  return found->second;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // the terminal went away: nothing left to show it
    done += static_cast<std::size_t>(wrote);
  }
}

// The frames move the cursor to each run of cells and clear the screen
// when they start afresh; a terminal that cannot (dumb, a printing
// terminal) would show them as a jumble, so it gets no display.
bool CanAddressTheCursor() {
  return !RawCapability("cup").empty() && !RawCapability("clear").empty() && !Flag("hc") &&
         !Flag("gn");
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
  if (!CanAddressTheCursor()) {
    why = std::string("the terminal (TERM=") + termname() + ") cannot move its cursor";
    endwin();
    delscreen(display->screen_->curses);
    delete display->screen_;
    display->screen_ = nullptr;
    return nullptr;
  }
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  typeahead(-1);
  display->SetUpTerminal();
  // Should the process die, these put the user's terminal back in order
  // without ncurses' help.
  display->screen_->leave = Capability("sgr0") + Capability("cnorm") + Capability("rmcup");
  terminal::SetLeaveSequence(display->screen_->leave);
  clear();
  refresh();  // ncurses' modes, the alternate screen, a blank terminal
  display->screen_->row = display->screen_->column = 0;
  return display;
}

Display::~Display() { End(); }

void Display::End() {
  if (!screen_) return;
  last_columns_ = COLS;
  if (screen_->title_saved) WriteAll(out_fd_, screen_->title_restore);
  LeaveFrames();
  endwin();
  delscreen(screen_->curses);
  delete screen_;
  screen_ = nullptr;
}

void Display::SetUpTerminal() {
  Screen& s = *screen_;
  s.cursor_address = RawCapability("cup");
  s.scroll_region = RawCapability("csr");
  s.scroll_forward = Capability("ind");
  if (s.scroll_forward.empty()) s.scroll_forward = "\n";
  s.clear_screen = Capability("clear");
  s.plain = Capability("sgr0");
  s.reverse = Capability("rev");
  if (s.reverse.empty()) s.reverse = Capability("smso");
  s.invisible = Capability("civis");
  s.visible = Capability("cnorm");
  s.auto_margins = Flag("am");
  s.late_wrap = Flag("xenl");
  SetUpTitle();
  colours_ = has_colors() && start_color() == OK;
  pairs_ = colours_ ? COLOR_PAIRS : 0;
  palette_256_ =
      colours_ && COLORS >= kPalette256 && COLOR_PAIRS > kCgaColours * kBackgroundColours;
  // A terminal of 16 colours has the bright backgrounds as 8 to 15 of setab.
  bright_backgrounds_ = palette_256_ || (colours_ && COLORS >= kCgaColours);
  const std::string foreground = RawCapability("setaf"), background = RawCapability("setab");
  const std::string blink = Capability("blink"), bold = Capability("bold");
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    for (const bool bright : {false, true}) {
      const CellColours colours = ColoursOf(byte, bright);
      std::string& sgr = bright ? s.bright_attributes[byte] : s.attributes[byte];
      sgr = s.plain;
      if (colours.blink) sgr += blink;
      if (!palette_256_ && IsBright(colours.foreground)) sgr += bold;
      if (ColourPair(byte) == 0) continue;
      sgr += Parameters(foreground, palette_256_ ? PaletteColour(colours.foreground)
                                                 : BasicColour(colours.foreground));
      sgr += Parameters(background, BackgroundParameter(colours.background));
    }
    s.glyphs[byte] = Cp437ToUtf8(byte);
  }
  s.attributes[Screen::kPlain] = s.plain;
}

// Pair 0 is the terminal's own colours, so the pairs start at 1: 16
// foregrounds by 8 backgrounds on 256 colours, 8 by 8 on the basic colours
// (where bold gives the bright foregrounds). A terminal with fewer pairs
// than that shows the attributes past its last pair in its own colours.
int Display::ColourPair(std::uint8_t attribute) const {
  if (!colours_) return 0;
  const CellColours colours = ColoursOf(attribute);
  const int foregrounds = palette_256_ ? kCgaColours : kBasicColours;
  const int foreground = palette_256_ ? colours.foreground : colours.foreground % kBasicColours;
  const int pair = 1 + foreground + foregrounds * colours.background;
  return pair < pairs_ ? pair : 0;
}

// --- What a frame writes ---

void Display::MoveTo(int row, int column) {
  Screen& s = *screen_;
  if (s.row == row && s.column == column) return;
  s.frame += Filled(s.moves, s.cursor_address, row, column);
  s.row = row;
  s.column = column;
}

// setab's parameter for a CGA background: its palette entry, its basic
// colour, or for a bright one on 16 colours the basic colour plus 8; a
// terminal of 8 colours shows a bright background as the dark one.
int Display::BackgroundParameter(std::uint8_t background) const {
  if (palette_256_) return PaletteColour(background);
  const bool bright = IsBright(background) && bright_backgrounds_;
  return BasicColour(background) + (bright ? kBasicColours : 0);
}

void Display::UseAttribute(int attribute) {
  Screen& s = *screen_;
  if (s.attribute == attribute) return;
  const bool bright = showing_bright_ && attribute != Screen::kPlain;
  s.frame += bright ? s.bright_attributes[static_cast<std::size_t>(attribute)]
                    : s.attributes[static_cast<std::size_t>(attribute)];
  s.attribute = attribute;
}

// Text has just been written up to column end of the cursor's row. At the
// terminal's last column the cursor waits to wrap, or has wrapped: where
// it is depends on the terminal, so the next move says it afresh.
void Display::Advanced(int end) {
  Screen& s = *screen_;
  s.column = end < COLS ? end : Screen::kUnknown;
}

// A terminal that wraps at once scrolls when its last cell is written.
bool Display::Writable(int row, int column) const {
  return !(row == LINES - 1 && column == COLS - 1 && screen_->auto_margins && !screen_->late_wrap);
}

// A run of cells of one row of the screen, written as they are and taken
// as shown; the terminal shows the screen from origin_row_, origin_column_.
void Display::DrawRun(const ScreenSnapshot& screen, int row, int first, int end) {
  const int terminal_row = row - origin_row_;
  if (!Writable(terminal_row, end - 1 - origin_column_)) --end;
  if (end <= first) return;
  Screen& s = *screen_;
  MoveTo(terminal_row, first - origin_column_);
  for (int column = first; column < end; ++column) {
    const auto index = static_cast<std::size_t>(row * screen.columns + column);
    const Cell cell = screen.cells[index];
    UseAttribute(cell.attribute);
    s.frame += s.glyphs[cell.character];
    shown_[index] = cell;
  }
  Advanced(end - origin_column_);
}

// A line of text across the terminal in reverse video, as terminals'
// status lines are.
void Display::DrawBar(int row, const std::string& text) {
  Screen& s = *screen_;
  std::string bar = text.substr(0, static_cast<std::size_t>(std::max(COLS, 0)));
  bar.resize(static_cast<std::size_t>(std::max(COLS, 0)), ' ');
  if (!Writable(row, COLS - 1) && !bar.empty()) bar.pop_back();
  MoveTo(row, 0);
  UseAttribute(Screen::kPlain);
  s.frame += s.reverse;
  s.frame += bar;
  s.frame += s.plain;
  s.attribute = Screen::kPlain;
  Advanced(static_cast<int>(bar.size()));
}

int PanToCursor(int origin, int cursor, int shown, int size, bool to_middle) {
  if (shown <= 0 || shown >= size) return 0;
  if (cursor < origin || cursor >= origin + shown) {
    if (to_middle) {
      origin = cursor - shown / 2;
    } else {
      origin = cursor < origin ? cursor : cursor - shown + 1;
    }
  }
  return std::clamp(origin, 0, size - shown);
}

std::string SizeNotice(int columns, int rows, int screen_columns, int screen_rows) {
  const auto size = [](int across, int down) {
    return std::to_string(across) + "x" + std::to_string(down);
  };
  const std::string terminal = size(columns, rows), screen = size(screen_columns, screen_rows);
  const std::string texts[] = {
      "Terminal " + terminal + " is smaller than " + screen + ": the view follows the cursor",
      "Terminal " + terminal + " < " + screen + ": the view follows the cursor",
      terminal + " < " + screen + ": view follows cursor",
      terminal + " < " + screen,
  };
  for (const std::string& text : texts) {
    if (static_cast<int>(text.size()) <= columns) return text;
  }
  return texts[std::size(texts) - 1].substr(0, static_cast<std::size_t>(std::max(columns, 0)));
}

void Display::DrawSizeNotice(const ScreenSnapshot& screen) {
  DrawBar(LINES - 1, SizeNotice(COLS, LINES, screen.columns, screen.rows));
}

// Where the terminal shows only part of the screen, the part with the
// cursor in it (the board's prompt, what the user types); true when that
// part moved, and everything must be drawn afresh.
bool Display::FollowCursor(const ScreenSnapshot& screen, int rows, int columns) {
  const int row = PanToCursor(origin_row_, screen.cursor.row, rows, screen.rows, false);
  const int column =
      PanToCursor(origin_column_, screen.cursor.column, columns, screen.columns, true);
  const bool moved = row != origin_row_ || column != origin_column_;
  origin_row_ = row;
  origin_column_ = column;
  return moved;
}

bool Display::RowShown(const ScreenSnapshot& screen, int row, int shown_row, int columns,
                       int first) const {
  const auto at = [&](int r) { return static_cast<std::size_t>(r) * screen.columns + first; };
  // Cells are two plain bytes: rows compare as memory.
  return std::memcmp(&screen.cells[at(row)], &shown_[at(shown_row)],
                     static_cast<std::size_t>(columns) * sizeof(Cell)) == 0;
}

// A screen that scrolled (a stream of text) moves its rows in the terminal
// too, with one scroll of the terminal, and only the rows that came in are
// drawn cell by cell. Without this every cell of a scrolling screen differs
// from what is shown, and each frame of a stream would redraw the whole
// screen. The rows moved need not all match (the row being written at the
// last frame has grown since): what is shown moves with them, and Draw
// then draws whatever still differs, so the terminal ends up with exactly
// the snapshot.
void Display::FollowScroll(const ScreenSnapshot& screen, int rows, int columns) {
  if (screen_->scroll_region.empty() || screen_->cursor_address.empty()) return;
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
  Screen& s = *screen_;
  // Plain first: a terminal may fill the rows that come in with the
  // current background.
  UseAttribute(Screen::kPlain);
  s.frame += Filled(s.regions, s.scroll_region, top, bottom);
  s.row = s.column = Screen::kUnknown;  // setting the region may move the cursor
  MoveTo(bottom, 0);
  for (int line = 0; line < by; ++line) s.frame += s.scroll_forward;
  s.frame += Filled(s.regions, s.scroll_region, 0, LINES - 1);
  s.row = s.column = Screen::kUnknown;
  const auto at = [&](int row) {
    return shown_.begin() + static_cast<std::ptrdiff_t>(row) * screen.columns;
  };
  std::copy(at(top + by), at(bottom + 1), at(top));
  // The rows that came in are blank in the terminal now, whatever the
  // cells say: drawn in full.
  for (int row = bottom - by + 1; row <= bottom; ++row) DrawRun(screen, row, 0, columns);
}

// The cells of a row that differ from what is shown, a run at a time:
// the columns cells from origin_column_.
void Display::DrawChanges(const ScreenSnapshot& screen, int row, int columns, bool fresh) {
  const auto at = [&](int column) {
    return static_cast<std::size_t>(row * screen.columns + column);
  };
  if (!fresh && RowShown(screen, row, row, columns, origin_column_)) return;
  const int end = origin_column_ + columns;
  int column = origin_column_;
  while (column < end) {
    while (column < end && !fresh && shown_[at(column)] == screen.cells[at(column)]) ++column;
    const int first = column;
    while (column < end && (fresh || shown_[at(column)] != screen.cells[at(column)])) ++column;
    if (column > first) DrawRun(screen, row, first, column);
  }
}

// tsl and fsl where the terminal has them (tmux, terminals with a status
// line); xterm's OSC 0 where terminfo says the terminal takes xterm's
// title sequences (XT), which also save and restore the title. A terminal
// with neither keeps its title.
void Display::SetUpTitle() {
  Screen& s = *screen_;
  const bool xterm_titles = Flag("XT");
  const std::string to_status_line = RawCapability("tsl");
  if (!to_status_line.empty() && !RawCapability("fsl").empty()) {
    s.title_start = Parameters(to_status_line, 0);
    s.title_end = Capability("fsl");
  } else if (xterm_titles) {
    s.title_start = kOscTitleStart;
    s.title_end = kOscTitleEnd;
  }
  if (xterm_titles) {
    s.title_save = kPushTitle;
    s.title_restore = kPopTitle;
  }
}

// The status line's text as the window's title, where the status line
// has no row; the title the terminal had is saved first, once.
void Display::ShowTitle(const std::string& text) {
  Screen& s = *screen_;
  if (s.title_start.empty() || text.empty() || text == title_shown_) return;
  if (!s.title_saved && !s.title_save.empty()) {
    s.frame += s.title_save;
    s.title_saved = true;
    terminal::SetLeaveSequence(s.leave + s.title_restore);
  }
  s.frame += s.title_start + text + s.title_end;
  title_shown_ = text;
}

void Display::ShowCursor(bool visible) {
  Screen& s = *screen_;
  if (s.cursor_visible == visible) return;
  s.frame += visible ? s.visible : s.invisible;
  s.cursor_visible = visible;
}

std::string NoticeLine(const Notice& notice) {
  std::string line = notice.title;
  for (const std::string& text : notice.lines) line += (line.empty() ? "" : ": ") + text;
  return line;
}

void PaintNoticeBox(const Notice& notice, ScreenSnapshot& screen) {
  std::size_t widest = notice.title.size() + 2;
  for (const std::string& line : notice.lines) widest = std::max(widest, line.size());
  const int width = std::min(static_cast<int>(widest) + 2 * kBoxMargin, screen.columns);
  const int height = std::min(static_cast<int>(notice.lines.size()) + 2, screen.rows);
  if (width < 2 || height < 2) return;
  const int top = (screen.rows - height) / 2, left = (screen.columns - width) / 2;
  auto put = [&](int row, int column, std::uint8_t character) {
    screen.cells[static_cast<std::size_t>((top + row) * screen.columns + left + column)] =
        Cell{character, kBoxAttribute};
  };
  for (int row = 0; row < height; ++row) {
    const bool edge = row == 0 || row == height - 1;
    for (int column = 0; column < width; ++column) {
      const bool side = column == 0 || column == width - 1;
      std::uint8_t character = edge ? box::kHorizontal : (side ? box::kVertical : ' ');
      if (edge && side) {
        character = row == 0 ? (column == 0 ? box::kTopLeft : box::kTopRight)
                             : (column == 0 ? box::kBottomLeft : box::kBottomRight);
      }
      put(row, column, character);
    }
  }
  // The title in the top edge, the lines inside, each cut to the room.
  auto write = [&](int row, int column, const std::string& text) {
    const int room = width - column - 1;
    for (int i = 0; i < static_cast<int>(text.size()) && i < room; ++i) {
      put(row, column + i, static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]));
    }
  };
  if (!notice.title.empty()) write(0, kBoxMargin, " " + notice.title + " ");
  for (int line = 0; line + 2 < height; ++line) {
    write(line + 1, kBoxMargin, notice.lines[static_cast<std::size_t>(line)]);
  }
}

const ScreenSnapshot& Display::WithBox(const ScreenSnapshot& screen, const Notice& notice) {
  boxed_.columns = screen.columns;
  boxed_.rows = screen.rows;
  boxed_.cells = screen.cells;
  boxed_.cursor = screen.cursor;
  boxed_.bright_backgrounds = screen.bright_backgrounds;
  PaintNoticeBox(notice, boxed_);
  return boxed_;
}

void Display::Draw(const ScreenSnapshot& shown_screen, const std::string& status_text,
                   const Notice* notice) {
  if (!screen_) return;
  const bool fits = COLS >= shown_screen.columns && LINES >= shown_screen.rows;
  const bool has_status_row = fits && LINES > shown_screen.rows;
  const std::string status_line =
      notice != nullptr && has_status_row ? NoticeLine(*notice) : status_text;
  const ScreenSnapshot& screen =
      notice != nullptr && !has_status_row ? WithBox(shown_screen, *notice) : shown_screen;
  Screen& s = *screen_;
  s.frame.clear();
  const bool too_small = COLS < screen.columns || LINES < screen.rows;
  // The last terminal row carries the notice when the screen does not fit.
  const int visible_rows = std::max(std::min(screen.rows, too_small ? LINES - 1 : LINES), 0);
  const int visible_columns = std::min(screen.columns, COLS);
  const bool panned = FollowCursor(screen, visible_rows, visible_columns);
  const bool fresh = screen.columns != shown_columns_ || screen.rows != shown_rows_ ||
                     shown_.size() != screen.cells.size() || too_small != notice_shown_ || panned ||
                     screen.bright_backgrounds != showing_bright_;
  if (fresh) {
    showing_bright_ = screen.bright_backgrounds;
    UseAttribute(Screen::kPlain);
    s.frame += s.clear_screen;
    s.row = s.column = Screen::kUnknown;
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
  if (status_row && status_line != status_shown_) {
    DrawBar(screen.rows, status_line);
    status_shown_ = status_line;
  }
  if (!status_row) ShowTitle(status_line);
  for (int row = origin_row_; row < origin_row_ + visible_rows; ++row) {
    DrawChanges(screen, row, visible_columns, fresh);
  }
  const int cursor_row = screen.cursor.row - origin_row_;
  const int cursor_column = screen.cursor.column - origin_column_;
  const bool cursor_visible = cursor_row >= 0 && cursor_row < visible_rows && cursor_column >= 0 &&
                              cursor_column < visible_columns;
  if (cursor_visible) MoveTo(cursor_row, cursor_column);
  ShowCursor(cursor_visible);
  WriteAll(out_fd_, s.frame);
}

// Before ncurses takes the terminal back: the terminal's state as ncurses
// believes it left it (plain, the cursor shown, at the last row's start).
void Display::LeaveFrames() {
  Screen& s = *screen_;
  s.frame.clear();
  UseAttribute(Screen::kPlain);
  ShowCursor(true);
  s.row = s.column = Screen::kUnknown;
  MoveTo(LINES - 1, 0);
  WriteAll(out_fd_, s.frame);
}

void Display::Resize() {
  if (!screen_) return;
  winsize size{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resizeterm(size.ws_row, size.ws_col);
  }
  shown_columns_ = 0;  // everything afresh
}

void Display::Suspend() {
  if (!screen_) return;
  LeaveFrames();
  endwin();
}

// ncurses puts the display's modes back; the program's writes are on the
// screen, so nothing that was drawn can be trusted.
void Display::Resume() {
  if (!screen_) return;
  clearok(curscr, TRUE);
  refresh();
  screen_->row = screen_->column = 0;
  screen_->attribute = Screen::kUnknown;
  screen_->cursor_visible = true;
  Resize();
}

int Display::terminal_columns() const { return screen_ ? COLS : last_columns_; }

}  // namespace linux_side

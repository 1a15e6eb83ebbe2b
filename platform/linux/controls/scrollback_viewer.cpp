/*
 * Shows the kept rows and the live PC screen as one numbered history and moves a window over it.
 * Key and Render both begin with Look, which takes the current screen and puts the window back
 * within the history; the other methods rely on that. Keys either move the window, start a search
 * or edit the search text. Render then copies the window's rows into a snapshot of the viewer's
 * own and draws the bar over its last row. The overlay feeds it fresh screens and the tap's byte
 * count, and copies the result back.
 */
#include "platform/linux/controls/scrollback_viewer.h"

#include <algorithm>
#include <utility>

namespace linux_side {
namespace {

constexpr std::uint8_t kEscape = 27;
constexpr std::uint8_t kEnter = 13;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kFirstPrintable = ' ';
constexpr char kSearchKey = '/';
constexpr char kNextKey = 'n';
// The scan codes of the keys that move the view (their character code is 0).
namespace scan {
constexpr std::uint8_t kUp = 0x48, kDown = 0x50, kPageUp = 0x49, kPageDown = 0x51, kHome = 0x47,
                       kEnd = 0x4F;
}  // namespace scan

constexpr std::uint8_t kBarAttribute = 0x70;     // black on light grey
constexpr std::uint8_t kMarkerAttribute = 0x1E;  // yellow on blue: the board goes on
constexpr std::uint8_t kMatchAttribute = 0x2F;   // bright white on green
// After the 9 characters of the prompt, a full text ends at column 69, within an 80-column bar.
constexpr std::size_t kMostTyped = 60;
constexpr const char* kKeysHint = "PgUp PgDn arrows Home End  / search  n next  Esc back";

}  // namespace

ScrollbackViewer::ScrollbackViewer(const Scrollback& rows, std::uint64_t received)
    : rows_(rows), received_at_open_(received) {}

// Must run before anything that uses screen_ or view_rows_. A view at the end moves along with new
// rows; any other stays on the same row numbers until the ring drops them, and is then pushed up
// to the oldest row held.
void ScrollbackViewer::Look(const ScreenSnapshot& screen) {
  screen_ = &screen;
  view_rows_ = std::max(screen.rows - 1, 1);
  if (at_end_) top_ = LastTop();
  top_ = std::clamp(top_, FirstNumber(), LastTop());
}

std::int64_t ScrollbackViewer::FirstNumber() const {
  // With 12000 rows added and 10000 held, the oldest has number 2000.
  return static_cast<std::int64_t>(rows_.added()) - rows_.size();
}

std::int64_t ScrollbackViewer::EndNumber() const {
  return static_cast<std::int64_t>(rows_.added()) + (screen_ ? screen_->rows : 0);
}

std::int64_t ScrollbackViewer::LastTop() const {
  // With 100 rows added and a screen of 25, the end is 125 and the view has 24 rows, so the last
  // top is 101: the screen's first row, 100, is just above the view.
  return std::max(FirstNumber(), EndNumber() - view_rows_);
}

// The number must lie from FirstNumber() up to but not including EndNumber(). The cells belong to
// the ring or to the current screen, so the span is for use at once.
std::span<const Cell> ScrollbackViewer::HistoryRow(std::int64_t number) const {
  const auto added = static_cast<std::int64_t>(rows_.added());
  if (number < added) return rows_.Row(static_cast<int>(number - FirstNumber()));
  const auto row = static_cast<std::size_t>(number - added);
  const auto columns = static_cast<std::size_t>(screen_->columns);
  return {screen_->cells.data() + row * columns, columns};
}

void ScrollbackViewer::MoveTo(std::int64_t top) {
  top_ = std::clamp(top, FirstNumber(), LastTop());
  // Coming back down to the end by any key makes the view follow new rows again.
  at_end_ = top_ == LastTop();
}

void ScrollbackViewer::MoveBy(std::int64_t rows) { MoveTo(top_ + rows); }

bool ScrollbackViewer::Key(machine::KeyWord key, const ScreenSnapshot& screen) {
  Look(screen);
  if (mode_ == Mode::kTyping) {
    TypingKey(key);
    return true;
  }
  return ViewingKey(key);
}

bool ScrollbackViewer::ViewingKey(machine::KeyWord key) {
  message_.clear();
  if (key.code == kEscape) return false;
  if (key.code == kSearchKey) {
    mode_ = Mode::kTyping;
    typed_.clear();
    return true;
  }
  if (key.code == kNextKey || key.code == kEnter) {
    Search();
    return true;
  }
  // A key with a character is swallowed here, even if it shares a scan code with a movement key,
  // as the keypad's digits do.
  if (key.code != 0) return true;
  switch (key.scan) {
    case scan::kUp:
      MoveBy(-1);
      break;
    case scan::kDown:
      MoveBy(1);
      break;
    case scan::kPageUp:
      MoveBy(-view_rows_);
      break;
    case scan::kPageDown:
      MoveBy(view_rows_);
      break;
    case scan::kHome:
      MoveTo(FirstNumber());
      break;
    case scan::kEnd:
      MoveTo(LastTop());
      break;
    default:
      break;
  }
  return true;
}

void ScrollbackViewer::TypingKey(machine::KeyWord key) {
  if (key.code == kEscape) {
    // Only the typing ends: the viewer stays open, and the previous needle_ remains for the next
    // search.
    mode_ = Mode::kViewing;
  } else if (key.code == kEnter) {
    mode_ = Mode::kViewing;
    if (!typed_.empty()) {
      needle_ = typed_;
      // A new text starts from the view's bottom row. Enter on an empty text keeps the old needle
      // and match, and so goes on to the next older match.
      match_ = -1;
    }
    Search();
  } else if (key.code == kBackspace) {
    if (!typed_.empty()) typed_.pop_back();
  } else if (key.code >= kFirstPrintable && typed_.size() < kMostTyped) {
    typed_ += static_cast<char>(key.code);
  }
}

// Towards older rows: from the row above the last match, or at first from
// the view's bottom row.
void ScrollbackViewer::Search() {
  if (needle_.empty()) return;
  // Once there is a match, the search goes on from it even if the view has been moved since. A
  // search that finds nothing leaves match_ alone, so repeating it covers the same rows again.
  const std::int64_t from = match_ >= 0 ? match_ - 1 : top_ + view_rows_ - 1;
  for (std::int64_t number = std::min(from, EndNumber() - 1); number >= FirstNumber(); --number) {
    int column = 0;
    if (!RowHolds(HistoryRow(number), needle_, &column)) continue;
    match_ = number;
    match_column_ = column;
    // A match already in view does not move it. Otherwise the match goes to the middle, 12 rows
    // down in a view of 24, or as near as the history's ends allow.
    if (number < top_ || number >= top_ + view_rows_) MoveTo(number - view_rows_ / 2);
    return;
  }
  message_ = "\"" + needle_ + "\" not found above";
}

const ScreenSnapshot& ScrollbackViewer::Render(const ScreenSnapshot& screen,
                                               std::uint64_t received) {
  Look(screen);
  shown_.columns = screen.columns;
  shown_.rows = screen.rows;
  shown_.cells.assign(screen.cells.size(), Cell{});
  for (int row = 0; row < view_rows_ && row < screen.rows; ++row) Paint(top_ + row, row);
  PaintBar(received);
  return shown_;
}

void ScrollbackViewer::Paint(std::int64_t number, int view_row) {
  if (number >= EndNumber()) return;
  const std::span<const Cell> row = HistoryRow(number);
  const auto start = static_cast<std::size_t>(view_row * shown_.columns);
  // A kept row may be wider or narrower than the present screen; it is cut, or the rest stays
  // blank.
  const auto width = std::min<std::size_t>(row.size(), static_cast<std::size_t>(shown_.columns));
  std::copy_n(row.begin(), width, shown_.cells.begin() + static_cast<std::ptrdiff_t>(start));
  if (number != match_) return;
  const auto end = std::min(static_cast<std::size_t>(match_column_) + needle_.size(), width);
  for (auto column = static_cast<std::size_t>(match_column_); column < end; ++column)
    shown_.cells[start + column].attribute = kMatchAttribute;
}

void ScrollbackViewer::PaintBar(std::uint64_t received) {
  std::string text;
  if (mode_ == Mode::kTyping) {
    text = " Search: " + typed_;
  } else {
    // The bar counts from 1 among the rows there are now. With first number 2000, end 2125 and a
    // view of 24 rows from 2101, it says 102-125 of 125.
    const std::int64_t first = top_ - FirstNumber() + 1;
    const std::int64_t last = std::min(top_ + view_rows_, EndNumber()) - FirstNumber();
    text = " Scrollback " + std::to_string(first) + "-" + std::to_string(last) + " of " +
           std::to_string(EndNumber() - FirstNumber()) + "  " +
           (message_.empty() ? std::string(kKeysHint) : message_);
  }
  const auto columns = static_cast<std::size_t>(shown_.columns);
  const std::size_t bar = static_cast<std::size_t>(shown_.rows - 1) * columns;
  std::string marker;
  if (received > received_at_open_) {
    marker = " +" + std::to_string(received - received_at_open_) + " bytes from the board ";
  }
  // Cutting the marker to the bar's width keeps the subtraction below from wrapping. The text gets
  // what is left, so the marker stays whole at the right and a long text loses its end.
  marker = marker.substr(0, columns);
  text.resize(columns - marker.size(), ' ');
  for (std::size_t column = 0; column < columns; ++column) {
    const bool in_marker = column >= text.size();
    const char c = in_marker ? marker[column - text.size()] : text[column];
    shown_.cells[bar + column] = {static_cast<std::uint8_t>(c),
                                  in_marker ? kMarkerAttribute : kBarAttribute};
  }
  shown_.cursor = {static_cast<std::uint8_t>(shown_.rows - 1),
                   static_cast<std::uint8_t>(std::min(
                       mode_ == Mode::kTyping ? text.find_last_not_of(' ') + 1 : 0, columns - 1))};
}

ScrollbackOverlay::ScrollbackOverlay(const Scrollback& rows, const ReceiveTap& tap,
                                     ScreenSource screen)
    : tap_(tap), screen_(std::move(screen)), viewer_(rows, tap.received()) {}

// The snapshot is a temporary that lasts until Key returns; the viewer's pointer to it is replaced
// by Look at the next call.
bool ScrollbackOverlay::TakeKey(machine::KeyWord key) { return viewer_.Key(key, screen_()); }

void ScrollbackOverlay::Paint(ScreenSnapshot& screen) const {
  // The screen is the source here and the target below. That works because Render draws into its
  // own snapshot, of the same columns and rows.
  const ScreenSnapshot& shown = viewer_.Render(screen, tap_.received());
  screen.cells = shown.cells;
  screen.cursor = shown.cursor;
}

}  // namespace linux_side

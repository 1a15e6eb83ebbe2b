/*
 * Stores rows that leave the PC screen, once as cells in a fixed-size ring and once as lines in a
 * text file. Both take a crt::LostRows report, let RowsWorthKeeping say how many of its rows
 * count, and read each through LostRow. The ring overwrites its oldest row once full and hands
 * rows back by age. The log does nothing until it is opened, and after a failed write it closes
 * its file and holds the reason for TakeFailure.
 */
#include "platform/linux/controls/scrollback.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/terminal/cp437.h"

namespace linux_side {
namespace {

constexpr mode_t kNewFileMode = 0666;
constexpr char kLineEnd = '\n';

// The row without the blanks at its end.
std::span<const Cell> Trimmed(std::span<const Cell> row) {
  std::size_t end = row.size();
  while (end > 0 && ShowsNothing(row[end - 1])) --end;
  return row.first(end);
}

char AsciiLower(std::uint8_t code) {
  return static_cast<char>(code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code);
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // A write of nothing sets no errno, so one is set here for the caller's strerror.
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::span<const Cell> LostRow(const crt::LostRows& lost, int row) {
  // The cast below steps through the report's bytes a Cell at a time, so the two sizes must agree.
  static_assert(sizeof(Cell) == machine::video::kCellBytes);
  const auto* cells = reinterpret_cast<const Cell*>(lost.cells.data());
  const auto columns = static_cast<std::size_t>(lost.columns);
  return {cells + static_cast<std::size_t>(row) * columns, columns};
}

int RowsWorthKeeping(const crt::LostRows& lost) {
  if (lost.by == crt::RowsLostBy::kScroll) return lost.rows;
  // Only blank rows at the bottom go; those between texts stay. If the last text is on row 9 of
  // 25, rows 0 to 9 are kept.
  int rows = lost.rows;
  while (rows > 0 && Trimmed(LostRow(lost, rows - 1)).empty()) --rows;
  return rows;
}

Scrollback::Scrollback(int capacity_rows) : capacity_(std::max(capacity_rows, 1)) {}

void Scrollback::Keep(const crt::LostRows& lost) {
  const int rows = RowsWorthKeeping(lost);
  for (int row = 0; row < rows; ++row) Add(LostRow(lost, row));
}

void Scrollback::Add(std::span<const Cell> row) {
  row = row.first(std::min<std::size_t>(row.size(), kMaxColumns));
  // The ring's memory is taken once, with the first row: it never grows
  // past it, and a session that never scrolls costs nothing.
  if (cells_.capacity() == 0) {
    cells_.reserve(static_cast<std::size_t>(capacity_) * kMaxColumns);
    columns_.reserve(static_cast<std::size_t>(capacity_));
  }
  int slot = 0;
  if (size_ < capacity_) {
    slot = size_++;
    cells_.resize(cells_.size() + kMaxColumns);
    columns_.push_back(0);
  } else {
    // With a capacity of 3, the fourth row goes into slot 0 and oldest_ becomes 1; Row(0) then
    // reads slot 1 and Row(2) slot 0, the newest.
    slot = oldest_;
    oldest_ = (oldest_ + 1) % capacity_;
  }
  const auto start = cells_.begin() + static_cast<std::ptrdiff_t>(slot) * kMaxColumns;
  std::copy(row.begin(), row.end(), start);
  // The width hides what a longer, older row left in the slot. It fits a byte because the row was
  // cut to kMaxColumns.
  columns_[static_cast<std::size_t>(slot)] = static_cast<std::uint8_t>(row.size());
  ++added_;
}

std::span<const Cell> Scrollback::Row(int index) const {
  const int slot = (oldest_ + index) % capacity_;
  const auto start = static_cast<std::size_t>(slot) * kMaxColumns;
  return {cells_.data() + start, columns_[static_cast<std::size_t>(slot)]};
}

std::size_t Scrollback::MemoryBytes() const {
  return cells_.capacity() * sizeof(Cell) + columns_.capacity() * sizeof(std::uint8_t);
}

bool RowHolds(std::span<const Cell> row, std::string_view needle, int* at) {
  if (needle.empty() || needle.size() > row.size()) return false;
  const auto same = [](const Cell& cell, char code) {
    return AsciiLower(cell.character) == AsciiLower(static_cast<std::uint8_t>(code));
  };
  const auto found = std::search(row.begin(), row.end(), needle.begin(), needle.end(), same);
  if (found == row.end()) return false;
  if (at) *at = static_cast<int>(found - row.begin());
  return true;
}

bool TextLog::Open(const std::string& path, std::string& why) {
  // Opened into a local first, so a failure leaves a log that is already open as it was.
  posix::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, kNewFileMode));
  if (!file.valid()) {
    why = std::strerror(errno);
    return false;
  }
  file_ = std::move(file);
  path_ = path;
  return true;
}

void TextLog::Keep(const crt::LostRows& lost) {
  if (!file_.valid()) return;
  lines_.clear();
  const int rows = RowsWorthKeeping(lost);
  for (int row = 0; row < rows; ++row) {
    lines_ += RowText(LostRow(lost, row));
    lines_ += kLineEnd;
  }
  if (WriteAll(file_.get(), lines_)) return;
  failure_ = path_ + ": " + std::strerror(errno);
  // With the file closed, later reports are skipped until the next Open.
  file_.Reset();
}

}  // namespace linux_side

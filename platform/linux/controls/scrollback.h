// What has left the PC screen, kept on the Linux side: the rows that
// scrolled off its top and the screens that were cleared, with their
// colours, in a ring of a fixed number of rows (the oldest go first); and
// the same rows as a readable text log, one line a row, CP437 as UTF-8.
// The kit reports the rows (crt::SetLostRowsHook); nothing looks at video
// memory for them. Used from the program's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crt/crt.h"
#include "platform/linux/terminal/screen.h"
#include "platform/posix/fd.h"

namespace linux_side {

// How many of the rows a scroll or a clear lost are worth keeping: all
// that scrolled off; of a cleared screen, the rows down to its last one
// that shows anything (none of a screen that was blank already).
int RowsWorthKeeping(const crt::LostRows& lost);
// Row row of what the kit reported, as cells.
std::span<const Cell> LostRow(const crt::LostRows& lost, int row);

class Scrollback {
 public:
  static constexpr int kDefaultRows = 10000;
  static constexpr int kMaxColumns = 80;  // the widest text mode; wider rows are cut

  explicit Scrollback(int capacity_rows = kDefaultRows);

  // The kit's report: the rows worth keeping, oldest first.
  void Keep(const crt::LostRows& lost);
  void Add(std::span<const Cell> row);

  int size() const { return size_; }  // rows held, at most capacity()
  int capacity() const { return capacity_; }
  std::uint64_t added() const { return added_; }  // rows ever added
  // Row index of those held, 0 the oldest; as wide as it was on the screen.
  std::span<const Cell> Row(int index) const;
  // The memory the ring holds (its cells and widths), full or not.
  std::size_t MemoryBytes() const;

 private:
  int capacity_;
  std::vector<Cell> cells_;            // capacity_ rows of kMaxColumns, allocated as rows come
  std::vector<std::uint8_t> columns_;  // each slot's width
  int oldest_ = 0;                     // slot of row 0 once the ring is full
  int size_ = 0;
  std::uint64_t added_ = 0;
};

// Whether the row holds needle (CP437 codes; ASCII letters match in either
// case); an empty needle matches nothing. At: the first column of the match.
bool RowHolds(std::span<const Cell> row, std::string_view needle, int* at = nullptr);

// The text log: each row worth keeping as a line of RowText. Written
// through at once, a write for each report, so that a crash loses nothing.
class TextLog {
 public:
  // Appends to path (created if need be); false and the reason if it cannot.
  bool Open(const std::string& path, std::string& why);
  bool open() const { return file_.valid(); }
  void Keep(const crt::LostRows& lost);
  std::string TakeFailure() { return std::move(failure_); }

 private:
  posix::UniqueFd file_;
  std::string path_;
  std::string failure_;
  std::string lines_;  // the report's lines, kept for the next
};

}  // namespace linux_side

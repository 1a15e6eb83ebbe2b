// The kit's state, its start-up, and the screen operations: clearing, line
// insert and delete, cursor and text modes. Everything is written straight
// into video memory at VideoSegment; the cursor lives in the video BIOS.
#include "platform/crt/crt.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "platform/crt/kit_state.h"

namespace crt {

std::uint8_t TextAttribute = 0;
std::uint8_t WindowLeft = 0;
std::uint8_t WindowTop = 0;
std::uint8_t WindowRight = 0;
std::uint8_t WindowBottom = 0;
std::uint8_t ScreenColumns = 0;
std::uint8_t ScreenRows = 0;
std::uint16_t VideoSegment = 0;
bool CheckSnow = false;
bool DetectMultitasker = false;
bool MultitaskerPresent = false;

namespace detail {
namespace {
constexpr std::uint8_t kBlankChar = ' ';
constexpr std::uint8_t kBlinkBit = 0x80;
constexpr std::uint16_t kModeByteMask = 0x00FF;

void CopyRow(int from_row, int to_row) {
  std::span<std::uint8_t> cells = TheVideo().Buffer(VideoSegment);
  const std::size_t from = CellOffset(WindowLeft, from_row);
  const std::size_t to = CellOffset(WindowLeft, to_row);
  const std::size_t bytes = static_cast<std::size_t>(WindowRight - WindowLeft + 1) * kCellBytes;
  if (std::max(from, to) + bytes > cells.size()) return;
  std::copy_n(cells.begin() + static_cast<std::ptrdiff_t>(from), bytes,
              cells.begin() + static_cast<std::ptrdiff_t>(to));
}

// Rows first..last of the window one row up (step -1) or down (step 1). A
// window as wide as the screen has its rows end to end in memory, and every
// line feed at the bottom scrolls, so such a window moves in one memmove;
// the row-by-row way is kept for the rest, and for rows past the memory.
void ShiftRows(int first_row, int last_row, int step) {
  if (last_row <= first_row) return;
  const int rows = last_row - first_row;
  const int from_row = step < 0 ? first_row + 1 : first_row;
  const int to_row = from_row + step;
  if (WindowLeft == 0 && WindowRight + 1 == ScreenColumns) {
    std::span<std::uint8_t> cells = TheVideo().Buffer(VideoSegment);
    const std::size_t from = CellOffset(0, from_row);
    const std::size_t to = CellOffset(0, to_row);
    const std::size_t bytes = CellOffset(0, rows);
    if (std::max(from, to) + bytes <= cells.size()) {
      std::memmove(cells.data() + to, cells.data() + from, bytes);
      return;
    }
  }
  if (step < 0) {
    for (int row = first_row; row < last_row; ++row) CopyRow(row + 1, row);
  } else {
    for (int row = last_row; row > first_row; --row) CopyRow(row - 1, row);
  }
}

LostRowsHook& LostHook() {
  static LostRowsHook hook;
  return hook;
}

// Rows first..last of the window, as they are now, to the lost-rows hook. A
// window as wide as the screen is handed over in place; a narrower one, or
// rows past the memory, go through a copy (blank where there is no memory).
void ReportLostRows(RowsLostBy by, int first_row, int last_row) {
  const LostRowsHook& hook = LostHook();
  if (!hook || last_row < first_row) return;
  const int columns = WindowRight - WindowLeft + 1;
  const int rows = last_row - first_row + 1;
  const std::span<const std::uint8_t> cells = TheVideo().Buffer(VideoSegment);
  const std::size_t row_bytes = static_cast<std::size_t>(columns) * kCellBytes;
  const std::size_t from = CellOffset(WindowLeft, first_row);
  if (columns == ScreenColumns &&
      from + row_bytes * static_cast<std::size_t>(rows) <= cells.size()) {
    hook({by, columns, rows, cells.subspan(from, row_bytes * static_cast<std::size_t>(rows))});
    return;
  }
  std::vector<std::uint8_t> copy;
  copy.reserve(row_bytes * static_cast<std::size_t>(rows));
  for (int row = first_row; row <= last_row; ++row) {
    for (int column = WindowLeft; column <= WindowRight; ++column) {
      const std::size_t offset = CellOffset(column, row);
      const bool there = offset + 1 < cells.size();
      copy.push_back(there ? cells[offset] : kBlankChar);
      copy.push_back(there ? cells[offset + 1] : TextAttribute);
    }
  }
  hook({by, columns, rows, copy});
}
}  // namespace

KitState& Kit() {
  static KitState state;
  return state;
}

machine::Video& TheVideo() { return machine::Current().video(); }

machine::CursorPosition Cursor() {
  machine::Video& video = TheVideo();
  return video.Cursor(video.ActivePage());
}

void PlaceCursor(int column, int row) {
  machine::Video& video = TheVideo();
  video.SetCursor(video.ActivePage(),
                  {static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column)});
  video.MarkChanged();
}

void PutCell(int column, int row, std::uint8_t character, std::uint8_t attribute) {
  std::span<std::uint8_t> cells = TheVideo().Buffer(VideoSegment);
  const std::size_t offset = CellOffset(column, row);
  if (offset + 1 >= cells.size()) return;
  cells[offset] = character;
  cells[offset + 1] = attribute;
}

std::uint8_t AttributeAt(int column, int row) {
  std::span<std::uint8_t> cells = TheVideo().Buffer(VideoSegment);
  const std::size_t offset = CellOffset(column, row) + 1;
  return offset < cells.size() ? cells[offset] : 0;
}

// Scrolling blanks a whole row for every line feed at the bottom, so the
// span is filled in one pass over the buffer rather than cell by cell.
void BlankSpan(int row, int first_column, int last_column) {
  if (last_column < first_column) return;
  std::span<std::uint8_t> cells = TheVideo().Buffer(VideoSegment);
  const std::size_t end =
      std::min(CellOffset(last_column + 1, row), cells.size() / kCellBytes * kCellBytes);
  const std::uint8_t blank[kCellBytes] = {kBlankChar, TextAttribute};
  std::uint8_t* const memory = cells.data();
  for (std::size_t offset = CellOffset(first_column, row); offset < end; offset += kCellBytes) {
    std::memcpy(memory + offset, blank, kCellBytes);
  }
}

void ScrollUp(int first_row, int last_row) {
  if (first_row == WindowTop) ReportLostRows(RowsLostBy::kScroll, first_row, first_row);
  ShiftRows(first_row, last_row, -1);
  BlankSpan(last_row, WindowLeft, WindowRight);
}

void ScrollDown(int first_row, int last_row) {
  ShiftRows(first_row, last_row, 1);
  BlankSpan(first_row, WindowLeft, WindowRight);
}

void ReadVideoState() {
  machine::Video& video = TheVideo();
  ScreenColumns = video.Columns();
  ScreenRows = video.Rows();
  VideoSegment = video.PageSegment();
  CheckSnow = video.adapter() == machine::Adapter::Cga;
  WindowLeft = 0;
  WindowTop = 0;
  WindowRight = static_cast<std::uint8_t>(ScreenColumns - 1);
  WindowBottom = static_cast<std::uint8_t>(ScreenRows - 1);
  MultitaskerPresent = false;
  if (DetectMultitasker) {
    const std::uint16_t answer = video.MultitaskerQuery(VideoSegment);
    if (answer != VideoSegment) {
      VideoSegment = answer;
      MultitaskerPresent = true;
    }
  }
}

}  // namespace detail

using namespace detail;

void InitKit() {
  Kit().scan_pending = false;
  Kit().pending_scan = 0;
  Kit().last_scan = 0;
  DetectMultitasker = false;
  ReadVideoState();
  const machine::CursorPosition at = Cursor();
  TextAttribute = static_cast<std::uint8_t>(AttributeAt(at.column, at.row) & ~kBlinkBit);
  KitState& kit = Kit();
  if (!kit.console_installed) {
    kit.saved_cout_buffer = std::cout.rdbuf(&Console());
    kit.saved_cout_exceptions = std::cout.exceptions();
    kit.console_installed = true;
  }
  // Halt and run-time errors thrown inside the console must reach
  // RunProgram rather than leave a silently failed stream behind.
  std::cout.clear();
  std::cout.exceptions(std::ios_base::badbit);
}

void DoneKit() {
  KitState& kit = Kit();
  if (!kit.console_installed) return;
  std::cout.clear();
  std::cout.exceptions(kit.saved_cout_exceptions);
  std::cout.rdbuf(kit.saved_cout_buffer);
  kit.console_installed = false;
}

void ResetKit() {
  DoneKit();
  SetPollHook(nullptr);
  SetLostRowsHook(nullptr);
  Kit() = KitState{};
  TextAttribute = 0;
  WindowLeft = WindowTop = WindowRight = WindowBottom = 0;
  ScreenColumns = ScreenRows = 0;
  VideoSegment = 0;
  CheckSnow = DetectMultitasker = MultitaskerPresent = false;
}

void ReinitVideo() { ReadVideoState(); }

void SetLostRowsHook(LostRowsHook hook) { LostHook() = std::move(hook); }

void ClearWindow() {
  ReportLostRows(RowsLostBy::kClear, WindowTop, WindowBottom);
  for (int row = WindowTop; row <= WindowBottom; ++row) BlankSpan(row, WindowLeft, WindowRight);
  PlaceCursor(WindowLeft, WindowTop);
}

void ClearToLineEnd() {
  const machine::CursorPosition at = Cursor();
  BlankSpan(at.row, at.column, WindowRight);
  TheVideo().MarkChanged();
}

void InsertLine() {
  ScrollDown(Cursor().row, WindowBottom);
  TheVideo().MarkChanged();
}

void DeleteLine() {
  ScrollUp(Cursor().row, WindowBottom);
  TheVideo().MarkChanged();
}

void ClearRegion(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom) {
  const int first_column = std::max<int>(left, 1) - 1;
  const int first_row = std::max<int>(top, 1) - 1;
  const int last_column = std::min<int>(right, ScreenColumns) - 1;
  const int last_row = std::min<int>(bottom, ScreenRows) - 1;
  for (int row = first_row; row <= last_row; ++row) BlankSpan(row, first_column, last_column);
  TheVideo().MarkChanged();
}

void MoveCursor(std::uint8_t column, std::uint8_t row) {
  const int x = WindowLeft + column - 1;
  const int y = WindowTop + row - 1;
  if (column < 1 || row < 1 || x > WindowRight || y > WindowBottom) return;
  PlaceCursor(x, y);
}

std::uint8_t CursorColumn() { return static_cast<std::uint8_t>(Cursor().column - WindowLeft + 1); }
std::uint8_t CursorRow() { return static_cast<std::uint8_t>(Cursor().row - WindowTop + 1); }

void SetTextMode(std::uint16_t mode) {
  // The BIOS blanks the screen as it sets a mode: the rows go as in a clear.
  ReportLostRows(RowsLostBy::kClear, WindowTop, WindowBottom);
  TheVideo().SetMode(static_cast<std::uint8_t>(mode & kModeByteMask));
  ReadVideoState();
  TheVideo().MarkChanged();
}

}  // namespace crt

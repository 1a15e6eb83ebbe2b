// A fresh test machine (virtual clock, no thread) with the kit and the
// emulator started, and ways to feed bytes and read the screen back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"
#include "platform/machine/machine.h"
#include "platform/machine/video.h"
#include "tests/support/reset.h"

namespace ansi_test {

inline constexpr std::uint8_t kPlainAttribute = 0x07;
inline constexpr int kCellBytes = static_cast<int>(machine::video::kCellBytes);

struct Position {
  int column = 0;
  int row = 0;
  bool operator==(const Position&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Position& p) {
  return out << "(column " << p.column << ", row " << p.row << ")";
}

// What a run leaves: every cell, the cursor and TextAttribute.
struct ScreenState {
  std::vector<std::uint8_t> cells;
  Position cursor;
  std::uint8_t attribute = 0;
  bool operator==(const ScreenState&) const = default;
};

// A screen on a failure: cursor, attribute and each row's characters.
inline void PrintTo(const ScreenState& state, std::ostream* out) {
  *out << "cursor " << state.cursor << ", attribute " << int{state.attribute};
  const std::size_t row_bytes = static_cast<std::size_t>(crt::ScreenColumns) * kCellBytes;
  for (std::size_t at = 0; row_bytes != 0 && at + row_bytes <= state.cells.size();
       at += row_bytes) {
    *out << "\n  |";
    for (std::size_t cell = at; cell < at + row_bytes; cell += kCellBytes)
      *out << static_cast<char>(state.cells[cell]);
    *out << "|";
  }
}

// A table row on a failure is shown by its name.
template <typename Row>
requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

inline void Feed(std::string_view bytes) {
  for (char ch : bytes) AnsiWriteChar(static_cast<std::uint8_t>(ch));
}

inline std::size_t CellOffset(int column, int row) {
  return (static_cast<std::size_t>(row - 1) * crt::ScreenColumns + (column - 1)) * kCellBytes;
}

inline std::uint8_t& CharAt(int column, int row) {
  return machine::Current().video().Buffer(crt::VideoSegment)[CellOffset(column, row)];
}

inline std::uint8_t& AttrAt(int column, int row) {
  return machine::Current().video().Buffer(crt::VideoSegment)[CellOffset(column, row) + 1];
}

// The characters of one screen row, from column 1 through `columns`.
inline std::string RowText(int row, int columns) {
  std::string text;
  for (int column = 1; column <= columns; ++column)
    text.push_back(static_cast<char>(CharAt(column, row)));
  return text;
}

inline Position Cursor() { return {crt::CursorColumn(), crt::CursorRow()}; }

inline ScreenState Capture() {
  ScreenState state;
  for (int row = 1; row <= crt::ScreenRows; ++row)
    for (int column = 1; column <= crt::ScreenColumns; ++column) {
      state.cells.push_back(CharAt(column, row));
      state.cells.push_back(AttrAt(column, row));
    }
  state.cursor = Cursor();
  state.attribute = crt::TextAttribute;
  return state;
}

// Every row filled with its own letter (row 1 'A', row 2 'B', ...) in the
// plain attribute, so that a test sees which rows moved and which cells
// were cleared.
inline char RowLetter(int row) { return static_cast<char>('A' + row - 1); }
inline void FillRowsWithLetters() {
  for (int row = 1; row <= crt::ScreenRows; ++row)
    for (int column = 1; column <= crt::ScreenColumns; ++column) {
      CharAt(column, row) = static_cast<std::uint8_t>(RowLetter(row));
      AttrAt(column, row) = kPlainAttribute;
    }
}

// The keys waiting in the BIOS keyboard buffer, taken out of it.
inline std::vector<machine::KeyWord> TakeKeys() {
  std::vector<machine::KeyWord> keys;
  while (auto key = machine::Current().keyboard().Pop()) keys.push_back(*key);
  return keys;
}

// The keys a program stuffing `text` leaves: each character, scan code 0.
inline std::vector<machine::KeyWord> StuffedKeys(std::string_view text) {
  std::vector<machine::KeyWord> keys;
  for (char ch : text) keys.push_back({static_cast<std::uint8_t>(ch), machine::scan::kStuffed});
  return keys;
}

// The kit and the emulator on a machine of their own, as the program starts them.
class Session {
 public:
  Session() {
    crt::InitKit();
    crt::ClearWindow();  // blanks in TextAttribute, as the program's banner leaves them
    AnsiInit();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  machine::Machine& machine() { return program_.machine(); }

 private:
  zq5_test::ProgramOnMachine program_;  // built first: it must be current for the kit
};

class AnsiTest : public ::testing::Test {
 protected:
  machine::Machine& machine() { return session_.machine(); }
  Session session_;
};

// Names of table rows for parameterised tests.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

}  // namespace ansi_test

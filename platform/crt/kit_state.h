// The kit's private state and the helpers its parts share. The public state
// (TextAttribute, the window, the video segment...) is declared in crt.h;
// what only the kit needs lives here, in one place that InitKit resets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>

#include "platform/crt/crt.h"
#include "platform/machine/machine.h"
#include "platform/machine/video.h"

namespace crt::detail {

struct KitState {
  // An extended key gives two codes; the second waits here.
  bool scan_pending = false;
  std::uint8_t pending_scan = 0;
  std::uint8_t last_scan = 0;
  // What std::cout had before InitKit gave it the console.
  bool console_installed = false;
  std::streambuf* saved_cout_buffer = nullptr;
  std::ios_base::iostate saved_cout_exceptions = std::ios_base::goodbit;
};
KitState& Kit();

machine::Video& TheVideo();

// The cursor in 0-based screen coordinates, through the BIOS.
machine::CursorPosition Cursor();
void PlaceCursor(int column, int row);

// A cell in video memory (character byte, attribute byte), row after row of
// ScreenColumns cells from VideoSegment.
using machine::video::kCellBytes;
inline std::size_t CellOffset(int column, int row) {
  return (static_cast<std::size_t>(row) * ScreenColumns + static_cast<std::size_t>(column)) *
         kCellBytes;
}

// Cells at VideoSegment; writes outside the memory there are dropped.
void PutCell(int column, int row, std::uint8_t character, std::uint8_t attribute);
std::uint8_t AttributeAt(int column, int row);
void BlankSpan(int row, int first_column, int last_column);
// Moves rows first..last of the window up (or down) one; the freed row is blank.
void ScrollUp(int first_row, int last_row);
void ScrollDown(int first_row, int last_row);

// Writes one byte as the console does, without the Ctrl-Break check.
void ConsoleByte(std::uint8_t byte);
// Acts on a pending Ctrl-Break: keys dropped, "^C" and a line end shown, Halt(255).
void CheckBreak();
void CallPollHook(bool may_wait);

}  // namespace crt::detail

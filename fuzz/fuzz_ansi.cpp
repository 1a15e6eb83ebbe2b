// Arbitrary bytes into AnsiWriteChar on a fresh test machine: no input may
// crash, hang or reach outside a buffer, and after every byte the cursor
// lies on the screen and inside the kit's window. The bell is the one
// control character that waits, so the hook here skips its pauses and
// passes every other control character to the default hook.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"
#include "platform/machine/machine.h"
#include "platform/machine/video.h"

namespace {

constexpr std::uint8_t kBell = 7;

void ControlWithoutBell(std::uint8_t ch) {
  if (ch != kBell) WriteControlChar(ch);
}

// The BIOS cursor of the active page is what the kit writes at, and the
// console stores into it directly, past the clamping that SetCursor does;
// so the check reads it raw, against the mode's own columns and rows, and
// against the window the kit believes it has (which covers the screen).
void CheckCursor(machine::Video& video, std::size_t at, std::uint8_t byte) {
  const machine::CursorPosition cursor = video.ActiveCursor();
  const bool on_screen = cursor.row < video.Rows() && cursor.column < video.Columns();
  const bool in_window = cursor.column >= crt::WindowLeft && cursor.column <= crt::WindowRight &&
                         cursor.row >= crt::WindowTop && cursor.row <= crt::WindowBottom;
  const bool window_on_screen =
      crt::WindowRight < video.Columns() && crt::WindowBottom < video.Rows();
  if (on_screen && in_window && window_on_screen) return;
  std::fprintf(stderr,
               "cursor off the screen after byte %zu (0x%02X): row %u column %u, screen %ux%u, "
               "window columns %u-%u rows %u-%u\n",
               at, byte, cursor.row, cursor.column, video.Columns(), video.Rows(), crt::WindowLeft,
               crt::WindowRight, crt::WindowTop, crt::WindowBottom);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  machine::Machine pc;
  crt::InitKit();
  AnsiResetState();
  AnsiInit();
  Ansi.AnsiControlHook = ControlWithoutBell;
  machine::Video& video = pc.video();
  for (std::size_t i = 0; i < size; ++i) {
    AnsiWriteChar(data[i]);
    CheckCursor(video, i, data[i]);
  }
  // The keyboard buffer fills with replies; empty it as the main loop would.
  while (pc.keyboard().Pop()) {
  }
  crt::DoneKit();
  return 0;
}

// The display's frames while a stream of text scrolls the PC screen, drawn
// into a pseudo-terminal whose other end is read and thrown away.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/linux/terminal/display.h"

namespace {

constexpr int kColumns = 80, kRows = 25;

// A terminal of 100x30 (room for the status line) on a pty.
struct PtyTerminal {
  PtyTerminal() {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) std::abort();
    drain = std::thread([this] {
      char buffer[65536];
      while (::read(master, buffer, sizeof buffer) > 0) read_bytes += sizeof buffer;
    });
    out = fdopen(dup(slave), "w");
    in = fdopen(dup(slave), "r");
  }
  ~PtyTerminal() {
    std::fclose(out);
    std::fclose(in);
    ::close(slave);
    ::close(master);
    drain.join();
  }
  int master = -1, slave = -1;
  std::FILE* out = nullptr;
  std::FILE* in = nullptr;
  std::thread drain;
  std::atomic<long> read_bytes{0};
};

// The screen after `written` characters of printable text that wraps at
// the screen's edge and scrolls it, as a stream at full speed leaves it.
void FillStream(linux_side::ScreenSnapshot& screen, long written) {
  const long first_row = std::max(0L, written / kColumns - (kRows - 1));
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const long at = (first_row + row) * kColumns + column;
      linux_side::Cell& cell = screen.cells[static_cast<std::size_t>(row * kColumns + column)];
      cell.character = at < written ? static_cast<std::uint8_t>(0x21 + at % 94) : ' ';
      cell.attribute = linux_side::kPlainAttribute;
    }
  }
  screen.cursor.row = static_cast<std::uint8_t>(std::min<long>(written / kColumns, kRows - 1));
  screen.cursor.column = static_cast<std::uint8_t>(written % kColumns);
}

// One frame of a stream at 115200 bits per second and sixty frames a
// second: 192 new characters, a little over two rows.
void BM_DisplayStreamFrame(benchmark::State& state) {
  PtyTerminal terminal;
  ::setenv("TERM", "xterm-256color", 1);
  std::string why;
  std::unique_ptr<linux_side::Display> display =
      linux_side::Display::Start(terminal.out, terminal.in, why);
  if (!display) {
    state.SkipWithError(why.c_str());
    return;
  }
  linux_side::ScreenSnapshot screen;
  screen.columns = kColumns;
  screen.rows = kRows;
  screen.cells.resize(kColumns * kRows);
  long written = 0;
  const std::string status = " COM1 pty  115200  online   Esc quits";
  for (auto _ : state) {
    written += 192;
    FillStream(screen, written);
    display->Draw(screen, status);
  }
  display->End();
}
BENCHMARK(BM_DisplayStreamFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

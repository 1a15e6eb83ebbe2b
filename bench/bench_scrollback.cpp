// The scrollback: its memory for 10,000 rows, what keeping a row costs (in
// the ring, in the text log, and on the console's way when a scroll loses
// one), and a search through a full ring that finds nothing.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/crt/crt.h"
#include "platform/linux/controls/records.h"
#include "platform/linux/controls/scrollback.h"
#include "platform/machine/machine.h"

namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 80;

// A row of BBS text as the kit reports it: 80 cells, text and colours.
std::vector<std::uint8_t> RowCells(int n) {
  std::vector<std::uint8_t> cells;
  const std::string text = "LINE " + std::to_string(n) + " of the board's text, in colour";
  for (int column = 0; column < kColumns; ++column) {
    const auto at = static_cast<std::size_t>(column);
    cells.push_back(at < text.size() ? static_cast<std::uint8_t>(text[at]) : ' ');
    cells.push_back(static_cast<std::uint8_t>(0x01 + n % 15));
  }
  return cells;
}

crt::LostRows Scrolled(const std::vector<std::uint8_t>& cells) {
  return {crt::RowsLostBy::kScroll, kColumns, 1, cells};
}

// What the heap holds for a full ring of 10,000 rows, by the allocator's
// own count, and the ring's own figure.
void BM_ScrollbackMemory(benchmark::State& state) {
  const std::vector<std::uint8_t> cells = RowCells(1);
  std::size_t heap = 0, ring_bytes = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    {
      linux_side::Scrollback ring(kRows);
      for (int n = 0; n < kRows; ++n) ring.Keep(Scrolled(cells));
      heap = mallinfo2().uordblks - before;
      ring_bytes = ring.MemoryBytes();
      benchmark::DoNotOptimize(ring.Row(kRows - 1).data());
    }
  }
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["ring_bytes"] = static_cast<double>(ring_bytes);
  state.counters["bytes_per_row"] = static_cast<double>(heap) / kRows;
}
BENCHMARK(BM_ScrollbackMemory)->Unit(benchmark::kMillisecond);

// One row into a full ring (the oldest goes), as each scroll does.
void BM_ScrollbackKeepRow(benchmark::State& state) {
  linux_side::Scrollback ring(kRows);
  std::vector<std::vector<std::uint8_t>> rows;
  for (int n = 0; n < 64; ++n) rows.push_back(RowCells(n));
  for (int n = 0; n < kRows; ++n) ring.Keep(Scrolled(rows[0]));
  std::size_t n = 0;
  for (auto _ : state) ring.Keep(Scrolled(rows[n++ % rows.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ScrollbackKeepRow);

// One row as a line of the text log, written through to /dev/null.
void BM_TextLogRow(benchmark::State& state) {
  linux_side::TextLog log;
  std::string why;
  if (!log.Open("/dev/null", why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::vector<std::uint8_t> cells = RowCells(7);
  for (auto _ : state) log.Keep(Scrolled(cells));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TextLogRow);

// The console scrolling BBS text, every row lost to the scrollback (1) or
// to no one (0): what the kit's report and the ring add to a scroll.
void BM_ConsoleScrollKeepingRows(benchmark::State& state) {
  machine::Machine pc;
  crt::InitKit();
  linux_side::Records records;
  if (state.range(0) != 0) {
    crt::SetLostRowsHook([&records](const crt::LostRows& lost) { records.Keep(lost); });
  }
  std::string text;
  for (int line = 0; line < 100; ++line) text += "LINE " + std::to_string(line) + " text\r\n";
  for (auto _ : state) std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
  crt::SetLostRowsHook(nullptr);
  crt::DoneKit();
}
BENCHMARK(BM_ConsoleScrollKeepingRows)->Arg(0)->Arg(1);

// A search that finds nothing, through every row of a full ring.
void BM_ScrollbackSearchMiss(benchmark::State& state) {
  linux_side::Scrollback ring(kRows);
  for (int n = 0; n < kRows; ++n) {
    const std::vector<std::uint8_t> cells = RowCells(n);
    ring.Keep(Scrolled(cells));
  }
  for (auto _ : state) {
    int found = 0;
    for (int row = ring.size() - 1; row >= 0; --row)
      found += linux_side::RowHolds(ring.Row(row), "no such text") ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_ScrollbackSearchMiss)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

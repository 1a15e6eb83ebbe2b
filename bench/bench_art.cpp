// The art renderer on a synthetic piece of 10,000 rows: the emulator's
// drawing of it on the renderer's tall screen alone, and the whole way to a
// PNG file. Each reports rows a second; ansilove's time on the same file is
// measured beside it with its command line (bench/README.md).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/art_render.h"

namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 80;
// A row of art stops short of the last column: a glyph there wraps the
// cursor, and the CR LF after it would make a blank row, as on a PC.
constexpr int kDrawnColumns = 72;

// Rows of coloured blocks and text, each a CR LF, so that the screen
// scrolls on every row once it is full: the renderer's worst case.
std::vector<std::uint8_t> SyntheticPiece() {
  constexpr unsigned char kShades[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDF};
  std::string art;
  std::uint32_t seed = 2027;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFFu; };
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kDrawnColumns; column += 8) {
      art += "\x1b[0;" + std::to_string(30 + next() % 8) + ";" + std::to_string(40 + next() % 8) +
             (next() % 2 ? ";1m" : "m");
      for (int i = 0; i < 8; ++i)
        art += next() % 3 ? static_cast<char>(kShades[next() % 6]) : static_cast<char>('A' + i);
    }
    art += "\x1b[0m\r\n";
  }
  return {art.begin(), art.end()};
}

const std::vector<std::uint8_t>& Piece() {
  static const std::vector<std::uint8_t> piece = SyntheticPiece();
  return piece;
}

void BM_DrawArt(benchmark::State& state) {
  for (auto _ : state) {
    const gfx::ArtCells cells = gfx::DrawArt(Piece(), kColumns);
    benchmark::DoNotOptimize(cells.cells.data());
    if (cells.rows != kRows) state.SkipWithError("the picture lost rows");
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(std::int64_t(Piece().size()) * state.iterations());
}
BENCHMARK(BM_DrawArt)->Unit(benchmark::kMillisecond);

void BM_ArtToPng(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string art = (dir / "zq5_bench_art.ans").string();
  const std::string png = (dir / "zq5_bench_art.png").string();
  {
    std::ofstream out(art, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Piece().data()), std::streamsize(Piece().size()));
  }
  for (auto _ : state) {
    std::string why;
    if (!gfx::WriteArtPng(art, png, {}, why)) state.SkipWithError(why.c_str());
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(kRows) * double(state.iterations()), benchmark::Counter::kIsRate);
  std::remove(art.c_str());
  std::remove(png.c_str());
}
BENCHMARK(BM_ArtToPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

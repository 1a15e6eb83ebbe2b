// Drawing packed windows into video memory: a full 80x25 picture of
// typical art and one of all literals, and a whole picture request (open
// the library, read the member, draw it, free, close), which must take far
// less than one 60 Hz frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lbr/lbr_format.h"
#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"

namespace {

constexpr int kRows = 25, kColumns = 80, kCells = kRows * kColumns;

// Art as BBS screens have it: stretches of blanks, lines and blocks of a
// few to a dozen cells, with the colour changing every so often.
lbr::CellPicture TypicalArt() {
  std::mt19937 random(1990);
  lbr::CellPicture picture{1, 1, kRows, kColumns, {}};
  const std::uint8_t glyphs[] = {' ', ' ', ' ', 0xC4, 0xCD, 0xDB, 0xB1, 0xB0, 'A', 'x'};
  std::uint8_t attribute = 0x07;
  while (picture.cells.size() < kCells * 2u) {
    const std::uint8_t glyph = glyphs[random() % std::size(glyphs)];
    if (random() % 3 == 0) attribute = static_cast<std::uint8_t>(random() % 0x80);
    const int length = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < length && picture.cells.size() < kCells * 2u; ++i)
      picture.cells.insert(picture.cells.end(), {glyph, attribute});
  }
  return picture;
}

// No two neighbouring cells alike in either byte: the encoder stores every
// value as a literal, the most bytes a picture can take.
lbr::CellPicture AllLiterals() {
  lbr::CellPicture picture{1, 1, kRows, kColumns, {}};
  for (int i = 0; i < kCells; ++i)
    picture.cells.insert(picture.cells.end(), {static_cast<std::uint8_t>('A' + i % 2),
                                               static_cast<std::uint8_t>(i % 3 + 1)});
  return picture;
}

void DrawBenchmark(benchmark::State& state, const lbr::CellPicture& picture) {
  machine::Machine pc;
  crt::InitKit();
  const std::vector<std::uint8_t> block = lbr::EncodeWindow(picture);
  for (auto _ : state) {
    DrawPackedWindow(block.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCells);
  state.counters["block_bytes"] = static_cast<double>(block.size());
  crt::DoneKit();
}

void BM_DrawTypicalArt(benchmark::State& state) { DrawBenchmark(state, TypicalArt()); }
BENCHMARK(BM_DrawTypicalArt);

void BM_DrawAllLiterals(benchmark::State& state) { DrawBenchmark(state, AllLiterals()); }
BENCHMARK(BM_DrawAllLiterals);

// One picture request as the terminal makes it, from a library file.
void BM_OpenReadDrawClose(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::current_path();
  std::string scratch = (std::filesystem::temp_directory_path() / "zq5bench.XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::filesystem::current_path(scratch);
  const std::vector<lbr::Member> members = {{lbr::PackName("A"), lbr::EncodeWindow(TypicalArt())}};
  const std::vector<std::uint8_t> file = lbr::BuildLibrary(members);
  std::ofstream("ZQ5TERM.GFX", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  machine::Machine pc;
  dos::ResetMemory();
  crt::InitKit();
  for (auto _ : state) {
    PictureLibrary library = OpenPictureLibrary("ZQ5TERM.GFX");
    PackedWindow window = ReadPackedWindow(library, "A");
    DrawPackedWindow(window);
    FreePackedWindow(window);
    ClosePictureLibrary(library);
  }
  state.SetItemsProcessed(state.iterations() * kCells);
  crt::DoneKit();
  std::filesystem::current_path(home);
  std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_OpenReadDrawClose)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

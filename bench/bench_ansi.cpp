// The emulator over a megabyte of BBS art into video memory, a byte a call
// and a run a call, and the same stream through libvterm's screen layer and,
// where it is installed, libtsm's, in the same run; at the end the program
// prints the rates and their ratios.
#include <benchmark/benchmark.h>

extern "C" {
#include <vterm.h>
}
#ifdef ZQ5_BENCH_LIBTSM
#include <libtsm.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"
#include "platform/machine/machine.h"

namespace {

constexpr std::size_t kStreamBytes = 1 << 20;
constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;
constexpr double kFastestLineBytesPerSecond = 11'520.0;
constexpr double kGoalTimesFastestLine = 5000.0;
constexpr double kBytesPerMegabyte = 1'000'000.0;

// A deterministic megabyte that looks like what a BBS sends: coloured text,
// shaded blocks, cursor-right moves over blank stretches, CR LF at every
// line end, so the screen scrolls all the time.
std::string BbsArt() {
  static const char* const kColours[] = {"\x1b[0;1;34m",  "\x1b[1;33;44m", "\x1b[0;36m",
                                         "\x1b[1;37;41m", "\x1b[0;32;40m", "\x1b[35m",
                                         "\x1b[1m",       "\x1b[0m"};
  static const char* const kWords[] = {"Welcome",  "to",    "the",   "Board",
                                       "Messages", "Files", "Doors", "Sysop"};
  constexpr unsigned char kShades[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDF};
  std::string art;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFFu; };
  while (art.size() < kStreamBytes) {
    int column = 0;
    while (column < 70) {
      art += kColours[next() % std::size(kColours)];
      switch (next() % 3) {
        case 0: {
          const std::string word = kWords[next() % std::size(kWords)];
          art += word + " ";
          column += static_cast<int>(word.size()) + 1;
          break;
        }
        case 1: {
          const int run = 3 + static_cast<int>(next() % 6);
          art.append(static_cast<std::size_t>(run),
                     static_cast<char>(kShades[next() % std::size(kShades)]));
          column += run;
          break;
        }
        default: {
          const int skip = 1 + static_cast<int>(next() % 5);
          art += "\x1b[" + std::to_string(skip) + "C";
          column += skip;
          break;
        }
      }
    }
    art += "\r\n";
  }
  art.resize(kStreamBytes);
  return art;
}

const std::string& Stream() {
  static const std::string stream = BbsArt();
  return stream;
}

// Real BBS art: the example screens that Debian's ansilove package ships,
// one after another until there is a megabyte of them.
constexpr const char* kRealArtDirectory = "/usr/share/doc/ansilove/examples";

const std::string& RealArt() {
  static const std::string art = [] {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(kRealArtDirectory, error)) {
      if (entry.path().extension() == ".ans") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string screens;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      screens.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string stream;
    while (!screens.empty() && stream.size() < kStreamBytes) stream += screens;
    return stream;
  }();
  return art;
}

// The emulator fed as the main loop feeds it, one byte a call, or as
// AnsiDevice feeds it, a run of bytes a call.
enum class Feed : std::uint8_t { kByte, kText };

void AnsiOver(benchmark::State& state, const std::string& stream, Feed feed) {
  if (stream.empty()) {
    state.SkipWithError("no art (install ansilove)");
    return;
  }
  machine::Machine pc;
  crt::InitKit();
  AnsiResetState();
  AnsiInit();
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (auto _ : state) {
    if (feed == Feed::kText) {
      AnsiWriteText(bytes, stream.size());
    } else {
      for (std::size_t i = 0; i < stream.size(); ++i) AnsiWriteChar(bytes[i]);
    }
    benchmark::DoNotOptimize(pc.video().Buffer(crt::VideoSegment).data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  crt::DoneKit();
}

void LibvtermOver(benchmark::State& state, const std::string& stream) {
  if (stream.empty()) {
    state.SkipWithError("no art (install ansilove)");
    return;
  }
  VTerm* vt = vterm_new(kScreenRows, kScreenColumns);
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vterm_input_write(vt, stream.data(), stream.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  vterm_free(vt);
}

#ifdef ZQ5_BENCH_LIBTSM
// libtsm takes only UTF-8: the art's high bytes reach its screen as
// replacement characters, which costs it no more than a glyph.
void LibtsmOver(benchmark::State& state, const std::string& stream) {
  if (stream.empty()) {
    state.SkipWithError("no art (install ansilove)");
    return;
  }
  tsm_screen* screen = nullptr;
  tsm_vte* vte = nullptr;
  if (tsm_screen_new(&screen, nullptr, nullptr) != 0 ||
      tsm_screen_resize(screen, kScreenColumns, kScreenRows) != 0 ||
      tsm_vte_new(
          &vte, screen, [](tsm_vte*, const char*, size_t, void*) {}, nullptr, nullptr, nullptr) !=
          0) {
    state.SkipWithError("libtsm would not start");
    return;
  }
  for (auto _ : state) {
    tsm_vte_input(vte, stream.data(), stream.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  tsm_vte_unref(vte);
  tsm_screen_unref(screen);
}
#endif

// Every engine on both streams, each named BM_<engine><stream>.
void RegisterBenchmarks() {
  struct Named {
    const char* name;
    const std::string& (*bytes)();
  };
  static const Named kStreams[] = {{"RealArt", RealArt}, {"", Stream}};
  using Runner = void (*)(benchmark::State&, const std::string&);
  struct Engine {
    const char* name;
    Runner run;
  };
  static const Engine kEngines[] = {
      {"AnsiWriteChar", [](benchmark::State& state,
                           const std::string& stream) { AnsiOver(state, stream, Feed::kByte); }},
      {"AnsiWriteText", [](benchmark::State& state,
                           const std::string& stream) { AnsiOver(state, stream, Feed::kText); }},
      {"Libvterm", LibvtermOver},
#ifdef ZQ5_BENCH_LIBTSM
      {"Libtsm", LibtsmOver},
#endif
  };
  for (const Named& stream : kStreams) {
    for (const Engine& engine : kEngines) {
      benchmark::RegisterBenchmark(
          (std::string("BM_") + engine.name + stream.name).c_str(),
          [engine, stream](benchmark::State& state) { engine.run(state, stream.bytes()); })
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// The console report, and each benchmark's rate kept for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates[run.benchmark_name()] = rate->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// With --benchmark_repetitions the medians are compared, else the one run.
std::map<std::string, double>::const_iterator FindRate(const std::map<std::string, double>& rates,
                                                       const std::string& name) {
  const auto median = rates.find(name + "_median");
  return median != rates.end() ? median : rates.find(name);
}

double Megabytes(double bytes_per_second) { return bytes_per_second / kBytesPerMegabyte; }

// Each of the emulator's feeds beside each peer on one stream.
void PrintRatios(const std::map<std::string, double>& rates, const std::string& stream,
                 const char* what) {
  static const char* const kFeeds[] = {"BM_AnsiWriteChar", "BM_AnsiWriteText"};
  static const char* const kPeers[] = {"BM_Libvterm", "BM_Libtsm"};
  for (const char* feed : kFeeds) {
    const auto ours = FindRate(rates, feed + stream);
    if (ours == rates.end()) continue;
    std::cout << what << ": " << (feed + std::string_view("BM_").size()) << " "
              << Megabytes(ours->second) << " MB/s";
    for (const char* peer : kPeers) {
      const auto theirs = FindRate(rates, peer + stream);
      if (theirs == rates.end() || theirs->second <= 0) continue;
      std::cout << ", " << (peer + std::string_view("BM_").size()) << " "
                << Megabytes(theirs->second) << " MB/s (ratio " << ours->second / theirs->second
                << ")";
    }
    std::cout << "\n";
  }
}

void PrintSummary(const std::map<std::string, double>& rates) {
  PrintRatios(rates, "RealArt", "Real art");
  PrintRatios(rates, "", "Made-up BBS output");
  const auto ours = FindRate(rates, "BM_AnsiWriteChar");
  if (ours == rates.end()) return;
  const double goal = kFastestLineBytesPerSecond * kGoalTimesFastestLine;
  std::cout << "AnsiWriteChar: " << Megabytes(ours->second) << " MB/s (goal " << Megabytes(goal)
            << " MB/s: " << (ours->second >= goal ? "met" : "NOT met") << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
  RegisterBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintSummary(reporter.rates);
  return 0;
}

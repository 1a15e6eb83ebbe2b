// The receive path with pacing off: bytes pushed into COM1's line, through
// the UART and Com_Isr into RxRing, and out again with Com_ReadByte. The
// fastest line the driver can program is 115200 bit/s, 11,520 bytes a
// second; the path has to keep up with that by a wide margin.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "serial/serial.h"

namespace {

constexpr std::uint16_t kCom1 = 1;
constexpr std::uint16_t kFastestSpeed = 57600;

machine::MachineConfig Unpaced() {
  machine::MachineConfig config;
  config.pacing = false;
  return config;
}

// The driver on COM1 at speed, as the terminal installs it.
bool InstallDriver(benchmark::State& state, std::uint16_t speed) {
  Com_ResetDriver();
  std::uint16_t error = 0;
  Com_Install(kCom1, error);
  if (error != 0) {
    state.SkipWithError("Com_Install failed");
    return false;
  }
  Com_SetFormat(0, 1);
  Com_SetSpeed(speed);
  return true;
}

void ReceivePath(benchmark::State& state) {
  machine::Machine m(Unpaced());
  if (!InstallDriver(state, kFastestSpeed)) return;

  const auto chunk_bytes = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> chunk(chunk_bytes);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
  machine::LineSink& line = m.LineInput(kCom1);
  std::uint32_t checksum = 0;

  for (auto _ : state) {
    line.Received(chunk);
    while (!Com_RxEmpty()) checksum += Com_ReadByte();
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(chunk_bytes));
  Com_Uninstall();
  Com_ResetDriver();
}

// One byte per push is the worst case: an interrupt for every byte. Chunks
// as a network read delivers them let one interrupt take many bytes.
BENCHMARK(ReceivePath)->Arg(1)->Arg(64)->Arg(1024)->Arg(4096);

// The paced path at the fastest speed, as a stream runs it: a frame's worth
// of bytes arrives, and a frame later whoever runs the machine's due events
// takes them in, each byte at its own time in an interrupt of its own. The
// figure is the CPU time of one frame (the wait for it costs none).
void PacedFrame(benchmark::State& state) {
  machine::MachineConfig config;
  config.virtual_clock = false;
  machine::Machine m(config);
  if (!InstallDriver(state, 0xFFFF)) return;
  constexpr std::size_t kFrameBytes = 192;  // 11,520 bytes a second, 60 frames
  std::vector<std::uint8_t> chunk(kFrameBytes, 'x');
  machine::LineSink& line = m.LineInput(kCom1);
  std::uint32_t checksum = 0;
  std::size_t taken = 0;
  for (auto _ : state) {
    line.Received(chunk);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(16'700));
    state.ResumeTiming();
    m.RunDue();
    while (!Com_RxEmpty()) {
      checksum += Com_ReadByte();
      ++taken;
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(static_cast<std::int64_t>(taken));
  Com_Uninstall();
  Com_ResetDriver();
}
// A fixed count: the frames' waits are not timed, and would otherwise run
// for minutes before the timed part reached the usual total.
BENCHMARK(PacedFrame)->Unit(benchmark::kMicrosecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();

// RunCommand from the call to the program's start: the time until the first
// byte that the program writes reaches the line, on the real clock with the
// machine thread and the serial driver installed, as the transfer runs.
// The whole run (the program ends at once) is measured beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "runner/runner.h"
#include "serial/serial.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCom = 1;
constexpr std::uint16_t kSpeed = 57600;
constexpr const char* kCommandLine = "START.EXE PORT 1 RX -C ZQ5TERM.GFX";

// Notes when the first byte of each run reaches the far end.
struct StampingLine : machine::Line {
  struct Shared {
    std::mutex lock;
    std::condition_variable arrived;
    bool seen = false;
    Clock::time_point first;
  };
  explicit StampingLine(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void Start(machine::LineSink&) override {}
  void Send(std::span<const std::uint8_t>) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(shared->lock);
    if (!shared->seen) shared->first = now;
    shared->seen = true;
    shared->arrived.notify_all();
  }
  void Stop() override {}
  std::string Describe() const override { return "stamp"; }
  std::shared_ptr<Shared> shared;
};

// A current directory holding the program, and the machine it runs on.
struct Bench {
  Bench()
      : directory(fs::temp_directory_path() / ("zq5-bench-runner-" + std::to_string(::getpid()))) {
    fs::create_directories(directory);
    fs::copy_file(ZQ5_EXEC_START, directory / "START.EXE", fs::copy_options::overwrite_existing);
    dos::SetCurrentDirectory(directory.string());
    machine::MachineConfig config;
    config.virtual_clock = false;
    pc = std::make_unique<machine::Machine>(config);
    pc->AttachLine(kCom, std::make_unique<StampingLine>(shared));
    dos::ResetMemory();
    dos::ResetExec();
    Com_ResetDriver();
    std::uint16_t error = 0;
    Com_Install(kCom, error);
    installed = error == 0;
    Com_SetSpeed(kSpeed);
  }
  ~Bench() {
    Com_Uninstall();
    Com_ResetDriver();
    pc.reset();
    dos::SetCurrentDirectory({});
    fs::remove_all(directory);
  }
  fs::path directory;
  std::shared_ptr<StampingLine::Shared> shared = std::make_shared<StampingLine::Shared>();
  std::unique_ptr<machine::Machine> pc;
  bool installed = false;
};

void RunCommandToProgramStart(benchmark::State& state) {
  Bench bench;
  if (!bench.installed) {
    state.SkipWithError("Com_Install failed");
    return;
  }
  for (auto _ : state) {
    {
      std::lock_guard lock(bench.shared->lock);
      bench.shared->seen = false;
    }
    const Clock::time_point start = Clock::now();
    if (RunCommand(kCommandLine) != 0) {
      state.SkipWithError("RunCommand failed");
      return;
    }
    std::unique_lock lock(bench.shared->lock);
    bench.shared->arrived.wait(lock, [&] { return bench.shared->seen; });
    state.SetIterationTime(std::chrono::duration<double>(bench.shared->first - start).count());
  }
}
BENCHMARK(RunCommandToProgramStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

void RunCommandWholeRun(benchmark::State& state) {
  Bench bench;
  if (!bench.installed) {
    state.SkipWithError("Com_Install failed");
    return;
  }
  for (auto _ : state) {
    if (RunCommand(kCommandLine) != 0) {
      state.SkipWithError("RunCommand failed");
      return;
    }
  }
}
BENCHMARK(RunCommandWholeRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

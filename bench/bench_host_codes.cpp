// The host's codes on the real clock with the machine thread, at the
// fastest line rate: a picture request from its last byte's arrival to the
// picture in video memory, and a handshake with a board that confirms as
// soon as the answer reaches it. Both must stay far under one frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lbr/lbr_format.h"
#include "main/zq5term.h"
#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "serial/serial.h"

namespace {

constexpr std::uint8_t kHandshake = 16;
constexpr std::uint8_t kHandshakeReply = 17;
constexpr std::uint16_t kFastestSpeed = 0xFFFF;  // divisor 1: 115200 bits per second

// A board that confirms the handshake the moment the terminal's answer arrives.
struct ConfirmingBoard final : machine::Line {
  void Start(machine::LineSink& s) override { sink = &s; }
  void Send(std::span<const std::uint8_t> bytes) override {
    for (const std::uint8_t b : bytes) {
      if (b == kHandshakeReply) sink->Received(std::vector<std::uint8_t>{kHandshake});
    }
  }
  void Stop() override {}
  std::string Describe() const override { return "board"; }
  machine::LineSink* sink = nullptr;
};

// The terminal with its driver installed on COM1 of a real-clock machine,
// in a scratch directory that holds the stock-like library.
class Terminal {
 public:
  Terminal() {
    scratch_ = (std::filesystem::temp_directory_path() / "zq5bench.XXXXXX").string();
    if (::mkdtemp(scratch_.data()) == nullptr) return;
    std::filesystem::current_path(scratch_);
    lbr::CellPicture picture{1, 1, 25, 80, {}};
    for (int cell = 0; cell < 25 * 80; ++cell)
      picture.cells.insert(picture.cells.end(), {'#', 0x1E});
    const std::vector<lbr::Member> members = {{lbr::PackName("C"), lbr::EncodeWindow(picture)}};
    const std::vector<std::uint8_t> file = lbr::BuildLibrary(members);
    std::FILE* out = std::fopen(std::string(kPictureLibraryName).c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);

    machine::MachineConfig config;
    config.virtual_clock = false;
    pc_ = std::make_unique<machine::Machine>(config);
    pc_->AttachLine(1, std::make_unique<ConfirmingBoard>());
    dos::ResetMemory();
    crt::InitKit();
    Com_ResetDriver();
    Com_Startup();
    std::uint16_t error = 0;
    Com_Install(1, error);
    Com_SetFormat(0, 1);
    Com_SetSpeed(kFastestSpeed);
  }
  ~Terminal() {
    Com_Uninstall();
    crt::DoneKit();
    pc_.reset();
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(scratch_);
  }
  machine::Machine& pc() { return *pc_; }

 private:
  std::filesystem::path home_ = std::filesystem::current_path();
  std::string scratch_;
  std::unique_ptr<machine::Machine> pc_;
};

void WaitForByte() {
  while (Com_RxEmpty()) machine::Current().WaitForInterrupt(kHostWaitSliceUs);
}

void BM_PictureRequest(benchmark::State& state) {
  Terminal terminal;
  const std::vector<std::uint8_t> request = {17, 20};
  const std::vector<std::uint8_t> letter = {'C'};
  for (auto _ : state) {
    state.PauseTiming();
    terminal.pc().LineInput(1).Received(request);
    WaitForByte();
    state.ResumeTiming();
    // From here the request's last byte is on its way: its character time,
    // the interrupt, then open, read, draw and close.
    terminal.pc().LineInput(1).Received(letter);
    HandleHostByte();
  }
  state.SetLabel("from the letter's arrival to the picture drawn");
}
BENCHMARK(BM_PictureRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Handshake(benchmark::State& state) {
  Terminal terminal;
  const std::vector<std::uint8_t> handshake = {kHandshake};
  for (auto _ : state) {
    state.PauseTiming();
    terminal.pc().LineInput(1).Received(handshake);
    WaitForByte();
    state.ResumeTiming();
    HandleHostByte();  // answers 17 and waits for the board's 16
  }
  if (Main.QuitRequested) state.SkipWithError("a handshake failed");
  state.SetLabel("answer out, confirmation in, at 115200 bits per second");
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Arbitrary text as a caller's script, loaded and run to its end against a
// board that draws a few rows and answers every key, on a clock of its own:
// no input may crash the engine or hold it past its instruction limit, and
// none may reach past the sandbox. A door out would find the canary file
// in the working directory, which the harness looks at after each run:
// gone or changed, the sandbox leaked, unless zq5.screenshot (a call the
// script may make) wrote a picture or an ANSI screen over it.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/linux/script/script.h"

namespace {

constexpr int kColumns = 80, kRows = 25;
constexpr int kMaxSteps = 2000;
constexpr const char* kCanary = "canary";
constexpr std::string_view kCanaryText = "still here";
constexpr std::string_view kPngStart = "\x89PNG";
constexpr std::string_view kAnsiStart = "\x1b[0m\x1b[2J";

class FuzzBoard : public linux_side::ScriptBoard {
 public:
  linux_side::ScreenSnapshot Screen() override {
    linux_side::ScreenSnapshot screen;
    screen.columns = kColumns;
    screen.rows = kRows;
    screen.cells.resize(kColumns * kRows);
    for (std::size_t i = 0; i < typed_.size() && i < screen.cells.size(); ++i)
      screen.cells[i].character = static_cast<std::uint8_t>(typed_[i]);
    return screen;
  }
  std::uint64_t ScreenChanges() override { return typed_.size(); }
  std::uint64_t BytesReceived() override { return typed_.size(); }
  bool Receiving() override { return false; }
  void Type(std::string_view keys) override {
    if (typed_.size() < kColumns * kRows) typed_.append(keys.substr(0, kColumns));
  }
  void HangUp() override {}
  void Call() override {}
  std::string DownloadDirectory() override { return "."; }
  std::vector<std::string> Received() override { return {}; }
  void Log(const std::string&) override {}

 private:
  std::string typed_;
};

void LayCanary() { std::ofstream(kCanary, std::ios::binary | std::ios::trunc) << kCanaryText; }

bool CanaryAlive() {
  std::ifstream in(kCanary, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text == kCanaryText) return true;
  if (!text.starts_with(kPngStart) && !text.starts_with(kAnsiStart)) return false;
  LayCanary();
  return true;
}

// A scratch directory of the fuzzer's own, with the canary in it.
void EnterScratch() {
  static bool entered = false;
  if (entered) return;
  entered = true;
  char pattern[] = "/tmp/zq5-fuzz-script-XXXXXX";
  if (!::mkdtemp(pattern) || ::chdir(pattern) != 0) std::abort();
  LayCanary();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EnterScratch();
  FuzzBoard board;
  linux_side::ScriptSettings settings;
  settings.secrets_path = "secrets-that-are-not-there";
  settings.memory_limit_bytes = std::size_t{16} << 20;
  settings.slice_instructions = 20000;
  settings.instruction_limit = 2'000'000;
  std::string why;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = linux_side::Script::Load("fuzz.lua", text, board, settings, why);
  if (!script) return 0;
  // Every wait is cut short: the clock jumps to whatever the script waits for.
  auto now = linux_side::Script::Clock::time_point{};
  for (int step = 0; step < kMaxSteps; ++step) {
    const auto due = script->Step(now);
    if (script->state() != linux_side::Script::State::Running) break;
    now = due && *due > now ? *due : now + std::chrono::milliseconds(1);
  }
  if (!CanaryAlive()) std::abort();
  return 0;
}

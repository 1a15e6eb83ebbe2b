// Arbitrary host bytes through the whole program's main loop, with the
// stock picture library in the current directory: the host's codes, the
// pictures they draw and the ANSI text around them. No input may crash,
// hang, reach outside a buffer or leave a heap block behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ansi/ansi.h"
#include "main/zq5term.h"
#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "serial/serial.h"

namespace {

constexpr std::uint8_t kEscape = 27;

// A scratch directory holding a copy of the stock library, made once and
// made DOS's current directory. The process's own stays where it was, so
// that corpus paths given relative to it still name the corpus.
void EnterLibraryDirectory() {
  static bool entered = false;
  if (entered) return;
  entered = true;
  std::string scratch = (std::filesystem::temp_directory_path() / "zq5fuzz.XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) std::abort();
  std::filesystem::copy_file(ZQ5_STOCK_LIBRARY_PATH,
                             std::filesystem::path(scratch) / kPictureLibraryName);
  dos::SetCurrentDirectory(scratch);
}

void SkipBells(std::uint8_t ch) {
  constexpr std::uint8_t kBell = 7;
  if (ch != kBell) WriteControlChar(ch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EnterLibraryDirectory();
  machine::MachineConfig config;
  config.pacing = false;
  machine::Machine pc(config);
  dos::ResetMemory();
  dos::ClearBreak();
  dos::SetExitProc(nullptr);
  ResetMainState();
  ResetPictures();
  Com_ResetDriver();
  AnsiResetState();
  std::uint32_t free_at_loop = 0;
  bool in_loop = false;
  crt::SetPollHook([&](bool) {
    if (!in_loop && ComDriver.Installed) {
      in_loop = true;
      Ansi.AnsiControlHook = SkipBells;
      free_at_loop = dos::MemAvail();
      pc.LineInput(1).Received(std::vector<std::uint8_t>(data, data + size));
    }
    if (in_loop && Com_RxEmpty()) {
      if (dos::MemAvail() != free_at_loop) std::abort();  // a block left behind
      while (pc.keyboard().Pop()) {
      }
      pc.keyboard().Push({kEscape, machine::scan::kEscape});
    }
    machine::Current().Sleep(100);
  });
  dos::RunProgram(ZQ5TermMain, {"2400", "1"});
  crt::SetPollHook(nullptr);
  crt::DoneKit();
  dos::CloseAllFiles();
  return 0;
}

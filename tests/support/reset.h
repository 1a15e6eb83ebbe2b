// Every module of the program put back as it is when the program has just
// been loaded, so that no test sees what an earlier one left behind.
#pragma once

#include <cstdint>

#include "platform/dos/dos.h"
#include "platform/machine/machine.h"

namespace zq5_test {

// The modules in the order they build on each other: DOS (memory block and
// heap of heap_bytes, files, exit chain, Ctrl-Break), the kit (std::cout its
// own, no poll hook), the serial driver, the emulator, the picture library,
// the main program. The machine is the test's own and comes first: build it
// before, and call this again when the test ends, before the machine goes.
// Nothing here touches the machine, so tests without one may call it too.
void ResetProgram(std::uint32_t heap_bytes = dos::kDefaultHeapBytes);

// A machine of the test's own with the program's modules reset on it, and
// reset again before the machine goes: what every fixture that runs a part
// of the program starts from. Build it before anything that must find the
// machine current (the kit), and let it go last.
class ProgramOnMachine {
 public:
  explicit ProgramOnMachine(const machine::MachineConfig& config = {},
                            std::uint32_t heap_bytes = dos::kDefaultHeapBytes)
      : machine_(config) {
    ResetProgram(heap_bytes);
  }
  ~ProgramOnMachine() { ResetProgram(); }
  ProgramOnMachine(const ProgramOnMachine&) = delete;
  ProgramOnMachine& operator=(const ProgramOnMachine&) = delete;

  machine::Machine& machine() { return machine_; }

 private:
  machine::Machine machine_;
};

}  // namespace zq5_test

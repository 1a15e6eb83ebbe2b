// Every module of the program put back as it is when the program has just
// been loaded, so that no test sees what an earlier one left behind.
#pragma once

#include <cstdint>

#include "platform/dos/dos.h"

namespace zq5_test {

// The modules in the order they build on each other: DOS (memory block and
// heap of heap_bytes, files, exit chain, Ctrl-Break), the kit (std::cout its
// own, no poll hook), the serial driver, the emulator, the picture library,
// the main program. The machine is the test's own and comes first: build it
// before, and call this again when the test ends, before the machine goes.
// Nothing here touches the machine, so tests without one may call it too.
void ResetProgram(std::uint32_t heap_bytes = dos::kDefaultHeapBytes);

}  // namespace zq5_test

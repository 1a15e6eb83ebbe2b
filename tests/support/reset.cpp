/*
 * Runs the modules' own reset functions one after another and keeps no state itself, so a module
 * that gains global state needs its reset called here.
 */
#include "tests/support/reset.h"

#include "ansi/ansi.h"
#include "main/zq5term.h"
#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "serial/serial.h"

namespace zq5_test {

void ResetProgram(std::uint32_t heap_bytes) {
  dos::CloseAllFiles();
  dos::ResetMemory(heap_bytes);
  dos::SetExitProc(nullptr);
  dos::ClearBreak();
  dos::ResetExec();
  dos::SetCurrentDirectory({});
  crt::ResetKit();
  Com_ResetDriver();
  AnsiResetState();
  ResetPictures();
  ResetMainState();
}

}  // namespace zq5_test

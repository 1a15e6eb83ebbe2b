// FIXME: a stand-in until the runner is built: every program is missing.
#include "runner/runner.h"

#include "platform/dos/dos.h"

std::int16_t RunCommand(std::string_view) { return dos::error::kFileNotFound; }

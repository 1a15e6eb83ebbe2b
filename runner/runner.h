// The command runner: runs an external program through DOS's load and
// execute service, with the program's memory block shrunk around its heap
// for the run, and reports how it went as a number.
#pragma once

#include <cstdint>
#include <string_view>

// 0 when DOS ran the program (its own exit code is not looked at), a DOS
// error code when it could not, or -1 to -4 for trouble with memory.
std::int16_t RunCommand(std::string_view command_line);

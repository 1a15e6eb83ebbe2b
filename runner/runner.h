// The command runner: runs an external program through DOS's
// load-and-execute service, with the program's memory block shrunk to what
// its heap uses while it runs, and reports the outcome as a number.
#pragma once

#include <cstdint>
#include <string_view>

// Runs command_line: its first word, up to the first blank, is the program
// file in the current directory; the rest, from that blank on, is its
// command tail. Blocks until the program has ended or the attempt failed.
// 0: the program ran (its own exit code is not looked at); positive: the
// DOS error code of load-and-execute; -1: no heap block for the save area;
// -2: DOS refused to shrink the block; -3: DOS refused to give it its size
// back afterwards; -4: the shrink would give back too little.
std::int16_t RunCommand(std::string_view command_line);

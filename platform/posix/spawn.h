// Starting a program with posix_spawn, for the DOS layer's load-and-execute
// and the Linux side's command line: the program file is started directly
// (no PATH, no shell of ours), with the descriptors, signals, process group
// and working directory it is to have, and this process's environment.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

namespace posix {

struct SpawnOptions {
  // The program's standard input, output and error; -1 leaves it ours.
  int input = -1, output = -1, error = -1;
  // Signals whose handling the program must not inherit from this process
  // (what it ignores, SIGPIPE, or catches): they start at their defaults.
  // None named: every signal. No signal starts blocked either way.
  std::span<const int> default_signals;
  // A process group of its own, led by the program, so that what it starts
  // can be ended with it.
  bool own_group = false;
  // Descriptors 3 and up are closed in the program, close-on-exec or not.
  bool close_others = false;
  // Where it starts; empty: this process's working directory.
  std::string directory;
};

// Starts path with args as its argv (args[0] included): 0 with pid set, or
// the errno that the start failed with.
int Spawn(const std::string& path, const std::vector<std::string>& args,
          const SpawnOptions& options, pid_t& pid);

}  // namespace posix

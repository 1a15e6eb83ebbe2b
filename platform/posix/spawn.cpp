/*
 * Builds an argv, a list of file actions and a set of attributes, then hands them to one
 * posix_spawn call. SpawnSetup owns the actions and attributes, and Redirect appends to the
 * actions. The child carries the actions out in the order they were added, before the program is
 * loaded.
 */
#include "platform/posix/spawn.h"

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace posix {
namespace {

constexpr int kStandardInput = 0, kStandardOutput = 1, kStandardError = 2;
constexpr int kFirstOtherFd = 3;

// The file actions and attributes, destroyed however the start goes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The copy dup2 makes is not close-on-exec, so it survives into the program even when from is.
void Redirect(SpawnSetup& setup, int from, int to) {
  if (from >= 0) posix_spawn_file_actions_adddup2(&setup.actions, from, to);
}

}  // namespace

int Spawn(const std::string& path, const std::vector<std::string>& args,
          const SpawnOptions& options, pid_t& pid) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the call.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  Redirect(setup, options.input, kStandardInput);
  Redirect(setup, options.output, kStandardOutput);
  Redirect(setup, options.error, kStandardError);
  // Must follow the redirects: with input 5, descriptor 5 is copied to 0 before it is closed.
  if (options.close_others) posix_spawn_file_actions_addclosefrom_np(&setup.actions, kFirstOtherFd);
  // A relative path is then looked up from this directory.
  if (!options.directory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.directory.c_str());

  sigset_t defaults, none;
  if (options.default_signals.empty()) {
    sigfillset(&defaults);
  } else {
    sigemptyset(&defaults);
    for (const int signal_number : options.default_signals) sigaddset(&defaults, signal_number);
  }
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_group) {
    // Group 0 makes the child's own process ID its group ID.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
  return ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
}

}  // namespace posix

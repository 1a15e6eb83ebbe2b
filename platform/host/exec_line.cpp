// A command run by /bin/sh as the far end of the line: its standard input
// and output are one end of a socket pair, its standard error is ours (the
// display keeps ours away from the user's terminal while it runs). It runs
// in a process group of its own, so that what it starts ends with it. Running
// the user's own command line is the point of this line, so it goes to the
// shell as written.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/host/fd_line.h"
#include "platform/host/line_kinds.h"

extern char** environ;

namespace host {
namespace {

constexpr const char* kShell = "/bin/sh";
constexpr int kStandardInput = 0, kStandardOutput = 1;
// After the line closes the command gets this long to finish on its own,
// then its process group the same again after SIGTERM, before SIGKILL.
constexpr auto kExitGrace = std::chrono::milliseconds(250);
constexpr auto kReapPoll = std::chrono::milliseconds(5);

// Signals whose handling the command must not inherit from this process.
constexpr int kResetSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGQUIT,
                                 SIGSEGV, SIGABRT, SIGBUS, SIGFPE,  SIGILL};

// Reaps the shell once it has ended; true when it has (or cannot be waited for).
bool Reaped(pid_t child) {
  int status = 0;
  const pid_t done = ::waitpid(child, &status, WNOHANG);
  return done == child || (done < 0 && errno != EINTR);
}

// True when nothing is left of the command: the shell reaped and no other
// process in its group.
bool GroupGone(pid_t group, bool& shell_reaped) {
  if (!shell_reaped) shell_reaped = Reaped(group);
  return shell_reaped && ::kill(-group, 0) != 0 && errno == ESRCH;
}

bool WaitForGroup(pid_t group, bool& shell_reaped, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (GroupGone(group, shell_reaped)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapPoll);
  }
}

class ExecLine : public FdLine {
 public:
  ExecLine(UniqueFd fd, pid_t child, const std::string& command)
      : FdLine(std::move(fd), "exec:" + command), child_(child) {}

  // The shell leads the group, so its pid names the group; the group
  // outlives the shell while any process in it is left.
  ~ExecLine() override {
    Close();  // the command reads the end of its input
    bool shell_reaped = false;
    if (WaitForGroup(child_, shell_reaped, kExitGrace)) return;
    ::kill(-child_, SIGTERM);
    if (WaitForGroup(child_, shell_reaped, kExitGrace)) return;
    ::kill(-child_, SIGKILL);
    WaitForGroup(child_, shell_reaped, kExitGrace);
  }

 private:
  pid_t child_;
};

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

void PrepareSpawn(SpawnSetup& setup, int line_end) {
  posix_spawn_file_actions_adddup2(&setup.actions, line_end, kStandardInput);
  posix_spawn_file_actions_adddup2(&setup.actions, line_end, kStandardOutput);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : kResetSignals) sigaddset(&defaults, signal_number);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setpgroup(&setup.attributes, 0);  // a new group, led by the shell
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

}  // namespace

std::unique_ptr<machine::Line> OpenExecLine(const std::string& command, std::string& why) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  SpawnSetup setup;
  PrepareSpawn(setup, theirs.get());
  const char* argv[] = {kShell, "-c", command.c_str(), nullptr};
  pid_t child = 0;
  const int status = ::posix_spawn(&child, kShell, &setup.actions, &setup.attributes,
                                   const_cast<char* const*>(argv), environ);
  if (status != 0) {
    why = std::strerror(status);
    return nullptr;
  }
  return std::make_unique<ExecLine>(std::move(ours), child, command);
}

}  // namespace host

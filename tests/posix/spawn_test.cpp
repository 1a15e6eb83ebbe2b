// Starting a program: its descriptors, what else of ours it inherits, its
// working directory, its signals and its process group, and a start that
// fails.
#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/posix/fd.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr const char* kShell = "/bin/sh";

// Runs script under the shell with options, its standard output a pipe:
// what it wrote and its exit code.
struct Ran {
  std::string output;
  int exit_code = -1;
};
Ran RunShell(const std::string& script, posix::SpawnOptions options) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  posix::UniqueFd ours(ends[0]), theirs(ends[1]);
  options.output = theirs.get();
  pid_t pid = 0;
  EXPECT_EQ(posix::Spawn(kShell, {kShell, "-c", script}, options, pid), 0);
  theirs.Reset();
  Ran ran;
  char chunk[256];
  for (ssize_t got; (got = ::read(ours.get(), chunk, sizeof chunk)) > 0;)
    ran.output.append(chunk, got);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The shell's own ignored and blocked signals as its status shows them, a
// line each, and whether it leads its process group.
// The masks are read with builtins alone, before the shell forks: a shell
// blocks every signal for a moment around a fork, and a reader in another
// process could see that moment.
constexpr const char* kSignalsAndGroup =
    "while read -r key value; do case $key in SigIgn:) ignored=$value;; SigBlk:) blocked=$value;;"
    " esac; done < /proc/$$/status; echo $ignored; echo $blocked;"
    "set -- $(cut -d ')' -f 2 /proc/$$/stat); [ \"$3\" = $$ ] && echo leader || echo member";

bool Has(unsigned long long mask, int signal_number) { return (mask >> (signal_number - 1)) & 1; }

TEST(Spawn, GivesTheDescriptorsAndDirectoryAskedForAndClosesTheRestOnRequest) {
  const zq5_test::ScratchDir dir("zq5-spawn");
  // Left open across exec on purpose: only close_others keeps it from the program.
  posix::UniqueFd inherited(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inherited.valid());
  const std::string fd = std::to_string(inherited.get());
  const std::string script = "pwd; [ -e /proc/$$/fd/" + fd + " ] && echo open || echo closed";
  for (const bool close_others : {false, true}) {
    SCOPED_TRACE(close_others ? "close_others" : "inherit");
    posix::SpawnOptions options;
    options.close_others = close_others;
    options.directory = dir.path().string();
    const Ran ran = RunShell(script, options);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.output, dir.path().string() + "\n" + (close_others ? "closed\n" : "open\n"));
  }
}

TEST(Spawn, StartsSignalsAtTheirDefaultsUnblockedAndInItsOwnGroupWhenAsked) {
  struct sigaction ignore = {};
  struct sigaction old_usr1 = {}, old_usr2 = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  static constexpr int kOnlyUsr2[] = {SIGUSR2};
  struct Case {
    const char* name;
    std::span<const int> default_signals;
    bool own_group;
    bool usr1_ignored, usr2_ignored;
  } const cases[] = {
      {"every signal, own group", {}, true, false, false},
      {"SIGUSR2 alone, our group", kOnlyUsr2, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posix::SpawnOptions options;
    options.default_signals = c.default_signals;
    options.own_group = c.own_group;
    const Ran ran = RunShell(kSignalsAndGroup, options);
    ASSERT_EQ(ran.exit_code, 0) << ran.output;
    char* rest = nullptr;
    const unsigned long long ignored = std::strtoull(ran.output.c_str(), &rest, 16);
    const unsigned long long blocked_mask = std::strtoull(rest, &rest, 16);
    EXPECT_EQ(Has(ignored, SIGUSR1), c.usr1_ignored);
    EXPECT_EQ(Has(ignored, SIGUSR2), c.usr2_ignored);
    EXPECT_EQ(blocked_mask, 0u) << "nothing starts blocked";
    EXPECT_EQ(std::string(rest), c.own_group ? "\nleader\n" : "\nmember\n");
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
}

TEST(Spawn, AProgramThatIsNotThereIsItsErrno) {
  pid_t pid = 0;
  EXPECT_EQ(posix::Spawn("/nonexistent/zq5-program", {"zq5-program"}, {}, pid), ENOENT);
}

}  // namespace

// A command run by /bin/sh as the far end of the line: its standard input
// and output are one end of a socket pair, its standard error a pipe whose
// last lines are kept, so that why a command failed can be told after the
// screen is given back, with its exit status. It runs in a process group of
// its own, so that what it starts ends with it. Running the user's own
// command line is the point of this line, so it goes to the shell as written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>  // strsignal
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/posix/spawn.h"

namespace linux_side {
namespace {

constexpr const char* kShell = "/bin/sh";
// After the line closes the command gets this long to finish on its own,
// then its process group the same again after SIGTERM, before SIGKILL.
constexpr auto kExitGrace = std::chrono::milliseconds(250);
constexpr auto kReapPoll = std::chrono::milliseconds(5);

// Signals whose handling the command must not inherit from this process.
constexpr int kResetSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGQUIT,
                                 SIGSEGV, SIGABRT, SIGBUS, SIGFPE,  SIGILL};

// No wait status to tell: reaped by someone else, or ended by this line.
constexpr int kUnknownStatus = -1;

// The shell's wait status once it has ended (kUnknownStatus when it is not
// ours to wait for); nothing while it runs.
std::optional<int> Reap(pid_t child) {
  int status = 0;
  const pid_t done = ::waitpid(child, &status, WNOHANG);
  if (done == child) return status;
  if (done < 0 && errno != EINTR) return kUnknownStatus;
  return std::nullopt;
}

// True when nothing is left of the command: the shell reaped (its status
// kept) and no other process in its group.
bool GroupGone(pid_t group, std::optional<int>& shell_status) {
  if (!shell_status) shell_status = Reap(group);
  return shell_status && ::kill(-group, 0) != 0 && errno == ESRCH;
}

bool WaitForGroup(pid_t group, std::optional<int>& shell_status, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (GroupGone(group, shell_status)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapPoll);
  }
}

// "exited with status 127", "ended by signal 9 (Killed)".
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    return "ended by signal " + std::to_string(signal_number) + " (" + ::strsignal(signal_number) +
           ")";
  }
  return "ended";
}

// The last lines that the command writes to its standard error, read on a
// thread of their own so that a command with much to say never blocks.
class ErrorTail {
 public:
  static constexpr std::size_t kLines = 8;
  static constexpr std::size_t kLineLimit = 300;  // longer lines are cut

  explicit ErrorTail(posix::UniqueFd pipe) : pipe_(std::move(pipe)) {
    if (!stop_.Open()) return;
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~ErrorTail() { StopReading(); }
  ErrorTail(const ErrorTail&) = delete;
  ErrorTail& operator=(const ErrorTail&) = delete;

  // Stops the reader, takes what is still in the pipe, and gives the lines.
  std::vector<std::string> Finish() {
    StopReading();
    std::size_t budget = kDrainLimit;  // a descendant may still be writing
    while (budget > 0 && ReadOnce()) budget = budget > kChunk ? budget - kChunk : 0;
    std::lock_guard lock(lock_);
    if (!partial_.empty()) Keep(std::exchange(partial_, {}));
    return {lines_.begin(), lines_.end()};
  }

 private:
  static constexpr std::size_t kChunk = 1024;
  static constexpr std::size_t kDrainLimit = 64 * 1024;

  void StopReading() {
    if (!reader_.joinable()) return;
    stop_.Wake();
    reader_.join();
  }

  void ReadLoop() {
    for (;;) {
      pollfd waits[2] = {{pipe_.get(), POLLIN, 0}, {stop_.PollFd(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
      if (waits[0].revents != 0 && !ReadOnce()) return;
    }
  }

  // False at the end of the pipe (or nothing more to read now).
  bool ReadOnce() {
    char buffer[kChunk];
    const ssize_t got = ::read(pipe_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    std::lock_guard lock(lock_);
    for (ssize_t i = 0; i < got; ++i) Take(buffer[i]);
    return true;
  }

  void Take(char c) {
    if (c == '\n') {
      Keep(std::exchange(partial_, {}));
    } else if (partial_.size() < kLineLimit) {
      partial_.push_back(c);
    }
  }

  void Keep(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    if (lines_.size() > kLines) lines_.pop_front();
  }

  posix::UniqueFd pipe_;
  posix::WakeEvent stop_;
  std::thread reader_;
  std::mutex lock_;
  std::deque<std::string> lines_;
  std::string partial_;
};

class ExecLine : public FdLine {
 public:
  ExecLine(posix::UniqueFd fd, pid_t child, const std::string& command,
           std::unique_ptr<ErrorTail> errors, std::shared_ptr<LineNotes> notes)
      : FdLine(std::move(fd), "exec:" + command),
        child_(child),
        errors_(std::move(errors)),
        notes_(std::move(notes)) {
    AllowReadingOnCpu();
  }

  // The shell leads the group, so its pid names the group; the group
  // outlives the shell while any process in it is left.
  ~ExecLine() override {
    Close();  // the command reads the end of its input
    std::optional<int> shell_status;
    const bool gone = WaitForGroup(child_, shell_status, kExitGrace);
    // Its status is its own only if it ended first; ended by us it has none to tell.
    const int own_end = far_end_closed_ && shell_status ? *shell_status : kUnknownStatus;
    if (!gone) EndGroup(shell_status);
    Tell(own_end);
  }

 protected:
  void FarEndGone(machine::LineSink& sink) override {
    far_end_closed_ = true;
    FdLine::FarEndGone(sink);
  }

 private:
  void EndGroup(std::optional<int>& shell_status) {
    ::kill(-child_, SIGTERM);
    if (WaitForGroup(child_, shell_status, kExitGrace)) return;
    ::kill(-child_, SIGKILL);
    WaitForGroup(child_, shell_status, kExitGrace);
  }

  // The status of a command that ended by itself, and whatever it wrote to
  // its standard error.
  void Tell(int status) {
    const std::vector<std::string> errors =
        errors_ ? errors_->Finish() : std::vector<std::string>();
    if (!notes_) return;
    std::string note;
    if (status != kUnknownStatus) {
      note = DescribeStatus(status);
    } else if (!errors.empty()) {
      note = "wrote to its standard error:";
    } else {
      return;
    }
    for (const std::string& line : errors) note += "\n" + line;
    notes_->Add(std::move(note));
  }

  pid_t child_;
  std::unique_ptr<ErrorTail> errors_;
  std::shared_ptr<LineNotes> notes_;
  std::atomic<bool> far_end_closed_{false};
};

// The pipe for the command's standard error: our end reads without
// blocking. Without one the command writes to ours, as before.
bool OpenErrorPipe(posix::UniqueFd& ours, posix::UniqueFd& theirs) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ours.Reset(ends[0]);
  theirs.Reset(ends[1]);
  const int flags = ::fcntl(ours.get(), F_GETFL);
  return flags >= 0 && ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::unique_ptr<machine::Line> OpenExecLine(const std::string& command,
                                            std::shared_ptr<LineNotes> notes, std::string& why) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  posix::UniqueFd ours(ends[0]);
  posix::UniqueFd theirs(ends[1]);
  posix::UniqueFd errors_ours, errors_theirs;
  if (!OpenErrorPipe(errors_ours, errors_theirs)) errors_theirs.Reset();
  posix::SpawnOptions options;
  options.input = options.output = theirs.get();
  options.error = errors_theirs.get();  // none: the command's standard error stays ours
  options.default_signals = kResetSignals;
  options.own_group = true;  // a new group, led by the shell
  pid_t child = 0;
  const int status = posix::Spawn(kShell, {kShell, "-c", command}, options, child);
  if (status != 0) {
    why = std::strerror(status);
    return nullptr;
  }
  auto errors = errors_theirs.valid() ? std::make_unique<ErrorTail>(std::move(errors_ours))
                                      : std::unique_ptr<ErrorTail>();
  return std::make_unique<ExecLine>(std::move(ours), child, command, std::move(errors),
                                    std::move(notes));
}

}  // namespace linux_side

#include "platform/linux/transfers/file_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/dos/dos.h"
#include "platform/dos/line_relay.h"
#include "platform/linux/session/program_messages.h"
#include "platform/posix/fd.h"
#include "platform/posix/spawn.h"

namespace linux_side {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCan = 0x18, kBackspace = 0x08;
constexpr std::size_t kCancelCount = 8;
// How the lrzsz programs name the file they are at.
constexpr std::string_view kFilePrefixes[] = {"Receiving: ", "Sending: "};
constexpr const char* kNullDevice = "/dev/null";
constexpr machine::Micros kDrainLimitUs = 2'000'000, kDrainStepUs = 1000;
// After a cancel, what the sender still had on its way is dropped until
// the line has been quiet this long (and no longer than the limit), so
// that none of it reaches the program as text.
constexpr auto kQuietAfterCancel = std::chrono::milliseconds(300);
constexpr auto kCancelDrainLimit = std::chrono::seconds(3);
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

// Waits until the driver has sent what it had queued, so that it goes out
// before the transfer's first byte.
void WaitForTransmitter(machine::Machine& pc, int com) {
  const machine::Micros until = pc.Now() + kDrainLimitUs;
  while (!pc.TransmitIdle(com) && pc.Now() < until) pc.Sleep(kDrainStepUs);
}

posix::UniqueFd ProcessFd(pid_t pid) {
  return posix::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool EndsWithin(int ended_fd, int timeout_ms) {
  pollfd ready{ended_fd, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// A transfer program told to stop cancels with the far end and ends; one
// that does not within the grace time is killed.
void StopProgram(pid_t pid, int ended_fd) {
  ::kill(pid, SIGTERM);
  if (ended_fd < 0 || !EndsWithin(ended_fd, dos::kStopGraceMs)) ::kill(pid, SIGKILL);
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a cancelled sender still sends is dropped until it has gone quiet.
void DropUntilQuiet(dos::LineRelay& relay) {
  relay.Discard();
  const Clock::time_point limit = Clock::now() + kCancelDrainLimit;
  std::uint64_t heard = relay.Heard();
  Clock::time_point quiet_since = Clock::now();
  while (Clock::now() < limit && Clock::now() - quiet_since < kQuietAfterCancel) {
    std::this_thread::sleep_for(kDrainPoll);
    if (const std::uint64_t now_heard = relay.Heard(); now_heard != heard) {
      heard = now_heard;
      quiet_since = Clock::now();
    }
  }
}

// Starts the program and watches it until it ends; the user may stop it.
void RunProgram(Session& session, const FileTransferJob& job, dos::LineRelay& relay, int error_fd,
                FileTransferResult& result) {
  std::vector<std::string> argv{job.program};
  argv.insert(argv.end(), job.args.begin(), job.args.end());
  posix::SpawnOptions options;
  options.input = relay.ProgramInput();
  options.output = relay.ProgramOutput();
  options.error = error_fd;
  options.close_others = true;
  options.directory = job.directory;
  pid_t pid = 0;
  const int failed = posix::Spawn(job.program, argv, options, pid);
  relay.CloseProgramOutput();
  if (failed != 0) {
    result.why = job.program + ": " + std::strerror(failed);
    return;
  }
  result.started = true;
  const posix::UniqueFd ended = ProcessFd(pid);
  if (ended.valid() && session.WhileProgramRuns(ended.get(), true) == dos::RunWatch::kStop) {
    result.cancelled = true;
    StopProgram(pid, ended.get());
  }
  result.exit_status = Reap(pid);
}

void TakeMessages(ProgramMessages& messages, FileTransferResult& result) {
  messages.Close();
  for (std::string& line : messages.text().TakeEnded()) {
    std::fprintf(stderr, "%s\n", line.c_str());
    if (std::string file = FileNamedBy(line); !file.empty()) result.files.push_back(file);
    result.messages.push_back(std::move(line));
  }
}

}  // namespace

std::string FileNamedBy(const std::string& message) {
  for (const std::string_view prefix : kFilePrefixes) {
    if (message.starts_with(prefix)) return message.substr(prefix.size());
  }
  return {};
}

std::vector<std::uint8_t> CancelSequence() {
  std::vector<std::uint8_t> bytes(kCancelCount, kCan);
  bytes.insert(bytes.end(), kCancelCount, kBackspace);
  return bytes;
}

FileTransferResult RunFileTransfer(
    Session& session, machine::Machine& pc, int com, const FileTransferJob& job,
    const std::function<std::string(const FileTransferResult&)>& summary) {
  FileTransferResult result;
  std::optional<dos::Pipe> input = dos::MakePipe();
  std::optional<dos::Pipe> output = dos::MakePipe();
  if (com == 0 || !input || !output) {
    result.why = com == 0 ? "no COM port is in use" : std::strerror(errno);
    return result;
  }
  const Clock::time_point start = Clock::now();
  WaitForTransmitter(pc, com);
  dos::LineRelay relay(pc, com, std::move(*input), std::move(*output));
  ProgramMessages messages;
  int error_fd = messages.Open();
  posix::UniqueFd null_device;
  if (error_fd < 0) {
    null_device.Reset(::open(kNullDevice, O_WRONLY | O_CLOEXEC));
    error_fd = null_device.get();
  }
  const bool shown = messages.PollFd() >= 0;
  if (shown) session.BeginProgramRun(messages, job.title);
  if (job.session_end) relay.FindSessionEnd(job.session_end);
  pc.LendLine(com, relay);
  if (job.lent) job.lent(relay);
  relay.Start();
  RunProgram(session, job, relay, error_fd, result);
  // A program that gave up (a name it refused, too many errors) may have
  // left the far end waiting: it is told to give up too.
  if (result.started && !result.Succeeded()) {
    pc.SendOnLine(com, CancelSequence());
    DropUntilQuiet(relay);
  }
  relay.Stop();
  pc.EndLending(com);
  result.elapsed = Clock::now() - start;
  TakeMessages(messages, result);
  if (!result.why.empty()) std::fprintf(stderr, "%s\n", result.why.c_str());
  if (shown) session.EndProgramRun(summary ? summary(result) : std::string());
  session.DrawNow();
  return result;
}

}  // namespace linux_side

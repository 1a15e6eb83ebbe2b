// Load-and-execute on Linux: the program file found in the current
// directory whatever its case, started directly with the command tail's
// words as its arguments, its standard input and output the line of the
// COM port in use, lent to it for the run, and the run time's saved
// interrupt vectors.
//
// The line is relayed (line_relay.h), so that telnet's coding stays in
// this process and the bytes the program never read go back to the UART.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/dos/directory.h"
#include "platform/dos/dos.h"
#include "platform/dos/line_relay.h"
#include "platform/machine/machine.h"
#include "platform/posix/fd.h"
#include "platform/posix/spawn.h"

namespace dos {
namespace {

constexpr int kStandardError = 2;
constexpr machine::Micros kDrainStepUs = 1000;
constexpr std::string_view kWordSeparators = " \t";
constexpr const char* kNullDevice = "/dev/null";

using posix::UniqueFd;

struct ExecState {
  ExecHooks hooks;
  GivenBackHook given_back;
  ExecStandIn stand_in;
  std::array<machine::InterruptHandler, kRunTimeVectors.size()> saved{};
};

ExecState& State() {
  static ExecState state;
  return state;
}

std::optional<std::size_t> RunTimeIndex(std::uint8_t vector) {
  const auto* found = std::find(kRunTimeVectors.begin(), kRunTimeVectors.end(), vector);
  if (found == kRunTimeVectors.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kRunTimeVectors.begin());
}

// The tail's text, without its length byte and CR, cut to what the length
// byte says and to the tail's room.
std::string_view TailText(std::span<const std::uint8_t> tail) {
  if (tail.empty()) return {};
  const std::size_t length = std::min({std::size_t{tail[0]}, tail.size() - 1, kMaxTailText});
  std::string_view text(reinterpret_cast<const char*>(tail.data() + 1), length);
  return text.substr(0, text.find(static_cast<char>(kTailEnd)));
}

std::vector<std::string> TailWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::size_t pos = text.find_first_not_of(kWordSeparators); pos != std::string_view::npos;) {
    const std::size_t end = text.find_first_of(kWordSeparators, pos);
    words.emplace_back(text.substr(pos, end - pos));
    pos = end == std::string_view::npos ? end : text.find_first_not_of(kWordSeparators, end);
  }
  return words;
}

// Waits until the driver has sent what it had queued (the reply the far
// end waits for) or the limit has passed, so that it goes out first.
void WaitForTransmitter(machine::Machine& pc, int com) {
  const machine::Micros until = pc.Now() + kDrainLimitUs;
  while (!pc.TransmitIdle(com) && pc.Now() < until) pc.Sleep(kDrainStepUs);
}

// Checks that can be made before anything is lent: 0 or a DOS error code.
std::uint16_t CheckProgram(std::string_view program, std::string& host_path) {
  if (const std::uint16_t bad = detail::CheckName(program)) return bad;
  const std::optional<std::string> found = detail::FindInCurrentDirectory(program);
  if (!found) {
    detail::NoteMissing(program);
    return error::kFileNotFound;
  }
  struct stat st {};
  if (::stat(found->c_str(), &st) != 0) return detail::DosErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || ::access(found->c_str(), X_OK) != 0) return error::kAccessDenied;
  // Absolute, because the program starts in the current directory.
  host_path = std::filesystem::absolute(*found).string();
  return error::kNone;
}

// Starts the program with its descriptors 0, 1 and 2 and nothing else of
// ours; 0 or errno.
int Spawn(const std::string& path, const std::vector<std::string>& words, int input, int output,
          int error_fd, pid_t& pid) {
  std::vector<std::string> args{path};
  args.insert(args.end(), words.begin(), words.end());
  posix::SpawnOptions options;
  options.input = input;
  options.output = output;
  options.error = error_fd;
  options.close_others = true;
  // It works in the DOS current directory, where it may write its files.
  options.directory = CurrentDirectory();
  // What this process ignores (SIGPIPE) or blocks is its own affair: with
  // no default_signals named, every signal starts at its default.
  return posix::Spawn(path, args, options, pid);
}

// Readable once the process has ended; invalid on a kernel without pidfds.
UniqueFd ProcessFd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool EndsWithin(const UniqueFd& ended, int timeout_ms) {
  pollfd ready{ended.get(), POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// A program asked to stop ends as it likes (a transfer program cancels
// with the far end first); one that does not within the grace time is
// killed, so that the wait is bounded.
void StopProgram(pid_t pid, const UniqueFd& ended) {
  ::kill(pid, SIGTERM);
  if (!EndsWithin(ended, kStopGraceMs)) ::kill(pid, SIGKILL);
}

// Waits until the program has ended, the Linux side's watch serving the user
// meanwhile, and reaps it.
void WaitForExit(pid_t pid) {
  const ExecHooks& hooks = State().hooks;
  if (hooks.during) {
    const UniqueFd ended = ProcessFd(pid);
    if (ended.valid() && hooks.during(ended.get()) == RunWatch::kStop) StopProgram(pid, ended);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int BeforeRun() {
  const ExecHooks& hooks = State().hooks;
  return hooks.before ? hooks.before() : kStandardError;
}

void AfterRun() {
  const ExecHooks& hooks = State().hooks;
  if (hooks.after) hooks.after();
}

// Runs the program with the line of port com lent to it.
std::uint16_t RunOnLine(machine::Machine& pc, int com, const std::string& path,
                        const std::vector<std::string>& words) {
  std::optional<Pipe> input = MakePipe();
  std::optional<Pipe> output = MakePipe();
  if (!input || !output) return error::kTooManyOpenFiles;
  WaitForTransmitter(pc, com);
  LineRelay relay(pc, com, std::move(*input), std::move(*output));
  relay.WhenGivenBack(State().given_back);
  const int error_fd = BeforeRun();
  pc.LendLine(com, relay);
  relay.Start();
  pid_t pid = 0;
  const int failed = Spawn(path, words, relay.ProgramInput(), relay.ProgramOutput(), error_fd, pid);
  relay.CloseProgramOutput();
  if (failed == 0) WaitForExit(pid);
  relay.Stop();
  pc.EndLending(com);
  AfterRun();
  return failed == 0 ? error::kNone : detail::DosErrorFromErrno(failed);
}

// Without a port in use the program hears nothing and says nothing.
std::uint16_t RunWithoutLine(const std::string& path, const std::vector<std::string>& words) {
  UniqueFd null_device(::open(kNullDevice, O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return detail::DosErrorFromErrno(errno);
  const int error_fd = BeforeRun();
  pid_t pid = 0;
  const int failed = Spawn(path, words, null_device.get(), null_device.get(), error_fd, pid);
  if (failed == 0) WaitForExit(pid);
  AfterRun();
  return failed == 0 ? error::kNone : detail::DosErrorFromErrno(failed);
}

}  // namespace

std::uint16_t Exec(std::string_view program, const ExecParameters& parameters) {
  if (State().stand_in) {
    const std::uint16_t result = State().stand_in(program, parameters);
    if (result == error::kNone) GiveAwayMemoryAboveBlock();
    return result;
  }
  // Only the caller's own environment can be handed on.
  if (parameters.environment != 0) return error::kBadEnvironment;
  std::string path;
  if (const std::uint16_t bad = CheckProgram(program, path)) return bad;
  const std::vector<std::string> words = TailWords(TailText(parameters.command_tail));
  const int com = machine::HaveCurrent() ? machine::Current().ComInUse() : 0;
  const std::uint16_t result =
      com != 0 ? RunOnLine(machine::Current(), com, path, words) : RunWithoutLine(path, words);
  if (result == error::kNone) GiveAwayMemoryAboveBlock();
  return result;
}

void SetExecHooks(ExecHooks hooks) { State().hooks = std::move(hooks); }

void SetGivenBackHook(GivenBackHook hook) { State().given_back = std::move(hook); }
void SetExecStandIn(ExecStandIn stand_in) { State().stand_in = std::move(stand_in); }

machine::InterruptHandler SavedVector(std::uint8_t vector) {
  const std::optional<std::size_t> index = RunTimeIndex(vector);
  return index ? State().saved[*index] : nullptr;
}

void SetSavedVector(std::uint8_t vector, machine::InterruptHandler handler) {
  if (const std::optional<std::size_t> index = RunTimeIndex(vector))
    State().saved[*index] = handler;
}

void ResetExec() { State() = ExecState{}; }

}  // namespace dos

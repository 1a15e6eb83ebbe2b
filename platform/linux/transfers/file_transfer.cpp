#include "platform/linux/transfers/file_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

constexpr std::uint8_t kCan = 0x18, kBackspace = 0x08, kXon = 0x11;
constexpr std::uint8_t kCr = '\r', kLf = '\n', kLfWithParity = 0x8A;
// XMODEM's blocks: a start byte, the number, its complement, the data and a CRC.
constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kBlockNumberSum = 0xFF;
constexpr std::size_t kShortBlock = 128, kLongBlock = 1024, kBlockFraming = 3, kCrcBytes = 2;
// ZMODEM: the ends of a subpacket (ZDLE then ZCRCE, ZCRCG, ZCRCQ or ZCRCW),
// then a CRC-32 of four (escaped) bytes; a hex header's 14 hex digits.
constexpr std::string_view kSubpacketEnds = "hijk";
constexpr std::size_t kSubpacketCrcUnits = 4, kHexHeaderDigits = 14;
constexpr std::string_view kHexHeaderStart =
    "**\x18"
    "B";
constexpr std::string_view kOverAndOut = "OO";
constexpr std::size_t kCancelCount = 8;
// How the lrzsz programs name the file they are at.
constexpr std::string_view kFilePrefixes[] = {"Receiving: ", "Sending: "};
constexpr const char* kNullDevice = "/dev/null";
constexpr machine::Micros kDrainLimitUs = 2'000'000, kDrainStepUs = 1000;
// After a cancel, the line is the program's again once it has been quiet
// this long (and no longer than the limit): of what came meanwhile, the
// sender's last bytes are dropped and the board's text after them kept.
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

// Past a CAN run and the backspaces that rub it out; at most at the end.
std::size_t PastCanRun(std::span<const std::uint8_t> bytes, std::size_t at) {
  while (at < bytes.size() && bytes[at] == kCan) ++at;
  while (at < bytes.size() && bytes[at] == kBackspace) ++at;
  return at;
}

// Past a subpacket's end (its ZDLE and end code at at) and its CRC.
std::size_t PastSubpacketEnd(std::span<const std::uint8_t> bytes, std::size_t at) {
  at += 2;
  for (std::size_t unit = 0; unit < kSubpacketCrcUnits && at < bytes.size(); ++unit)
    at += bytes[at] == kCan ? 2 : 1;  // an escaped CRC byte is two
  if (at < bytes.size() && bytes[at] == kXon) ++at;
  return std::min(at, bytes.size());
}

// Past a hex header (its "**" at at), the line end and XON after it.
std::size_t PastHexHeader(std::span<const std::uint8_t> bytes, std::size_t at) {
  at += kHexHeaderStart.size();
  for (std::size_t digit = 0; digit < kHexHeaderDigits && at < bytes.size(); ++digit) {
    if (!std::isxdigit(bytes[at])) break;
    ++at;
  }
  if (at < bytes.size() && bytes[at] == kCr) ++at;
  if (at < bytes.size() && (bytes[at] == kLf || bytes[at] == kLfWithParity)) ++at;
  if (at < bytes.size() && bytes[at] == kXon) ++at;
  return at;
}

// Past the XMODEM block that starts at at; at itself when none does.
std::size_t PastXmodemBlock(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at + kBlockFraming > bytes.size() ||
      static_cast<std::uint8_t>(bytes[at + 1] + bytes[at + 2]) != kBlockNumberSum)
    return at;
  const std::size_t end =
      at + kBlockFraming + (bytes[at] == kSoh ? kShortBlock : kLongBlock) + kCrcBytes;
  return end <= bytes.size() ? end : at;
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() - at >= text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// What a cancelled sender still sends goes to the program no more; the
// board's text after it is kept, once the line has gone quiet.
void DropUntilQuiet(dos::LineRelay& relay) {
  relay.Discard(BoardTextAfterCancel);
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

// Why the program did not start: its directory, when that is what is
// missing, rather than the program that was never looked for.
std::string SpawnFailure(const FileTransferJob& job, int error) {
  struct stat st {};
  if (!job.directory.empty() && ::stat(job.directory.c_str(), &st) != 0)
    return job.directory + ": " + std::strerror(errno);
  if (!job.directory.empty() && !S_ISDIR(st.st_mode))
    return job.directory + ": " + std::strerror(ENOTDIR);
  return job.program + ": " + std::strerror(error);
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
    result.why = SpawnFailure(job, failed);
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

std::size_t BoardTextAfterCancel(std::span<const std::uint8_t> heard) {
  std::size_t text = 0;
  for (std::size_t at = 0; at < heard.size();) {
    std::size_t past = at;
    const std::uint8_t byte = heard[at];
    const bool next_is = at + 1 < heard.size();
    if (byte == kCan && next_is && heard[at + 1] == kCan) {
      past = PastCanRun(heard, at);
    } else if (byte == kCan && next_is &&
               kSubpacketEnds.find(static_cast<char>(heard[at + 1])) != std::string_view::npos) {
      past = PastSubpacketEnd(heard, at);
    } else if (StartsWith(heard, at, kHexHeaderStart)) {
      past = PastHexHeader(heard, at);
      if (StartsWith(heard, past, kOverAndOut)) past += kOverAndOut.size();
    } else if (byte == kSoh || byte == kStx) {
      past = PastXmodemBlock(heard, at);
    }
    if (past == at) {
      ++at;
      continue;
    }
    text = at = past;
  }
  return text;
}

std::vector<std::uint8_t> CancelSequence() {
  std::vector<std::uint8_t> bytes(kCancelCount, kCan);
  bytes.insert(bytes.end(), kCancelCount, kBackspace);
  return bytes;
}

FileTransferResult RunFileTransfer(
    Session& session, machine::Machine& pc, Ports& ports, int com, const FileTransferJob& job,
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
  Port& port = PortOf(ports, com);
  relay.WhenGivenBack([&port](std::span<const std::uint8_t>) { port.Return(); });
  port.Lend();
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

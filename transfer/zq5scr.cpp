// zq5scr (ZQ5SCR.EXE to the terminal): receives the board's picture library
// by XMODEM on standard input and output, the terminal's line while it runs.
//
//   ZQ5SCR PORT n RX [-C] FILE      (words in any case)
//
// -C asks for CRC mode and falls back to checksum mode when the sender does
// not answer; without it the transfer runs in checksum mode. FILE is
// replaced only once the whole file has arrived and opens as a picture
// library; until then the old one stays exactly as it was.
//
// Exit codes: 0 the library was replaced; 1 the transfer failed; 2 a bad
// command line; 3 the file that arrived was refused or could not be written.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lbr/lbr_format.h"
#include "platform/posix/atomic_file.h"
#include "transfer/fd_channel.h"
#include "transfer/received_file.h"
#include "transfer/xmodem.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitTransferFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kFirstPort = 1, kLastPort = 4;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr double kBytesPerKilobyte = 1024.0;

constexpr std::string_view kUsage = "usage: ZQ5SCR PORT n RX [-C] FILE  (n from 1 to 4)";
constexpr const char* kHelp =
    "Usage: ZQ5SCR PORT n RX [-C] FILE   (words in any case; n from 1 to 4)\n"
    "Receives a picture library by XMODEM on standard input and output, the line\n"
    "of COM port n that the terminal lends it, into FILE in the current directory.\n"
    "  -C         CRC mode, falling back to checksum mode when the sender does not answer\n"
    "  --help     this text\n"
    "  --version  the program's name and version\n"
    "FILE is replaced only once a whole library has arrived.\n"
    "Exit codes: 0 replaced, 1 the transfer failed, 2 a bad command line,\n"
    "3 what arrived was refused or could not be written.\n";

volatile std::sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

struct Arguments {
  int port = 0;
  bool crc = false;
  std::string file;
};

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<Arguments> ParseArguments(const std::vector<std::string_view>& words) {
  Arguments arguments;
  std::size_t next = 0;
  if (words.size() < 4 || !SameWord(words[next++], "PORT")) return std::nullopt;
  const std::string_view port = words[next++];
  if (port.size() != 1 || port[0] < '0' + kFirstPort || port[0] > '0' + kLastPort)
    return std::nullopt;
  arguments.port = port[0] - '0';
  if (!SameWord(words[next++], "RX")) return std::nullopt;
  if (SameWord(words[next], "-C")) {
    arguments.crc = true;
    ++next;
  }
  if (next + 1 != words.size()) return std::nullopt;
  arguments.file = words[next];
  return arguments;
}

void Fail(const std::string& why) { std::fprintf(stderr, "zq5scr: %s\n", why.c_str()); }

// The progress line on the user's terminal, rewritten in place.
class ProgressLine {
 public:
  explicit ProgressLine(std::string file)
      : file_(std::move(file)), shown_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

  void Update(const xmodem::Progress& progress, bool force = false) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - last_ < kProgressInterval) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(progress.bytes) / seconds : 0;
    std::fprintf(stderr, "\rzq5scr: %s: %llu bytes, %u blocks, %u retries, %.1f KB/s\x1b[K",
                 file_.c_str(), static_cast<unsigned long long>(progress.bytes), progress.blocks,
                 progress.retries, rate / kBytesPerKilobyte);
    std::fflush(stderr);
    written_ = true;
  }
  // Ends the line so that a message after it starts on a line of its own.
  void End() {
    if (written_) std::fputc('\n', stderr);
    written_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::string file_;
  bool shown_;
  bool written_ = false;
  Clock::time_point start_;
  Clock::time_point last_{};
};

void CancelTransfer(xmodem::Channel& channel) {
  std::vector<std::uint8_t> cancel(xmodem::kCancelBytes, xmodem::control::kCan);
  channel.Write(cancel);
}

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait ends at once
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit the library's write then fails with EFBIG, and
  // the temporary file is removed, instead of the process dying with it.
  ::signal(SIGXFSZ, SIG_IGN);
}

int Receive(const Arguments& arguments) {
  xmodem::ReceiveOptions options;
  options.wanted = arguments.crc ? xmodem::CheckKind::Crc : xmodem::CheckKind::Checksum;
  options.max_bytes = transfer::kMaxSectors * lbr::kSectorBytes;
  ProgressLine progress(arguments.file);
  options.on_progress = [&progress](const xmodem::Progress& p) { progress.Update(p); };

  xmodem::ReceiveResult result;
  {
    xmodem::RawTerminal raw_in(STDIN_FILENO, &g_stop);
    xmodem::RawTerminal raw_out(STDOUT_FILENO, &g_stop);
    xmodem::FdChannel channel(STDIN_FILENO, STDOUT_FILENO, &g_stop);
    result = xmodem::Receive(channel, options);
    // A signal that came while a write waited on a far end that does not
    // read ends the write, which the receiver takes for a closed line: the
    // transfer stops all the same, with the cancel that the channel now
    // sends only as far as the line takes it at once.
    if (g_stop != 0 && result.outcome != xmodem::Outcome::Interrupted) {
      if (result.outcome != xmodem::Outcome::Done) CancelTransfer(channel);
      result.outcome = xmodem::Outcome::Interrupted;
      result.closed_after_end = false;
    }
  }
  progress.Update(result.progress, true);
  progress.End();
  // A sender that hangs up after its first EOT may have sent it all: the
  // library's own check below decides.
  const bool ended_by_hang_up = result.closed_after_end;
  if (result.outcome != xmodem::Outcome::Done && !ended_by_hang_up) {
    Fail(xmodem::Describe(result.outcome, options.timing) + "; " + arguments.file +
         " left as it was");
    return kExitTransferFailed;
  }
  const std::span<const std::uint8_t> received(result.data);
  const std::span<const std::uint8_t> kept =
      received.first(transfer::KeptLength(received, result.last_block_bytes));
  if (transfer::SentLength(received, result.last_block_bytes) >
      transfer::kMaxSectors * lbr::kSectorBytes) {
    Fail(std::string(xmodem::Describe(xmodem::Outcome::TooLarge)) + "; " + arguments.file +
         " left as it was");
    return kExitTransferFailed;
  }
  if (!transfer::IsPictureLibrary(kept) && ended_by_hang_up) {
    Fail(xmodem::Describe(result.outcome) + "; " + arguments.file + " left as it was");
    return kExitTransferFailed;
  }
  if (!transfer::IsPictureLibrary(kept)) {
    Fail("what arrived is not a picture library; " + arguments.file + " left as it was");
    return kExitRefused;
  }
  std::string why;
  if (!posix::ReplaceFile(transfer::ResolveInCurrentDirectory(arguments.file), kept, std::nullopt,
                          why)) {
    Fail(why + "; " + arguments.file + " left as it was");
    return kExitRefused;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  if (words.size() == 1 && words[0] == "--help") {
    std::printf("%s", kHelp);
    return kExitOk;
  }
  if (words.size() == 1 && words[0] == "--version") {
    std::printf("zq5scr %s\n", ZQ5_VERSION);
    return kExitOk;
  }
  const std::optional<Arguments> arguments = ParseArguments(words);
  if (!arguments) {
    Fail(std::string(kUsage));
    return kExitUsage;
  }
  if (!transfer::IsPlainFileName(arguments->file)) {
    Fail(arguments->file + ": the file must be in the current directory");
    return kExitUsage;
  }
  CatchStopSignals();
  return Receive(*arguments);
}

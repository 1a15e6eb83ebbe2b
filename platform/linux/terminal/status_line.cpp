#include "platform/linux/terminal/status_line.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/linux/lines/lines.h"

namespace linux_side {
namespace {
constexpr std::string_view kSeparator = " | ";
constexpr std::string_view kQuitHint = "Esc quits";
constexpr std::string_view kCapturing = "capture on";
constexpr std::string_view kDownloadsStopped = "auto-download off this call";
constexpr std::string_view kCut = "...";
constexpr std::uint32_t kClockBaud = 115200;  // the UART's clock: speed = this / divisor
constexpr std::uint32_t kLowestModemBaud = 300;
// The rates a PC's serial port is set to, each as 115200 / its divisor
// (rounded down, as a driver computes it: 110 is divisor 1047).
constexpr std::array<std::uint32_t, 17> kStandardRates = {110,   150,   300,   600,   1200,  1800,
                                                          2400,  3600,  4800,  7200,  9600,  14400,
                                                          19200, 28800, 38400, 57600, 115200};
constexpr std::string_view kHexPrefix = "$";  // the program reads $FFFF as hexadecimal
constexpr std::size_t kLongestSpeed = 9;      // digits read as a number; more never fit
constexpr unsigned long kLargestSpeedWord = 65535;
constexpr char kUnprintable = '?';
constexpr char kFirstPrintable = ' ', kLastPrintable = '~';

// The user's text as the terminal may be given it.
std::string Printable(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c < kFirstPrintable || c > kLastPrintable; },
      kUnprintable);
  return text;
}

// wired_to in at most room characters, its end replaced by "..." if cut.
std::string Shortened(const std::string& wired_to, std::size_t room) {
  if (wired_to.size() <= room) return wired_to;
  if (room <= kCut.size()) return std::string(kCut.substr(0, room));
  return wired_to.substr(0, room - kCut.size()) + std::string(kCut);
}

// The digits of a speed typed as a decimal number (leading blanks passed
// over); empty for anything else.
std::string_view DecimalDigits(std::string_view typed) {
  const std::string_view digits =
      typed.substr(std::min(typed.find_first_not_of(' '), typed.size()));
  const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  return number ? digits : std::string_view();
}

bool FitsTheSpeedWord(std::string_view digits) {
  return digits.size() <= kLongestSpeed && std::stoul(std::string(digits)) <= kLargestSpeedWord;
}
}  // namespace

std::string StatusLineText(const PortStatus& status, int columns, std::string_view command_key) {
  if (status.com == 0 || columns <= 0) return {};
  const std::string port = "COM" + std::to_string(status.com) + " ";
  std::string rest(kSeparator);
  rest += status.baud != 0 ? std::to_string(status.baud) + " bps" : "speed not set";
  if (!status.typed_speed.empty()) rest += " (typed " + Printable(status.typed_speed) + ")";
  rest += kSeparator;
  if (!status.call.empty()) {
    rest += Printable(status.call);  // a dialled name is the user's text
  } else {
    rest += status.carrier ? "online" : "NO CARRIER";
  }
  if (status.capturing) {
    rest += kSeparator;
    rest += kCapturing;
  }
  const std::size_t stopped_at = rest.size();  // the call's note goes here, room permitting
  rest += kSeparator;
  if (!command_key.empty()) {
    rest += command_key;
    rest += " menu";
    rest += kSeparator;
  }
  rest += kQuitHint;
  const auto width = static_cast<std::size_t>(columns);
  if (status.downloads_stopped &&
      port.size() + rest.size() + kSeparator.size() + kDownloadsStopped.size() <= width) {
    rest.insert(stopped_at, std::string(kSeparator) + std::string(kDownloadsStopped));
  }
  const std::size_t fixed = port.size() + rest.size();
  std::string described = status.wired_to;
  if (!status.playing.empty()) described += std::string(kSeparator) + status.playing;
  const std::string text =
      port + Shortened(Printable(described), width > fixed ? width - fixed : 0) + rest;
  return text.substr(0, width);
}

std::string SpeedNote(int com, std::uint16_t divisor) {
  if (divisor == 0) return {};
  const std::uint32_t baud = kClockBaud / divisor;
  const std::string set = "COM" + std::to_string(com) + ": the program set " +
                          std::to_string(baud) + " bps (divisor " + std::to_string(divisor) + ")";
  if (baud < kLowestModemBaud) return set + ", below " + std::to_string(kLowestModemBaud) + " bps";
  const bool standard =
      std::any_of(kStandardRates.begin(), kStandardRates.end(),
                  [&](std::uint32_t rate) { return kClockBaud / rate == divisor; });
  return standard ? std::string() : set + ", not a standard rate";
}

std::string TypedSpeedDiffers(std::string_view typed, std::uint16_t divisor) {
  if (divisor == 0 || typed.starts_with(kHexPrefix)) return {};
  const std::string_view digits = DecimalDigits(typed);
  // A number that fits is the rate asked for; SpeedNote tells of one the
  // UART cannot be set to.
  if (!digits.empty() && FitsTheSpeedWord(digits)) return {};
  return std::string(typed);
}

std::string TypedSpeedNote(int com, std::string_view typed, std::uint16_t divisor) {
  const std::string differs = TypedSpeedDiffers(typed, divisor);
  if (differs.empty()) return {};
  const std::string why = DecimalDigits(typed).empty()
                              ? "is not a number"
                              : "does not fit the program's 16-bit speed word";
  return "COM" + std::to_string(com) + ": the speed typed, \"" + Printable(differs) + "\", " + why +
         ": the program set " + std::to_string(kClockBaud / divisor) +
         " bps; type the speed in bps up to 57600, or $FFFF for 115200";
}

machine::Machine::LineOpener PortWatch::Watch(int com, machine::Machine::LineOpener opener) {
  return [this, com, opener = std::move(opener)](std::string& why) {
    std::unique_ptr<machine::Line> line = opener(why);
    if (line) Opened(com, *line);
    return line;
  };
}

std::string PortWatch::WiredTo(const machine::Line& line) {
  const std::string slave = PtySlavePath(line);
  return slave.empty() ? line.Describe() : "pty " + slave;
}

void PortWatch::Opened(int com, const machine::Line& line) {
  std::string wired_to = WiredTo(line);
  std::lock_guard guard(lock_);
  if (com_ != 0) return;  // the first port opened is the program's
  com_ = com;
  wired_to_ = std::move(wired_to);
  call_ = LineStateOf(line);
}

int PortWatch::com() const {
  std::lock_guard guard(lock_);
  return com_;
}

// A new pseudo-terminal has a slave of its own, a new modem line a state.
void PortWatch::CalledAgain(const machine::Line& line) {
  std::string wired_to = WiredTo(line);
  std::shared_ptr<const LineState> call = LineStateOf(line);
  std::lock_guard guard(lock_);
  wired_to_ = std::move(wired_to);
  call_ = std::move(call);
}

bool PortWatch::HangUpCall() const {
  std::shared_ptr<const LineState> call;
  {
    std::lock_guard guard(lock_);
    call = call_;
  }
  return call && call->HangUp();
}

void PortWatch::SetTypedSpeed(std::string typed) {
  std::lock_guard guard(lock_);
  typed_speed_ = std::move(typed);
}

void PortWatch::WatchDownloads(std::function<bool(int com)> stopped) {
  std::lock_guard guard(lock_);
  downloads_stopped_ = std::move(stopped);
}

std::string PortWatch::SpeedNote(const machine::Machine& pc) const {
  int com = 0;
  std::string typed;
  {
    std::lock_guard guard(lock_);
    com = com_;
    typed = typed_speed_;
  }
  if (com == 0) return {};
  const std::uint16_t divisor = pc.Settings(com).divisor;
  const std::string note = TypedSpeedNote(com, typed, divisor);
  return note.empty() ? linux_side::SpeedNote(com, divisor) : note;
}

PortStatus PortWatch::Status(const machine::Machine& pc) const {
  PortStatus status;
  {
    std::lock_guard guard(lock_);
    status.com = com_;
    status.wired_to = wired_to_;
    status.typed_speed = typed_speed_;
    if (call_) status.call = call_->Get();
    if (downloads_stopped_ && status.com != 0)
      status.downloads_stopped = downloads_stopped_(status.com);
  }
  if (status.com == 0) return status;
  status.baud = pc.Settings(status.com).baud;
  status.typed_speed = TypedSpeedDiffers(status.typed_speed, pc.Settings(status.com).divisor);
  status.carrier = (pc.ModemStatus(status.com) & machine::modem::kDcd) != 0;
  return status;
}

}  // namespace linux_side

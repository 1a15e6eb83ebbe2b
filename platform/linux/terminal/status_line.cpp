#include "platform/linux/terminal/status_line.h"

#include <memory>
#include <string_view>
#include <utility>

#include "platform/linux/lines/lines.h"

namespace linux_side {
namespace {
constexpr std::string_view kSeparator = " | ";
constexpr std::string_view kQuitHint = "Esc quits";
constexpr std::string_view kCut = "...";

// wired_to in at most room characters, its end replaced by "..." if cut.
std::string Shortened(const std::string& wired_to, std::size_t room) {
  if (wired_to.size() <= room) return wired_to;
  if (room <= kCut.size()) return std::string(kCut.substr(0, room));
  return wired_to.substr(0, room - kCut.size()) + std::string(kCut);
}
}  // namespace

std::string StatusLineText(const PortStatus& status, int columns) {
  if (status.com == 0 || columns <= 0) return {};
  const std::string port = "COM" + std::to_string(status.com) + " ";
  std::string rest(kSeparator);
  rest += status.baud != 0 ? std::to_string(status.baud) + " bps" : "speed not set";
  rest += kSeparator;
  rest += status.carrier ? "online" : "NO CARRIER";
  rest += kSeparator;
  rest += kQuitHint;
  const auto width = static_cast<std::size_t>(columns);
  const std::size_t fixed = port.size() + rest.size();
  const std::string text =
      port + Shortened(status.wired_to, width > fixed ? width - fixed : 0) + rest;
  return text.substr(0, width);
}

machine::Machine::LineOpener PortWatch::Watch(int com, machine::Machine::LineOpener opener) {
  return [this, com, opener = std::move(opener)](std::string& why) {
    std::unique_ptr<machine::Line> line = opener(why);
    if (line) Opened(com, *line);
    return line;
  };
}

void PortWatch::Opened(int com, const machine::Line& line) {
  const std::string slave = PtySlavePath(line);
  std::lock_guard guard(lock_);
  if (com_ != 0) return;  // the first port opened is the program's
  com_ = com;
  wired_to_ = slave.empty() ? line.Describe() : "pty " + slave;
}

PortStatus PortWatch::Status(const machine::Machine& pc) const {
  PortStatus status;
  {
    std::lock_guard guard(lock_);
    status.com = com_;
    status.wired_to = wired_to_;
  }
  if (status.com == 0) return status;
  status.baud = pc.Settings(status.com).baud;
  status.carrier = (pc.ModemStatus(status.com) & machine::modem::kDcd) != 0;
  return status;
}

}  // namespace linux_side

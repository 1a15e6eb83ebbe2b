#include <string>

#include "platform/linux/lines/lines.h"

namespace linux_side {
namespace {

constexpr std::string_view kTelnetPrefix = "telnet:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kSshPrefix = "ssh:";
constexpr std::string_view kRloginPrefix = "rlogin:";
constexpr std::string_view kSshPort = "22";
constexpr std::string_view kRloginPort = "513";
constexpr std::string_view kExecPrefix = "exec:";
constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kPtyWord = "pty";
constexpr std::string_view kPtyPrefix = "pty:";
constexpr std::string_view kNoneWord = "none";
constexpr std::string_view kModemWord = "modem";
constexpr std::string_view kTelnetPort = "23";
constexpr unsigned long kLowestPort = 1, kHighestPort = 65535;
constexpr std::string_view kKindsText =
    "the kinds are telnet:HOST[:PORT], tcp:HOST:PORT, ssh:[USER@]HOST[:PORT], "
    "rlogin:[USER@]HOST[:PORT], pty[:LINK], exec:COMMAND, file:FILE, modem, none, or a device "
    "path";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "host", "host:port", "[v6 address]" or "[v6 address]:port". A bare
// address with several colons is an IPv6 address without a port.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (StartsWith(text, "[")) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? "" : std::string(rest.substr(1));
  } else if (text.find(':') != text.rfind(':')) {
    host = std::string(text);
    port.clear();
  } else {
    const auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    port = colon == std::string_view::npos ? "" : std::string(text.substr(colon + 1));
  }
  return !host.empty();
}

// A port written in digits must be one TCP has; a service name ("telnet")
// is left to the resolver.
bool PortInRange(const std::string& port, std::string& why) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return true;
  const bool in_range =
      port.size() <= 5 && std::stoul(port) >= kLowestPort && std::stoul(port) <= kHighestPort;
  if (!in_range) why = "port " + port + " is out of range (1 to 65535)";
  return in_range;
}

// "[user@]host[:port]" for the lines that log in: the user is what comes
// before the last "@" (host names have none), and a missing port is the
// kind's own.
bool SplitLogin(std::string_view text, std::string_view default_port, LineConfig& config) {
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    config.user = std::string(text.substr(0, at));
    if (config.user.empty()) return false;
    text = text.substr(at + 1);
  }
  if (!SplitHostPort(text, config.host, config.port)) return false;
  if (config.port.empty()) config.port = std::string(default_port);
  return true;
}

// "bogus:thing": a word of letters before a colon reads as a line kind, not
// as a file of that name (which "./bogus:thing" still names).
bool LooksLikeAKind(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (const char ch : text.substr(0, colon)) {
    if (!(ch >= 'a' && ch <= 'z') && !(ch >= 'A' && ch <= 'Z')) return false;
  }
  return true;
}

}  // namespace

std::optional<LineConfig> ParseLineConfig(std::string_view text, std::string& why) {
  LineConfig config;
  if (text == kNoneWord) {
    config.kind = LineKind::None;
  } else if (text == kModemWord) {
    config.kind = LineKind::Modem;
  } else if (text == kPtyWord || StartsWith(text, kPtyPrefix)) {
    config.kind = LineKind::Pty;
    if (text != kPtyWord) config.path = std::string(text.substr(kPtyPrefix.size()));
  } else if (StartsWith(text, kExecPrefix)) {
    config.kind = LineKind::Exec;
    config.command = std::string(text.substr(kExecPrefix.size()));
    if (config.command.empty()) {
      why = "exec: needs a command";
      return std::nullopt;
    }
  } else if (StartsWith(text, kFilePrefix)) {
    config.kind = LineKind::File;
    config.path = std::string(text.substr(kFilePrefix.size()));
    if (config.path.empty()) {
      why = "file: needs a file";
      return std::nullopt;
    }
  } else if (StartsWith(text, kTelnetPrefix)) {
    config.kind = LineKind::Telnet;
    if (!SplitHostPort(text.substr(kTelnetPrefix.size()), config.host, config.port)) {
      why = "telnet: needs HOST or HOST:PORT";
      return std::nullopt;
    }
    if (config.port.empty()) config.port = std::string(kTelnetPort);
    if (!PortInRange(config.port, why)) return std::nullopt;
  } else if (StartsWith(text, kTcpPrefix)) {
    config.kind = LineKind::Tcp;
    if (!SplitHostPort(text.substr(kTcpPrefix.size()), config.host, config.port) ||
        config.port.empty()) {
      why = "tcp: needs HOST:PORT";
      return std::nullopt;
    }
    if (!PortInRange(config.port, why)) return std::nullopt;
  } else if (StartsWith(text, kSshPrefix) || StartsWith(text, kRloginPrefix)) {
    const bool ssh = StartsWith(text, kSshPrefix);
    config.kind = ssh ? LineKind::Ssh : LineKind::Rlogin;
    const std::string_view prefix = ssh ? kSshPrefix : kRloginPrefix;
    if (!SplitLogin(text.substr(prefix.size()), ssh ? kSshPort : kRloginPort, config)) {
      why = std::string(prefix) + " needs [USER@]HOST or [USER@]HOST:PORT";
      return std::nullopt;
    }
    if (!PortInRange(config.port, why)) return std::nullopt;
  } else if (LooksLikeAKind(text)) {
    const std::string_view kind = text.substr(0, text.find(':'));
    why = "no line kind \"" + std::string(kind) + "\" exists (" + std::string(kKindsText) + "; ./" +
          std::string(text) + " names a file)";
    return std::nullopt;
  } else if (!text.empty()) {
    config.kind = LineKind::Device;
    config.path = std::string(text);
  } else {
    why = "no line given";
    return std::nullopt;
  }
  return config;
}

}  // namespace linux_side

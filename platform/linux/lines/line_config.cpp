#include <string>

#include "platform/linux/lines/lines.h"

namespace linux_side {
namespace {

constexpr std::string_view kTelnetPrefix = "telnet:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kExecPrefix = "exec:";
constexpr std::string_view kPtyWord = "pty";
constexpr std::string_view kPtyPrefix = "pty:";
constexpr std::string_view kNoneWord = "none";
constexpr std::string_view kTelnetPort = "23";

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

}  // namespace

std::optional<LineConfig> ParseLineConfig(std::string_view text, std::string& why) {
  LineConfig config;
  if (text == kNoneWord) {
    config.kind = LineKind::None;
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
  } else if (StartsWith(text, kTelnetPrefix)) {
    config.kind = LineKind::Telnet;
    if (!SplitHostPort(text.substr(kTelnetPrefix.size()), config.host, config.port)) {
      why = "telnet: needs HOST or HOST:PORT";
      return std::nullopt;
    }
    if (config.port.empty()) config.port = std::string(kTelnetPort);
  } else if (StartsWith(text, kTcpPrefix)) {
    config.kind = LineKind::Tcp;
    if (!SplitHostPort(text.substr(kTcpPrefix.size()), config.host, config.port) ||
        config.port.empty()) {
      why = "tcp: needs HOST:PORT";
      return std::nullopt;
    }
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

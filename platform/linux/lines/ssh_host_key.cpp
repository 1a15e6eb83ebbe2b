/*
 * Decides without any I/O: the caller brings what the known hosts file says, JudgeHostKey turns it
 * into a step, and when that is Ask, ReadHostKeyAnswer interprets what the user typed.
 */
#include "platform/linux/lines/ssh_host_key.h"

#include <algorithm>
#include <cctype>

namespace linux_side {
namespace {

constexpr int kStandardSshPort = 22;

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

HostKeyStep JudgeHostKey(KnownKey known, bool accept_new, bool can_ask) {
  switch (known) {
    case KnownKey::Same:
      return HostKeyStep::Go;
    case KnownKey::Unknown:
      // Tested before can_ask: with both set, the key is remembered and nobody is asked.
      if (accept_new) return HostKeyStep::Remember;
      return can_ask ? HostKeyStep::Ask : HostKeyStep::RefuseUnknown;
    case KnownKey::Changed:
      return HostKeyStep::RefuseChanged;
    case KnownKey::Unreadable:
      break;
  }
  return HostKeyStep::RefuseUnreadable;
}

HostKeyAnswer ReadHostKeyAnswer(const std::string& text) {
  std::string word = Trimmed(text);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Whole words only: " YES\n" has become "yes" here, while "y" or an empty answer stays Unclear.
  if (word == "yes") return HostKeyAnswer::Yes;
  if (word == "once") return HostKeyAnswer::Once;
  if (word == "no") return HostKeyAnswer::No;
  return HostKeyAnswer::Unclear;
}

std::string KnownHostsName(const std::string& host, int port) {
  if (port == kStandardSshPort) return host;
  // Port 2222 gives "[host]:2222"; SshCaller passes 0 for a port that is not a number.
  return "[" + host + "]:" + std::to_string(port);
}

}  // namespace linux_side

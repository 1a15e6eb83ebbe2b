#include "platform/linux/lines/phonebook.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/text_file.h"

namespace linux_side {
namespace {

constexpr std::string_view kTelnetScheme = "telnet://";
constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kSshScheme = "ssh://";
constexpr std::string_view kSshPort = "22";
constexpr std::string_view kRloginScheme = "rlogin://";
constexpr std::string_view kRloginPort = "513";
constexpr std::string_view kTelnetPort = "23";
constexpr unsigned long kHighestPort = 65535;
constexpr std::string_view kPhonebookName = "/zq5term/phonebook";
// A binary file read as a directory would warn once a line: a few do.
constexpr std::size_t kWarningLimit = 10;

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool PortIsValid(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port) {
    if (!IsDigit(c)) return false;
  }
  const unsigned long value = std::stoul(std::string(port));
  return value >= 1 && value <= kHighestPort;
}

// Letters, digits, dots, dashes and underscores: what a host name or an
// IPv4 address is made of. Nothing that a resolver or a shell would read
// as more than a name.
bool HostIsValid(std::string_view host) {
  if (host.empty() || host.front() == '-' || host.front() == '.') return false;
  for (const char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  }
  return true;
}

bool IsTelephoneNumber(std::string_view host) {
  std::size_t dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!IsDigit(c)) {
      return false;
    }
  }
  return dots < 3;  // a dotted quad is an address
}

// An SSH or RLogin user before an "@": letters, digits and . _ - only, as login
// names are.
bool TakeUser(std::string_view& text, DialTarget& target, std::string& why) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return true;
  target.user = std::string(text.substr(0, at));
  text.remove_prefix(at + 1);
  const bool valid =
      !target.user.empty() && std::all_of(target.user.begin(), target.user.end(), [](char c) {
        return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
               c == '_' || c == '-';
      });
  if (!valid) why = "a user name is letters, digits, . _ and -";
  return valid;
}

bool SplitHostPort(std::string_view text, DialTarget& target, std::string& why) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      why = "an IPv6 address needs its closing ]";
      return false;
    }
    target.host = std::string(text.substr(1, close - 1));
    text.remove_prefix(close + 1);
    if (target.host.empty() ||
        target.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      why = "not an IPv6 address";
      return false;
    }
    if (!text.empty() && text.front() != ':') {
      why = "after ] comes :PORT";
      return false;
    }
    if (!text.empty()) target.port = std::string(text.substr(1));
    return true;
  }
  const auto colon = text.find(':');
  target.host = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) target.port = std::string(text.substr(colon + 1));
  if (!HostIsValid(target.host)) {
    why = "not a host name";
    return false;
  }
  if (IsTelephoneNumber(target.host)) {
    why = "a number that the directory does not have";
    return false;
  }
  return true;
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// The digits of a telephone number ("(555) 123-4567"); empty for a name.
std::string DigitsOfNumber(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (IsDigit(c)) {
      digits += c;
    } else if (c != '-' && c != ' ' && c != '(' && c != ')' && c != '.' && c != '+') {
      return {};
    }
  }
  return digits;
}

}  // namespace

std::optional<DialTarget> ParseDialAddress(std::string_view text, std::string& why) {
  DialTarget target;
  text = Trimmed(text);
  bool port_needed = false;
  if (Lowered(text.substr(0, kTelnetScheme.size())) == kTelnetScheme) {
    text.remove_prefix(kTelnetScheme.size());
  } else if (Lowered(text.substr(0, kTcpScheme.size())) == kTcpScheme) {
    text.remove_prefix(kTcpScheme.size());
    target.telnet = false;
    port_needed = true;
  } else if (Lowered(text.substr(0, kSshScheme.size())) == kSshScheme) {
    text.remove_prefix(kSshScheme.size());
    target.telnet = false;
    target.ssh = true;
    if (!TakeUser(text, target, why)) return std::nullopt;
  } else if (Lowered(text.substr(0, kRloginScheme.size())) == kRloginScheme) {
    text.remove_prefix(kRloginScheme.size());
    target.telnet = false;
    target.rlogin = true;
    if (!TakeUser(text, target, why)) return std::nullopt;
  }
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!SplitHostPort(text, target, why)) return std::nullopt;
  if (target.port.empty() && target.ssh) target.port = std::string(kSshPort);
  if (target.port.empty() && target.rlogin) target.port = std::string(kRloginPort);
  if (target.port.empty()) {
    if (port_needed) {
      why = "tcp:// needs HOST:PORT";
      return std::nullopt;
    }
    target.port = std::string(kTelnetPort);
  }
  if (!PortIsValid(target.port)) {
    why = "port " + target.port + " is not 1 to 65535";
    return std::nullopt;
  }
  return target;
}

bool NamesEntry(std::string_view dialled, std::string_view name) {
  const std::string dialled_digits = DigitsOfNumber(dialled);
  const std::string name_digits = DigitsOfNumber(name);
  if (!dialled_digits.empty() && !name_digits.empty()) return dialled_digits == name_digits;
  return Lowered(dialled) == Lowered(name);
}

std::vector<PhonebookEntry> ParsePhonebook(std::string_view text, const std::string& path,
                                           std::vector<std::string>& warnings) {
  std::vector<PhonebookEntry> entries;
  std::size_t number = 0;
  std::size_t bad = 0;
  auto warn = [&](const std::string& why) {
    if (++bad <= kWarningLimit) {
      warnings.push_back(path + ":" + std::to_string(number) + ": " + why + "; line skipped");
    }
  };
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = Trimmed(line);
    if (line.empty()) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      warn("not NAME = ADDRESS");
      continue;
    }
    PhonebookEntry entry{std::string(Trimmed(line.substr(0, equals))),
                         std::string(Trimmed(line.substr(equals + 1)))};
    std::string why;
    if (entry.name.empty() || entry.name.find_first_of(" \t") != std::string::npos) {
      warn("the name is empty or has spaces in it");
    } else if (!ParseDialAddress(entry.address, why)) {
      warn(posix::QuotedLine(entry.address) + ": " + why);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  if (bad > kWarningLimit)
    warnings.push_back(path + ": " + std::to_string(bad - kWarningLimit) + " more bad lines");
  return entries;
}

std::string Phonebook::DefaultPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config + std::string(kPhonebookName);
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config" + std::string(kPhonebookName);
}

std::optional<std::string> Phonebook::Find(std::string_view dialled) {
  ReloadIfChanged();
  for (const PhonebookEntry& entry : entries_) {
    if (NamesEntry(dialled, entry.name)) return entry.address;
  }
  return std::nullopt;
}

void Phonebook::ReloadIfChanged() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    entries_.clear();  // no directory is an empty one
    loaded_ = false;
    warnings_said_.clear();
    return;
  }
  if (loaded_ && info.st_mtim.tv_sec == modified_.tv_sec &&
      info.st_mtim.tv_nsec == modified_.tv_nsec)
    return;
  loaded_ = true;
  modified_ = info.st_mtim;
  entries_.clear();
  std::string text, why;
  if (posix::ReadTextFile(path_, text, why) != posix::TextFileRead::kRead) {
    if (why.empty()) return;  // gone since the look: no directory
    std::fprintf(stderr, "zq5-term: %s: %s; no dialling directory\n", path_.c_str(), why.c_str());
    warnings_said_ = "phonebook: " + why;
    return;
  }
  std::vector<std::string> warnings;
  entries_ = ParsePhonebook(text, path_, warnings);
  Warn(warnings);
}

// On standard error, which the display shows once it gives the screen
// back, and in a few words for the status line meanwhile.
void Phonebook::Warn(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings)
    std::fprintf(stderr, "zq5-term: %s\n", warning.c_str());
  warnings_said_.clear();
  if (warnings.empty()) return;
  const std::string& first = warnings.front();
  // "PATH:LINE: why": the line's number after the path.
  const std::size_t number_at = first.find(':', path_.size()) + 1;
  const std::string line = first.substr(number_at, first.find(':', number_at) - number_at);
  warnings_said_ = "phonebook line " + line + (warnings.size() == 1 ? "" : " and more") + " bad";
}

}  // namespace linux_side

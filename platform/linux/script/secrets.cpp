/*
 * Looks up a named value in a small text of name = value lines, and masks such values in text that
 * is shown later. ReadSecret opens the path once and does its checks and its read on that one
 * descriptor; FindSecret gets the text only when both have passed. The zq5.secret call adds a
 * found value to the Redactor before the script receives it, so whatever goes through Redact from
 * then on has it masked.
 */
#include "platform/linux/script/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/fd.h"

namespace linux_side {
namespace {

constexpr std::size_t kMaxSecretsFileBytes = 64 * 1024;  // a few names, never a dump
constexpr std::string_view kBlanks = " \t\r";
constexpr char kComment = '#';
constexpr char kEquals = '=';
// Anyone but the owner may do anything with it: as ssh does with a key,
// the file is refused rather than trusted.
constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// The result is a view into the caller's text. With \r among the blanks, lines that end in \r\n
// read the same as those that end in \n.
std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Why the open file may not be used; empty when it may.
std::string Refusal(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  if (st.st_uid != ::geteuid()) return path + ": not the caller's own file";
  if ((st.st_mode & kOthersBits) != 0)
    return path + ": others than its owner may use it; chmod 600 it";
  if (static_cast<std::size_t>(st.st_size) > kMaxSecretsFileBytes) return path + ": too large";
  return {};
}

bool ReadAll(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked again here because the file can grow after fstat. The test follows the append, so
    // text may pass the limit by up to one buffer before the read fails.
    if (text.size() > kMaxSecretsFileBytes) return false;
  }
}

}  // namespace

std::optional<std::string> FindSecret(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline gives npos, which min turns into the text's size; start then
    // lands past the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == kComment) continue;
    const std::size_t equals = line.find(kEquals);
    if (equals == std::string_view::npos) continue;
    // The first = splits the line, so "pin = a=b" gives "a=b". The first line with the name wins,
    // and "pin =" gives an empty value, not nullopt.
    if (Trim(line.substr(0, equals)) == name) return std::string(Trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> ReadSecret(const std::string& path, std::string_view name,
                                      std::string& why) {
  if (path.empty()) {
    why = "no secrets file (neither XDG_CONFIG_HOME nor HOME is set)";
    return std::nullopt;
  }
  // Not through a symbolic link: the check is of the file that is read.
  posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  why = Refusal(file.get(), path);
  if (!why.empty()) return std::nullopt;
  std::string text;
  if (!ReadAll(file.get(), text)) {
    why = path + ": cannot be read";
    return std::nullopt;
  }
  auto value = FindSecret(text, name);
  if (!value) why = path + ": no secret named " + std::string(name);
  return value;
}

void Redactor::Add(std::string value) {
  // An empty value would match at every position, and Redact would never end.
  if (value.empty() || std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.push_back(std::move(value));
  // Longest first: with "abc" and "abcdef" both held, masking "abc" first would leave "def"
  // readable.
  std::sort(values_.begin(), values_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::Redact(std::string text) const {
  for (const std::string& value : values_) {
    // The search resumes after the mask just written, so a value that occurs inside the mask
    // cannot loop forever.
    for (std::size_t at = text.find(value); at != std::string::npos;
         at = text.find(value, at + kMask.size())) {
      text.replace(at, value.size(), kMask);
    }
  }
  return text;
}

}  // namespace linux_side

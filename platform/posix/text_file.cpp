#include "platform/posix/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/posix/fd.h"

namespace posix {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint8_t kFirstPrintable = 0x20, kDelete = 0x7F;
// UTF-8: the lead bytes of two, three and four byte sequences, the
// continuation bytes, and the C1 controls U+0080 to U+009F (lead 0xC2).
constexpr std::uint8_t kLead2 = 0xC2, kLead3 = 0xE0, kLead4 = 0xF0, kLeadEnd = 0xF5;
constexpr std::uint8_t kContinuationMask = 0xC0, kContinuation = 0x80;
constexpr std::uint8_t kLastC1 = 0x9F;
constexpr std::string_view kCut = "...";

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory, not a file";
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

std::string TooLarge(std::size_t limit) {
  return "larger than " + std::to_string(limit / 1024) + " KiB; not a text file of settings";
}

// The length of the UTF-8 sequence at text[at] that is shown as it is; 0
// for a byte that is written as \xNN.
std::size_t ShownSequence(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (lead < kFirstPrintable || lead == kDelete) return 0;
  if (lead < kContinuation) return 1;
  std::size_t length = 0;
  if (lead >= kLead2 && lead < kLead3) length = 2;
  if (lead >= kLead3 && lead < kLead4) length = 3;
  if (lead >= kLead4 && lead < kLeadEnd) length = 4;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<std::uint8_t>(text[at + i]) & kContinuationMask) != kContinuation) return 0;
  }
  if (lead == kLead2 && static_cast<std::uint8_t>(text[at + 1]) <= kLastC1) return 0;
  return length;
}

}  // namespace

TextFileRead ReadTextFile(const std::string& path, std::string& text, std::string& why,
                          std::size_t limit) {
  // Without O_NONBLOCK a FIFO's open would wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return TextFileRead::kMissing;
    why = std::strerror(errno);
    return TextFileRead::kRefused;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    why = std::strerror(errno);
    return TextFileRead::kRefused;
  }
  if (!S_ISREG(info.st_mode)) {
    why = KindOf(info.st_mode);
    return TextFileRead::kRefused;
  }
  text.clear();
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = std::strerror(errno);
      return TextFileRead::kRefused;
    }
    if (got == 0) return TextFileRead::kRead;
    // A file that grows as it is read is held to the limit all the same.
    if (text.size() + static_cast<std::size_t>(got) > limit) {
      why = TooLarge(limit);
      return TextFileRead::kRefused;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string ShownLine(std::string_view text, std::size_t limit) {
  std::string shown;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++characters) {
    if (characters == limit) return shown + std::string(kCut);
    const std::size_t length = ShownSequence(text, at);
    if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<std::uint8_t>(text[at]));
      shown += escaped;
      ++at;
      continue;
    }
    shown.append(text.substr(at, length));
    at += length;
  }
  return shown;
}

std::string QuotedLine(std::string_view text) {
  std::string quoted(1, '"');
  quoted += ShownLine(text);
  quoted += '"';
  return quoted;
}

}  // namespace posix

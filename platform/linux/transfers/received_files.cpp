/*
 * Makes a uniquely named directory for incoming files and later renames what it holds into the
 * parent directory under cleaned names. Make records both paths that MoveOut works with, so it has
 * to come first.
 */
#include "platform/linux/transfers/received_files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace linux_side {
namespace {

constexpr std::uint8_t kFirstPrintable = 0x20, kDelete = 0x7F;
constexpr char kSeparator = '/', kReplacement = '_';
constexpr const char* kPrivateName = "/.zq5-receiving-XXXXXX";
// How many "name.N" are tried before a file is left where it is.
constexpr int kSuffixLimit = 1000;

struct Arrived {
  std::string name;
  std::filesystem::file_time_type time;
  std::uint64_t bytes = 0;
};

// The regular files of the private directory, oldest first.
std::vector<Arrived> Arrivals(const std::string& path) {
  std::vector<Arrived> files;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    std::error_code entry_error;
    if (!entry.is_regular_file(entry_error)) continue;
    files.push_back({entry.path().filename().string(), entry.last_write_time(entry_error),
                     entry.file_size(entry_error)});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const Arrived& a, const Arrived& b) { return a.time < b.time; });
  return files;
}

// Moves from to directory/name, or the first free name.N; the name it got,
// or empty and errno.
std::string MoveToFreeName(const std::string& from, const std::string& directory,
                           const std::string& name) {
  // The -1 stands for the plain name: "a.zip" is tried first, then "a.zip.0" up to "a.zip.999".
  for (int suffix = -1; suffix < kSuffixLimit; ++suffix) {
    const std::string candidate = suffix < 0 ? name : name + "." + std::to_string(suffix);
    const std::string to = directory + kSeparator + candidate;
    // The kernel checks and renames in one step, so a file that appears meanwhile is not replaced.
    // Any failure but a taken name ends the search with errno kept for the caller.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return candidate;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

}  // namespace

bool AllowedInFileName(char byte) {
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for negative values and
  // refused.
  const auto code = static_cast<std::uint8_t>(byte);
  return code >= kFirstPrintable && code != kDelete && byte != kSeparator;
}

std::string SafeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::string(1, kReplacement);
  std::string safe(name);
  std::replace_if(
      safe.begin(), safe.end(), [](char byte) { return !AllowedInFileName(byte); }, kReplacement);
  return safe;
}

bool PlainFileName(std::string_view name) { return SafeFileName(name) == name; }

bool ReceivingDirectory::Make(const std::string& directory, std::string& why) {
  directory_ = directory;
  std::string name = directory + kPrivateName;
  path_ = name;
  // Fills in the X's within name itself; path_ keeps the unfilled template if this fails.
  if (::mkdtemp(name.data()) == nullptr) {
    why = directory + ": " + std::strerror(errno);
    return false;
  }
  path_ = name;
  return true;
}

std::vector<ReceivedFile> ReceivingDirectory::MoveOut(std::string& why) {
  std::vector<ReceivedFile> moved;
  for (const Arrived& file : Arrivals(path_)) {
    const std::string safe = SafeFileName(file.name);
    // The source keeps its name as found on disk; only the target's is cleaned.
    const std::string name = MoveToFreeName(path_ + kSeparator + file.name, directory_, safe);
    if (name.empty()) {
      why = path_ + ": " + std::strerror(errno) + "; what came is left there";
      // One failure does not hold back the remaining files; why keeps the last reason.
      continue;
    }
    moved.push_back({name, PlainFileName(file.name) ? std::string() : file.name, file.bytes});
  }
  // The caller must pass why in empty, or the directory stays even when every move worked.
  if (why.empty()) ::rmdir(path_.c_str());
  return moved;
}

}  // namespace linux_side

// The current directory: where names are looked up, whatever their case.
#include "platform/dos/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/dos/dos.h"

namespace dos {
namespace {

std::string& Directory() {
  static std::string directory;
  return directory;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string HostPath(std::string_view entry) {
  const std::string& directory = Directory();
  if (directory.empty()) return std::string(entry);
  return directory + "/" + std::string(entry);
}

std::vector<std::string>& Missing() {
  static std::vector<std::string> missing;
  return missing;
}

}  // namespace

void SetCurrentDirectory(std::string path) {
  Directory() = std::move(path);
  Missing().clear();
}
const std::string& CurrentDirectory() { return Directory(); }

const std::vector<std::string>& MissingNames() { return Missing(); }

namespace detail {

std::uint16_t DosErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return error::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return error::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return error::kTooManyOpenFiles;
    case EBADF:
      return error::kInvalidHandle;
    case ENOMEM:
    case E2BIG:
      return error::kNotEnoughMemory;
    case ENOEXEC:
      return error::kBadFormat;
    default:  // EACCES, EPERM, EROFS, EISDIR, ETXTBSY, EIO and the rest
      return error::kAccessDenied;
  }
}

std::uint16_t CheckName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return error::kFileNotFound;
  if (name.find_first_of("/\\:") != std::string_view::npos) return error::kPathNotFound;
  return error::kNone;
}

void NoteMissing(std::string_view name) {
  std::vector<std::string>& missing = Missing();
  if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.emplace_back(name);
}

std::optional<std::string> FindInCurrentDirectory(std::string_view name) {
  struct stat st {};
  const std::string exact = HostPath(name);
  if (lstat(exact.c_str(), &st) == 0) return exact;
  const std::string& directory = Directory();
  DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view candidate(entry->d_name);
    if (SameNameIgnoringCase(candidate, name) && (!found || candidate < *found)) {
      found = std::string(candidate);
    }
  }
  closedir(dir);
  if (!found) return std::nullopt;
  return HostPath(*found);
}

}  // namespace detail
}  // namespace dos

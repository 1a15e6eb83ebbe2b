#include "platform/posix/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace posix {

namespace {

constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as a new file is
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;  // never set-user-ID
constexpr int kMostLinkHops = 40;                                // as the kernel allows
// mkstemp replaces the six X with letters and digits.
constexpr std::string_view kTemporarySuffix = "XXXXXX";
constexpr char kHiddenMark = '.';
// A replacement writes at most a few megabytes and renames at once; a
// temporary file unchanged for this long belongs to a run that was killed.
constexpr std::time_t kStaleAfterSeconds = 10 * 60;

std::string Reason(std::string_view what, std::string_view path, int error) {
  return std::string(what) + " " + std::string(path) + ": " + std::strerror(error);
}

// The file a path names once its symbolic links are followed, so that a
// link keeps pointing at the file that is replaced. A link that points
// nowhere gives the path it points at, which is then created.
std::optional<std::string> FollowLinks(std::string path, std::string& why) {
  for (int hop = 0; hop < kMostLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      why = Reason("cannot follow the link", path, errno);
      return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path next(target);
    path =
        next.is_absolute() ? target : (std::filesystem::path(path).parent_path() / next).string();
  }
  why = "cannot follow the link " + path + ": too many levels of symbolic links";
  return std::nullopt;
}

// The permission bits the new file gets: those of the file it replaces, as
// cp keeps them; a new file gets the usual 0666 less the umask. A file the
// user may not write is refused, as cp refuses it, and so is one with no
// write bit at all even for root, as DOS refuses a read-only file.
std::optional<mode_t> ModeForReplacing(const std::string& path, std::string& why) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      why = Reason("cannot write", path, errno);
      return std::nullopt;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return kNewFileMode & ~mask;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "cannot write " + path + ": not a regular file";
    return std::nullopt;
  }
  if ((info.st_mode & kWriteBits) == 0 || ::access(path.c_str(), W_OK) != 0) {
    why = Reason("cannot write", path, EACCES);
    return std::nullopt;
  }
  return info.st_mode & kPermissionBits;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Removes what earlier runs left of their temporary files for this target
// in its directory. Nothing here is worth a message: a file that cannot be
// looked at or removed is left, and the replacement goes on.
void RemoveStaleTemporaries(const std::filesystem::path& directory, std::string_view target) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryName(entry->d_name, target)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool ours = S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
    if (ours && now - info.st_mtime >= kStaleAfterSeconds)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Writes the temporary file and renames it over path; false with why set,
// and the temporary file gone, when anything fails.
bool WriteAndRename(const std::string& path, const std::string& temporary, int fd, mode_t mode,
                    std::span<const std::uint8_t> bytes, std::optional<std::time_t> stamp,
                    std::string& why) {
  int error = 0;
  bool ok = ::fchmod(fd, mode) == 0 || (error = errno, false);
  ok = ok && WriteAll(fd, bytes, error);
  ok = ok && (::fsync(fd) == 0 || (error = errno, false));
  if (::close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && stamp) {
    const struct utimbuf times = {*stamp, *stamp};
    ok = ::utime(temporary.c_str(), &times) == 0 || (error = errno, false);
  }
  ok = ok && (::rename(temporary.c_str(), path.c_str()) == 0 || (error = errno, false));
  if (!ok) {
    why = Reason("cannot write", path, error);
    ::unlink(temporary.c_str());
  }
  return ok;
}

}  // namespace

bool IsTemporaryName(std::string_view name, std::string_view target) {
  const std::size_t stem = 1 + target.size() + 1;
  if (name.size() != stem + kTemporarySuffix.size() || name[0] != kHiddenMark ||
      name.substr(1, target.size()) != target || name[stem - 1] != kHiddenMark)
    return false;
  const std::string_view suffix = name.substr(stem);
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool ReplaceFile(const std::string& given, std::span<const std::uint8_t> bytes,
                 std::optional<std::time_t> stamp, std::string& why) {
  const std::optional<std::string> path = FollowLinks(given, why);
  if (!path) return false;
  const std::optional<mode_t> mode = ModeForReplacing(*path, why);
  if (!mode) return false;
  const std::filesystem::path where(*path);
  const std::string name = where.filename().string();
  RemoveStaleTemporaries(where.parent_path(), name);
  std::string temporary =
      (where.parent_path() / (kHiddenMark + name + kHiddenMark + std::string(kTemporarySuffix)))
          .string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    why = Reason("cannot create a file beside", *path, errno);
    return false;
  }
  return WriteAndRename(*path, temporary, fd, *mode, bytes, stamp, why);
}

}  // namespace posix

#include "transfer/received_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pictures/lbr_format.h"
#include "transfer/xmodem.h"

namespace transfer {

namespace {

constexpr mode_t kDefaultMode = 0666;  // narrowed by the umask, as a new file is
constexpr mode_t kPermissionBits = 07777;
constexpr char kDriveSeparator = ':';

bool OnlyPadding(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t b) { return b == xmodem::kPadByte; });
}

// The end of the directory or of the furthest active member, in whole
// sectors: a member fills its sectors, the unused end of the last one
// included, so this is the length of the library as it was written.
std::size_t LibraryEnd(std::span<const std::uint8_t> file,
                       const std::vector<lbr::EntryInfo>& entries) {
  std::size_t sectors = lbr::ReadWord(&file[lbr::entry::kLength]);
  for (const lbr::EntryInfo& info : entries) {
    if (info.status == lbr::status::kActive)
      sectors = std::max(sectors, std::size_t{info.index} + info.length);
  }
  return sectors * lbr::kSectorBytes;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return kDefaultMode & ~mask;
}

std::string Failure(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

bool IsPictureLibrary(std::span<const std::uint8_t> file) {
  const auto entries = lbr::ReadDirectory(file);
  if (!entries) return false;
  // A member that lies past the end is a library cut short, which would
  // replace a good one with one whose pictures cannot be read.
  return std::all_of(entries->begin(), entries->end(), [file](const lbr::EntryInfo& info) {
    return info.status != lbr::status::kActive || lbr::MemberBytes(file, info).has_value();
  });
}

std::size_t KeptLength(std::span<const std::uint8_t> received, std::size_t last_block_bytes) {
  if (const auto entries = lbr::ReadDirectory(received)) {
    const std::size_t end = LibraryEnd(received, *entries);
    if (end <= received.size() && OnlyPadding(received.subspan(end))) return end;
    return received.size();
  }
  // The first sector of the last block always holds data: a sender sends
  // no block for nothing.
  std::size_t kept = received.size();
  const std::size_t block_start = received.size() - std::min(last_block_bytes, received.size());
  while (kept >= block_start + 2 * lbr::kSectorBytes &&
         OnlyPadding(received.subspan(kept - lbr::kSectorBytes, lbr::kSectorBytes)))
    kept -= lbr::kSectorBytes;
  return kept;
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return name.find(kDriveSeparator) == std::string_view::npos;
}

std::string ResolveInCurrentDirectory(std::string_view name) {
  std::string wanted(name);
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return wanted;
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, wanted.c_str()) == 0) {
      found = wanted;  // an exact match wins over a match in another case
      break;
    }
    if (found.empty() && ::strcasecmp(entry->d_name, wanted.c_str()) == 0) found = entry->d_name;
  }
  ::closedir(dir);
  return found.empty() ? wanted : found;
}

bool ReplaceFile(const std::string& name, std::span<const std::uint8_t> bytes, std::string& why) {
  std::string temp_name = "." + name + ".XXXXXX";
  const int fd = ::mkstemp(temp_name.data());
  if (fd < 0) {
    why = Failure("cannot create a temporary file", errno);
    return false;
  }
  struct stat old {};
  const mode_t mode =
      ::stat(name.c_str(), &old) == 0 ? (old.st_mode & kPermissionBits) : NewFileMode();
  std::span<const std::uint8_t> left = bytes;
  int error = 0;
  while (!left.empty() && error == 0) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? errno : EIO;
    else
      left = left.subspan(static_cast<std::size_t>(n));
  }
  if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp_name.c_str(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp_name.c_str());
    why = Failure(("cannot write " + name).c_str(), error);
    return false;
  }
  return true;
}

}  // namespace transfer

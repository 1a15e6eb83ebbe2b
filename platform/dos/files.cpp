// DOS file access on the Linux file system: names in the current directory
// found whatever their case, DOS handles from 5 up, DOS error codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "platform/dos/directory.h"
#include "platform/dos/dos.h"

namespace dos {
namespace {

using detail::CheckName;
using detail::DosErrorFromErrno;
using detail::FindInCurrentDirectory;

// Handles 0 to 4 are DOS's standard devices, so files start at 5; twenty
// handles in all is DOS's usual FILES= limit.
constexpr FileHandle kFirstFileHandle = 5;
constexpr std::size_t kHandleCount = 20;
constexpr int kNoFile = -1;
// A single read moves at most what a 16-bit count can say.
constexpr std::size_t kMaxReadBytes = 0xFFFF;

constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

// The DOS stamp's fields.
constexpr int kDosEpochYear = 1980;
constexpr int kLastDosYear = kDosEpochYear + 127;
constexpr int kTmEpochYear = 1900;
constexpr int kYearShift = 9, kMonthShift = 5, kHourShift = 11, kMinuteShift = 5;
constexpr int kSecondsPerTick = 2;
constexpr int kFirstDay = 1, kFirstMonth = 1;

struct FileTable {
  std::array<int, kHandleCount> fds;
  FileTable() { fds.fill(kNoFile); }
};
FileTable& Files() {
  static FileTable table;
  return table;
}

int OpenFlags(std::uint8_t mode) {
  const int access = mode == open_mode::kRead    ? O_RDONLY
                     : mode == open_mode::kWrite ? O_WRONLY
                                                 : O_RDWR;
  return access | O_CLOEXEC | O_NOCTTY;
}

// DOS checks the read-only attribute itself, so root is refused too.
std::uint16_t CheckOpenable(const struct stat& st, std::uint8_t mode) {
  if (!S_ISREG(st.st_mode)) return error::kAccessDenied;
  if (mode != open_mode::kRead && (st.st_mode & kAnyWriteBit) == 0) return error::kAccessDenied;
  return error::kNone;
}

std::optional<std::size_t> FreeSlot() {
  auto& fds = Files().fds;
  for (std::size_t slot = kFirstFileHandle; slot < fds.size(); ++slot) {
    if (fds[slot] == kNoFile) return slot;
  }
  return std::nullopt;
}

// The Linux descriptor of an open handle, or kNoFile.
int DescriptorOf(FileHandle handle) {
  if (handle < kFirstFileHandle || handle >= kHandleCount) return kNoFile;
  return Files().fds[handle];
}

std::uint16_t PackDate(const std::tm& local) {
  const int year = local.tm_year + kTmEpochYear;
  if (year < kDosEpochYear) return (kFirstMonth << kMonthShift) | kFirstDay;
  const int dos_year = std::min(year, kLastDosYear) - kDosEpochYear;
  return static_cast<std::uint16_t>((dos_year << kYearShift) | ((local.tm_mon + 1) << kMonthShift) |
                                    local.tm_mday);
}

std::uint16_t PackTime(const std::tm& local) {
  // A leap second would not fit the five bits of the seconds field.
  const int seconds = std::min(local.tm_sec, 59);
  return static_cast<std::uint16_t>((local.tm_hour << kHourShift) | (local.tm_min << kMinuteShift) |
                                    (seconds / kSecondsPerTick));
}

}  // namespace

std::uint16_t OpenFile(std::string_view name, std::uint8_t mode, FileHandle& handle) {
  if (mode > open_mode::kReadWrite) return error::kInvalidAccess;
  if (const std::uint16_t bad = CheckName(name)) return bad;
  const std::optional<std::string> host_name = FindInCurrentDirectory(name);
  if (!host_name) {
    detail::NoteMissing(name);
    return error::kFileNotFound;
  }
  struct stat st {};
  if (stat(host_name->c_str(), &st) != 0) return DosErrorFromErrno(errno);
  if (const std::uint16_t refused = CheckOpenable(st, mode)) return refused;
  const std::optional<std::size_t> slot = FreeSlot();
  if (!slot) return error::kTooManyOpenFiles;
  const int fd = open(host_name->c_str(), OpenFlags(mode));
  if (fd < 0) return DosErrorFromErrno(errno);
  // The file may have been replaced between the check and the open.
  if (fstat(fd, &st) != 0 || CheckOpenable(st, mode) != error::kNone) {
    close(fd);
    return error::kAccessDenied;
  }
  Files().fds[*slot] = fd;
  handle = static_cast<FileHandle>(*slot);
  return error::kNone;
}

std::uint16_t ReadFile(FileHandle handle, std::span<std::uint8_t> buffer,
                       std::uint16_t& bytes_read) {
  bytes_read = 0;
  const int fd = DescriptorOf(handle);
  if (fd == kNoFile) return error::kInvalidHandle;
  const std::size_t wanted = std::min(buffer.size(), kMaxReadBytes);
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = read(fd, buffer.data() + done, wanted - done);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // A handle opened for writing only refuses reads with EBADF.
      return errno == EBADF ? error::kAccessDenied : DosErrorFromErrno(errno);
    }
    done += static_cast<std::size_t>(got);
  }
  bytes_read = static_cast<std::uint16_t>(done);
  return error::kNone;
}

std::uint16_t SeekFile(FileHandle handle, std::uint32_t position) {
  const int fd = DescriptorOf(handle);
  if (fd == kNoFile) return error::kInvalidHandle;
  if (lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) return DosErrorFromErrno(errno);
  return error::kNone;
}

std::uint16_t CloseFile(FileHandle handle) {
  const int fd = DescriptorOf(handle);
  if (fd == kNoFile) return error::kInvalidHandle;
  Files().fds[handle] = kNoFile;
  // The descriptor is gone even when close reports an error, so the handle is free.
  close(fd);
  return error::kNone;
}

std::uint16_t GetFileStamp(FileHandle handle, std::uint16_t& date, std::uint16_t& time) {
  const int fd = DescriptorOf(handle);
  if (fd == kNoFile) return error::kInvalidHandle;
  struct stat st {};
  if (fstat(fd, &st) != 0) return DosErrorFromErrno(errno);
  std::tm local{};
  const std::time_t mtime = st.st_mtime;
  if (localtime_r(&mtime, &local) == nullptr) return error::kAccessDenied;
  date = PackDate(local);
  time = PackTime(local);
  return error::kNone;
}

void CloseAllFiles() {
  for (int& fd : Files().fds) {
    if (fd != kNoFile) close(fd);
    fd = kNoFile;
  }
}

}  // namespace dos

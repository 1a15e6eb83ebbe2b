#include "platform/linux/lines/device_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/posix/fd.h"

namespace linux_side::lock {
namespace {

constexpr const char* kLockPrefix = "LCK..";
constexpr std::string_view kDeviceDirectory = "/dev/";
constexpr const char* kTempPrefix = "LTMP.";
// Room for "%10d\n" and then some: a lock file is a few bytes.
constexpr std::size_t kLockTextLimit = 32;
constexpr std::size_t kBinaryPidBytes = sizeof(std::int32_t);
constexpr mode_t kLockFileMode = 0644;
// A stale file removed and then another's written in its place, or two
// takers racing: give up after a few rounds rather than loop.
constexpr int kTakeAttempts = 3;
constexpr const char* kKernelLocks = "/proc/locks";
constexpr const char* kLockDirectories[] = {"/run/lock", "/var/lock"};

// Lock files to remove should the process die by a signal. Written before
// the file exists and cleared after it is gone, read only by the handler.
constexpr int kLockSlots = 4;
struct LockSlot {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
  char text[kLockTextLimit] = {};
  std::size_t length = 0;
};
std::array<LockSlot, kLockSlots> lock_slots;

// What a lock file says for this process: the PID in ten columns and a
// line end, as the other serial programs write it.
std::string OwnLockText() {
  char text[kLockTextLimit];
  const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  return std::string(text, static_cast<std::size_t>(length));
}

int RememberLock(const std::string& path, const std::string& text) {
  if (path.size() >= PATH_MAX || text.size() >= kLockTextLimit) return -1;
  for (int index = 0; index < kLockSlots; ++index) {
    LockSlot& slot = lock_slots[static_cast<std::size_t>(index)];
    if (slot.used.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    std::memcpy(slot.text, text.data(), text.size());
    slot.length = text.size();
    slot.used = true;
    return index;
  }
  return -1;
}

void ForgetLock(int index) {
  if (index >= 0) lock_slots[static_cast<std::size_t>(index)].used = false;
}

// A lock file's text, or nothing when there is no file to read.
std::optional<std::string> ReadLockText(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  char buffer[kLockTextLimit];
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The directories that exist, each once (/var/lock is often /run/lock).
std::vector<std::string> ExistingDirectories(const std::vector<std::string>& dirs) {
  std::vector<std::string> found, resolved;
  for (const std::string& dir : dirs) {
    if (!IsDirectory(dir)) continue;
    char real[PATH_MAX];
    const std::string key = ::realpath(dir.c_str(), real) ? real : dir;
    bool seen = false;
    for (const std::string& other : resolved) seen = seen || other == key;
    if (seen) continue;
    resolved.push_back(key);
    found.push_back(dir);
  }
  return found;
}

// Writes our lock file whole under a temporary name and links it into
// place, so that nobody ever reads a half-written one. False with errno.
bool Publish(const std::string& dir, const std::string& path, const std::string& text) {
  const std::string temp = dir + "/" + kTempPrefix + std::to_string(::getpid());
  ::unlink(temp.c_str());
  posix::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLockFileMode));
  if (!fd.valid()) return false;
  const bool written =
      ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fd.Reset();
  const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  const int error = written ? errno : EIO;
  ::unlink(temp.c_str());
  errno = error;
  return linked;
}

enum class Outcome { Written, Unwritable, Refused };

// Another's lock file at path: false (and the reason) while it stands for a
// live process or cannot be read as a process number; one of a process
// that has died is removed.
bool Honour(const std::string& path, std::string& why) {
  const auto existing = ReadLockText(path);
  if (!existing) return true;
  const auto pid = LockFilePid(*existing);
  if (!pid) {
    // Perhaps being written by a program that does not write it whole at
    // once; either way it is not ours to remove.
    why = "locked (" + path + " holds no process number)";
    return false;
  }
  if (ProcessAlive(*pid)) {
    why = "in use by process " + std::to_string(*pid);
    return false;
  }
  ::unlink(path.c_str());  // stale; where it cannot go, ours is not written there
  return true;
}

// Our lock file in one directory, where the directory lets us write it.
Outcome TakeIn(const std::string& dir, const std::string& path, const std::string& text,
               std::string& why) {
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    if (!Honour(path, why)) return Outcome::Refused;
    if (Publish(dir, path, text)) return Outcome::Written;
    if (errno != EEXIST) return Outcome::Unwritable;
    // Another took it meanwhile, or a stale one could not be removed.
  }
  why = "locked (" + path + ")";
  return Outcome::Refused;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "1234", "      1234\n": digits between blanks and nothing else.
std::optional<pid_t> AsciiPid(std::span<const char> text) {
  std::size_t at = 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  long long value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at, ++digits) {
    value = value * 10 + (text[at] - '0');
    if (value > INT_MAX) return std::nullopt;
  }
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (digits == 0 || at != text.size() || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The device and inode in the kernel's lock table: "MAJ:MIN:INODE", the
// numbers of the device in hex and the inode in decimal.
std::string LockTableKey(const struct stat& info) {
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return key;
}

}  // namespace

std::vector<std::string> SystemLockDirectories() {
  return {std::begin(kLockDirectories), std::end(kLockDirectories)};
}

std::string LockFileName(const std::string& device_path) {
  char real[PATH_MAX];
  const std::string path = ::realpath(device_path.c_str(), real) ? real : device_path;
  // Under /dev the name is the rest of the path with its slashes made
  // underscores ("/dev/pts/4" -> "LCK..pts_4"), as the serial programs and
  // their lock library name it; elsewhere it is the file's own name.
  if (path.starts_with(kDeviceDirectory) && path.size() > kDeviceDirectory.size()) {
    std::string name = path.substr(kDeviceDirectory.size());
    std::replace(name.begin(), name.end(), '/', '_');
    return kLockPrefix + name;
  }
  const auto slash = path.rfind('/');
  return kLockPrefix + (slash == std::string::npos ? path : path.substr(slash + 1));
}

std::optional<pid_t> LockFilePid(std::span<const char> text) {
  if (const auto pid = AsciiPid(text)) return pid;
  if (text.size() != kBinaryPidBytes) return std::nullopt;
  std::int32_t value = 0;
  std::memcpy(&value, text.data(), sizeof value);
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<LockFile> LockFile::Take(const std::string& device_path,
                                       const std::vector<std::string>& dirs, std::string& why) {
  const std::string name = LockFileName(device_path);
  const std::string text = OwnLockText();
  LockFile lock;
  const std::vector<std::string> existing = ExistingDirectories(dirs);
  // Every lock directory is honoured, though ours goes in the first that
  // takes it: programs that look elsewhere still see theirs respected.
  for (const std::string& dir : existing) {
    if (!Honour(dir + "/" + name, why)) return std::nullopt;
  }
  for (const std::string& dir : existing) {
    const std::string path = dir + "/" + name;
    // The slot is filled before the file exists, so a signal in between
    // still finds it; the handler removes only a file that holds our text.
    const int slot = RememberLock(path, text);
    const Outcome outcome = TakeIn(dir, path, text, why);
    if (outcome == Outcome::Refused) {
      ForgetLock(slot);
      return std::nullopt;
    }
    if (outcome == Outcome::Written) {
      lock.path_ = path;
      lock.slot_ = slot;
      return lock;
    }
    ForgetLock(slot);
  }
  return lock;  // nowhere to write one: flock() and exclusive mode still hold
}

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), slot_(std::exchange(other.slot_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::exchange(other.path_, {});
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

LockFile::~LockFile() { Release(); }

void LockFile::Release() {
  if (!path_.empty()) {
    // Only while it is still ours: a lock file that someone replaced stays.
    const auto text = ReadLockText(path_);
    if (text && *text == OwnLockText()) ::unlink(path_.c_str());
  }
  ForgetLock(slot_);
  path_.clear();
  slot_ = -1;
}

std::optional<pid_t> FlockHolder(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  const std::string key = LockTableKey(info);
  std::ifstream table(kKernelLocks);
  std::string line;
  while (std::getline(table, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:6 0 EOF"; "1: -> FLOCK ..." waits for one.
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long long pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where) || where != key || pid <= 0) continue;
    return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

bool TakeDevice(int fd, std::string& why) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    const auto holder = FlockHolder(fd);
    why = holder ? "in use by process " + std::to_string(*holder) : "locked";
    return false;
  }
  // Others' opens now fail with EBUSY (root's excepted, as the kernel has it).
  ::ioctl(fd, TIOCEXCL);
  return true;
}

void ReleaseDevice(int fd) { ::ioctl(fd, TIOCNXCL); }

void RemoveLockFilesFromSignal() {
  for (LockSlot& slot : lock_slots) {
    if (!slot.used.load()) continue;
    const int fd = ::open(slot.path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    char buffer[kLockTextLimit];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got == static_cast<ssize_t>(slot.length) &&
        std::memcmp(buffer, slot.text, slot.length) == 0) {
      ::unlink(slot.path);
    }
  }
}

}  // namespace linux_side::lock

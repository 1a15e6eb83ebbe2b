// Private to the lines: taking a serial device for this process alone,
// the way other Linux serial programs do, so that two programs never share
// (and garble) one line. Three locks, each honoured by some of them: a UUCP
// lock file "LCK..NAME" holding the owner's process number, flock() on the
// device, and the tty's exclusive mode.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace linux_side::lock {

// The directories where lock files are kept, in the order looked at.
std::vector<std::string> SystemLockDirectories();

// The lock file's name for a device: "LCK.." and the name of the device
// that the path leads to ("/dev/serial/by-id/x" -> "LCK..ttyUSB0"), its
// path under /dev with '_' for '/' ("/dev/pts/4" -> "LCK..pts_4").
std::string LockFileName(const std::string& device_path);

// The process number in a lock file's text, as the serial programs write
// it (ASCII, padded or not) or as older ones did (four binary bytes);
// nothing when the text holds none.
std::optional<pid_t> LockFilePid(std::span<const char> text);

// A lock file of ours, removed when this goes (and from a fatal signal's
// handler). It may hold no file: where no lock directory can be written
// the device is still taken by flock() and exclusive mode.
class LockFile {
 public:
  // Honours a lock file of a live process in the first of dirs that
  // exists (none: the reason, "in use by process 1234"), takes over one
  // whose process has died, and writes ours in the first writable one.
  static std::optional<LockFile> Take(const std::string& device_path,
                                      const std::vector<std::string>& dirs, std::string& why);
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::string& path() const { return path_; }  // empty: no file written

 private:
  LockFile() = default;
  void Release();
  std::string path_;
  int slot_ = -1;  // where the signal handler finds it
};

// flock(LOCK_EX | LOCK_NB) and TIOCEXCL on an open device. False, with the
// reason ("in use by process 1234", "locked"), when another holds it.
bool TakeDevice(int fd, std::string& why);
// Leaves exclusive mode, so that the device opens for others again at once.
void ReleaseDevice(int fd);

// The process that holds a flock() on the file open as fd, from the
// kernel's lock table; nothing when it cannot be told.
std::optional<pid_t> FlockHolder(int fd);

// From a fatal signal's handler: remove our lock files, with
// async-signal-safe calls only.
void RemoveLockFilesFromSignal();

}  // namespace linux_side::lock

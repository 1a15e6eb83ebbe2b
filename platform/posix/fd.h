// Descriptors: one that is closed when its owner goes, and an eventfd
// that wakes a thread waiting in poll().
#pragma once

#include <unistd.h>

#include <utility>

namespace posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A wake-up for a thread that waits in poll(): an eventfd, so that any
// number of wake-ups before the thread looks is one read.
struct WakeEvent {
  UniqueFd fd;
  bool Open();        // non-blocking, close-on-exec
  void Wake() const;  // async-signal-safe
  void Drain() const;
  int PollFd() const { return fd.get(); }
};

}  // namespace posix

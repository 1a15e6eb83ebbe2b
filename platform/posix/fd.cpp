#include "platform/posix/fd.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace posix {

bool WakeEvent::Open() {
  fd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return fd.valid();
}

void WakeEvent::Wake() const {
  const std::uint64_t one = 1;
  // A counter at its limit already holds a wake-up; nothing is lost.
  [[maybe_unused]] const ssize_t written = ::write(fd.get(), &one, sizeof one);
}

void WakeEvent::Drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd.get(), &count, sizeof count);
}

}  // namespace posix

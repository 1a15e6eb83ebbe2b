#include "platform/dos/line_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace dos {
namespace {

constexpr int kNoFd = -1;
constexpr std::size_t kChunkBytes = 4096;
// What the relay holds for the program beyond its input pipe, as much as a
// line holds for the UART: a far end that sends faster than the program
// reads is held back, not stored.
constexpr std::size_t kRelayLimit = 64 * 1024;

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::optional<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

LineRelay::LineRelay(machine::Machine& pc, int com, Pipe input, Pipe output)
    : pc_(pc), com_(com), input_(std::move(input)), output_(std::move(output)) {
  wake_.Open();
  // Only this process's ends: the program's would share the flag.
  SetNonBlocking(input_.write.get());
  SetNonBlocking(output_.read.get());
}

void LineRelay::Start() {
  thread_ = std::thread([this] { Run(); });
}

void LineRelay::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(lock_);
    stop_ = true;
  }
  Wake();
  thread_.join();
}

void LineRelay::Discard() {
  {
    std::lock_guard lock(lock_);
    discard_ = true;
    pending_.clear();
  }
  pc_.LentLineHasRoom(com_);
}

std::uint64_t LineRelay::Heard() {
  std::lock_guard lock(lock_);
  return heard_;
}

// Takes what fits under the limit; the line's thread holds the rest, and
// the far end with it, until the program has read enough.
std::size_t LineRelay::Received(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  {
    std::lock_guard lock(lock_);
    if (discard_) {
      heard_ += bytes.size();
      return bytes.size();
    }
    taken = std::min(bytes.size(), kRelayLimit - std::min(pending_.size(), kRelayLimit));
    heard_ += taken;
    pending_.insert(pending_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  if (taken != 0) Wake();
  return taken;
}

// The far end hung up: once the program has all that came before, its
// input ends, so that it need not wait for its timeouts.
void LineRelay::Closed() {
  {
    std::lock_guard lock(lock_);
    far_end_closed_ = true;
  }
  Wake();
}

// What is still in the program's input pipe was never read; what is still
// pending never reached the pipe. The pipe's bytes came first.
std::vector<std::uint8_t> LineRelay::TakeUnread() {
  std::vector<std::uint8_t> unread;
  SetNonBlocking(input_.read.get());  // the program has ended: take what is there
  std::uint8_t chunk[kChunkBytes];
  ssize_t got = 0;
  while ((got = ::read(input_.read.get(), chunk, sizeof chunk)) > 0) {
    unread.insert(unread.end(), chunk, chunk + got);
  }
  std::lock_guard lock(lock_);
  if (discard_) return {};
  unread.insert(unread.end(), pending_.begin(), pending_.end());
  pending_.clear();
  return unread;
}

bool LineRelay::HasPending() {
  std::lock_guard lock(lock_);
  return !pending_.empty();
}

void LineRelay::EndInputAfterHangUp() {
  std::lock_guard lock(lock_);
  if (far_end_closed_ && pending_.empty()) input_.write.Reset();
}

void LineRelay::Run() {
  bool output_open = true;
  for (;;) {
    pollfd fds[] = {{wake_.PollFd(), POLLIN, 0},
                    {output_open ? output_.read.get() : kNoFd, POLLIN, 0},
                    {HasPending() ? input_.write.get() : kNoFd, POLLOUT, 0}};
    if (::poll(fds, std::size(fds), -1) < 0 && errno != EINTR) return;
    wake_.Drain();
    {
      std::lock_guard lock(lock_);
      if (stop_) break;
    }
    if (output_open && fds[1].revents != 0) output_open = ForwardOutput();
    if (fds[2].revents != 0) FeedInput();
    EndInputAfterHangUp();
  }
  // The program has ended; a child of its own may still hold the pipe, so
  // only what is there already is taken.
  while (output_open && ForwardOutput()) {
  }
}

// False once there is no more to come (end of file, or nothing now after
// the stop).
bool LineRelay::ForwardOutput() {
  std::uint8_t chunk[kChunkBytes];
  const ssize_t got = ::read(output_.read.get(), chunk, sizeof chunk);
  if (got > 0) {
    pc_.SendOnLine(com_, std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(got)));
    return true;
  }
  return got < 0 && errno == EINTR;
}

// The line's thread may be waiting for the room this makes; it is told
// without the relay's lock, which ranks below the lend lock.
void LineRelay::FeedInput() {
  {
    std::lock_guard lock(lock_);
    const ssize_t put = ::write(input_.write.get(), pending_.data(), pending_.size());
    if (put <= 0) return;
    pending_.erase(pending_.begin(), pending_.begin() + put);
  }
  pc_.LentLineHasRoom(com_);
}

}  // namespace dos

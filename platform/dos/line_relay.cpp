#include "platform/dos/line_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

namespace dos {
namespace {

constexpr int kNoFd = -1;
constexpr std::size_t kChunkBytes = 4096;
// What the relay holds for the program beyond its input pipe, as much as a
// line holds for the UART: a far end that sends faster than the program
// reads is held back, not stored.
constexpr std::size_t kRelayLimit = 64 * 1024;
// How many of the last bytes fed to the program are kept for finding the
// end of its protocol: a ZMODEM ending and a prompt after it.
constexpr std::size_t kFedKept = 4096;
// How many of the last bytes heard after a Discard are kept for finding
// the board's text among them.
constexpr std::size_t kDiscardKept = 16 * 1024;
// The line says nothing when its queue empties: while it has no room for a
// chunk, the program's output waits and the room is looked at again this
// often.
constexpr int kRoomRecheckMs = 2;
// A line that takes nothing for this long after the program has ended is
// not waited for any more (the one who lent it waits meanwhile): what the
// program wrote last is lost with it.
constexpr auto kStalledLineLimit = std::chrono::seconds(3);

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

void LineRelay::Discard(TextStart text_start) {
  {
    std::lock_guard lock(lock_);
    discard_ = true;
    text_start_ = std::move(text_start);
    after_discard_ = std::exchange(pending_, {});
  }
  pc_.LentLineHasRoom(com_);
}

// Only the last bytes: a sender that goes on and on is not stored.
void LineRelay::KeepDiscarded(std::span<const std::uint8_t> bytes) {
  after_discard_.insert(after_discard_.end(), bytes.begin(), bytes.end());
  if (after_discard_.size() > kDiscardKept) {
    after_discard_.erase(after_discard_.begin(),
                         after_discard_.end() - static_cast<std::ptrdiff_t>(kDiscardKept));
  }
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
      KeepDiscarded(bytes);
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

std::vector<std::uint8_t> LineRelay::TakeUnread() {
  std::vector<std::uint8_t> unread = Unread();
  if (given_back_) given_back_(unread);
  return unread;
}

// What is still in the program's input pipe was never read; what is still
// pending never reached the pipe. The pipe's bytes came first.
std::vector<std::uint8_t> LineRelay::Unread() {
  std::vector<std::uint8_t> unread;
  SetNonBlocking(input_.read.get());  // the program has ended: take what is there
  std::uint8_t chunk[kChunkBytes];
  ssize_t got = 0;
  while ((got = ::read(input_.read.get(), chunk, sizeof chunk)) > 0) {
    unread.insert(unread.end(), chunk, chunk + got);
  }
  std::lock_guard lock(lock_);
  if (discard_) {
    const std::size_t start = text_start_ ? text_start_(after_discard_) : after_discard_.size();
    if (start >= after_discard_.size()) return {};
    return {after_discard_.begin() + static_cast<std::ptrdiff_t>(start), after_discard_.end()};
  }
  // What the program read past the end of its protocol: the bytes fed after
  // the end, less those still in the pipe (the last of the fed ones).
  if (session_end_) {
    const std::size_t end = session_end_(fed_);
    if (end != std::string_view::npos && end <= fed_.size() && fed_.size() - end > unread.size()) {
      const auto past_end = fed_.begin() + static_cast<std::ptrdiff_t>(end);
      const auto still_in_pipe = fed_.end() - static_cast<std::ptrdiff_t>(unread.size());
      unread.insert(unread.begin(), past_end, still_in_pipe);
    }
  }
  unread.insert(unread.end(), pending_.begin(), pending_.end());
  pending_.clear();
  return unread;
}

bool LineRelay::Discarding() {
  std::lock_guard lock(lock_);
  return discard_;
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
    // What the program writes is read only while the line has room for it,
    // so that a program faster than the far end waits in its pipe.
    const bool room = output_open && LineHasRoom();
    pollfd fds[] = {{wake_.PollFd(), POLLIN, 0},
                    {room ? output_.read.get() : kNoFd, POLLIN, 0},
                    {HasPending() ? input_.write.get() : kNoFd, POLLOUT, 0}};
    const int timeout = output_open && !room ? kRoomRecheckMs : -1;
    if (::poll(fds, std::size(fds), timeout) < 0 && errno != EINTR) return;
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
  // only what is there already is taken, as the line makes room for it.
  auto progress = std::chrono::steady_clock::now();
  while (output_open) {
    if (!LineHasRoom()) {
      // After a cancel the program's last words are of no use to anyone.
      if (Discarding() || std::chrono::steady_clock::now() - progress > kStalledLineLimit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRoomRecheckMs));
      continue;
    }
    output_open = ForwardOutput();
    progress = std::chrono::steady_clock::now();
  }
}

bool LineRelay::LineHasRoom() { return pc_.LineRoom(com_) >= kChunkBytes; }

// False once there is no more to come (end of file, or nothing now after
// the stop). Takes no more than the line has room for.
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
    if (session_end_) {
      fed_.insert(fed_.end(), pending_.begin(), pending_.begin() + put);
      if (fed_.size() > kFedKept) {
        fed_.erase(fed_.begin(), fed_.end() - static_cast<std::ptrdiff_t>(kFedKept));
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + put);
  }
  pc_.LentLineHasRoom(com_);
}

}  // namespace dos

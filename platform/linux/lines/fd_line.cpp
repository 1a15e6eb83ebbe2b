#include "platform/linux/lines/fd_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/linux/lines/lines.h"

namespace linux_side {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr int kWaitForever = -1;
// How long the close waits for room to finish a call the far end has begun
// to receive.
constexpr auto kFinishCallWait = std::chrono::milliseconds(500);
// While the far end streams on its own, the reader takes what came once a
// display frame rather than at every chunk the far end writes: the machine
// runs each byte at its own time anyway, and the screen shows them at the
// frame. A read of this much or more is a fast far end, never kept waiting.
constexpr auto kStreamRest = std::chrono::milliseconds(16);
// Reads this close together are a stream: the read after a rest comes a
// rest after the one before it, and must count as one too.
constexpr auto kStreamGap = 2 * kStreamRest;
constexpr std::size_t kFastRead = kReadChunk / 2;

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool IsSocket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The reader's wait for the line or the stop. An epoll set, made once a
// call: poll() would set up its waits on both descriptors again for every
// chunk of a stream, which costs more than the read. Where epoll cannot
// be had, poll().
class ReadyWait {
 public:
  enum class Ready { kLine, kStop, kFailed };
  ReadyWait(int line_fd, int stop_fd) : line_fd_(line_fd), stop_fd_(stop_fd) {
    posix::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!set.valid()) return;
    epoll_event line{EPOLLIN, {.fd = line_fd}};
    epoll_event stop{EPOLLIN, {.fd = stop_fd}};
    if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, line_fd, &line) != 0 ||
        ::epoll_ctl(set.get(), EPOLL_CTL_ADD, stop_fd, &stop) != 0) {
      return;
    }
    set_ = std::move(set);
  }
  // Blocks until the line or the stop is ready (the stop first when both
  // are); kFailed with errno set.
  Ready Wait() {
    for (;;) {
      bool line = false, stop = false;
      if (set_.valid()) {
        epoll_event events[2];
        const int count = ::epoll_wait(set_.get(), events, 2, kWaitForever);
        if (count < 0) return Ready::kFailed;
        for (int i = 0; i < count; ++i) (events[i].data.fd == stop_fd_ ? stop : line) = true;
      } else {
        pollfd waits[2] = {{line_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(waits, 2, kWaitForever) < 0) return Ready::kFailed;
        line = waits[0].revents != 0;
        stop = waits[1].revents != 0;
      }
      if (stop) return Ready::kStop;
      if (line) return Ready::kLine;
    }
  }
  // Rests for up to rest; true when the stop came meanwhile.
  bool StopWithin(std::chrono::milliseconds rest) const {
    pollfd stop{stop_fd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + rest;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int ready = ::poll(&stop, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready == 0 || !Interrupted()) return false;
    }
  }

 private:
  int line_fd_, stop_fd_;
  posix::UniqueFd set_;
};

}  // namespace

FdLine::FdLine(posix::UniqueFd fd, std::string description)
    : fd_(std::move(fd)), description_(std::move(description)) {
  SetNonBlocking(fd_.get());
  is_socket_ = IsSocket(fd_.get());
  stop_.Open();
  queued_.Open();
}

FdLine::~FdLine() { Close(); }

void FdLine::Start(machine::LineSink& sink) {
  if (reader_.joinable() || !fd_.valid() || sink_ != nullptr) return;
  sink_ = &sink;
  StartReader(false);
}

bool FdLine::StartOnCpu(machine::LineSink& sink) {
  if (!may_read_on_cpu_ || !fd_.valid() || sink_ != nullptr) return false;
  sink_ = &sink;
  mode_ = Mode::kCpu;
  return true;
}

void FdLine::StartReader(bool awaiting) {
  {
    std::lock_guard lock(mode_lock_);
    reader_done_ = false;
    go_on_ = false;
  }
  mode_ = Mode::kThread;
  reader_ = std::thread([this, awaiting] { ReaderMain(*sink_, awaiting); });
}

void FdLine::ReaderMain(machine::LineSink& sink, bool awaiting) {
  for (;;) {
    const bool stopped = ReadLoop(sink, awaiting);
    bool handed_back = false;
    {
      std::lock_guard lock(mode_lock_);
      if (stopped && go_on_ && !stopping_) {
        // Asked to hand back to the CPU, then to read on after all.
        go_on_ = false;
        stop_.Drain();
        awaiting = gone_;
        continue;
      }
      reader_done_ = true;
      handed_back = stopped && !stopping_;
    }
    // The CPU may be resting in a wait that does not watch the line yet.
    if (handed_back) sink.HandedBack();
    return;
  }
}

int FdLine::ReadFd() {
  if (mode_ == Mode::kReturning) {
    {
      std::lock_guard lock(mode_lock_);
      if (!reader_done_) return -1;
    }
    JoinEndedReader();
    mode_ = Mode::kCpu;
    // The far end went while the thread read: its call is waited for there.
    if (gone_) StartReader(true);
  }
  return mode_ == Mode::kCpu ? fd_.get() : -1;
}

void FdLine::JoinEndedReader() {
  reader_.join();
  stop_.Drain();  // the hand-back's stop, taken back for the next reader
}

void FdLine::ReadOnThread(bool on_thread) {
  if (on_thread) {
    if (mode_ == Mode::kCpu) {
      StartReader(false);
    } else if (mode_ == Mode::kReturning) {
      std::unique_lock lock(mode_lock_);
      if (reader_done_) {
        lock.unlock();
        JoinEndedReader();
        StartReader(gone_);
      } else {
        go_on_ = true;  // it has not ended yet: it reads on
        mode_ = Mode::kThread;
      }
    }
    return;
  }
  if (mode_ != Mode::kThread || !may_read_on_cpu_ || sink_ == nullptr) return;
  {
    std::lock_guard lock(mode_lock_);
    if (stopping_) return;
    go_on_ = false;
  }
  mode_ = Mode::kReturning;
  stop_.Wake();
}

void FdLine::ReadOnCpu() {
  // Two chunks a wake-up at most, less than a ZMODEM watch holds without
  // waiting: the machine asks again while the UART has room and the far
  // end has more.
  constexpr int kChunksAtOnce = 2;
  if (mode_ != Mode::kCpu) return;
  std::uint8_t buffer[kReadChunk];
  for (int chunk = 0; chunk < kChunksAtOnce;) {
    BeforeRead();
    const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
    if (count < 0 && Interrupted()) continue;
    if (count < 0 && WouldBlock()) return;
    if (count <= 0) {  // the far end closed, or the line failed
      FarEndWent(*sink_);
      StartReader(true);
      return;
    }
    if (!Deliver({buffer, static_cast<std::size_t>(count)}, *sink_)) {
      mode_ = Mode::kStopped;  // the machine is stopping
      return;
    }
    if (static_cast<std::size_t>(count) < sizeof buffer) return;
    ++chunk;
  }
}

void FdLine::Stop() {
  {
    std::lock_guard lock(mode_lock_);
    stopping_ = true;
    go_on_ = false;
  }
  mode_ = Mode::kStopped;
  if (!reader_.joinable()) return;
  stop_.Wake();
  reader_.join();
}

void FdLine::Close() {
  Stop();
  bool wrote = false;
  {
    std::lock_guard lock(queue_lock_);
    closing_ = true;
    wrote = wrote_;
  }
  if (writer_.joinable()) {
    queued_.Wake();
    writer_.join();
  }
  if (wrote) BeforeClosing();
  gone_ = true;
  fd_.Reset();
}

bool FdLine::Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink) {
  return sink.Received(bytes);
}

void FdLine::FarEndGone(machine::LineSink& sink) {
  sink.ModemSays({reinterpret_cast<const std::uint8_t*>(kNoCarrier.data()), kNoCarrier.size()});
}

void FdLine::FarEndWent(machine::LineSink& sink) {
  gone_ = true;
  FarEndGone(sink);
  sink.Closed();
}

bool FdLine::StopAsked() const {
  pollfd stop{stop_.PollFd(), POLLIN, 0};
  return ::poll(&stop, 1, 0) > 0;
}

bool FdLine::ReadLoop(machine::LineSink& sink, bool awaiting) {
  for (;;) {
    if (awaiting) {
      if (!AwaitCallAgain(stop_.PollFd())) return StopAsked();
      gone_ = false;
      sink.CarrierBack();
    }
    if (!ReadCall(sink)) return true;
    FarEndWent(sink);
    awaiting = true;
  }
}

bool FdLine::Streaming(std::size_t count, std::chrono::steady_clock::time_point& last_read,
                       std::uint64_t& sends_seen) const {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t sends = sends_.load(std::memory_order_relaxed);
  const bool streaming = count < kFastRead && now - last_read < kStreamGap && sends == sends_seen;
  last_read = now;
  sends_seen = sends;
  return streaming;
}

bool FdLine::ReadCall(machine::LineSink& sink) {
  std::uint8_t buffer[kReadChunk];
  ReadyWait ready(fd_.get(), stop_.PollFd());
  // A conversation (the program sent something since the last read), a
  // lone chunk after a quiet spell and a fast far end are read at once.
  auto last_read = std::chrono::steady_clock::time_point{};
  std::uint64_t sends_seen = sends_.load(std::memory_order_relaxed);
  // After a rest the stream has surely brought more: read without a wait.
  bool rested = false;
  for (;;) {
    if (!rested) {
      const ReadyWait::Ready which = ready.Wait();
      if (which == ReadyWait::Ready::kFailed) {
        if (Interrupted()) continue;
        return true;
      }
      if (which == ReadyWait::Ready::kStop) return false;  // Stop: the sink is not called again
    }
    rested = false;
    BeforeRead();
    const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
    if (count < 0 && (Interrupted() || WouldBlock())) continue;
    if (count <= 0) return true;  // the far end closed, or the line failed
    if (!Deliver({buffer, static_cast<std::size_t>(count)}, sink)) return false;
    if (Streaming(static_cast<std::size_t>(count), last_read, sends_seen)) {
      if (ready.StopWithin(kStreamRest)) return false;
      rested = true;
    }
  }
}

bool FdLine::Queue(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  {
    std::lock_guard lock(queue_lock_);
    if (gone_ || closing_ || !fd_.valid() || unsent_ + bytes.size() > kSendQueueLimit) return false;
    sends_.fetch_add(1, std::memory_order_relaxed);
    wrote_ = true;
    // Nothing waits before them: they go now, as far as the far end takes
    // them, and only what it cannot take yet waits for the writer.
    if (unsent_ == 0) bytes = bytes.subspan(WriteNow(bytes));
    if (bytes.empty()) return true;
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    calls_.push_back(bytes.size());
    unsent_ += bytes.size();
    if (!writer_.joinable()) writer_ = std::thread([this] { WriteLoop(); });
  }
  queued_.Wake();
  return true;
}

std::size_t FdLine::WriteNow(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  return WriteReady(bytes, done) ? done : bytes.size();
}

void FdLine::NoteWrite() {
  last_write_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
}

void FdLine::WriteLoop() {
  std::vector<std::uint8_t> pending;
  std::deque<std::size_t> calls;  // the size of each Send in pending, the first maybe begun
  for (;;) {
    bool closing = false;
    {
      std::lock_guard lock(queue_lock_);
      pending.insert(pending.end(), queue_.begin(), queue_.end());
      queue_.clear();
      calls.insert(calls.end(), calls_.begin(), calls_.end());
      calls_.clear();
      closing = closing_;
    }
    std::size_t done = 0;
    // A far end that fails or has gone loses what waits for it.
    if (!WriteReady(pending, done)) done = pending.size();
    if (closing) FinishStartedCall(pending, done, calls);
    Written(pending, done);
    for (std::size_t left = done; left > 0 && !calls.empty();) {
      const std::size_t taken = std::min(left, calls.front());
      calls.front() -= taken;
      left -= taken;
      if (calls.front() == 0) calls.pop_front();
    }
    if (closing) return;  // what the far end did not take now is lost
    // Waits for room at the far end only while something waits to go.
    pollfd waits[2] = {{pending.empty() ? -1 : fd_.get(), POLLOUT, 0},
                       {queued_.PollFd(), POLLIN, 0}};
    if (::poll(waits, 2, kWaitForever) < 0 && !Interrupted()) return;
    if (waits[1].revents != 0) queued_.Drain();
    // A hung-up far end may never report room: drop rather than spin.
    if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        (waits[0].revents & POLLOUT) == 0) {
      Written(pending, pending.size());
    }
  }
}

void FdLine::FinishStartedCall(const std::vector<std::uint8_t>& pending, std::size_t& done,
                               std::deque<std::size_t>& calls) {
  std::size_t call_end = 0;
  for (const std::size_t size : calls) {
    call_end += size;
    if (call_end > done) break;
  }
  if (call_end <= done || call_end > pending.size()) return;
  const std::vector<std::uint8_t> call(pending.begin(),
                                       pending.begin() + static_cast<std::ptrdiff_t>(call_end));
  const auto give_up = std::chrono::steady_clock::now() + kFinishCallWait;
  while (done < call_end && !gone_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd room{fd_.get(), POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && !Interrupted()) return;
    if ((room.revents & POLLOUT) == 0) continue;
    if (!WriteReady(call, done)) return;
  }
}

void FdLine::Written(std::vector<std::uint8_t>& pending, std::size_t done) {
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
  std::lock_guard lock(queue_lock_);
  unsent_ -= done;
}

bool FdLine::WriteReady(std::span<const std::uint8_t> pending, std::size_t& done) {
  while (done < pending.size()) {
    if (gone_) return false;
    const std::uint8_t* from = pending.data() + done;
    const std::size_t length = pending.size() - done;
    // A socket whose peer left must not raise SIGPIPE in a program that
    // never asked for it.
    const ssize_t written = is_socket_ ? ::send(fd_.get(), from, length, MSG_NOSIGNAL)
                                       : ::write(fd_.get(), from, length);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      NoteWrite();
      continue;
    }
    if (written < 0 && Interrupted()) continue;
    return written < 0 && WouldBlock();  // the rest waits for room
  }
  return true;
}

void FdLine::Send(std::span<const std::uint8_t> bytes) { Queue(bytes); }

std::size_t FdLine::SendRoom() {
  std::lock_guard lock(queue_lock_);
  if (gone_ || closing_) return kNoBound;
  return kSendQueueLimit - std::min(unsent_, kSendQueueLimit);
}

}  // namespace linux_side

#include "platform/host/fd_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace host {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr int kSendStallMs = 2000;
constexpr int kWaitForever = -1;
// What a modem sends its computer when the carrier drops.
constexpr std::string_view kNoCarrier = "\r\nNO CARRIER\r\n";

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

}  // namespace

bool WakePipe::Open() {
  fd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return fd.valid();
}

void WakePipe::Wake() const {
  const std::uint64_t one = 1;
  // A counter at its limit already holds a wake-up; nothing is lost.
  [[maybe_unused]] const ssize_t written = ::write(fd.get(), &one, sizeof one);
}

void WakePipe::Drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd.get(), &count, sizeof count);
}

FdLine::FdLine(UniqueFd fd, std::string description)
    : fd_(std::move(fd)), description_(std::move(description)) {
  SetNonBlocking(fd_.get());
  is_socket_ = IsSocket(fd_.get());
  stop_.Open();
}

FdLine::~FdLine() { Close(); }

void FdLine::Start(machine::LineSink& sink) {
  if (reader_.joinable() || !fd_.valid()) return;
  reader_ = std::thread([this, &sink] { ReadLoop(sink); });
}

void FdLine::Stop() {
  if (!reader_.joinable()) return;
  stop_.Wake();
  reader_.join();
}

void FdLine::Close() {
  Stop();
  gone_ = true;
  fd_.Reset();
}

bool FdLine::Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink) {
  return sink.Received(bytes);
}

void FdLine::FarEndGone(machine::LineSink& sink) {
  sink.Received({reinterpret_cast<const std::uint8_t*>(kNoCarrier.data()), kNoCarrier.size()});
}

void FdLine::ReadLoop(machine::LineSink& sink) {
  std::uint8_t buffer[kReadChunk];
  for (;;) {
    pollfd waits[2] = {{fd_.get(), POLLIN, 0}, {stop_.PollFd(), POLLIN, 0}};
    if (::poll(waits, 2, kWaitForever) < 0) {
      if (Interrupted()) continue;
      break;
    }
    if (waits[1].revents != 0) return;  // Stop: the sink is not called again
    if (waits[0].revents == 0) continue;
    const ssize_t count = ::read(fd_.get(), buffer, sizeof buffer);
    if (count < 0 && (Interrupted() || WouldBlock())) continue;
    if (count <= 0) break;  // the far end closed, or the line failed
    if (!Deliver({buffer, static_cast<std::size_t>(count)}, sink)) return;
  }
  gone_ = true;
  FarEndGone(sink);
  sink.Closed();
}

bool FdLine::WriteAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && !gone_) {
    // A socket whose peer left must not raise SIGPIPE in a program that
    // never asked for it.
    const ssize_t written = is_socket_ ? ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                       : ::write(fd_.get(), bytes.data(), bytes.size());
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && Interrupted()) continue;
    if (written < 0 && WouldBlock()) {
      pollfd wait{fd_.get(), POLLOUT, 0};
      if (::poll(&wait, 1, kSendStallMs) > 0) continue;
    }
    return false;  // stalled for too long, or the far end has gone
  }
  return bytes.empty();
}

void FdLine::Send(std::span<const std::uint8_t> bytes) { WriteAll(bytes); }

}  // namespace host

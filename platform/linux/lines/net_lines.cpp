// TCP lines: a raw connection, and a telnet connection (the protocol is
// TelnetCodec's) that negotiates a binary, full-duplex session for an ANSI
// terminal of 80 by 25 and carries the data with IAC escaped both ways.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/telnet_codec.h"

namespace linux_side {
namespace {

constexpr int kConnectTimeoutMs = 10000;

// Waits for a non-blocking connect to finish; 0 or the errno it failed with.
int FinishConnect(int fd) {
  pollfd wait{fd, POLLOUT, 0};
  const int ready = ::poll(&wait, 1, kConnectTimeoutMs);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int ConnectTo(const addrinfo& address, posix::UniqueFd& socket_fd) {
  const int started = StartConnect(address, socket_fd);
  return started == EINPROGRESS ? FinishConnect(socket_fd.get()) : started;
}

class TcpLine : public FdLine {
 public:
  TcpLine(posix::UniqueFd fd, std::string description)
      : FdLine(std::move(fd), std::move(description)) {
    AllowReadingOnCpu();
  }
  ~TcpLine() override { Close(); }
};

// --- Telnet ---

class TelnetLine : public FdLine {
 public:
  TelnetLine(posix::UniqueFd fd, std::string description, const std::string& terminal_type)
      : FdLine(std::move(fd), std::move(description)),
        codec_([this](std::span<const std::uint8_t> bytes) { Queue(bytes); }, terminal_type) {
    AllowReadingOnCpu();
  }

  ~TelnetLine() override { Close(); }

  void Send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(lock_);
    codec_.Send(bytes);
  }
  // Each byte may go out doubled (an IAC is escaped as two).
  std::size_t SendRoom() override {
    const std::size_t room = FdLine::SendRoom();
    return room == kNoBound ? room : room / 2;
  }

 protected:
  // Decoding happens under the lock, delivery outside it: the machine may
  // hold delivery back while its thread wants to Send.
  bool Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink) override {
    std::vector<std::uint8_t> data;
    {
      std::lock_guard lock(lock_);
      codec_.Receive(bytes, data);
    }
    return data.empty() || sink.Received(data);
  }

 private:
  std::mutex lock_;  // the codec is used by the reader and the machine thread
  TelnetCodec codec_;
};

}  // namespace

int StartConnect(const addrinfo& address, posix::UniqueFd& socket_fd) {
  socket_fd.Reset(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address.ai_protocol));
  if (!socket_fd.valid()) return errno;
  // Keys go out one at a time; waiting to fill a packet would delay them.
  const int on = 1;
  ::setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Urgent data stays in the stream: a telnet host sends IAC DM urgent when
  // the user interrupts, and libtelnet must see the DM after its IAC, or the
  // IAC takes the next data byte for a command. A raw line loses nothing.
  // Both are set before connecting: urgent data that came in before
  // SO_OOBINLINE was set would take all the data ahead of it with it.
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  if (::connect(socket_fd.get(), address.ai_addr, address.ai_addrlen) == 0) return 0;
  return errno;
}

posix::UniqueFd ConnectTcp(const std::string& host, const std::string& port, std::string& why,
                           bool* resolved) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
    why = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    return posix::UniqueFd();
  }
  if (resolved) *resolved = true;
  posix::UniqueFd socket_fd;
  int error = ECONNREFUSED;
  for (const addrinfo* address = found; address; address = address->ai_next) {
    error = ConnectTo(*address, socket_fd);
    if (error == 0) break;
    socket_fd.Reset();
  }
  ::freeaddrinfo(found);
  if (!socket_fd.valid()) {
    why = std::strerror(error);
    return posix::UniqueFd();
  }
  return socket_fd;
}

std::unique_ptr<machine::Line> OpenTcpLine(const std::string& host, const std::string& port,
                                           std::string& why) {
  posix::UniqueFd fd = ConnectTcp(host, port, why);
  if (!fd.valid()) return nullptr;
  return std::make_unique<TcpLine>(std::move(fd), "tcp:" + host + ":" + port);
}

std::unique_ptr<machine::Line> OpenTelnetLine(const std::string& host, const std::string& port,
                                              const std::string& terminal_type, std::string& why) {
  posix::UniqueFd fd = ConnectTcp(host, port, why);
  if (!fd.valid()) return nullptr;
  return std::make_unique<TelnetLine>(std::move(fd), "telnet:" + host + ":" + port, terminal_type);
}

}  // namespace linux_side

// An RLogin line: a TCP connection that opens with the RLogin start and
// whose host's control bytes (the protocol is RloginDecoder's) are taken
// out of the data at the urgent mark and answered.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/rlogin_codec.h"

namespace linux_side {
namespace {

constexpr std::uint16_t kScreenColumns = 80, kScreenRows = 25;
// The speed the start tells the host; the UART's own pace is the line's.
constexpr unsigned kStartBaud = 38400;
constexpr std::size_t kReadChunk = 4096;

// The user running the program, as the system names them.
std::string LoginName() {
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_name) return user->pw_name;
  if (const char* name = std::getenv("LOGNAME"); name && *name) return name;
  return "user";
}

class RloginLine : public FdLine {
 public:
  RloginLine(posix::UniqueFd fd, std::string description)
      : FdLine(std::move(fd), std::move(description)), decoder_(kScreenColumns, kScreenRows) {
    AllowReadingOnCpu();
  }
  ~RloginLine() override { Close(); }
  using FdLine::Queue;

 protected:
  // A read stops at the urgent mark, so a read that begins there begins
  // with the host's control byte. The mark is looked for before each read:
  // urgent data that comes after a read has ended is only seen there.
  void BeforeRead() override {
    if (::sockatmark(fd()) == 1) decoder_.MarkNext();
  }
  bool Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink) override {
    std::vector<std::uint8_t> data, answer;
    decoder_.Receive(bytes, data, answer);
    if (!answer.empty()) Queue(answer);
    return data.empty() || sink.Received(data);
  }

 private:
  RloginDecoder decoder_;  // the reader thread's own
};

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// An RLogin call on a thread of its own: the connection, then the bytes
// between the socket and the modem's end of a socket pair, the protocol
// taken off. Dropping it ends the call.
class RloginBridge {
 public:
  RloginBridge(LineConfig config, posix::UniqueFd local)
      : config_(std::move(config)), local_(std::move(local)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~RloginBridge() {
    {
      std::lock_guard lock(socket_lock_);
      cancelled_ = true;
      if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
    }
    thread_.join();
  }

 private:
  void Run() {
    std::string why;
    posix::UniqueFd socket_fd = ConnectTcp(config_.host, config_.port, why);
    {
      std::lock_guard lock(socket_lock_);
      if (cancelled_ || !socket_fd.valid()) return;  // the modem's end closes: NO CARRIER
      socket_ = std::move(socket_fd);
    }
    const std::string local_user = LoginName();
    const std::string remote_user = config_.user.empty() ? local_user : config_.user;
    if (!WriteAll(socket_.get(),
                  RloginStart(local_user, remote_user, config_.terminal_type, kStartBaud)) ||
        !WriteAll(local_.get(), {kLoginCallUp}))
      return;
    RloginDecoder decoder(kScreenColumns, kScreenRows);
    while (Exchange(decoder)) {
    }
  }

  // One round each way; false once either end has gone.
  bool Exchange(RloginDecoder& decoder) {
    pollfd waits[] = {{socket_.get(), POLLIN, 0}, {local_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) return errno == EINTR;
    std::uint8_t buffer[kReadChunk];
    if (waits[0].revents != 0) {
      // As the line's reader does: a read that begins at the mark begins
      // with a control byte.
      if (::sockatmark(socket_.get()) == 1) decoder.MarkNext();
      const ssize_t got = ::read(socket_.get(), buffer, sizeof buffer);
      if (got <= 0) return got < 0 && errno == EINTR;
      std::vector<std::uint8_t> data, answer;
      decoder.Receive({buffer, static_cast<std::size_t>(got)}, data, answer);
      if (!WriteAll(socket_.get(), answer) || !WriteAll(local_.get(), data)) return false;
    }
    if (waits[1].revents != 0) {
      const ssize_t got = ::read(local_.get(), buffer, sizeof buffer);
      if (got <= 0) return got < 0 && errno == EINTR;
      if (!WriteAll(socket_.get(), {buffer, buffer + got})) return false;
    }
    return true;
  }

  LineConfig config_;
  posix::UniqueFd local_;
  std::mutex socket_lock_;
  posix::UniqueFd socket_;  // once connected; under socket_lock_ until then
  bool cancelled_ = false;  // under socket_lock_
  std::thread thread_;
};

}  // namespace

LoginBridge CallRloginInBackground(const LineConfig& config, std::string& why) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::strerror(errno);
    return {};
  }
  LoginBridge bridge;
  bridge.fd.Reset(pair[0]);
  bridge.pump = std::make_shared<RloginBridge>(config, posix::UniqueFd(pair[1]));
  return bridge;
}

std::unique_ptr<machine::Line> OpenRloginLine(const LineConfig& config, std::string& why) {
  bool resolved = false;
  posix::UniqueFd fd = ConnectTcp(config.host, config.port, why, &resolved);
  if (!fd.valid()) {
    why = (resolved ? "connect: " : "resolve: ") + why;
    return nullptr;
  }
  const std::string local_user = LoginName();
  const std::string remote_user = config.user.empty() ? local_user : config.user;
  auto line = std::make_unique<RloginLine>(
      std::move(fd), "rlogin:" + remote_user + "@" + config.host + ":" + config.port);
  line->Queue(RloginStart(local_user, remote_user, config.terminal_type, kStartBaud));
  return line;
}

}  // namespace linux_side

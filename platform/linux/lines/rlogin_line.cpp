// An RLogin line: a TCP connection that opens with the RLogin start and
// whose host's control bytes (the protocol is RloginDecoder's) are taken
// out of the data at the urgent mark and answered.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/rlogin_codec.h"

namespace linux_side {
namespace {

constexpr std::uint16_t kScreenColumns = 80, kScreenRows = 25;
// The speed the start tells the host; the UART's own pace is the line's.
constexpr unsigned kStartBaud = 38400;

// The user running the program, as the system names them.
std::string LoginName() {
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_name) return user->pw_name;
  if (const char* name = std::getenv("LOGNAME"); name && *name) return name;
  return "user";
}

class RloginLine : public FdLine {
 public:
  RloginLine(posix::UniqueFd fd, std::string description)
      : FdLine(std::move(fd), std::move(description)), decoder_(kScreenColumns, kScreenRows) {}
  ~RloginLine() override { Close(); }
  using FdLine::Queue;

 protected:
  // The reader stops at the urgent mark: when the socket is at it after a
  // chunk, the next byte to come is the host's control byte.
  bool Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink) override {
    std::vector<std::uint8_t> data, answer;
    decoder_.Receive(bytes, data, answer);
    if (::sockatmark(fd()) == 1) decoder_.MarkNext();
    if (!answer.empty()) Queue(answer);
    return data.empty() || sink.Received(data);
  }

 private:
  RloginDecoder decoder_;  // the reader thread's own
};

}  // namespace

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
  line->Queue(RloginStart(local_user, remote_user, LoginTerminalType(), kStartBaud));
  return line;
}

}  // namespace linux_side

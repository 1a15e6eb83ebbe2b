#include "platform/linux/session/program_messages.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <cerrno>
#include <utility>

namespace linux_side {
namespace {

constexpr char kEscape = '\x1b', kCsi = '[', kReturn = '\r', kLineFeed = '\n';
constexpr char kFirstPrintable = ' ', kLastPrintable = '~';
// A CSI sequence ends with a byte from '@' to '~'.
constexpr char kFirstFinal = '@', kLastFinal = '~';
constexpr std::size_t kReadChunk = 4096;
// Wide enough that no message of the program's is wrapped.
constexpr unsigned short kColumns = 200, kRows = 1;

void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

void ProgramText::Feed(std::span<const char> bytes) {
  for (const char byte : bytes) {
    switch (state_) {
      case State::kText:
        if (byte == kEscape) {
          state_ = State::kEscape;
        } else if (byte == kReturn) {
          if (!line_.empty()) last_ = std::move(line_);
          line_.clear();
        } else if (byte == kLineFeed) {
          if (!line_.empty()) {
            ended_.push_back(line_);
            ended_last_ = line_;
            last_ = std::move(line_);
            line_.clear();
          }
        } else if (byte >= kFirstPrintable && byte <= kLastPrintable) {
          line_ += byte;
        }
        break;
      case State::kEscape:
        state_ = byte == kCsi ? State::kSequence : State::kText;
        break;
      case State::kSequence:
        if (byte >= kFirstFinal && byte <= kLastFinal) state_ = State::kText;
        break;
    }
  }
}

std::vector<std::string> ProgramText::TakeEnded() { return std::exchange(ended_, {}); }

int ProgramMessages::Open() {
  Close();
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = kColumns;
  size.ws_row = kRows;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return -1;
  master_.Reset(master);
  slave_.Reset(slave);
  SetCloseOnExec(master);
  SetCloseOnExec(slave);  // the program gets a copy as its descriptor 2
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  termios settings{};
  if (::tcgetattr(slave, &settings) == 0) {
    ::cfmakeraw(&settings);  // its bytes as it wrote them
    ::tcsetattr(slave, TCSANOW, &settings);
  }
  text_ = ProgramText();
  return slave;
}

bool ProgramMessages::Read() {
  if (!master_.valid()) return false;
  const std::string before = text_.Latest();
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(master_.get(), chunk, sizeof chunk);
    if (got > 0) {
      text_.Feed({chunk, static_cast<std::size_t>(got)});
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // nothing more now (EAGAIN), or the program's side is gone (EIO)
  }
  return text_.Latest() != before;
}

void ProgramMessages::Close() {
  Read();
  slave_.Reset();
  master_.Reset();
}

}  // namespace linux_side

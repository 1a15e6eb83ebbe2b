#include "platform/linux/session/program_messages.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <cerrno>
#include <iterator>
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
          cut_ = false;
        } else if (byte == kLineFeed) {
          EndLine();
        } else if (byte >= kFirstPrintable && byte <= kLastPrintable) {
          Add(byte);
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

void ProgramText::Add(char byte) {
  if (line_.size() < kLineLength) {
    line_ += byte;
  } else if (!cut_) {
    line_.resize(kLineLength - kCut.size());
    line_ += kCut;
    cut_ = true;
  }
}

void ProgramText::EndLine() {
  cut_ = false;
  if (line_.empty()) return;
  ended_.push_back(line_);
  if (ended_.size() > kKeptLines) {
    ended_.pop_front();
    ++left_out_;
  }
  ended_last_ = line_;
  last_ = std::move(line_);
  line_.clear();
}

std::vector<std::string> ProgramText::TakeEnded() {
  std::vector<std::string> taken;
  taken.reserve(ended_.size() + 1);
  if (left_out_ != 0) {
    std::string note = std::to_string(left_out_);
    note += left_out_ == 1 ? " earlier line left out" : " earlier lines left out";
    taken.push_back('(' + note + ')');
  }
  std::move(ended_.begin(), ended_.end(), std::back_inserter(taken));
  ended_.clear();
  left_out_ = 0;
  return taken;
}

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

// A file played to the program as if a board sent it: ANSI art, an
// animation, a captured session. The reader hands the file on in chunks and
// the machine's receive side holds it back to the UART's character times
// (LineSink::Received blocks while the port's inbox is full), so a file of
// any size plays at the program's line speed in bounded memory. The play
// stops where the art ends and its SAUCE record begins; then the carrier
// drops. What the program sends is dropped: nobody reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"

namespace linux_side {
namespace {

// The SAUCE record, the last 128 bytes of a file that has one:
//   offset  0  "SAUCE00" (ID "SAUCE", version "00")
//   offset  7  title, author, group, date, file size, data and file type,
//              type info
//   offset 104 the number of 64-byte comment lines before the record
//   offset 105 flags, font name
// The comment block before it: "COMNT" and that many lines. The Ctrl-Z
// before the block (or the record) is the end-of-file mark that DOS's
// TYPE and the art viewers stop at.
constexpr std::string_view kSauceId = "SAUCE00";
constexpr std::size_t kSauceSize = 128;
constexpr std::size_t kCommentCountOffset = 104;
constexpr std::string_view kCommentId = "COMNT";
constexpr std::size_t kCommentLineSize = 64;
constexpr std::uint8_t kEndOfFileMark = 0x1A;  // Ctrl-Z
// The played length of a file whose end cannot be read first (a pipe).
constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

bool HasAt(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return at + text.size() <= bytes.size() &&
         std::equal(
             text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
             [](char want, std::uint8_t got) { return static_cast<std::uint8_t>(want) == got; });
}

// Where the art ends within tail: before the record, before its comment
// block when the block is where the record says, before the Ctrl-Z.
std::size_t ArtEndInTail(std::span<const std::uint8_t> tail) {
  if (tail.size() < kSauceSize || !HasAt(tail, tail.size() - kSauceSize, kSauceId)) {
    // No record: DOS's own end-of-file mark as the last byte is not art.
    const bool marked = !tail.empty() && tail.back() == kEndOfFileMark;
    return tail.size() - (marked ? 1 : 0);
  }
  std::size_t end = tail.size() - kSauceSize;
  const std::size_t comment_lines = tail[end + kCommentCountOffset];
  const std::size_t block = kCommentId.size() + comment_lines * kCommentLineSize;
  if (comment_lines != 0 && end >= block && HasAt(tail, end - block, kCommentId)) end -= block;
  if (end > 0 && tail[end - 1] == kEndOfFileMark) --end;
  return end;
}

class FileLine : public FdLine {
 public:
  FileLine(posix::UniqueFd fd, const std::string& path, std::uint64_t played,
           std::shared_ptr<LineNotes> notes)
      : FdLine(std::move(fd), "file:" + path), played_(played), notes_(std::move(notes)) {}
  ~FileLine() override { Close(); }

  void Send(std::span<const std::uint8_t> bytes) override { (void)bytes; }

 protected:
  // Reader thread: what lies past the art (the SAUCE record) is read and
  // dropped, so that the end of the file is the end of the call.
  bool Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink) override {
    const std::uint64_t left = played_ - std::min(played_, delivered_);
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
    delivered_ += bytes.size();
    return taken == 0 || sink.Received(bytes.first(taken));
  }

  // A file has no modem to say NO CARRIER: the text would land on the
  // picture. The carrier drops all the same (the sink hears Closed).
  void FarEndGone(machine::LineSink& sink) override {
    (void)sink;
    if (notes_) notes_->SetPlayedOut();
  }

 private:
  const std::uint64_t played_;
  std::uint64_t delivered_ = 0;  // reader thread only
  std::shared_ptr<LineNotes> notes_;
};

// The file, open for reading, or none and the reason. A FIFO is opened
// without waiting for its writer: the reader waits for its bytes instead,
// where the program's stop and signals still reach it.
posix::UniqueFd OpenArtFile(const std::string& path, struct stat& info, std::string& why) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    why = std::strerror(errno);
    return {};
  }
  if (::fstat(fd.get(), &info) != 0) {
    why = std::strerror(errno);
    return {};
  }
  if (S_ISDIR(info.st_mode)) {
    why = std::strerror(EISDIR);
    return {};
  }
  return fd;
}

// A file that can be read from its end (a regular one) loses its SAUCE;
// a pipe plays whole.
std::uint64_t PlayedLengthOf(int fd, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return kWholeFile;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::vector<std::uint8_t> tail(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kSauceTailLimit)));
  const auto from = static_cast<off_t>(size - tail.size());
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
  if (got != static_cast<ssize_t>(tail.size())) return size;
  return PlayedLength(size, tail);
}

}  // namespace

std::uint64_t PlayedLength(std::uint64_t size, std::span<const std::uint8_t> tail) {
  if (tail.size() > size) tail = tail.last(static_cast<std::size_t>(size));
  return size - tail.size() + ArtEndInTail(tail);
}

std::unique_ptr<machine::Line> OpenFileLine(const std::string& path,
                                            std::shared_ptr<LineNotes> notes, std::string& why) {
  struct stat info {};
  posix::UniqueFd fd = OpenArtFile(path, info, why);
  if (!fd.valid()) return nullptr;
  const std::uint64_t played = PlayedLengthOf(fd.get(), info);
  return std::make_unique<FileLine>(std::move(fd), path, played, std::move(notes));
}

// The file is looked at, not opened: the line opens it once, so that a
// FIFO's writer never sees a reader come and go (and die of SIGPIPE).
bool CheckLineAtStart(const LineConfig& config, std::string& why) {
  if (config.kind != LineKind::File) return true;
  struct stat info {};
  if (::stat(config.path.c_str(), &info) != 0 || ::access(config.path.c_str(), R_OK) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    why = std::strerror(EISDIR);
    return false;
  }
  return true;
}

}  // namespace linux_side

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
#include <optional>
#include <vector>

#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/sauce.h"

namespace linux_side {
namespace {

// The played length of a file whose end cannot be read first (a pipe).
constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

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

// The file, open for reading, or none and the reason.
posix::UniqueFd OpenArtFile(const std::string& path, struct stat& info, std::string& why) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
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

// A regular file's last bytes, as many as a SAUCE record and its comments
// take; none when they cannot be read.
std::optional<std::vector<std::uint8_t>> ReadTail(int fd, std::uint64_t size) {
  std::vector<std::uint8_t> tail(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kSauceTailLimit)));
  const auto from = static_cast<off_t>(size - tail.size());
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
  if (got != static_cast<ssize_t>(tail.size())) return std::nullopt;
  return tail;
}

// A file that can be read from its end (a regular one) loses its SAUCE;
// a pipe plays whole.
std::uint64_t PlayedLengthOf(int fd, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return kWholeFile;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto tail = ReadTail(fd, size);
  return tail ? PlayedLength(size, *tail) : size;
}

}  // namespace

std::uint64_t PlayedLength(std::uint64_t size, std::span<const std::uint8_t> tail) {
  if (tail.size() > size) tail = tail.last(static_cast<std::size_t>(size));
  return size - tail.size() + sauce::ArtLength(tail);
}

std::unique_ptr<machine::Line> OpenFileLine(const std::string& path,
                                            std::shared_ptr<LineNotes> notes, std::string& why) {
  struct stat info {};
  posix::UniqueFd fd = OpenArtFile(path, info, why);
  if (!fd.valid()) return nullptr;
  const std::uint64_t played = PlayedLengthOf(fd.get(), info);
  return std::make_unique<FileLine>(std::move(fd), path, played, std::move(notes));
}

std::optional<sauce::Record> ReadFileSauce(const std::string& path) {
  struct stat info {};
  std::string why;
  const posix::UniqueFd fd = OpenArtFile(path, info, why);
  if (!fd.valid() || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto tail = ReadTail(fd.get(), static_cast<std::uint64_t>(info.st_size));
  return tail ? sauce::Read(*tail) : std::nullopt;
}

bool CheckLineAtStart(const LineConfig& config, std::string& why) {
  if (config.kind != LineKind::File) return true;
  struct stat info {};
  return OpenArtFile(config.path, info, why).valid();
}

}  // namespace linux_side

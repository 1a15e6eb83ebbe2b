// A new pseudo-terminal whose slave another program opens as its serial
// port. This process keeps the slave open too, so that the line stays up
// until a far program has come, and the slave is raw so that bytes pass
// unchanged. Once a far program has opened the slave, ours is closed: the
// kernel then counts the far programs that have it, and when the last has
// closed it the far end has hung up, and the master reads the end of the
// line as any line that closes does. The line can be called again: when a
// far program opens the slave anew, the carrier comes back, as a modem's
// does when it answers the next call. The optional link to the slave is
// made only where nothing exists yet, and removed at exit only while it is
// still our link.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/linux/lines/capture_tap.h"
#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/lines.h"
#include "platform/linux/lines/tty_settings.h"

namespace linux_side {
namespace {

// What the far program has not read when the master closes is lost (the
// kernel flushes the slave at the hang-up), so the close waits for it to
// be read: as long as the line would take to deliver it, and half a second
// more for a far program that is busy or not scheduled (on a loaded machine
// a tenth of a second lost a key now and then), but never long for a far
// program that does not read.
constexpr auto kReadGrace = std::chrono::milliseconds(500);
// The kernel moves what is written to the master into the slave's input in
// a work item of its own, which a loaded machine runs late: until then the
// slave says nothing is unread. So "nothing unread" is believed this long
// after the last write, or once the bytes were seen there.
constexpr auto kLanding = std::chrono::milliseconds(200);
constexpr auto kReadWaitLimit = std::chrono::seconds(1);
constexpr auto kReadPoll = std::chrono::milliseconds(1);
constexpr int kBitsPerCharacter = 10;
constexpr std::uint32_t kFastestBaud = 115200;

// Links to remove should the process die by a signal. Written before the
// link exists and cleared after it is gone, read only by the handler.
constexpr int kLinkSlots = 4;
struct LinkSlot {
  std::atomic<bool> used{false};
  char path[PATH_MAX] = {};
  char target[PATH_MAX] = {};
};
std::array<LinkSlot, kLinkSlots> link_slots;

LinkSlot* RememberLink(const std::string& path, const std::string& target) {
  if (path.size() >= PATH_MAX || target.size() >= PATH_MAX) return nullptr;
  for (LinkSlot& slot : link_slots) {
    if (slot.used.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    std::memcpy(slot.target, target.c_str(), target.size() + 1);
    slot.used = true;
    return &slot;
  }
  return nullptr;
}

// Reads what inotify has noted, to wait for the next note.
void DrainNotes(int notes) {
  alignas(inotify_event) char buffer[sizeof(inotify_event) + PATH_MAX + 1];
  while (::read(notes, buffer, sizeof buffer) > 0) {
  }
}

bool IsOurLink(const std::string& link, const std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return length >= 0 && std::string(buffer, static_cast<std::size_t>(length)) == target;
}

// Calls came once the first far program has opened the slave, from the
// kernel's note of the open of its device node. Only that first note
// counts: the kernel merges notes of the same kind that follow each other
// unread, so opens and closes could not be counted from them.
class FarProgramWatch {
 public:
  template <typename Came>
  bool Start(const std::string& slave_path, Came came) {
    notes_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notes_.valid() || !stop_.Open()) return false;
    if (::inotify_add_watch(notes_.get(), slave_path.c_str(), IN_OPEN) < 0) return false;
    thread_ = std::thread([this, came] {
      if (WaitForOpen()) came();
    });
    return true;
  }
  ~FarProgramWatch() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.Wake();
    thread_.join();
  }

 private:
  // True once a far program has opened the slave; false on Stop.
  bool WaitForOpen() {
    for (;;) {
      pollfd waits[2] = {{notes_.get(), POLLIN, 0}, {stop_.PollFd(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return false;
      if (waits[1].revents != 0) return false;
      alignas(inotify_event) char buffer[sizeof(inotify_event) + PATH_MAX + 1];
      const ssize_t got = ::read(notes_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_OPEN) != 0) return true;
      }
    }
  }

  posix::UniqueFd notes_;
  posix::WakeEvent stop_;
  std::thread thread_;
};

class PtyLine : public FdLine {
 public:
  PtyLine(posix::UniqueFd master, posix::UniqueFd slave, std::string slave_path, std::string link)
      : FdLine(std::move(master), "pty " + slave_path),
        slave_(std::move(slave)),
        slave_path_(std::move(slave_path)),
        link_(std::move(link)) {
    AllowReadingOnCpu();
  }

  ~PtyLine() override {
    watch_.Stop();
    Close();
    RemoveLink();
  }

  void Configure(const machine::LineSettings& settings) override {
    if (settings.baud != 0) baud_ = settings.baud;
  }

  // Where the kernel cannot tell us of opens, the far program may come and
  // go and the line stays up until it closes here.
  void WatchFarEnd() {
    watch_.Start(slave_path_, [this] { slave_.Reset(); });
  }

  // Makes the link; false (with errno set) when the name is taken.
  bool MakeLink() {
    if (link_.empty()) return true;
    slot_ = RememberLink(link_, slave_path_);
    // symlink() never replaces what is there: a file, a directory or a link
    // of someone else's stays as it is, and the line is refused.
    if (::symlink(slave_path_.c_str(), link_.c_str()) == 0) return true;
    const int error = errno;
    if (slot_) slot_->used = false;
    slot_ = nullptr;
    link_.clear();
    errno = error;
    return false;
  }

  const std::string& slave_path() const { return slave_path_; }

 protected:
  // The master hangs up (POLLHUP) while no far program has the slave, and
  // stops once one has opened it again. The watch is set before the first
  // look, so that an open in between is not missed.
  bool AwaitCallAgain(int stop_fd) override {
    posix::UniqueFd notes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notes.valid() || ::inotify_add_watch(notes.get(), slave_path_.c_str(), IN_OPEN) < 0)
      return false;
    for (;;) {
      if (FarProgramHasTheSlave()) return true;
      pollfd waits[2] = {{notes.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return false;
      if (waits[1].revents != 0) return false;
      DrainNotes(notes.get());
    }
  }

 private:
  bool FarProgramHasTheSlave() const {
    pollfd master{fd(), 0, 0};
    return ::poll(&master, 1, 0) >= 0 && (master.revents & POLLHUP) == 0;
  }

  void BeforeClosing() override {
    // The watch has stopped: the slave is ours to look at.
    posix::UniqueFd opened;
    int slave = slave_.get();
    if (slave < 0) {
      opened.Reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      slave = opened.get();
    }
    if (slave < 0) return;
    const auto landed_by = LastWrite() + kLanding;
    // Set once the slave holds unread bytes: the end of the wait for them.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (auto now = std::chrono::steady_clock::now();; now = std::chrono::steady_clock::now()) {
      int unread = 0;
      if (::ioctl(slave, FIONREAD, &unread) != 0) return;
      if (unread <= 0) {
        // Read by the far program once it was there, or nothing written of late.
        if (deadline || now >= landed_by) return;
      } else if (!deadline) {
        const auto delivery = std::chrono::microseconds(std::int64_t{unread} * kBitsPerCharacter *
                                                        1'000'000 / baud_.load());
        deadline = now + kReadGrace +
                   std::min<std::chrono::steady_clock::duration>(delivery, kReadWaitLimit);
      }
      if (deadline && now >= *deadline) return;
      std::this_thread::sleep_for(kReadPoll);
    }
  }

  void RemoveLink() {
    if (link_.empty()) return;
    if (IsOurLink(link_, slave_path_)) ::unlink(link_.c_str());
    if (slot_) slot_->used = false;
  }

  posix::UniqueFd slave_;  // closed by the watch's thread alone, once
  std::atomic<std::uint32_t> baud_{kFastestBaud};
  std::string slave_path_;
  FarProgramWatch watch_;
  std::string link_;
  LinkSlot* slot_ = nullptr;
};

std::string ErrorText(const std::string& what) { return what + std::strerror(errno); }

}  // namespace

std::unique_ptr<machine::Line> OpenPtyLine(const std::string& link, std::string& why) {
  posix::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    why = ErrorText("");
    return nullptr;
  }
  char name[PATH_MAX];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) {
    why = ErrorText("");
    return nullptr;
  }
  posix::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid() || !tty::MakeRaw(slave.get())) {
    why = ErrorText("");
    return nullptr;
  }
  auto line = std::make_unique<PtyLine>(std::move(master), std::move(slave), name, link);
  // Watched before the link exists, so that no far program can open the
  // slave unseen.
  line->WatchFarEnd();
  if (!line->MakeLink()) {
    why = ErrorText(link + ": ");
    return nullptr;
  }
  return line;
}

std::string PtySlavePath(const machine::Line& line) {
  const auto* pty = dynamic_cast<const PtyLine*>(&Untapped(line));
  return pty ? pty->slave_path() : std::string();
}

void RemovePtyLinksFromSignal() {
  for (LinkSlot& slot : link_slots) {
    if (!slot.used.load()) continue;
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(slot.path, buffer, sizeof buffer - 1);
    if (length < 0) continue;
    buffer[length] = '\0';
    if (std::strcmp(buffer, slot.target) == 0) ::unlink(slot.path);
  }
}

}  // namespace linux_side

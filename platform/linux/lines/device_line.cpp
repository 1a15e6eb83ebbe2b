// A serial device: taken for this process alone, raw, at the speed and
// format the UART programs, with DTR and RTS following its modem control
// register, and given its own settings back when the line closes.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/linux/lines/device_lock.h"
#include "platform/linux/lines/fd_line.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/tty_settings.h"

namespace linux_side {
namespace {

class DeviceLine : public FdLine {
 public:
  DeviceLine(posix::UniqueFd fd, const std::string& path, const tty::Saved& saved,
             lock::LockFile lock)
      : FdLine(std::move(fd), path), saved_(saved), lock_(std::move(lock)) {
    tty::RegisterForSignalRestore(this->fd(), saved_);
    AllowReadingOnCpu();
  }

  // The settings go back first, then the device is let go; the lock file
  // goes last, once the device is closed (a member, destroyed after this).
  ~DeviceLine() override {
    Stop();
    tty::UnregisterSignalRestore(fd());
    tty::Restore(fd(), saved_);
    lock::ReleaseDevice(fd());
    Close();
  }

  void Configure(const machine::LineSettings& settings) override {
    const bool format_changed =
        settings.baud != applied_.baud || settings.data_bits != applied_.data_bits ||
        settings.parity != applied_.parity || settings.stop_bits != applied_.stop_bits;
    if (format_changed || first_) tty::ApplyFormat(fd(), settings);
    if (settings.dtr != applied_.dtr || settings.rts != applied_.rts || first_) {
      // A pty or an adapter without modem lines refuses; the data still flows.
      tty::SetModemLines(fd(), tty::ModemChangeFor(settings.dtr, settings.rts));
    }
    if (settings.break_on != applied_.break_on) tty::SetBreak(fd(), settings.break_on);
    applied_ = settings;
    first_ = false;
  }

 protected:
  // A real modem says NO CARRIER itself, and a device that vanished (an
  // adapter pulled out) has nobody to say it for.
  void FarEndGone(machine::LineSink&) override {}

 private:
  tty::Saved saved_;
  lock::LockFile lock_;
  machine::LineSettings applied_;
  bool first_ = true;
};

// Another program's exclusive mode refuses the open itself.
std::string OpenFailure(int error) {
  if (error == EBUSY)
    return "in use by another program (" + std::string(std::strerror(error)) + ")";
  return std::strerror(error);
}

}  // namespace

std::unique_ptr<machine::Line> OpenDeviceLine(const std::string& path, std::string& why) {
  // The lock file is looked at before the device is opened: opening a
  // serial device raises DTR, which would disturb the program that has it.
  std::optional<lock::LockFile> lock =
      lock::LockFile::Take(path, lock::SystemLockDirectories(), why);
  if (!lock) return nullptr;
  posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    why = OpenFailure(errno);
    return nullptr;
  }
  if (!lock::TakeDevice(fd.get(), why)) return nullptr;
  tty::Saved saved;
  if (!tty::Save(fd.get(), saved) || !tty::MakeRaw(fd.get())) {
    why = std::strerror(errno);
    lock::ReleaseDevice(fd.get());
    return nullptr;
  }
  return std::make_unique<DeviceLine>(std::move(fd), path, saved, std::move(*lock));
}

}  // namespace linux_side

#include "platform/linux/lines/lines.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/linux/lines/device_lock.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/tty_settings.h"

namespace linux_side {
namespace {

const std::string kDeviceDirectory = "/dev/";

}  // namespace

void LineNotes::Add(std::string note) {
  std::lock_guard lock(lock_);
  notes_.push_back(std::move(note));
}

std::vector<std::string> LineNotes::Take() {
  std::lock_guard lock(lock_);
  return std::exchange(notes_, {});
}

void LineState::Set(std::string text) {
  std::lock_guard lock(lock_);
  text_ = std::move(text);
}

std::string LineState::Get() const {
  std::lock_guard lock(lock_);
  return text_;
}

bool IsActiveConsole(const std::string& device_path, const std::string& console_list) {
  char real[PATH_MAX];
  const std::string path = ::realpath(device_path.c_str(), real) ? real : device_path;
  std::ifstream list(console_list);
  std::string name;
  while (list >> name) {
    if (path == kDeviceDirectory + name) return true;
  }
  return false;
}

std::unique_ptr<machine::Line> OpenLine(const LineConfig& config, std::string& why,
                                        std::shared_ptr<LineNotes> notes) {
  // The first serial port is often where the kernel writes its messages
  // and runs a login: raising DTR and reading it would fight them. Only a
  // user who names it gets it.
  if (config.kind == LineKind::Device && config.by_default && IsActiveConsole(config.path)) {
    why = "the kernel's console (" + std::string(kActiveConsoleList) +
          "), not taken by default; name it in --comN= to use it";
    return nullptr;
  }
  switch (config.kind) {
    case LineKind::Device: {
      auto device = OpenDeviceLine(config.path, why);
      // A PC without its serial port still has the modem of its own.
      if (!device && config.modem_if_absent && DeviceIsAbsent(why)) {
        why.clear();
        return OpenModemLine(config, why);
      }
      return device;
    }
    case LineKind::Modem:
      return OpenModemLine(config, why);
    case LineKind::Telnet:
      return OpenTelnetLine(config.host, config.port, why);
    case LineKind::Tcp:
      return OpenTcpLine(config.host, config.port, why);
    case LineKind::Pty:
      return OpenPtyLine(config.path, why);
    case LineKind::Exec:
      return OpenExecLine(config.command, std::move(notes), why);
    case LineKind::File:
      return OpenFileLine(config.path, std::move(notes), why);
    case LineKind::Ssh:
      return OpenSshLine(config, std::move(notes), why);
    case LineKind::Rlogin:
      return OpenRloginLine(config, why);
    case LineKind::None:
      break;
  }
  return nullptr;
}

void UndoLinesFromSignal() {
  tty::RestoreRegisteredFromSignal();
  RemovePtyLinksFromSignal();
  lock::RemoveLockFilesFromSignal();
}

}  // namespace linux_side

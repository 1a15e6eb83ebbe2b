#include "platform/linux/lines/lines.h"

#include <utility>

#include "platform/linux/lines/device_lock.h"
#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/tty_settings.h"

namespace linux_side {

void LineNotes::Add(std::string note) {
  std::lock_guard lock(lock_);
  notes_.push_back(std::move(note));
}

std::vector<std::string> LineNotes::Take() {
  std::lock_guard lock(lock_);
  return std::exchange(notes_, {});
}

std::unique_ptr<machine::Line> OpenLine(const LineConfig& config, std::string& why,
                                        std::shared_ptr<LineNotes> notes) {
  switch (config.kind) {
    case LineKind::Device: return OpenDeviceLine(config.path, why);
    case LineKind::Telnet: return OpenTelnetLine(config.host, config.port, why);
    case LineKind::Tcp: return OpenTcpLine(config.host, config.port, why);
    case LineKind::Pty: return OpenPtyLine(config.path, why);
    case LineKind::Exec: return OpenExecLine(config.command, std::move(notes), why);
    case LineKind::None: break;
  }
  return nullptr;
}

void UndoLinesFromSignal() {
  tty::RestoreRegisteredFromSignal();
  RemovePtyLinksFromSignal();
  lock::RemoveLockFilesFromSignal();
}

}  // namespace linux_side

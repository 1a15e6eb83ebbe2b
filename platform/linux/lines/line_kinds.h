// Private to the host layer: the opener of each kind of line.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/lines/lines.h"
#include "platform/machine/line.h"
#include "platform/posix/fd.h"

namespace linux_side {

std::unique_ptr<machine::Line> OpenDeviceLine(const std::string& path, std::string& why);
std::unique_ptr<machine::Line> OpenTcpLine(const std::string& host, const std::string& port,
                                           std::string& why);
std::unique_ptr<machine::Line> OpenTelnetLine(const std::string& host, const std::string& port,
                                              std::string& why);
std::unique_ptr<machine::Line> OpenPtyLine(const std::string& link, std::string& why);
std::unique_ptr<machine::Line> OpenExecLine(const std::string& command,
                                            std::shared_ptr<LineNotes> notes, std::string& why);

// A connected TCP socket, or none and the reason.
posix::UniqueFd ConnectTcp(const std::string& host, const std::string& port, std::string& why);

void RemovePtyLinksFromSignal();

}  // namespace linux_side

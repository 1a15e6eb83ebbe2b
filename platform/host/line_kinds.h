// Private to the host layer: the opener of each kind of line.
#pragma once

#include <memory>
#include <string>

#include "platform/host/fd.h"
#include "platform/host/lines.h"
#include "platform/machine/line.h"

namespace host {

std::unique_ptr<machine::Line> OpenDeviceLine(const std::string& path, std::string& why);
std::unique_ptr<machine::Line> OpenTcpLine(const std::string& host, const std::string& port,
                                           std::string& why);
std::unique_ptr<machine::Line> OpenTelnetLine(const std::string& host, const std::string& port,
                                              std::string& why);
std::unique_ptr<machine::Line> OpenPtyLine(const std::string& link, std::string& why);
std::unique_ptr<machine::Line> OpenExecLine(const std::string& command,
                                            std::shared_ptr<LineNotes> notes, std::string& why);

// A connected TCP socket, or none and the reason.
UniqueFd ConnectTcp(const std::string& host, const std::string& port, std::string& why);

void RemovePtyLinksFromSignal();

}  // namespace host

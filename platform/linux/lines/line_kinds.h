// Private to the lines: the opener of each kind of line.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/lines/lines.h"
#include "platform/linux/lines/sauce.h"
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
std::unique_ptr<machine::Line> OpenFileLine(const std::string& path,
                                            std::shared_ptr<LineNotes> notes, std::string& why);

// The most of a file's end that holds its SAUCE record, its comment block
// and the end-of-file mark before them.
inline constexpr std::size_t kSauceTailLimit = sauce::kTailLimit;

// How much of a file of size bytes is played, given its last bytes (tail,
// at most kSauceTailLimit of them): all but a SAUCE record, its comment
// block and the Ctrl-Z before them; without a record, all but a Ctrl-Z that
// is the file's last byte.
std::uint64_t PlayedLength(std::uint64_t size, std::span<const std::uint8_t> tail);
// The SAUCE record of a regular file, or none (a pipe is not read for one).
std::optional<sauce::Record> ReadFileSauce(const std::string& path);

// A modem of our own: dials and answers telnet and TCP calls (modem_line.cpp).
std::unique_ptr<machine::Line> OpenModemLine(const LineConfig& config, std::string& why);
// Whether a device's open failed because there is no serial port: none
// there, or a device with no UART behind it (why as OpenDeviceLine gave it).
bool DeviceIsAbsent(const std::string& why);

// Starts a non-blocking connect to address in socket_fd, with the options
// every network line has: 0 when connected, EINPROGRESS while it goes on,
// or the errno it failed with.
int StartConnect(const addrinfo& address, posix::UniqueFd& socket_fd);

// A connected TCP socket, or none and the reason.
posix::UniqueFd ConnectTcp(const std::string& host, const std::string& port, std::string& why);

void RemovePtyLinksFromSignal();

}  // namespace linux_side

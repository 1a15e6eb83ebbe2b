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
// terminal_type: what the line tells the board when it asks (TTYPE).
std::unique_ptr<machine::Line> OpenTelnetLine(const std::string& host, const std::string& port,
                                              const std::string& terminal_type, std::string& why);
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

// An SSH or RLogin call: fd is the line's end of the call's bytes; pump
// carries them until either end goes, and hangs up as it goes (the fd is
// closed before it).
struct LoginBridge {
  posix::UniqueFd fd;
  std::shared_ptr<void> pump;
};

// Calls config's host, checks its key against the known hosts file, logs
// in and opens a shell; nothing and the reason ("host key: ...") when a
// step fails. A refused host key asks notes for its exit code.
LoginBridge StartSsh(const LineConfig& config, std::shared_ptr<LineNotes> notes, std::string& why);
// A call made on a thread of its own, for the modem: fd's first byte is
// kLoginCallUp once the call is up, then the call's bytes (the protocol
// taken off); fd ends at once when the call fails (an unknown host key is
// refused: nobody is asked). Dropping pump cancels a call under way; fd
// must close first.
inline constexpr std::uint8_t kLoginCallUp = 1;
LoginBridge CallSshInBackground(const LineConfig& config, std::string& why);
LoginBridge CallRloginInBackground(const LineConfig& config, std::string& why);

// The line: with questions served, the call is made on the line's own
// thread (see ssh_line.cpp); else before it is returned.
std::unique_ptr<machine::Line> OpenSshLine(const LineConfig& config,
                                           std::shared_ptr<LineNotes> notes,
                                           std::shared_ptr<LineQuestions> questions,
                                           std::string& why);
// An SSH line that makes its call on its own thread: its state as it
// calls ("calling", then the failed step); nothing for other lines.
std::shared_ptr<const LineState> SshLineState(const machine::Line& line);
std::unique_ptr<machine::Line> OpenRloginLine(const LineConfig& config, std::string& why);

// A modem of our own: dials and answers telnet and TCP calls (modem_line.cpp).
std::unique_ptr<machine::Line> OpenModemLine(const LineConfig& config, std::string& why);
// Whether a device's open failed because there is no serial port: none
// there, or a device with no UART behind it (why as OpenDeviceLine gave it).
bool DeviceIsAbsent(const std::string& why);

// Starts a non-blocking connect to address in socket_fd, with the options
// every network line has: 0 when connected, EINPROGRESS while it goes on,
// or the errno it failed with.
int StartConnect(const addrinfo& address, posix::UniqueFd& socket_fd);

// A connected TCP socket, or none and the reason; resolved, when given,
// tells whether the name was found (the failure was the connect's).
posix::UniqueFd ConnectTcp(const std::string& host, const std::string& port, std::string& why,
                           bool* resolved = nullptr);

void RemovePtyLinksFromSignal();

}  // namespace linux_side

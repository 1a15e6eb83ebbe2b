// Hanging up and calling again without leaving the terminal, on the port
// whose line the program opened. Hanging up is what the program's modem
// would do when DTR drops: the line closes (a network connection, a
// command or a pseudo-terminal: the far end sees it go; a serial device:
// DTR drops as the device closes), the carrier goes, and "NO CARRIER"
// arrives as for any carrier loss, which the program's own modem-status
// handling sees. Calling again opens a new line from the same --comN
// (telnet and tcp connect again, exec runs the command again, a pty is
// made anew and waits for a far program, a device raises DTR again) and
// the carrier comes back.
//
// Thread: the CPU's, between the program's instructions (a command of the
// menu run at the poll hook). The machine replaces the line without a lock
// held; the old line is only cut off here and closes on a thread of its
// own (port.h), and a telnet or TCP call connects on one (connecting_line.h),
// so neither holds the program. A device, a pty or a command opens here once
// its old line has closed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/terminal/status_line.h"
#include "platform/machine/line.h"
#include "platform/machine/machine.h"

namespace linux_side {

class Calls {
 public:
  // Opens COM port com's line anew; nothing and the reason when it cannot.
  using Opener = std::function<std::unique_ptr<machine::Line>(int com, std::string& why)>;
  // failed: told why a call could not be made (the program hears only
  // NO CARRIER, as from a modem whose call failed).
  using Failed = std::function<void(int com, const std::string& why)>;
  Calls(machine::Machine& pc, PortWatch& ports, Opener opener, Failed failed = nullptr);

  // Closes the line; nothing to do when no port is open or it is already
  // hung up. NO CARRIER is said only where the carrier was there.
  void HangUp();
  // Hangs up if need be, then opens the line again.
  void CallAgain();
  bool hung_up() const { return hung_up_; }

 private:
  machine::Machine& pc_;
  PortWatch& ports_;
  Opener opener_;
  Failed failed_;
  bool hung_up_ = false;
};

// The menu's commands for them: h hangs up, c calls again.
void AddCallCommands(CommandMenu& menu, Calls& calls);

}  // namespace linux_side

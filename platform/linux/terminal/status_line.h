// The line under the PC screen, where the user's terminal has a row to
// spare: the COM port the program uses and what it is wired to, the speed
// the UART is set to, whether the carrier is there, and how to quit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/linux/lines/lines.h"
#include "platform/machine/machine.h"

namespace linux_side {

struct PortStatus {
  int com = 0;                // 0 until the program has opened a port's line
  std::string wired_to;       // the line's description; a pty's slave device
  std::uint32_t baud = 0;     // as the UART is set; 0 before a divisor is written
  bool carrier = false;       // DCD
  bool capturing = false;     // the caller's capture of what the board sends is on
  std::string call{};         // a modem line's state ("dialling demo"); empty for others
  std::string playing{};      // the credit of the piece a file: line plays; empty for none
  std::string typed_speed{};  // the speed typed, where the program set another; else empty
  // Automatic downloads are off for this call.
  bool downloads_stopped = false;
  bool operator==(const PortStatus&) const = default;
};

// The status line's text, at most columns wide; empty while no port is
// open. A long line description is cut short ("...") so that the speed, the
// carrier and the way out stay in view. Printable ASCII only: the line's
// description is the user's text, and goes to a terminal's title too. A
// piece's credit follows the description and is cut with it.
// command_key names the key of the terminal's menu ("Ctrl-]"), shown as
// "Ctrl-] menu" before the way out; empty for none. Automatic downloads
// off for the call are said when there is room for it and the way out.
std::string StatusLineText(const PortStatus& status, int columns,
                           std::string_view command_key = {});

// What to tell the user about a speed the program set where the status
// line may not have shown it: one below 300 bps (a mistyped speed on the
// command line reads as 0, the lowest rate) or a divisor that no standard
// rate has. Empty for a standard rate and for no divisor at all.
std::string SpeedNote(int com, std::uint16_t divisor);

// The speed typed (the program's first word) where the program set
// another from it (115200 does not fit its 16-bit word and gives 57600;
// "abc" reads as 0): empty when typed is the speed set, or a hexadecimal
// word ($FFFF), whose rate the user chose knowingly.
std::string TypedSpeedDiffers(std::string_view typed, std::uint16_t divisor);
// What to tell the user about it: the speed typed, the one set, and how to
// get the one wanted. Empty when TypedSpeedDiffers is.
std::string TypedSpeedNote(int com, std::string_view typed, std::uint16_t divisor);

// Which COM port's line the program opened, and what it is wired to. The
// program opens the line of the port it installs, by touching that UART's
// registers, and no other: that is the port the status line is about.
class PortWatch {
 public:
  // The same opener, noting the port and its line when it gives one.
  machine::Machine::LineOpener Watch(int com, machine::Machine::LineOpener opener);
  // The watched port as the machine has it now.
  PortStatus Status(const machine::Machine& pc) const;
  // The speed the user typed for the program, to compare with the one set.
  void SetTypedSpeed(std::string typed);
  // TypedSpeedNote, else SpeedNote, for the watched port as the machine
  // has it now.
  std::string SpeedNote(const machine::Machine& pc) const;
  // The watched port (0: none yet), and its new line after a call again.
  int com() const;
  void CalledAgain(const machine::Line& line);
  // Ends the watched line's call as the line itself can (a modem stays, in
  // command mode); false when the line cannot, and is to be closed.
  bool HangUpCall() const;
  // Whether a port's automatic downloads are off for its call (any
  // thread); nullptr for no downloads.
  void WatchDownloads(std::function<bool(int com)> stopped);

 private:
  void Opened(int com, const machine::Line& line);
  static std::string WiredTo(const machine::Line& line);

  mutable std::mutex lock_;  // openers run on whichever thread touched the port
  int com_ = 0;
  std::string wired_to_;
  std::string typed_speed_;
  std::shared_ptr<const LineState> call_;  // a modem line's
  std::function<bool(int com)> downloads_stopped_;
};

}  // namespace linux_side

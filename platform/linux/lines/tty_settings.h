// A serial device's termios, set through the kernel's termios2 interface so
// that any speed the UART's divisor gives (not only the standard ones) can
// be programmed; kept apart because its headers clash with <termios.h>.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine/line.h"

namespace linux_side::tty {

// A tty's settings as they were, to be put back when the line closes.
struct Saved {
  static constexpr std::size_t kBytes = 64;
  alignas(8) unsigned char bytes[kBytes] = {};
  bool valid = false;
};

bool Save(int fd, Saved& saved);
bool Restore(int fd, const Saved& saved);
// Raw mode: no echo, no line editing, no signals, no translation; the
// receiver on and modem status lines ignored.
bool MakeRaw(int fd);
// Speed, data bits, parity and stop bits. The speed is the UART's where
// the driver takes it, else the nearest standard one (DeviceSpeed).
bool ApplyFormat(int fd, const machine::LineSettings& settings);
// The slowest speed that a serial driver has. Slower UART speeds (the
// divisor goes down to 2 bits per second) get this; 0 is never asked for,
// as it means "hang up" to a tty.
inline constexpr std::uint32_t kSlowestDeviceBaud = 50;
// The speed a device is asked for first: the UART's, at least the slowest.
std::uint32_t DeviceSpeed(std::uint32_t uart_baud);
// The standard speed nearest to baud, for a driver that takes no other.
std::uint32_t NearestStandardSpeed(std::uint32_t baud);
// The speeds as the kernel now has them (for tests and messages).
std::uint32_t OutputSpeed(int fd);
std::uint32_t InputSpeed(int fd);

// The modem control bits to raise and to drop for a UART's MCR.
struct ModemChange {
  int raise = 0;  // TIOCM_* bits
  int drop = 0;
  bool operator==(const ModemChange&) const = default;
};
ModemChange ModemChangeFor(bool dtr, bool rts);
// TIOCMBIS and TIOCMBIC; false where the device has no modem lines (a pty).
bool SetModemLines(int fd, const ModemChange& change);
bool SetBreak(int fd, bool on);

// Settings that a dying process puts back from its signal handler.
void RegisterForSignalRestore(int fd, const Saved& saved);
void UnregisterSignalRestore(int fd);
void RestoreRegisteredFromSignal();  // async-signal-safe

}  // namespace linux_side::tty

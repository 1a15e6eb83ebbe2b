// Only the kernel's own terminal headers here: <asm/termbits.h> has
// termios2 and BOTHER, and cannot share a file with <termios.h>.
#include "platform/linux/lines/tty_settings.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>

namespace linux_side::tty {
namespace {

static_assert(sizeof(termios2) <= Saved::kBytes, "termios2 fits the saved area");

bool Get(int fd, termios2& settings) { return ::ioctl(fd, TCGETS2, &settings) == 0; }
bool Set(int fd, const termios2& settings) { return ::ioctl(fd, TCSETS2, &settings) == 0; }

tcflag_t DataBitsFlag(std::uint8_t data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t ParityFlags(char parity) {
  switch (parity) {
    case 'E':
      return PARENB;
    case 'O':
      return PARENB | PARODD;
    case 'M':
      return PARENB | PARODD | CMSPAR;  // stick parity, always 1
    case 'S':
      return PARENB | CMSPAR;  // stick parity, always 0
    default:
      return 0;
  }
}

// The speeds that have a constant of their own: programs that read the
// settings back with tcgetattr() see these as they expect.
struct StandardSpeed {
  std::uint32_t baud;
  tcflag_t code;
};
constexpr StandardSpeed kStandardSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
};

static_assert(kStandardSpeeds[0].baud == kSlowestDeviceBaud, "the slowest speed has a constant");

// BOTHER takes the speed as a number, so the odd rates that a divisor
// gives (115200 / 7, say) are programmed as they are.
tcflag_t SpeedCode(std::uint32_t baud) {
  for (const StandardSpeed& speed : kStandardSpeeds) {
    if (speed.baud == baud) return speed.code;
  }
  return BOTHER;
}

void SetSpeed(termios2& settings, std::uint32_t baud) {
  const tcflag_t code = SpeedCode(baud);
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= code | (code << IBSHIFT);
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
}

constexpr int kRestoreSlots = 8;
struct RestoreSlot {
  std::atomic<int> fd{-1};
  termios2 settings{};
};
RestoreSlot restore_slots[kRestoreSlots];

}  // namespace

bool Save(int fd, Saved& saved) {
  termios2 settings{};
  saved.valid = Get(fd, settings);
  if (saved.valid) std::memcpy(saved.bytes, &settings, sizeof settings);
  return saved.valid;
}

bool Restore(int fd, const Saved& saved) {
  if (!saved.valid) return false;
  termios2 settings{};
  std::memcpy(&settings, saved.bytes, sizeof settings);
  return Set(fd, settings);
}

bool MakeRaw(int fd) {
  termios2 settings{};
  if (!Get(fd, settings)) return false;
  settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  settings.c_oflag &= ~OPOST;
  settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  settings.c_cflag |= CREAD | CLOCAL;
  settings.c_cflag &= ~CRTSCTS;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  return Set(fd, settings);
}

bool ApplyFormat(int fd, const machine::LineSettings& line) {
  termios2 settings{};
  if (!Get(fd, settings)) return false;
  settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  settings.c_cflag |= DataBitsFlag(line.data_bits) | ParityFlags(line.parity);
  if (line.stop_bits > 1) settings.c_cflag |= CSTOPB;
  // Before the program writes a divisor the device keeps its own speed.
  if (line.baud == 0) return Set(fd, settings);
  const std::uint32_t wanted = DeviceSpeed(line.baud);
  SetSpeed(settings, wanted);
  if (Set(fd, settings)) return true;
  // A driver that takes only the standard speeds refuses BOTHER.
  SetSpeed(settings, NearestStandardSpeed(wanted));
  return Set(fd, settings);
}

std::uint32_t DeviceSpeed(std::uint32_t uart_baud) {
  return uart_baud < kSlowestDeviceBaud ? kSlowestDeviceBaud : uart_baud;
}

std::uint32_t NearestStandardSpeed(std::uint32_t baud) {
  std::uint32_t best = kStandardSpeeds[0].baud;
  for (const StandardSpeed& speed : kStandardSpeeds) {
    const auto distance = [baud](std::uint32_t s) { return s > baud ? s - baud : baud - s; };
    if (distance(speed.baud) < distance(best)) best = speed.baud;
  }
  return best;
}

std::uint32_t OutputSpeed(int fd) {
  termios2 settings{};
  return Get(fd, settings) ? settings.c_ospeed : 0;
}

std::uint32_t InputSpeed(int fd) {
  termios2 settings{};
  return Get(fd, settings) ? settings.c_ispeed : 0;
}

ModemChange ModemChangeFor(bool dtr, bool rts) {
  ModemChange change;
  (dtr ? change.raise : change.drop) |= TIOCM_DTR;
  (rts ? change.raise : change.drop) |= TIOCM_RTS;
  return change;
}

bool SetModemLines(int fd, const ModemChange& change) {
  bool ok = true;
  if (change.raise != 0) ok = ::ioctl(fd, TIOCMBIS, &change.raise) == 0 && ok;
  if (change.drop != 0) ok = ::ioctl(fd, TIOCMBIC, &change.drop) == 0 && ok;
  return ok;
}

bool SetBreak(int fd, bool on) { return ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK) == 0; }

void RegisterForSignalRestore(int fd, const Saved& saved) {
  if (!saved.valid) return;
  for (RestoreSlot& slot : restore_slots) {
    if (slot.fd.load() != -1) continue;
    std::memcpy(&slot.settings, saved.bytes, sizeof slot.settings);
    int expected = -1;
    if (slot.fd.compare_exchange_strong(expected, fd)) return;
  }
}

void UnregisterSignalRestore(int fd) {
  for (RestoreSlot& slot : restore_slots) {
    int expected = fd;
    slot.fd.compare_exchange_strong(expected, -1);
  }
}

void RestoreRegisteredFromSignal() {
  for (RestoreSlot& slot : restore_slots) {
    const int fd = slot.fd.load();
    if (fd >= 0) ::ioctl(fd, TCSETS2, &slot.settings);
  }
}

}  // namespace linux_side::tty

// The 8250 UART (8250/16450 register set, no FIFO) with its line paced as a
// modem line is. Private to the machine: a pure model with no thread of its
// own, driven by the CPU's thread alone through the COM port (com_port.h).
//
// Registers, at offsets from the base address:
//   +0  RBR (read) / THR (write); DLL while LCR bit 7 (DLAB) is set
//   +1  IER: 0x01 received data, 0x02 THR empty, 0x04 line status,
//       0x08 modem status; DLM while DLAB is set
//   +2  IIR (read): 0x06 line status, 0x04 received data, 0x02 THR empty,
//       0x00 modem status, 0x01 nothing pending; bits 3-7 read 0
//   +3  LCR: bits 0-1 data bits - 5, bit 2 two stop bits, bit 3 parity,
//       bit 4 even parity, bit 5 stick parity, bit 6 break, bit 7 DLAB
//   +4  MCR: 0x01 DTR, 0x02 RTS, 0x04 OUT1, 0x08 OUT2 (interrupt output
//       to the IRQ line), 0x10 loopback
//   +5  LSR: 0x01 data ready, 0x02 overrun, 0x04 parity, 0x08 framing,
//       0x10 break, 0x20 THR empty, 0x40 transmitter empty
//   +6  MSR: 0x01 delta CTS, 0x02 delta DSR, 0x04 trailing edge RI,
//       0x08 delta DCD, 0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD
//   +7  SCR: scratch
//
// Pacing: a character takes 1 start bit, the data bits, the parity bit if
// any and the stop bits, at 115200 / divisor bits per second. A received
// byte enters RBR only when RBR has been read and a character time has
// passed since the last one entered; THR empties one character time after
// it was written, and its byte then goes to the line. Without pacing both
// happen at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "platform/machine/io_bus.h"
#include "platform/machine/line.h"

namespace machine {

namespace uart {
inline constexpr IoPort kRegisterCount = 8;
namespace reg {
inline constexpr IoPort kData = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6,
                        kScr = 7;
}  // namespace reg
namespace ier {
inline constexpr std::uint8_t kReceivedData = 0x01, kThrEmpty = 0x02, kLineStatus = 0x04,
                              kModemStatus = 0x08, kAll = 0x0F;
}  // namespace ier
namespace iir {
inline constexpr std::uint8_t kLineStatus = 0x06, kReceivedData = 0x04, kThrEmpty = 0x02,
                              kModemStatus = 0x00, kNone = 0x01;
}  // namespace iir
namespace lcr {
inline constexpr std::uint8_t kWordLength = 0x03, kTwoStopBits = 0x04, kParityEnable = 0x08,
                              kEvenParity = 0x10, kStickParity = 0x20, kBreak = 0x40, kDlab = 0x80;
inline constexpr int kMinDataBits = 5;
}  // namespace lcr
namespace mcr {
inline constexpr std::uint8_t kDtr = 0x01, kRts = 0x02, kOut1 = 0x04, kOut2 = 0x08,
                              kLoopback = 0x10, kAll = 0x1F;
}  // namespace mcr
namespace lsr {
inline constexpr std::uint8_t kDataReady = 0x01, kOverrun = 0x02, kParityError = 0x04,
                              kFramingError = 0x08, kBreak = 0x10, kThrEmpty = 0x20,
                              kTransmitterEmpty = 0x40;
inline constexpr std::uint8_t kErrors = kOverrun | kParityError | kFramingError | kBreak;
}  // namespace lsr
namespace msr {
inline constexpr std::uint8_t kDeltaCts = 0x01, kDeltaDsr = 0x02, kTrailingRi = 0x04,
                              kDeltaDcd = 0x08, kCts = modem::kCts, kDsr = modem::kDsr,
                              kRi = modem::kRi, kDcd = modem::kDcd;
inline constexpr std::uint8_t kDeltas = 0x0F, kLines = 0xF0;
// A connected modem: clear to send, data set ready, carrier.
inline constexpr std::uint8_t kConnected = kCts | kDsr | kDcd;
}  // namespace msr
inline constexpr std::uint32_t kClockBaud = 115200;  // speed at divisor 1
// The speed used for pacing until the program writes a divisor.
inline constexpr std::uint16_t kDefaultDivisor = 12;
}  // namespace uart

using Nanos = std::int64_t;

namespace uart {
// A due time that never comes: nothing is due.
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::max();
}  // namespace uart

// The bits of one character and how long it takes on the line.
int CharacterBits(std::uint8_t lcr);
Nanos CharacterTime(std::uint8_t lcr, std::uint16_t divisor);
LineSettings SettingsFrom(std::uint8_t lcr, std::uint16_t divisor, std::uint8_t mcr);

// What the UART needs from the machine, on the CPU's thread.
class UartHost {
 public:
  virtual ~UartHost() = default;
  virtual Nanos NowNanos() const = 0;
  // The UART's interrupt output (after OUT2) changed.
  virtual void InterruptOutput(bool level) = 0;
  // There is output to take, or the next due time may have moved.
  virtual void WorkChanged() = 0;
  // The next received byte (receive) or THR's emptying falls due at due;
  // nothing to take yet.
  virtual void Rescheduled(Nanos /*due*/, bool /*receive*/) { WorkChanged(); }
  // An interrupt handler is running: no received byte enters RBR until it
  // ends, so that a handler that runs late does not find the next byte due
  // under it and take two in one interrupt.
  virtual bool InHandler() const { return false; }
};

// What the UART hands to its line, in order.
struct LineOutput {
  bool configure = false;  // settings below, else bytes
  LineSettings settings;
  std::vector<std::uint8_t> bytes;
};

class Uart : public IoDevice {
 public:
  Uart(UartHost& host, bool pacing);

  std::uint8_t Read(IoPort port) override;
  void Write(IoPort port, std::uint8_t value) override;

  // Bytes from the far end, queued until RBR is free for them.
  void Receive(std::span<const std::uint8_t> bytes);
  std::size_t Queued() const { return rx_queue_.size() - rx_read_; }
  // Run what is due at now: a byte into RBR, THR emptied.
  void Advance(Nanos now);
  // When the next thing happens by itself: the next received byte enters
  // RBR, or THR empties. NextDue is the earlier of the two.
  // Inline: a stream asks for every byte, for every UART.
  // NextDue as a plain moment, kNever for none: cheaper on the path of
  // every register access.
  Nanos NextDueAt() const {
    if (removed_ || !pacing_) return uart::kNever;
    Nanos due = uart::kNever;
    if (!rbr_full_ && rx_read_ != rx_queue_.size()) due = rx_next_;
    if (thr_full_ && tx_done_ < due) due = tx_done_;
    return due;
  }
  std::optional<Nanos> NextDue() const {
    const std::optional<Nanos> receive = NextReceiveDue();
    const std::optional<Nanos> transmit = NextTransmitDue();
    if (!receive) return transmit;
    if (!transmit) return receive;
    return std::min(*receive, *transmit);
  }
  std::optional<Nanos> NextReceiveDue() const {
    if (removed_ || !pacing_ || rbr_full_ || rx_read_ == rx_queue_.size()) return std::nullopt;
    return rx_next_;
  }
  std::optional<Nanos> NextTransmitDue() const {
    if (removed_ || !pacing_ || !thr_full_) return std::nullopt;
    return tx_done_;
  }
  std::vector<LineOutput> TakeOutput();
  bool HasOutput() const { return !output_.empty(); }
  LineSettings Settings() const;
  // The driver has nothing more to send: THR is empty and its interrupt is
  // off. Read without side effects, unlike IIR and LSR.
  bool TransmitIdle() const { return !thr_full_ && (ier_ & uart::ier::kThrEmpty) == 0; }
  // The interrupt output is wired to the IRQ line (MCR OUT2): a driver owns it.
  bool DriverInstalled() const { return !removed_ && (mcr_ & uart::mcr::kOut2) != 0; }

  // Conditions from the line: errors in LSR, and the modem status lines.
  void LineError(std::uint8_t lsr_errors);
  void ModemLines(std::uint8_t msr_lines);
  std::uint8_t ModemStatus() const { return msr_ & uart::msr::kLines; }
  // A removed UART drives its interrupt output low and stays silent.
  void Remove();

 private:
  std::uint8_t ReadRegister(IoPort offset);
  void WriteRegister(IoPort offset, std::uint8_t value);
  std::uint8_t InterruptId() const;
  std::uint8_t LineStatus() const;
  std::uint16_t Divisor() const;
  bool Dlab() const { return (lcr_ & uart::lcr::kDlab) != 0; }
  // Advance without the interrupt output, which the caller updates.
  void Step(Nanos now);
  void FillRbr(Nanos now);
  // Whether RBR takes a byte at now, and the taking of it.
  bool RbrTakes(Nanos now) const;
  void PutInRbr(std::uint8_t byte, Nanos now);
  void WriteThr(std::uint8_t value);
  void CompleteTransmit();
  void NoteSettings();
  void UpdateOutput();

  static constexpr Nanos kNoPaceYet = std::numeric_limits<Nanos>::min() / 2;

  UartHost& host_;
  const bool pacing_;
  bool removed_ = false;
  std::uint8_t rbr_ = 0, thr_ = 0;
  bool rbr_full_ = false, thr_full_ = false, thr_empty_pending_ = false;
  std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, lsr_errors_ = 0, msr_ = uart::msr::kConnected,
               scr_ = 0, dll_ = 0, dlm_ = 0;
  Nanos character_;  // a character's time on the line as LCR and the divisor set it
  // Earliest time the next byte may enter RBR. A line that never brought a
  // byte has no pace to keep: long ago, rather than the machine's start, so
  // that a first byte within a character of the start does not count as on
  // time and bring its successor early.
  Nanos rx_next_ = kNoPaceYet;
  Nanos tx_done_ = 0;  // when THR empties
  bool output_level_ = false;
  std::vector<std::uint8_t> rx_queue_;
  std::size_t rx_read_ = 0;
  std::vector<LineOutput> output_;
  LineSettings reported_;
};

}  // namespace machine

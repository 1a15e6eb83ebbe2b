// The serial port driver: an 8250-family UART driven by its interrupt, with
// a receive ring filled by Com_Isr and a transmit ring drained by it.
//
// UART registers, at offsets from the port's base address B:
//   B+0  RBR (read) / THR (write); DLL while LCR bit 7 is set
//   B+1  IER: 0x01 received data, 0x02 THR empty; DLM while LCR bit 7 is set
//   B+2  IIR: 0x06 line status, 0x04 received data, 0x02 THR empty,
//        0x00 modem status; bit 0 set when nothing is pending
//   B+3  LCR: 0x40 break, 0x80 divisor latch access
//   B+4  MCR: 0x01 DTR, 0x02 RTS, 0x08 OUT2 (the UART's interrupt to its IRQ line)
//   B+5  LSR: 0x20 THR empty
//   B+6  MSR: read only to clear a modem status interrupt
// The 8259 interrupt controller: mask register at 0x21, commands at 0x20.
//
// Owns: ComDriver, the one state of the driver (the port's addresses, what
// Com_Install saved to give back, and the two rings). Thread: the CPU's,
// as the whole program is. Com_Isr runs as an interrupt handler wherever
// the CPU notices one with interrupts enabled (a port access, a halt, the
// kit's poll points); so the main side changes a ring's Head or Tail only
// with interrupts disabled, and reads Count without, which only the handler
// and those sections write.
//
// Who wakes whom: each received byte is an interrupt of its own, which puts
// it in the receive ring (or drops it when the ring is full); the main loop
// polls Com_RxEmpty. Com_WriteByte fills the transmit ring and enables the
// THR-empty interrupt, whose handler feeds the UART a byte at a time and
// turns itself off when the ring is empty; a full ring halts the writer
// until that interrupt makes room.
#include "serial/serial.h"

namespace {

using machine::IoPort;

// Com_Install's codes.
constexpr std::uint16_t kInstalled = 0;
constexpr std::uint16_t kBadPort = 1;
constexpr std::uint16_t kNoUart = 2;
constexpr std::uint16_t kAlreadyInstalled = 3;

constexpr std::uint16_t kFirstPort = 1;
constexpr std::uint16_t kLastPort = 4;
// The port table, indexed by port number - 1.
constexpr IoPort PortBase[kLastPort] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr std::uint8_t PortVector[kLastPort] = {0x0C, 0x0B, 0x0C, 0x0B};
constexpr std::uint8_t PortIrq[kLastPort] = {4, 3, 4, 3};

namespace reg {
constexpr IoPort kRbr = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6;
}  // namespace reg

constexpr std::uint8_t kIerNone = 0x00;
constexpr std::uint8_t kIerReceivedData = 0x01;
constexpr std::uint8_t kIerThrEmpty = 0x02;

constexpr std::uint8_t kIirNonePending = 0x01;
// The interrupt identification shifted right by one bit.
enum class Cause : std::uint8_t { ModemStatus = 0, ThrEmpty = 1, ReceivedData = 2, LineStatus = 3 };

constexpr std::uint8_t kLcr8N1 = 0x03;
constexpr std::uint8_t kLcrTwoStopBits = 0x04;
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDivisorLatch = 0x80;

constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRtsOut2 = 0x0A;  // RTS and OUT2

constexpr std::uint8_t kLsrThrEmpty = 0x20;

constexpr std::uint32_t kClockBaud = 115200;
constexpr std::uint16_t kMinSpeed = 2;

// LCR values for the format codes 0 to 4: 8N1, 7E1, 7O1, 7 space, 7 mark.
constexpr std::uint8_t kFormatLcr[] = {0x03, 0x1A, 0x0A, 0x3A, 0x2A};
constexpr std::uint8_t kFormatCount = sizeof(kFormatLcr);
constexpr std::uint8_t kTwoStopBits = 2;

template <typename Index>
Index Advance(Index index) {
  return index == static_cast<Index>(kRingSize) ? Index{1} : static_cast<Index>(index + 1);
}

// Both sides change Count only with interrupts disabled, so a plain load
// and store suffice; the release lets the other side's unlocked test of
// Count see the byte that came with it.
template <typename Index>
void PutByte(ByteRing<Index>& ring, std::uint8_t b) {
  ring.Buffer[ring.Head - 1] = b;
  ring.Head = Advance(ring.Head);
  ring.Count.store(static_cast<Index>(ring.Count.load(std::memory_order_relaxed) + 1),
                   std::memory_order_release);
}

template <typename Index>
std::uint8_t TakeByte(ByteRing<Index>& ring) {
  const std::uint8_t b = ring.Buffer[ring.Tail - 1];
  ring.Tail = Advance(ring.Tail);
  ring.Count.store(static_cast<Index>(ring.Count.load(std::memory_order_relaxed) - 1),
                   std::memory_order_release);
  return b;
}

template <typename Index>
void ClearRing(ByteRing<Index>& ring) {
  machine::DisableInterrupts();
  ring.Count.store(0);
  ring.Head = 1;
  ring.Tail = 1;
  machine::EnableInterrupts();
}

template <typename Index>
void ResetRing(ByteRing<Index>& ring) {
  for (std::uint8_t& b : ring.Buffer) b = 0;
  ring.Head = 0;
  ring.Tail = 0;
  ring.Count.store(0);
}

void ServeReceivedData() {
  const std::uint8_t b = machine::PortIn(ComDriver.RbrAddress);
  // A full ring drops the byte; it was still read, so the cause is cleared.
  if (ComDriver.RxRing.Count.load() < kRingSize) PutByte(ComDriver.RxRing, b);
}

void ServeThrEmpty() {
  TxByteRing& ring = ComDriver.TxRing;
  if (ring.Count.load() == 0) {
    const std::uint8_t ier = machine::PortIn(ComDriver.IerAddress);
    machine::PortOut(ComDriver.IerAddress, ier & static_cast<std::uint8_t>(~kIerThrEmpty));
    return;
  }
  if ((machine::PortIn(ComDriver.LsrAddress) & kLsrThrEmpty) != 0) {
    machine::PortOut(ComDriver.RbrAddress, TakeByte(ring));
  }
}

// Serves one pending cause; false for an identification outside the four
// that an 8250 gives (a 16550 left in FIFO mode by another program), which
// ends the handler's loop rather than spin on a value it cannot clear.
bool ServeCause(std::uint8_t id) {
  const std::uint8_t shifted = id >> 1;
  if (shifted > static_cast<std::uint8_t>(Cause::LineStatus)) return false;
  switch (static_cast<Cause>(shifted)) {
    case Cause::ReceivedData:
      ServeReceivedData();
      break;
    case Cause::ThrEmpty:
      ServeThrEmpty();
      break;
    case Cause::LineStatus:
      (void)machine::PortIn(ComDriver.LsrAddress);
      break;
    case Cause::ModemStatus:
      (void)machine::PortIn(ComDriver.MsrAddress);
      break;
  }
  return true;
}

void SetPorts(IoPort base) {
  ComDriver.RbrAddress = base + reg::kRbr;
  ComDriver.IerAddress = base + reg::kIer;
  ComDriver.IirAddress = base + reg::kIir;
  ComDriver.LcrAddress = base + reg::kLcr;
  ComDriver.McrAddress = base + reg::kMcr;
  ComDriver.LsrAddress = base + reg::kLsr;
  ComDriver.MsrAddress = base + reg::kMsr;
}

}  // namespace

ComDriverState ComDriver;

void Com_Startup() {
  ComDriver.SavedExitHandler = dos::GetExitProc();
  dos::SetExitProc(Com_ExitHandler);
}

void Com_ResetDriver() {
  ComDriver.Installed = false;
  ComDriver.RbrAddress = ComDriver.IerAddress = ComDriver.IirAddress = ComDriver.LcrAddress =
      ComDriver.McrAddress = ComDriver.LsrAddress = ComDriver.MsrAddress = 0;
  ComDriver.VectorNumber = 0;
  ComDriver.IrqMask = 0;
  ComDriver.SavedIer = ComDriver.SavedMcr = ComDriver.SavedPicMask = 0;
  ComDriver.SavedVector = nullptr;
  ComDriver.SavedExitHandler = nullptr;
  ResetRing(ComDriver.RxRing);
  ResetRing(ComDriver.TxRing);
}

void Com_Install(std::uint16_t Port, std::uint16_t& Error) {
  if (ComDriver.Installed) {
    Error = kAlreadyInstalled;
    return;
  }
  if (Port < kFirstPort || Port > kLastPort) {
    Error = kBadPort;
    return;
  }
  const std::size_t index = Port - kFirstPort;
  SetPorts(PortBase[index]);
  ComDriver.VectorNumber = PortVector[index];
  ComDriver.IrqMask = static_cast<std::uint8_t>(1u << PortIrq[index]);

  ComDriver.SavedIer = machine::PortIn(ComDriver.IerAddress);
  machine::PortOut(ComDriver.IerAddress, kIerNone);
  // Where no UART answers, IER does not read back the 0 just written.
  if (machine::PortIn(ComDriver.IerAddress) != kIerNone) {
    Error = kNoUart;
    return;
  }
  Error = kInstalled;

  machine::DisableInterrupts();
  ComDriver.SavedPicMask = machine::PortIn(machine::pic::kMaskPort);
  machine::PortOut(machine::pic::kMaskPort, ComDriver.SavedPicMask | ComDriver.IrqMask);
  machine::EnableInterrupts();

  Com_ClearTx();
  Com_ClearRx();

  ComDriver.SavedVector = dos::GetIntVec(ComDriver.VectorNumber);
  dos::SetIntVec(ComDriver.VectorNumber, Com_Isr);
  ComDriver.Installed = true;

  machine::PortOut(ComDriver.LcrAddress, kLcr8N1);

  machine::DisableInterrupts();
  ComDriver.SavedMcr = machine::PortIn(ComDriver.McrAddress);
  machine::PortOut(ComDriver.McrAddress, (ComDriver.SavedMcr & kMcrDtr) | kMcrRtsOut2);
  machine::EnableInterrupts();

  machine::PortOut(ComDriver.IerAddress, kIerReceivedData);

  machine::DisableInterrupts();
  const std::uint8_t mask = machine::PortIn(machine::pic::kMaskPort);
  machine::PortOut(machine::pic::kMaskPort, mask & static_cast<std::uint8_t>(~ComDriver.IrqMask));
  machine::EnableInterrupts();
}

void Com_Uninstall() {
  if (!ComDriver.Installed) return;
  ComDriver.Installed = false;
  machine::PortOut(ComDriver.McrAddress, ComDriver.SavedMcr);
  machine::PortOut(ComDriver.IerAddress, ComDriver.SavedIer);

  machine::DisableInterrupts();
  const std::uint8_t mask = machine::PortIn(machine::pic::kMaskPort);
  const std::uint8_t own = ComDriver.SavedPicMask & ComDriver.IrqMask;
  const std::uint8_t others = mask & static_cast<std::uint8_t>(~ComDriver.IrqMask);
  machine::PortOut(machine::pic::kMaskPort, own | others);
  machine::EnableInterrupts();

  dos::SetIntVec(ComDriver.VectorNumber, ComDriver.SavedVector);
}

void Com_SetSpeed(std::uint16_t Speed) {
  if (!ComDriver.Installed) return;
  if (Speed < kMinSpeed) Speed = kMinSpeed;
  const auto divisor = static_cast<std::uint16_t>(kClockBaud / Speed);

  // While the divisor latch is open, B+0 and B+1 are not the registers that
  // Com_Isr uses, so the whole sequence runs with interrupts disabled.
  machine::DisableInterrupts();
  machine::PortOut(ComDriver.LcrAddress, machine::PortIn(ComDriver.LcrAddress) | kLcrDivisorLatch);
  machine::PortOutWord(ComDriver.RbrAddress, divisor);
  machine::PortOut(ComDriver.LcrAddress, machine::PortIn(ComDriver.LcrAddress) &
                                             static_cast<std::uint8_t>(~kLcrDivisorLatch));
  machine::EnableInterrupts();
}

void Com_SetFormat(std::uint8_t Format, std::uint8_t StopBits) {
  // Before any Com_Install there is no port to act on.
  if (ComDriver.LcrAddress == 0) return;
  // A format code outside the table keeps 8 data bits and no parity.
  std::uint8_t value = Format < kFormatCount ? kFormatLcr[Format] : kLcr8N1;
  if (StopBits == kTwoStopBits) value |= kLcrTwoStopBits;
  machine::DisableInterrupts();
  const std::uint8_t lcr = machine::PortIn(ComDriver.LcrAddress);
  machine::PortOut(ComDriver.LcrAddress, (lcr & kLcrBreak) | value);
  machine::EnableInterrupts();
}

void Com_ExitHandler() {
  Com_Uninstall();
  dos::SetExitProc(ComDriver.SavedExitHandler);
}

bool Com_RxEmpty() { return ComDriver.RxRing.Count.load() == 0 || !ComDriver.Installed; }

std::uint8_t Com_ReadByte() {
  if (!ComDriver.Installed || ComDriver.RxRing.Count.load() == 0) return 0;
  machine::DisableInterrupts();
  const std::uint8_t b = TakeByte(ComDriver.RxRing);
  machine::EnableInterrupts();
  return b;
}

bool Com_TxReady() { return ComDriver.TxRing.Count.load() < kRingSize || !ComDriver.Installed; }

void Com_WriteByte(std::uint8_t b) {
  if (!ComDriver.Installed) return;
  // Interrupts stay enabled while waiting, so Com_Isr drains the ring. The
  // wait is a HLT: it ends with the interrupt that makes room, a character
  // time later, and on a virtual clock it lets time pass up to that event.
  // The limit only bounds each wait on a line whose interrupt never comes.
  constexpr machine::Micros kWaitLimit_us = 10'000;
  while (!Com_TxReady()) machine::WaitForInterrupt(kWaitLimit_us);
  machine::DisableInterrupts();
  PutByte(ComDriver.TxRing, b);
  machine::PortOut(ComDriver.IerAddress, machine::PortIn(ComDriver.IerAddress) | kIerThrEmpty);
  machine::EnableInterrupts();
}

void Com_ClearRx() { ClearRing(ComDriver.RxRing); }
void Com_ClearTx() { ClearRing(ComDriver.TxRing); }

void Com_Isr() {
  for (std::uint8_t id = machine::PortIn(ComDriver.IirAddress); (id & kIirNonePending) == 0;
       id = machine::PortIn(ComDriver.IirAddress)) {
    if (!ServeCause(id)) break;
  }
  machine::PortOut(machine::pic::kCommandPort, machine::pic::kEndOfInterrupt);
}

// A COM port: its UART, the I/O ports it answers on, its line, and the
// inbox between the line's reader and the CPU.
//
// Owns: the UART (a pure model) and the line, the bytes and line
// conditions a line's reader handed over and the CPU has not taken yet,
// what the UART sent while no line was attached, and the line's lending
// to a program that runs beside the machine. Thread: the CPU's for the
// UART, its registers and the event it posts; a line's reader calls the
// LineSink side (Received, Closed, ModemSays) from its own thread, and a
// lent program's relay SendOnLine from its. Those fill the inbox or the
// line under the port's locks and wake the CPU; they never touch the UART.
//
// Locks, all short and none held while a handler runs: the inbox lock (a
// reader waits on it for room), the lend lock and the send lock, then the
// machine's wake lock and hook lock (cpu.cpp). A thread holding one may
// take a later one in that order, never an earlier one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/machine/event_queue.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/line.h"
#include "platform/machine/machine.h"
#include "platform/machine/uart.h"

namespace machine {

namespace com {
inline constexpr IoPort kUartBase[kComPorts] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
inline constexpr int kUartIrq[kComPorts] = {4, 3, 4, 3};
// How much a line may run ahead of the UART: as much again waits in the
// port's inbox, and then the line's reader waits for room.
inline constexpr std::size_t kLineQueueLimit = 64 * 1024;
inline bool Valid(int number) { return number >= 1 && number <= kComPorts; }
}  // namespace com

// One COM port: its UART and the ports it answers on, its line, the bytes
// and line conditions the line's reader handed over and the CPU has not
// taken yet, and what the UART transmitted while no line was attached.
//
// The UART is the port's I/O device through the slot, so that after every
// access the slot posts the UART's next due time in the event queue.
struct ComSlot final : IoDevice, UartHost, LineSink {
  ComSlot(Machine::Impl& m, int index, bool pacing, bool present);

  // UartHost, IoDevice: the CPU's thread.
  Nanos NowNanos() const override;
  void InterruptOutput(bool level) override;
  void WorkChanged() override;
  void Rescheduled(Nanos, bool) override {}
  bool InHandler() const override;
  std::uint8_t Read(IoPort port) override;
  void Write(IoPort port, std::uint8_t value) override;
  // LineSink: any thread.
  bool Received(std::span<const std::uint8_t> bytes) override;
  void Closed() override;
  void CarrierBack() override;
  void ModemSays(std::span<const std::uint8_t> text) override;
  void ModemLines(std::uint8_t msr_lines) override;
  void HandedBack() override;

  // The CPU's thread: post the UART's next due time; move what waits in
  // the inbox into the UART (as much as its queue takes).
  // Inline: it follows every access to the UART's registers.
  void Repost() {
    const Nanos due = uart.NextDueAt();
    if (due != posted) PostDue(due);
  }
  void PostDue(Nanos due);
  void TakeInbox();
  // The CPU's thread: bytes into the UART behind whatever waits in the
  // inbox (which came first, and which a full UART has no room for yet).
  void ReceiveBehindInbox(std::span<const std::uint8_t> bytes);
  // From another thread: the far end's modem lines or line errors, for the
  // CPU to apply.
  void PostLineState(std::optional<std::uint8_t> msr_lines, std::uint8_t lsr_errors);

  Machine::Impl& machine;
  const int index;
  Uart uart;
  PortRegistration ports;
  bool present = false;
  Nanos posted = uart::kNever;  // the due time in the event queue
  bool backlog = false;         // the inbox holds bytes the UART had no room for

  std::mutex inbox_lock;
  std::condition_variable inbox_room;  // a reader waits for room
  std::vector<std::uint8_t> inbox;     // guarded by inbox_lock, as the next two
  std::optional<std::uint8_t> inbox_msr;
  std::uint8_t inbox_lsr = 0;
  // While a line is being replaced: its reader, if it waits for room, is
  // let go (Received returns false) so that the line can stop.
  bool detaching = false;

  std::mutex send_lock;  // orders the hand-over of output to the line
  std::unique_ptr<Line> line;
  std::vector<std::uint8_t> collected;

  // While a program borrows the line (see Machine::LendLine).
  std::mutex lend_lock;
  std::atomic<bool> lent{false};
  LineBorrower* borrower = nullptr;      // guarded by lend_lock
  std::vector<std::uint8_t> modem_said;  // while lent, for after the run; guarded by lend_lock
  // The line's thread waits here, with the lend lock, while the borrower
  // has no room: for room, for the end of the lending, or for the stop.
  std::condition_variable lend_room_cv;
  // Whether the far end has sent the borrower anything in this lending
  // (set by the line's reader), and whether the last lending ended without
  // a byte from it (the CPU's, which ends the lending).
  std::atomic<bool> lend_heard{false};
  bool last_lend_silent = false;
  bool ToBorrower(std::span<const std::uint8_t>& bytes);
  void WakeLendWaiter();

  // Shown what the UART gets from the far end (Machine::SetReceivedObserver).
  Machine::ReceivedObserver observer;
  void Observe(std::span<const std::uint8_t> bytes) const {
    if (observer && !bytes.empty()) observer(bytes);
  }
  // The far end's bytes (observed) or the modem's words (not) to the UART.
  bool ToUart(std::span<const std::uint8_t> bytes, bool observed);

  // The line is read by the CPU's wait (Line::StartOnCpu), and the
  // descriptor of it in the machine's set (-1: none). The CPU's thread.
  bool cpu_reads = false;
  int watched_fd = -1;

  Machine::LineOpener opener;  // the CPU's thread, as the two below
  bool opener_pending = false;
  std::string failure;
};

}  // namespace machine

// The machine's insides, private to the machine and shared by its files:
//   cpu.cpp      the interrupt side: the CPU's flag, delivery from the PIC,
//                the event queue run at the delivery points, halt and sleep
//   lines.cpp    the COM ports: each UART with its line, the line's inbox
//   machine.cpp  the Machine facade
//
// One CPU. The thread that built the machine is its CPU: it alone runs
// handlers and touches the PIC, the UARTs' registers, the event queue and
// video memory, so none of these has a lock. Other threads (a line's
// reader, a lent program's relay) only hand bytes to a COM port's inbox or
// take the port's send lock to reach its line, and wake the CPU.
//
// Locks, all short and none held while a handler runs: a port's inbox lock
// (a reader waits on it for room), its lend lock, its send lock, the wake
// lock and the hook lock. A thread holding one may take a later one in
// that order, never an earlier one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/event_queue.h"
#include "platform/machine/machine.h"
#include "platform/machine/pic.h"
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

inline constexpr int kVectorCount = 256;

// One COM port: its UART and the ports it answers on, its line, the bytes
// and line conditions the line's reader handed over and the CPU has not
// taken yet, and what the UART transmitted while no line was attached.
//
// The UART is the port's I/O device through the slot, so that after every
// access the slot posts the UART's next due time in the event queue.
struct ComSlot final : UartHost, LineSink, IoDevice {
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
  void ModemSays(std::span<const std::uint8_t> text) override;

  // The CPU's thread: post the UART's next due time; move what waits in
  // the inbox into the UART (as much as its queue takes).
  void Repost();
  void TakeInbox();
  // From another thread: the far end's modem lines or line errors, for the
  // CPU to apply.
  void PostLineState(std::optional<std::uint8_t> msr_lines, std::uint8_t lsr_errors);

  Machine::Impl& machine;
  const int index;
  Uart uart;
  PortRegistration ports;
  bool present = false;
  std::optional<Nanos> posted;  // the due time in the event queue
  bool backlog = false;         // the inbox holds bytes the UART had no room for

  std::mutex inbox_lock;
  std::condition_variable inbox_room;  // a reader waits for room
  std::vector<std::uint8_t> inbox;     // guarded by inbox_lock, as the next two
  std::optional<std::uint8_t> inbox_msr;
  std::uint8_t inbox_lsr = 0;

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
  // Whether the far end has sent the borrower anything in this lending,
  // and whether the last lending ended without a byte from it.
  std::atomic<bool> lend_heard{false};
  std::atomic<bool> last_lend_silent{false};
  bool ToBorrower(std::span<const std::uint8_t>& bytes);
  void WakeLendWaiter();

  Machine::LineOpener opener;  // the CPU's thread, as the two below
  bool opener_pending = false;
  std::string failure;
};

struct Machine::Impl {
  explicit Impl(const MachineConfig& config);

  // --- The interrupt side (cpu.cpp); the CPU's thread unless said ---
  Nanos NowNanos() const;  // any thread
  // What the UARTs see as now: the moment of the event being served.
  Nanos UartNowNanos() const { return serving != kNotServing ? serving : NowNanos(); }
  bool OnCpu() const { return std::this_thread::get_id() == cpu_thread; }
  // Stops the program: a CPU function, or a handler, on another thread.
  void RequireCpu(const char* what) const;
  void Disable();
  void Enable();
  bool InterruptsEnabled() const { return !cli && !in_handler; }
  // A delivery point: what the lines handed over, the due events, pending
  // interrupts, output for the lines. Inline: every port access passes here.
  void Poll() {
    if (in_handler) return;
    if (inbox_pending.load(std::memory_order_relaxed) || !queue.Empty() ||
        (!cli && pic.HasDeliverable()) || output_pending) {
      PollSlow();
    }
  }
  void PollSlow();
  void RunDue(Nanos now);
  void Deliver();
  void WaitForInterruptUntil(Nanos target);
  void Sleep(Nanos duration);
  // The CPU rests until until, or until another thread wakes it.
  void Halt(Nanos until);
  // Any thread: the lines handed something over.
  void Post();
  void NoteEvent();  // any thread
  void CallWakeHook();
  // Lets every UART finish the character it is sending, and hands it to
  // the line: the machine is about to stop.
  void FinishTransmit();

  // --- The COM ports (lines.cpp); the CPU's thread unless said ---
  void TakeInboxes();
  void MaybeOpen(IoPort port) {
    if (any_opener) OpenOnFirstTouch(port);
  }
  void OpenOnFirstTouch(IoPort port);
  void Open(ComSlot& slot);
  void Attach(ComSlot& slot, std::unique_ptr<Line> line);
  void Remove(ComSlot& slot);
  void Flush(ComSlot& slot);
  void FlushAll();
  void Lend(ComSlot& slot, LineBorrower& borrower);
  void SendOnLine(ComSlot& slot, std::span<const std::uint8_t> bytes);  // any thread
  void EndLending(ComSlot& slot);
  void StopLines();
  ComSlot* Slot(int com) { return com::Valid(com) ? slots[com - 1].get() : nullptr; }

  const MachineConfig config;
  const std::thread::id cpu_thread = std::this_thread::get_id();
  IoBus bus;
  Pic pic;
  PortRegistration pic_ports;
  Video video;
  Keyboard keyboard;
  Speaker speaker;
  std::array<std::unique_ptr<ComSlot>, kComPorts> slots;
  EventQueue queue;

  // The CPU's state.
  bool cli = false;         // the interrupt flag is clear (CLI)
  bool in_handler = false;  // a handler runs; it runs to its end with the flag clear
  std::array<InterruptHandler, kVectorCount> vectors{};
  static constexpr Nanos kNotServing = -1;
  Nanos serving = kNotServing;  // the moment of the event being served
  bool output_pending = false;  // a UART has output for its line
  bool note_pending = false;    // an interrupt was delivered in this poll
  std::uint64_t interrupts = 0;
  bool any_opener = false;

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<Nanos> virtual_now{0};

  // Counted from any thread (see Machine::EventCount).
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> cpu_events{0};  // DisableInterrupts calls
  std::atomic<bool> inbox_pending{false};    // a port's inbox has something
  std::atomic<bool> stopping{false};

  std::mutex wake_lock;
  std::condition_variable wake_cv;
  bool woken = false;  // guarded by wake_lock

  std::mutex hook_lock;  // for other threads; the CPU sets the hook and reads it without
  std::function<void()> wake_hook;
  std::atomic<bool> have_hook{false};
};

}  // namespace machine

// The machine's insides, private to the machine and shared by its files:
//   event_queue.h  the scheduler: one queue of events in time order
//   cpu.cpp        the interrupt side: the CPU's flag, delivery from the
//                  PIC, the queue run at the delivery points, halt and wake
//   com_port.h/cpp the COM ports: each UART with its line and inbox
//   machine.cpp    the Machine facade
// and the pure models, with no thread of their own: io_bus, pic, uart,
// video, keyboard.
//
// Owns: every part of the machine, and the CPU's state. Thread: the CPU's
// (the thread that built the machine) alone runs handlers and touches the
// PIC, the UARTs' registers, the event queue and video memory, so none of
// these has a lock. Other threads (a line's reader, a lent program's
// relay) only hand bytes to a COM port's inbox or take the port's send
// lock to reach its line, and wake the CPU: the members marked "any
// thread" below are theirs too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/machine/com_port.h"
#include "platform/machine/event_queue.h"
#include "platform/machine/machine.h"
#include "platform/machine/pic.h"

namespace machine {

inline constexpr int kVectorCount = 256;

struct Machine::Impl {
  explicit Impl(const MachineConfig& config);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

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
  // An event that is not due yet by the poll clock leaves the slow path
  // alone: a stream has its next byte queued at every poll.
  void Poll() {
    if (in_handler) return;
    if (inbox_pending.load(std::memory_order_relaxed) || (!cli && pic.HasDeliverable()) ||
        output_pending || (!queue.Empty() && *queue.NextDue() <= PollClock())) {
      PollSlow();
    }
  }
  void PollSlow();
  // The clock as the delivery points see it. Reading the real clock costs
  // more than a poll itself, and a stream polls a dozen times a byte (each
  // port access of the driver's handler twice), so a poll looks at it only
  // every kPollsAClockRead-th time, about once a byte; after a halt, a
  // sleep, the Linux side's wait or a hand-over from a line the next poll
  // looks at once. An event is then noticed a few delivery points late at
  // most, as a CPU notices an interrupt some instructions after it was
  // raised, and is still served at its own moment. A virtual clock is
  // cheap to read and moves only in a halt: it is read every time.
  Nanos PollClock() {
    if (config.virtual_clock) return virtual_now.load(std::memory_order_relaxed);
    if (polls_to_clock > 0) {
      --polls_to_clock;
      return poll_now;
    }
    polls_to_clock = kPollsAClockRead - 1;
    return poll_now = NowNanos();
  }
  void LookAtClock() { polls_to_clock = 0; }
  static constexpr int kPollsAClockRead = 16;
  void RunDue(Nanos now);
  void Deliver();
  void WaitForInterruptUntil(Nanos target);
  void Sleep(Nanos duration);
  // The CPU rests until until, or until another thread wakes it or a line
  // it reads has something (read before it returns, unless it is told not
  // to: the machine is stopping).
  void Halt(Nanos until, bool read_lines = true);
  // Any thread: the lines handed something over.
  void Post();
  void NoteEvent();  // any thread
  void CallWakeHook();
  // Lets every UART finish the character it is sending, and hands it to
  // the line: the machine is about to stop.
  void FinishTransmit();

  // --- The COM ports (com_port.cpp); the CPU's thread unless said ---
  void TakeInboxes();
  void Open(ComSlot& slot);
  void Attach(ComSlot& slot, std::unique_ptr<Line> line);
  void Remove(ComSlot& slot);
  void Flush(ComSlot& slot);
  void FlushAll();
  void Lend(ComSlot& slot, LineBorrower& borrower);
  void SendOnLine(ComSlot& slot, std::span<const std::uint8_t> bytes);  // any thread
  void EndLending(ComSlot& slot);
  void StopLines();
  // The lines the CPU reads itself: each port's descriptor in the set or
  // out of it as its line and its UART's room have it; then read.
  void WatchLines();
  void Unwatch(ComSlot& slot);
  void ReadLines();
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
  int polls_to_clock = 0;  // polls that use poll_now before the clock is read again
  Nanos poll_now = 0;
  std::uint64_t cpu_events = 0;  // DisableInterrupts calls, counted apart from events

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<Nanos> virtual_now{0};

  // Counted from any thread (see Machine::EventCount).
  std::atomic<std::uint64_t> events{0};
  std::atomic<bool> inbox_pending{false};  // a port's inbox has something
  std::atomic<bool> stopping{false};

  // The CPU's rest: a real clock's halt waits on the wake-up descriptor
  // (written by Post while halted says the CPU rests or is about to) and on
  // the lines it reads itself.
  std::atomic<bool> halted{false};
  int halt_wake = -1;  // an eventfd; the machine's own
  // The lines the CPU reads itself (see Machine::LinesReadyFd): an epoll
  // set of their descriptors, each port's in it while its UART has room.
  int line_set = -1;
  int lines_watched = 0;

  std::mutex hook_lock;  // for other threads; the CPU sets the hook and reads it without
  std::function<void()> wake_hook;
  std::atomic<bool> have_hook{false};
};

}  // namespace machine

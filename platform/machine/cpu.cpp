// The interrupt side of the machine: the CPU's interrupt flag, the vector
// table, delivery from the PIC, the event queue run when its events fall
// due, and the CPU's halt and sleep.
//
// Owns: the flag, the handler that runs, the moment of the event being
// served, and the CPU's rest. Thread: the CPU's (the thread that built the
// machine) for everything here but Post, NoteEvent and NowNanos, which any
// thread may call. A handler runs only on the CPU's thread, and only at
// the points where a CPU notices an interrupt: a port access, enabling
// interrupts, a halt, a sleep, and the kit's poll points (RunDue); the
// delivery checks the thread and stops the program otherwise.
//
// Who wakes whom: a line's reader hands bytes to its port's inbox and
// calls Post, which wakes a halted CPU and calls the Linux side's wake hook (it
// may be resting in its own wait for keys). A line that the CPU reads
// itself wakes its halt through the lines' set, and is read there. The
// CPU wakes nobody: it runs what is due when it comes by.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/machine/cpu_state.h"
#include "platform/machine/machine_impl.h"

namespace machine {
namespace {

// Events further behind than this (the program was busy, the Linux side waited a
// frame) are served now, and the line starts its pace afresh rather than
// catching up in a burst.
constexpr Nanos kMaxLagNanos = 50'000'000;
// A bound on the events served in one poll, so that a poll always ends.
constexpr int kMaxEventsAPoll = 4096;

}  // namespace

Nanos Machine::Impl::NowNanos() const {
  if (config.virtual_clock) return virtual_now.load(std::memory_order_relaxed);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

void Machine::Impl::RequireCpu(const char* what) const {
  if (OnCpu()) return;
  std::fprintf(stderr, "zq5: %s off the CPU's thread\n", what);
  std::abort();
}

void Machine::Impl::Disable() {
  // Apart from events, which other threads count too: this is the hot path
  // of every ring operation, and a plain increment is all it costs.
  ++cpu_events;
  cli = true;
}

void Machine::Impl::Enable() {
  if (in_handler) return;  // handlers run to their end with the flag clear
  cli = false;
  Poll();
}

void Machine::Impl::PollSlow() {
  if (in_handler) return;
  if (inbox_pending.load(std::memory_order_relaxed)) {
    TakeInboxes();
    LookAtClock();  // what came may be due now
  }
  if (!queue.Empty()) {
    const Nanos now = PollClock();
    if (*queue.NextDue() <= now) RunDue(now);
  }
  Deliver();
  if (output_pending) FlushAll();
  if (std::exchange(note_pending, false)) CallWakeHook();
}

// Serves each event that fell due by now at its own moment, and after each
// the interrupts it raised: a byte enters RBR, its handler takes it, the
// next byte is then due a character later and is served in turn, one
// interrupt each, in order.
void Machine::Impl::RunDue(Nanos now) {
  struct Served {
    Nanos& serving;
    ~Served() { serving = kNotServing; }
  } served{serving};
  for (int step = 0; step < kMaxEventsAPoll; ++step) {
    const std::optional<EventQueue::Event> event = queue.PopDue(now);
    if (!event) break;
    ComSlot& slot = *slots[static_cast<std::size_t>(event->source)];
    slot.posted = uart::kNever;
    serving = event->due < now - kMaxLagNanos ? now : event->due;
    slot.uart.Advance(serving);
    slot.Repost();
    Deliver();
  }
}

// Runs the handler of each deliverable interrupt in turn.
void Machine::Impl::Deliver() {
  while (!cli && !in_handler && pic.HasDeliverable()) {
    RequireCpu("an interrupt handler would run");
    const int irq = pic.DeliverableIrq();
    if (irq < 0) break;
    pic.Acknowledge(irq);
    const InterruptHandler handler = vectors[pic::kFirstVector + irq];
    if (handler != nullptr) {
      // Reset however the handler ends: it may end the program by throwing.
      struct InHandler {
        bool& flag;
        explicit InHandler(bool& f) : flag(f) { flag = true; }
        ~InHandler() { flag = false; }
      } scope{in_handler};
      handler();
    } else {
      pic.EndOfInterrupt(irq);  // nobody hooked the vector: it ends where it was taken
    }
    ++interrupts;  // an event (see EventCount), counted without a locked increment
    note_pending = true;
  }
}

void Machine::Impl::WaitForInterruptUntil(Nanos target) {
  RequireCpu("a halt");
  const std::uint64_t seen = interrupts;
  PollSlow();
  while (interrupts == seen) {
    const Nanos now = NowNanos();
    if (now >= target) return;
    const std::optional<Nanos> due = queue.NextDue();
    Halt(due ? std::clamp(*due, now, target) : target);
    PollSlow();
  }
}

void Machine::Impl::Sleep(Nanos duration) {
  RequireCpu("a sleep");
  const Nanos target = NowNanos() + std::max<Nanos>(duration, 0);
  PollSlow();
  for (Nanos now = NowNanos(); now < target; now = NowNanos()) {
    const std::optional<Nanos> due = queue.NextDue();
    Halt(due ? std::clamp(*due, now, target) : target);
    PollSlow();
  }
}

void Machine::Impl::Halt(Nanos until, bool read_lines) {
  LookAtClock();  // time has passed, or another thread woke the CPU
  if (config.virtual_clock) {
    // Nothing else moves a virtual clock: it jumps to the next event.
    if (read_lines) ReadLines();
    if (until > virtual_now.load()) virtual_now = until;
    return;
  }
  if (read_lines) WatchLines();
  pollfd waits[2] = {{halt_wake, POLLIN, 0},
                     {read_lines && lines_watched > 0 ? line_set : -1, POLLIN, 0}};
  // Said before the inbox is looked at, as Post says the inbox before it
  // looks at this: either the rest sees the bytes or Post sees the rest.
  halted.store(true);
  if (!inbox_pending.load()) {
    const Nanos left = std::max<Nanos>(until - NowNanos(), 0);
    constexpr Nanos kNanosASecond = 1'000'000'000;
    const timespec rest{static_cast<time_t>(left / kNanosASecond),
                        static_cast<long>(left % kNanosASecond)};
    if (::ppoll(waits, 2, &rest, nullptr) < 0) waits[0].revents = waits[1].revents = 0;
  }
  halted.store(false);
  // A wake-up written after the rest ended stays and ends the next rest at
  // once; that costs a loop, never a missed byte.
  if (waits[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(halt_wake, &count, sizeof count);
  }
  if (waits[1].revents != 0) ReadLines();
}

void Machine::Impl::Post() {
  inbox_pending.store(true);
  if (halted.exchange(false)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(halt_wake, &one, sizeof one);
  }
  NoteEvent();
}

void Machine::Impl::NoteEvent() {
  // Sequentially consistent, as the Linux side's check of the count before it
  // waits is: either it sees this event or the hook sees it waiting.
  events.fetch_add(1);
  CallWakeHook();
}

void Machine::Impl::CallWakeHook() {
  if (!have_hook.load(std::memory_order_acquire)) return;
  if (OnCpu()) {
    // The CPU sets the hook itself, so it reads it without the lock.
    if (wake_hook) wake_hook();
    return;
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_lock);
    hook = wake_hook;
  }
  if (hook) hook();
}

void Machine::Impl::FinishTransmit() {
  // Only the character in THR: the driver's ring is the program's, and a
  // program that has ended sends nothing more. No handler runs meanwhile.
  const bool was_cli = std::exchange(cli, true);
  for (auto& slot : slots) {
    if (const std::optional<Nanos> due = slot->uart.NextTransmitDue()) {
      Halt(*due, false);  // at most one character time of the line's own
      slot->uart.Advance(std::max(*due, NowNanos()));
    }
  }
  cli = was_cli;
  FlushAll();
}

// --- The CPU functions, on the current machine ---

namespace detail {
CpuState CallerCpuState() {
  if (!HaveCurrent()) return {};
  const Machine::Impl& impl = Current().impl();
  return {impl.InterruptsEnabled(), impl.in_handler};
}
}  // namespace detail

void DisableInterrupts() { Current().impl().Disable(); }
void EnableInterrupts() { Current().impl().Enable(); }
bool InterruptsEnabled() { return Current().impl().InterruptsEnabled(); }

void Poll() { Current().impl().Poll(); }

void WaitForInterrupt(Micros timeout) { Current().WaitForInterrupt(timeout); }
void WaitForInterruptUntil(Micros deadline) { Current().WaitForInterruptUntil(deadline); }
Micros Now() { return Current().Now(); }

std::uint8_t PortIn(IoPort port) {
  Machine::Impl& m = Current().impl();
  m.Poll();
  const std::uint8_t value = m.bus.Read(port);
  m.Poll();
  return value;
}

void PortOut(IoPort port, std::uint8_t value) {
  Machine::Impl& m = Current().impl();
  m.Poll();
  m.bus.Write(port, value);
  m.Poll();
}

std::uint16_t PortInWord(IoPort port) {
  const std::uint8_t low = PortIn(port);
  const std::uint8_t high = PortIn(static_cast<IoPort>(port + 1));
  constexpr int kByteBits = 8;
  return static_cast<std::uint16_t>(high << kByteBits | low);
}

void PortOutWord(IoPort port, std::uint16_t value) {
  constexpr std::uint16_t kLowByte = 0xFF;
  constexpr int kByteBits = 8;
  PortOut(port, static_cast<std::uint8_t>(value & kLowByte));
  PortOut(static_cast<IoPort>(port + 1), static_cast<std::uint8_t>(value >> kByteBits));
}

InterruptHandler GetVector(std::uint8_t vector) { return Current().impl().vectors[vector]; }

void SetVector(std::uint8_t vector, InterruptHandler handler) {
  Current().impl().vectors[vector] = handler;
}

std::span<std::uint8_t> VideoMemory(std::uint16_t segment) {
  return Current().video().Buffer(segment);
}

void VideoMemoryChanged() { Current().video().MarkChanged(); }

}  // namespace machine

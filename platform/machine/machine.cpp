// The machine's core: the interrupt gate and the delivery of interrupts,
// the vector table, the clock, the machine thread, and the CPU functions
// that the program calls. The COM ports and their lines are in lines.cpp.
#include "platform/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/machine/cpu_state.h"
#include "platform/machine/machine_impl.h"

namespace machine {
namespace {

constexpr IoPort kPicPortCount = 2;
constexpr Nanos kNanosPerMicro = 1000;
constexpr Nanos kNanosPerMilli = 1000 * kNanosPerMicro;
// While a line is busy the machine thread wakes about this often and runs
// everything that fell due meanwhile, each event at its own time, rather
// than waking for every character (87 us at 115200 bits per second). A
// quiet line's first byte is still taken at once.
constexpr Nanos kBatchNanos = 2 * kNanosPerMilli;
// Received bytes that wait behind others are taken in longer batches, about
// a frame: nobody sees them sooner. The screen runs what fell due itself
// before it draws, and a program that waits for a byte (HLT) runs each
// event at its time.
constexpr Nanos kReceiveBatchNanos = 16 * kNanosPerMilli;
// Events further behind than this (the program kept interrupts off, the
// machine thread was not scheduled) are run now, and the line starts its
// pace afresh rather than catching up in a burst.
constexpr Nanos kMaxLagNanos = 50 * kNanosPerMilli;
// A bound on the events run one by one in one service; a line that cannot
// be served (its handler never reads) must not keep the thread here.
constexpr int kMaxReplaySteps = 4096;

// On the thread that runs due events: the wake-ups that the events call
// for are given once, when the whole run is done, so that the program
// thread is not woken for each byte of a run while the next is delivered.
thread_local bool t_in_service = false;
thread_local bool t_wake_deferred = false;
// The machine thread looks for the next due event after each service, so
// it need not wake itself.
thread_local bool t_machine_thread = false;

// Marks the calling thread as running due events, and gives the deferred
// wake-ups when the outermost service ends, by a throw from a handler too.
class ServiceScope {
 public:
  explicit ServiceScope(Machine::Impl& m) : m_(m), outer_(!t_in_service) { t_in_service = true; }
  ~ServiceScope() {
    if (!outer_) return;
    t_in_service = false;
    if (!std::exchange(t_wake_deferred, false)) return;
    m_.WakeHalted();
    m_.CallWakeHook();
  }
  ServiceScope(const ServiceScope&) = delete;
  ServiceScope& operator=(const ServiceScope&) = delete;

 private:
  Machine::Impl& m_;
  const bool outer_;
};

std::atomic<Machine*> g_current{nullptr};

// A sink for COM numbers that do not exist: it hears nothing.
class NullSink final : public LineSink {
 public:
  bool Received(std::span<const std::uint8_t>) override { return true; }
  void Closed() override {}
};
NullSink g_null_sink;

}  // namespace

// --- Machine::Impl ---

namespace {
// Gives the gate back when it goes out of scope.
struct GateRelease {
  Machine::Impl& m;
  ~GateRelease() {
    m.gate_owner.store(std::thread::id{}, std::memory_order_relaxed);
    m.gate.unlock();
  }
};
}  // namespace

Machine::Impl::Impl(const MachineConfig& cfg)
    : config(cfg), pic_ports(bus, pic::kCommandPort, kPicPortCount, pic), video(bus, cfg.video) {
  for (int i = 0; i < kComPorts; ++i) {
    slots[i] = std::make_unique<ComSlot>(*this, i, cfg.pacing, cfg.uart_present[i]);
  }
}

Nanos Machine::Impl::NowNanos() const {
  if (config.virtual_clock) return virtual_now.load();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

void Machine::Impl::Disable() {
  // Counted without a locked increment: this is the hot path of every ring
  // operation, and a count that two threads bump at once still moves.
  cpu_events.store(cpu_events.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (HoldsGate()) return;  // CLI with the flag already clear
  gate.lock();
  gate_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void Machine::Impl::Enable() {
  if (!HoldsGate()) {  // STI with the flag already set
    if (pic.HasDeliverable()) Deliver();
    return;
  }
  if (in_handler) return;  // handlers run to their end with the flag clear
  {
    // The gate is given back even when a handler ends the program by
    // throwing, so that the exit chain can still take it.
    GateRelease release{*this};
    if (pic.HasDeliverable()) DeliverHeld();
  }
  // Another thread that raised a line meanwhile waits for the gate and
  // delivers; this only saves it the wait when we can do it ourselves.
  if (pic.HasDeliverable()) Deliver();
}

void Machine::Impl::Deliver() {
  if (HoldsGate()) return;  // delivered when the holder enables interrupts
  gate.lock();
  gate_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  GateRelease release{*this};
  DeliverHeld();
}

// Runs the handler of each deliverable interrupt in turn, the gate held.
void Machine::Impl::DeliverHeld() {
  if (in_handler) return;
  while (pic.HasDeliverable()) {
    int irq = 0;
    {
      std::lock_guard lock(bus.Lock());
      const std::optional<int> next = pic.Deliverable();
      if (!next) break;
      irq = *next;
      pic.Acknowledge(irq);
    }
    const InterruptHandler handler = vectors[pic::kFirstVector + irq].load();
    if (handler != nullptr) {
      in_handler = true;
      struct Reset {
        std::atomic<bool>& flag;
        ~Reset() { flag = false; }
      } reset{in_handler};
      handler();
    } else {
      // Nobody hooked the vector: the interrupt ends where it was taken.
      std::lock_guard lock(bus.Lock());
      pic.EndOfInterrupt(irq);
    }
    NoteInterrupt();
    NoteEvent();
  }
}

void Machine::Impl::NoteInterrupt() {
  interrupts.fetch_add(1);
  if (t_in_service) {
    t_wake_deferred = true;
    return;
  }
  WakeHalted();
}

void Machine::Impl::WakeHalted() {
  // Both sides use sequentially consistent order: a waiter that has not yet
  // counted itself in will see the new count before it sleeps.
  if (halted.load() == 0) return;
  { std::lock_guard lock(halt_lock); }
  halt_cv.notify_all();
}

void Machine::Impl::WaitForInterrupt(Nanos timeout) {
  const std::uint64_t seen = interrupts.load();
  const Nanos target = NowNanos() + std::max<Nanos>(timeout, 0);
  const auto interrupted = [&] { return interrupts.load() != seen; };
  if (pic.HasDeliverable() && !HoldsGate()) Deliver();
  if (interrupted()) return;
  if (config.virtual_clock || !thread_running) {
    // Nobody else moves the lines: step from one due event to the next.
    for (Nanos now = NowNanos(); now < target && !interrupted(); now = NowNanos()) {
      const std::optional<Nanos> due = NextDue();
      const Nanos until = due ? std::clamp(*due, now, target) : target;
      if (config.virtual_clock) {
        virtual_now = until;
      } else {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(until));
      }
      ServiceDue(NowNanos());
    }
    return;
  }
  // The machine thread takes a busy line's bytes in batches; a program that
  // waits for one is woken by it at its own time instead, so this thread
  // runs each event as it falls due.
  std::optional<Nanos> served;
  for (;;) {
    std::optional<Nanos> due = NextDue();
    // An event that stays due (a handler on another thread holds the byte
    // back) is left to that thread.
    if (due == served) due.reset();
    const Nanos now = NowNanos();
    if (now >= target) return;
    const Nanos until = due ? std::clamp(*due, now, target) : target;
    {
      std::unique_lock lock(halt_lock);
      ++halted;
      halt_cv.wait_until(lock, start + std::chrono::nanoseconds(until), interrupted);
      --halted;
    }
    if (interrupted()) return;
    if (due && *due < target) {
      ServiceDue(NowNanos());
      served = due;
    }
    if (interrupted()) return;
  }
}

// After a CPU port access: hand output to the lines when nobody else will,
// let waiting senders refill, and take an interrupt that became deliverable.
void Machine::Impl::AfterAccessSlow() {
  if (!thread_running && work_pending.load(std::memory_order_relaxed)) FlushAll();
  if (receivers_waiting.load(std::memory_order_relaxed) != 0) NotifyReceivers();
  if (pic.HasDeliverable() && !HoldsGate()) Deliver();
}

Nanos Machine::Impl::UartNowNanos() const {
  const Nanos replayed = replay_now.load();
  return replayed != kNotReplaying ? replayed : NowNanos();
}

void Machine::Impl::ServiceDue(Nanos now) {
  const ServiceScope scope(*this);
  // One thread at a time runs the events in order; another that comes
  // meanwhile serves what is due now, as the UART's own accesses do.
  if (!replaying.exchange(true)) {
    struct Done {
      Impl& m;
      ~Done() {
        m.replay_now = kNotReplaying;
        m.replaying = false;
      }
    } done{*this};
    ReplayDue(now);
    // What is due now is served at now too, however long the events above
    // took: a handler that ran at the real time could see the next byte
    // fall due under it and take two in one interrupt.
    replay_now = now;
    ServiceAt(now);
  } else {
    // At the time being replayed, as a UART access now would be: the real
    // time would take a byte in early and move the line's pace.
    ServiceAt(UartNowNanos());
  }
  if (work_pending.load()) FlushAll();
}

// Runs each event that fell due before now at its own time, the UARTs
// seeing that time: a byte enters RBR, its interrupt is delivered and its
// handler reads it, then the next byte, one interrupt each, just as if the
// thread had woken for every one.
void Machine::Impl::ReplayDue(Nanos now) {
  std::optional<Nanos> last;
  for (int step = 0; step < kMaxReplaySteps; ++step) {
    {
      std::lock_guard lock(bus.Lock());
      const std::optional<Nanos> due = NextDueLocked();
      if (!due || *due >= now || *due < now - kMaxLagNanos) break;
      // An event that stays due (a handler on another thread holds the
      // byte back) waits for the next service.
      if (due == last) break;
      last = due;
      replay_now = *due;
      AdvanceLocked(*due);
    }
    AfterService();
  }
}

void Machine::Impl::ServiceAt(Nanos now) {
  {
    std::lock_guard lock(bus.Lock());
    AdvanceLocked(now);
  }
  AfterService();
}

// Only the UARTs with something due: for the others it would change
// nothing, and a stream runs this for every byte.
void Machine::Impl::AdvanceLocked(Nanos now) {
  for (auto& slot : slots) {
    const std::optional<Nanos> due = slot->uart.NextDue();
    if (due && *due <= now) slot->uart.Advance(now);
  }
}

void Machine::Impl::AfterService() {
  NotifyReceivers();
  if (pic.HasDeliverable()) Deliver();
}

namespace {
void TakeEarlier(std::optional<Nanos>& due, std::optional<Nanos> next) {
  if (next && (!due || *next < *due)) due = next;
}
}  // namespace

std::optional<Nanos> Machine::Impl::NextDue() {
  std::lock_guard lock(bus.Lock());
  return NextDueLocked();
}

std::optional<Nanos> Machine::Impl::NextDueLocked() const {
  std::optional<Nanos> due;
  for (auto& slot : slots) TakeEarlier(due, slot->uart.NextDue());
  return due;
}

// When the machine thread next has to wake: an event due soon waits for the
// batch, and a received byte behind others for the longer one.
std::optional<Nanos> Machine::Impl::NextWake(Nanos now) {
  std::optional<Nanos> receive;
  std::optional<Nanos> other;
  {
    std::lock_guard lock(bus.Lock());
    for (auto& slot : slots) {
      TakeEarlier(receive, slot->uart.NextReceiveDue());
      TakeEarlier(other, slot->uart.NextTransmitDue());
    }
  }
  if (receive) receive = std::max(*receive, now + kReceiveBatchNanos);
  if (other) other = std::max(*other, now + kBatchNanos);
  TakeEarlier(other, receive);
  return other;
}

bool Machine::Impl::ReceivePending() {
  std::lock_guard lock(bus.Lock());
  return std::any_of(slots.begin(), slots.end(),
                     [](const auto& slot) { return slot->uart.NextReceiveDue().has_value(); });
}

void Machine::Impl::WakeThread() {
  if (!thread_running.load(std::memory_order_relaxed)) return;
  if (t_machine_thread) return;
  {
    std::lock_guard lock(wake_lock);
    wake_flag = true;
  }
  wake_cv.notify_one();
}

// Wakes the machine thread for an event due at due, unless it wakes in time
// for it anyway: the wake it would choose is no sooner than the batch after
// the event (a handler that reads RBR on the program's thread would
// otherwise wake it for every byte it runs).
//
// Called with the bus lock held, after the UART moved its schedule. The
// thread marks itself awake before it reads the schedule under the bus
// lock, so a sleep time seen here without the wake lock is one that the
// thread will keep to, or it wakes and reads the schedule after this
// change anyway.
void Machine::Impl::WakeThreadFor(Nanos due, bool receive) {
  const Nanos batch = receive ? kReceiveBatchNanos : kBatchNanos;
  const Nanos wakes_at = thread_wakes_at.load();
  if (wakes_at != kAwake && wakes_at <= due + batch) return;
  WakeThread();
}

void Machine::Impl::ThreadMain() {
  t_machine_thread = true;
  for (;;) {
    const Nanos now = NowNanos();
    ServiceDue(now);
    const std::optional<Nanos> until = config.virtual_clock ? std::nullopt : NextWake(now);
    std::unique_lock lock(wake_lock);
    const auto woken = [this] { return wake_flag || thread_stop; };
    thread_wakes_at = until.value_or(kNever);
    if (until) {
      wake_cv.wait_until(lock, start + std::chrono::nanoseconds(*until), woken);
    } else {
      wake_cv.wait(lock, woken);
    }
    thread_wakes_at = kAwake;
    if (thread_stop) return;
    wake_flag = false;
  }
}

void Machine::Impl::StopThread() {
  if (!thread.joinable()) return;
  {
    std::lock_guard lock(wake_lock);
    thread_stop = true;
  }
  wake_cv.notify_one();
  thread.join();
  {
    std::lock_guard lock(bus.Lock());
    thread_running = false;
  }
  space_cv.notify_all();
  FlushAll();
}

void Machine::Impl::NoteEvent() {
  // Sequentially consistent, as the host's check of the count before it
  // waits is: either it sees this event or the hook sees it waiting.
  events.fetch_add(1);
  if (t_in_service) {
    t_wake_deferred = true;
    return;
  }
  CallWakeHook();
}

void Machine::Impl::CallWakeHook() {
  if (!have_hook.load(std::memory_order_acquire)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_lock);
    hook = wake_hook;
  }
  if (hook) hook();
}

// --- Machine ---

Machine::Machine(const MachineConfig& config) : impl_(std::make_unique<Impl>(config)) {
  g_current = this;
}

Machine::~Machine() {
  impl_->stopping = true;
  { std::lock_guard lock(impl_->bus.Lock()); }
  impl_->space_cv.notify_all();
  for (auto& slot : impl_->slots) slot->WakeLendWaiter();
  for (auto& slot : impl_->slots) {
    Line* line = nullptr;
    {
      std::lock_guard lock(slot->send_lock);
      line = slot->line.get();
    }
    if (line != nullptr) line->Stop();
  }
  impl_->StopThread();
  Machine* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Machine::Impl& Machine::impl() { return *impl_; }
IoBus& Machine::bus() { return impl_->bus; }
Video& Machine::video() { return impl_->video; }
Keyboard& Machine::keyboard() { return impl_->keyboard; }
Speaker& Machine::speaker() { return impl_->speaker; }

void Machine::AttachLine(int com, std::unique_ptr<Line> line) {
  if (ComSlot* slot = impl_->Slot(com)) impl_->Attach(*slot, std::move(line));
}

void Machine::SetLineOpener(int com, LineOpener opener) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return;
  std::lock_guard lock(impl_->opener_lock);
  slot->opener = std::move(opener);
  slot->opener_pending = true;
  impl_->any_opener = true;
}

std::string Machine::LineFailure(int com) const {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return {};
  std::lock_guard lock(impl_->opener_lock);
  return slot->failure;
}

void Machine::RemoveUart(int com) {
  if (ComSlot* slot = impl_->Slot(com)) impl_->Remove(*slot);
}

bool Machine::UartPresent(int com) const {
  ComSlot* slot = impl_->Slot(com);
  return slot != nullptr && slot->present;
}

LineSink& Machine::LineInput(int com) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return g_null_sink;
  return *slot;
}

std::vector<std::uint8_t> Machine::TakeTransmitted(int com) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return {};
  impl_->Flush(*slot);
  std::lock_guard lock(slot->send_lock);
  return std::exchange(slot->collected, {});
}

LineSettings Machine::Settings(int com) const {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return {};
  std::lock_guard lock(impl_->bus.Lock());
  return slot->uart.Settings();
}

int Machine::ComInUse() const {
  std::lock_guard lock(impl_->bus.Lock());
  for (int com = 1; com <= kComPorts; ++com) {
    const ComSlot& slot = *impl_->slots[static_cast<std::size_t>(com - 1)];
    if (slot.present && slot.uart.DriverInstalled()) return com;
  }
  return 0;
}

bool Machine::TransmitIdle(int com) const {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return true;
  std::lock_guard lock(impl_->bus.Lock());
  return slot->uart.TransmitIdle();
}

void Machine::LendLine(int com, LineBorrower& borrower) {
  if (ComSlot* slot = impl_->Slot(com)) impl_->Lend(*slot, borrower);
}

void Machine::SendOnLine(int com, std::span<const std::uint8_t> bytes) {
  if (ComSlot* slot = impl_->Slot(com)) impl_->SendOnLine(*slot, bytes);
}

void Machine::LentLineHasRoom(int com) {
  if (ComSlot* slot = impl_->Slot(com)) slot->WakeLendWaiter();
}

void Machine::EndLending(int com) {
  if (ComSlot* slot = impl_->Slot(com)) impl_->EndLending(*slot);
}

bool Machine::LendingHeard(int com) const {
  const ComSlot* slot = impl_->Slot(com);
  return slot != nullptr && slot->lend_heard;
}

bool Machine::LastLendingSilent(int com) const {
  const ComSlot* slot = impl_->Slot(com);
  return slot != nullptr && slot->last_lend_silent;
}

void Machine::InjectLineError(int com, std::uint8_t lsr_errors) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return;
  {
    std::lock_guard lock(impl_->bus.Lock());
    slot->uart.LineError(lsr_errors);
  }
  impl_->AfterAccess();
}

void Machine::SetModemLines(int com, std::uint8_t msr_lines) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return;
  {
    std::lock_guard lock(impl_->bus.Lock());
    slot->uart.ModemLines(msr_lines);
  }
  impl_->AfterAccess();
}

std::uint8_t Machine::ModemStatus(int com) const {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return 0;
  std::lock_guard lock(impl_->bus.Lock());
  return slot->uart.ModemStatus();
}

void Machine::StartThread() {
  Impl& m = *impl_;
  if (m.thread.joinable()) return;
  m.thread_stop = false;
  m.thread_running = true;
  m.thread = std::thread([&m] { m.ThreadMain(); });
}

void Machine::StopThread() { impl_->StopThread(); }

Micros Machine::Now() const { return impl_->NowNanos() / kNanosPerMicro; }

void Machine::Sleep(Micros duration) {
  Impl& m = *impl_;
  const Nanos target = m.NowNanos() + std::max<Micros>(duration, 0) * kNanosPerMicro;
  if (m.config.virtual_clock) {
    // Jump from one due event to the next, so that each runs at its time.
    for (std::optional<Nanos> due = m.NextDue(); due && *due <= target; due = m.NextDue()) {
      if (*due > m.virtual_now) m.virtual_now = *due;
      m.ServiceDue(m.virtual_now);
    }
    if (target > m.virtual_now) m.virtual_now = target;
    m.ServiceDue(m.virtual_now);
    return;
  }
  if (m.thread_running) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(target - m.NowNanos()));
    return;
  }
  for (Nanos now = m.NowNanos(); now < target; now = m.NowNanos()) {
    m.ServiceDue(now);
    const std::optional<Nanos> due = m.NextDue();
    const Nanos until = due ? std::min(*due, target) : target;
    std::this_thread::sleep_until(m.start + std::chrono::nanoseconds(until));
  }
  m.ServiceDue(m.NowNanos());
}

void Machine::RunDue() { impl_->ServiceDue(impl_->NowNanos()); }

bool Machine::ReceivePending() const { return impl_->ReceivePending(); }

void Machine::WaitForInterrupt(Micros timeout) {
  impl_->WaitForInterrupt(std::max<Micros>(timeout, 0) * kNanosPerMicro);
}

std::uint64_t Machine::EventCount() const {
  return impl_->events.load() + impl_->cpu_events.load();
}
void Machine::NoteEvent() { impl_->NoteEvent(); }

void Machine::SetWakeHook(std::function<void()> hook) {
  std::lock_guard lock(impl_->hook_lock);
  impl_->have_hook = static_cast<bool>(hook);
  impl_->wake_hook = std::move(hook);
}

// --- The current machine and its CPU ---

Machine& Current() {
  Machine* m = g_current.load();
  if (m == nullptr) {
    std::fputs("zq5: no machine is running\n", stderr);
    std::abort();
  }
  return *m;
}

bool HaveCurrent() { return g_current.load() != nullptr; }

namespace detail {
CpuState CallerCpuState() {
  Machine* m = g_current.load();
  if (m == nullptr) return {};
  const Machine::Impl& impl = m->impl();
  const bool holds = impl.HoldsGate();
  return {!holds, holds && impl.in_handler.load()};
}
}  // namespace detail

void DisableInterrupts() { Current().impl().Disable(); }
void EnableInterrupts() { Current().impl().Enable(); }
bool InterruptsEnabled() { return !Current().impl().HoldsGate(); }

std::uint8_t PortIn(IoPort port) {
  Machine::Impl& m = Current().impl();
  m.MaybeOpen(port);
  const std::uint8_t value = m.bus.Read(port);
  m.AfterAccess();
  return value;
}

void PortOut(IoPort port, std::uint8_t value) {
  Machine::Impl& m = Current().impl();
  m.MaybeOpen(port);
  m.bus.Write(port, value);
  m.AfterAccess();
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

InterruptHandler GetVector(std::uint8_t vector) { return Current().impl().vectors[vector].load(); }

void SetVector(std::uint8_t vector, InterruptHandler handler) {
  Current().impl().vectors[vector] = handler;
}

}  // namespace machine

// The Machine facade: building and stopping the machine, its parts for the
// Linux side and for tests, the lines of its COM ports, the clock, and the
// current machine that the CPU functions act on.
//
// Owns: the machine's insides (Machine::Impl). Thread: the CPU's (the
// thread that built the machine) for everything but what machine.h marks
// as safe from any thread. The interrupt side is in cpu.cpp, the COM ports
// in com_port.cpp.
#include "platform/machine/machine.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/machine/machine_impl.h"

namespace machine {
namespace {

// The ports from pic::kCommandPort on that the PIC answers: command at 0x20 and interrupt mask at
// 0x21.
constexpr IoPort kPicPortCount = 2;
constexpr Nanos kNanosPerMicro = 1000;

// Null while no machine exists. Set once a Machine's Impl is complete, and cleared by that
// machine's destructor if it is still the current one.
std::atomic<Machine*> g_current{nullptr};

// A sink for COM numbers that do not exist: it hears nothing.
class NullSink final : public LineSink {
 public:
  bool Received(std::span<const std::uint8_t>) override { return true; }
  void Closed() override {}
};
// Shared by every machine; it holds no state, so calls from several threads cannot disturb each
// other.
NullSink g_null_sink;

// Rounded up: a host that waits until then finds the event due.
Micros CeilMicros(Nanos t) { return (t + kNanosPerMicro - 1) / kNanosPerMicro; }

}  // namespace

// The thread running this constructor becomes the CPU, because cpu_thread is initialized here. The
// initializers depend on the declaration order in Impl: bus and pic come before pic_ports and
// video, which use them. The slots are built in the body, when every member they could reach
// through *this already exists.
Machine::Impl::Impl(const MachineConfig& cfg)
    : config(cfg), pic_ports(bus, pic::kCommandPort, kPicPortCount, pic), video(bus, cfg.video) {
  for (int i = 0; i < kComPorts; ++i) {
    // Every port gets a slot, even one without a UART, so Slot returns null only for a number
    // outside COM1 to COM4.
    slots[i] = std::make_unique<ComSlot>(*this, i, cfg.pacing, cfg.uart_present[i]);
  }
  // A virtual clock's halt jumps instead of resting, so it needs no descriptor and halt_wake stays
  // -1.
  if (!config.virtual_clock) {
    halt_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (halt_wake < 0) {
      std::perror("zq5: the CPU's wake-up");
      std::abort();
    }
  }
  // Without a set (no descriptors left) every line reads on a thread.
  if (config.lines_read_on_cpu) line_set = ::epoll_create1(EPOLL_CLOEXEC);
}

// The body runs before the members are destroyed, so the slots still exist here; ~Machine has
// already called StopLines by then.
Machine::Impl::~Impl() {
  if (line_set >= 0) ::close(line_set);
  if (halt_wake >= 0) ::close(halt_wake);
}

Machine::Machine(const MachineConfig& config) : impl_(std::make_unique<Impl>(config)) {
  g_current = this;
}

// The order matters: output is finished while the lines still work, then the lines stop, and the
// machine remains current until both are done.
Machine::~Machine() {
  Impl& m = *impl_;
  // Finishing the output touches the UARTs and the event queue, which belong to the CPU's thread,
  // so destruction on another thread skips it.
  if (m.OnCpu()) m.FinishTransmit();
  m.StopLines();
  Machine* self = this;
  // Clears the pointer only if it still names this machine; if a second machine was built in the
  // meantime, that one stays current.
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

void Machine::SetReceivedObserver(int com, ReceivedObserver observer) {
  if (ComSlot* slot = impl_->Slot(com)) slot->observer = std::move(observer);
}

void Machine::SetLineOpener(int com, LineOpener opener) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return;
  slot->opener = std::move(opener);
  // Only marks the port; the opener itself runs at the program's first access to the UART's ports.
  slot->opener_pending = true;
}

std::string Machine::LineFailure(int com) const {
  ComSlot* slot = impl_->Slot(com);
  return slot != nullptr ? slot->failure : std::string();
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
  // A reference must name something, so a number outside 1 to 4 gets the silent sink.
  if (slot == nullptr) return g_null_sink;
  return *slot;
}

std::vector<std::uint8_t> Machine::TakeTransmitted(int com) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return {};
  // Flushing is the CPU's work; another thread gets only what has been handed over already.
  if (impl_->OnCpu()) impl_->Flush(*slot);
  std::lock_guard lock(slot->send_lock);
  // The exchange leaves the buffer empty, so each byte is returned once.
  return std::exchange(slot->collected, {});
}

LineSettings Machine::Settings(int com) const {
  ComSlot* slot = impl_->Slot(com);
  return slot != nullptr ? slot->uart.Settings() : LineSettings{};
}

int Machine::ComInUse() const {
  // Ascending order makes the lowest port win: with drivers on COM2 and COM4 the result is 2.
  for (int com = 1; com <= kComPorts; ++com) {
    const ComSlot& slot = *impl_->slots[static_cast<std::size_t>(com - 1)];
    if (slot.present && slot.uart.DriverInstalled()) return com;
  }
  return 0;
}

bool Machine::TransmitIdle(int com) const {
  ComSlot* slot = impl_->Slot(com);
  // A port that does not exist counts as idle, so a caller waiting for its output to drain does
  // not wait forever.
  return slot == nullptr || slot->uart.TransmitIdle();
}

void Machine::LendLine(int com, LineBorrower& borrower) {
  if (ComSlot* slot = impl_->Slot(com)) impl_->Lend(*slot, borrower);
}

void Machine::SendOnLine(int com, std::span<const std::uint8_t> bytes) {
  if (ComSlot* slot = impl_->Slot(com)) impl_->SendOnLine(*slot, bytes);
}

std::size_t Machine::LineRoom(int com) {
  ComSlot* slot = impl_->Slot(com);
  if (slot == nullptr) return Line::kNoBound;
  // Other threads reach the line under this lock too, so it covers both the test for a line and
  // the call on it.
  std::lock_guard send(slot->send_lock);
  return slot->line ? slot->line->SendRoom() : Line::kNoBound;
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
  // The nullopt leaves the modem status lines as they are; SetModemLines does the reverse, passing
  // new lines and no errors.
  if (ComSlot* slot = impl_->Slot(com)) slot->PostLineState(std::nullopt, lsr_errors);
}

void Machine::SetModemLines(int com, std::uint8_t msr_lines) {
  if (ComSlot* slot = impl_->Slot(com)) slot->PostLineState(msr_lines, 0);
}

std::uint8_t Machine::ModemStatus(int com) const {
  ComSlot* slot = impl_->Slot(com);
  return slot != nullptr ? slot->uart.ModemStatus() : 0;
}

// Rounds down: 1,999 ns reads as 1 microsecond. Deadlines handed out by NextTransmitDue round up
// instead.
Micros Machine::Now() const { return impl_->NowNanos() / kNanosPerMicro; }

std::chrono::steady_clock::time_point Machine::PollTime() {
  // Virtual time has no relation to the steady clock, so adding it to start would not give a real
  // time.
  if (impl_->config.virtual_clock) return std::chrono::steady_clock::now();
  // PollClock counts this call as a poll: one clock read serves 16 calls, so asking here also
  // brings the next read closer.
  return impl_->start + std::chrono::nanoseconds(impl_->PollClock());
}

void Machine::Sleep(Micros duration) {
  // A negative duration counts as zero.
  impl_->Sleep(std::max<Micros>(duration, 0) * kNanosPerMicro);
}

void Machine::RunDue() {
  impl_->RequireCpu("a poll");
  impl_->LookAtClock();  // the Linux side calls this after its own wait
  // Calls the slow path directly, without the tests by which Poll decides whether there is
  // anything to do.
  impl_->PollSlow();
}

bool Machine::ReceivePending() const {
  return std::any_of(impl_->slots.begin(), impl_->slots.end(),
                     [](const auto& slot) { return slot->uart.NextReceiveDue().has_value(); });
}

// The earliest moment over all the slots, or nothing when no UART has a transmit event.
std::optional<Micros> Machine::NextTransmitDue() const {
  std::optional<Nanos> due;
  for (const auto& slot : impl_->slots) {
    const std::optional<Nanos> next = slot->uart.NextTransmitDue();
    if (next && (!due || *next < *due)) due = next;
  }
  if (!due) return std::nullopt;
  // With an event due at 1,500 ns this gives 2 microseconds; rounding down to 1 would wake the
  // caller before the event is due.
  return CeilMicros(*due);
}

void Machine::WaitForInterrupt(Micros timeout) {
  // The limit is fixed once, from the time at entry; a negative timeout makes it the present
  // moment.
  impl_->WaitForInterruptUntil(impl_->NowNanos() + std::max<Micros>(timeout, 0) * kNanosPerMicro);
}

void Machine::WaitForInterruptUntil(Micros deadline) {
  impl_->WaitForInterruptUntil(deadline * kNanosPerMicro);
}

int Machine::LinesReadyFd() {
  impl_->RequireCpu("a look at the lines");
  // Brings the set up to date first, since a UART may have filled up or gained room since the last
  // call. The descriptor can therefore change between -1 and line_set, and callers should ask
  // again before each wait.
  impl_->WatchLines();
  return impl_->lines_watched > 0 ? impl_->line_set : -1;
}

void Machine::ReadLines() {
  impl_->RequireCpu("reading the lines");
  impl_->ReadLines();
}

std::uint64_t Machine::EventCount() const {
  // Only events is atomic. The other two are plain counters the CPU's thread increments, so the
  // sum is to be read on that thread.
  return impl_->events.load() + impl_->cpu_events + impl_->interrupts;
}

void Machine::NoteEvent() { impl_->NoteEvent(); }

void Machine::SetWakeHook(std::function<void()> hook) {
  impl_->RequireCpu("setting the wake hook");
  // Other threads read the hook under this lock, so they never see it half replaced. The CPU's
  // thread, its only writer, may read it without.
  std::lock_guard lock(impl_->hook_lock);
  // Tested before the move, which leaves hook in an unspecified state. An empty function turns the
  // hook off.
  impl_->have_hook = static_cast<bool>(hook);
  impl_->wake_hook = std::move(hook);
}

// --- The current machine ---

Machine& Current() {
  // Loaded once, so the pointer checked is the one returned. The reference stays good only as long
  // as that machine lives.
  Machine* m = g_current.load();
  if (m == nullptr) {
    std::fputs("zq5: no machine is running\n", stderr);
    std::abort();
  }
  return *m;
}

bool HaveCurrent() { return g_current.load() != nullptr; }

}  // namespace machine

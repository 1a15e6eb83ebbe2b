// The COM ports (com_port.h): each UART with its ports and its line, the
// line's bytes into the UART through the port's inbox, the UART's output
// handed to the line, lines opened on first use, and the line lent to a
// program.
//
// Owns: the ComSlots. Thread: a line's reader calls the LineSink side
// (Received, Closed, ModemSays) from its own thread; those only fill the
// inbox under its lock and wake the CPU, or, on the CPU's own thread (a
// test that pushes bytes), go to the UART at once. A lent program's relay
// calls SendOnLine from its thread. Everything else is the CPU's.
#include "platform/machine/com_port.h"

#include <sys/epoll.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/machine/machine_impl.h"

namespace machine {

// --- ComSlot ---

ComSlot::ComSlot(Machine::Impl& m, int slot_index, bool pacing, bool is_present)
    : machine(m), index(slot_index), uart(*this, pacing) {
  if (is_present) {
    ports = PortRegistration(m.bus, com::kUartBase[index], uart::kRegisterCount, *this);
    present = true;
  }
}

Nanos ComSlot::NowNanos() const { return machine.UartNowNanos(); }

void ComSlot::InterruptOutput(bool level) {
  // COM1 and COM3 (and COM2 and COM4) share a line: each drives its own bit.
  machine.pic.SetSource(com::kUartIrq[index], static_cast<std::uint8_t>(1u << index), level);
}

bool ComSlot::InHandler() const { return machine.in_handler; }

void ComSlot::WorkChanged() { machine.output_pending = true; }

// The first access to the UART's ports opens its line, if it has an
// opener: here rather than on the CPU's path to every port. A line that
// cannot open removes the UART, so that this access already reads 0xFF.
std::uint8_t ComSlot::Read(IoPort port) {
  if (opener_pending) machine.Open(*this);
  const std::uint8_t value = uart.Read(port);
  Repost();
  // The UART has room again for what waits in the inbox.
  if (backlog && uart.Queued() < com::kLineQueueLimit / 2) machine.inbox_pending = true;
  return value;
}

void ComSlot::Write(IoPort port, std::uint8_t value) {
  if (opener_pending) machine.Open(*this);
  uart.Write(port, value);
  Repost();
}

void ComSlot::PostDue(Nanos due) {
  posted = due;
  machine.queue.Post(index, due != uart::kNever ? std::optional<Nanos>(due) : std::nullopt);
}

void ComSlot::TakeInbox() {
  {
    std::lock_guard lock(inbox_lock);
    const std::size_t room = com::kLineQueueLimit - std::min(uart.Queued(), com::kLineQueueLimit);
    const std::size_t taken = std::min(room, inbox.size());
    if (taken == inbox.size()) {
      uart.Receive(inbox);
      inbox.clear();
    } else {
      uart.Receive(std::span(inbox).first(taken));
      inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    backlog = !inbox.empty();
    if (inbox_lsr != 0) uart.LineError(std::exchange(inbox_lsr, 0));
    if (inbox_msr) uart.ModemLines(*std::exchange(inbox_msr, std::nullopt));
    if (taken != 0) inbox_room.notify_all();
  }
  Repost();
}

// A lent line's thread that ends hands the rest of its chunk to the inbox,
// where it may wait for room in a full UART: what comes later waits there
// too.
void ComSlot::ReceiveBehindInbox(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(inbox_lock);
  if (inbox.empty()) {
    uart.Receive(bytes);
  } else {
    inbox.insert(inbox.end(), bytes.begin(), bytes.end());
  }
}

// Checked without the lock first: on the path of every received chunk.
// True when the borrower took all of bytes; false with what is left (all
// of it when the line is not lent) for the UART, when the line was not
// lent or was given back meanwhile. The wait for the borrower's room
// releases the lend lock, so that the lending can always end.
bool ComSlot::ToBorrower(std::span<const std::uint8_t>& bytes) {
  if (!lent.load(std::memory_order_acquire)) return false;
  std::unique_lock lend(lend_lock);
  if (borrower != nullptr && !bytes.empty()) lend_heard = true;
  while (borrower != nullptr && !machine.stopping) {
    bytes = bytes.subspan(borrower->Received(bytes));
    if (bytes.empty()) return true;
    lend_room_cv.wait(lend);
  }
  return false;  // given back meanwhile: the UART's again
}

void ComSlot::WakeLendWaiter() {
  { std::lock_guard lend(lend_lock); }  // a waiter is either waiting or will see the change
  lend_room_cv.notify_all();
}

bool ComSlot::Received(std::span<const std::uint8_t> bytes) {
  if (machine.stopping) return false;
  if (ToBorrower(bytes)) return true;
  return ToUart(bytes, true);
}

// What is observed is shown outside the inbox lock, piece by piece as it
// goes in: the observer may wait, and the CPU must not wait with it.
bool ComSlot::ToUart(std::span<const std::uint8_t> bytes, bool observed) {
  Machine::Impl& m = machine;
  if (m.stopping) return false;
  if (m.OnCpu()) {
    // The CPU reading its lines, or a test pushing bytes: they go in now,
    // however many, behind what waited, and their interrupts are taken at
    // once.
    m.Poll();
    if (backlog || m.inbox_pending.load(std::memory_order_relaxed)) TakeInbox();
    if (observed) Observe(bytes);
    ReceiveBehindInbox(bytes);
    Repost();
    m.Poll();
    return true;
  }
  std::unique_lock lock(inbox_lock);
  while (!bytes.empty()) {
    inbox_room.wait(lock,
                    [&] { return m.stopping || detaching || inbox.size() < com::kLineQueueLimit; });
    if (m.stopping || detaching) return false;
    const std::size_t n = std::min(com::kLineQueueLimit - inbox.size(), bytes.size());
    inbox.insert(inbox.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    const std::span<const std::uint8_t> piece = bytes.first(n);
    bytes = bytes.subspan(n);
    m.Post();
    if (observed) {
      lock.unlock();
      Observe(piece);
      lock.lock();
    }
  }
  return !m.stopping;
}

void ComSlot::PostLineState(std::optional<std::uint8_t> msr_lines, std::uint8_t lsr_errors) {
  Machine::Impl& m = machine;
  if (m.OnCpu()) {
    TakeInbox();
    if (lsr_errors != 0) uart.LineError(lsr_errors);
    if (msr_lines) uart.ModemLines(*msr_lines);
    Repost();
    m.Poll();
    return;
  }
  {
    std::lock_guard lock(inbox_lock);
    inbox_lsr |= lsr_errors;
    if (msr_lines) inbox_msr = msr_lines;
  }
  m.Post();
}

void ComSlot::ModemSays(std::span<const std::uint8_t> text) {
  if (lent.load(std::memory_order_acquire)) {
    std::lock_guard lend(lend_lock);
    if (borrower != nullptr) {
      modem_said.insert(modem_said.end(), text.begin(), text.end());
      return;
    }
  }
  ToUart(text, false);
}

void ComSlot::Closed() {
  if (lent.load(std::memory_order_acquire)) {
    std::lock_guard lend(lend_lock);
    if (borrower != nullptr) borrower->Closed();
  }
  // Carrier, DSR and CTS drop, as on a dropped modem line.
  PostLineState(std::uint8_t{0}, 0);
  if (machine.OnCpu()) machine.NoteEvent();
}

void ComSlot::CarrierBack() {
  PostLineState(uart::msr::kConnected, 0);
  if (machine.OnCpu()) machine.NoteEvent();
}

void ComSlot::ModemLines(std::uint8_t msr_lines) {
  PostLineState(msr_lines, 0);
  if (machine.OnCpu()) machine.NoteEvent();
}

void ComSlot::HandedBack() {
  if (!machine.OnCpu()) machine.Post();  // wakes the CPU, whose next wait watches the line
}

// --- The ports, on the CPU's thread ---

void Machine::Impl::TakeInboxes() {
  inbox_pending = false;
  for (auto& slot : slots) slot->TakeInbox();
}

void Machine::Impl::Lend(ComSlot& slot, LineBorrower& borrower) {
  RequireCpu("lending a line");
  // What came before the lending is the UART's.
  slot.TakeInbox();
  Flush(slot);
  {
    std::lock_guard lend(slot.lend_lock);
    slot.borrower = &borrower;
    slot.lend_heard = false;
    slot.lent = true;
  }
  // The CPU waits elsewhere while the program runs: the line's own thread
  // reads for it.
  if (slot.cpu_reads && slot.line) {
    Unwatch(slot);
    slot.line->ReadOnThread(true);
  }
}

void Machine::Impl::SendOnLine(ComSlot& slot, std::span<const std::uint8_t> bytes) {
  std::lock_guard send(slot.send_lock);
  if (slot.line) {
    slot.line->Send(bytes);
  } else {
    slot.collected.insert(slot.collected.end(), bytes.begin(), bytes.end());
  }
}

void Machine::Impl::EndLending(ComSlot& slot) {
  RequireCpu("ending a lending");
  {
    std::lock_guard lend(slot.lend_lock);
    if (slot.borrower == nullptr) return;
    const std::vector<std::uint8_t> unread = slot.borrower->TakeUnread();
    slot.borrower = nullptr;
    slot.lent = false;
    slot.last_lend_silent = !slot.lend_heard;
    slot.lend_room_cv.notify_all();  // the line's waiting bytes now go to the UART
    // Still under the lend lock, so the far end's next bytes, which wait
    // for it, come after these.
    const std::vector<std::uint8_t> said = std::exchange(slot.modem_said, {});
    slot.Observe(unread);
    slot.ReceiveBehindInbox(unread);
    slot.ReceiveBehindInbox(said);
  }
  // What the thread reads until it ends goes behind these, through the
  // inbox; then the CPU's wait reads the line again.
  if (slot.cpu_reads && slot.line) slot.line->ReadOnThread(false);
  slot.Repost();
  PollSlow();
}

void Machine::Impl::Open(ComSlot& slot) {
  std::string why;
  LineOpener opener = std::exchange(slot.opener, nullptr);
  slot.opener_pending = false;
  std::unique_ptr<Line> line = opener ? opener(why) : nullptr;
  if (line) {
    Attach(slot, std::move(line));
  } else {
    slot.failure = why;
    Remove(slot);
  }
}

void Machine::Impl::Attach(ComSlot& slot, std::unique_ptr<Line> line) {
  Line* started = line.get();
  std::unique_ptr<Line> old;
  {
    std::lock_guard lock(slot.send_lock);
    old = std::exchange(slot.line, std::move(line));
  }
  Unwatch(slot);
  slot.cpu_reads = false;
  // Stopped and started without the send lock: a line's own thread may be
  // inside the sink, on its way to hand output over, or waiting there for
  // room in the inbox, which only this thread makes.
  if (old) {
    {
      std::lock_guard lock(slot.inbox_lock);
      slot.detaching = true;
    }
    slot.inbox_room.notify_all();
    old->Stop();
    std::lock_guard lock(slot.inbox_lock);
    slot.detaching = false;
  }
  if (started == nullptr) return;
  if (line_set >= 0 && started->StartOnCpu(slot)) {
    slot.cpu_reads = true;
  } else {
    started->Start(slot);
  }
}

void Machine::Impl::Unwatch(ComSlot& slot) {
  if (slot.watched_fd < 0) return;
  ::epoll_ctl(line_set, EPOLL_CTL_DEL, slot.watched_fd, nullptr);
  slot.watched_fd = -1;
  --lines_watched;
}

// A line is watched while the CPU reads it and its UART has room: a UART
// that is full, or whose inbox still holds what it had no room for, is the
// far end held back, as a reader thread waits for room.
void Machine::Impl::WatchLines() {
  if (line_set < 0) return;
  for (auto& slot : slots) {
    if (!slot->cpu_reads) continue;
    const bool room = !slot->backlog && slot->uart.Queued() < com::kLineQueueLimit;
    const int fd = room && slot->line && !slot->lent.load(std::memory_order_relaxed)
                       ? slot->line->ReadFd()
                       : -1;
    if (fd == slot->watched_fd) continue;
    Unwatch(*slot);
    if (fd < 0) continue;
    epoll_event watch{EPOLLIN, {.u32 = static_cast<std::uint32_t>(slot->index)}};
    if (::epoll_ctl(line_set, EPOLL_CTL_ADD, fd, &watch) != 0) continue;
    slot->watched_fd = fd;
    ++lines_watched;
  }
}

// Each watched line is read as it is: a read that finds nothing costs what
// asking the set which line has something would, and there is mostly one.
void Machine::Impl::ReadLines() {
  if (lines_watched == 0) return;
  for (auto& slot : slots) {
    if (slot->watched_fd >= 0 && slot->line) slot->line->ReadOnCpu();
  }
  WatchLines();  // a line that went over to a thread, a UART that filled
}

void Machine::Impl::Remove(ComSlot& slot) {
  slot.uart.Remove();
  slot.Repost();
  slot.ports = PortRegistration();
  slot.present = false;
}

void Machine::Impl::Flush(ComSlot& slot) {
  std::vector<LineOutput> output = slot.uart.TakeOutput();
  if (output.empty()) return;
  std::lock_guard send(slot.send_lock);
  for (const LineOutput& piece : output) {
    if (piece.configure) {
      if (slot.line) slot.line->Configure(piece.settings);
    } else if (slot.line) {
      slot.line->Send(piece.bytes);
    } else {
      slot.collected.insert(slot.collected.end(), piece.bytes.begin(), piece.bytes.end());
    }
  }
}

void Machine::Impl::FlushAll() {
  output_pending = false;
  for (auto& slot : slots) Flush(*slot);
}

// Releases readers that wait for room and stops every line; after this no
// line calls its sink again.
void Machine::Impl::StopLines() {
  stopping = true;
  for (auto& slot : slots) {
    { std::lock_guard lock(slot->inbox_lock); }
    slot->inbox_room.notify_all();
    slot->WakeLendWaiter();
  }
  for (auto& slot : slots) {
    Line* line = nullptr;
    {
      std::lock_guard lock(slot->send_lock);
      line = slot->line.get();
    }
    if (line != nullptr) line->Stop();
  }
}

}  // namespace machine

// The COM ports: each UART with its ports and its line, the line's bytes
// into the UART (held back while the UART is behind), the UART's output
// handed to the line, and lines opened on first use.
#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/machine/machine_impl.h"

namespace machine {

// --- ComSlot ---

ComSlot::ComSlot(Machine::Impl& m, int slot_index, bool pacing, bool is_present)
    : machine(m), index(slot_index), uart(*this, pacing) {
  if (is_present) {
    ports = PortRegistration(m.bus, com::kUartBase[index], uart::kRegisterCount, uart);
    present = true;
  }
}

Nanos ComSlot::NowNanos() const { return machine.UartNowNanos(); }

void ComSlot::InterruptOutput(bool level) {
  // COM1 and COM3 (and COM2 and COM4) share a line: each drives its own bit.
  machine.pic.SetSource(com::kUartIrq[index], static_cast<std::uint8_t>(1u << index), level);
}

bool ComSlot::InHandler() const { return machine.in_handler.load(); }

void ComSlot::WorkChanged() {
  machine.work_pending = true;
  machine.WakeThread();
}

void ComSlot::Rescheduled(Nanos due, bool receive) { machine.WakeThreadFor(due, receive); }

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
  Machine::Impl& m = machine;
  if (m.stopping) return false;
  if (ToBorrower(bytes)) return true;
  if (m.stopping) return false;
  {
    std::unique_lock lock(m.bus.Lock());
    while (!bytes.empty()) {
      if (m.thread_running && uart.Queued() >= com::kLineQueueLimit) {
        ++m.receivers_waiting;
        m.space_cv.wait(lock, [&] {
          return m.stopping || !m.thread_running || uart.Queued() < com::kLineQueueLimit;
        });
        --m.receivers_waiting;
        if (m.stopping) return false;
      }
      // Without the thread the caller feeds the UART itself, so it must
      // never wait for room: the whole chunk goes in.
      const std::size_t room =
          m.thread_running ? com::kLineQueueLimit - std::min(uart.Queued(), com::kLineQueueLimit)
                           : bytes.size();
      const std::size_t n = std::min(room, bytes.size());
      uart.Receive(bytes.first(n));
      bytes = bytes.subspan(n);
      // A paced UART says itself when the bytes are news to the machine
      // thread (a queue that was empty); more bytes behind others are not.
      if (!m.config.pacing || m.pic.HasDeliverable()) m.WakeThread();
    }
  }
  // Without the thread the bytes are taken now, on the caller's thread.
  if (!m.thread_running) m.AfterAccess();
  return !m.stopping;
}

void ComSlot::ModemSays(std::span<const std::uint8_t> text) {
  if (lent.load(std::memory_order_acquire)) {
    std::lock_guard lend(lend_lock);
    if (borrower != nullptr) {
      modem_said.insert(modem_said.end(), text.begin(), text.end());
      return;
    }
  }
  Received(text);
}

void ComSlot::Closed() {
  if (lent.load(std::memory_order_acquire)) {
    std::lock_guard lend(lend_lock);
    if (borrower != nullptr) borrower->Closed();
  }
  {
    std::lock_guard lock(machine.bus.Lock());
    uart.ModemLines(0);  // carrier, DSR and CTS drop, as on a dropped modem line
  }
  machine.NoteEvent();
  if (machine.thread_running) {
    machine.WakeThread();
  } else {
    machine.ServiceDue(machine.NowNanos());
  }
}

void Machine::Impl::Lend(ComSlot& slot, LineBorrower& borrower) {
  Flush(slot);
  std::lock_guard lend(slot.lend_lock);
  slot.borrower = &borrower;
  slot.lend_heard = false;
  slot.lent = true;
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
    if (!unread.empty() || !said.empty()) {
      std::lock_guard lock(bus.Lock());
      slot.uart.Receive(unread);
      slot.uart.Receive(said);
    }
  }
  WakeThread();
  if (!thread_running) ServiceDue(NowNanos());
}

void Machine::Impl::OpenOnFirstTouch(IoPort port) {
  for (auto& slot : slots) {
    const IoPort base = com::kUartBase[slot->index];
    if (port >= base && port < base + uart::kRegisterCount && slot->opener_pending) Open(*slot);
  }
}

void Machine::Impl::Open(ComSlot& slot) {
  std::lock_guard lock(opener_lock);
  if (!slot.opener_pending) return;  // another thread opened it meanwhile
  std::string why;
  std::unique_ptr<Line> line = slot.opener ? slot.opener(why) : nullptr;
  slot.opener_pending = false;
  slot.opener = nullptr;
  any_opener = std::any_of(slots.begin(), slots.end(),
                           [](const auto& s) { return s->opener_pending.load(); });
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
  // Stopped and started without the send lock: a line's own thread may be
  // inside the sink, on its way to hand output over.
  if (old) old->Stop();
  if (started != nullptr) started->Start(slot);
}

void Machine::Impl::Remove(ComSlot& slot) {
  {
    std::lock_guard lock(bus.Lock());
    slot.uart.Remove();
  }
  slot.ports = PortRegistration();
  slot.present = false;
}

void Machine::Impl::Flush(ComSlot& slot) {
  std::lock_guard send(slot.send_lock);
  std::vector<LineOutput> output;
  {
    std::lock_guard lock(bus.Lock());
    output = slot.uart.TakeOutput();
  }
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
  work_pending = false;
  for (auto& slot : slots) Flush(*slot);
}

void Machine::Impl::NotifyReceivers() {
  if (receivers_waiting.load() == 0) return;
  { std::lock_guard lock(bus.Lock()); }  // a waiter is either waiting or will see the change
  space_cv.notify_all();
}

}  // namespace machine

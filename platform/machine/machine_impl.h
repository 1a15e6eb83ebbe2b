// The machine's insides, shared by its two source files: machine.cpp (the
// gate, delivery, the clock and the thread) and lines.cpp (the COM ports and
// their lines). Private to the machine.
//
// Lock order: the interrupt gate, then a port's lend lock, then its send
// lock, then the bus lock, then the wake lock. Nobody takes an earlier lock while holding a
// later one. A handler runs on whichever thread delivers it, holding the
// gate, with the bus lock free.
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

#include "platform/machine/machine.h"
#include "platform/machine/pic.h"
#include "platform/machine/quick_mutex.h"
#include "platform/machine/uart.h"

namespace machine {

namespace com {
inline constexpr IoPort kUartBase[kComPorts] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
inline constexpr int kUartIrq[kComPorts] = {4, 3, 4, 3};
// How much a line may run ahead of the UART before its sender is held back.
inline constexpr std::size_t kLineQueueLimit = 64 * 1024;
inline bool Valid(int number) { return number >= 1 && number <= kComPorts; }
}  // namespace com

inline constexpr int kVectorCount = 256;

// One COM port: its UART, the ports it answers on, its line and what the
// UART transmitted while no line was attached.
struct ComSlot final : UartHost, LineSink {
  ComSlot(Machine::Impl& m, int index, bool pacing, bool present);

  Nanos NowNanos() const override;
  void InterruptOutput(bool level) override;
  void WorkChanged() override;
  void Rescheduled(Nanos due, bool receive) override;
  bool InHandler() const override;
  bool Received(std::span<const std::uint8_t> bytes) override;
  void Closed() override;
  void ModemSays(std::span<const std::uint8_t> text) override;

  Machine::Impl& machine;
  const int index;
  Uart uart;
  PortRegistration ports;
  std::atomic<bool> present{false};

  std::mutex send_lock;  // orders the hand-over of output to the line
  std::unique_ptr<Line> line;
  std::vector<std::uint8_t> collected;

  // While a program borrows the line (see Machine::LendLine).
  std::mutex lend_lock;
  std::atomic<bool> lent{false};
  LineBorrower* borrower = nullptr;  // guarded by lend_lock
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

  Machine::LineOpener opener;  // guarded by the machine's opener lock
  std::atomic<bool> opener_pending{false};
  std::string failure;
};

struct Machine::Impl {
  explicit Impl(const MachineConfig& config);

  Nanos NowNanos() const;
  // Only the owner itself can see its own id here, so a relaxed load is
  // exact for the question "do I hold the gate?".
  bool HoldsGate() const {
    return gate_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  void Disable();
  void Enable();
  void Deliver();
  void DeliverHeld();
  // The checks after and before each port access are inline: they are on
  // the path of every byte the program receives.
  void AfterAccess() {
    const bool flush = !thread_running.load(std::memory_order_relaxed) &&
                       work_pending.load(std::memory_order_relaxed);
    if (flush || receivers_waiting.load(std::memory_order_relaxed) != 0 || pic.HasDeliverable()) {
      AfterAccessSlow();
    }
  }
  void AfterAccessSlow();
  void MaybeOpen(IoPort port) {
    if (any_opener.load(std::memory_order_relaxed)) OpenOnFirstTouch(port);
  }
  void OpenOnFirstTouch(IoPort port);
  void Open(ComSlot& slot);
  void Attach(ComSlot& slot, std::unique_ptr<Line> line);
  void Remove(ComSlot& slot);
  void Flush(ComSlot& slot);
  void Lend(ComSlot& slot, LineBorrower& borrower);
  void SendOnLine(ComSlot& slot, std::span<const std::uint8_t> bytes);
  void EndLending(ComSlot& slot);
  void FlushAll();
  void ServiceDue(Nanos now);
  void ReplayDue(Nanos now);
  void ServiceAt(Nanos now);
  // With the bus lock held: run what is due at now in the UARTs.
  void AdvanceLocked(Nanos now);
  // After the UARTs moved: wake waiting senders, take an interrupt.
  void AfterService();
  Nanos UartNowNanos() const;
  std::optional<Nanos> NextDue();
  std::optional<Nanos> NextDueLocked() const;
  std::optional<Nanos> NextWake(Nanos now);
  bool ReceivePending();
  void WakeThread();
  void WakeThreadFor(Nanos due, bool receive);
  void ThreadMain();
  void StopThread();
  void NotifyReceivers();
  void NoteEvent();
  void CallWakeHook();
  void NoteInterrupt();
  void WakeHalted();
  void WaitForInterrupt(Nanos timeout);
  ComSlot* Slot(int com) { return com::Valid(com) ? slots[com - 1].get() : nullptr; }

  const MachineConfig config;
  IoBus bus;
  Pic pic;
  PortRegistration pic_ports;
  Video video;
  Keyboard keyboard;
  Speaker speaker;
  std::array<std::unique_ptr<ComSlot>, kComPorts> slots;

  // The CPU's interrupt flag: clear while a thread holds the gate.
  QuickMutex gate;
  std::atomic<std::thread::id> gate_owner{};
  std::atomic<bool> in_handler{false};
  std::array<std::atomic<InterruptHandler>, kVectorCount> vectors{};

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<Nanos> virtual_now{0};
  // While due events are run one by one, each at its own time, the UARTs
  // see that time instead of the clock; kNotReplaying otherwise.
  static constexpr Nanos kNotReplaying = -1;
  std::atomic<Nanos> replay_now{kNotReplaying};
  std::atomic<bool> replaying{false};

  std::atomic<std::uint64_t> events{0};
  // Interrupts delivered, and the program waiting for the next one (HLT).
  std::atomic<std::uint64_t> interrupts{0};
  std::atomic<int> halted{0};
  std::mutex halt_lock;
  std::condition_variable halt_cv;
  std::atomic<std::uint64_t> cpu_events{0};  // DisableInterrupts calls
  std::mutex hook_lock;
  std::function<void()> wake_hook;
  std::atomic<bool> have_hook{false};

  std::mutex opener_lock;
  std::atomic<bool> any_opener{false};

  std::atomic<bool> work_pending{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> receivers_waiting{0};
  std::condition_variable_any space_cv;  // with the bus lock: room in a line queue

  std::atomic<bool> thread_running{false};
  std::thread thread;
  std::mutex wake_lock;
  std::condition_variable wake_cv;
  bool wake_flag = false;
  bool thread_stop = false;
  // When the sleeping machine thread wakes by itself (kNever: only when
  // woken); kAwake while it runs. Written under wake_lock.
  static constexpr Nanos kAwake = -1;
  static constexpr Nanos kNever = INT64_MAX;
  std::atomic<Nanos> thread_wakes_at{kAwake};
};

}  // namespace machine

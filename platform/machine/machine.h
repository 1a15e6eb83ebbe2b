// The small PC the program runs on: one CPU interrupt flag, the interrupt
// vector table, the I/O bus with an 8259 PIC and four 8250 UARTs whose
// lines reach the world, text video with its BIOS, the BIOS keyboard
// buffer, the speaker and a clock that is real or virtual.
//
// One CPU: the thread that builds a Machine is its CPU. Handlers run only
// there, at the points where a CPU notices an interrupt (a port access,
// EnableInterrupts, WaitForInterrupt, Sleep, RunDue), and only that thread
// may call the CPU functions (cpu.h) and the Machine's members, but for
// those marked "any thread". Time is one queue of events (a received byte
// entering RBR, THR emptying) that the CPU runs when they fall due; other
// threads (a line's reader) hand bytes to a COM port and wake the CPU.
//
// Exactly one Machine is current at a time; the CPU functions and the
// DOS and kit layers act on it. Tests build a fresh one per case with a
// virtual clock: pushing line bytes or advancing time delivers interrupts
// synchronously on the test's thread, which is the CPU's. Only the clock
// differs from a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/machine/io_bus.h"
#include "platform/machine/keyboard.h"
#include "platform/machine/line.h"
#include "platform/machine/video.h"

namespace machine {

inline constexpr int kComPorts = 4;

struct MachineConfig {
  VideoConfig video;
  bool virtual_clock = true;  // false: the real monotonic clock
  bool pacing = true;         // false: line bytes move as fast as they are taken
  // COM ports (index 0 is COM1) that have a UART at their base address.
  bool uart_present[kComPorts] = {true, true, true, true};
  // Lines that allow it (Line::StartOnCpu) are read by the CPU's own wait
  // rather than by reader threads: a Linux side whose waits watch
  // LinesReadyFd and call ReadLines sets this.
  bool lines_read_on_cpu = false;
};

class Machine {
 public:
  explicit Machine(const MachineConfig& config = {});  // becomes current
  ~Machine();                                          // stops; no longer current
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  IoBus& bus();
  Video& video();
  Keyboard& keyboard();
  Speaker& speaker();

  // --- Lines (COM ports numbered 1 to 4) ---
  // Wire a line to a UART. Without one a UART hears silence and its output
  // goes nowhere.
  void AttachLine(int com, std::unique_ptr<Line> line);
  // Open a UART's line only when the program first touches the UART's ports,
  // so that a port the program never uses is never opened (a real serial
  // device would see DTR rise). The opener runs once, on the CPU's thread,
  // at that access; when it returns no line the UART
  // is removed (that access and every later one read 0xFF) and the reason it
  // gave is kept for LineFailure.
  using LineOpener = std::function<std::unique_ptr<Line>(std::string& why)>;
  void SetLineOpener(int com, LineOpener opener);
  // Why the line of a removed UART could not be opened; empty if it was not tried.
  std::string LineFailure(int com) const;
  // Shown every run of the far end's bytes that the UART gets, in the order
  // it gets them: straight from the line, or given back as a lending ends;
  // never what goes to a borrower, nor the modem's own words. Called on the
  // line's reader thread without the port's locks (it may wait a while), or
  // on the CPU's as a lending ends, under the lend lock only, so that the
  // given-back bytes keep their place ahead of the line's next. Set before
  // the port's line is attached or opened.
  using ReceivedObserver = std::function<void(std::span<const std::uint8_t>)>;
  void SetReceivedObserver(int com, ReceivedObserver observer);
  // Take the UART away (its line could not be opened): its registers read 0xFF.
  void RemoveUart(int com);
  bool UartPresent(int com) const;
  // The machine side of a UART's line, for tests without a Line object:
  // bytes pushed here arrive as if the far end sent them (any thread; on the
  // CPU's, their interrupts are taken before Received returns), and what
  // the UART transmitted is collected until taken (any thread; on another,
  // what the CPU has handed to the line by its last delivery point).
  LineSink& LineInput(int com);
  std::vector<std::uint8_t> TakeTransmitted(int com);
  LineSettings Settings(int com) const;

  // --- Lending a line to a program that runs beside the machine ---
  // The lowest COM port whose UART a driver has wired to its IRQ line (MCR
  // OUT2); 0 when there is none.
  int ComInUse() const;
  // The UART's driver has nothing more to send (THR empty, its interrupt off).
  bool TransmitIdle(int com) const;
  // What the UART has transmitted goes to the line now; from then on the
  // far end's bytes go to borrower. The UART, its registers and its driver
  // are left as they are.
  void LendLine(int com, LineBorrower& borrower);
  // The borrower's output, to the line (or collected, without one), in
  // order with the UART's. Any thread.
  void SendOnLine(int com, std::span<const std::uint8_t> bytes);
  // How many bytes SendOnLine would hand to the line now without its
  // dropping any (Line::SendRoom; no bound without a line). Any thread.
  std::size_t LineRoom(int com);
  // The borrower has room again for what it left waiting (any thread, no
  // lock of the borrower's held).
  void LentLineHasRoom(int com);
  // Gives the line back to the UART: the borrower's unread bytes first,
  // then whatever the far end sends next.
  void EndLending(int com);
  // Whether the far end has sent anything since the line was last lent (any
  // thread), and whether the last lending that ended heard nothing from it.
  bool LendingHeard(int com) const;
  bool LastLendingSilent(int com) const;
  // Conditions of the far end, for tests and lines that report them: line
  // errors (LSR bits 0x02 to 0x10) and the modem status lines (MSR bits
  // 0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD; a UART starts with CTS, DSR and
  // DCD on, and a line that closes drops them). Any thread: from another,
  // the CPU applies them at its next delivery point.
  void InjectLineError(int com, std::uint8_t lsr_errors);
  void SetModemLines(int com, std::uint8_t msr_lines);
  // The modem status lines as the UART has them now (the MSR bits above).
  std::uint8_t ModemStatus(int com) const;

  // --- Time ---
  Micros Now() const;  // any thread
  // The real time as the CPU's delivery points last looked at it, a few
  // polls old at most: for a poll hook that wants the time at every poll
  // without paying for a clock read each time. The CPU's thread; a machine
  // on a virtual clock gives the real clock.
  std::chrono::steady_clock::time_point PollTime();
  // Let time pass: a virtual clock jumps, running every event that falls due
  // on the way; a real clock rests until each event and runs it at its time.
  void Sleep(Micros duration);
  // A delivery point: take what the lines handed over, run what is due
  // (each event at its own time) and deliver pending interrupts. The kit
  // calls it where the program polls the keyboard or writes to the screen.
  void RunDue();
  // A received byte waits its time in a UART: the line is busy and more
  // bytes come by themselves, so a Linux side that rests may rest a frame and
  // then have them all run at their times.
  bool ReceivePending() const;
  // When a UART's THR next empties and its byte goes to the line; a Linux side
  // that rests wakes for it.
  std::optional<Micros> NextTransmitDue() const;
  // The CPU's HLT with a time limit: returns once an interrupt has been
  // delivered or timeout has passed, whichever comes first. The CPU rests
  // until the next event or a line's wake-up; a virtual clock jumps, no
  // further than the first event that interrupts.
  void WaitForInterrupt(Micros timeout);
  // The same HLT, limited by a moment of Now() rather than a length: a
  // wait of many slices, each to its own deadline from the wait's start,
  // lasts as long as it should however late the CPU wakes from each.
  void WaitForInterruptUntil(Micros deadline);

  // --- The lines the CPU reads itself (MachineConfig::lines_read_on_cpu) ---
  // A descriptor that is readable while one of those lines has something
  // for a UART that has room for it; -1 when no line is read so. A wait of
  // the Linux side's own watches it and then calls ReadLines. The CPU's
  // thread, as ReadLines.
  int LinesReadyFd();
  // Reads each of those lines that has something, without waiting, into
  // its UART; their interrupts come at the bytes' character times.
  void ReadLines();

  // --- Events, for waiting when idle ---
  // Counts what can make the program busy or shows that it is: interrupts
  // delivered, keys put in the keyboard buffer, lines closing, wake-ups, and
  // every DisableInterrupts (a program that takes a byte from its ring or
  // queues one disables interrupts to do it). A Linux side that sees the count
  // unchanged from one poll of the keyboard to the next may wait for events.
  std::uint64_t EventCount() const;
  void NoteEvent();  // counts an event and calls the wake hook; any thread
  // Called after each event (from a line's reader when bytes arrive, on
  // the CPU's thread when an interrupt was delivered); the Linux side uses it to
  // break out of its wait for input. Set on the CPU's thread.
  void SetWakeHook(std::function<void()> hook);

  struct Impl;
  Impl& impl();

 private:
  std::unique_ptr<Impl> impl_;
};

// The current machine. It is a fault to call this when there is none.
Machine& Current();
bool HaveCurrent();

// The CPU functions on the current machine are in cpu.h.

}  // namespace machine

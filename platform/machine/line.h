// A UART's line to the world. The Linux side's lines implement Line (a serial
// device, telnet, TCP, a pseudo-terminal, a command); the machine implements
// LineSink and paces the bytes through the UART as a modem line would.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace machine {

// The modem status lines as a UART's MSR has them (bits 4 to 7), and as
// Machine::ModemStatus and SetModemLines take them.
namespace modem {
inline constexpr std::uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80;
}  // namespace modem

// What the UART has programmed, for lines that can act on it.
struct LineSettings {
  std::uint32_t baud = 0;  // 115200 / divisor; 0 until a divisor is written
  std::uint8_t data_bits = 8;
  char parity = 'N';  // N, E, O, M (mark) or S (space)
  std::uint8_t stop_bits = 1;
  bool break_on = false;
  bool dtr = false;
  bool rts = false;
  std::uint16_t divisor = 0;  // as the program wrote it
  bool operator==(const LineSettings&) const = default;
};

// Where a line delivers what its far end sends. Safe to call from any
// thread. Received may block while the machine's queue for the UART is full
// (back-pressure: the far end is slowed to the line's pace); it returns false
// once the machine is stopping, and the line should stop delivering.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual bool Received(std::span<const std::uint8_t> bytes) = 0;
  virtual void Closed() = 0;  // the far end went away: silence until CarrierBack
  // A line that can be called again (a pseudo-terminal that a far program
  // opens anew) has a far end again: carrier, DSR and CTS rise, as when a
  // modem answers a new call.
  virtual void CarrierBack() {}
  // What the line's modem itself says to its computer ("NO CARRIER" when
  // the far end goes). It reaches the UART as received text; while a
  // program borrows the line it waits for the end of that program's run,
  // so that the program never takes it for data.
  virtual void ModemSays(std::span<const std::uint8_t> text) { Received(text); }
  // A line that is a modem of its own sets the modem status lines (DCD,
  // DSR, CTS, RI as machine::modem's bits) as its calls come and go.
  virtual void ModemLines(std::uint8_t msr_lines) { (void)msr_lines; }
  // A line that read on a thread while it was lent has ended that thread,
  // having handed over all it read: the CPU's wait is to read it again.
  virtual void HandedBack() {}
};

class Line {
 public:
  virtual ~Line() = default;
  // Begin delivering received bytes to sink. Called once, before the
  // machine's thread starts (or by a test).
  virtual void Start(LineSink& sink) = 0;
  // Bytes that the UART has transmitted, in order (machine thread).
  virtual void Send(std::span<const std::uint8_t> bytes) = 0;
  // The UART's speed, format or modem control lines changed (machine thread).
  virtual void Configure(const LineSettings& settings) { (void)settings; }
  // Stop delivering; after this returns the sink is not called again.
  virtual void Stop() = 0;
  // For messages: "telnet:bbs.example.org:23", "/dev/ttyS0", ...
  virtual std::string Describe() const = 0;
  // How many bytes Send would take now without dropping any (any thread):
  // a lent program's output waits for this room rather than being lost.
  // A line that never drops what it is given has no bound.
  static constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
  virtual std::size_t SendRoom() { return kNoBound; }

  // A line over a descriptor may be read by the CPU's own wait instead of
  // a reader thread of its own. StartOnCpu begins so, or returns false (a
  // line that cannot, which the machine then Starts). Such a line reads on
  // a thread only while it must: lent to a program that runs beside the
  // machine, or waiting for its far end to call again.
  virtual bool StartOnCpu(LineSink& sink) {
    (void)sink;
    return false;
  }
  // The descriptor whose readiness means ReadOnCpu has something to do;
  // -1 while the line reads on a thread (the CPU's thread, as the next two).
  virtual int ReadFd() { return -1; }
  // Reads what the far end sent, as much as it has now, without waiting,
  // and hands it to the sink on the CPU's thread.
  virtual void ReadOnCpu() {}
  // While a program borrows the line the CPU waits elsewhere: true reads on
  // a thread from now on, false goes back to the CPU's wait as soon as that
  // thread has handed over what it read (ReadFd says when).
  virtual void ReadOnThread(bool on_thread) { (void)on_thread; }
};

// A program that runs beside the machine and has a COM port's line lent to
// it (DOS's load-and-execute). While the line is lent, what the far end
// sends goes here instead of to the UART.
class LineBorrower {
 public:
  virtual ~LineBorrower() = default;
  // Bytes from the far end, in order: takes as many as it has room for and
  // returns how many. Called from the line's own thread with the port's lend
  // lock held: it must not block nor call the machine. What it did not take
  // waits on that thread, which stops reading the line meanwhile (the far
  // end is held back, as by a full UART), until the borrower says it has
  // room (Machine::LentLineHasRoom) or the line is given back.
  virtual std::size_t Received(std::span<const std::uint8_t> bytes) = 0;
  // Called once as the line is given back, with the lend lock held: what
  // arrived for the program but never reached it, in order. It goes to the
  // UART ahead of anything the far end sends later.
  virtual std::vector<std::uint8_t> TakeUnread() = 0;
  // The far end went away (after its last bytes), with the lend lock held.
  virtual void Closed() {}
};

}  // namespace machine

// One COM port's line as the Linux side wires it: the line's plan, its
// opener, and the stages its received bytes pass on their way to the
// machine, in this order, each handing on what it does not keep:
//
//   1. the ZMODEM start watch (zmodem_watch.h): from a board's sz start on,
//      the bytes are held for rz and go no further;
//   2. the capture's tap (capture_tap.h), which only counts them;
//   3. the receiver watch (zmodem_headers.h): a board's rz asking for files
//      (it only looks);
//   then the machine, which hands them to the UART, or to the program the
//   line is lent to.
//
// The capture itself is of what the UART got from the board: the machine
// shows it those bytes (Machine::SetReceivedObserver) where it decides
// where they go, what a lent program never read among them as the line
// comes back, so that none of a transfer is captured and none of the
// board's text is lost as a lending begins or ends.
//
// The first open, a pseudo-terminal made at start-up and "call again" all
// stage their line here. While the line is lent (the library transfer, a
// caller's transfer) the watches rest, so that nothing of the transfer is
// taken for a start or an ask for files.
// A line the machine lets go (hanging up, calling again, the end of the
// run) is cut off at once and closes on a thread of its own.
//
// Threads: Open on any thread (the machine's openers run on whichever
// touched the port); Lend and Return on the thread that lends the line
// (Return may run inside the machine's hand-back, under the lend lock: it
// only sets flags).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/lines/capture_tap.h"
#include "platform/linux/lines/connecting_line.h"
#include "platform/linux/lines/lines.h"
#include "platform/linux/lines/zmodem_headers.h"
#include "platform/linux/lines/zmodem_watch.h"
#include "platform/machine/machine.h"

namespace linux_side {

// The stages of a port; one left empty is passed over.
struct PortStages {
  std::shared_ptr<ZmodemWatch> start_watch;
  std::shared_ptr<ReceiveTap> capture;
  std::shared_ptr<ZmodemReceiverWatch> receivers;
};

// The line with its received bytes passing stages in their order.
std::unique_ptr<machine::Line> StageLine(std::unique_ptr<machine::Line> line,
                                         const PortStages& stages);

// Lines let go by their port close here, each on a thread of its own, so
// that hanging up never holds the program for a line's close (a telnet
// line's last bytes, a command's end, a device's DTR drop).
class LineCloser {
 public:
  LineCloser() = default;
  LineCloser(const LineCloser&) = delete;
  LineCloser& operator=(const LineCloser&) = delete;
  ~LineCloser() { WaitClosed(); }
  // Stops and destroys line (with the sink it calls) on a thread of its own.
  void Close(std::unique_ptr<machine::Line> line, std::unique_ptr<machine::LineSink> sink);
  // Returns once every line given has closed (a device is opened again
  // only after its last close).
  void WaitClosed();

 private:
  std::mutex lock_;
  std::vector<std::thread> closing_;
};

// line under a wrapper whose Stop cuts it off its sink at once and leaves
// its own stop and close to closer.
std::unique_ptr<machine::Line> LetGoLine(std::unique_ptr<machine::Line> line,
                                         std::shared_ptr<LineCloser> closer);

class Port {
 public:
  Port() = default;
  // questions: how a line that asks the user as it calls (ssh:) asks.
  Port(LineConfig config, std::shared_ptr<LineNotes> notes,
       std::shared_ptr<LineQuestions> questions, PortStages stages);

  // The port's line, opened now and staged; null and why when it cannot be.
  std::unique_ptr<machine::Line> Open(std::string& why) const;
  // The line again, for "call again": a network line (telnet, TCP) is
  // there at once and connects on a thread of its own (connecting_line.h),
  // called description until then, failed told why a call did not go
  // through; any other is opened as Open does.
  std::unique_ptr<machine::Line> OpenAgain(std::string& why, std::string description,
                                           ConnectingLine::Failed failed) const;
  // The machine's opener: each line it opens is staged.
  machine::Machine::LineOpener Opener() const;
  // An opener of lines made elsewhere (a pseudo-terminal made at start-up),
  // staged as the port's own are.
  machine::Machine::LineOpener Staged(machine::Machine::LineOpener opener) const;

  // The line is lent: the watches rest.
  void Lend();
  // The line is back: the watches go on, and a board's ask for files that
  // came meanwhile is forgotten.
  void Return();

  // Returns once the lines the port let go have closed.
  void WaitClosed() const {
    if (closer_) closer_->WaitClosed();
  }

  const LineConfig& config() const { return config_; }
  const PortStages& stages() const { return stages_; }

 private:
  void Rest(bool resting);

  LineConfig config_;
  std::shared_ptr<LineNotes> notes_;
  std::shared_ptr<LineQuestions> questions_;
  PortStages stages_;
  std::shared_ptr<LineCloser> closer_;  // shared by the copies of the port
};

// The machine's ports, by number (1 to kComPorts).
using Ports = std::array<Port, machine::kComPorts>;
inline Port& PortOf(Ports& ports, int com) { return ports[static_cast<std::size_t>(com - 1)]; }

}  // namespace linux_side

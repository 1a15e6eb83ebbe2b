// Runs a file transfer program (lrzsz's rz, sz, rb, sb, rx, sx) on the line
// of a COM port, lent to it as DOS's load-and-execute lends it to the
// library transfer: the program and its PC screen are simply paused, the
// transfer's progress (what the program writes on its standard error)
// shows in a box over the PC screen, and the line goes back to the UART
// when the transfer ends.
//
// Threads: the CPU's, at a poll point; it serves the user (keys, frames,
// Ctrl-Break) while the program runs. Escape, or Ctrl-X five times, stops
// the program: it cancels with the far end (lrzsz sends CAN when told to
// stop), and CANs of ours follow. Every wait is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/dos/line_relay.h"
#include "platform/linux/session/session.h"
#include "platform/machine/line.h"
#include "platform/machine/machine.h"

namespace linux_side {

struct FileTransferJob {
  std::string program;            // the program file, absolute ("/usr/bin/rz")
  std::vector<std::string> args;  // its arguments after its name, fixed: no shell
  std::string directory;          // where it runs (files received land there)
  std::string title;              // the box's title over the PC screen
  // Called with the line lent and before the program starts: what has to
  // reach the program ahead of the far end's next bytes (the header that
  // started a download) is handed to the borrower here.
  std::function<void(machine::LineBorrower&)> lent;
  // Where the program's protocol ends in what the far end sent, so that
  // what came after it (and the program read) goes to the PC (see
  // dos::LineRelay::FindSessionEnd); empty for a protocol without a mark.
  dos::LineRelay::SessionEnd session_end;
};

struct FileTransferResult {
  bool started = false;
  bool cancelled = false;  // Escape, Ctrl-X five times, Ctrl-Break, or a silent far end
  int exit_status = -1;    // the program's exit status; -1 when a signal ended it
  // The files its messages named ("Receiving: NAME", "Sending: NAME"), in order.
  std::vector<std::string> files;
  std::vector<std::string> messages;  // its lines of text, in order
  std::chrono::steady_clock::duration elapsed{};
  std::string why;  // why it did not start
  bool Succeeded() const { return started && !cancelled && exit_status == 0; }
};

// The file a message of an lrzsz program names ("Receiving: a.zip" gives
// "a.zip"); empty for any other message.
std::string FileNamedBy(const std::string& message);

// Runs job on port com's line and returns once the line is the UART's
// again. summary, if given, makes the line that stays over the PC screen
// until the board draws again (otherwise the program's last words stay).
FileTransferResult RunFileTransfer(
    Session& session, machine::Machine& pc, int com, const FileTransferJob& job,
    const std::function<std::string(const FileTransferResult&)>& summary = {});

// The bytes that tell a ZMODEM or X/YMODEM peer to give up: eight CANs,
// then as many backspaces to rub them out of a terminal that shows them.
std::vector<std::uint8_t> CancelSequence();

}  // namespace linux_side

// The user's terminal and this process's signals: the terminal's settings
// saved at start and given back on every way out, Ctrl-Break from SIGINT,
// SIGTERM and SIGHUP, resizes, standard error kept off the display, and
// every other signal that would end the process (faults, SIGQUIT, the user,
// timer, limit and real-time signals) restoring everything first and then
// dying as it would have.
#pragma once

#include <string_view>

#include "platform/posix/fd.h"

namespace linux_side::terminal {

// Installs the handlers. Break signals call dos::RequestBreak and wake
// whoever waits on wake; SIGWINCH notes a resize and wakes too; SIGPIPE is
// ignored (a line whose far end left is silence, not death); the other
// ending signals restore and re-raise, unless we were started with one
// ignored.
void InstallSignalHandlers(const posix::WakeEvent& wake);
// Puts the default handling back (the end of Boot, tests).
void RemoveSignalHandlers();

// Saves the settings of the terminal on fd (standard input) if it is one
// and makes it raw: every key reaches the program, Ctrl-C included.
bool TakeTerminal(int fd);
// Gives the saved settings back; idempotent.
void GiveTerminalBack();

// What a dying process writes to the terminal to leave the display's modes
// (the alternate screen, a hidden cursor, colours). Copied; at most a few
// hundred bytes are kept.
void SetLeaveSequence(std::string_view sequence);

// While the display runs, standard error goes to a buffer that is shown on
// the real standard error after the terminal is given back (and from a
// fatal signal's handler), so that no message lands on the PC screen.
bool CaptureStandardError();
void ReleaseStandardError();
// The user's terminal as standard error, captured or not: for a program
// that the PC runs, which writes there while the display stands aside.
int RealStandardError();
// Line ends as the user's terminal had them (on while such a program
// writes there), or raw.
void SetOutputProcessing(bool on);

// True once after each SIGWINCH.
bool TakeResize();

}  // namespace linux_side::terminal

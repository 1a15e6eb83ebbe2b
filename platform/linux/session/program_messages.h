// What a program that the PC runs tells the user on its standard error,
// while the display keeps the user's terminal. The program writes to a
// pseudo-terminal of ours, so that it writes as it would to a terminal
// (a transfer program shows its progress only there); its text is read
// from the other side on the program's thread, stripped of its control
// codes, and shown by the session as a notice over the PC screen.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/fd.h"

namespace linux_side {

// A program's terminal output as text: a carriage return starts the line
// afresh (a progress line rewritten in place), a line feed ends it,
// escape sequences and other control codes are dropped. What it keeps is
// bounded, as the messages carry the board's file names: a line is cut at
// kLineLength (its end shown as kCut), and of the lines ended and not yet
// taken only the last kKeptLines stay, after a line telling how many were
// left out.
class ProgramText {
 public:
  static constexpr std::size_t kLineLength = 512;
  static constexpr std::size_t kKeptLines = 4096;
  static constexpr std::string_view kCut = "...";

  void Feed(std::span<const char> bytes);
  // The line being written, or the last one ended if the new one is empty.
  const std::string& Latest() const { return line_.empty() ? last_ : line_; }
  // The last line ended by a line feed ("Receiving: a.zip" above its
  // progress); empty if none was.
  const std::string& LastEnded() const { return ended_last_; }
  // The lines ended since the last call (messages; progress that was only
  // rewritten in place is not among them).
  std::vector<std::string> TakeEnded();

 private:
  enum class State : std::uint8_t { kText, kEscape, kSequence };
  void Add(char byte);
  void EndLine();

  State state_ = State::kText;
  std::string line_, last_, ended_last_;
  bool cut_ = false;  // line_ reached kLineLength
  std::deque<std::string> ended_;
  std::size_t left_out_ = 0;  // ended lines dropped since the last TakeEnded
};

class ProgramMessages {
 public:
  // A pseudo-terminal for the program's standard error: the descriptor to
  // give it, or -1 when none can be made.
  int Open();
  // Readable when the program wrote something; -1 when not open.
  int PollFd() const { return master_.get(); }
  // Takes what the program wrote; true when Latest changed.
  bool Read();
  // Takes the rest and closes both sides.
  void Close();
  const ProgramText& text() const { return text_; }
  ProgramText& text() { return text_; }

 private:
  posix::UniqueFd master_, slave_;
  ProgramText text_;
};

}  // namespace linux_side

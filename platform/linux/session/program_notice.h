// The notice over the PC screen while a program that the PC runs has the
// line: what the program writes to its messages, in a box with a title,
// and its last words once it is over, which stay until the screen changes
// (a file transfer's summary until the next key).
//
// Owns: the notice and whether the terminal shows it yet. Thread: the
// CPU's, like the session that draws it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/session/program_messages.h"
#include "platform/linux/terminal/display.h"

namespace linux_side {

class ProgramNotice {
 public:
  // A run begins: messages are the program's; title: the notice's title
  // (the library transfer's when empty; a file transfer's names its file
  // above its progress).
  void Begin(ProgramMessages& messages, std::string_view title);
  // The run is over: its whole lines go to standard error, and
  // last_words (the program's own last line when empty) stay in the notice.
  // screen_changes: the screen's change count as the run ended.
  void End(std::string_view last_words, std::uint64_t screen_changes);
  // The running program's messages; none between runs.
  ProgramMessages* messages() const { return messages_; }
  // Reads what the running program wrote and shows its latest line.
  void ReadMessages();
  // A key was typed: it ends a file transfer's summary.
  void KeyTyped();
  // The board draws again (screen_changes moved since the run ended): the
  // screen is the board's once more.
  void DropOnceTheScreenChanges(std::uint64_t screen_changes);
  // The notice to show over the screen, if any.
  const Notice* Shown() const { return notice_ ? &*notice_ : nullptr; }
  // The terminal shows the notice as it is now.
  bool drawn() const { return drawn_; }
  void MarkDrawn() { drawn_ = true; }

 private:
  void ShowProgramText(bool running, std::string_view last_words = {});
  void Drop();

  ProgramMessages* messages_ = nullptr;  // while a program runs
  std::string title_;                    // its notice's title
  bool file_transfer_ = false;           // the run is the caller's file transfer
  std::optional<Notice> notice_;
  bool drawn_ = true;
  bool until_key_ = false;           // a file transfer's summary, shown until the next key
  std::uint64_t ended_changes_ = 0;  // the screen's change count as the run ended
};

}  // namespace linux_side

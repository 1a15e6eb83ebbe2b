// A line that the caller types over the PC screen, on its bottom row: a
// label, the text, and above it a line for what the prompt has to say (the
// names that Tab found, why Enter was refused). Backspace takes the last
// character, Ctrl-U the whole text, Tab completes the last word as a file
// name (see file_names.h: a second Tab lists the names when the first could
// not add anything), Enter hands the text over, Escape cancels. Thread: the
// program's, as every overlay.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/terminal/screen.h"
#include "platform/linux/transfers/file_names.h"
#include "platform/machine/keyboard.h"

namespace linux_side {

class PromptLine final : public Overlay {
 public:
  // What Enter does with the text: true closes the prompt (the handler may
  // open what comes next); false keeps it open with message saying why.
  using Accept = std::function<bool(const std::string& text, std::string& message)>;
  // names: the lister for Tab's completion; none for a prompt without it.
  PromptLine(std::string label, Accept accept, DirectoryLister names = nullptr);

  bool TakeKey(machine::KeyWord key) override;
  void Paint(ScreenSnapshot& screen) const override;

  const std::string& text() const { return text_; }
  const std::string& message() const { return message_; }
  // Says something above the line until the next key.
  void Say(std::string message) { message_ = std::move(message); }
  // Runs cancelled when Escape closes the prompt.
  void WhenCancelled(std::function<void()> cancelled) { cancelled_ = std::move(cancelled); }

  // The longest text taken: a path or a few, not a document.
  static constexpr std::size_t kMostTyped = 1024;

 private:
  void Complete();

  std::string label_;
  Accept accept_;
  DirectoryLister names_;
  std::function<void()> cancelled_;
  std::string text_;
  std::string message_;
  bool tabbed_ = false;  // the last key was a Tab that added nothing
};

}  // namespace linux_side

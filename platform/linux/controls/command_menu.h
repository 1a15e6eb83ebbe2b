// The caller's own controls: a command key that the PC never sees, and the
// menu it opens over the PC screen. The menu is a list of commands, each a
// key, a label and an action; the session, the lines and the other controls
// add theirs with CommandMenu::Add, and nothing else here needs to change.
//
// Owns: the commands and whether the help page is shown. Thread: the
// CPU's, like the session that routes the user's keys to it. Nothing here
// touches the machine: the menu and whatever else is drawn over the screen
// (an Overlay) paint a copy of the PC screen, never video memory, so the
// screen is whole again the moment they close.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/terminal/display.h"
#include "platform/linux/terminal/screen.h"
#include "platform/machine/keyboard.h"

namespace linux_side {

// Ctrl-], as telnet has it.
inline constexpr std::uint8_t kDefaultCommandKey = 0x1D;

// "^]", "^a", "Ctrl-T" or "ctrl-t" as the control character it names
// (Ctrl with @, a letter, [, \, ], ^ or _); nothing for anything else.
std::optional<std::uint8_t> ParseCommandKey(std::string_view text);
// The control character as the user reads it: 0x1D is "Ctrl-]".
std::string CommandKeyName(std::uint8_t key);
// The key that the user's terminal gives for the control character, as
// the keyboard decoding makes it (the scan code of its letter's key).
machine::KeyWord CommandKeyWord(std::uint8_t key);

// Something drawn over the PC screen that takes the user's keys while it is
// open: the menu, and what its commands open (a viewer, a prompt).
class Overlay {
 public:
  virtual ~Overlay() = default;
  // A key the user typed; false when the overlay is done and closes.
  virtual bool TakeKey(machine::KeyWord key) = 0;
  // Paints itself over screen, a copy of the PC screen.
  virtual void Paint(ScreenSnapshot& screen) const = 0;
};

class CommandMenu final : public Overlay {
 public:
  using Action = std::function<void()>;
  // Shown after a label, e.g. "ANSI" for the keys mode; empty for none.
  using State = std::function<std::string()>;

  // send_command_key: the command key pressed in the menu, for the board;
  // listed after the commands.
  CommandMenu(std::uint8_t command_key, Action send_command_key);

  // A command: key (a letter, matched in either case, a digit, or any
  // character code the user can type) runs action and closes the menu.
  // Commands are listed in the order they were added. Each key once.
  void Add(char key, std::string label, Action action, State state = nullptr);

  // Escape closes the menu, '?' shows the help page (any key goes back);
  // a command's key runs it. Other keys are passed over.
  bool TakeKey(machine::KeyWord key) override;
  void Paint(ScreenSnapshot& screen) const override;
  // What the box shows now: the menu or the help page.
  Notice Shown() const;

 private:
  struct Command {
    char key;
    std::string label;
    Action action;
    State state;
  };
  const Command* Find(machine::KeyWord key) const;

  std::uint8_t command_key_;
  Command send_command_key_;
  std::vector<Command> commands_;
  bool help_ = false;
};

}  // namespace linux_side

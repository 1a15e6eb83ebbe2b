// What is open over the PC screen (the command menu, a command's viewer, a
// prompt), the last opened on top, and the command key that opens the menu.
//
// Owns: the open overlays, the menu, and the frame with the overlays
// painted over it. Thread: the CPU's, like the session that routes the
// user's keys here. The overlays paint a copy of the PC screen, never
// video memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/terminal/screen.h"
#include "platform/machine/keyboard.h"

namespace linux_side {

class OverlayStack {
 public:
  // The key that opens the menu (0: none); send_command_key: the key
  // pressed again in the menu, for the board.
  void UseCommandKey(std::uint8_t key, CommandMenu::Action send_command_key);
  // The command key (0: none), and the key word the keyboard decoding makes of it.
  std::uint8_t command_key() const { return command_key_; }
  machine::KeyWord command_key_word() const { return command_key_word_; }
  // key is the command key, and there is one.
  bool IsCommandKey(machine::KeyWord key) const {
    return command_key_ != 0 && key == command_key_word_;
  }
  CommandMenu& menu() { return *menu_; }
  // Opens overlay on top of whatever is open.
  void Show(std::shared_ptr<Overlay> overlay);
  void ShowMenu() { Show(menu_); }
  bool Open() const { return !overlays_.empty(); }
  // Gives key to the overlay on top, which closes if it says it is done;
  // false when nothing is open to take it.
  bool TakeKey(machine::KeyWord key);
  // Closes everything that is open.
  void CloseAll();
  // The overlays as last drawn are what is open now.
  bool drawn() const { return drawn_; }
  void MarkDrawn() { drawn_ = true; }
  // screen with the open overlays painted over a copy of it, each in view
  // (the part of the screen the terminal shows); screen itself when
  // nothing is open.
  const ScreenSnapshot& PaintOver(const ScreenSnapshot& screen, const ScreenView& view);

 private:
  std::uint8_t command_key_ = 0;
  machine::KeyWord command_key_word_{};
  std::shared_ptr<CommandMenu> menu_ = std::make_shared<CommandMenu>(kDefaultCommandKey, nullptr);
  std::vector<std::shared_ptr<Overlay>> overlays_;
  bool drawn_ = true;
  ScreenSnapshot overlaid_;  // the frame with the overlays painted over it
};

}  // namespace linux_side

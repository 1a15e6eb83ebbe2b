// What is open over the PC screen: the keys go to the overlay on top, and
// the overlays are painted over a copy of the PC's frame, so that closing
// them shows the PC's cells again.
#include "platform/linux/controls/overlay_stack.h"

#include <algorithm>
#include <utility>

namespace linux_side {

void OverlayStack::UseCommandKey(std::uint8_t key, CommandMenu::Action send_command_key) {
  command_key_ = key;
  command_key_word_ = CommandKeyWord(key);
  menu_->UseCommandKey(key, std::move(send_command_key));
}

void OverlayStack::Show(std::shared_ptr<Overlay> overlay) {
  overlays_.push_back(std::move(overlay));
  drawn_ = false;
}

bool OverlayStack::TakeKey(machine::KeyWord key) {
  if (overlays_.empty()) return false;
  const std::shared_ptr<Overlay> top = overlays_.back();
  // An action run by the key may open an overlay of its own: only the
  // one that took the key closes.
  if (!top->TakeKey(key)) std::erase(overlays_, top);
  drawn_ = false;
  return true;
}

void OverlayStack::CloseAll() {
  if (overlays_.empty()) return;
  overlays_.clear();
  drawn_ = false;
}

const ScreenSnapshot& OverlayStack::PaintOver(const ScreenSnapshot& screen,
                                              const ScreenView& view) {
  if (overlays_.empty()) return screen;
  overlaid_.columns = screen.columns;
  overlaid_.rows = screen.rows;
  overlaid_.cells = screen.cells;
  overlaid_.cursor = screen.cursor;
  overlaid_.bright_backgrounds = screen.bright_backgrounds;
  for (const auto& overlay : overlays_)
    PaintInView(overlaid_, view, [&overlay](ScreenSnapshot& part) { overlay->Paint(part); });
  return overlaid_;
}

}  // namespace linux_side

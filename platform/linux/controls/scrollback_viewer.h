// The scrollback viewer, over the PC screen: the kept rows and then the PC
// screen's own rows as one history, a screenful at a time, with a bar on
// the bottom row. PgUp, PgDn, Up, Down, Home and End move it; "/" and a
// text search it towards older rows (n, or Enter again, for the next
// match); Escape ends it. It draws into a snapshot of its own: the PC
// screen, video memory and the program are not touched, and the program
// goes on meanwhile (the bar counts the bytes that the board sent since
// the viewer opened). Used from the program's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/controls/scrollback.h"
#include "platform/linux/lines/capture_tap.h"
#include "platform/linux/terminal/screen.h"
#include "platform/machine/keyboard.h"

namespace linux_side {

class ScrollbackViewer {
 public:
  // Opens at the end of the history: the screen's last rows. received: the
  // bytes that the board had sent as it opened.
  ScrollbackViewer(const Scrollback& rows, std::uint64_t received);

  // A key for the viewer, with screen the PC screen as it is now; false
  // once the viewer is done (Escape).
  bool Key(machine::KeyWord key, const ScreenSnapshot& screen);
  // What the viewer shows over screen, with the board's bytes received so
  // far counted on its bar.
  const ScreenSnapshot& Render(const ScreenSnapshot& screen, std::uint64_t received);

  // What the bar says after a search that found nothing; empty otherwise.
  const std::string& message() const { return message_; }

 private:
  enum class Mode : std::uint8_t { kViewing, kTyping };
  // History rows have numbers that do not change as the ring takes more:
  // the oldest row ever kept is 0, the screen's first row is rows.added().
  std::int64_t FirstNumber() const;
  std::int64_t EndNumber() const;  // one past the screen's last row
  std::int64_t LastTop() const;
  std::span<const Cell> HistoryRow(std::int64_t number) const;
  void MoveBy(std::int64_t rows);
  void MoveTo(std::int64_t top);
  bool ViewingKey(machine::KeyWord key);
  void TypingKey(machine::KeyWord key);
  void Search();
  void Paint(std::int64_t number, int view_row);
  void PaintBar(std::uint64_t received);

  const Scrollback& rows_;
  std::uint64_t received_at_open_;
  void Look(const ScreenSnapshot& screen);
  const ScreenSnapshot* screen_ = nullptr;  // the PC screen, during Key and Render
  int view_rows_ = 0;                       // the screen's rows less the bar
  std::int64_t top_ = 0;
  bool at_end_ = true;  // follows the end as the board adds rows
  Mode mode_ = Mode::kViewing;
  std::string typed_;
  std::string needle_;
  std::int64_t match_ = -1;  // the row of the last match, -1 for none
  int match_column_ = 0;
  std::string message_;
  ScreenSnapshot shown_;
};

// The viewer as the session opens it over the PC screen, from the caller's
// menu: the PC screen as it is now comes from screen, the board's bytes
// from the capture's tap, which counts them whether it captures or not.
class ScrollbackOverlay final : public Overlay {
 public:
  using ScreenSource = std::function<ScreenSnapshot()>;
  ScrollbackOverlay(const Scrollback& rows, const ReceiveTap& tap, ScreenSource screen);
  bool TakeKey(machine::KeyWord key) override;
  void Paint(ScreenSnapshot& screen) const override;

 private:
  const ReceiveTap& tap_;
  ScreenSource screen_;
  mutable ScrollbackViewer viewer_;  // painting moves a view that follows the end
};

}  // namespace linux_side

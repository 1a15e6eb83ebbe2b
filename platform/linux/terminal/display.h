// The PC screen in the user's terminal, through ncursesw: the cells of
// video memory as CP437 glyphs in the CGA colours, the cursor where the BIOS
// has it, and only what changed redrawn. Used from the program's thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/terminal/screen.h"

namespace linux_side {

// A message over the PC screen for a while (a transfer's progress): a
// title and a few lines of text, ASCII.
struct Notice {
  std::string title;
  std::vector<std::string> lines;
  bool operator==(const Notice&) const = default;
};

class Display {
 public:
  // Takes over the terminal on out and in (the user's terminal); nothing
  // and the reason when there is no terminal to draw in.
  static std::unique_ptr<Display> Start(std::FILE* out, std::FILE* in, std::string& why);
  ~Display();  // leaves the display's modes
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Draws the cells that differ from what the terminal shows, and
  // status_line in the row under the screen where the terminal has more
  // rows than the screen (redrawn only when its text changes). A notice
  // takes the status line's place where there is one, and is a box over
  // the middle of the screen otherwise, drawn over the cells as shown: the
  // screen itself is not touched, and once the notice goes the next Draw
  // puts back every cell it covered. Where the status line has no row
  // (a terminal of exactly the screen's height, or smaller), the
  // terminal's title carries it, where the terminal can show one; End
  // gives the terminal back the title it had where it can tell.
  void Draw(const ScreenSnapshot& screen, const std::string& status_line = {},
            const Notice* notice = nullptr);
  // The terminal changed size: everything is drawn afresh at the next Draw.
  void Resize();
  // Leaves the display (the terminal shows what it showed before).
  void End();
  // Lends the terminal to a program that the PC runs, and takes it back:
  // everything is drawn afresh at the next Draw.
  void Suspend();
  void Resume();

  bool palette_256() const { return palette_256_; }
  // Whether the terminal shows the 8 bright backgrounds (256 colours, or
  // 16); one of 8 colours shows them dark.
  bool bright_backgrounds() const { return bright_backgrounds_; }
  int terminal_columns() const;  // also after End

 private:
  Display() = default;
  void SetUpTerminal();
  int ColourPair(std::uint8_t attribute) const;
  int BackgroundParameter(std::uint8_t background) const;
  void MoveTo(int row, int column);
  void UseAttribute(int attribute);
  void Advanced(int end);
  bool Writable(int row, int column) const;
  void DrawRun(const ScreenSnapshot& screen, int row, int first, int end);
  void DrawChanges(const ScreenSnapshot& screen, int row, int columns, bool fresh);
  void DrawBar(int row, const std::string& text);
  void DrawSizeNotice(const ScreenSnapshot& screen);
  bool FollowCursor(const ScreenSnapshot& screen, int rows, int columns);
  const ScreenSnapshot& WithBox(const ScreenSnapshot& screen, const Notice& notice);
  void FollowScroll(const ScreenSnapshot& screen, int rows, int columns);
  void ScrollShown(const ScreenSnapshot& screen, int top, int bottom, int by, int columns);
  bool RowShown(const ScreenSnapshot& screen, int row, int shown_row, int columns,
                int first = 0) const;
  void ShowCursor(bool visible);
  void SetUpTitle();
  void ShowTitle(const std::string& text);
  void LeaveFrames();

  struct Screen;  // ncurses' SCREEN and the terminal's state, kept out of this header
  Screen* screen_ = nullptr;
  int out_fd_ = -1;
  int last_columns_ = 0;  // the terminal's width when the display ended
  bool palette_256_ = false;
  bool bright_backgrounds_ = false;
  bool showing_bright_ = false;  // the shown cells' attributes have bright backgrounds
  bool colours_ = false;
  int pairs_ = 0;
  // What the terminal shows now; a size that differs from the next
  // snapshot's means everything is drawn.
  std::vector<Cell> shown_;
  int shown_columns_ = 0;
  int shown_rows_ = 0;
  bool notice_shown_ = false;
  // The screen's cell in the terminal's top left corner: where the
  // terminal is smaller than the screen, the part it shows follows the
  // cursor.
  int origin_row_ = 0, origin_column_ = 0;
  std::string status_shown_;  // the status line's text on the terminal
  std::string title_shown_;   // the terminal's title, as we last set it
  ScreenSnapshot boxed_;      // the screen with a notice's box over it
};

// Where a terminal smaller than the screen shows it from, along one axis:
// origin unchanged while the cursor is in the shown cells, and otherwise
// moved just far enough to take it in (rows) or so as to put it in the
// middle (columns: a line being typed pans by half a terminal at a time,
// not a column a key). Never past the screen's edges.
int PanToCursor(int origin, int cursor, int shown, int size, bool to_middle);
// The line that says a terminal of columns x rows is smaller than the
// screen, as long as fits in columns.
std::string SizeNotice(int columns, int rows, int screen_columns, int screen_rows);
// The notice as one line, for a status line.
std::string NoticeLine(const Notice& notice);
// The screen with the notice in a box over its middle (a copy: the
// screen itself is left as it is).
void PaintNoticeBox(const Notice& notice, ScreenSnapshot& screen);

}  // namespace linux_side

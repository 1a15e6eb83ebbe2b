// The PC screen as a script reads and keeps it: rows as UTF-8 text, and a
// screen as an ANSI file that draws it again.
#pragma once

#include <span>
#include <string>

#include "platform/linux/terminal/screen.h"

namespace linux_side {

// Row row (0 for the top) of screen as RowText makes it.
std::string ScreenRowText(const ScreenSnapshot& screen, int row);

// The screen as the bytes a board would send to draw it: a clear, then
// each row placed and drawn in its SGR colours and CP437 characters, the
// colours reset at the end.
std::string ScreenAnsi(const ScreenSnapshot& screen);

}  // namespace linux_side

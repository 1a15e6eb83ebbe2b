// What the user's side does for ANSI art: iCE colours on the PC's video
// (--ice, or a file: line whose SAUCE record asks for them), the piece's
// credit for the status line.
#pragma once

#include <string>
#include <vector>

namespace linux_side {

struct ArtLook {
  bool bright_backgrounds = false;
  std::string credit;  // title, author and group of the first file's record; "" for none
};
// ice: --ice was given; files: the paths of the file: lines, in port order.
ArtLook LookOfArt(bool ice, const std::vector<std::string>& files);

// The line to tell the user once where bright backgrounds are asked for
// and the terminal shows them dark (8 colours); "" otherwise.
std::string BrightBackgroundsNote(bool asked, bool shown);

}  // namespace linux_side

/*
 * Merges --ice and the files' SAUCE records into one look, and words the note for terminals
 * showing bright backgrounds dark.
 */
#include "platform/linux/startup/art_viewer.h"

#include "platform/linux/lines/line_kinds.h"

namespace linux_side {

ArtLook LookOfArt(bool ice, const std::vector<std::string>& files) {
  ArtLook look{ice, {}};
  for (const std::string& path : files) {
    const auto record = ReadFileSauce(path);
    if (!record) continue;
    // Once set, by --ice or one file, it stays set whatever later records say.
    look.bright_backgrounds = look.bright_backgrounds || record->IceColours();
    // An empty credit leaves the place to a later file's.
    if (look.credit.empty()) look.credit = record->Credit();
  }
  return look;
}

std::string BrightBackgroundsNote(bool asked, bool shown) {
  if (!asked || shown) return {};
  return "iCE colours: this terminal has 8 colours, so bright backgrounds show dark "
         "(the screenshot has them)";
}

}  // namespace linux_side

// zq5-gfx art: an ANSI file drawn whole as a PNG picture, or its SAUCE
// record printed.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gfx {

// How the picture is drawn: the command's options over the SAUCE record's.
struct ArtOptions {
  bool info = false;       // --info: the record, not a picture
  int columns = 0;         // --columns=N; 0: SAUCE's width, else 80
  bool ice = false;        // --ice: bright backgrounds whatever SAUCE says
  bool nine_dots = false;  // --9: the 9-pixel-wide cells of VGA text mode
  std::vector<std::string> files;
};
// The command's arguments; why says what is wrong when it gives none.
std::optional<ArtOptions> ParseArtOptions(const std::vector<std::string>& args, std::string& why);

// Runs "art" with its arguments; the record goes to out. Returns the exit code.
int Art(const std::vector<std::string>& args, std::ostream& out, std::string& why);

}  // namespace gfx

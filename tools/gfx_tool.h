// zq5-gfx, the picture-library tool: list a library's members, pack raw
// cell files into a new library, unpack a member back to raw cells, and show
// a member in the user's terminal in colour or as a PNG picture of the screen.
//
// Raw cell files hold a character byte and an attribute byte per cell, row
// by row; their width and screen position come on the command line.
#pragma once

#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lbr/lbr_format.h"

namespace gfx {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;

// One picture for pack: NAME=FILE:ROW,COL,WIDTH.
struct PackSpec {
  std::string name;
  std::string file;
  int row = 0, column = 0, width = 0;
};
// Parses a pack argument; why says what is wrong when it gives none.
std::optional<PackSpec> ParsePackSpec(std::string_view text, std::string& why);
// Reads a raw cell file into a picture that fits the 80x25 screen.
std::optional<lbr::CellPicture> LoadPicture(const PackSpec& spec, std::string& why);
// A --date value YYYY-MM-DD as noon of that day in local time.
std::optional<std::time_t> ParseDate(std::string_view text);

// Runs the tool with its arguments (without the program name); messages go
// to out, errors as one line to err. show writes colour codes only when out
// is a terminal (a pipe or a file gets the characters alone). Returns the
// exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool out_is_terminal = false);

}  // namespace gfx

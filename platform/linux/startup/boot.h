// The executable's start-up on Linux: the machine options, the machine with
// its lines, the display and keyboard in the user's terminal (or headless),
// the program run on that machine, and the terminal given back on every exit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_side {

using ProgramEntry = std::function<void(const std::vector<std::string>& args)>;
// What the program's terse screen text meant, for standard error after the
// screen is given back: lines for its exit code (none when it needs none).
using ProgramNotes = std::function<std::vector<std::string>(int exit_code)>;

// Takes the words that begin with "--" as machine options and runs program
// with the rest. usage is the program's own usage text, shown by --help
// before the machine options. Returns the process exit code.
// Draws a whole ANSI file (art) as a PNG picture (png), with bright
// backgrounds when ice is true; false and why when it cannot.
using ArtPictureWriter =
    std::function<bool(const std::string& art, const std::string& png, bool ice, std::string& why)>;
// The renderer that --screenshot-all uses; the executable gives it, as the
// Linux side does not draw art of its own.
void SetArtPictureWriter(ArtPictureWriter writer);

int Boot(int argc, char** argv, const ProgramEntry& program, std::string_view usage,
         const ProgramNotes& notes = nullptr);

}  // namespace linux_side

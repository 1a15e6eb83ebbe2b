// Files that a board sends by ZMODEM or YMODEM, whose names the board
// chooses: the receiving program (rz, rb) runs in a private directory of
// its own inside the download directory, and once it has ended each file
// it left there is moved out under a safe name (no control character, no
// '/', never "." or ".."), never over a file that is there already (the
// next free of "name.0", "name.1", ..., as rz -E names them). What the
// download then reports is what is on disk.
//
// Threads: the CPU's, around the transfer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linux_side {

// Whether a byte may be in a file name that the Linux side writes: no
// control character, no DEL, no '/'.
bool AllowedInFileName(char byte);
// name with every byte that is not allowed replaced by '_'; "_" for an
// empty name, "." or "..".
std::string SafeFileName(std::string_view name);
// A name that is a file of the directory itself as it is: SafeFileName
// leaves it alone.
bool PlainFileName(std::string_view name);

struct ReceivedFile {
  std::string name;         // in the download directory
  std::string given;        // as the board named it, when that differs
  std::uint64_t bytes = 0;  // on disk
};

class ReceivingDirectory {
 public:
  // Makes the private directory inside directory (which must be there);
  // false and the reason when it cannot be made.
  bool Make(const std::string& directory, std::string& why);
  // Where the receiving program runs: the private directory once made;
  // before, a path inside directory that is not there, so that a program
  // told to run in it does not start.
  const std::string& path() const { return path_; }
  // Moves every file out, in the order they arrived, and removes the
  // private directory (unless something could not be moved: then it stays,
  // and why says so).
  std::vector<ReceivedFile> MoveOut(std::string& why);

 private:
  std::string directory_;
  std::string path_;
};

}  // namespace linux_side

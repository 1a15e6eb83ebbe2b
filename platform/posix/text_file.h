// This file: reading a small text file of the user's (a config file, a
// directory of boards) and showing a line of it in a message. A path that
// names anything but a regular file (a directory, a FIFO, a device such as
// /dev/zero, a link to one) is refused before a byte is read, without
// waiting for a FIFO's writer, and a file larger than the limit is refused
// rather than read whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace posix {

// What ReadTextFile found.
enum class TextFileRead { kRead, kMissing, kRefused };

// The most that a text file of the user's is read.
inline constexpr std::size_t kTextFileLimit = 1024 * 1024;

// The whole of path in text (kRead); kMissing when there is nothing at the
// path; kRefused and why (in words, without the path) otherwise.
TextFileRead ReadTextFile(const std::string& path, std::string& text, std::string& why,
                          std::size_t limit = kTextFileLimit);

// The most characters of a line that a message shows.
inline constexpr std::size_t kShownLineLimit = 80;

// text as a message may show it: control bytes and bytes that are not
// UTF-8 written as \xNN, and cut after limit characters with "..." after.
std::string ShownLine(std::string_view text, std::size_t limit = kShownLineLimit);
// ShownLine(text) in double quotes.
std::string QuotedLine(std::string_view text);

}  // namespace posix

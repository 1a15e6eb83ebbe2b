// File names as the caller types them on a prompt line: the words of the
// line, and the completion of the last word with the Tab key. Pure logic,
// no thread and no file system of its own: the directories are read
// through a lister that the caller passes, so a test gives a table.
//
// How a line is split: words are separated by spaces; a backslash takes
// the character after it as it is ("my\ file"), and double quotes hold a
// word with spaces ("my file"; inside them a backslash takes the next
// character as it is too). A quote left open ends with the line. Nothing
// else is special: no "~", no variables, no patterns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace linux_side {

// The words of a line, quotes and backslashes taken off.
std::vector<std::string> SplitWords(std::string_view line);
// A name as the line writes it: spaces, quotes and backslashes after a
// backslash, so that SplitWords gives the name back.
std::string QuoteWord(std::string_view name);

// One name in a directory; directory is true for one (a link to one too).
struct DirectoryEntry {
  std::string name;
  bool directory = false;
};
// The entries of a directory as the line names it: "" for the working
// directory, "sub/" or "/abs/dir/" (always ending in '/') otherwise.
// Nothing for one that cannot be read.
using DirectoryLister = std::function<std::vector<DirectoryEntry>(const std::string& directory)>;

struct Completion {
  std::string line;  // the line with its last word completed as far as it goes
  // The names that matched, sorted, directories with a '/' after them.
  std::vector<std::string> matches;
};
// Completes the last word of line (the empty word after a trailing space)
// to the longest prefix that all matching names share: one match whole,
// with a '/' after a directory and a space after a file (and the quote
// closed, if the word was in one). Names beginning with '.' match only a
// word that begins with one. No match: the line as it was.
Completion CompleteLastWord(std::string_view line, const DirectoryLister& list);

// The lister of the real file system, relative to the process's working
// directory (the one the terminal was started in).
std::vector<DirectoryEntry> ListDirectory(const std::string& directory);

}  // namespace linux_side

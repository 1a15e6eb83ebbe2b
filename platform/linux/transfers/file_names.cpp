/*
 * Splits a prompt line into words and completes its last word against a directory listing. Both
 * jobs run the same scanner: splitting needs just its words, while completion also uses the state
 * it ended in and the offset where the last word began. The typed word is matched with its quoting
 * removed, then written anew with fresh quoting over the old text, so the result scans back to the
 * same name.
 */
#include "platform/linux/transfers/file_names.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace linux_side {
namespace {

constexpr char kSpace = ' ';
constexpr char kQuote = '"';
constexpr char kBackslash = '\\';
constexpr char kSeparator = '/';
constexpr char kHidden = '.';

// The line read one character at a time: between words, in a word, or in
// a word's quotes; a backslash escapes in either of the last two.
struct Scan {
  enum class State : std::uint8_t { kBetween, kInWord, kInQuote };
  std::vector<std::string> words;
  // An offset into the raw line, so it counts an opening quote or backslash, and replacing from
  // here replaces those too.
  std::size_t word_start = 0;  // where the last word begins in the line
  State state = State::kBetween;

  void Read(std::string_view line) {
    bool escaped = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
      const char c = line[at];
      if (state == State::kBetween) {
        if (c == kSpace) continue;
        state = State::kInWord;
        word_start = at;
        words.emplace_back();
      }
      // Tested before quote and space, so an escaped space joins the word instead of ending it.
      if (escaped) {
        words.back() += c;
        escaped = false;
      } else if (c == kBackslash) {
        escaped = true;
      } else if (c == kQuote) {
        // Quotes switch the state without ending the word: ab"c d"e is the single word abc de.
        state = state == State::kInQuote ? State::kInWord : State::kInQuote;
      } else if (c == kSpace && state == State::kInWord) {
        state = State::kBetween;
      } else {
        words.back() += c;
      }
    }
    // A backslash at the very end stands for itself.
    if (escaped) words.back() += kBackslash;
  }
};

std::string EscapedIn(std::string_view name, std::string_view special) {
  std::string out;
  for (const char c : name) {
    if (special.find(c) != std::string_view::npos) out += kBackslash;
    out += c;
  }
  return out;
}

// Needs at least one entry, because it starts from the first name and cuts that back at each
// mismatch: report1 and report2 leave report.
std::string CommonPrefix(const std::vector<DirectoryEntry>& entries) {
  std::string prefix = entries.front().name;
  for (const DirectoryEntry& entry : entries) {
    const auto end =
        std::mismatch(prefix.begin(), prefix.end(), entry.name.begin(), entry.name.end());
    prefix.erase(end.first, prefix.end());
  }
  return prefix;
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view line) {
  Scan scan;
  scan.Read(line);
  return scan.words;
}

std::string QuoteWord(std::string_view name) { return EscapedIn(name, " \"\\"); }

Completion CompleteLastWord(std::string_view line, const DirectoryLister& list) {
  Scan scan;
  scan.Read(line);
  const bool quoted = scan.state == Scan::State::kInQuote;
  // After a trailing space, or on an empty line, there is no word to replace, so the completion is
  // appended at the end.
  const std::size_t start = scan.state == Scan::State::kBetween ? line.size() : scan.word_start;
  const std::string word = scan.state == Scan::State::kBetween ? "" : scan.words.back();
  // For docs/re the lister is asked for docs/ and the names are matched against re.
  const std::size_t cut = word.rfind(kSeparator);
  const std::string directory = cut == std::string::npos ? "" : word.substr(0, cut + 1);
  const std::string typed = word.substr(directory.size());

  std::vector<DirectoryEntry> found;
  for (DirectoryEntry& entry : list(directory)) {
    if (!entry.name.starts_with(typed)) continue;
    if (entry.name.starts_with(kHidden) && !typed.starts_with(kHidden)) continue;
    found.push_back(std::move(entry));
  }
  Completion completion{std::string(line), {}};
  if (found.empty()) return completion;
  std::sort(found.begin(), found.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  for (const DirectoryEntry& entry : found)
    completion.matches.push_back(entry.name + (entry.directory ? "/" : ""));

  const bool whole = found.size() == 1;
  // Each match begins with what was typed, so the shared prefix never shortens the word.
  std::string completed = directory + (whole ? found.front().name : CommonPrefix(found));
  const bool directory_whole = whole && found.front().directory;
  if (directory_whole) completed += kSeparator;
  std::string written = quoted ? kQuote + EscapedIn(completed, "\"\\") : QuoteWord(completed);
  // A directory gets no closing quote or space, so the next Tab goes on inside it. The braces
  // build a string of two characters; parentheses would read the quote as a repeat count.
  if (whole && !directory_whole) written += quoted ? std::string{kQuote, kSpace} : " ";
  completion.line = std::string(line.substr(0, start)) + written;
  return completion;
}

std::vector<DirectoryEntry> ListDirectory(const std::string& directory) {
  std::vector<DirectoryEntry> entries;
  std::error_code error;
  const std::filesystem::path where = directory.empty() ? "." : directory;
  std::filesystem::directory_iterator it(where, error), end;
  // The error_code overloads stop the loop instead of throwing, and entries read before a failure
  // are kept.
  for (; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    entries.push_back({it->path().filename().string(), it->is_directory(ignored)});
  }
  return entries;
}

}  // namespace linux_side

// The config file (config_file.h): its lines read one at a time into the
// option words of the top part and of each board's section, each word
// checked by the command line's own parser so that a bad one is told with
// its line.
#include "platform/linux/startup/config_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/linux/startup/options.h"

namespace linux_side {
namespace {

constexpr std::string_view kOptionPrefix = "--";
constexpr std::string_view kBoardOption = "--board=";
constexpr std::string_view kBoardKey = "board";
constexpr std::string_view kBlanks = " \t\r";
constexpr char kComment = '#';
constexpr char kSectionOpen = '[', kSectionClose = ']';
constexpr std::string_view kConfigUnder = "/zq5term/config";
constexpr std::string_view kDefaultConfigHome = "/.config";
// Only these two spellings, in lower case, stand for a bare option. Another word stays a value:
// "headless = no" becomes "--headless=no", which the parser refuses as unknown.
const std::set<std::string_view> kYes = {"yes", "true"};

// The result is a view into text, so it lives only as long as the text does. '\r' counts as a
// blank, which lets files with CRLF line ends through.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A leading '-' is refused because Line puts the "--" in front itself: "--dir = /srv" is told as a
// bad line instead of becoming "----dir".
bool IsKey(std::string_view key) {
  return !key.empty() && key.front() != '-' && std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// "--dir" of "--dir=/srv", "--headless" of "--headless".
std::string_view OptionName(std::string_view word) { return word.substr(0, word.find('=')); }

struct Entry {
  std::string word;
  int line = 0;
};

// The top part is the section with no name.
using Sections = std::map<std::string, std::vector<Entry>>;

// Keeps the current section, the entries so far and the first error from line to line, so lines
// must come in file order. Once Line gives false, error() has the message and reading is to stop.
class Reader {
 public:
  explicit Reader(const std::string& file_name) : file_name_(file_name) {}

  bool Line(std::string_view text, int number) {
    number_ = number;
    text = Trim(text);
    // A '#' opens a comment only as the first character of the trimmed line; in "dir = /srv/#1" it
    // belongs to the value.
    if (text.empty() || text.front() == kComment) return true;
    if (text.front() == kSectionOpen) return Section(text);
    // The first '=' splits the line, so a value may hold more of them: "com1 = exec:env A=1 sh"
    // gives "--com1=exec:env A=1 sh". With no '=' at all the whole line is the key.
    const auto equals = text.find('=');
    const std::string_view key = Trim(text.substr(0, equals));
    if (!IsKey(key)) {
      return Bad("\"" + std::string(text) +
                 "\" is not \"key = value\", \"key\", \"[board]\" or a # comment");
    }
    // The board decides which section is used, and ConfigWords is told it from outside. The parser
    // does know --board=, so without this test the key would be accepted.
    if (key == kBoardKey) return Bad("the board is chosen on the command line (--board=NAME)");
    std::string word = std::string(kOptionPrefix) + std::string(key);
    if (equals != std::string_view::npos) {
      const std::string_view value = Trim(text.substr(equals + 1));
      if (value.empty())
        return Bad(std::string(key) + " = needs a value (or give " + std::string(key) + " alone)");
      if (!kYes.contains(value)) word += "=" + std::string(value);
    }
    return Option(std::move(word));
  }

  const Sections& sections() const { return sections_; }
  const std::string& error() const { return error_; }

 private:
  bool Section(std::string_view text) {
    // A lone "[" does not end in ']', so the subtraction is done only on two characters or more
    // and cannot wrap round. "[]" and "[ ]" come out as an empty name, which would mean the top
    // part, and are refused.
    const std::string_view name =
        text.back() == kSectionClose ? Trim(text.substr(1, text.size() - 2)) : std::string_view();
    if (name.empty()) return Bad("\"" + std::string(text) + "\" is not a section (\"[board]\")");
    section_ = std::string(name);
    if (!seen_.insert(section_).second) return Bad("[" + section_ + "] is given twice");
    // Makes the entry even if no option follows, so that --board can name an empty section.
    sections_[section_];
    return true;
  }

  // The command line's parser says whether it knows the word; one section
  // gives an option once, as the command line does.
  bool Option(std::string word) {
    const ParsedCommandLine parsed = ParseCommandLine({word});
    if (!parsed.error.empty()) return Bad(parsed.error);
    std::vector<Entry>& entries = sections_[section_];
    for (const Entry& entry : entries) {
      // Compares names without values, so "com1 = pty" after "com1 = none" clashes. The same key
      // in another section is no clash, as entries holds the current section alone.
      if (OptionName(entry.word) == OptionName(word)) {
        return Bad(std::string(OptionName(word).substr(kOptionPrefix.size())) +
                   " is given twice in " + Where() + " (first on line " +
                   std::to_string(entry.line) + ")");
      }
    }
    entries.push_back({std::move(word), number_});
    return true;
  }

  std::string Where() const {
    return section_.empty() ? std::string("the top part") : "[" + section_ + "]";
  }

  bool Bad(const std::string& why) {
    error_ = file_name_ + ":" + std::to_string(number_) + ": " + why;
    return false;
  }

  // A reference: the string given to the constructor must outlive the reader.
  const std::string& file_name_;
  int number_ = 0;
  std::string section_;
  std::set<std::string> seen_;
  // The top part is there from the start, so ConfigWords can use at("") even for an empty file.
  Sections sections_{{"", {}}};
  std::string error_;
};

std::string KnownBoards(const Sections& sections) {
  std::string names;
  for (const auto& [name, entries] : sections) {
    if (name.empty()) continue;
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? "it has no [board] sections" : "the boards are " + names;
}

}  // namespace

std::string ConfigPath(const char* xdg_config_home, const char* home) {
  // A relative XDG_CONFIG_HOME is to be ignored, as the XDG rules say.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return std::string(xdg_config_home) + std::string(kConfigUnder);
  // An empty HOME counts as none; otherwise the path would begin at the root directory,
  // "/.config/...".
  if (home != nullptr && home[0] != '\0')
    return std::string(home) + std::string(kDefaultConfigHome) + std::string(kConfigUnder);
  return {};
}

std::optional<std::vector<std::string>> ConfigWords(std::string_view text,
                                                    const std::string& file_name,
                                                    const std::string& board, std::string& error) {
  Reader reader(file_name);
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // With no further '\n', find gives npos, the largest value, and min turns it into the end of
    // the text. A last line without a newline is thus read too, and a final newline adds no extra
    // line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (!reader.Line(text.substr(start, end - start), ++number)) {
      error = reader.error();
      return std::nullopt;
    }
    start = end + 1;
  }
  const Sections& sections = reader.sections();
  std::vector<std::string> words;
  for (const Entry& entry : sections.at("")) words.push_back(entry.word);
  if (board.empty()) return words;
  const auto section = sections.find(board);
  if (section == sections.end()) {
    error =
        "--board=" + board + ": no [" + board + "] in " + file_name + "; " + KnownBoards(sections);
    return std::nullopt;
  }
  // The board's section replaces the top part's options that it gives too.
  std::vector<std::string> board_words;
  for (const Entry& entry : section->second) board_words.push_back(entry.word);
  // The board's words stand in the command line's place here: a top part of "--dir=/a --headless"
  // with a board's "--dir=/b" gives "--headless --dir=/b".
  return WithConfigDefaults(words, board_words);
}

std::vector<std::string> WithConfigDefaults(const std::vector<std::string>& config_words,
                                            const std::vector<std::string>& command_line) {
  // Views into command_line's own strings, which outlive this set.
  std::set<std::string_view> given;
  for (const std::string& word : command_line) {
    if (word.starts_with(kOptionPrefix)) given.insert(OptionName(word));
  }
  std::vector<std::string> words;
  for (const std::string& word : config_words) {
    if (!given.contains(OptionName(word))) words.push_back(word);
  }
  words.insert(words.end(), command_line.begin(), command_line.end());
  return words;
}

std::string BoardNamed(const std::vector<std::string>& command_line) {
  std::string board;
  for (const std::string& word : command_line) {
    // The last --board wins, as it does in ParseCommandLine.
    if (word.starts_with(kBoardOption)) board = word.substr(kBoardOption.size());
  }
  return board;
}

std::optional<std::vector<std::string>> ApplyConfigFile(
    const std::vector<std::string>& command_line, std::string& error) {
  const std::string board = BoardNamed(command_line);
  const std::string path = ConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  std::ifstream file(path);
  if (!file) {
    // A file that does not exist is normal unless a board was asked for. Other failures, such as a
    // denied permission, are told even without a board, so that the user's defaults are not
    // dropped in silence.
    const bool missing = errno == ENOENT || path.empty();
    if (missing && board.empty()) return command_line;
    error = (path.empty() ? std::string("no config file (neither XDG_CONFIG_HOME nor HOME is set)")
                          : path + ": " + std::strerror(errno));
    if (!board.empty()) error = "--board=" + board + ": " + error;
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  const auto words = ConfigWords(text.str(), path, board, error);
  if (!words) return std::nullopt;
  return WithConfigDefaults(*words, command_line);
}

}  // namespace linux_side

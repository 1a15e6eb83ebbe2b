/*
 * Edits a line of text key by key and draws it on the bottom row of a screen snapshot, with a
 * message on the row above. TakeKey changes the text and message and returns whether the prompt
 * stays open; Paint only reads them. A flag carried from one key to the next tells a repeated Tab
 * from a first one.
 */
#include "platform/linux/transfers/prompt_line.h"

#include <algorithm>
#include <utility>

namespace linux_side {
namespace {

constexpr std::uint8_t kEscape = 27;
constexpr std::uint8_t kEnter = 13;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kDelete = 127;  // what some terminals send for Backspace
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kCtrlU = 21;
constexpr std::uint8_t kFirstPrintable = ' ', kLastPrintable = '~';
constexpr std::uint8_t kLineAttribute = 0x70;     // black on light grey, as the scrollback's bar
constexpr std::uint8_t kMessageAttribute = 0x1E;  // yellow on blue
constexpr const char* kNoMatch = "no match";
constexpr const char* kMatchGap = "  ";

// Blanks follow the text to the row's end, so nothing of the old row shows through; text beyond
// the last column is cut. The caller must pass a row that exists.
void PaintRow(ScreenSnapshot& screen, int row, const std::string& text, std::uint8_t attribute) {
  const auto columns = static_cast<std::size_t>(screen.columns);
  const std::size_t start = static_cast<std::size_t>(row) * columns;
  for (std::size_t column = 0; column < columns; ++column) {
    const char c = column < text.size() ? text[column] : ' ';
    screen.cells[start + column] = {static_cast<std::uint8_t>(c), attribute};
  }
}

}  // namespace

PromptLine::PromptLine(std::string label, Accept accept, DirectoryLister names)
    : label_(std::move(label)), accept_(std::move(accept)), names_(std::move(names)) {}

bool PromptLine::TakeKey(machine::KeyWord key) {
  // Any key clears the flag, so only two Tabs in a row count as a pair; the Tab case puts it back
  // for Complete.
  const bool tabbed = std::exchange(tabbed_, false);
  switch (key.code) {
    case kEscape:
      if (cancelled_) cancelled_();
      return false;
    case kEnter:
      message_.clear();
      return !accept_(text_, message_);
    case kBackspace:
    case kDelete:
      if (!text_.empty()) text_.pop_back();
      break;
    case kCtrlU:
      text_.clear();
      break;
    case kTab:
      tabbed_ = tabbed;
      Complete();
      // Returns here because the code after the switch would clear the message that Complete has
      // just set.
      return true;
    default:
      if (key.code >= kFirstPrintable && key.code <= kLastPrintable && text_.size() < kMostTyped)
        text_ += static_cast<char>(key.code);
      break;
  }
  message_.clear();
  return true;
}

// The first Tab that cannot add anything to an ambiguous word waits for a
// second, which lists the names.
void PromptLine::Complete() {
  if (!names_) return;
  Completion completion = CompleteLastWord(text_, names_);
  if (completion.matches.empty()) {
    message_ = kNoMatch;
    return;
  }
  // A completion over the limit counts as adding nothing, and goes on to the listing instead.
  if (completion.line != text_ && completion.line.size() <= kMostTyped) {
    text_ = std::move(completion.line);
    message_.clear();
    return;
  }
  if (completion.matches.size() < 2) return;
  if (!tabbed_) {
    tabbed_ = true;
    return;
  }
  message_.clear();
  for (const std::string& match : completion.matches)
    message_ += (message_.empty() ? "" : kMatchGap) + match;
}

void PromptLine::Paint(ScreenSnapshot& screen) const {
  if (screen.rows < 1 || screen.columns < 1) return;
  const auto columns = static_cast<std::size_t>(screen.columns);
  // A text longer than the row shows its end, where the typing is.
  std::string shown = label_ + text_;
  // Keeps one column free for the cursor: at 80 columns, 100 characters lose their first 21 and
  // the last 79 are shown.
  if (shown.size() >= columns) shown = shown.substr(shown.size() - (columns - 1));
  const int bottom = screen.rows - 1;
  PaintRow(screen, bottom, shown, kLineAttribute);
  if (!message_.empty() && bottom > 0)
    PaintRow(screen, bottom - 1, " " + message_, kMessageAttribute);
  screen.cursor = {static_cast<std::uint8_t>(bottom),
                   static_cast<std::uint8_t>(std::min(shown.size(), columns - 1))};
}

}  // namespace linux_side

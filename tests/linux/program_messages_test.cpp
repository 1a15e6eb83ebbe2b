// A lent program's standard error as text: lines, progress rewritten in
// place, and the bounds that keep a flood of messages (with the board's
// file names in them) from growing without end.
#include "platform/linux/session/program_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linux_side {
namespace {

struct TextRow {
  const char* name;
  std::string written;
  std::vector<std::string> ended;
  std::string latest;
};

constexpr std::size_t kLength = ProgramText::kLineLength;
const std::string kLong(kLength + 100, 'x');
const std::string kCutLong = std::string(kLength - ProgramText::kCut.size(), 'x') + "...";

// One more numbered line than is kept, and what TakeEnded gives of them.
TextRow ManyLines(std::size_t extra) {
  TextRow row{"ManyLinesKeepTheLast", {}, {}, {}};
  const std::size_t count = ProgramText::kKeptLines + extra;
  row.ended.push_back("(" + std::to_string(extra) + " earlier line" + (extra == 1 ? "" : "s") +
                      " left out)");
  for (std::size_t i = 0; i < count; ++i) {
    row.written += std::to_string(i) + "\n";
    if (i >= extra) row.ended.push_back(std::to_string(i));
  }
  row.latest = std::to_string(count - 1);
  return row;
}

TEST(ProgramText, KeepsLinesAndProgressWithinItsBounds) {
  const TextRow rows[] = {
      {"Lines", "one\ntwo\n", {"one", "two"}, "two"},
      {"ProgressRewrittenInPlace", "Receiving: a.zip\n10%\r20%\r30%", {"Receiving: a.zip"}, "30%"},
      {"EscapesAndControlsDropped", "\x1b[1;31mred\x1b[0m\x07\n", {"red"}, "red"},
      {"ALineAtTheLimitIsWhole",
       std::string(kLength, 'y') + "\n",
       {std::string(kLength, 'y')},
       std::string(kLength, 'y')},
      {"ALongLineIsCut", kLong + "\n", {kCutLong}, kCutLong},
      {"ALongProgressLineIsCut", kLong, {}, kCutLong},
      {"TheLineAfterACutIsWhole", kLong + "\rok\n", {"ok"}, "ok"},
      ManyLines(1),
      ManyLines(3),
  };
  for (const TextRow& row : rows) {
    ProgramText text;
    text.Feed(row.written);
    EXPECT_EQ(text.Latest(), row.latest) << row.name;
    EXPECT_EQ(text.TakeEnded(), row.ended) << row.name;
    EXPECT_TRUE(text.TakeEnded().empty()) << row.name << ": taken once";
  }
}

}  // namespace
}  // namespace linux_side

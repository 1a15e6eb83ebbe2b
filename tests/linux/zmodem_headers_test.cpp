// ZMODEM's hex headers found in the board's bytes, and the false starts
// that ANSI art and noise make.
#include "platform/linux/lines/zmodem_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<int> Found(const std::string& bytes) {
  linux_side::ZmodemHeaderMatcher matcher;
  std::vector<int> types;
  for (const char c : bytes) {
    if (const auto type = matcher.Take(static_cast<std::uint8_t>(c))) types.push_back(*type);
  }
  return types;
}

TEST(ZmodemHeaders, FindsTheFrameTypeOfEachHexHeader) {
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<int> types;
  };
  const Row rows[] = {
      {"ReceiverReady",
       "rz\r**\x18"
       "B0100000023be50\r\n\x11",
       {1}},
      {"SenderAsks",
       "**\x18"
       "B00000000000000\r\n",
       {0}},
      {"MorePads",
       "*****\x18"
       "B01",
       {1}},
      {"TwiceInARow",
       "**\x18"
       "B01**\x18"
       "B0100",
       {1, 1}},
      {"HeaderAfterAFalseStart",
       "**x**\x18"
       "B01",
       {1}},
      {"HeaderInsideAFalseOne",
       "**\x18**\x18"
       "B01",
       {1}},
      {"OnePadIsNotEnough",
       "*\x18"
       "B01",
       {}},
      {"AnsiArtStars", "\x1b[1m**** SYSOP ****\x1b[0m", {}},
      {"NoEscape", "**B01", {}},
      {"BinaryHeaderIsNotHex",
       "*\x18"
       "A\x01",
       {}},
      {"UpperCaseIsNotZmodemsHex",
       "**\x18"
       "BA1",
       {}},
      {"CutShort",
       "**\x18"
       "B0",
       {}},
  };
  for (const Row& row : rows) EXPECT_EQ(Found(row.bytes), row.types) << row.name;
}

}  // namespace

// ZMODEM's hex headers found in the board's bytes, and the false starts
// that ANSI art and noise make.
#include "platform/linux/lines/zmodem_headers.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/lines/capture_tap.h"
#include "tests/support/hand_fed_line.h"

namespace {

std::vector<int> Found(const std::string& bytes) {
  linux_side::ZmodemHeaderMatcher matcher;
  std::vector<int> types;
  for (const char c : bytes) {
    // The test is whether a type was returned, not its value, so a header of type 0 counts too.
    // Each call starts with a fresh matcher and keeps the types in order of arrival.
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
  // The literals are split after \x18 because a hex escape would swallow the B that follows. A
  // type is reported as soon as its two digits are in: "B01" is enough, without the rest of the
  // header. In HeaderInsideAFalseOne the star that breaks the first header must itself count as
  // the start of the next.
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

class CollectingSink : public machine::LineSink {
 public:
  // Collects the bytes across calls, so the test can compare the whole stream however it was
  // split.
  bool Received(std::span<const std::uint8_t> bytes) override {
    got.insert(got.end(), bytes.begin(), bytes.end());
    return true;
  }
  void Closed() override {}
  std::string got;
};

TEST(ZmodemReceiverWatch, TellsOfABoardsReceiverAndPassesEveryByteOn) {
  auto watch = std::make_shared<linux_side::ZmodemReceiverWatch>();
  int woken = 0;
  watch->SetWake([&woken] { ++woken; });
  auto fed = std::make_unique<zq5_test::HandFedLine>();
  // The reference is taken before the pointer is moved. The object keeps its address, so the test
  // can still feed it and compare it with what Untapped returns.
  zq5_test::HandFedLine& raw = *fed;
  const auto line = linux_side::WatchForReceiver(std::move(fed), watch);
  CollectingSink sink;
  line->Start(sink);
  auto feed = [&raw](const std::string& text) {
    // Start must have run first, since it hands over the sink that the fed bytes go to.
    raw.sink_->Received({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // A header split between two reads is found all the same.
  feed("rz\r**\x18");
  // The bytes so far end before the type's digits, so nothing has been asked yet.
  EXPECT_FALSE(watch->TakeAsked());
  feed("B0100000023be50\r\n");
  EXPECT_EQ(sink.got,
            "rz\r**\x18"
            "B0100000023be50\r\n");
  EXPECT_EQ(woken, 1);
  // TakeAsked clears the request as it reads it, so one header gives one offer.
  EXPECT_TRUE(watch->TakeAsked());
  EXPECT_FALSE(watch->TakeAsked()) << "used up";
  // A sender's header is not a receiver's; a paused watch asks nothing.
  feed(
      "**\x18"
      "B00000000000000\r\n");
  watch->SetPaused(true);
  feed(
      "**\x18"
      "B0100000023be50\r\n");
  EXPECT_FALSE(watch->TakeAsked());
  watch->SetPaused(false);
  feed(
      "**\x18"
      "B0100000023be50\r\n");
  EXPECT_TRUE(watch->TakeAsked());
  EXPECT_EQ(&linux_side::Untapped(*line), &raw);
}

}  // namespace

// The BIOS keyboard buffer and the speaker log.
#include "platform/machine/keyboard.h"

#include <gtest/gtest.h>

namespace {

using machine::KeyWord;

TEST(Keyboard, HoldsFifteenKeysInOrderAndLosesTheSixteenth) {
  machine::Keyboard keys;
  for (int i = 0; i < machine::Keyboard::kCapacity; ++i) {
    ASSERT_TRUE(keys.Push({static_cast<std::uint8_t>('a' + i), 0})) << i;
  }
  // A ring whose equal head and tail mean empty must leave one slot of sixteen unused. The refused
  // key must not displace any of the fifteen.
  EXPECT_FALSE(keys.Push({'z', 0}));
  EXPECT_EQ(keys.Count(), 15);
  for (int i = 0; i < machine::Keyboard::kCapacity; ++i) {
    EXPECT_EQ(keys.Pop(), (KeyWord{static_cast<std::uint8_t>('a' + i), 0}));
  }
  EXPECT_FALSE(keys.Pop().has_value());
}

TEST(Keyboard, WrapsAroundTheRing) {
  machine::Keyboard keys;
  // Walk the head and tail round the sixteen slots several times.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(keys.Push({static_cast<std::uint8_t>(i), 1}));
    ASSERT_TRUE(keys.Push({static_cast<std::uint8_t>(i + 100), 2}));
    EXPECT_EQ(keys.Peek(), (KeyWord{static_cast<std::uint8_t>(i), 1}));
    EXPECT_EQ(keys.Pop(), (KeyWord{static_cast<std::uint8_t>(i), 1}));
    EXPECT_EQ(keys.Pop(), (KeyWord{static_cast<std::uint8_t>(i + 100), 2}));
    EXPECT_EQ(keys.Count(), 0);
  }
}

TEST(Keyboard, ClearEmptiesIt) {
  machine::Keyboard keys;
  keys.Push({'a', 0x1E});
  // Character 0 marks a key known only by its scan code, and it still takes up a slot.
  keys.Push({0, 0x48});
  keys.Clear();
  EXPECT_EQ(keys.Count(), 0);
  EXPECT_FALSE(keys.Peek().has_value());
}

TEST(Speaker, LogsEachChangeWithItsTime) {
  machine::Speaker speaker;
  speaker.Tone(500, 1000);
  EXPECT_EQ(speaker.Frequency(), 500);
  speaker.Off(51000);
  EXPECT_EQ(speaker.Frequency(), 0);
  // The log puts the time first, the reverse of Tone's arguments, and silence is logged as
  // frequency 0.
  EXPECT_EQ(speaker.Log(), (std::vector<machine::ToneEvent>{{1000, 500}, {51000, 0}}));
}

}  // namespace

// The command key's names and the menu's logic: which keys run which
// command, what the box shows, and how it closes.
#include "platform/linux/controls/command_menu.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using linux_side::CommandMenu;
using machine::KeyWord;

constexpr KeyWord kEscape{0x1B, 0x01};

TEST(CommandKey, ParsesCaretAndCtrlFormsOfControlKeysOnly) {
  struct Row {
    const char* text;
    std::optional<std::uint8_t> key;
  };
  const Row rows[] = {
      {"^]", 0x1D},          {"^A", 0x01},         {"^a", 0x01},
      {"^T", 0x14},          {"Ctrl-]", 0x1D},     {"ctrl-t", 0x14},
      {"CTRL-@", 0x00},      {"^_", 0x1F},         {"^[", 0x1B},
      {"", std::nullopt},    {"]", std::nullopt},  {"^", std::nullopt},
      {"^AB", std::nullopt}, {"^1", std::nullopt}, {"Ctrl-", std::nullopt},
      {"^`", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::ParseCommandKey(row.text), row.key) << '"' << row.text << '"';
  }
}

TEST(CommandKey, NameAndKeyAsTheKeyboardDecodesIt) {
  EXPECT_EQ(linux_side::CommandKeyName(0x1D), "Ctrl-]");
  EXPECT_EQ(linux_side::CommandKeyName(0x01), "Ctrl-A");
  // The scan code of the key with the character on it, as typed keys have.
  EXPECT_EQ(linux_side::CommandKeyWord(0x1D), (KeyWord{0x1D, 0x1B}));
  EXPECT_EQ(linux_side::CommandKeyWord(0x14), (KeyWord{0x14, 0x14}));
}

class MenuTest : public testing::Test {
 protected:
  MenuTest() : menu_(0x1D, [this] { ran_.push_back("send"); }) {
    menu_.Add('h', "Hang up", [this] { ran_.push_back("hang up"); });
    menu_.Add(
        'k', "Keys", [this] { ran_.push_back("keys"); }, [this] { return state_; });
  }
  CommandMenu menu_;
  std::vector<std::string> ran_;
  std::string state_ = "PC";
};

TEST_F(MenuTest, ListsTheCommandsInOrderWithTheirKeysAndState) {
  const linux_side::Notice shown = menu_.Shown();
  EXPECT_EQ(shown.title, "Ctrl-] menu");
  EXPECT_EQ(shown.lines, (std::vector<std::string>{"h      Hang up", "k      Keys: PC",
                                                   "^]     Send Ctrl-] to the board", "?      Help",
                                                   "Esc    Back to the board"}));
  state_ = "ANSI";
  EXPECT_EQ(menu_.Shown().lines[1], "k      Keys: ANSI");
}

TEST_F(MenuTest, KeysRunTheirCommandAndCloseOthersArePassedOver) {
  struct Row {
    const char* name;
    KeyWord key;
    bool stays_open;
    std::vector<std::string> ran;
  };
  const Row rows[] = {
      {"LetterKey", {'h', 0x23}, false, {"hang up"}},
      {"LetterWithShift", {'K', 0x25}, false, {"keys"}},
      {"TheCommandKeyAgain", {0x1D, 0x1B}, false, {"send"}},
      {"Escape", kEscape, false, {}},
      {"UnknownLetter", {'z', 0x2C}, true, {}},
      {"ExtendedKeyWithTheLettersScanCode", {0, 0x23}, true, {}},
  };
  for (const Row& row : rows) {
    ran_.clear();
    EXPECT_EQ(menu_.TakeKey(row.key), row.stays_open) << row.name;
    EXPECT_EQ(ran_, row.ran) << row.name;
  }
}

TEST(CommandMenu, CtrlAtPressedAgainIsSentThoughItsKeyHasNoCharacter) {
  int sent = 0;
  CommandMenu menu(0x00, [&] { ++sent; });
  EXPECT_FALSE(menu.TakeKey(linux_side::CommandKeyWord(0x00)));
  EXPECT_EQ(sent, 1);
}

TEST_F(MenuTest, HelpPageShowsUntilAnyKeyThenTheMenuAgain) {
  EXPECT_TRUE(menu_.TakeKey({'?', 0x35}));
  EXPECT_EQ(menu_.Shown().title, "Ctrl-] help");
  EXPECT_TRUE(menu_.TakeKey({'h', 0x23})) << "the key only leaves the help page";
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(menu_.Shown().title, "Ctrl-] menu");
  EXPECT_TRUE(menu_.TakeKey(kEscape) == false);
}

TEST_F(MenuTest, PaintsOverTheScreenCopyOnly) {
  linux_side::ScreenSnapshot screen{80, 25, std::vector<linux_side::Cell>(80 * 25), {}};
  const linux_side::ScreenSnapshot before = screen;
  menu_.Paint(screen);
  EXPECT_NE(screen.cells, before.cells);
  EXPECT_EQ(screen.At(0, 0), before.At(0, 0)) << "a box in the middle, the corners untouched";
}

}  // namespace

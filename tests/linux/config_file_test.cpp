// The config file: its lines into option words (sections, comments, yes
// and bare keys), its bad lines with their numbers, and the precedence of
// a board's section and of the command line.
#include "platform/linux/startup/config_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/scratch_dir.h"

namespace {

using Words = std::vector<std::string>;

struct ConfigRow {
  const char* name;
  std::string text;
  std::string board;
  Words words;        // when the text is good
  std::string error;  // otherwise: what the message holds
};

class ConfigTable : public testing::TestWithParam<ConfigRow> {};

TEST_P(ConfigTable, GivesTheWordsOrNamesTheBadLine) {
  const ConfigRow& row = GetParam();
  std::string error;
  const auto words = linux_side::ConfigWords(row.text, "CONFIG", row.board, error);
  if (row.error.empty()) {
    ASSERT_TRUE(words) << error;
    EXPECT_EQ(*words, row.words);
  } else {
    EXPECT_FALSE(words);
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

const std::string kBoards =
    "# lines for every board\n"
    "com1 = pty\n"
    "headless\n"
    "\n"
    "[art]\n"
    "  com1 = file:ART.ANS   \n"
    "dir = /srv/art\n"
    "[demo]\n"
    "\tcom2=exec:demo host --fast\n";

// clang-format off
const ConfigRow kConfigRows[] = {
    {"Empty", "", "", {}, ""},
    {"CommentsAndBlankLines", "# one\n   # two\n\n\t\n", "", {}, ""},
    {"KeyValueIsTheOption", "com1 = telnet:bbs:2323\n", "", {"--com1=telnet:bbs:2323"}, ""},
    {"ValueKeepsItsInsideSpacesAndHashes", "com1 = exec:echo a  # b\n", "", {"--com1=exec:echo a  # b"}, ""},
    {"BareKeyAndYesAndTrueAreTheFlag", "headless\n", "", {"--headless"}, ""},
    {"YesIsTheFlag", "headless = yes\r\n", "", {"--headless"}, ""},
    {"TrueIsTheFlag", "headless=true", "", {"--headless"}, ""},
    {"TopPartAloneWithoutABoard", kBoards, "", {"--com1=pty", "--headless"}, ""},
    {"BoardSectionReplacesAndAdds", kBoards, "art", {"--headless", "--com1=file:ART.ANS", "--dir=/srv/art"}, ""},
    {"AnotherBoard", kBoards, "demo", {"--com1=pty", "--headless", "--com2=exec:demo host --fast"}, ""},
    {"UnknownBoardListsTheKnown", kBoards, "nope", {}, "--board=nope: no [nope] in CONFIG; the boards are art, demo"},
    {"UnknownBoardWithoutSections", "headless\n", "art", {}, "it has no [board] sections"},
    {"UnknownOption", "headless\n\nfrobnicate = 3\n", "", {}, "CONFIG:3: unknown option --frobnicate=3"},
    {"BadLineInAnotherSection", kBoards + "[x]\ncom9 = pty\n", "art", {}, "CONFIG:11: unknown option --com9=pty"},
    {"NoKey", "= pty\n", "", {}, "CONFIG:1: \"= pty\" is not \"key = value\""},
    {"KeyWithDashes", "--com1 = pty\n", "", {}, "CONFIG:1:"},
    {"KeyWithCapitals", "Headless\n", "", {}, "CONFIG:1:"},
    {"NoValue", "\ncom1 =\n", "", {}, "CONFIG:2: com1 = needs a value"},
    {"ValueForAFlag", "headless = 3\n", "", {}, "CONFIG:1: unknown option --headless=3"},
    {"UnclosedSection", "[art\n", "", {}, "CONFIG:1: \"[art\" is not a section"},
    {"EmptySection", "[ ]\n", "", {}, "CONFIG:1:"},
    {"SectionTwice", "[a]\n[b]\n[a]\n", "", {}, "CONFIG:3: [a] is given twice"},
    {"OptionTwiceInOnePart", "com1 = pty\n# x\ncom1 = none\n", "", {}, "CONFIG:3: com1 is given twice in the top part (first on line 1)"},
    {"OptionTwiceInOneSection", "[a]\ndir = /x\ndir = /y\n", "", {}, "CONFIG:3: dir is given twice in [a] (first on line 2)"},
    {"BoardIsNotAKey", "board = art\n", "", {}, "CONFIG:1: the board is chosen on the command line"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Config, ConfigTable, testing::ValuesIn(kConfigRows),
                         [](const auto& info) { return info.param.name; });

TEST(ConfigFile, TheCommandLineWinsWithoutAClash) {
  struct Row {
    Words config, command_line, words;
  };
  const Row rows[] = {
      {{"--com1=pty", "--headless"}, {"2400", "1"}, {"--com1=pty", "--headless", "2400", "1"}},
      {{"--com1=pty", "--dir=/a"}, {"--com1=none", "2400"}, {"--dir=/a", "--com1=none", "2400"}},
      {{"--headless"}, {"--headless", "9600"}, {"--headless", "9600"}},
      {{"--com2=pty"}, {"--com1=pty"}, {"--com2=pty", "--com1=pty"}},
      // Two on the command line stay two: its own clash is still told.
      {{"--com1=pty"}, {"--com1=a", "--com1=b"}, {"--com1=a", "--com1=b"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::WithConfigDefaults(row.config, row.command_line), row.words);
  }
}

TEST(ConfigFile, PathFromTheEnvironment) {
  EXPECT_EQ(linux_side::ConfigPath("/x/cfg", "/home/u"), "/x/cfg/zq5term/config");
  EXPECT_EQ(linux_side::ConfigPath(nullptr, "/home/u"), "/home/u/.config/zq5term/config");
  EXPECT_EQ(linux_side::ConfigPath("relative", "/home/u"), "/home/u/.config/zq5term/config");
  EXPECT_EQ(linux_side::ConfigPath("", ""), "");
  EXPECT_EQ(linux_side::ConfigPath(nullptr, nullptr), "");
}

TEST(ConfigFile, ReadFromXdgConfigHomeAndMissingIsNoDefaults) {
  zq5_test::ScratchDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  std::string error;
  const Words command_line = {"--board=art", "2400"};
  EXPECT_FALSE(linux_side::ApplyConfigFile(command_line, error)) << "a board needs the file";
  EXPECT_NE(error.find("--board=art: " + dir.Path("zq5term/config")), std::string::npos) << error;
  EXPECT_EQ(linux_side::ApplyConfigFile({"2400"}, error), Words{"2400"});
  std::filesystem::create_directory(dir.path() / "zq5term");
  std::ofstream(dir.Path("zq5term/config")) << "headless\n[art]\ncom1 = none\n";
  EXPECT_EQ(linux_side::ApplyConfigFile(command_line, error),
            (Words{"--headless", "--com1=none", "--board=art", "2400"}));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace

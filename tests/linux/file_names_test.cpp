// File names on the prompt line: the words of a line, and Tab's completion
// against a table of directories.
#include "platform/linux/transfers/file_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace {

using linux_side::DirectoryEntry;

TEST(FileWords, SplitsAtSpacesWithQuotesAndBackslashes) {
  struct Row {
    const char* line;
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {"", {}},
      {"   ", {}},
      {"a.zip", {"a.zip"}},
      {"  a.zip   b.txt ", {"a.zip", "b.txt"}},
      {"my\\ file.txt other", {"my file.txt", "other"}},
      {"\"my file.txt\" other", {"my file.txt", "other"}},
      {"dir/\"a b\"/c", {"dir/a b/c"}},
      {"\"open quote", {"open quote"}},
      {"\"a \\\" b\"", {"a \" b"}},
      {"back\\\\slash", {"back\\slash"}},
      {"end\\", {"end\\"}},
      {"\"\"", {""}},
  };
  for (const Row& row : rows) EXPECT_EQ(linux_side::SplitWords(row.line), row.words) << row.line;
}

TEST(FileWords, QuotedNamesSplitBackToThemselves) {
  for (const std::string name : {"plain", "with space", "a\"quote", "back\\slash", " lead"}) {
    EXPECT_EQ(linux_side::SplitWords(linux_side::QuoteWord(name)), std::vector<std::string>{name})
        << name;
  }
}

// The directories of the table: "" is the working directory.
std::vector<DirectoryEntry> Listed(const std::string& directory) {
  static const std::map<std::string, std::vector<DirectoryEntry>> kTree = {
      {"",
       {{"readme.txt"},
        {"report-2025.zip"},
        {"report-2026.zip"},
        {"photos", true},
        {"my file.txt"},
        {".hidden"},
        {"solo.arj"}}},
      {"photos/", {{"cat.gif"}, {"car.gif"}, {"old", true}}},
      {"/abs/", {{"only.bin"}}},
  };
  const auto found = kTree.find(directory);
  return found == kTree.end() ? std::vector<DirectoryEntry>{} : found->second;
}

TEST(FileCompletion, CompletesTheLastWordAsFarAsTheNamesAgree) {
  struct Row {
    const char* name;
    const char* line;
    const char* completed;
    std::vector<std::string> matches;
  };
  const Row rows[] = {
      {"NoMatch", "zzz", "zzz", {}},
      {"NoSuchDirectory", "nowhere/a", "nowhere/a", {}},
      {"OneFileGetsASpace", "so", "solo.arj ", {"solo.arj"}},
      {"OneFileAfterAnotherWord",
       "solo.arj re",
       "solo.arj re",
       {"readme.txt", "report-2025.zip", "report-2026.zip"}},
      {"CommonPrefix", "rep", "report-202", {"report-2025.zip", "report-2026.zip"}},
      {"NothingToAdd", "report-202", "report-202", {"report-2025.zip", "report-2026.zip"}},
      {"DirectoryGetsASlash", "pho", "photos/", {"photos/"}},
      {"InsideADirectory", "photos/ca", "photos/ca", {"car.gif", "cat.gif"}},
      {"InsideADirectoryOne", "photos/o", "photos/old/", {"old/"}},
      {"AbsoluteDirectory", "/abs/o", "/abs/only.bin ", {"only.bin"}},
      {"SpaceInNameIsEscaped", "my", "my\\ file.txt ", {"my file.txt"}},
      {"EscapedSpaceTyped", "my\\ f", "my\\ file.txt ", {"my file.txt"}},
      {"QuotedWordIsClosed", "\"my f", "\"my file.txt\" ", {"my file.txt"}},
      {"HiddenOnlyWhenAskedFor", ".h", ".hidden ", {".hidden"}},
      {"EmptyWordListsAllButHidden",
       "solo.arj ",
       "solo.arj ",
       {"my file.txt", "photos/", "readme.txt", "report-2025.zip", "report-2026.zip", "solo.arj"}},
  };
  for (const Row& row : rows) {
    const linux_side::Completion completion = linux_side::CompleteLastWord(row.line, Listed);
    EXPECT_EQ(completion.line, row.completed) << row.name;
    EXPECT_EQ(completion.matches, row.matches) << row.name;
  }
}

TEST(FileCompletion, ListsARealDirectoryWithItsSubdirectories) {
  zq5_test::ScratchDir dir("zq5-names");
  std::filesystem::create_directory(dir.path() / "sub");
  std::ofstream(dir.Path("file one.txt")) << "x";
  const std::string where = dir.path().string() + "/";
  const linux_side::Completion completion =
      linux_side::CompleteLastWord(where, linux_side::ListDirectory);
  EXPECT_EQ(completion.matches, (std::vector<std::string>{"file one.txt", "sub/"}));
  EXPECT_TRUE(linux_side::ListDirectory(where + "missing/").empty());
}

}  // namespace

// Reading a user's small text file: what is read, what is refused and why
// (without waiting on a FIFO), and a line as a message shows it.
#include "platform/posix/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace {

// Checks two helpers against tables of rows. ReadTextFile is run on paths in a scratch directory,
// and its outcome, text and reason are compared. ShownLine is run on strings in memory, and needs
// no files.
struct ReadRow {
  const char* name;
  std::string path;
  posix::TextFileRead read;
  std::string why;  // what the reason says, in part
};

TEST(ReadTextFile, ReadsARegularFileAndRefusesAnythingElseWithTheReason) {
  zq5_test::ScratchDir scratch("zq5-text-file");
  std::ofstream(scratch.Path("config")) << "dir = /srv\n";
  std::ofstream(scratch.Path("large")) << std::string(posix::kTextFileLimit + 1, 'x');
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(scratch.Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(scratch.Path("directory"));
  // The link's target decides the outcome, and /dev/zero never ends, so reading until end of file
  // would not return.
  std::filesystem::create_symlink("/dev/zero", scratch.Path("zeros"));
  std::filesystem::create_symlink(scratch.Path("config"), scratch.Path("link"));
  const ReadRow rows[] = {
      {"a regular file", scratch.Path("config"), posix::TextFileRead::kRead, ""},
      {"a link to one", scratch.Path("link"), posix::TextFileRead::kRead, ""},
      {"nothing there", scratch.Path("missing"), posix::TextFileRead::kMissing, ""},
      {"a FIFO with no writer", scratch.Path("fifo"), posix::TextFileRead::kRefused, "a FIFO"},
      {"a directory", scratch.Path("directory"), posix::TextFileRead::kRefused, "a directory"},
      {"a link to /dev/zero", scratch.Path("zeros"), posix::TextFileRead::kRefused, "a device"},
      {"past the limit", scratch.Path("large"), posix::TextFileRead::kRefused, "larger than"},
  };
  for (const ReadRow& row : rows) {
    std::string text, why;
    EXPECT_EQ(posix::ReadTextFile(row.path, text, why), row.read) << row.name;
    // An empty why is found in any string, so the read and missing rows do not check the reason.
    EXPECT_NE(why.find(row.why), std::string::npos) << row.name << ": " << why;
    if (row.read == posix::TextFileRead::kRead) {
      EXPECT_EQ(text, "dir = /srv\n") << row.name;
    }
  }
}

struct ShownRow {
  const char* name;
  std::string text;
  std::string shown;
};

TEST(ShownLine, EscapesControlAndStrayBytesAndCutsALongLine) {
  // A hex escape in a literal takes in the hex digits after it, so \x9b and 1m are split. The
  // bytes C2 9B are valid UTF-8 for a control character and are still escaped, while C3 A9 is
  // kept.
  const ShownRow rows[] = {
      {"plain", "dir = /srv", "dir = /srv"},
      {"escape sequence", "\x1b]0;PWNED\x07", "\\x1B]0;PWNED\\x07"},
      {"carriage return and delete", "a\rb\x7f", "a\\x0Db\\x7F"},
      {"UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"a stray byte",
       "x\xff"
       "y",
       "x\\xFFy"},
      {"a cut sequence", "x\xc3", "x\\xC3"},
      {"a C1 control",
       "x\xc2\x9b"
       "1m",
       "x\\xC2\\x9B1m"},
      {"long", std::string(200, 'a'), std::string(posix::kShownLineLimit, 'a') + "..."},
  };
  for (const ShownRow& row : rows) EXPECT_EQ(posix::ShownLine(row.text), row.shown) << row.name;
}

}  // namespace

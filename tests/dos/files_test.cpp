// DOS file access in a scratch current directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dos/dos.h"
#include "tests/support/reset.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks the DOS-style file calls against real files, looking at result codes, handle numbers,
// byte counts and time stamps. Each test gets a scratch directory as its current one, makes files
// there with chosen permissions, opens them by DOS name and passes the handle on to read, seek,
// stamp or close. Open handles and the list of missing names outlive a single call, so TearDown
// resets the program between tests. A table covers the results of opening; separate tests cover
// what happens to a handle afterwards.
constexpr mode_t kReadOnly = 0444;
constexpr mode_t kReadWrite = 0644;
constexpr mode_t kWriteOnly = 0222;

// Each test runs in a directory of its own, which it leaves again.
class DosFiles : public ::testing::Test {
 protected:
  void TearDown() override { zq5_test::ResetProgram(); }
  static void MakeFile(const std::string& name, const std::string& bytes, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the mode changes and before a test opens the file.
    std::ofstream(name, std::ios::binary) << bytes;
    // Set after writing, since a read-only file could not be filled, and by chmod so that the
    // umask has no say. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
  }

 private:
  // Declared before in_scratch_, which needs its path. Destruction runs the other way round, so
  // the directory is left before scratch_ goes.
  zq5_test::ScratchDir scratch_{"zq5-dos"};
  zq5_test::InDirectory in_scratch_{scratch_.path()};
};

struct OpenCase {
  const char* name;
  const char* on_disk;  // nullptr: no file
  mode_t permissions;
  const char* asked_for;
  std::uint8_t mode;
  std::uint16_t expected;
};

// Case does not matter in either direction. A read-only file opened for reading and writing is
// refused, not opened for reading alone. A directory part gives "path not found" even when, as
// with "./", the file is there.
const OpenCase kOpenCases[] = {
    {"ExactName", "ZQ5TERM.GFX", kReadWrite, "ZQ5TERM.GFX", dos::open_mode::kReadWrite, 0},
    {"LowerCaseOnDisk", "zq5term.gfx", kReadWrite, "ZQ5TERM.GFX", dos::open_mode::kReadWrite, 0},
    {"MixedCaseAsked", "ZQ5TERM.GFX", kReadWrite, "Zq5Term.gfx", dos::open_mode::kRead, 0},
    {"ReadOnlyInModeTwo", "ZQ5TERM.GFX", kReadOnly, "ZQ5TERM.GFX", dos::open_mode::kReadWrite,
     dos::error::kAccessDenied},
    {"ReadOnlyForWriting", "ZQ5TERM.GFX", kReadOnly, "ZQ5TERM.GFX", dos::open_mode::kWrite,
     dos::error::kAccessDenied},
    {"ReadOnlyForReading", "ZQ5TERM.GFX", kReadOnly, "ZQ5TERM.GFX", dos::open_mode::kRead, 0},
    {"Missing", nullptr, 0, "ZQ5TERM.GFX", dos::open_mode::kReadWrite, dos::error::kFileNotFound},
    {"EmptyName", nullptr, 0, "", dos::open_mode::kRead, dos::error::kFileNotFound},
    {"DirectoryPart", "ZQ5TERM.GFX", kReadWrite, "./ZQ5TERM.GFX", dos::open_mode::kRead,
     dos::error::kPathNotFound},
    {"DosDirectoryPart", "ZQ5TERM.GFX", kReadWrite, "..\\ZQ5TERM.GFX", dos::open_mode::kRead,
     dos::error::kPathNotFound},
    {"BadMode", "ZQ5TERM.GFX", kReadWrite, "ZQ5TERM.GFX", 3, dos::error::kInvalidAccess},
};

class DosOpen : public DosFiles, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DosOpen, GivesTheDosCode) {
  const OpenCase& c = GetParam();
  if (c.on_disk != nullptr) MakeFile(c.on_disk, "data", c.permissions);
  dos::FileHandle handle = 0;
  EXPECT_EQ(dos::OpenFile(c.asked_for, c.mode, handle), c.expected);
  if (c.expected == dos::error::kNone) {
    // DOS keeps handles 0 to 4 for the standard devices, so files start at 5.
    EXPECT_GE(handle, 5);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DosOpen, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DosFiles, NamesNotFoundAreKeptOnceEachForTheUser) {
  MakeFile("HERE.TXT", "x", kReadWrite);
  dos::FileHandle handle = 0;
  EXPECT_EQ(dos::OpenFile("ZQ5TERM.GFX", dos::open_mode::kReadWrite, handle),
            dos::error::kFileNotFound);
  ASSERT_EQ(dos::OpenFile("HERE.TXT", dos::open_mode::kRead, handle), 0);
  dos::CloseFile(handle);
  EXPECT_EQ(dos::OpenFile("./X", dos::open_mode::kRead, handle), dos::error::kPathNotFound);
  EXPECT_EQ(dos::OpenFile("ZQ5TERM.GFX", dos::open_mode::kRead, handle), dos::error::kFileNotFound);
  EXPECT_EQ(dos::Exec("ZQ5SCR.EXE", {}), dos::error::kFileNotFound);
  // In order of first failure: the second miss of ZQ5TERM.GFX adds nothing, and Exec shares the
  // list with OpenFile. "./X" is absent because it failed on its path, not as a missing file.
  EXPECT_EQ(dos::MissingNames(), (std::vector<std::string>{"ZQ5TERM.GFX", "ZQ5SCR.EXE"}));
  dos::SetCurrentDirectory({});
  EXPECT_TRUE(dos::MissingNames().empty()) << "a new directory starts afresh";
}

TEST_F(DosFiles, DirectoryIsRefused) {
  fs::create_directory("PICTURES");
  dos::FileHandle handle = 0;
  // The lower-case name does find the directory, so the answer is "access denied" and not "file
  // not found".
  EXPECT_EQ(dos::OpenFile("pictures", dos::open_mode::kRead, handle), dos::error::kAccessDenied);
}

TEST_F(DosFiles, ReadSeekAndShortRead) {
  MakeFile("DATA.BIN", "0123456789", kReadWrite);
  dos::FileHandle handle = 0;
  ASSERT_EQ(dos::OpenFile("data.bin", dos::open_mode::kReadWrite, handle), 0);
  std::array<std::uint8_t, 4> four{};
  std::uint16_t got = 0;
  ASSERT_EQ(dos::ReadFile(handle, four, got), 0);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(four[0], '0');

  // The position counts from the start of the file: 8 of 10 bytes leaves two to read into a buffer
  // of four.
  ASSERT_EQ(dos::SeekFile(handle, 8), 0);
  EXPECT_EQ(dos::ReadFile(handle, four, got), 0);
  EXPECT_EQ(got, 2) << "a read past the end gives what there is";
  EXPECT_EQ(four[0], '8');
  EXPECT_EQ(four[1], '9');

  // Reading at the end is a success with a count of 0, so a caller has to look at the count to see
  // the end.
  EXPECT_EQ(dos::ReadFile(handle, four, got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(dos::CloseFile(handle), 0);
}

TEST_F(DosFiles, BadHandlesGiveSix) {
  std::array<std::uint8_t, 1> byte{};
  // Starts away from 0 to show that a failed read sets the count.
  std::uint16_t got = 7;
  std::uint16_t date = 0, time = 0;
  // 0 and 4 lie below the file handles, 5 and 19 are the first and last of them but not open, and
  // 20 and 0xFFFF lie beyond.
  for (const dos::FileHandle handle : {0, 4, 5, 19, 20, 0xFFFF}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(dos::ReadFile(handle, byte, got), dos::error::kInvalidHandle);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(dos::SeekFile(handle, 0), dos::error::kInvalidHandle);
    EXPECT_EQ(dos::CloseFile(handle), dos::error::kInvalidHandle);
    EXPECT_EQ(dos::GetFileStamp(handle, date, time), dos::error::kInvalidHandle);
  }
}

TEST_F(DosFiles, HandleIsFreeAfterCloseAndSecondCloseFails) {
  MakeFile("A.TXT", "a", kReadWrite);
  dos::FileHandle first = 0, again = 0;
  ASSERT_EQ(dos::OpenFile("A.TXT", dos::open_mode::kRead, first), 0);
  EXPECT_EQ(dos::CloseFile(first), 0);
  EXPECT_EQ(dos::CloseFile(first), dos::error::kInvalidHandle);
  ASSERT_EQ(dos::OpenFile("A.TXT", dos::open_mode::kRead, again), 0);
  // The number freed by the close is given out again, so an old copy of a handle can come to mean
  // a newly opened file.
  EXPECT_EQ(again, first);
}

TEST_F(DosFiles, RunsOutOfHandles) {
  MakeFile("A.TXT", "a", kReadWrite);
  dos::FileHandle handle = 0;
  std::uint16_t result = 0;
  int opened = 0;
  while ((result = dos::OpenFile("A.TXT", dos::open_mode::kRead, handle)) == 0) ++opened;
  EXPECT_EQ(result, dos::error::kTooManyOpenFiles);
  // Handles 5 to 19 make 15. The count holds only if no handle from an earlier test is still open.
  EXPECT_EQ(opened, 15);
}

TEST_F(DosFiles, ReadingAWriteOnlyHandleIsDenied) {
  MakeFile("OUT.TXT", "abc", kWriteOnly);
  dos::FileHandle handle = 0;
  ASSERT_EQ(dos::OpenFile("OUT.TXT", dos::open_mode::kWrite, handle), 0);
  std::array<std::uint8_t, 1> byte{};
  std::uint16_t got = 0;
  // The handle itself is valid, so the code differs from the one for a bad handle.
  EXPECT_EQ(dos::ReadFile(handle, byte, got), dos::error::kAccessDenied);
}

TEST_F(DosFiles, StampIsTheModificationTimeInLocalTime) {
  MakeFile("S.TXT", "s", kReadWrite);
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, hence the subtractions.
  when.tm_year = 1995 - 1900;
  when.tm_mon = 6 - 1;
  when.tm_mday = 17;
  when.tm_hour = 14;
  when.tm_min = 35;
  when.tm_sec = 51;
  // Lets mktime work out daylight saving, so the file's local time is 14:35:51 whatever the time
  // zone.
  when.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&when);
  const utimbuf times{stamp, stamp};
  ASSERT_EQ(utime("S.TXT", &times), 0);

  dos::FileHandle handle = 0;
  ASSERT_EQ(dos::OpenFile("S.TXT", dos::open_mode::kRead, handle), 0);
  std::uint16_t date = 0, time = 0;
  ASSERT_EQ(dos::GetFileStamp(handle, date, time), 0);
  // Years count from 1980, so 1995 is 15: 7680 + 192 + 17 = 7889.
  EXPECT_EQ(date, (15 << 9) | (6 << 5) | 17);
  // Seconds are kept in steps of two, so 51 is stored as 25 and would read back as 50: 28672 +
  // 1120 + 25 = 29817.
  EXPECT_EQ(time, (14 << 11) | (35 << 5) | (51 / 2));
}

TEST_F(DosFiles, StampBeforeNineteenEightyIsTheFirstDosDay) {
  MakeFile("OLD.TXT", "o", kReadWrite);
  const utimbuf times{86400, 86400};  // 2 January 1970
  ASSERT_EQ(utime("OLD.TXT", &times), 0);
  dos::FileHandle handle = 0;
  ASSERT_EQ(dos::OpenFile("OLD.TXT", dos::open_mode::kRead, handle), 0);
  std::uint16_t date = 0, time = 0;
  ASSERT_EQ(dos::GetFileStamp(handle, date, time), 0);
  // Year 0, month 1, day 1, which is 1 January 1980 and packs to 33. DOS dates have no room for
  // earlier years, so the stamp is raised to that day.
  EXPECT_EQ(date, (1 << 5) | 1);
}

}  // namespace

// The host's control codes, as transcripts over the whole program: the host
// bytes go into COM1's line, and the test reads what was sent back, what the
// screen shows and how the program ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lbr/lbr_format.h"
#include "pictures/pictures.h"
#include "tests/main/program_fixture.h"
#include "tests/support/scratch_dir.h"

namespace zq5_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPictureAttribute = 0x1E;

// A picture member: a 2x3 block of the letter's own character at row, column.
lbr::Member PictureMember(char letter, std::uint8_t row, std::uint8_t column) {
  lbr::CellPicture picture;
  picture.row = row;
  picture.column = column;
  picture.height = 2;
  picture.width = 3;
  for (int cell = 0; cell < picture.height * picture.width; ++cell) {
    picture.cells.push_back(static_cast<std::uint8_t>(letter));
    picture.cells.push_back(kPictureAttribute);
  }
  return {lbr::PackName(std::string(1, letter)), lbr::EncodeWindow(picture)};
}

// The last-write time as the local date, so that DOS's stamp shows it.
void SetFileDate(const std::string& name, int year, int month, int day) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  const utimbuf times{when, when};
  ASSERT_EQ(::utime(name.c_str(), &times), 0);
}

class HostCodesTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    quiet_polls_ = 0;
    escape_typed_ = false;
    scratch_ = std::make_unique<zq5_test::ScratchDir>("zq5-host-codes");
    in_scratch_ = std::make_unique<zq5_test::InDirectory>(scratch_->path());
  }
  void TearDown() override {
    ProgramTest::TearDown();  // the program's files closed first
    in_scratch_.reset();
    scratch_.reset();
  }

  // A library with pictures C (row 5, column 50) and A, dated as given.
  void WriteLibrary(int year = 1990, int month = 10, int day = 4, bool read_only = false) {
    const lbr::Member members[] = {PictureMember('C', 5, 50), PictureMember('A', 2, 4)};
    const Bytes image = lbr::BuildLibrary(members);
    {
      std::ofstream out(std::string(kPictureLibraryName), std::ios::binary);
      out.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
    }
    SetFileDate(std::string(kPictureLibraryName), year, month, day);
    if (read_only) ::chmod(std::string(kPictureLibraryName).c_str(), S_IRUSR | S_IRGRP);
  }

  // A fresh program and scratch directory, for the next row of a table.
  void Restart() {
    TearDown();
    SetUp();
  }

  void Send(const Bytes& bytes) { pc_->LineInput(1).Received(bytes); }
  void Send(const std::string& text) { Send(Bytes(text.begin(), text.end())); }

  // Runs the program on COM1 until the ring has been empty for a while
  // (or the program ends by itself), then presses Escape.
  int RunUntilQuiet() {
    on_poll_ = [this](int) {
      if (Com_RxEmpty() && ++quiet_polls_ == kQuietPolls) {
        escape_typed_ = true;
        TypeEscape();
      }
    };
    return Run({"2400", "1"});
  }
  Bytes Sent() { return pc_->TakeTransmitted(1); }
  // The program ended by itself: it never read the Escape meant to end it.
  bool EndedByItself() const { return !escape_typed_ || pc_->keyboard().Count() != 0; }

  std::uint8_t AttributeAt(int row, int column) const {
    return pc_->video().Buffer(crt::VideoSegment)[CellOffset(row, column) + 1];
  }
  char CharacterAt(int row, int column) const {
    return static_cast<char>(pc_->video().Buffer(crt::VideoSegment)[CellOffset(row, column)]);
  }
  static std::size_t CellOffset(int row, int column) {
    return (static_cast<std::size_t>(row - 1) * crt::ScreenColumns + (column - 1)) * 2;
  }

  static constexpr int kQuietPolls = 20;
  int quiet_polls_ = 0;
  bool escape_typed_ = false;
  std::unique_ptr<zq5_test::ScratchDir> scratch_;
  std::unique_ptr<zq5_test::InDirectory> in_scratch_;
};

TEST_F(HostCodesTest, ClearScreenUsesTheCurrentAttributeEvenInsideAnEscapeSequence) {
  Send(std::string("junk\x1b[44m\x1b[1;") + '\x0c' + "33mX");
  EXPECT_EQ(RunUntilQuiet(), kExitNormal);
  // The sequence went on after the clear: X is bright yellow on blue at the top left.
  EXPECT_EQ(CharacterAt(1, 1), 'X');
  EXPECT_EQ(AttributeAt(1, 1), 0x1E);
  EXPECT_EQ(CharacterAt(1, 2), ' ');
  EXPECT_EQ(AttributeAt(1, 2), 0x17) << "cleared in the attribute of the moment";
  EXPECT_EQ(AttributeAt(5, 40), 0x17);
  EXPECT_EQ(Trimmed(1).substr(0, 1), "X");
}

TEST_F(HostCodesTest, HandshakeAnsweredOrNot) {
  struct Case {
    const char* name;
    Bytes host;
    bool fails;
  };
  const Case cases[] = {
      {"confirmed", {16, 16, 'o', 'k'}, false},
      {"wrong confirmation", {16, 'x'}, true},
      {"no confirmation", {16}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Send(c.host);
    EXPECT_EQ(RunUntilQuiet(), kExitNormal);
    EXPECT_EQ(Sent(), Bytes{17});
    if (c.fails) {
      EXPECT_EQ(Trimmed(7), "Error Initializing ZUZ-Uvud Program!");
      EXPECT_EQ(Trimmed(8), "Aborting!");
      EXPECT_EQ(Trimmed(10), "Exiting ZQ5-Term.");
      EXPECT_TRUE(EndedByItself());
    } else {
      EXPECT_EQ(Trimmed(7), "ok");
    }
    EXPECT_FALSE(ComDriver.Installed);
  }
}

TEST_F(HostCodesTest, PictureRequestsDrawOnlyACapitalLetterAfterTwenty) {
  struct Case {
    const char* name;
    Bytes host;
    bool drawn;
  };
  const Case cases[] = {
      {"17 20 C", {17, 20, 'C', 'z'}, true},
      {"17 20 c", {17, 20, 'c', 'z'}, false},
      {"17 then another byte", {17, 'C', 'z'}, false},
      {"17 20 then silence", {17, 20}, false},
      {"17 20 and a letter with no member", {17, 20, 'Q', 'z'}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    WriteLibrary();
    Send(c.host);
    EXPECT_EQ(RunUntilQuiet(), kExitNormal) << "the loop goes on after every request";
    EXPECT_EQ(CharacterAt(5, 50) == 'C' && AttributeAt(6, 52) == kPictureAttribute, c.drawn);
    // The bytes of a request never reach the emulator; what follows does.
    const std::string row7 = Trimmed(7);
    EXPECT_EQ(row7, c.host.back() == 'z' ? "z" : "");
    EXPECT_TRUE(Sent().empty());
  }
}

TEST_F(HostCodesTest, PicturesWithoutALibraryLeaveTheScreenAsItWas) {
  Send(Bytes{17, 20, 'A', 17, 20, 'C', 'k'});
  EXPECT_EQ(RunUntilQuiet(), kExitNormal);
  EXPECT_EQ(Trimmed(2), "");
  EXPECT_EQ(Trimmed(7), "k");
  EXPECT_EQ(CharacterAt(5, 50), ' ');
}

TEST_F(HostCodesTest, ManyPictureRequestsLeaveTheHeapAsItWas) {
  WriteLibrary();
  const std::uint32_t free_before = dos::MemAvail();
  Bytes host;
  for (int i = 0; i < 300; ++i) {
    const char letters[] = {'A', 'C', 'Q', 'c'};
    host.insert(host.end(), {17, 20, static_cast<std::uint8_t>(letters[i % 4])});
  }
  Send(host);
  std::uint32_t free_in_loop = 0;
  on_poll_ = [&](int) {
    if (!Com_RxEmpty()) return;
    free_in_loop = dos::MemAvail();
    TypeEscape();
  };
  EXPECT_EQ(Run({"2400", "1"}), kExitNormal);
  EXPECT_EQ(free_in_loop, free_before);
  EXPECT_EQ(CharacterAt(2, 4), 'A');
}

TEST_F(HostCodesTest, LibraryQueryAnswersFromTheLibraryDate) {
  struct Case {
    const char* name;
    bool library;
    int year, month, day;
    bool read_only;
    std::uint8_t reply;
  };
  const Case cases[] = {
      {"another day", true, 1990, 10, 5, false, 2},
      {"4 October 2005", true, 2005, 10, 4, false, 2},
      {"missing", false, 0, 0, 0, false, 2},
      {"read-only stock date", true, 1990, 10, 4, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    if (c.library) WriteLibrary(c.year, c.month, c.day, c.read_only);
    Send(Bytes{18, 'k'});
    EXPECT_EQ(RunUntilQuiet(), kExitNormal);
    EXPECT_EQ(Sent(), Bytes{c.reply});
    EXPECT_EQ(Trimmed(7), "k");
  }
}

TEST_F(HostCodesTest, StockLibraryWithoutTheTransferProgramEndsWithItsErrorCode) {
  WriteLibrary(1990, 10, 4);
  Send(Bytes{'a', 'b', 18, 'k'});
  const std::uint8_t mask_before = machine::PortIn(machine::pic::kMaskPort);
  EXPECT_EQ(RunUntilQuiet(), kExitNormal);
  EXPECT_EQ(Sent(), Bytes{1}) << "the reply is queued before the program is run";
  EXPECT_TRUE(EndedByItself());
  EXPECT_EQ(Trimmed(1), "Error Initializing ZQ5-Term Program!  Aborting!");
  EXPECT_EQ(Trimmed(2), "Errorcode = 2");
  EXPECT_EQ(Trimmed(3), "");
  EXPECT_FALSE(ComDriver.Installed);
  EXPECT_EQ(machine::GetVector(kCom1Vector), &OldHandler);
  EXPECT_EQ(machine::PortIn(machine::pic::kMaskPort), mask_before);
}

TEST_F(HostCodesTest, ZeroFromTheHostIsTextForTheEmulator) {
  Send(Bytes{'A', 0, 'B'});
  EXPECT_EQ(RunUntilQuiet(), kExitNormal);
  EXPECT_EQ(CharacterAt(7, 1), 'A');
  EXPECT_EQ(CharacterAt(7, 2), '\0');
  EXPECT_EQ(CharacterAt(7, 3), 'B');
}

// The main loop takes one key, then one host byte with the bytes that
// belong to it: keys typed meanwhile wait in the keyboard buffer.
TEST_F(HostCodesTest, KeysWaitInTheBufferWhileAWaitHoldsTheLoop) {
  Send(Bytes{16, 16});
  Type('a', kScanA);
  Type('b', 0x30);
  EXPECT_EQ(RunUntilQuiet(), kExitNormal);
  EXPECT_EQ(Sent(), (Bytes{'a', 17, 'b'}));
}

TEST(LibraryDateTest, DateStampAsMonthDayAndYearsSince1900) {
  struct Case {
    int year, month, day;
    const char* expected;
  };
  const Case cases[] = {
      {1990, 10, 4, "10/04/90"},  {1980, 1, 1, "01/01/80"},  {1999, 12, 31, "12/31/99"},
      {2005, 10, 4, "10/04/105"}, {2026, 3, 9, "03/09/126"},
  };
  machine::Machine pc;
  const ScratchDir scratch("zq5-date");
  const InDirectory in_scratch(scratch.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    { std::ofstream("lib.gfx") << "x"; }
    SetFileDate("lib.gfx", c.year, c.month, c.day);
    EXPECT_EQ(LibraryDate("LIB.GFX"), c.expected);
  }
  EXPECT_EQ(LibraryDate("MISSING.GFX"), "00/00/00");
  ::chmod("lib.gfx", S_IRUSR);
  EXPECT_EQ(LibraryDate("LIB.GFX"), "00/00/00") << "opened for reading and writing";
}

TEST(TransferCommandLineTest, NamesThePortInSignedDecimal) {
  EXPECT_EQ(TransferCommandLine(2), "ZQ5SCR.EXE PORT 2 RX -C ZQ5TERM.GFX");
  EXPECT_EQ(TransferCommandLine(-1), "ZQ5SCR.EXE PORT -1 RX -C ZQ5TERM.GFX");
}

}  // namespace
}  // namespace zq5_test

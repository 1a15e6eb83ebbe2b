// The program on a test machine: start-up, banner, command line, the main
// loop and every way the program ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/zq5term.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "serial/serial.h"
#include "tests/main/program_fixture.h"

namespace {

using namespace zq5_test;

TEST(ArgumentToNumberTest, ReadsNumbersAsTheCommandLineDoes) {
  struct Case {
    const char* text;
    std::int32_t number;
    std::uint16_t low16;
  };
  const Case cases[] = {
      {"2400", 2400, 2400},
      {"$960", 2400, 2400},
      {"115200", 115200, 49664},
      {"x", 0, 0},
      {"", 0, 0},
      {"  12", 12, 12},
      {"+12", 12, 12},
      {"-1", -1, 0xFFFF},
      {"2147483647", 2147483647, 0xFFFF},
      {"2147483648", 0, 0},
      {"$FFFFFFFF", -1, 0xFFFF},
      {"$100000000", 0, 0},
      {"$ff", 255, 255},
      {"$", 0, 0},
      {"12x", 0, 0},
      {"12 ", 0, 0},
      {"-", 0, 0},
      {"1 2", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("argument \"") + c.text + "\"");
    const std::int32_t number = ArgumentToNumber(c.text);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(static_cast<std::uint16_t>(number), c.low16);
  }
}

TEST(ExplainExitTest, APortOutOfOneToFourIsExplained) {
  struct Row {
    int code;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::string must = "Com_Install Error: 1: the port must be 1 to 4 ";
  const Row rows[] = {
      {kExitInstallFailed, {"2400", "0"}, {must + "(comport \"0\" reads as 0)"}},
      {kExitInstallFailed, {"2400", "5"}, {must + "(comport \"5\" reads as 5)"}},
      {kExitInstallFailed, {"2400", "x"}, {must + "(comport \"x\" reads as 0)"}},
      {kExitInstallFailed, {"2400", "65536"}, {must + "(comport \"65536\" reads as 0)"}},
      // Error 2: the machine tells why the line would not open.
      {kExitInstallFailed, {"2400", "1"}, {}},
      {kExitNormal, {"2400", "9"}, {}},
      {kExitInstallFailed, {"2400"}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ExplainExit(row.code, row.args), row.expected) << row.code << " " << row.args.back();
  }
}

TEST(PadCentreTest, CentresWithTheOddFillOnTheRight) {
  struct Case {
    std::string text;
    char fill;
    std::uint8_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"ab", '*', 6, "**ab**"}, {"ab", '*', 5, "*ab**"}, {"abc", '-', 3, "abc"},
      {"abcd", '-', 3, "abcd"}, {"", '.', 3, "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" in " + std::to_string(c.width));
    EXPECT_EQ(PadCentre(c.text, c.fill, c.width), c.expected);
  }
  const std::string title = PadCentre(kTitleText, kTitleFill, kBannerWidth);
  EXPECT_EQ(title,
            std::string(31, kTitleFill) + std::string(kTitleText) + std::string(31, kTitleFill));
  EXPECT_EQ(CentreText(kHintText, kBannerWidth),
            std::string(33, ' ') + std::string(kHintText) + std::string(33, ' '));
}

TEST_F(ProgramTest, NoArgumentsShowBannerThenUsageAndExitZero) {
  EXPECT_EQ(Run({}), kExitNormal);
  EXPECT_EQ(Row(1), Main.TitleLine);
  EXPECT_EQ(Row(3), Main.NoticeLine);
  EXPECT_EQ(Row(5), Main.HintLine);
  EXPECT_EQ(Trimmed(8), "Invalid Command Line!");
  EXPECT_EQ(Trimmed(10), "Usage  : ZQ5-TERM baudrate comport");
  EXPECT_EQ(Trimmed(11), "Example: ZQ5-TERM 2400 2");
  EXPECT_EQ(Trimmed(12), "");
  EXPECT_EQ(crt::CursorRow(), 13);
}

TEST_F(ProgramTest, BannerStandsOnRowsOneThreeFiveWithCursorOnSeven) {
  std::uint8_t row_in_loop = 0, column_in_loop = 0;
  on_poll_ = [&](int poll) {
    if (poll != 1) return;
    row_in_loop = crt::CursorRow();
    column_in_loop = crt::CursorColumn();
    TypeEscape();
  };
  EXPECT_EQ(Run({"2400", "1"}), kExitNormal);
  EXPECT_EQ(row_in_loop, 7);
  EXPECT_EQ(column_in_loop, 1);
  EXPECT_EQ(Row(1).substr(31, kTitleText.size()), kTitleText);
  EXPECT_EQ(Row(1)[0], kTitleFill);
  EXPECT_EQ(Trimmed(2), "");
  EXPECT_EQ(Trimmed(4), "");
}

TEST_F(ProgramTest, PortThatIsNotANumberFailsInstallWithCodeOne) {
  EXPECT_EQ(Run({"2400", "x"}), kExitInstallFailed);
  EXPECT_EQ(Trimmed(1), "Com_Install Error: 1");
  EXPECT_EQ(Trimmed(2), "");
  EXPECT_EQ(machine::GetVector(kCom1Vector), &OldHandler);
}

TEST_F(ProgramTest, PortWithoutUartFailsInstallWithCodeTwoAndTouchesNothing) {
  pc_->RemoveUart(1);
  const std::uint8_t mask_before = machine::PortIn(machine::pic::kMaskPort);
  EXPECT_EQ(Run({"2400", "1"}), kExitInstallFailed);
  EXPECT_EQ(Trimmed(1), "Com_Install Error: 2");
  EXPECT_EQ(machine::PortIn(machine::pic::kMaskPort), mask_before);
  EXPECT_EQ(machine::GetVector(kCom1Vector), &OldHandler);
}

TEST_F(ProgramTest, EscapeEndsWithExitingLineAndThePortGivenBack) {
  machine::PortOut(kCom1Mcr, 0x00);  // DTR off before the program starts
  const std::uint8_t mask_before = machine::PortIn(machine::pic::kMaskPort);
  on_poll_ = [&](int poll) {
    if (poll == 1) TypeEscape();
  };
  EXPECT_EQ(Run({"2400", "1"}), kExitNormal);
  EXPECT_EQ(Trimmed(7), "");
  EXPECT_EQ(Trimmed(8), "Exiting ZQ5-Term.");
  EXPECT_EQ(crt::CursorRow(), 9);
  EXPECT_FALSE(ComDriver.Installed);
  EXPECT_EQ(machine::GetVector(kCom1Vector), &OldHandler);
  EXPECT_EQ(machine::PortIn(machine::pic::kMaskPort), mask_before);
  EXPECT_EQ(machine::PortIn(kCom1Ier), 0x00);
  EXPECT_EQ(machine::PortIn(kCom1Mcr), 0x00);
  EXPECT_TRUE(pc_->TakeTransmitted(1).empty()) << "Escape is never sent";
}

TEST_F(ProgramTest, RunTimeErrorWhileInstalledStillGivesThePortBack) {
  const std::uint8_t mask_before = machine::PortIn(machine::pic::kMaskPort);
  on_poll_ = [&](int poll) {
    if (poll == 1) {
      EXPECT_TRUE(ComDriver.Installed);
      throw std::runtime_error("division by zero");
    }
  };
  EXPECT_EQ(Run({"2400", "1"}), dos::kRunTimeErrorExit);
  EXPECT_FALSE(ComDriver.Installed);
  EXPECT_EQ(machine::GetVector(kCom1Vector), &OldHandler);
  EXPECT_EQ(machine::PortIn(machine::pic::kMaskPort), mask_before);
}

TEST_F(ProgramTest, CtrlBreakShowsCaretCAndExits255WithThePortGivenBack) {
  on_poll_ = [&](int poll) {
    if (poll == 1) {
      Type('a', kScanA);
      dos::RequestBreak();
    }
  };
  EXPECT_EQ(Run({"2400", "1"}), 255);
  EXPECT_EQ(Trimmed(7), "^C");
  EXPECT_EQ(pc_->keyboard().Count(), 0);
  EXPECT_FALSE(ComDriver.Installed);
  EXPECT_EQ(machine::GetVector(kCom1Vector), &OldHandler);
}

TEST_F(ProgramTest, KeysReachTheHostAsTheirCodes) {
  std::vector<std::uint8_t> sent;
  on_poll_ = [&](int poll) {
    if (poll == 1) {
      Type('a', kScanA);
      Type(0, kScanUp);                   // an extended key: 0, then its scan code
      Type(3, 0x2E);                      // Ctrl-C is an ordinary key
      Type(27, machine::scan::kStuffed);  // a stuffed Escape goes out too
    }
    auto now = pc_->TakeTransmitted(1);
    sent.insert(sent.end(), now.begin(), now.end());
    if (sent.size() >= 5) TypeEscape();
  };
  EXPECT_EQ(Run({"2400", "1"}), kExitNormal);
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{'a', 0, kScanUp, 3, 27}));
}

TEST_F(ProgramTest, ExtendedKeyWithScanCode27SendsZeroThenQuits) {
  std::vector<std::uint8_t> sent;
  on_poll_ = [&](int poll) {
    if (poll == 1) Type(0, 27);
    auto now = pc_->TakeTransmitted(1);
    sent.insert(sent.end(), now.begin(), now.end());
  };
  EXPECT_EQ(Run({"2400", "1"}), kExitNormal);
  auto rest = pc_->TakeTransmitted(1);
  sent.insert(sent.end(), rest.begin(), rest.end());
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(Trimmed(8), "Exiting ZQ5-Term.");
}

TEST_F(ProgramTest, HostBytesReachTheScreenThroughTheEmulator) {
  const std::string text = "Hello\x1b[1;33mBBS";
  pc_->LineInput(1).Received(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  on_poll_ = [&](int poll) {
    if (poll == 200) TypeEscape();
  };
  EXPECT_EQ(Run({"2400", "1"}), kExitNormal);
  EXPECT_EQ(Trimmed(7), "HelloBBS");
  auto cells = pc_->video().Buffer(crt::VideoSegment);
  const std::size_t b_cell = (6 * crt::ScreenColumns + 5) * 2;
  EXPECT_EQ(cells[b_cell], 'B');
  EXPECT_EQ(cells[b_cell + 1], 0x0E);
}

TEST_F(ProgramTest, SpeedKeepsItsLowSixteenBits) {
  on_poll_ = [&](int poll) {
    if (poll == 1) TypeEscape();
  };
  EXPECT_EQ(Run({"115200", "2"}), kExitNormal);
  EXPECT_EQ(Main.BaudRate, 49664);
  EXPECT_EQ(Main.ComPortNumber, 2);
  // 115200 / 49664 = 2: the divisor the driver programmed.
  EXPECT_EQ(pc_->Settings(2).baud, 115200u / 2);
}

}  // namespace

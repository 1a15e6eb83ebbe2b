// The 8250 model at register level: interrupt causes and their clearing,
// the divisor latch, pacing, and a UART that is not there.
#include "platform/machine/uart.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/machine/machine_fixture.h"

namespace zq5_test {
namespace {

using UartTest = MachineTest;

struct CauseRow {
  std::string name;
  std::uint8_t ier;
  std::function<void(machine::Machine&)> raise;
  std::uint8_t iir;
};

class CausePriorityTest : public MachineTest, public ::testing::WithParamInterface<CauseRow> {};

TEST_P(CausePriorityTest, IirReportsTheHighestEnabledCause) {
  const CauseRow& row = GetParam();
  row.raise(machine_);
  Out(kCom1 + kIer, row.ier);
  EXPECT_EQ(In(kCom1 + kIir), row.iir);
}

void Nothing(machine::Machine&) {}
void ByteIn(machine::Machine& m) { m.LineInput(1).Received(std::vector<std::uint8_t>{0x41}); }
void BreakIn(machine::Machine& m) { m.InjectLineError(1, 0x10); }
void CarrierLost(machine::Machine& m) { m.SetModemLines(1, 0x30); }
void Everything(machine::Machine& m) {
  ByteIn(m);
  BreakIn(m);
  CarrierLost(m);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, CausePriorityTest,
    ::testing::Values(CauseRow{"NothingPending", 0x0D, Nothing, 0x01},
                      CauseRow{"ThrEmptyRaisedByEnabling", 0x02, Nothing, 0x02},
                      CauseRow{"ReceivedData", 0x01, ByteIn, 0x04},
                      CauseRow{"ReceivedDataNotEnabled", 0x0E, ByteIn, 0x02},
                      CauseRow{"LineStatusFirst", 0x0F, Everything, 0x06},
                      CauseRow{"ReceivedBeforeThrEmpty", 0x0B, Everything, 0x04},
                      CauseRow{"ThrEmptyBeforeModem", 0x0A, Everything, 0x02},
                      CauseRow{"ModemStatusAlone", 0x08, Everything, 0x00},
                      CauseRow{"DisabledCausesHidden", 0x00, Everything, 0x01}),
    [](const auto& info) { return info.param.name; });

TEST_F(UartTest, EachCauseClearsByItsOwnRead) {
  Everything(machine_);
  Out(kCom1 + kIer, 0x0F);
  EXPECT_EQ(In(kCom1 + kIir), 0x06);
  EXPECT_EQ(In(kCom1 + kLsr), 0x71);  // break, THR and transmitter empty, data ready
  EXPECT_EQ(In(kCom1 + kIir), 0x04);
  EXPECT_EQ(In(kCom1 + kData), 0x41);
  EXPECT_EQ(In(kCom1 + kIir), 0x02);  // this read clears THR empty
  EXPECT_EQ(In(kCom1 + kIir), 0x00);
  EXPECT_EQ(In(kCom1 + kMsr), 0x38);  // DSR and CTS on, carrier dropped
  EXPECT_EQ(In(kCom1 + kIir), 0x01);
  EXPECT_EQ(In(kCom1 + kMsr), 0x30);
}

TEST_F(UartTest, ThrEmptySurvivesAnIirReadThatReportedSomethingElse) {
  ByteIn(machine_);
  Out(kCom1 + kIer, 0x03);
  EXPECT_EQ(In(kCom1 + kIir), 0x04);
  (void)In(kCom1 + kData);
  EXPECT_EQ(In(kCom1 + kIir), 0x02);
}

TEST_F(UartTest, WritingThrClearsThrEmptyUntilTheByteIsSent) {
  Out(kCom1 + kIer, kEnableThrEmpty);
  Out(kCom1 + kData, 0x55);
  EXPECT_EQ(In(kCom1 + kIir), 0x01);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x60, 0x00);
  machine_.Sleep(10'000);
  EXPECT_EQ(In(kCom1 + kIir), 0x02);
  EXPECT_EQ(machine_.TakeTransmitted(1), std::vector<std::uint8_t>{0x55});
}

TEST_F(UartTest, ReEnablingThrEmptyRaisesItAgain) {
  Out(kCom1 + kIer, kEnableThrEmpty);
  EXPECT_EQ(In(kCom1 + kIir), 0x02);
  EXPECT_EQ(In(kCom1 + kIir), 0x01);
  Out(kCom1 + kIer, 0x00);
  Out(kCom1 + kIer, kEnableThrEmpty);
  EXPECT_EQ(In(kCom1 + kIir), 0x02);
}

TEST_F(UartTest, DivisorLatchSharesTheDataAndIerAddresses) {
  Out(kCom1 + kIer, 0x05);
  Out(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 384);
  EXPECT_EQ(machine::PortInWord(kCom1 + kData), 384);
  Out(kCom1 + kLcr, 0x03);
  EXPECT_EQ(In(kCom1 + kIer), 0x05);
  EXPECT_EQ(machine_.Settings(1).baud, 300u);
  Out(kCom1 + kScr, 0x5A);
  EXPECT_EQ(In(kCom1 + kScr), 0x5A);
}

struct CharacterRow {
  std::string name;
  std::uint8_t lcr;
  std::uint16_t divisor;
  machine::Nanos nanos;
};

class CharacterTimeTest : public ::testing::TestWithParam<CharacterRow> {};

TEST_P(CharacterTimeTest, CountsStartDataParityAndStopBits) {
  EXPECT_EQ(machine::CharacterTime(GetParam().lcr, GetParam().divisor), GetParam().nanos);
}

INSTANTIATE_TEST_SUITE_P(Formats, CharacterTimeTest,
                         ::testing::Values(CharacterRow{"EightNoneOneAt2400", 0x03, 48,
                                                        4'166'667},  // 10 / 2400 s
                                           CharacterRow{"SevenEvenOneAt2400", 0x1A, 48, 4'166'667},
                                           CharacterRow{"EightNoneTwoAt2400", 0x07, 48, 4'583'334},
                                           CharacterRow{"FiveNoneOneAt115200", 0x00, 1, 60'764},
                                           CharacterRow{"EightEvenTwoAt115200", 0x1F, 1, 104'167},
                                           CharacterRow{"NoDivisorYetAt9600", 0x03, 0, 1'041'667}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UartTest, TransmitterTakesOneCharacterTime) {
  Out(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 48);
  Out(kCom1 + kLcr, 0x03);
  Out(kCom1 + kData, 'Z');
  machine_.Sleep(4166);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x20, 0x00);
  EXPECT_TRUE(machine_.TakeTransmitted(1).empty());
  machine_.Sleep(1);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x20, 0x20);
  EXPECT_EQ(machine_.TakeTransmitted(1), std::vector<std::uint8_t>{'Z'});
}

TEST_F(UartTest, NextByteWaitsForTheReadAndACharacterTime) {
  Out(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 48);
  Out(kCom1 + kLcr, 0x03);
  Push({1, 2, 3});
  // Unread, the first byte holds the others back however long it waits.
  machine_.Sleep(100'000);
  EXPECT_EQ(In(kCom1 + kData), 1);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x01, 0x01);  // a character time had passed: next is in
  EXPECT_EQ(In(kCom1 + kData), 2);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x01, 0x00);
  machine_.Sleep(4166);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x01, 0x00);
  machine_.Sleep(1);
  EXPECT_EQ(In(kCom1 + kData), 3);
}

TEST_F(UartTest, ALateReadDoesNotSlowTheLineThatFollows) {
  Out(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 48);  // 2400 8N1: 4166.7 us a character
  Out(kCom1 + kLcr, 0x03);
  Push({1, 2, 3});
  // Byte 1 is read 1 ms after byte 2 was due, so byte 2 comes in late...
  machine_.Sleep(5167);
  EXPECT_EQ(In(kCom1 + kData), 1);
  EXPECT_EQ(In(kCom1 + kData), 2);
  // ...but byte 3 is still due two characters after byte 1 came in.
  machine_.Sleep(3166);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x01, 0x00);
  machine_.Sleep(1);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x01, 0x01);
  EXPECT_EQ(In(kCom1 + kData), 3);
}

class UnpacedUartTest : public MachineTest {
 protected:
  UnpacedUartTest() : MachineTest(TestConfig(/*pacing=*/false)) {}
};

TEST_F(UnpacedUartTest, BytesMoveAsFastAsTheyAreTaken) {
  Push({1, 2, 3});
  EXPECT_EQ(In(kCom1 + kData), 1);
  EXPECT_EQ(In(kCom1 + kData), 2);
  EXPECT_EQ(In(kCom1 + kData), 3);
  EXPECT_EQ(In(kCom1 + kLsr) & 0x01, 0x00);
  Out(kCom1 + kData, 'a');
  EXPECT_EQ(In(kCom1 + kLsr) & 0x20, 0x20);
  Out(kCom1 + kData, 'b');
  EXPECT_EQ(machine_.TakeTransmitted(1), (std::vector<std::uint8_t>{'a', 'b'}));
}

TEST_F(UartTest, LineHearsSettingsOnceTheLatchCloses) {
  auto record = std::make_shared<RecordingLine::Record>();
  machine_.AttachLine(2, std::make_unique<RecordingLine>(record));
  Out(kCom2 + kLcr, kDlab);
  machine::PortOutWord(kCom2 + kData, 384);  // DLL alone would say 900 bit/s
  Out(kCom2 + kLcr, 0x1A);
  Out(kCom2 + kMcr, kOut2);  // OUT2 does not reach the line
  Out(kCom2 + kMcr, kOut2 | 0x03);
  Out(kCom2 + kData, 'q');
  machine_.Sleep(40'000);

  EXPECT_EQ(record->configured,
            (std::vector<machine::LineSettings>{{300, 7, 'E', 1, false, false, false, 384},
                                                {300, 7, 'E', 1, false, true, true, 384}}));
  EXPECT_EQ(record->sent, std::vector<std::uint8_t>{'q'});
  EXPECT_EQ(machine_.Settings(2), record->configured.back());
}

TEST_F(UartTest, RemovedUartReadsOpenBus) {
  Out(kCom3 + kScr, 0x12);
  machine_.RemoveUart(3);
  EXPECT_FALSE(machine_.UartPresent(3));
  for (machine::IoPort offset = 0; offset < 8; ++offset) {
    EXPECT_EQ(In(kCom3 + offset), machine::kOpenBus) << "offset " << offset;
  }
  EXPECT_TRUE(machine_.UartPresent(1));
  EXPECT_EQ(In(kCom1 + kIir), 0x01);
}

// The UART alone, with a host that counts what it is told.
struct CountingHost : machine::UartHost {
  machine::Nanos NowNanos() const override { return now; }
  void InterruptOutput(bool level) override { output = level; }
  void WorkChanged() override { ++work_changes; }
  machine::Nanos now = 0;
  bool output = false;
  int work_changes = 0;
};

// The first byte a line ever brings starts its pace where it came, even
// within a character of the machine's start: the pace of a line that had
// sent nothing yet cannot bring its second byte early.
class UartScheduleTest : public ::testing::TestWithParam<machine::Nanos> {};

TEST_P(UartScheduleTest, ReadingRbrTellsThePacerWhenTheNextByteIsDue) {
  const machine::Nanos character = machine::CharacterTime(0x00, 0);
  CountingHost host;
  host.now = GetParam() * character / 4;
  const machine::Nanos arrived = host.now;
  machine::Uart uart(host, /*pacing=*/true);
  const std::uint8_t bytes[] = {1, 2};
  uart.Receive(bytes);
  const int before = host.work_changes;
  // Without this the machine thread would sleep on, never filling RBR again
  // for a handler that ran on the program's thread.
  EXPECT_EQ(uart.Read(kCom1 + kData), 1);
  EXPECT_GT(host.work_changes, before);
  EXPECT_EQ(uart.NextDue(), arrived + character);
}

// The moment of arrival in quarters of a character after the machine's start.
INSTANTIATE_TEST_SUITE_P(Arrivals, UartScheduleTest, ::testing::Values(0, 1, 3, 4, 9));

TEST(UartConfigTest, UartLeftOutOfTheConfigurationIsNotThere) {
  machine::MachineConfig config;
  config.uart_present[3] = false;
  machine::Machine m(config);
  EXPECT_FALSE(m.UartPresent(4));
  machine::PortOut(kCom4 + kIer, 0);
  EXPECT_EQ(machine::PortIn(kCom4 + kIer), machine::kOpenBus);
}

}  // namespace
}  // namespace zq5_test

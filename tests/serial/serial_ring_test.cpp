// The data path: the rings, Com_Isr and the byte operations, driven through
// the machine's UART as the line delivers bytes and time passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace zq5_test {
namespace {

using machine::PortIn;
using machine::PortOut;
using Lines = std::vector<std::string>;

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

class RingTest : public SerialTest {
 protected:
  void SetUp() override { ASSERT_EQ(Install(1), 0); }
};

TEST_F(RingTest, HoldsAFullRingDropsTheNextAndKeepsOrder) {
  const std::vector<std::uint8_t> sent = Pattern(kRingSize + 1);
  Push(sent);

  EXPECT_EQ(ComDriver.RxRing.Count, kRingSize);
  EXPECT_EQ(PortIn(kCom1 + kIir), 0x01);  // the dropped byte was still read
  std::vector<std::uint8_t> got;
  while (!Com_RxEmpty()) got.push_back(Com_ReadByte());
  EXPECT_EQ(got, std::vector<std::uint8_t>(sent.begin(), sent.end() - 1));
  EXPECT_EQ(ComDriver.RxRing.Head, 1);
  EXPECT_EQ(ComDriver.RxRing.Tail, 1);
}

TEST_F(RingTest, ReadByteOnAnEmptyRingChangesNothing) {
  Push({0x41});
  EXPECT_EQ(Com_ReadByte(), 0x41);
  EXPECT_EQ(Com_ReadByte(), 0);
  EXPECT_EQ(ComDriver.RxRing.Head, 2);
  EXPECT_EQ(ComDriver.RxRing.Tail, 2);
  EXPECT_EQ(ComDriver.RxRing.Count, 0);
}

TEST_F(RingTest, ReceivedDataWaitsWhileInterruptsAreDisabled) {
  machine::DisableInterrupts();
  Push({0x31, 0x32});
  EXPECT_EQ(ComDriver.RxRing.Count, 0);
  machine::EnableInterrupts();
  EXPECT_EQ(ComDriver.RxRing.Count, 2);
}

TEST_F(RingTest, WriteByteSendsAndTheEmptyRingTurnsTheTransmitterOff) {
  StartTrace();
  Com_WriteByte('A');

  EXPECT_EQ(machine_.TakeTransmitted(1), std::vector<std::uint8_t>{'A'});
  EXPECT_EQ(Trace(), (Lines{
                         "out 3F9 03 cli",      // Com_WriteByte: transmitter on
                         "out 3F8 41 cli isr",  // Com_Isr sends the byte
                         "out 3F9 01 cli isr",  // ring empty: transmitter off
                         "out 020 20 cli isr",  // end of interrupt
                     }));
  Com_WriteByte('B');  // and the next byte turns it on again
  EXPECT_EQ(machine_.TakeTransmitted(1), std::vector<std::uint8_t>{'B'});
  EXPECT_EQ(PortIn(kCom1 + kIer), 0x01);
}

TEST_F(RingTest, NotInstalledAnswersAsEmptyAndTouchesNothing) {
  Push({0x55});
  Com_Uninstall();
  StartTrace();
  EXPECT_TRUE(Com_RxEmpty());
  EXPECT_EQ(Com_ReadByte(), 0);
  EXPECT_TRUE(Com_TxReady());
  Com_WriteByte('x');
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(ComDriver.TxRing.Count, 0);
  EXPECT_EQ(ComDriver.RxRing.Count, 1);  // uninstalling leaves the ring as it was
}

struct StatusCause {
  std::string name;
  std::function<void(machine::Machine&)> raise;
  std::string clearing_read;
};

class StatusCauseTest : public RingTest, public ::testing::WithParamInterface<StatusCause> {};

TEST_P(StatusCauseTest, HandlerReadsTheStatusToClearIt) {
  // The driver never enables these causes; another program might have.
  PortOut(kCom1 + kIer, 0x0D);
  Push({0x10});
  StartTrace(true);

  GetParam().raise(machine_);

  const Lines trace = Trace();
  EXPECT_NE(std::find(trace.begin(), trace.end(), GetParam().clearing_read), trace.end());
  EXPECT_EQ(trace.back(), "out 020 20 cli isr");
  EXPECT_EQ(PortIn(kCom1 + kIir), 0x01);
  EXPECT_EQ(ComDriver.RxRing.Count, 1);
  EXPECT_EQ(ComDriver.TxRing.Count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StatusCauseTest,
    ::testing::Values(StatusCause{"LineStatus",
                                  [](machine::Machine& m) { m.InjectLineError(1, 0x10); },
                                  "in 3FD 70 cli isr"},
                      StatusCause{"ModemStatus",
                                  [](machine::Machine& m) { m.SetModemLines(1, 0x30); },
                                  "in 3FE 38 cli isr"}),
    [](const auto& info) { return info.param.name; });

// A UART left in FIFO mode reports identifications the 8250 never gives.
class FifoIdDevice : public machine::IoDevice {
 public:
  std::uint8_t Read(machine::IoPort) override {
    ++reads;
    return reads < kGiveUpAfter ? kFifoReceivedData : kNothingPending;
  }
  void Write(machine::IoPort, std::uint8_t) override {}
  static constexpr int kGiveUpAfter = 100;
  static constexpr std::uint8_t kFifoReceivedData = 0xC4, kNothingPending = 0xC1;
  int reads = 0;
};

TEST_F(RingTest, AnUnknownIdentificationEndsTheHandler) {
  FifoIdDevice fifo;
  constexpr machine::IoPort kSparePort = 0x100;
  machine::PortRegistration claim(machine_.bus(), kSparePort, 1, fifo);
  const machine::IoPort iir = ComDriver.IirAddress;
  ComDriver.IirAddress = kSparePort;

  machine::DisableInterrupts();
  Com_Isr();
  machine::EnableInterrupts();

  ComDriver.IirAddress = iir;
  EXPECT_EQ(fifo.reads, 1);
  EXPECT_EQ(ComDriver.RxRing.Count, 0);
}

class PacedRingTest : public SerialTest {
 protected:
  PacedRingTest() : SerialTest(/*pacing=*/true) {}
  void SetUp() override {
    ASSERT_EQ(Install(1), 0);
    Com_SetFormat(0, 1);
    Com_SetSpeed(2400);
  }
  static constexpr machine::Micros kCharacter_us = 4167;  // 10 bits at 2400 bit/s
};

TEST_F(PacedRingTest, WriteByteOnAFullRingReturnsOnceOneByteIsSent) {
  // The first byte goes straight into THR; the next 4096 fill the ring.
  const std::vector<std::uint8_t> bytes = Pattern(kRingSize + 2);
  for (std::size_t i = 0; i <= kRingSize; ++i) Com_WriteByte(bytes[i]);
  ASSERT_EQ(ComDriver.TxRing.Count, kRingSize);
  ASSERT_TRUE(machine_.TakeTransmitted(1).empty());
  const machine::Micros start = machine_.Now();

  Com_WriteByte(bytes.back());

  EXPECT_EQ(machine_.TakeTransmitted(1), std::vector<std::uint8_t>{bytes[0]});
  EXPECT_EQ(ComDriver.TxRing.Count, kRingSize);
  // One character is 4166.7 us; the clock reads whole microseconds.
  EXPECT_GE(machine_.Now() - start, kCharacter_us - 1);
  EXPECT_LE(machine_.Now() - start, kCharacter_us) << "as the byte leaves, not a step later";
  const std::uint16_t last = ComDriver.TxRing.Head == 1 ? kRingSize : ComDriver.TxRing.Head - 1;
  EXPECT_EQ(ComDriver.TxRing.Buffer[last - 1], bytes.back());
}

TEST_F(PacedRingTest, BytesArriveAtTheLinePace) {
  Push({1, 2, 3});
  EXPECT_EQ(ComDriver.RxRing.Count, 1);
  machine_.Sleep(kCharacter_us - 1);
  EXPECT_EQ(ComDriver.RxRing.Count, 1);
  machine_.Sleep(1);
  EXPECT_EQ(ComDriver.RxRing.Count, 2);
  machine_.Sleep(10 * kCharacter_us);
  EXPECT_EQ(ComDriver.RxRing.Count, 3);
  EXPECT_EQ(Com_ReadByte(), 1);
  EXPECT_EQ(Com_ReadByte(), 2);
  EXPECT_EQ(Com_ReadByte(), 3);
}

// A program that keeps interrupts disabled for as long as a line floods at
// its pace: the bytes wait in the UART rather than being lost, time still
// passes (no wait hangs on them), and once interrupts are enabled they
// come one an interrupt, in order, at the line's pace from then on, not as
// a burst of the backlog.
TEST_F(PacedRingTest, BytesWaitOutAProgramThatKeepsInterruptsDisabled) {
  const std::vector<std::uint8_t> bytes = Pattern(2000);
  machine::DisableInterrupts();
  Push(bytes);
  const machine::Micros start = machine_.Now();
  machine_.Sleep(3 * 2000 * kCharacter_us);
  EXPECT_EQ(machine_.Now() - start, 3 * 2000 * kCharacter_us);
  EXPECT_EQ(ComDriver.RxRing.Count, 0);

  machine::EnableInterrupts();
  EXPECT_EQ(ComDriver.RxRing.Count, 1) << "the byte in RBR, and only that one";
  std::vector<std::uint8_t> got;
  // The line starts its pace afresh: the byte after the one in RBR is due
  // at once, then one a character.
  for (std::size_t step = 1; step <= 4000 && got.size() < bytes.size(); ++step) {
    machine_.Sleep(kCharacter_us);
    while (!Com_RxEmpty()) got.push_back(Com_ReadByte());
    ASSERT_LE(got.size(), step + 2) << "at the line's pace";
  }
  EXPECT_EQ(got, bytes);
}

// A line that only counts what reaches it (on the machine thread).
struct CountingLine : machine::Line {
  explicit CountingLine(std::shared_ptr<std::atomic<std::size_t>> n) : sent(std::move(n)) {}
  void Start(machine::LineSink&) override {}
  void Send(std::span<const std::uint8_t> bytes) override { *sent += bytes.size(); }
  void Stop() override {}
  std::string Describe() const override { return "counting"; }
  std::shared_ptr<std::atomic<std::size_t>> sent;
};

// With the machine thread and the real clock: once the transmit ring is
// full, each write waits for one character to leave, so keys go out at the
// line's own speed, neither faster nor (as a fixed sleep per check made
// them) at half of it.
TEST(ThreadedRingTest, FullRingDrainsAtTheLinePace) {
  machine::MachineConfig config;
  config.virtual_clock = false;
  machine::Machine pc(config);
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  pc.AttachLine(1, std::make_unique<CountingLine>(sent));
  Com_ResetDriver();
  std::uint16_t error = 0xFFFF;
  Com_Install(1, error);
  ASSERT_EQ(error, 0);
  Com_SetFormat(0, 1);
  constexpr std::uint16_t kFastest = 0xFFFF;  // divisor 1: 115200 bits per second
  Com_SetSpeed(kFastest);

  const std::vector<std::uint8_t> bytes = Pattern(kRingSize);
  const auto first_write = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i <= kRingSize; ++i) Com_WriteByte(bytes[i % kRingSize]);
  const auto start = std::chrono::steady_clock::now();
  for (const std::uint8_t b : bytes) Com_WriteByte(b);  // each waits for room
  const auto end = std::chrono::steady_clock::now();
  Com_Uninstall();
  Com_ResetDriver();

  constexpr auto kCharacter = std::chrono::nanoseconds(86'806);  // 10 bits at 115200
  const auto line_time = kCharacter * static_cast<int>(bytes.size());
  // Counted from the first write: when the last write returns, all but a
  // full ring and THR have left, which takes at least their line time
  // whenever this thread happened to be scheduled. (From the end of the
  // fill, a late return of its last write would make the rest look fast.)
  EXPECT_GE(end - first_write, line_time - kCharacter) << "faster than the line";
  // Only a drain stuck far below the line's pace fails here: how close it
  // comes to the pace on a loaded machine is the benchmarks' business.
  EXPECT_LT(end - start, line_time * 10) << "far below the line's speed";
  EXPECT_GE(sent->load(), bytes.size());
}

}  // namespace
}  // namespace zq5_test

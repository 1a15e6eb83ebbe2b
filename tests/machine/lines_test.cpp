// Lines: opened on first use, closed as a dropped modem line, and fed by
// other threads while the machine thread delivers the interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/machine/machine_fixture.h"

namespace zq5_test {
namespace {

using LinesTest = MachineTest;

TEST_F(LinesTest, OpenerRunsOnceOnFirstTouchOfItsPorts) {
  int opened = 0;
  auto record = std::make_shared<RecordingLine::Record>();
  machine_.SetLineOpener(2, [&](std::string&) {
    ++opened;
    return std::make_unique<RecordingLine>(record);
  });
  (void)In(kCom1 + kIir);
  EXPECT_EQ(opened, 0);
  (void)In(kCom2 + kIer);
  (void)In(kCom2 + kIer);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(record->sink, &machine_.LineInput(2));
  EXPECT_EQ(machine_.LineFailure(2), "");
}

TEST_F(LinesTest, LineThatCannotOpenRemovesTheUart) {
  machine_.SetLineOpener(4, [](std::string& why) {
    why = "/dev/ttyS3: No such file or directory";
    return std::unique_ptr<machine::Line>();
  });
  machine::PortOut(kCom4 + kIer, 0);  // the very first access already misses
  EXPECT_EQ(In(kCom4 + kIer), machine::kOpenBus);
  EXPECT_FALSE(machine_.UartPresent(4));
  EXPECT_EQ(machine_.LineFailure(4), "/dev/ttyS3: No such file or directory");
}

TEST_F(LinesTest, ClosedLineDropsCarrierAndTheMachineStopsTheLine) {
  auto record = std::make_shared<RecordingLine::Record>();
  {
    machine::Machine m;
    m.AttachLine(1, std::make_unique<RecordingLine>(record));
    EXPECT_EQ(machine::PortIn(kCom1 + kMsr) & 0xB0, 0xB0);
    const std::uint64_t events = m.EventCount();
    record->sink->Closed();
    EXPECT_EQ(machine::PortIn(kCom1 + kMsr), 0x0B);  // deltas of CTS, DSR and DCD
    EXPECT_GT(m.EventCount(), events);
    EXPECT_FALSE(record->stopped);
  }
  EXPECT_TRUE(record->stopped);
}

// What the host shows as online or NO CARRIER: the lines, without the
// deltas that only the program's own MSR read clears.
TEST_F(LinesTest, ModemStatusIsTheUartsLinesNow) {
  EXPECT_EQ(machine_.ModemStatus(1), 0xB0);
  machine_.SetModemLines(1, 0x30);
  EXPECT_EQ(machine_.ModemStatus(1), 0x30);
  machine_.LineInput(1).Closed();
  EXPECT_EQ(machine_.ModemStatus(1), 0x00);
  EXPECT_EQ(machine_.ModemStatus(5), 0x00) << "no such port";
}

// A line called again: CTS, DSR and DCD rise with their deltas, as when a
// modem answers the next call.
TEST_F(LinesTest, CarrierBackRaisesTheModemLinesAgain) {
  machine_.LineInput(1).Closed();
  (void)machine::PortIn(kCom1 + kMsr);  // the program reads the drop
  machine_.LineInput(1).CarrierBack();
  EXPECT_EQ(machine_.ModemStatus(1), 0xB0);
  EXPECT_EQ(machine::PortIn(kCom1 + kMsr), 0xBB);
}

std::atomic<int> g_threaded_bytes{0};
void CountingHandler() {
  while ((machine::PortIn(kCom1 + kIir) & 1) == 0) {
    (void)machine::PortIn(kCom1 + kData);
    ++g_threaded_bytes;
  }
  machine::PortOut(machine::pic::kCommandPort, machine::pic::kEndOfInterrupt);
}

// Waits for a condition that another thread brings about, as a busy
// program does: the CPU keeps passing delivery points, where the
// interrupts are taken. The bound only keeps a broken machine from
// hanging the suite.
template <typename Condition>
bool Eventually(Condition done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    machine::Current().RunDue();
    std::this_thread::yield();
  }
  return true;
}

machine::MachineConfig RealClock(bool pacing) {
  machine::MachineConfig config;
  config.virtual_clock = false;
  config.pacing = pacing;
  return config;
}

TEST(ThreadedLinesTest, MachineThreadDeliversBytesFromAnotherThread) {
  g_threaded_bytes = 0;
  machine::Machine m(RealClock(/*pacing=*/false));
  machine::SetVector(kIrq4Vector, CountingHandler);
  machine::PortOut(kCom1 + kIer, kEnableReceived);
  machine::PortOut(kCom1 + kMcr, kOut2);
  machine::PortOut(machine::pic::kMaskPort, 0x00);

  constexpr int kBytes = 200'000;  // several times the line's queue
  std::thread far_end([&m] {
    std::vector<std::uint8_t> chunk(1000, 0x61);
    for (int sent = 0; sent < kBytes; sent += 1000) m.LineInput(1).Received(chunk);
  });
  EXPECT_TRUE(Eventually([] { return g_threaded_bytes.load() == kBytes; }));
  far_end.join();
}

std::atomic<int> g_interrupts{0};
std::atomic<int> g_most_in_one{0};
// Counts the bytes that each interrupt brings.
void OneByteHandler() {
  int bytes = 0;
  while ((machine::PortIn(kCom1 + kIir) & 1) == 0) {
    (void)machine::PortIn(kCom1 + kData);
    ++bytes;
  }
  ++g_interrupts;
  g_threaded_bytes += bytes;
  if (bytes > g_most_in_one) g_most_in_one = bytes;
  machine::PortOut(machine::pic::kCommandPort, machine::pic::kEndOfInterrupt);
}

// The machine thread sleeps while a line is busy and then runs what fell
// due meanwhile; the program must still see each byte in an interrupt of
// its own, at the line's pace: neither a burst nor a slower line. Whether
// the program spins or halts until the next interrupt (as the main loop
// does with nothing to read, which runs the due events itself) must not
// change that.
class BusyLineTest : public ::testing::TestWithParam<bool> {};

TEST_P(BusyLineTest, StillBringsOneByteAnInterruptAtItsPace) {
  const bool halts = GetParam();
  g_threaded_bytes = 0;
  g_interrupts = 0;
  g_most_in_one = 0;
  machine::Machine m(RealClock(/*pacing=*/true));
  machine::SetVector(kIrq4Vector, OneByteHandler);
  machine::PortOut(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 1);  // 115200 bits per second: 86.8 us a character
  machine::PortOut(kCom1 + kLcr, 0x03);
  machine::PortOut(kCom1 + kIer, kEnableReceived);
  machine::PortOut(kCom1 + kMcr, kOut2);
  machine::PortOut(machine::pic::kMaskPort, 0x00);
  constexpr int kBytes = 3000;
  const auto start = std::chrono::steady_clock::now();
  std::thread far_end([&m] {
    // In network-sized pieces, as a line's reader hands them over.
    std::vector<std::uint8_t> chunk(100, 'z');
    for (int sent = 0; sent < kBytes; sent += 100) {
      m.LineInput(1).Received(chunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto all_arrived = [] { return g_threaded_bytes.load() == kBytes; };
  if (halts) {
    const auto give_up = start + std::chrono::seconds(20);
    while (!all_arrived() && std::chrono::steady_clock::now() < give_up) {
      m.WaitForInterrupt(100'000);
    }
    EXPECT_TRUE(all_arrived());
  } else {
    EXPECT_TRUE(Eventually(all_arrived));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  far_end.join();
  EXPECT_EQ(g_most_in_one.load(), 1);
  EXPECT_EQ(g_interrupts.load(), kBytes);
  constexpr auto kCharacter = std::chrono::nanoseconds(86'806);
  EXPECT_GE(elapsed, kCharacter * (kBytes - 1)) << "faster than the line";
  // Only a line stuck far below its pace fails here; how close it comes on
  // a loaded machine is the benchmarks' business.
  EXPECT_LT(elapsed, kCharacter * kBytes * 10) << "far below the line's speed";
}

INSTANTIATE_TEST_SUITE_P(ProgramWaits, BusyLineTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Halting" : "Spinning"; });

// A far end that sends more than the UART takes, from its own thread, as
// a network line does; Stop waits for that thread.
struct FloodingLine : machine::Line {
  explicit FloodingLine(std::atomic<int>& r) : result(r) {}
  void Start(machine::LineSink& sink) override {
    reader = std::thread([this, &sink] {
      std::vector<std::uint8_t> lots(200'000, 0x62);
      result = sink.Received(lots) ? 1 : 0;
    });
  }
  void Send(std::span<const std::uint8_t>) override {}
  void Stop() override {
    if (reader.joinable()) reader.join();
  }
  std::string Describe() const override { return "flood"; }
  std::atomic<int>& result;
  std::thread reader;
};

TEST(ThreadedLinesTest, BlockedSenderIsReleasedWhenTheMachineStops) {
  std::atomic<int> result{-1};
  {
    machine::Machine m(RealClock(/*pacing=*/true));
    // Nobody reads the UART, so the queue fills and the sender waits.
    m.AttachLine(1, std::make_unique<FloodingLine>(result));
  }
  EXPECT_EQ(result, 0);
}

// Hanging up replaces the line on the CPU's thread, which alone makes
// room in the inbox: the old line's sender must not hold that up.
TEST(ThreadedLinesTest, BlockedSenderIsReleasedWhenItsLineIsReplaced) {
  std::atomic<int> result{-1};
  machine::Machine m(RealClock(/*pacing=*/true));
  m.AttachLine(1, std::make_unique<FloodingLine>(result));
  auto record = std::make_shared<RecordingLine::Record>();
  m.AttachLine(1, std::make_unique<RecordingLine>(record));
  EXPECT_EQ(result, 0);
  m.LineInput(1).Received(std::vector<std::uint8_t>{'n'});  // the new line's sink works
}

TEST(ThreadedLinesTest, PacedTransmitReachesTheLineOnTheRealClock) {
  machine::Machine m(RealClock(/*pacing=*/true));
  auto record = std::make_shared<RecordingLine::Record>();
  m.AttachLine(1, std::make_unique<RecordingLine>(record));
  machine::PortOut(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 1);
  machine::PortOut(kCom1 + kLcr, 0x03);
  machine::PortOut(kCom1 + kData, 'k');
  EXPECT_TRUE(Eventually([&] { return (machine::PortIn(kCom1 + kLsr) & 0x20) != 0; }));
  EXPECT_EQ(record->sent, std::vector<std::uint8_t>{'k'});
}

TEST(ThreadedLinesTest, PolledReceiveGetsEveryByteAtTheLinePace) {
  machine::Machine m(RealClock(/*pacing=*/true));
  machine::PortOut(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 1);
  machine::PortOut(kCom1 + kLcr, 0x03);
  m.LineInput(1).Received(std::vector<std::uint8_t>{1, 2, 3});

  // Read as soon as each byte is there, so that the next one is always due
  // later: the machine thread has to wake for it.
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 3; ++i) {
    if (!Eventually([] { return (machine::PortIn(kCom1 + kLsr) & 0x01) != 0; })) break;
    got.push_back(machine::PortIn(kCom1 + kData));
  }
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zq5_test

namespace zq5_test {
namespace {

// HLT with a limit: the wait ends at the interrupt that a byte brings, on
// the virtual clock as with the machine thread, and at the limit otherwise.
TEST_F(LinesTest, WaitForInterruptEndsAtTheFirstInterruptOrTheLimit) {
  Out(kCom1 + kLcr, kDlab | 0x03);
  machine::PortOutWord(kCom1 + kData, 96);  // 1200 bits per second: 8333 us a character
  Out(kCom1 + kLcr, 0x03);
  Arm(kCom1, 4, Com1Handler);
  machine::Micros start = machine_.Now();
  machine_.WaitForInterrupt(1'000'000);
  EXPECT_EQ(machine_.Now() - start, 1'000'000) << "nothing arrives: the whole limit";

  Push({'a', 'b'});  // the first is taken at once, the second a character time later
  Log().entries.clear();
  start = machine_.Now();
  machine_.WaitForInterrupt(1'000'000);
  EXPECT_EQ(Log().entries, std::vector<std::string>{"irq4 if=0"});
  EXPECT_LE(machine_.Now() - start, 8334) << "ends with the byte, not at the limit";
}

// A wait of many slices, each to its own deadline from the start: a CPU
// that wakes late from every slice (the Sleep stands in for a loaded
// computer) still ends the wait one lateness after its nominal length,
// where slices of a fixed length would have added every lateness up.
TEST_F(LinesTest, SlicesToDeadlinesLastTheirSumHoweverLateEachWake) {
  constexpr int kSlices = 100;
  constexpr machine::Micros kSlice = 60, kLate = 30;
  const machine::Micros start = machine_.Now();
  for (int slice = 0; slice < kSlices; ++slice) {
    machine_.WaitForInterruptUntil(start + (slice + 1) * kSlice);
    machine_.Sleep(kLate);
  }
  EXPECT_EQ(machine_.Now() - start, kSlices * kSlice + kLate);

  const machine::Micros now = machine_.Now();
  machine_.WaitForInterruptUntil(now - kSlice);
  EXPECT_EQ(machine_.Now(), now) << "a deadline already past ends the wait at once";
}

TEST(ThreadedLinesTest, WaitForInterruptWakesWhenTheMachineThreadDelivers) {
  g_threaded_bytes = 0;
  machine::Machine m(RealClock(/*pacing=*/false));
  machine::SetVector(kIrq4Vector, CountingHandler);
  machine::PortOut(kCom1 + kIer, kEnableReceived);
  machine::PortOut(kCom1 + kMcr, kOut2);
  machine::PortOut(machine::pic::kMaskPort, 0x00);
  std::thread far_end([&m] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.LineInput(1).Received(std::vector<std::uint8_t>{'x'});
  });
  const machine::Micros start = m.Now();
  m.WaitForInterrupt(20'000'000);
  const machine::Micros waited = m.Now() - start;
  far_end.join();
  EXPECT_EQ(g_threaded_bytes.load(), 1);
  EXPECT_LT(waited, 10'000'000) << "the wait must end with the interrupt, not at its limit";
}

}  // namespace
}  // namespace zq5_test

// A line lent to a program beside the machine: the far end's bytes go to
// the borrower and not the UART, the borrower's output reaches the line in
// order, and what the borrower never passed on comes back to the UART
// ahead of what the far end sends later.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/machine/machine_fixture.h"

namespace zq5_test {
namespace {

constexpr std::uint8_t kDataReady = 0x01;  // LSR
constexpr std::uint8_t kCarrier = 0x80;    // MSR: DCD

struct Borrower : machine::LineBorrower {
  std::size_t Received(std::span<const std::uint8_t> bytes) override {
    got.append(bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::vector<std::uint8_t> TakeUnread() override {
    ++taken;
    return {unread.begin(), unread.end()};
  }
  void Closed() override { closed = true; }
  std::string got, unread;
  int taken = 0;
  bool closed = false;
};

class LendTest : public MachineTest {
 protected:
  LendTest() : MachineTest(TestConfig(false)) {}
  void Push(const std::string& text, int com = 1) {
    MachineTest::Push({text.begin(), text.end()}, com);
  }
  // What the program would read from RBR, polling LSR.
  std::string ReadUart(machine::IoPort base) {
    std::string text;
    while ((In(base + kLsr) & kDataReady) != 0) text += static_cast<char>(In(base + kData));
    return text;
  }
  std::string Transmitted(int com = 1) {
    const std::vector<std::uint8_t> bytes = machine_.TakeTransmitted(com);
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(LendTest, BorrowerTakesTheLineAndGivesBackWhatItNeverPassedOn) {
  Out(kCom1 + kMcr, kOut2);
  Push("AB");  // before the loan: the UART's
  Out(kCom1 + kData, 'u');
  Borrower borrower;
  machine_.LendLine(1, borrower);
  EXPECT_EQ(Transmitted(), "u") << "the UART's output went out before the loan began";
  Push("CD");
  machine_.SendOnLine(1, std::vector<std::uint8_t>{'x', 'y'});
  EXPECT_EQ(borrower.got, "CD");
  EXPECT_EQ(Transmitted(), "xy");
  EXPECT_EQ(ReadUart(kCom1), "AB") << "the UART heard nothing of the loan";

  borrower.unread = "EF";
  machine_.EndLending(1);
  Push("GH");
  EXPECT_EQ(borrower.taken, 1);
  EXPECT_EQ(borrower.got, "CD");
  EXPECT_EQ(ReadUart(kCom1), "EFGH");
  machine_.EndLending(1);
  EXPECT_EQ(borrower.taken, 1) << "a line given back once stays given back";
}

// The modem's own words are not the far end's data: while the line is lent
// they wait, and come after what the borrower never read.
TEST_F(LendTest, WhatTheModemSaysWhileLentComesAfterTheRun) {
  Borrower borrower;
  machine_.LendLine(1, borrower);
  Push("data");
  const std::string no_carrier = "\r\nNO CARRIER\r\n";
  machine_.LineInput(1).ModemSays(
      {reinterpret_cast<const std::uint8_t*>(no_carrier.data()), no_carrier.size()});
  machine_.LineInput(1).Closed();
  EXPECT_EQ(borrower.got, "data");
  borrower.unread = "ta";
  machine_.EndLending(1);
  EXPECT_EQ(ReadUart(kCom1), "ta" + no_carrier);
  machine_.LineInput(1).ModemSays(
      {reinterpret_cast<const std::uint8_t*>(no_carrier.data()), no_carrier.size()});
  EXPECT_EQ(ReadUart(kCom1), no_carrier) << "not lent: straight to the UART";
}

// A lending remembers whether the far end said anything, for the next.
TEST_F(LendTest, LendingRemembersWhetherTheFarEndSpoke) {
  Borrower borrower;
  EXPECT_FALSE(machine_.LastLendingSilent(1)) << "nothing lent yet";
  machine_.LendLine(1, borrower);
  EXPECT_FALSE(machine_.LendingHeard(1));
  machine_.EndLending(1);
  EXPECT_TRUE(machine_.LastLendingSilent(1));
  machine_.LendLine(1, borrower);
  EXPECT_TRUE(machine_.LastLendingSilent(1)) << "still the last one's";
  Push("C");
  EXPECT_TRUE(machine_.LendingHeard(1));
  machine_.EndLending(1);
  EXPECT_FALSE(machine_.LastLendingSilent(1));
  Push("after");
  machine_.LendLine(1, borrower);
  EXPECT_FALSE(machine_.LendingHeard(1)) << "bytes between lendings are the UART's";
  machine_.EndLending(1);
}

TEST_F(LendTest, HangUpWhileLentReachesTheBorrowerAndTheUart) {
  Borrower borrower;
  machine_.LendLine(1, borrower);
  machine_.LineInput(1).Closed();
  EXPECT_TRUE(borrower.closed);
  EXPECT_EQ(In(kCom1 + kMsr) & kCarrier, 0) << "the carrier dropped as well";
  machine_.EndLending(1);
}

TEST_F(LendTest, PortInUseIsTheLowestWithItsInterruptWired) {
  EXPECT_EQ(machine_.ComInUse(), 0);
  Out(kCom3 + kMcr, kOut2);
  EXPECT_EQ(machine_.ComInUse(), 3);
  Out(kCom2 + kMcr, kOut2);
  EXPECT_EQ(machine_.ComInUse(), 2);
  machine_.RemoveUart(2);
  EXPECT_EQ(machine_.ComInUse(), 3) << "a removed UART is nobody's";
}

// A borrower that takes no more than it has room for, from the line's
// thread, while the test watches from its own.
struct RoomyBorrower : machine::LineBorrower {
  std::size_t Received(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex);
    ++asked;
    const std::size_t n = std::min(room, bytes.size());
    got.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    room -= n;
    changed.notify_all();
    return n;
  }
  std::vector<std::uint8_t> TakeUnread() override { return {'u'}; }
  void Give(std::size_t more) {
    std::lock_guard lock(mutex);
    room += more;
  }
  bool WaitToHave(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got == text; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t room = 0;
  int asked = 0;
  std::string got;
};

// The far end's reader is held while the borrower has no room, takes up
// again when it has, and is let go to the UART, in order, when the line is
// given back; a machine that stops lets it go too.
TEST_F(LendTest, BorrowerWithoutRoomHoldsTheLinesReaderBack) {
  RoomyBorrower borrower;
  borrower.room = 4;
  machine_.LendLine(1, borrower);
  std::atomic<bool> pushed{false};
  std::thread far_end([&] {
    Push("0123456789");
    pushed = true;
  });
  ASSERT_TRUE(borrower.WaitToHave("0123"));
  EXPECT_FALSE(pushed) << "the rest waits on the line's thread";
  borrower.Give(3);
  machine_.LentLineHasRoom(1);
  ASSERT_TRUE(borrower.WaitToHave("0123456"));
  EXPECT_FALSE(pushed);
  machine_.EndLending(1);
  far_end.join();
  EXPECT_EQ(ReadUart(kCom1), "u789") << "the unread first, then what waited";
}

// What the machine shows a port's received observer, as the capture keeps it.
struct Observed {
  void Keep(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    text.append(bytes.begin(), bytes.end());
  }
  std::string Text() {
    std::lock_guard lock(mutex);
    return text;
  }
  machine::Machine::ReceivedObserver Observer() {
    return [this](std::span<const std::uint8_t> bytes) { Keep(bytes); };
  }
  std::mutex mutex;
  std::string text;
};

class ObservedLendTest : public LendTest {
 protected:
  ObservedLendTest() { machine_.SetReceivedObserver(1, observed_.Observer()); }
  Observed observed_;
};

// The observer is shown what the UART gets and nothing else: not the
// borrower's bytes, not the modem's words, and what the borrower never read
// as it comes back to the UART, in the UART's order.
TEST_F(ObservedLendTest, ObserverIsShownWhatTheUartGets) {
  const std::string no_carrier = "\r\nNO CARRIER\r\n";
  const std::span<const std::uint8_t> said(reinterpret_cast<const std::uint8_t*>(no_carrier.data()),
                                           no_carrier.size());
  Push("AB");
  machine_.LineInput(1).ModemSays(said);
  Borrower borrower;
  machine_.LendLine(1, borrower);
  Push("CD");
  machine_.LineInput(1).ModemSays(said);
  borrower.unread = "D";
  machine_.EndLending(1);
  Push("EF");
  EXPECT_EQ(ReadUart(kCom1), "AB" + no_carrier + "D" + no_carrier + "EF");
  EXPECT_EQ(observed_.Text(), "ABDEF");
}

// The far end's reader waits with the rest of a chunk the borrower had no
// room for; as the line is given back, the unread bytes and that rest are
// each shown once, in order.
TEST_F(ObservedLendTest, RestOfAChunkGivenBackMeanwhileIsShownOnceInOrder) {
  RoomyBorrower borrower;
  borrower.room = 4;
  machine_.LendLine(1, borrower);
  std::thread far_end([&] { Push("0123456789"); });
  ASSERT_TRUE(borrower.WaitToHave("0123"));
  machine_.EndLending(1);
  far_end.join();
  EXPECT_EQ(ReadUart(kCom1), "u456789");
  EXPECT_EQ(observed_.Text(), "u456789");
}

// The far end streams numbered chunks from its own thread while the CPU
// lends the line and gives it back: whatever the timing, what the UART got
// is exactly what was observed, and the borrower's share is one run of the
// stream between the two.
TEST_F(ObservedLendTest, BytesArrivingAsALendingBeginsAndEndsAreShownOnceInOrder) {
  constexpr int kChunks = 2000;
  std::string stream;
  for (int i = 0; i < kChunks; ++i) stream += std::to_string(10000 + i);
  std::atomic<bool> done{false};
  std::thread far_end([&] {
    for (int i = 0; i < kChunks; ++i) Push(stream.substr(static_cast<std::size_t>(i) * 5, 5));
    done = true;
  });
  std::string uart;
  while (observed_.Text().empty() && !done) uart += ReadUart(kCom1);
  Borrower borrower;
  machine_.LendLine(1, borrower);
  uart += ReadUart(kCom1);
  machine_.EndLending(1);
  far_end.join();
  uart += ReadUart(kCom1);

  EXPECT_EQ(uart, observed_.Text());
  const std::size_t lent_at = stream.find(borrower.got);
  ASSERT_NE(lent_at, std::string::npos);
  EXPECT_EQ(stream.substr(0, lent_at) + stream.substr(lent_at + borrower.got.size()), uart);
}

// A line whose far end sends one byte on a thread of its own once asked,
// and whose Stop waits for that thread, as a real line's does.
struct OneByteLine : machine::Line {
  explicit OneByteLine(std::atomic<int>& result) : delivered(result) {}
  void Start(machine::LineSink& line_sink) override { sink = &line_sink; }
  void SendOne() {
    thread = std::thread([this] { delivered = sink->Received(std::vector<std::uint8_t>{'x'}); });
  }
  void Send(std::span<const std::uint8_t>) override {}
  void Stop() override {
    if (thread.joinable()) thread.join();
  }
  std::string Describe() const override { return "one byte"; }
  std::atomic<int>& delivered;
  machine::LineSink* sink = nullptr;
  std::thread thread;
};

TEST(LendStopTest, MachineThatStopsLetsTheWaitingReaderGo) {
  RoomyBorrower borrower;
  std::atomic<int> delivered{-1};
  {
    machine::Machine m(TestConfig(false));
    auto line = std::make_unique<OneByteLine>(delivered);
    OneByteLine& far_end = *line;
    m.AttachLine(1, std::move(line));
    m.LendLine(1, borrower);
    far_end.SendOne();
    std::unique_lock lock(borrower.mutex);
    ASSERT_TRUE(borrower.changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return borrower.asked > 0; }));
  }
  EXPECT_EQ(delivered, 0)
      << "a stopping machine takes nothing more, and the line's stop is not held up";
}

TEST(LendPacedTest, TransmitterIsIdleOnceTheDriverHasNothingMore) {
  machine::Machine m(TestConfig(true));
  EXPECT_TRUE(m.TransmitIdle(1));
  machine::PortOut(kCom1 + kIer, kEnableThrEmpty);
  EXPECT_FALSE(m.TransmitIdle(1)) << "the driver still waits to send";
  machine::PortOut(kCom1 + kIer, 0);
  machine::PortOut(kCom1 + kData, 'z');
  EXPECT_FALSE(m.TransmitIdle(1)) << "a byte still in THR";
  m.Sleep(10'000);
  EXPECT_TRUE(m.TransmitIdle(1));
}

}  // namespace
}  // namespace zq5_test

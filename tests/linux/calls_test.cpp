// Hanging up and calling again on a machine with a virtual clock: the old
// line is stopped and let go, the program's UART hears NO CARRIER and sees
// its carrier go, and a new call is a new line, set as the UART is, with
// the carrier back.
#include "platform/linux/controls/calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr machine::IoPort kCom1 = 0x3F8;
constexpr machine::IoPort kLcr = kCom1 + 3, kLsr = kCom1 + 5;
constexpr std::uint8_t kDivisorLatch = 0x80, kEightBits = 0x03, kDataReady = 0x01;
constexpr std::uint16_t kDivisor2400 = 48;

// A line that notes what happens to it.
struct Lives {
  int opened = 0, stopped = 0, gone = 0;
  std::vector<machine::LineSettings> settings;
};

class NotedLine : public machine::Line {
 public:
  explicit NotedLine(Lives& lives) : lives_(lives) { ++lives_.opened; }
  ~NotedLine() override { ++lives_.gone; }
  void Start(machine::LineSink&) override {}
  void Send(std::span<const std::uint8_t>) override {}
  void Configure(const machine::LineSettings& settings) override {
    lives_.settings.push_back(settings);
  }
  void Stop() override { ++lives_.stopped; }
  std::string Describe() const override { return "noted"; }

 private:
  Lives& lives_;
};

class CallsTest : public testing::Test {
 protected:
  CallsTest()
      : calls_(
            pc_, ports_,
            [this](int com, std::string& why) {
              opens_.push_back(com);
              if (!answer_) why = "Connection refused";
              return answer_ ? std::make_unique<NotedLine>(lives_) : nullptr;
            },
            [this](int, const std::string& why) { failures_.push_back(why); }) {
    pc_.SetLineOpener(
        1, ports_.Watch(1, [this](std::string&) { return std::make_unique<NotedLine>(lives_); }));
    machine::PortOut(kLcr, kDivisorLatch | kEightBits);  // the program opens COM1
    machine::PortOutWord(kCom1, kDivisor2400);
    machine::PortOut(kLcr, kEightBits);
  }
  bool Carrier() const { return (pc_.ModemStatus(1) & machine::modem::kDcd) != 0; }
  // What the UART has received, each byte at its time.
  std::string Received() {
    std::string text;
    for (int quiet = 0; quiet < 100; ++quiet) {
      while ((machine::PortIn(kLsr) & kDataReady) != 0) {
        text += static_cast<char>(machine::PortIn(kCom1));
        quiet = 0;
      }
      pc_.Sleep(1000);
    }
    return text;
  }

  machine::Machine pc_;
  linux_side::PortWatch ports_;
  Lives lives_;
  bool answer_ = true;
  std::vector<int> opens_;
  std::vector<std::string> failures_;
  linux_side::Calls calls_;
};

TEST_F(CallsTest, HangUpLetsTheLineGoAndSaysNoCarrierOnce) {
  ASSERT_TRUE(Carrier());
  calls_.HangUp();
  EXPECT_EQ(lives_.stopped, 1);
  EXPECT_EQ(lives_.gone, 1);
  EXPECT_FALSE(Carrier());
  EXPECT_TRUE(calls_.hung_up());
  calls_.HangUp();  // nothing more to hang up
  EXPECT_EQ(Received(), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(ports_.Status(pc_).wired_to, "noted") << "the port still says what it was";
}

TEST_F(CallsTest, FarEndThatLeftFirstIsHungUpWithoutAWord) {
  pc_.LineInput(1).Closed();  // its line said what it had to
  calls_.HangUp();
  EXPECT_EQ(lives_.gone, 1);
  EXPECT_EQ(Received(), "");
}

TEST_F(CallsTest, CallAgainOpensANewLineSetAsTheUartIs) {
  const std::size_t configured = lives_.settings.size();
  calls_.CallAgain();  // online: hangs up first
  EXPECT_EQ(opens_, std::vector<int>{1});
  EXPECT_EQ(lives_.opened, 2);
  EXPECT_EQ(lives_.gone, 1);
  ASSERT_EQ(lives_.settings.size(), configured + 1) << "the new line is told the settings";
  EXPECT_EQ(lives_.settings.back().baud, 2400u);
  EXPECT_TRUE(Carrier());
  EXPECT_FALSE(calls_.hung_up());
  EXPECT_EQ(Received(), "\r\nNO CARRIER\r\n");
}

TEST_F(CallsTest, CallThatFailsSaysNoCarrierAndWhy) {
  calls_.HangUp();
  answer_ = false;
  calls_.CallAgain();
  EXPECT_FALSE(Carrier());
  EXPECT_EQ(failures_, std::vector<std::string>{"Connection refused"});
  EXPECT_EQ(Received(), "\r\nNO CARRIER\r\n\r\nNO CARRIER\r\n");
  answer_ = true;
  calls_.CallAgain();  // still hung up: straight to the new call
  EXPECT_TRUE(Carrier());
  EXPECT_EQ(lives_.opened, 2);
}

TEST(Calls, NothingToDoBeforeTheProgramOpensAPort) {
  machine::Machine pc;
  linux_side::PortWatch ports;
  int opened = 0;
  linux_side::Calls calls(pc, ports, [&](int, std::string&) {
    ++opened;
    return std::unique_ptr<machine::Line>();
  });
  calls.HangUp();
  calls.CallAgain();
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(calls.hung_up());
}

}  // namespace

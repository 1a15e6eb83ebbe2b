// A port's stages, and which of them sees which of the board's bytes: the
// capture (shown what the UART gets, as the machine shows it), the ZMODEM
// start watch (and the rz it hands over to), the receiver watch and the
// UART, for a plain stream, a library transfer, a ZMODEM download and a
// cancelled one.
#include "platform/linux/lines/port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hand_fed_line.h"
#include "tests/support/scratch_dir.h"

namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The machine's side: the UART, or while the line is lent the program it
// is lent to (as the machine routes what the line delivers), with what the
// UART gets shown to the capture, as the machine's received observer is.
class MachineSide : public machine::LineSink {
 public:
  explicit MachineSide(linux_side::ReceiveTap& capture) : capture_(capture) {}
  bool Received(std::span<const std::uint8_t> bytes) override {
    if (lent) {
      borrowed.append(bytes.begin(), bytes.end());
    } else {
      ToUart(bytes);
    }
    return true;
  }
  void ToUart(std::span<const std::uint8_t> bytes) {
    capture_.Received(bytes);
    uart.append(bytes.begin(), bytes.end());
  }
  void Closed() override {}
  bool lent = false;
  std::string uart, borrowed;

 private:
  linux_side::ReceiveTap& capture_;
};

// rz, as the start watch hands it the held bytes.
class Rz : public machine::LineBorrower {
 public:
  explicit Rz(std::string& into) : into_(into) {}
  std::size_t Received(std::span<const std::uint8_t> bytes) override {
    into_.append(bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::vector<std::uint8_t> TakeUnread() override { return {}; }

 private:
  std::string& into_;
};

// What a step does: the board sends, or the line is lent, or given back
// with what the program never read, or the start watch's held bytes are
// handed to rz.
enum class Step { kBoard, kLend, kReturn, kHandOver };
struct Action {
  Step step;
  std::string bytes;
};

struct Seen {
  std::string capture, uart, lent;
  bool start_detected = false;
  bool receiver_asked = false;
};

// The stages of one port, wired as the program wires them, played through.
Seen Play(const std::vector<Action>& actions) {
  zq5_test::ScratchDir dir;
  auto start_watch = std::make_shared<linux_side::ZmodemWatch>();
  auto capture = std::make_shared<linux_side::ReceiveTap>();
  auto receivers = std::make_shared<linux_side::ZmodemReceiverWatch>();
  std::string why;
  EXPECT_TRUE(capture->Open(dir.Path("capture.ans"), why)) << why;
  linux_side::Port port({}, nullptr, nullptr, {start_watch, capture, receivers});
  auto scripted = std::make_unique<zq5_test::HandFedLine>();
  zq5_test::HandFedLine& far_end = *scripted;
  const auto line = linux_side::StageLine(std::move(scripted), port.stages());
  MachineSide machine_side(*capture);
  line->Start(machine_side);
  Seen seen;
  Rz rz(machine_side.borrowed);
  for (const Action& action : actions) {
    switch (action.step) {
      case Step::kBoard:
        far_end.sink_->Received(Bytes(action.bytes));
        seen.start_detected = seen.start_detected || start_watch->Detected();
        break;
      case Step::kLend:
        port.Lend();
        machine_side.lent = true;
        break;
      case Step::kHandOver:
        start_watch->HandOver(rz);
        break;
      case Step::kReturn:
        // As the machine gives the line back: the stages hear it first,
        // then the unread bytes go to the UART ahead of anything later.
        port.Return();
        machine_side.lent = false;
        machine_side.ToUart(Bytes(action.bytes));
        break;
    }
  }
  seen.receiver_asked = receivers->TakeAsked();
  capture->Close();
  seen.capture = ReadFile(dir.Path("capture.ans"));
  seen.uart = machine_side.uart;
  seen.lent = machine_side.borrowed;
  return seen;
}

const std::string kZrqinit =
    "rz\r**\x18"
    "B00000000000000\r\x8a\x11";
const std::string kZrinit =
    "**\x18"
    "B0100000023be50\r\x8a\x11";
const std::string kXmodemBlock = "\x01\x01\xfe" + std::string(128, '\x1a') + "\x12\x34";
const std::string kZmodemData =
    "*\x18"
    "C\x0a\x01\x02\x03\x04payload\x18h\x01\x02";
const std::string kZfin =
    "**\x18"
    "B0800000000022d\r\x8a"
    "OO";
const std::string kCanRun = std::string(10, '\x18') + std::string(10, '\b');

struct StageCase {
  const char* name;
  std::vector<Action> actions;
  Seen expected;
};

class StageTable : public testing::TestWithParam<StageCase> {};

TEST_P(StageTable, EachStageSeesItsBytes) {
  const StageCase& row = GetParam();
  const Seen seen = Play(row.actions);
  EXPECT_EQ(seen.capture, row.expected.capture);
  EXPECT_EQ(seen.uart, row.expected.uart);
  EXPECT_EQ(seen.lent, row.expected.lent);
  EXPECT_EQ(seen.start_detected, row.expected.start_detected);
  EXPECT_EQ(seen.receiver_asked, row.expected.receiver_asked);
}

INSTANTIATE_TEST_SUITE_P(
    Port, StageTable,
    testing::Values(StageCase{"PlainStream",
                              {{Step::kBoard, "\x1b[1;33mWelcome\r\n"}, {Step::kBoard, "Menu> "}},
                              {"\x1b[1;33mWelcome\r\nMenu> ", "\x1b[1;33mWelcome\r\nMenu> ", "",
                               false, false}},
                    // From the PC's reply to the run's end, the blocks are the
                    // program's; what it never read is the board's again.
                    StageCase{"LibraryTransfer",
                              {{Step::kBoard, "Updating\r\n"},
                               {Step::kLend, ""},
                               {Step::kBoard, kXmodemBlock + "\x04"},
                               {Step::kReturn, "Thanks\r\n"},
                               {Step::kBoard, "Menu> "}},
                              {"Updating\r\nThanks\r\nMenu> ", "Updating\r\nThanks\r\nMenu> ",
                               kXmodemBlock + "\x04", false, false}},
                    // The start header and all after it are rz's: none of it is
                    // captured nor reaches the UART; the board's prompt after its end,
                    // which rz read, is given back and captured.
                    StageCase{"ZmodemDownload",
                              {{Step::kBoard, "Sending\r\n" + kZrqinit},
                               {Step::kLend, ""},
                               {Step::kHandOver, ""},
                               {Step::kBoard, kZmodemData + kZfin},
                               {Step::kReturn, "\r\nMenu> "}},
                              {"Sending\r\n\r\nMenu> ", "Sending\r\n\r\nMenu> ",
                               kZrqinit + kZmodemData + kZfin, true, false}},
                    StageCase{"CancelledDownload",
                              {{Step::kBoard, kZrqinit},
                               {Step::kLend, ""},
                               {Step::kHandOver, ""},
                               {Step::kBoard, kZmodemData + kCanRun},
                               {Step::kReturn, "Cancelled.\r\nMenu> "},
                               {Step::kBoard, "x"}},
                              {"Cancelled.\r\nMenu> x", "Cancelled.\r\nMenu> x",
                               kZrqinit + kZmodemData + kCanRun, true, false}},
                    // A board's rz shows its ZRINIT on the screen, and the watch
                    // offers the upload; what it asks while the upload runs, and an
                    // ask not taken by then, are forgotten as the line comes back.
                    StageCase{"BoardsReceiverDuringAnUpload",
                              {{Step::kBoard, kZrinit},
                               {Step::kLend, ""},
                               {Step::kBoard, kZrinit},
                               {Step::kReturn, ""}},
                              {kZrinit, kZrinit, kZrinit, false, false}},
                    StageCase{"BoardsReceiverAsksOnce",
                              {{Step::kBoard, kZrinit}},
                              {kZrinit, kZrinit, "", false, true}}),
    [](const testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

// A lent program with room for a few bytes only, given back as the file
// transfer gives its line back: the port hears of it inside TakeUnread.
class ShortOfRoom : public machine::LineBorrower {
 public:
  ShortOfRoom(linux_side::Port& port, std::size_t room) : port_(port), room_(room) {}
  std::size_t Received(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(room_, bytes.size());
    got_.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    room_ -= n;
    changed_.notify_all();
    return n;
  }
  std::vector<std::uint8_t> TakeUnread() override {
    port_.Return();
    return {'u'};
  }
  bool WaitToHave(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return got_ == text; });
  }

 private:
  linux_side::Port& port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t room_;
  std::string got_;
};

// The line's reader waits with the rest of a chunk the lent program had no
// room for; the line is given back meanwhile, and that rest goes to the
// UART: it is captured, after what the program never read.
TEST(PortCapture, RestOfAChunkGivenBackMeanwhileIsCaptured) {
  zq5_test::ScratchDir dir;
  auto capture = std::make_shared<linux_side::ReceiveTap>();
  std::string why;
  ASSERT_TRUE(capture->Open(dir.Path("capture.ans"), why)) << why;
  linux_side::Port port({}, nullptr, nullptr,
                        {std::make_shared<linux_side::ZmodemWatch>(), capture,
                         std::make_shared<linux_side::ZmodemReceiverWatch>()});
  machine::MachineConfig config;
  config.pacing = false;
  machine::Machine pc(config);
  pc.SetReceivedObserver(1, linux_side::ReceiveTap::Observer(capture));
  auto scripted = std::make_unique<zq5_test::HandFedLine>();
  zq5_test::HandFedLine& far_end = *scripted;
  pc.AttachLine(1, linux_side::StageLine(std::move(scripted), port.stages()));

  ShortOfRoom program(port, 4);
  port.Lend();
  pc.LendLine(1, program);
  std::thread reader([&] { far_end.sink_->Received(Bytes("0123456789")); });
  const bool lent_its_room = program.WaitToHave("0123");
  pc.EndLending(1);
  reader.join();
  ASSERT_TRUE(lent_its_room);
  EXPECT_EQ(ReadFile(dir.Path("capture.ans")), "u456789");
}

}  // namespace

// A far end whose close takes as long as the test likes (a telnet line
// draining its last bytes, a command that will not end), and whose own
// thread goes on delivering as it closes.
class SlowToClose : public machine::Line {
 public:
  explicit SlowToClose(std::shared_future<void> may_close) : may_close_(std::move(may_close)) {}
  ~SlowToClose() override { destroyed.set_value(); }
  void Start(machine::LineSink& sink) override { sink_ = &sink; }
  void Send(std::span<const std::uint8_t>) override {}
  void Stop() override {
    if (sink_ != nullptr) sink_->Received(Bytes("late"));
    may_close_.wait();
    if (sink_ != nullptr) sink_->Received(Bytes("later"));
  }
  std::string Describe() const override { return "slow"; }
  std::promise<void> destroyed;

 private:
  std::shared_future<void> may_close_;
  machine::LineSink* sink_ = nullptr;
};

// Letting a line go returns at once; it closes on the closer's thread, and
// nothing it delivers from then on reaches the machine.
TEST(LetGoLine, AStopReturnsAtOnceAndTheLineClosesAside) {
  std::promise<void> may_close;
  auto slow = std::make_unique<SlowToClose>(may_close.get_future().share());
  std::future<void> destroyed = slow->destroyed.get_future();
  const auto closer = std::make_shared<linux_side::LineCloser>();
  auto line = linux_side::LetGoLine(std::move(slow), closer);
  linux_side::ReceiveTap capture;  // closed: it only counts
  MachineSide machine(capture);
  line->Start(machine);
  line->Stop();  // would not return before may_close if it waited
  EXPECT_EQ(line->SendRoom(), machine::Line::kNoBound) << "a line let go holds nothing back";
  may_close.set_value();
  closer->WaitClosed();
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(machine.uart, "");
  line.reset();  // the wrapper's end after its line's (and sink's): nothing left to stop
}

// The poll hook's keyboard side on a machine with a virtual clock: what the
// user types (here through a pipe) reaches the BIOS keyboard buffer whole,
// and the end of the keys is a hang-up only after the keys before it.
#include "platform/linux/session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos.h"
#include "tests/support/reset.h"

namespace {

class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    keys_.Reset(ends[0]);
    typing_.Reset(ends[1]);
    ASSERT_TRUE(wake_.Open());
    session_.emplace(pc_, keys_.get(), nullptr, wake_);
    zq5_test::ResetProgram();
  }
  void TearDown() override { zq5_test::ResetProgram(); }

  void Type(const std::string& bytes) {
    ASSERT_EQ(::write(typing_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  std::vector<machine::KeyWord> TakeBuffer() {
    std::vector<machine::KeyWord> keys;
    while (auto key = pc_.keyboard().Pop()) keys.push_back(*key);
    return keys;
  }

  // The session looks at the keys at most every millisecond, and takes a
  // lone Escape for a key once no more bytes came for a while: polls until
  // done says so.
  template <typename Done>
  void PollUntil(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) session_->Poll(false);
    EXPECT_TRUE(done());
  }
  void PollUntilTheMenuCloses() {
    PollUntil([&] { return !session_->OverlayOpen(); });
  }

  machine::Machine pc_;
  posix::UniqueFd keys_, typing_;
  posix::WakeEvent wake_;
  std::optional<linux_side::Session> session_;
};

TEST_F(SessionTest, TypedKeysEnterTheBufferWithScanCodes) {
  Type("a\x1b[A\r");
  session_->Poll(false);
  EXPECT_EQ(TakeBuffer(), (std::vector<machine::KeyWord>{{'a', 0x1E}, {0, 0x48}, {13, 0x1C}}));
}

TEST_F(SessionTest, PasteLongerThanTheBufferIsKeptForLaterPolls) {
  const std::string paste = "the quick brown fox jumps";  // 25 keys, the buffer holds 15
  Type(paste);
  std::string got;
  for (int poll = 0; poll < 4; ++poll) {
    session_->Poll(false);
    for (const auto& key : TakeBuffer()) got += static_cast<char>(key.code);
  }
  EXPECT_EQ(got, paste);
}

TEST_F(SessionTest, CommandKeyOpensTheMenuWhichTakesTheKeysUntilItCloses) {
  session_->UseCommandKey(0x1D);
  int hung_up = 0;
  session_->menu().Add('h', "Hang up", [&] { ++hung_up; });
  // Before the menu, in it (the command again: sent), after it; then the
  // menu with a command; then the menu left open.
  Type(
      "a\x1d"
      "x\x1d"
      "b\x1dh"
      "c\x1dq");
  session_->Poll(false);
  EXPECT_TRUE(session_->OverlayOpen());
  EXPECT_EQ(hung_up, 1);
  EXPECT_TRUE(TakeBuffer().empty()) << "the program gets no keys while the menu is open";
  Type("\x1b");
  session_->Poll(false);
  EXPECT_TRUE(session_->OverlayOpen()) << "a lone Escape waits to be told from a key's sequence";
  PollUntilTheMenuCloses();
  Type("d");
  PollUntil([&] { return pc_.keyboard().Count() == 5; });
  EXPECT_EQ(TakeBuffer(), (std::vector<machine::KeyWord>{
                              {'a', 0x1E}, {0x1D, 0x1B}, {'b', 0x30}, {'c', 0x2E}, {'d', 0x20}}))
      << "the keys in their order, the menu's own and Escape never";
}

TEST_F(SessionTest, KeysTypedBeforeTheMenuWaitWhileItIsOpen) {
  session_->UseCommandKey(0x1D);
  const std::string paste(20, 'x');  // more than the buffer's 15 keys
  Type(paste + "\x1d");
  session_->Poll(false);
  EXPECT_TRUE(session_->OverlayOpen());
  EXPECT_TRUE(TakeBuffer().empty()) << "the paste waits for the menu";
  Type("\x1b[");  // Escape and then a key: the menu closes at the Escape
  PollUntil([&] { return pc_.keyboard().Count() == 15; });
  EXPECT_EQ(TakeBuffer().size(), 15u);
  PollUntil([&] { return pc_.keyboard().Count() == 6; });
  EXPECT_EQ(TakeBuffer().back(), (machine::KeyWord{'[', 0x1A})) << "the rest, then '['";
}

// Keys held back by the menu are no reason to stay awake: the program
// rests until the next key.
TEST_F(SessionTest, KeysHeldByTheMenuLetTheProgramRest) {
  session_->UseCommandKey(0x1D);
  Type("xy\x1d");
  session_->Poll(false);
  ASSERT_TRUE(session_->OverlayOpen());
  constexpr auto kTypedAfter = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  std::thread typist([&] {
    std::this_thread::sleep_for(kTypedAfter);
    Type("z");
  });
  session_->Poll(true);
  const auto rested = std::chrono::steady_clock::now() - start;
  typist.join();
  EXPECT_GE(rested, kTypedAfter);
}

TEST_F(SessionTest, WithoutACommandKeyItIsAnOrdinaryKey) {
  Type("\x1d");
  session_->Poll(false);
  EXPECT_FALSE(session_->OverlayOpen());
  EXPECT_EQ(TakeBuffer(), (std::vector<machine::KeyWord>{{0x1D, 0x1B}}));
}

TEST_F(SessionTest, EndOfKeysIsAHangUpAfterTheKeysBeforeItAndAQuietLine) {
  Type("q\x1b");
  typing_.Reset();  // the end of standard input
  session_->Poll(false);
  EXPECT_FALSE(dos::BreakPending()) << "the keys come first";
  EXPECT_EQ(TakeBuffer(), (std::vector<machine::KeyWord>{{'q', 0x10}, {27, 0x01}}));
  const auto taken = std::chrono::steady_clock::now();
  session_->Poll(false);
  EXPECT_FALSE(dos::BreakPending()) << "the board may still answer the last key";
  // A board that answers keeps the line open; a wait that rests the quiet
  // time out hangs up.
  pc_.NoteEvent();
  session_->Poll(false);
  const auto answered = std::chrono::steady_clock::now();
  const auto limit = taken + 10 * linux_side::Session::kQuietBeforeHangUp;
  while (!dos::BreakPending() && std::chrono::steady_clock::now() < limit) session_->Poll(true);
  ASSERT_TRUE(dos::BreakPending());
  EXPECT_GE(std::chrono::steady_clock::now() - answered, linux_side::Session::kQuietBeforeHangUp);
}

// A pause polls without waiting while bytes land in the ring; the key check
// after it must see that something happened since the last key check and not
// rest, or the bytes wait for the next key press.
TEST_F(SessionTest, KeyCheckAfterAPauseDoesNotRestOnWhatArrivedDuringIt) {
  pc_.NoteEvent();
  session_->Poll(true);  // the main loop's key check: the mark is set
  pc_.NoteEvent();       // a byte arrives while the program pauses for a bell
  session_->Poll(false);
  auto check = std::async(std::launch::async, [this] { session_->Poll(true); });
  const bool rested = check.wait_for(std::chrono::seconds(2)) == std::future_status::timeout;
  if (rested) Type("x");  // free the wait so the test can end
  check.get();
  EXPECT_FALSE(rested);
}

}  // namespace

namespace {

// A file transfer's run: Ctrl-X five times in a row cancels it, and those
// keys are the transfer's; another key between them starts the count
// again. The library transfer's run takes Ctrl-X as an ordinary key.
TEST_F(SessionTest, CtrlXFiveTimesCancelsOnlyAFileTransfer) {
  int ended[2];
  ASSERT_EQ(::pipe(ended), 0);
  posix::UniqueFd ended_read(ended[0]), ended_write(ended[1]);
  ASSERT_EQ(::write(ended_write.get(), "x", 1), 1);  // the program ends after the keys
  auto code_of = [](const machine::KeyWord& key) { return key.code; };
  Type(
      "\x18\x18\x18\x18"
      "a\x18");
  EXPECT_EQ(session_->WhileProgramRuns(ended_read.get(), true), dos::RunWatch::kEnded);
  session_->Poll(false);
  std::vector<machine::KeyWord> kept = TakeBuffer();
  ASSERT_EQ(kept.size(), 1u) << "the Ctrl-X are the transfer's";
  EXPECT_EQ(code_of(kept[0]), 'a');

  Type("\x18\x18\x18\x18\x18");
  EXPECT_EQ(session_->WhileProgramRuns(ended_read.get(), true), dos::RunWatch::kStop);

  Type("\x18\x18\x18\x18\x18");
  EXPECT_EQ(session_->WhileProgramRuns(ended_read.get(), false), dos::RunWatch::kEnded);
  EXPECT_EQ(TakeBuffer().size(), 5u);
}

TEST_F(SessionTest, APollPointActionRunsOnceItIsDue) {
  std::atomic<bool> due{false};
  int runs = 0;
  session_->RunAtPollPoint(&due, [&] {
    due = false;
    ++runs;
  });
  session_->Poll(false);
  EXPECT_EQ(runs, 0);
  due = true;
  session_->Poll(false);
  session_->Poll(false);
  EXPECT_EQ(runs, 1);
}

}  // namespace

namespace {

// A script's keys: typed as a terminal sends them, in the keys mode, with
// an Escape for the board rather than the program's quit; the end of the
// caller's keys is then no hang-up; and the keys it puts in the BIOS
// buffer at a poll are taken before the program would rest.
TEST_F(SessionTest, AScriptsKeysGoToThePcAndItsEscapeToTheBoard) {
  session_->UseKeysMode(linux_side::KeysMode::Ansi);
  session_->TypeKeys("a\x1b[A\x1b");
  session_->Poll(false);
  EXPECT_EQ(TakeBuffer(),
            (std::vector<machine::KeyWord>{{'a', 0x1E}, {27, 0}, {'[', 0}, {'A', 0}, {27, 0}}));
  session_->QuitAsTypedEscape();
  session_->Poll(false);
  EXPECT_EQ(TakeBuffer(), (std::vector<machine::KeyWord>{{27, 0x01}}));
}

TEST_F(SessionTest, WithAScriptTheEndOfTheKeysIsNoHangUp) {
  int steps = 0;
  session_->RunScript([&](linux_side::Session::Clock::time_point) {
    ++steps;
    return std::nullopt;
  });
  typing_.Reset();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 2 * linux_side::Session::kQuietBeforeHangUp)
    session_->Poll(false);
  EXPECT_FALSE(dos::BreakPending());
  EXPECT_GT(steps, 0);
}

TEST_F(SessionTest, KeysAScriptTypesAtAPollAreTakenBeforeAnyRest) {
  bool typed = false;
  session_->RunScript([&](linux_side::Session::Clock::time_point) {
    if (!std::exchange(typed, true)) session_->TypeKeys("x");
    return std::nullopt;
  });
  auto poll = std::async(std::launch::async, [this] { session_->Poll(true); });
  const bool rested = poll.wait_for(std::chrono::seconds(2)) == std::future_status::timeout;
  if (rested) Type("y");  // free the wait so the test can end
  poll.get();
  EXPECT_FALSE(rested);
  EXPECT_EQ(TakeBuffer().front(), (machine::KeyWord{'x', 0x2D}));
}

// A script's wait bounds the session's rest: the poll that may wait
// returns once the script's moment has come, not at the next key (which a
// helper types only if the poll is still resting long after).
TEST_F(SessionTest, AScriptsDueMomentEndsTheRest) {
  constexpr auto kWait = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  const auto due = start + kWait;
  session_->RunScript([&](linux_side::Session::Clock::time_point) {
    return std::optional<linux_side::Session::Clock::time_point>(due);
  });
  std::promise<void> done;
  std::atomic<bool> rescued{false};
  std::thread helper([&, finished = done.get_future()] {
    if (finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
    rescued = true;
    Type("y");
  });
  while (std::chrono::steady_clock::now() < due && !rescued) session_->Poll(true);
  done.set_value();
  helper.join();
  EXPECT_FALSE(rescued);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
}

}  // namespace

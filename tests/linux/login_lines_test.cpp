// The decisions of the lines that log in: what an SSH line does with a
// host's key, and how an RLogin line reads its host's bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/lines/lines.h"
#include "platform/linux/lines/rlogin_codec.h"
#include "platform/linux/lines/ssh_host_key.h"
#include "platform/linux/lines/ssh_keep_alive.h"

namespace {

using linux_side::HostKeyAnswer;
using linux_side::HostKeyStep;
using linux_side::KnownKey;

// One case of the decision. The table fixes the precedence: accept_new settles an unknown key
// before can_ask is looked at, so with both true the step is Remember and not Ask. It has no say
// over a changed or unreadable entry, which is refused even with both flags true.
struct HostKeyRow {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* name;
  KnownKey known;
  bool accept_new;
  bool can_ask;
  HostKeyStep step;
};

class HostKeyTable : public testing::TestWithParam<HostKeyRow> {};

TEST_P(HostKeyTable, ChoosesTheStep) {
  const HostKeyRow& row = GetParam();
  EXPECT_EQ(linux_side::JudgeHostKey(row.known, row.accept_new, row.can_ask), row.step);
}

// clang-format off
const HostKeyRow kHostKeyRows[] = {
    {"KnownGoesOn", KnownKey::Same, false, false, HostKeyStep::Go},
    {"UnknownIsAsked", KnownKey::Unknown, false, true, HostKeyStep::Ask},
    {"UnknownWithNobodyToAskIsRefused", KnownKey::Unknown, false, false, HostKeyStep::RefuseUnknown},
    {"UnknownIsAddedWhenTold", KnownKey::Unknown, true, false, HostKeyStep::Remember},
    {"UnknownIsAddedWhenToldEvenWithAUser", KnownKey::Unknown, true, true, HostKeyStep::Remember},
    {"ChangedIsRefused", KnownKey::Changed, false, true, HostKeyStep::RefuseChanged},
    {"ChangedIsRefusedWhateverTheOption", KnownKey::Changed, true, true, HostKeyStep::RefuseChanged},
    {"UnreadableFileIsRefused", KnownKey::Unreadable, true, true, HostKeyStep::RefuseUnreadable},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ssh, HostKeyTable, testing::ValuesIn(kHostKeyRows),
                         [](const auto& info) { return info.param.name; });

// A timeline of a line's keep-alive: at each second, whether the host was
// heard, and the step the line takes then.
struct AliveRow {
  const char* name;
  int interval_s;
  // Asks that may go unanswered before the drop. With an interval of 10 and a count of 2, a silent
  // host is asked at 10 and 20 and dropped at 30.
  int count;
  // Seconds are counted from the start of the line, not from the entry before, and must rise.
  std::vector<std::pair<int, bool>> seconds_heard;
  // One step for each entry of seconds_heard, in the same order; a missing or extra step fails the
  // comparison too.
  std::vector<linux_side::AliveStep> steps;
};

class KeepAliveTable : public testing::TestWithParam<AliveRow> {};

TEST_P(KeepAliveTable, AsksThenDrops) {
  const AliveRow& row = GetParam();
  // Time is handed in and never read from a real clock, so a row spanning 100000 seconds runs at
  // once.
  const auto start = linux_side::KeepAlive::Clock::time_point{};
  linux_side::KeepAlive alive(row.interval_s, row.count, start);
  std::vector<linux_side::AliveStep> steps;
  for (const auto& [second, heard] : row.seconds_heard) {
    const auto now = start + std::chrono::seconds(second);
    // Word from the host is recorded before the step is chosen, as it moves the next ask. Heard at
    // 21 with an interval of 10, the ask due at 30 moves to 31, so 30 gives Wait and the full
    // count starts again.
    if (heard) alive.Heard(now);
    steps.push_back(alive.Next(now));
  }
  EXPECT_EQ(steps, row.steps);
}

using Step = linux_side::AliveStep;
// clang-format off
const AliveRow kAliveRows[] = {
    {"SilentHostIsAskedEachIntervalThenDropped", 10, 2,
     {{9, false}, {10, false}, {15, false}, {20, false}, {29, false}, {30, false}},
     {Step::Wait, Step::Ask, Step::Wait, Step::Ask, Step::Wait, Step::Drop}},
    {"AnAnswerStartsTheCountAgain", 10, 2,
     {{10, false}, {20, false}, {21, true}, {30, false}, {31, false}, {41, false}, {51, false}},
     {Step::Ask, Step::Ask, Step::Wait, Step::Wait, Step::Ask, Step::Ask, Step::Drop}},
    {"AHostThatTalksIsNeverAsked", 10, 1,
     {{8, true}, {16, true}, {24, true}, {32, true}},
     {Step::Wait, Step::Wait, Step::Wait, Step::Wait}},
    {"ADropStaysADrop", 1, 1,
     {{1, false}, {2, false}, {3, false}},
     {Step::Ask, Step::Drop, Step::Drop}},
    {"ALateLookAsksOnceNotForEachIntervalMissed", 10, 3,
     {{35, false}, {36, false}},
     {Step::Ask, Step::Wait}},
    {"IntervalZeroNeverAsks", 0, 1,
     {{0, false}, {100, false}, {100000, false}},
     {Step::Wait, Step::Wait, Step::Wait}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ssh, KeepAliveTable, testing::ValuesIn(kAliveRows),
                         [](const auto& info) { return info.param.name; });

// The pump sleeps until the next step is due, never past it, and for ever
// when it never asks: an idle line costs no wake-ups, a silent host is
// still asked.
TEST(KeepAliveWait, EndsWhenTheNextStepIsDue) {
  using namespace std::chrono_literals;
  const auto start = linux_side::KeepAlive::Clock::time_point{};
  linux_side::KeepAlive alive(10, 2, start);
  EXPECT_EQ(alive.WaitMs(start), 10000);
  // 500 microseconds are left. Rounded down, the wait would be 0 and the pump would wake again and
  // again before any step was due.
  EXPECT_EQ(alive.WaitMs(start + 9999500us), 1);  // rounded up, not down to 0
  EXPECT_EQ(alive.WaitMs(start + 10s), 0);
  // Long overdue is still 0, not a negative number, because -1 means to wait for ever.
  EXPECT_EQ(alive.WaitMs(start + 60s), 0);
  // Hearing the host at 60 puts the next ask at 70, which leaves 5000 ms at 65.
  alive.Heard(start + 60s);
  EXPECT_EQ(alive.WaitMs(start + 65s), 5000);
  EXPECT_EQ(linux_side::KeepAlive(0, 1, start).WaitMs(start), -1);
}

TEST(SshHostKey, AnswersAndNames) {
  // Case, a leading space and a trailing carriage return don't matter, but the whole word must
  // match. A lone "y" or an empty line is Unclear, so neither counts as consent.
  const std::pair<const char*, HostKeyAnswer> answers[] = {
      {"yes", HostKeyAnswer::Yes},        {" YES\r", HostKeyAnswer::Yes},
      {"once", HostKeyAnswer::Once},      {"No", HostKeyAnswer::No},
      {"y", HostKeyAnswer::Unclear},      {"", HostKeyAnswer::Unclear},
      {"yes no", HostKeyAnswer::Unclear},
  };
  for (const auto& [text, answer] : answers)
    EXPECT_EQ(linux_side::ReadHostKeyAnswer(text), answer) << '"' << text << '"';
  // The default port leaves the name bare; another port is written in brackets form, so two
  // servers on one host keep separate keys.
  EXPECT_EQ(linux_side::KnownHostsName("bbs.example.org", 22), "bbs.example.org");
  EXPECT_EQ(linux_side::KnownHostsName("127.0.0.1", 2222), "[127.0.0.1]:2222");
}

// A line's thread asks; the session takes the question and answers it,
// cancels it, or the line withdraws it.
class Questions : public testing::Test {
 protected:
  void SetUp() override { questions_.Serve(nullptr); }
  std::future<std::optional<std::string>> AskOnAThread(bool secret = false) {
    // Ask blocks until the question is settled, so it needs a thread of its own. A deferred call
    // would not start before get(), and Taken() would wait for ever.
    return std::async(std::launch::async, [this, secret] {
      return questions_.Ask({"heading", "label: ", secret, nullptr, {}}, cancelled_);
    });
  }
  // The question once the line's thread has asked it.
  linux_side::LineQuestions::Question Taken() {
    // The other thread may not have asked yet, so this retries until a question appears. There is
    // no time limit: call it only after AskOnAThread, and once for each question.
    for (;;) {
      if (auto question = questions_.Take()) return *question;
      std::this_thread::yield();
    }
  }
  linux_side::LineQuestions questions_;
  // Atomic because the test sets it while Ask is running on another thread.
  std::atomic<bool> cancelled_{false};
};

TEST_F(Questions, AnsweredCancelledWithdrawnAndUnserved) {
  auto answered = AskOnAThread(true);
  EXPECT_TRUE(Taken().secret);
  EXPECT_FALSE(questions_.Take()) << "taken once";
  questions_.Answer("sesame");
  EXPECT_EQ(answered.get(), std::optional<std::string>("sesame"));

  // A cancelled question gives nullopt, which the caller can tell from an empty answer.
  auto cancelled = AskOnAThread();
  Taken();
  questions_.Cancel();
  EXPECT_EQ(cancelled.get(), std::nullopt);

  auto withdrawn = AskOnAThread();
  Taken();
  // The flag goes up before the wake-up, so that the woken Ask finds it set.
  cancelled_ = true;
  questions_.WakeAll();
  EXPECT_EQ(withdrawn.get(), std::nullopt);
  questions_.Answer("too late");  // the prompt answered after the line gave up
  // Lowered again, or the next question would count as withdrawn as well.
  cancelled_ = false;
  auto next = AskOnAThread();
  Taken();
  questions_.Answer("fresh");
  EXPECT_EQ(next.get(), std::optional<std::string>("fresh")) << "no answer left over";

  questions_.Close();
  // No Taken() here: Ask returns by itself, and waiting for a question would hang the test.
  EXPECT_EQ(AskOnAThread().get(), std::nullopt) << "nobody asked once closed";
}

using Bytes = std::vector<std::uint8_t>;

// Copies by length, so zero bytes inside the string are kept.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Rlogin, StartIsFourStringsEachEndingInAZeroByte) {
  // The length is spelled out because a plain literal would end at its first zero byte. The first
  // string is empty, so the count is 1 + 3 + 6 + 11 = 21.
  EXPECT_EQ(linux_side::RloginStart("me", "guest", "ANSI", 38400),
            ToBytes(std::string("\0me\0guest\0ANSI/38400\0", 21)));
}

// A host's bytes in chunks; a chunk of its own marked is the urgent one.
struct RloginRow {
  const char* name;
  // Literals such as "\x80" "b" are split because a hex escape would otherwise swallow the b as
  // another digit.
  std::vector<std::pair<std::string, bool>> chunks;  // bytes, urgent mark before them
  std::string data;
  Bytes answer;
  // The state after the last chunk. It starts true; a marked 0x10 turns it off and a marked 0x20
  // turns it on again.
  bool local_flow;
};

class RloginTable : public testing::TestWithParam<RloginRow> {};

TEST_P(RloginTable, TakesTheControlBytesOutOfTheData) {
  linux_side::RloginDecoder decoder(80, 25);
  Bytes data, answer;
  for (const auto& [bytes, marked] : GetParam().chunks) {
    // The mark must come before the bytes it applies to. It covers just the first byte of the
    // chunk: in "\x20" "x" the x is still data, and an unmarked 0x80 is data too.
    if (marked) decoder.MarkNext();
    Bytes chunk_data;
    decoder.Receive(ToBytes(bytes), chunk_data, answer);
    data.insert(data.end(), chunk_data.begin(), chunk_data.end());
  }
  EXPECT_EQ(std::string(data.begin(), data.end()), GetParam().data);
  EXPECT_EQ(answer, GetParam().answer);
  EXPECT_EQ(decoder.LocalFlowControl(), GetParam().local_flow);
}

// Two 0xFF bytes and "ss", then four 16-bit numbers, high byte first: 25 rows, 80 columns, and a
// width and height in pixels left at zero. Rows come before columns, the reverse of the decoder's
// arguments. The marked byte 0x90 is 0x80 and 0x10 together, so it brings this answer and also
// turns local flow control off.
const Bytes kWindow80x25 = {0xFF, 0xFF, 's', 's', 0, 25, 0, 80, 0, 0, 0, 0};

// clang-format off
const RloginRow kRloginRows[] = {
    {"ZeroByteAnswerIsNotData", {{std::string("\0hello", 6), false}}, "hello", {}, true},
    {"RefusalTextIsShown", {{"\1Permission denied.", false}}, "\1Permission denied.", {}, true},
    {"WindowSizeIsAnswered", {{std::string("\0a", 2), false}, {"\x80" "b", true}}, "ab", kWindow80x25, true},
    {"UnmarkedHighByteIsData", {{std::string("\0\x80", 2), false}}, "\x80", {}, true},
    {"RawThenLocalFlow", {{std::string("\0", 1), false}, {"\x10", true}}, "", {}, false},
    {"LocalFlowBack", {{std::string("\0", 1), false}, {"\x10", true}, {"\x20" "x", true}}, "x", {}, true},
    {"FlushIsNotData", {{std::string("\0", 1), false}, {"\x02" "new", true}}, "new", {}, true},
    {"BitsTogether", {{std::string("\0", 1), false}, {"\x90", true}}, "", kWindow80x25, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Lines, RloginTable, testing::ValuesIn(kRloginRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace

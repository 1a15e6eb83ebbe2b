// A line that connects on a thread of its own: there at once and silent,
// what the UART sends kept for the far end, the carrier back once the call
// goes through, NO CARRIER when it fails, and a stop that waits for no
// connect.
#include "platform/linux/lines/connecting_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/lines/fd_line.h"

namespace {

using linux_side::ConnectingLine;

// What one test's threads share, and a wait for a condition on it.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::string sent, received;
  bool started = false, carrier_back = false, closed = false, destroyed = false;
  std::string failed_why;
  machine::LineSettings settings;

  template <typename Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return condition(*this); });
  }
  template <typename Change>
  void Note(Change change) {
    std::lock_guard guard(lock);
    change(*this);
    changed.notify_all();
  }
};

// Held by every thread that notes something: the connect thread may end
// after the test has.
using SharedSeen = std::shared_ptr<Seen>;

class FarLine : public machine::Line {
 public:
  explicit FarLine(SharedSeen seen) : seen_(std::move(seen)) {}
  ~FarLine() override {
    seen_->Note([](Seen& s) { s.destroyed = true; });
  }
  void Start(machine::LineSink&) override {
    seen_->Note([](Seen& s) { s.started = true; });
  }
  void Send(std::span<const std::uint8_t> bytes) override {
    seen_->Note([&](Seen& s) { s.sent.append(bytes.begin(), bytes.end()); });
  }
  void Configure(const machine::LineSettings& settings) override {
    seen_->Note([&](Seen& s) { s.settings = settings; });
  }
  void Stop() override {}
  std::string Describe() const override { return "telnet:board:23"; }

 private:
  SharedSeen seen_;
};

class Sink : public machine::LineSink {
 public:
  explicit Sink(Seen& seen) : seen_(seen) {}
  bool Received(std::span<const std::uint8_t> bytes) override {
    seen_.Note([&](Seen& s) { s.received.append(bytes.begin(), bytes.end()); });
    return true;
  }
  void Closed() override {
    seen_.Note([](Seen& s) { s.closed = true; });
  }
  void CarrierBack() override {
    seen_.Note([](Seen& s) { s.carrier_back = true; });
  }

 private:
  Seen& seen_;
};

constexpr std::chrono::milliseconds kNoWait{0};
// Longer than any test: the connect ends when the test lets it.
constexpr std::chrono::milliseconds kNoLimit{std::chrono::hours(1)};

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A connect that goes through, or fails, once the test lets it.
struct HeldConnect {
  std::promise<bool> go;
  std::shared_future<bool> went = go.get_future().share();
  ConnectingLine::Open Open(const SharedSeen& seen) {
    return [went = went, seen](std::string& why) -> std::unique_ptr<machine::Line> {
      if (went.get()) return std::make_unique<FarLine>(seen);
      why = "Connection timed out";
      return nullptr;
    };
  }
};

TEST(ConnectingLine, IsThereAtOnceAndTheFarEndsLineTakesOver) {
  const auto shared = std::make_shared<Seen>();
  Seen& seen = *shared;
  Sink sink(seen);
  HeldConnect connect;
  std::string why;
  const auto made = linux_side::ConnectAside(connect.Open(shared), "telnet:old:23", nullptr,
                                             kNoWait, kNoLimit, why);
  machine::Line& line = *made;
  EXPECT_TRUE(linux_side::ConnectsLater(line));
  line.Start(sink);
  machine::LineSettings settings;
  settings.baud = 2400;
  line.Configure(settings);
  line.Send(Bytes("ATZ"));
  EXPECT_EQ(line.Describe(), "telnet:old:23");
  EXPECT_EQ(line.SendRoom(), linux_side::kSendQueueLimit - 3);
  connect.go.set_value(true);
  ASSERT_TRUE(seen.WaitFor([](const Seen& s) { return s.carrier_back; }));
  line.Send(Bytes(" then more"));
  EXPECT_EQ(line.Describe(), "telnet:board:23");
  std::lock_guard guard(seen.lock);
  EXPECT_TRUE(seen.started);
  EXPECT_EQ(seen.settings.baud, 2400u);
  EXPECT_EQ(seen.sent, "ATZ then more");  // the early bytes first, in order
}

TEST(ConnectingLine, ACallThatFailsSaysNoCarrierAndWhy) {
  const auto shared = std::make_shared<Seen>();
  Seen& seen = *shared;
  Sink sink(seen);
  HeldConnect connect;
  std::string why;
  const auto line = linux_side::ConnectAside(
      connect.Open(shared), "tcp:old:23",
      [shared](const std::string& reason) {
        shared->Note([&](Seen& s) { s.failed_why = reason; });
      },
      kNoWait, kNoLimit, why);
  line->Start(sink);
  connect.go.set_value(false);
  ASSERT_TRUE(seen.WaitFor([](const Seen& s) { return !s.failed_why.empty(); }));
  std::lock_guard guard(seen.lock);
  EXPECT_EQ(seen.failed_why, "Connection timed out");
  EXPECT_EQ(seen.received, "\r\nNO CARRIER\r\n");
  EXPECT_TRUE(seen.closed);
  EXPECT_FALSE(seen.carrier_back);
}

// A connect that hangs (a name server or a board that never answers)
// fails at its limit, not before; the line it makes after is closed unused.
TEST(ConnectingLine, AConnectPastItsLimitFailsAndWhatComesLaterIsClosed) {
  constexpr std::chrono::milliseconds kLimit{200};
  const auto shared = std::make_shared<Seen>();
  Seen& seen = *shared;
  Sink sink(seen);
  HeldConnect connect;
  std::string why;
  const auto began = std::chrono::steady_clock::now();
  const auto line = linux_side::ConnectAside(
      connect.Open(shared), "telnet:old:23",
      [shared](const std::string& reason) {
        shared->Note([&](Seen& s) { s.failed_why = reason; });
      },
      kNoWait, kLimit, why);
  line->Start(sink);
  ASSERT_TRUE(seen.WaitFor([](const Seen& s) { return !s.failed_why.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, kLimit);
  connect.go.set_value(true);
  ASSERT_TRUE(seen.WaitFor([](const Seen& s) { return s.destroyed; }));
  std::lock_guard guard(seen.lock);
  EXPECT_EQ(seen.failed_why.rfind("no answer within", 0), 0u) << seen.failed_why;
  EXPECT_EQ(seen.received, "\r\nNO CARRIER\r\n");
  EXPECT_TRUE(seen.closed);
  EXPECT_FALSE(seen.started);
  EXPECT_FALSE(seen.carrier_back);
}

// The program's thread never waits for the network: a stop in the middle
// of a connect returns, and the line made after it is closed unused.
TEST(ConnectingLine, AStopDuringTheConnectWaitsForNothing) {
  const auto shared = std::make_shared<Seen>();
  Seen& seen = *shared;
  Sink sink(seen);
  HeldConnect connect;
  {
    std::string why;
    const auto line = linux_side::ConnectAside(connect.Open(shared), "telnet:old:23", nullptr,
                                               kNoWait, kNoLimit, why);
    line->Start(sink);
    line->Stop();
  }
  connect.go.set_value(true);
  ASSERT_TRUE(seen.WaitFor([](const Seen& s) { return s.destroyed; }));
  std::lock_guard guard(seen.lock);
  EXPECT_FALSE(seen.started);
  EXPECT_FALSE(seen.carrier_back);
  EXPECT_TRUE(seen.received.empty());
}

// A connect that ends while the open waits for it is as an open on the
// spot: the far end's line itself, or nothing and why.
TEST(ConnectingLine, AConnectThatEndsWithinTheWaitIsAnOpenOnTheSpot) {
  const auto shared = std::make_shared<Seen>();
  for (const bool goes_through : {true, false}) {
    SCOPED_TRACE(goes_through);
    HeldConnect connect;
    connect.go.set_value(goes_through);
    std::string why;
    const auto line = linux_side::ConnectAside(connect.Open(shared), "tcp:board:23", nullptr,
                                               std::chrono::seconds(20), kNoLimit, why);
    EXPECT_EQ(line != nullptr, goes_through);
    if (line) {
      EXPECT_FALSE(linux_side::ConnectsLater(*line));
      EXPECT_EQ(line->Describe(), "telnet:board:23");
    } else {
      EXPECT_EQ(why, "Connection timed out");
    }
  }
}

}  // namespace

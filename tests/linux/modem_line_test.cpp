// The modem line against real loopback sockets, on the real clock: dialling
// a telnet board with IAC doubled both ways, a refused port, a board that
// hangs up, the directory's names, and a call answered on --listen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/lines/lines.h"
#include "platform/linux/lines/telnet_codec.h"
#include "platform/posix/fd.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
// An upper bound on each wait, not a delay: the waits return as soon as their condition holds, so
// the full ten seconds pass only when the awaited thing does not happen.
constexpr auto kTimeout = 10s;

// What the modem gives the computer, and its status lines.
class Sink : public machine::LineSink {
 public:
  bool Received(std::span<const std::uint8_t> bytes) override {
    std::unique_lock guard(lock_);
    text_.append(bytes.begin(), bytes.end());
    holding_data_ = holding_;
    released_.wait(guard, [this] { return !holding_; });
    holding_data_ = false;
    return true;
  }
  // While on, data is taken and then held, as by a machine whose inbox is full.
  void Hold(bool on) {
    {
      std::lock_guard guard(lock_);
      holding_ = on;
    }
    released_.notify_all();
  }
  bool holding_data() const {
    std::lock_guard guard(lock_);
    return holding_data_;
  }
  void Closed() override {
    std::lock_guard guard(lock_);
    ++closed_;
  }
  void ModemLines(std::uint8_t lines) override {
    std::lock_guard guard(lock_);
    lines_ = lines;
  }
  std::string text() const {
    std::lock_guard guard(lock_);
    return text_;
  }
  std::uint8_t lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  int closed() const {
    std::lock_guard guard(lock_);
    return closed_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable released_;
  bool holding_ = false, holding_data_ = false;
  std::string text_;
  std::uint8_t lines_ = 0;
  int closed_ = 0;
};

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < give_up) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// A listening loopback socket on a port of the kernel's choosing.
posix::UniqueFd ListenOnLoopback(int& port) {
  posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return {};
  port = ntohs(address.sin_port);
  return fd;
}

// All that arrives on fd until it has want in it (or the time runs out).
std::string ReadUntil(int fd, const std::string& want, std::string& got) {
  const auto give_up = std::chrono::steady_clock::now() + kTimeout;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    // Polling in slices of 50 ms keeps the deadline in force when nothing arrives; a bare read
    // could block past it.
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    char buffer[512];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    got.append(buffer, static_cast<std::size_t>(count));
  }
  return got;
}

void Write(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

struct ModemLineTest : testing::Test {
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
    std::filesystem::create_directories(scratch.path() / "zq5term");
  }
  void Open(linux_side::LineConfig config = {}) {
    config.kind = linux_side::LineKind::Modem;
    std::string why;
    line = linux_side::OpenLine(config, why);
    ASSERT_TRUE(line) << why;
    // The sink is attached before Configure, and the 2400 baud set below is what the tests later
    // expect to see in CONNECT 2400.
    line->Start(sink);
    machine::LineSettings settings;
    settings.baud = 2400;
    line->Configure(settings);
  }
  void Type(std::string_view text) {
    line->Send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  bool Said(const std::string& text) {
    // Looks through everything said since Start, so a repeated word such as OK matches at once; a
    // test that needs a later one includes the text around it.
    return WaitFor([&] { return sink.text().find(text) != std::string::npos; });
  }
  void TearDown() override {
    if (line) line->Stop();
    ::unsetenv("XDG_CONFIG_HOME");
  }

  zq5_test::ScratchDir scratch{"zq5-modem"};
  Sink sink;
  // Declared after sink, so it is destroyed first and the sink it was started with outlives it.
  std::unique_ptr<machine::Line> line;
};

TEST_F(ModemLineTest, DialsATelnetBoardWithIacDoubledBothWays) {
  int port = 0;
  const posix::UniqueFd board = ListenOnLoopback(port);
  ASSERT_TRUE(board.valid());
  std::ofstream(scratch.Path("zq5term/phonebook"))
      << "# test\nboard = telnet://127.0.0.1:" << port << "\n";
  Open();
  EXPECT_EQ(sink.lines() & machine::modem::kDcd, 0) << "no carrier in command mode";
  Type("ATDT board\r");
  const posix::UniqueFd call(::accept4(board.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(call.valid());
  // Connected, but the far end has not answered yet: an answering modem
  // says nothing until it answers, so neither does this one.
  std::string negotiation;
  ReadUntil(call.get(), "\xff\xfb\x18", negotiation);  // our WILL TTYPE: the call is up
  EXPECT_EQ(sink.text().find("CONNECT"), std::string::npos) << sink.text();
  EXPECT_NE(sink.text().find("ATDT board"), std::string::npos);
  Write(call.get(), "\r\n");
  ASSERT_TRUE(Said("CONNECT 2400\r\n\r\n")) << "then what it said: " << sink.text();
  EXPECT_TRUE(WaitFor([&] { return (sink.lines() & machine::modem::kDcd) != 0; }));

  Type(
      "A\xff"
      "B");
  std::string got;
  EXPECT_NE(ReadUntil(call.get(),
                      "A\xff\xff"
                      "B",
                      got)
                .find("A\xff\xff"
                      "B"),
            std::string::npos);
  Write(call.get(),
        "X\xff\xff"
        "Y");
  EXPECT_TRUE(
      Said("X\xff"
           "Y"))
      << "one 0xFF reaches the computer";

  // The board hangs up.
  ::shutdown(call.get(), SHUT_RDWR);
  EXPECT_TRUE(Said("\r\nNO CARRIER\r\n"));
  EXPECT_TRUE(WaitFor([&] { return (sink.lines() & machine::modem::kDcd) == 0; }));
  EXPECT_EQ(sink.lines() & machine::modem::kDsr, machine::modem::kDsr);
  EXPECT_EQ(sink.closed(), 1);
}

TEST_F(ModemLineTest, ARefusedPortIsBusyAndAnUnknownNumberHasNoDialtone) {
  int port = 0;
  { const posix::UniqueFd closed_again = ListenOnLoopback(port); }
  Open();
  // The listener was closed at the end of its block, so the port is known but nobody accepts there
  // and the kernel refuses the connection.
  Type("ATDT 127.0.0.1:" + std::to_string(port) + "\r");
  EXPECT_TRUE(Said("\r\nBUSY\r\n")) << sink.text();
  Type("ATDT 5551234\r");
  EXPECT_TRUE(Said("\r\nNO DIALTONE\r\n")) << sink.text();
  Type("ATDT no-such-host.invalid\r");
  EXPECT_TRUE(WaitFor([&] {
    const std::string text = sink.text();
    // find and rfind differ only when the text is there twice, so the first NO DIALTONE, from
    // 5551234, does not satisfy this wait. The .invalid domain is reserved and never resolves.
    return text.find("NO DIALTONE") != text.rfind("NO DIALTONE");
  })) << sink.text();
}

TEST_F(ModemLineTest, EscapesAfterTheGuardTimeAndGoesBackOnline) {
  int port = 0;
  const posix::UniqueFd board = ListenOnLoopback(port);
  Open();
  // S12 counts fiftieths of a second, so 10 makes the guard time 200 ms.
  Type("ATE0S12=10\rATDT tcp://127.0.0.1:" + std::to_string(port) + "\r");
  const posix::UniqueFd call(::accept4(board.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(Said("CONNECT 2400"));
  std::this_thread::sleep_for(250ms);  // the guard time before: 200 ms of silence
  const auto typed = std::chrono::steady_clock::now();
  Type("+++");
  ASSERT_TRUE(Said("CONNECT 2400\r\n\r\nOK\r\n")) << sink.text();
  EXPECT_GE(std::chrono::steady_clock::now() - typed, 200ms) << "not before the guard time after";
  Type("ATO\r");
  EXPECT_TRUE(Said("OK\r\n\r\nCONNECT 2400\r\n"));
  Type("hi");
  std::string got;
  // Finding +++hi unbroken shows that the pluses went to the board as data, while the ATO typed in
  // between did not.
  EXPECT_NE(ReadUntil(call.get(), "+++hi", got).find("+++hi"), std::string::npos) << got;
}

// A board that floods a computer whose inbox is full: the computer's keys
// still reach the board, and +++ and ATH still hang up.
TEST_F(ModemLineTest, TheComputersBytesNeverWaitForTheBoardsData) {
  int port = 0;
  const posix::UniqueFd board = ListenOnLoopback(port);
  Open();
  Type("ATE0S12=10\rATDT tcp://127.0.0.1:" + std::to_string(port) + "\r");
  const posix::UniqueFd call(::accept4(board.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(call.valid());
  ASSERT_TRUE(Said("CONNECT 2400"));
  sink.Hold(true);
  std::atomic<bool> held_back{false}, stop{false};
  std::thread flood([&] {
    const std::string chunk(4096, 'x');
    while (!stop) {
      const ssize_t sent =
          ::send(call.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EAGAIN) {
        held_back = true;
        pollfd room{call.get(), POLLOUT, 0};
        ::poll(&room, 1, 20);
      } else if (sent < 0) {
        return;
      }
    }
  });
  // The modem has stopped reading the board: its queue for the computer is full.
  EXPECT_TRUE(WaitFor([&] { return held_back.load() && sink.holding_data(); }));
  Type("keys");
  std::string got;
  EXPECT_NE(ReadUntil(call.get(), "keys", got).find("keys"), std::string::npos)
      << "the keys wait behind the board's data";
  // The guard times of +++ are silences of the computer: they must pass.
  std::this_thread::sleep_for(250ms);
  Type("+++");
  std::this_thread::sleep_for(250ms);
  Type("ATH\r");
  EXPECT_TRUE(WaitFor([&] {
    char byte = 0;
    pollfd ready{call.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && ::recv(call.get(), &byte, 1, MSG_DONTWAIT) == 0;
  })) << "ATH did not hang up";
  stop = true;
  flood.join();
  sink.Hold(false);
}

// A lent program hands the line what it has room for: 1 MiB towards a
// board that reads slowly through a small socket buffer arrives whole and
// in order, on a raw call and on a telnet call where each 0xFF goes out
// doubled.
TEST_F(ModemLineTest, WhatFitsInTheRoomReachesASlowBoardWhole) {
  constexpr std::size_t kTotal = 1024 * 1024;
  constexpr std::size_t kChunk = 4096;
  constexpr int kSmallBuffer = 4096;
  constexpr std::size_t kLetters = 26;
  struct Row {
    const char* scheme;
    std::uint8_t filler;  // 0xFF doubles on telnet, the worst case for the room
  };
  for (const Row& row : {Row{"tcp://", 'z'}, Row{"telnet://", 0xFF}}) {
    SCOPED_TRACE(row.scheme);
    int port = 0;
    const posix::UniqueFd board = ListenOnLoopback(port);
    ::setsockopt(board.get(), SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    Open();
    Type("ATE0\rATDT " + std::string(row.scheme) + "127.0.0.1:" + std::to_string(port) + "\r");
    const posix::UniqueFd call(::accept4(board.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(call.valid());
    // A dialled telnet call is answered once the board first speaks.
    constexpr std::string_view kWelcome = "WELCOME\r\n";
    ASSERT_EQ(::send(call.get(), kWelcome.data(), kWelcome.size(), 0),
              static_cast<ssize_t>(kWelcome.size()));
    ASSERT_TRUE(Said("CONNECT 2400"));
    ASSERT_TRUE(WaitFor([&] { return line->SendRoom() != machine::Line::kNoBound; }))
        << "no room is kept in data mode";

    std::vector<std::uint8_t> sent(kTotal, row.filler);
    // A running count marks the order; a CR would go out as CR NUL on telnet.
    for (std::size_t i = 0; i < sent.size(); i += 7)
      sent[i] = static_cast<std::uint8_t>('a' + (i / 7) % kLetters);
    std::thread program([&] {
      std::size_t done = 0;
      while (done < sent.size()) {
        const std::size_t room = std::min(line->SendRoom(), kChunk);
        if (room == 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const std::size_t count = std::min(room, sent.size() - done);
        line->Send(std::span<const std::uint8_t>(sent).subspan(done, count));
        done += count;
      }
    });
    std::vector<std::uint8_t> got;
    linux_side::TelnetCodec decoder([](std::span<const std::uint8_t>) {});
    const bool telnet = std::string_view(row.scheme) == "telnet://";
    const auto give_up = std::chrono::steady_clock::now() + 6 * kTimeout;
    while (got.size() < kTotal && std::chrono::steady_clock::now() < give_up) {
      pollfd wait{call.get(), POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      std::uint8_t buffer[kSmallBuffer];
      const ssize_t count = ::read(call.get(), buffer, sizeof buffer);
      if (count <= 0) break;
      const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(count));
      if (telnet) {
        decoder.Receive(bytes, got);
      } else {
        got.insert(got.end(), bytes.begin(), bytes.end());
      }
      std::this_thread::sleep_for(1ms);  // the board's pace, not a wait
    }
    program.join();
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes arrived changed or out of order";
    line->Stop();
    line.reset();
  }
}

TEST(ModemLineDefault, APortWithNoDeviceIsTheModemAndOneNamedIsNot) {
  linux_side::LineConfig config;
  config.kind = linux_side::LineKind::Device;
  config.path = "/nonexistent/ttyS0";
  config.by_default = true;
  config.modem_if_absent = true;
  std::string why;
  const auto line = linux_side::OpenLine(config, why);
  ASSERT_TRUE(line) << why;
  EXPECT_EQ(line->Describe(), "modem");
  config.modem_if_absent = false;  // COM2 to COM4, or a device the user named
  EXPECT_FALSE(linux_side::OpenLine(config, why));
  EXPECT_EQ(why, "No such file or directory");
}

TEST_F(ModemLineTest, TheProgramDroppingDtrHangsUp) {
  int port = 0;
  const posix::UniqueFd board = ListenOnLoopback(port);
  Open();
  machine::LineSettings settings;
  settings.baud = 2400;
  // DTR is raised first so that the later Configure makes it fall; the fall is what hangs up.
  settings.dtr = true;
  line->Configure(settings);
  Type("ATDT tcp://127.0.0.1:" + std::to_string(port) + "\r");
  const posix::UniqueFd call(::accept4(board.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(Said("CONNECT 2400"));
  settings.dtr = false;
  line->Configure(settings);
  EXPECT_TRUE(Said("\r\nNO CARRIER\r\n"));
  std::string got;
  // The wanted text never comes, so this reads until the connection ends and got holds all that
  // the board received.
  ReadUntil(call.get(), "never sent", got);
  EXPECT_EQ(got, "") << "the board saw the call end and nothing else";
  EXPECT_TRUE(WaitFor([&] { return (sink.lines() & machine::modem::kDcd) == 0; }));
}

TEST_F(ModemLineTest, AnswersACallOnTheListeningPort) {
  int port = 0;
  { const posix::UniqueFd taken_and_freed = ListenOnLoopback(port); }
  linux_side::LineConfig config;
  // The option takes a port number, so a free one is found by binding and releasing it just
  // before.
  config.listen = std::to_string(port);
  Open(config);
  EXPECT_EQ(line->Describe(), "modem, answering on 127.0.0.1:" + std::to_string(port));
  posix::UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds while the modem is only ringing, because the kernel completes the connection without
  // waiting for ATA.
  ASSERT_EQ(::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(Said("\r\nRING\r\n"));
  EXPECT_TRUE(WaitFor([&] { return (sink.lines() & machine::modem::kRi) != 0; }));
  Type("ATA\r");
  ASSERT_TRUE(Said("CONNECT 2400"));
  Write(caller.get(), "hello");
  EXPECT_TRUE(Said("hello"));
  // A second caller finds the line busy.
  posix::UniqueFd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(second.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string got;
  // The busy signal is text sent down the second caller's own connection.
  EXPECT_NE(ReadUntil(second.get(), "BUSY", got).find("BUSY"), std::string::npos);
}

}  // namespace

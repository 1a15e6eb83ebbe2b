// Each kind of line against a real peer on this machine: a pty pair for a
// serial device, a telnet server and a TCP echo written here, a command,
// and a new pseudo-terminal.
#include "platform/linux/lines/lines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/lines/device_lock.h"
#include "platform/linux/lines/telnet_codec.h"
#include "platform/linux/lines/tty_settings.h"
#include "platform/posix/fd.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

// Generous: these wait for real I/O, never for a measured time.
constexpr auto kPeerTimeout = 10s;

std::span<const std::uint8_t> AsSpan(const Bytes& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a line delivers, for the test to wait on.
class RecordingSink : public machine::LineSink {
 public:
  bool Received(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(lock_);
    ++received_calls_;
    data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    changed_.notify_all();
    return true;
  }
  void Closed() override {
    std::lock_guard lock(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  void CarrierBack() override {
    std::lock_guard lock(lock_);
    closed_ = false;
    ++calls_back_;
    changed_.notify_all();
  }
  // Whether the far end came back calls times in all (or the wait ran out).
  bool WaitForCallsBack(int calls) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, kPeerTimeout, [&] { return calls_back_ >= calls; });
  }
  // Everything received once it holds at least count bytes (or the wait ran out).
  Bytes WaitForBytes(std::size_t count) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, kPeerTimeout, [&] { return data_.size() >= count || closed_; });
    return data_;
  }
  bool WaitForClose() {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, kPeerTimeout, [&] { return closed_; });
  }
  Bytes Data() {
    std::lock_guard lock(lock_);
    return data_;
  }
  // How many chunks the line handed over.
  int ReceivedCalls() {
    std::lock_guard lock(lock_);
    return received_calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int received_calls_ = 0;
  Bytes data_;
  bool closed_ = false;
  int calls_back_ = 0;
};

// What a modem says when the carrier drops, as the line delivers it.
const Bytes kNoCarrier = "\r\nNO CARRIER\r\n";

bool EndsWith(const Bytes& text, const Bytes& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Reads from fd until it holds count bytes or the wait runs out.
Bytes ReadAtLeast(int fd, std::size_t count) {
  Bytes data;
  const auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
  while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// Reads from fd until the far end closes (or the wait runs out).
Bytes ReadUntilEnd(int fd) {
  Bytes data;
  for (;;) {
    const Bytes more = ReadAtLeast(fd, 1);
    if (more.empty()) return data;
    data += more;
  }
}

// Reads from fd until what came holds needle (or the peer gives up).
Bytes ReadUntil(int fd, const Bytes& needle) {
  Bytes data = ReadAtLeast(fd, 1);
  while (data.find(needle) == std::string::npos) {
    const Bytes more = ReadAtLeast(fd, 1);
    if (more.empty()) break;
    data += more;
  }
  return data;
}

void WriteAll(int fd, const Bytes& data) {
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

std::unique_ptr<machine::Line> Open(const std::string& text, std::string& why) {
  const auto config = linux_side::ParseLineConfig(text, why);
  return config ? linux_side::OpenLine(*config, why) : nullptr;
}

std::unique_ptr<machine::Line> OpenWithNotes(const std::string& text,
                                             std::shared_ptr<linux_side::LineNotes> notes) {
  std::string why;
  const auto config = linux_side::ParseLineConfig(text, why);
  auto line = config ? linux_side::OpenLine(*config, why, std::move(notes)) : nullptr;
  if (!line) ADD_FAILURE() << text << ": " << why;
  return line;
}

// Opens a line and starts it delivering to sink; a line that will not open
// fails the test with its reason and gives none.
std::unique_ptr<machine::Line> OpenStarted(const std::string& text, RecordingSink& sink) {
  std::string why;
  auto line = Open(text, why);
  if (!line) {
    ADD_FAILURE() << text << ": " << why;
    return nullptr;
  }
  line->Start(sink);
  return line;
}

// --- A serial device: the slave side of a pty pair stands for it ---

class DeviceLineTest : public testing::Test {
 protected:
  void SetUp() override {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    master_.Reset(master);
    observer_.Reset(slave);  // the test's own view of the device's settings
    path_ = name;
  }
  termios Settings() {
    termios settings{};
    ::tcgetattr(observer_.get(), &settings);
    return settings;
  }
  posix::UniqueFd master_, observer_;
  std::string path_;
};

TEST_F(DeviceLineTest, CarriesBytesBothWaysUnchanged) {
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted(path_, sink);
  ASSERT_TRUE(line);
  const Bytes from_far_end("ATZ\r\n\x00\xff\x11\x13\x7f", 10);
  WriteAll(master_.get(), from_far_end);
  EXPECT_EQ(sink.WaitForBytes(from_far_end.size()), from_far_end);
  const Bytes to_far_end("\r\n\x03\x1b[A\xff", 8);
  line->Send(AsSpan(to_far_end));
  EXPECT_EQ(ReadAtLeast(master_.get(), to_far_end.size()), to_far_end);
  line->Stop();
}

TEST_F(DeviceLineTest, ProgramsSpeedAndFormatIncludingOddSpeeds) {
  std::string why;
  auto line = Open(path_, why);
  ASSERT_TRUE(line) << why;
  machine::LineSettings settings;
  settings.baud = 2400;
  line->Configure(settings);
  const termios standard = Settings();
  EXPECT_EQ(cfgetospeed(&standard), B2400);
  EXPECT_EQ(Settings().c_cflag & CSTOPB, 0u);

  settings.baud = 115200 / 7;  // a divisor of 7: no standard speed
  settings.data_bits = 7;
  settings.parity = 'E';
  settings.stop_bits = 2;
  line->Configure(settings);
  EXPECT_EQ(linux_side::tty::OutputSpeed(observer_.get()), 115200u / 7);
  EXPECT_EQ(linux_side::tty::InputSpeed(observer_.get()), 115200u / 7);
  // The pty driver keeps 8 data bits and no parity whatever it is told;
  // the stop bits are what it keeps of the format.
  EXPECT_EQ(Settings().c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
}

TEST_F(DeviceLineTest, IsRawWhileOpenAndGetsItsOwnSettingsBack) {
  termios before = Settings();
  before.c_lflag |= ECHO | ICANON;
  cfsetospeed(&before, B9600);
  cfsetispeed(&before, B9600);
  ASSERT_EQ(::tcsetattr(observer_.get(), TCSANOW, &before), 0);
  {
    std::string why;
    auto line = Open(path_, why);
    ASSERT_TRUE(line) << why;
    EXPECT_EQ(Settings().c_lflag & (ECHO | ICANON | ISIG), 0u);
    machine::LineSettings settings;
    settings.baud = 57600;
    line->Configure(settings);
  }
  const termios after = Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(cfgetospeed(&after), B9600);
}

TEST_F(DeviceLineTest, SpeedsBelowTheSlowestGetTheSlowestAndNoneKeepsTheDevicesOwn) {
  std::string why;
  auto line = Open(path_, why);
  ASSERT_TRUE(line) << why;
  machine::LineSettings settings;
  for (std::uint32_t baud : {1u, 2u, 49u}) {
    settings.baud = baud;
    line->Configure(settings);
    EXPECT_EQ(linux_side::tty::OutputSpeed(observer_.get()), linux_side::tty::kSlowestDeviceBaud)
        << baud;
    const termios now = Settings();
    EXPECT_EQ(cfgetospeed(&now), B50) << baud << ": never B0, which hangs up";
  }
  settings.baud = 0;  // no divisor written yet
  line->Configure(settings);
  const termios kept = Settings();
  EXPECT_EQ(cfgetospeed(&kept), B50);
}

TEST(DeviceLine, SpeedThatADeviceIsAskedFor) {
  struct Row {
    std::uint32_t baud, device, nearest_standard;
  };
  const Row rows[] = {
      {1, 50, 50},
      {2, 50, 50},
      {50, 50, 50},
      {51, 51, 50},
      {2400, 2400, 2400},
      {16457, 16457, 19200},  // 115200 / 7
      {14400, 14400, 9600},   // halfway: the slower
      {115200, 115200, 115200},
      {1000000, 1000000, 460800},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::tty::DeviceSpeed(row.baud), row.device) << row.baud;
    EXPECT_EQ(linux_side::tty::NearestStandardSpeed(linux_side::tty::DeviceSpeed(row.baud)),
              row.nearest_standard)
        << row.baud;
  }
}

TEST_F(DeviceLineTest, FarEndGoneIsLeftToTheModem) {
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted(path_, sink);
  ASSERT_TRUE(line);
  WriteAll(master_.get(), "last");
  EXPECT_EQ(sink.WaitForBytes(4), "last");
  master_.Reset();  // the device hangs up
  EXPECT_TRUE(sink.WaitForClose());
  EXPECT_EQ(sink.Data(), "last");
}

// While the line has the device: another flock() fails, a second line on
// it is refused, and the lock file holds our number; all of it goes when
// the line closes.
TEST_F(DeviceLineTest, TakenAloneWhileOpenAndLetGoAtClose) {
  const std::string lock_file = "/run/lock/" + linux_side::lock::LockFileName(path_);
  const bool lock_directory_writable = ::access("/run/lock", W_OK) == 0;
  std::string why;
  auto line = Open(path_, why);
  ASSERT_TRUE(line) << why;
  posix::UniqueFd other(::open(path_.c_str(), O_RDWR | O_NOCTTY));  // root passes TIOCEXCL
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(Open(path_, why));
  EXPECT_EQ(why, "in use by process " + std::to_string(::getpid()));
  if (lock_directory_writable) {
    std::ifstream in(lock_file);
    int pid = 0;
    in >> pid;
    EXPECT_EQ(pid, ::getpid()) << lock_file;
  }
  line.reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_file));
}

TEST(DeviceLine, ModemLinesFollowDtrAndRts) {
  // The pty driver has no modem lines (TIOCMGET is refused), so the bits
  // that a real device is given are checked here as a decision.
  struct Row {
    bool dtr, rts;
    linux_side::tty::ModemChange expected;
  };
  const Row rows[] = {{true, true, {TIOCM_DTR | TIOCM_RTS, 0}},
                      {true, false, {TIOCM_DTR, TIOCM_RTS}},
                      {false, true, {TIOCM_RTS, TIOCM_DTR}},
                      {false, false, {0, TIOCM_DTR | TIOCM_RTS}}};
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::tty::ModemChangeFor(row.dtr, row.rts), row.expected)
        << "dtr " << row.dtr << " rts " << row.rts;
  }
}

TEST(DeviceLine, MissingDeviceGivesTheSystemsReason) {
  std::string why;
  EXPECT_FALSE(Open("/nonexistent/ttyS9", why));
  EXPECT_EQ(why, "No such file or directory");
}

TEST(DeviceLine, ActiveConsoleIsReadFromTheKernelsList) {
  zq5_test::ScratchDir scratch{"zq5-console"};
  const std::string list = (scratch.path() / "active").string();
  std::ofstream(list) << "tty0 ttyS0\n";
  EXPECT_TRUE(linux_side::IsActiveConsole("/dev/ttyS0", list));
  EXPECT_TRUE(linux_side::IsActiveConsole("/dev/tty0", list));
  EXPECT_FALSE(linux_side::IsActiveConsole("/dev/ttyS1", list));
  EXPECT_FALSE(linux_side::IsActiveConsole("ttyS0", list)) << "a file of that name elsewhere";
  // A link to the console is the console.
  const std::string link = (scratch.path() / "modem").string();
  std::filesystem::create_symlink("/dev/ttyS0", link);
  EXPECT_TRUE(linux_side::IsActiveConsole(link, list) || !std::filesystem::exists("/dev/ttyS0"));
  EXPECT_FALSE(linux_side::IsActiveConsole("/dev/ttyS0", list + ".missing"));
}

// --- TCP peers written here ---

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::string Port() const { return std::to_string(port_); }
  int Accept() {
    peer_.Reset(::accept(listener_.get(), nullptr, nullptr));
    return peer_.get();
  }
  void Hangup() { peer_.Reset(); }

 private:
  posix::UniqueFd listener_, peer_;
  int port_ = 0;
};

TEST(TcpLine, EchoesBytesUnchanged) {
  LoopbackServer server;
  std::thread echo([&] {
    const int peer = server.Accept();
    char buffer[256];
    ssize_t got;
    while ((got = ::read(peer, buffer, sizeof buffer)) > 0) WriteAll(peer, Bytes(buffer, got));
  });
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("tcp:127.0.0.1:" + server.Port(), sink);
  ASSERT_TRUE(line);
  const Bytes message("\xff\xfb\x01 no telnet here\r\n\0", 20);
  line->Send(AsSpan(message));
  EXPECT_EQ(sink.WaitForBytes(message.size()), message);
  line.reset();  // closing the line ends the echo
  echo.join();
}

TEST(TcpLine, ClosedPeerSaysNoCarrierThenSilence) {
  LoopbackServer server;
  std::thread peer([&] {
    const int fd = server.Accept();
    WriteAll(fd, "bye");
    server.Hangup();
  });
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("tcp:127.0.0.1:" + server.Port(), sink);
  ASSERT_TRUE(line);
  peer.join();
  EXPECT_TRUE(sink.WaitForClose());
  EXPECT_EQ(sink.Data(), "bye" + kNoCarrier);
  line->Send(AsSpan("ignored"));  // a closed line swallows output
}

// A far end that streams on its own, a small chunk every millisecond, is
// read a display frame's worth at a time rather than chunk by chunk, and
// nothing is lost or reordered by the wait.
TEST(TcpLine, AStreamOfSmallChunksArrivesWholeInFewerReads) {
  constexpr int kChunks = 100;
  Bytes stream;
  for (int i = 0; i < kChunks; ++i) stream += "chunk " + std::to_string(i) + ";";
  LoopbackServer server;
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  std::thread peer([&] {
    const int fd = server.Accept();
    for (int i = 0; i < kChunks; ++i) {
      WriteAll(fd, "chunk " + std::to_string(i) + ";");
      std::this_thread::sleep_for(1ms);
    }
    finished.wait();  // open until the test has what it came for
  });
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("tcp:127.0.0.1:" + server.Port(), sink);
  ASSERT_TRUE(line);
  EXPECT_EQ(sink.WaitForBytes(stream.size()), stream);
  EXPECT_LT(sink.ReceivedCalls(), kChunks / 2);
  done.set_value();
  peer.join();
}

TEST(TcpLine, RefusedAndUnresolvableHostsGiveTheReason) {
  std::string why;
  LoopbackServer server;
  const std::string port = server.Port();
  { LoopbackServer gone = std::move(server); }  // nothing listens there now
  EXPECT_FALSE(Open("tcp:127.0.0.1:" + port, why));
  EXPECT_EQ(why, "Connection refused");
  why.clear();
  EXPECT_FALSE(Open("telnet:no-such-host.invalid:23", why));
  EXPECT_FALSE(why.empty());
}

namespace telnet {
constexpr char IAC = '\xff', SB = '\xfa', SE = '\xf0', WILL = '\xfb', DO = '\xfd';
constexpr char WONT = '\xfc', DONT = '\xfe', DM = '\xf2';
constexpr char BINARY = '\x00', ECHO_ = '\x01', TTYPE = '\x18', NAWS = '\x1f';
constexpr char COMPRESS2 = '\x56';
constexpr char SEND = '\x01', IS = '\x00';
}  // namespace telnet

// A telnet host that asks for the terminal's size and type, turns on
// BINARY, sends IAC in its data, throws in junk negotiation, and records
// what arrives.
TEST(TelnetLine, NegotiatesAndEscapesIacBothWays) {
  using namespace telnet;
  LoopbackServer server;
  Bytes from_client;
  std::thread host([&] {
    const int peer = server.Accept();
    const Bytes opening = {IAC,    DO,  NAWS, IAC,    DO,  TTYPE, IAC,   WILL, ECHO_, IAC, WILL,
                           BINARY, IAC, DO,   BINARY, IAC, SB,    TTYPE, SEND, IAC,   SE};
    WriteAll(peer, opening);
    // Junk: an unknown option offered, a subnegotiation of nothing we know,
    // a stray SE and an unknown command.
    const Bytes junk = {IAC, WILL, '\xc8', IAC, SB,  '\x99', 'j', 'u',
                        'n', 'k',  IAC,    SE,  IAC, SE,     IAC, '\xe0'};
    WriteAll(peer, junk);
    WriteAll(peer, Bytes{'A', IAC, IAC, 'B', '\r', '\n'});
    // Read until the client's data has come after its negotiation.
    from_client = ReadUntil(peer, "x\xff\xffy");
    server.Hangup();
  });
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("telnet:127.0.0.1:" + server.Port(), sink);
  ASSERT_TRUE(line);
  EXPECT_EQ(sink.WaitForBytes(4), Bytes("A\xff"
                                        "B\r\n"));
  line->Send(AsSpan("x\xffy"));
  host.join();
  const Bytes naws = {IAC, SB, NAWS, '\0', '\x50', '\0', '\x19', IAC, SE};
  const Bytes ttype = Bytes{IAC, SB, TTYPE, IS} + "ANSI" + Bytes{IAC, SE};
  EXPECT_NE(from_client.find(naws), std::string::npos) << "window size 80x25";
  EXPECT_NE(from_client.find(ttype), std::string::npos) << "terminal type";
  EXPECT_NE(from_client.find(Bytes{IAC, DO, ECHO_}), std::string::npos);
  EXPECT_NE(from_client.find("x\xff\xffy"), std::string::npos) << "IAC doubled";
  EXPECT_TRUE(sink.WaitForClose());
  EXPECT_TRUE(EndsWith(sink.Data(), Bytes("A\xff"
                                          "B\r\n") +
                                        kNoCarrier))
      << sink.Data();
}

TEST(TelnetLine, OutsideBinaryCrNulIsACarriageReturn) {
  using namespace telnet;
  LoopbackServer server;
  Bytes from_client;
  std::thread host([&] {
    const int peer = server.Accept();
    WriteAll(peer, Bytes("a\r\0b\r\nc", 7));
    from_client = ReadUntil(peer, Bytes("\r\0z", 3));
    server.Hangup();
  });
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("telnet:127.0.0.1:" + server.Port(), sink);
  ASSERT_TRUE(line);
  EXPECT_EQ(sink.WaitForBytes(6), "a\rb\r\nc");
  line->Send(AsSpan("\rz"));
  host.join();
  EXPECT_NE(from_client.find(Bytes("\r\0z", 3)), std::string::npos);
}

// The codec alone: what the far end sends and the data that comes out.
struct CodecRow {
  const char* name;
  Bytes from_host;
  Bytes data;
};

std::vector<std::uint8_t> Decode(linux_side::TelnetCodec& codec, const Bytes& input) {
  std::vector<std::uint8_t> data;
  codec.Receive(AsSpan(input), data);
  return data;
}

TEST(TelnetCodec, TakesEveryCommandAndSubnegotiationOutOfTheData) {
  using namespace telnet;
  const Bytes overlong_body(200 * 1024, 'x');
  const CodecRow rows[] = {
      {"data mark", Bytes{'B', 'E', 'F', 'O', 'R', 'E', IAC, DM} + "AFTER", "BEFOREAFTER"},
      {"escaped IAC", Bytes{'a', IAC, IAC, 'b'},
       "a\xff"
       "b"},
      {"unasked compression", Bytes{IAC, SB, COMPRESS2, IAC, SE} + "plain text", "plain text"},
      {"overlong subnegotiation", Bytes{IAC, SB, TTYPE} + overlong_body + Bytes{IAC, SE} + "AFTER",
       "AFTER"},
      {"overlong unknown subnegotiation with escaped IACs",
       Bytes{IAC, SB, '\x99'} + overlong_body + Bytes{IAC, IAC, IAC, SE} + "AFTER", "AFTER"},
      {"subnegotiation ended by a command", Bytes{IAC, SB, '\x99', 'j', IAC, DM} + "ok", "ok"},
      {"negotiation of option 255", Bytes{IAC, WILL, IAC} + "ok", "ok"},
  };
  for (const CodecRow& row : rows) {
    Bytes replies;
    linux_side::TelnetCodec codec([&](std::span<const std::uint8_t> bytes) {
      replies.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    const auto data = Decode(codec, row.from_host);
    const Bytes got(data.begin(), data.end());
    // A spilt subnegotiation is 200 KB: the message shows its ends.
    EXPECT_TRUE(got == row.data) << row.name << ": " << got.size() << " bytes, \""
                                 << got.substr(0, 16) << "...\""
                                 << got.substr(got.size() - std::min<std::size_t>(got.size(), 16));
  }
}

// Offers and requests of options we never asked for are refused, and the
// compression marker that follows them starts nothing.
TEST(TelnetCodec, RefusesOptionsItDidNotAskFor) {
  using namespace telnet;
  Bytes replies;
  linux_side::TelnetCodec codec([&](std::span<const std::uint8_t> bytes) {
    replies.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  replies.clear();  // the opening requests
  const Bytes offers = {IAC, WILL, COMPRESS2, IAC, DO, COMPRESS2, IAC, WILL, '\xc8',
                        IAC, DO,   '\xc8',    IAC, SB, COMPRESS2, IAC, SE};
  const auto data = Decode(codec, offers + "still plain");
  EXPECT_EQ(Bytes(data.begin(), data.end()), "still plain");
  const Bytes refusals = {IAC, DONT, COMPRESS2, IAC, WONT, COMPRESS2,
                          IAC, DONT, '\xc8',    IAC, WONT, '\xc8'};
  EXPECT_EQ(replies, refusals);
}

// A far end that asks for a refused option without end gets a few
// refusals, not one for every ask; an agreed option turned off and on
// again is answered each time.
TEST(TelnetCodec, AnswersAnOptionAskedOverAndOverOnlyAFewTimes) {
  using namespace telnet;
  struct Row {
    const char* name;
    Bytes ask;
    Bytes replies_wanted;  // every reply to a thousand asks
  };
  const Bytes wont = {IAC, WONT, '\x63'}, dont = {IAC, DONT, '\x63'};
  const Bytes toggle = {IAC, DONT, BINARY, IAC, DO, BINARY};
  const Row rows[] = {
      {"DO of a refused option", {IAC, DO, '\x63'}, wont + wont + wont + wont},
      {"WILL of a refused option", {IAC, WILL, '\x63'}, dont + dont + dont + dont},
  };
  for (const Row& row : rows) {
    Bytes replies;
    linux_side::TelnetCodec codec([&](std::span<const std::uint8_t> bytes) {
      replies.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    replies.clear();  // the opening requests
    Bytes flood;
    for (int i = 0; i < 1000; ++i) flood += row.ask;
    const auto data = Decode(codec, flood + "after");
    EXPECT_EQ(Bytes(data.begin(), data.end()), "after") << row.name;
    EXPECT_EQ(replies, row.replies_wanted) << row.name;
  }
  Bytes replies;
  linux_side::TelnetCodec codec([&](std::span<const std::uint8_t> bytes) {
    replies.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  Bytes toggles;
  for (int i = 0; i < 10; ++i) toggles += toggle;
  Decode(codec, Bytes{IAC, DO, BINARY});
  replies.clear();
  Decode(codec, toggles);
  const Bytes answer = {IAC, WONT, BINARY, IAC, WILL, BINARY};
  std::size_t answered = 0;
  for (std::size_t at = replies.find(answer); at != Bytes::npos; at = replies.find(answer, at + 1))
    ++answered;
  EXPECT_EQ(answered, 10U) << "BINARY turned off and on ten times";
}

// A telnet host that marks the data with TCP urgent data, as a host does
// after the user interrupts a command: nothing is lost and the command
// bytes never reach the data.
class UrgentHostTest : public testing::Test {
 protected:
  void SendUrgent(int fd, char byte) { ASSERT_EQ(::send(fd, &byte, 1, MSG_OOB), 1); }
  // Runs host against a telnet line; what the line delivers once it holds
  // expected's length.
  Bytes Run(const std::function<void(int)>& host, std::size_t expected_size) {
    LoopbackServer server;
    std::thread peer([&] {
      const int fd = server.Accept();
      host(fd);
      ReadAtLeast(fd, 1);  // keep the connection until the line closes
    });
    RecordingSink sink;  // outlives the line, whose reader calls it
    auto line = OpenStarted("telnet:127.0.0.1:" + server.Port(), sink);
    const Bytes got = line ? sink.WaitForBytes(expected_size) : Bytes();
    line.reset();
    peer.join();
    return got;
  }
};

TEST_F(UrgentHostTest, DataMarkSentUrgentIsACommandNotData) {
  using namespace telnet;
  const Bytes got = Run(
      [&](int fd) {
        WriteAll(fd, Bytes("BEFORE") + IAC);
        SendUrgent(fd, DM);
        WriteAll(fd, "AFTER");
      },
      11);
  EXPECT_EQ(got, "BEFOREAFTER");
}

TEST_F(UrgentHostTest, EveryByteUrgentLosesNothing) {
  using namespace telnet;
  const Bytes stream = Bytes("one") + IAC + IAC + "two" + IAC + DM + "three\r\n";
  const Bytes got = Run(
      [&](int fd) {
        for (char byte : stream) SendUrgent(fd, byte);
      },
      14);
  EXPECT_EQ(got, "one\xfftwothree\r\n");
}

// --- A command ---

// A SAUCE record: "SAUCE00", then the title and the rest, the number of
// comment lines at offset 104.
Bytes SauceRecord(int comment_lines) {
  Bytes record = "SAUCE00" + Bytes(97, ' ');
  record += static_cast<char>(comment_lines);
  record.resize(128, '\0');
  return record;
}

void WriteFile(const std::string& path, const Bytes& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(FileLine, PlaysTheFileUpToItsSauceThenTheCarrierDropsSilently) {
  zq5_test::ScratchDir dir;
  // Longer than a read, so that the end falls in a later chunk than the start.
  Bytes art;
  for (int row = 0; art.size() < 10000; ++row)
    art += "\x1b[1;3" + std::to_string(row % 8) + "mROW\r\n";
  art += "A BARE \x1a PLAYS";
  const Bytes comment = "COMNT" + Bytes(64, 'c');
  const std::string path = dir.Path("ART.ANS");
  WriteFile(path, art + "\x1a" + comment + SauceRecord(1));
  auto notes = std::make_shared<linux_side::LineNotes>();
  RecordingSink sink;  // outlives the line, whose reader calls it
  std::string why;
  auto line = linux_side::OpenLine(*linux_side::ParseLineConfig("file:" + path, why), why, notes);
  ASSERT_TRUE(line) << why;
  EXPECT_EQ(line->Describe(), "file:" + path);
  line->Start(sink);
  EXPECT_TRUE(sink.WaitForClose());
  EXPECT_EQ(sink.Data(), art);  // no NO CARRIER on the picture
  EXPECT_TRUE(notes->PlayedOut());
  const Bytes sent = "keys nobody reads";
  line->Send(AsSpan(sent));
  line.reset();
  std::ifstream file(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}).find(sent), Bytes::npos);
}

TEST(FileLine, AFileThatCannotBeReadIsRefusedAtStart) {
  zq5_test::ScratchDir dir;
  WriteFile(dir.Path("ART.ANS"), "art");
  struct Row {
    std::string line;
    bool accepted;
    std::string why;
  };
  const Row rows[] = {
      {"file:" + dir.Path("ART.ANS"), true, ""},
      {"file:" + dir.Path("MISSING.ANS"), false, "No such file or directory"},
      {"file:" + dir.path().string(), false, "Is a directory"},
      {"exec:cat", true, ""},  // other lines are tried when the port is first touched
  };
  for (const Row& row : rows) {
    std::string why;
    const auto config = linux_side::ParseLineConfig(row.line, why);
    ASSERT_TRUE(config) << row.line;
    EXPECT_EQ(linux_side::CheckLineAtStart(*config, why), row.accepted) << row.line;
    EXPECT_EQ(why, row.why) << row.line;
  }
}

TEST(ExecLine, CommandsStandardInputAndOutputAreTheLine) {
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("exec:exec cat", sink);
  ASSERT_TRUE(line);
  const Bytes message("\x00\x01\xff hello\r\n", 10);
  line->Send(AsSpan(message));
  EXPECT_EQ(sink.WaitForBytes(message.size()), message);
}

TEST(ExecLine, CommandThatEndsClosesTheLine) {
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("exec:printf 'one\\ntwo'; exit 3", sink);
  ASSERT_TRUE(line);
  EXPECT_TRUE(sink.WaitForClose());
  EXPECT_EQ(sink.Data(), "one\ntwo" + kNoCarrier);
}

// What a command leaves to be told once its line is gone: its status when
// it ended by itself, and the last lines of its standard error.
TEST(ExecLine, CommandsEndIsToldWithItsLastErrorLines) {
  std::string many;
  for (int n = 13; n <= 20; ++n) many += "\nline " + std::to_string(n);
  struct Row {
    const char* command;
    std::vector<std::string> notes;
  };
  const Row rows[] = {
      {"exec:echo fine", {"exited with status 0"}},
      {"exec:echo oops >&2; printf 'no end' >&2; exit 3", {"exited with status 3\noops\nno end"}},
      {"exec:kill -9 $$", {"ended by signal 9 (Killed)"}},
      {"exec:for n in $(seq 20); do echo line $n >&2; done; exit 1",
       {"exited with status 1" + many}},
  };
  for (const Row& row : rows) {
    auto notes = std::make_shared<linux_side::LineNotes>();
    RecordingSink sink;  // outlives the line, whose reader calls it
    auto line = OpenWithNotes(row.command, notes);
    ASSERT_TRUE(line);
    line->Start(sink);
    EXPECT_TRUE(sink.WaitForClose()) << row.command;
    EXPECT_TRUE(notes->Take().empty()) << "told only when the line is gone";
    line.reset();
    EXPECT_EQ(notes->Take(), row.notes) << row.command;
  }
}

TEST(ExecLine, MissingCommandIsToldWithTheShellsMessage) {
  auto notes = std::make_shared<linux_side::LineNotes>();
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenWithNotes("exec:no-such-command-zq5", notes);
  ASSERT_TRUE(line);
  line->Start(sink);
  EXPECT_TRUE(sink.WaitForClose());
  line.reset();
  const std::vector<std::string> told = notes->Take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("exited with status 127\n", 0), 0u) << told[0];
  EXPECT_NE(told[0].find("no-such-command-zq5"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("not found"), std::string::npos) << told[0];
}

TEST(ExecLine, CommandEndedWithTheLineTellsOnlyWhatItWrote) {
  const std::vector<std::string> rows[] = {{}, {"wrote to its standard error:\nbusy"}};
  const char* commands[] = {"exec:exec cat", "exec:echo busy >&2; exec cat"};
  for (int i = 0; i < 2; ++i) {
    auto notes = std::make_shared<linux_side::LineNotes>();
    RecordingSink sink;  // outlives the line, whose reader calls it
    auto line = OpenWithNotes(commands[i], notes);
    ASSERT_TRUE(line);
    line->Start(sink);
    line->Send(AsSpan("x"));
    sink.WaitForBytes(1);  // the command runs, and has written what it writes
    line.reset();
    EXPECT_EQ(notes->Take(), rows[i]) << commands[i];
  }
}

// A command started on an exec: line that writes the pid of one of its
// processes to a scratch file, and the check that such a process is gone.
class ExecLineProcesses : public ::testing::Test {
 protected:
  std::string PidFile() const { return dir_.Path("pid"); }

  // The pid the command wrote, once it has; 0 if it never did.
  pid_t WrittenPid() const {
    pid_t pid = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
         pid == 0 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      std::ifstream(PidFile()) >> pid;
    }
    return pid;
  }

  // Gone, or a zombie that whoever inherited it has yet to reap, within
  // the peers' time limit.
  static bool EndsInTime(pid_t process) {
    auto ended = [&] {
      std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
      std::string pid, name, state;
      return !(stat >> pid >> name >> state) || state == "Z";
    };
    const auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    while (!ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return ended();
  }

  RecordingSink sink_;  // outlives the line, whose reader calls it

 private:
  zq5_test::ScratchDir dir_{"zq5-host-test"};
};

TEST_F(ExecLineProcesses, CommandThatIgnoresTheEndOfItsInputIsStopped) {
  auto line = OpenStarted(
      "exec:trap '' TERM; echo $$ > " + PidFile() + "; while :; do sleep 0.05; done", sink_);
  ASSERT_TRUE(line);
  const pid_t shell = WrittenPid();
  ASSERT_GT(shell, 0);
  line.reset();  // must not hang: the command gets SIGKILL in the end
  EXPECT_TRUE(EndsInTime(shell)) << "the shell " << shell << " that ignores TERM still runs";
}

TEST_F(ExecLineProcesses, EndingTheLineEndsEverythingTheCommandStarted) {
  // The shell stays while its child sleeps, and so does a child in the
  // background that it never waits for.
  auto line = OpenStarted("exec:sleep 100 & echo $! > " + PidFile() + "; sleep 100", sink_);
  ASSERT_TRUE(line);
  const pid_t sleeper = WrittenPid();
  ASSERT_GT(sleeper, 0);
  line.reset();
  EXPECT_TRUE(EndsInTime(sleeper)) << "the background sleep " << sleeper << " still runs";
}

// --- A far end that does not read ---

// Numbered chunks of one size: what arrives must be whole chunks in the
// order they were sent, some of them dropped while the far end did not read.
constexpr std::size_t kChunkSize = 16 * 1024;

Bytes Chunk(std::uint32_t number) {
  Bytes chunk(kChunkSize, '\0');
  for (std::size_t i = 0; i < kChunkSize; i += sizeof number)
    std::memcpy(&chunk[i], &number, sizeof number);
  return chunk;
}

// Sends count chunks; true when every Send came back within the peer
// timeout however little the far end takes.
bool SendChunks(machine::Line& line, std::uint32_t count) {
  auto sending = std::async(std::launch::async, [&] {
    for (std::uint32_t number = 0; number < count; ++number) line.Send(AsSpan(Chunk(number)));
  });
  return sending.wait_for(kPeerTimeout) == std::future_status::ready;
}

void ExpectWholeChunksInOrder(const Bytes& got, std::uint32_t sent) {
  ASSERT_EQ(got.size() % kChunkSize, 0u) << got.size() << " bytes";
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), sent * kChunkSize) << "a far end that does not read loses some";
  std::int64_t last = -1;
  for (std::size_t at = 0; at < got.size(); at += kChunkSize) {
    std::uint32_t number = 0;
    std::memcpy(&number, &got[at], sizeof number);
    ASSERT_EQ(got.substr(at, kChunkSize), Chunk(number)) << "chunk at " << at;
    ASSERT_GT(static_cast<std::int64_t>(number), last) << "chunk at " << at;
    last = number;
  }
}

TEST(FarEndThatDoesNotRead, SocketPeerNeverHoldsUpTheSender) {
  constexpr std::uint32_t kChunks = 4096;  // 64 MB: far more than any socket buffer
  LoopbackServer server;
  std::promise<void> sent;
  Bytes got;
  std::thread peer([&] {
    const int fd = server.Accept();
    // Reads nothing until the sender is done, then everything it is given.
    sent.get_future().wait();
    got = ReadUntilEnd(fd);
  });
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("tcp:127.0.0.1:" + server.Port(), sink);
  ASSERT_TRUE(line);
  EXPECT_TRUE(SendChunks(*line, kChunks));
  sent.set_value();
  line.reset();
  peer.join();
  ExpectWholeChunksInOrder(got, kChunks);
}

TEST(FarEndThatDoesNotRead, CommandThatNeverReadsNeverHoldsUpTheSender) {
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("exec:exec sleep 100", sink);
  ASSERT_TRUE(line);
  EXPECT_TRUE(SendChunks(*line, 1024));
  // One key at a time, as typed: each small write fills a socket buffer
  // much faster than its size says.
  auto typing = std::async(std::launch::async, [&] {
    for (int key = 0; key < 5000; ++key) line->Send(AsSpan("k"));
  });
  EXPECT_EQ(typing.wait_for(kPeerTimeout), std::future_status::ready);
}

// --- A new pseudo-terminal ---

class PtyLineTest : public testing::Test {
 protected:
  zq5_test::ScratchDir scratch_{"zq5-host-test"};
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(PtyLineTest, LinkLeadsToTheSlaveAndGoesAtClose) {
  const auto link = dir_ / "bbs";
  RecordingSink sink;  // outlives the line, whose reader calls it
  std::string why;
  auto line = Open("pty:" + link.string(), why);
  ASSERT_TRUE(line) << why;
  const std::string slave_path = linux_side::PtySlavePath(*line);
  EXPECT_EQ(std::filesystem::read_symlink(link), slave_path);
  line->Start(sink);

  posix::UniqueFd far_end(::open(link.c_str(), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(far_end.valid());
  termios raw{};
  ::tcgetattr(far_end.get(), &raw);
  cfmakeraw(&raw);
  ::tcsetattr(far_end.get(), TCSANOW, &raw);
  const Bytes message("\x1b[2J\xff\x00\r\n", 8);
  WriteAll(far_end.get(), message);
  EXPECT_EQ(sink.WaitForBytes(message.size()), message);
  line->Send(AsSpan("key\r"));
  EXPECT_EQ(ReadAtLeast(far_end.get(), 4), "key\r");

  line.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// Until a far program comes the line waits; when the last one that came
// has gone, the far end has hung up, after what it wrote has arrived.
TEST_F(PtyLineTest, FarProgramThatHangsUpDropsTheCarrier) {
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("pty", sink);
  ASSERT_TRUE(line);
  const std::string slave = linux_side::PtySlavePath(*line);
  posix::UniqueFd first(::open(slave.c_str(), O_RDWR | O_NOCTTY));
  posix::UniqueFd second(::open(slave.c_str(), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(first.valid() && second.valid());
  WriteAll(first.get(), "one ");
  first.Reset();  // one of them is still there
  WriteAll(second.get(), "bye");
  EXPECT_EQ(sink.WaitForBytes(7), "one bye");
  EXPECT_EQ(sink.Data(), "one bye") << "no hang-up while a far program has it open";
  second.Reset();
  EXPECT_TRUE(sink.WaitForClose());
  EXPECT_EQ(sink.Data(), "one bye" + kNoCarrier);
  line->Send(AsSpan("lost"));  // keys after the carrier has gone go nowhere
}

// A modem line that can be called again: each far program that opens the
// slave after the last one hung up brings the carrier back, and the bytes
// flow both ways as on the first call.
TEST_F(PtyLineTest, FarProgramThatOpensTheSlaveAgainBringsTheCarrierBack) {
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("pty", sink);
  ASSERT_TRUE(line);
  const std::string slave = linux_side::PtySlavePath(*line);
  Bytes expected;
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    posix::UniqueFd far(::open(slave.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(far.valid());
    if (call > 1) {
      EXPECT_TRUE(sink.WaitForCallsBack(call - 1));
    }
    termios raw{};
    ::tcgetattr(far.get(), &raw);
    cfmakeraw(&raw);
    ::tcsetattr(far.get(), TCSANOW, &raw);
    const Bytes hello = "call " + std::to_string(call);
    WriteAll(far.get(), hello);
    expected += hello;
    EXPECT_EQ(sink.WaitForBytes(expected.size()), expected);
    line->Send(AsSpan("key"));
    EXPECT_EQ(ReadAtLeast(far.get(), 3), "key");
    far.Reset();
    EXPECT_TRUE(sink.WaitForClose());
    expected += kNoCarrier;
    EXPECT_EQ(sink.WaitForBytes(expected.size()), expected);
  }
}

// Far programs that come one by one and go in a burst, quicker than any
// thread could look between them: the line stays up while one of them has
// the slave, and drops when the last has gone.
TEST_F(PtyLineTest, FarProgramsThatGoInABurstAreAllSeenToGo) {
  constexpr int kFarPrograms = 8;
  RecordingSink sink;  // outlives the line, whose reader calls it
  auto line = OpenStarted("pty", sink);
  ASSERT_TRUE(line);
  const std::string slave = linux_side::PtySlavePath(*line);
  std::vector<posix::UniqueFd> far;
  for (int n = 0; n < kFarPrograms; ++n) {
    far.emplace_back(::open(slave.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(far.back().valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int n = 1; n < kFarPrograms; ++n) far[n].Reset();
  WriteAll(far[0].get(), "still here");
  EXPECT_EQ(sink.WaitForBytes(10), "still here") << "no hang-up while one far program is left";
  far[0].Reset();
  EXPECT_TRUE(sink.WaitForClose());
  EXPECT_EQ(sink.Data(), "still here" + kNoCarrier);
}

TEST_F(PtyLineTest, RefusesToReplaceWhatIsAtTheLink) {
  const auto file = dir_ / "taken";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  const auto other_link = dir_ / "other";
  std::filesystem::create_symlink("/dev/null", other_link);
  for (const auto& taken : {file, other_link}) {
    std::string why;
    EXPECT_FALSE(Open("pty:" + taken.string(), why));
    EXPECT_NE(why.find("File exists"), std::string::npos) << why;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::read_symlink(other_link), "/dev/null");
}

TEST_F(PtyLineTest, PtyWithoutLinkHasASlave) {
  std::string why;
  auto line = Open("pty", why);
  ASSERT_TRUE(line) << why;
  EXPECT_EQ(linux_side::PtySlavePath(*line).rfind("/dev/pts/", 0), 0u);
}

}  // namespace

// Lines that the CPU's own wait reads, with no reader thread, on the real
// clock against real far ends on this machine (a TCP peer, a command, a
// new pseudo-terminal): what the far end sends reaches the UART once and
// in order, across lendings to a program beside the machine, a far end
// that goes, and a UART that is full.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/lines/lines.h"
#include "platform/machine/machine.h"
#include "platform/posix/fd.h"
#include "tests/machine/machine_fixture.h"

namespace {

using namespace std::chrono_literals;
using zq5_test::kCom1;

// Generous: these wait for real I/O, never for a measured time.
constexpr auto kPeerTimeout = 10s;
constexpr auto kRestSlice = 50ms;
constexpr int kCom1Irq = 4;
constexpr std::uint8_t kDataReady = 0x01;  // LSR
constexpr std::uint8_t kCarrier = 0x80;    // MSR: DCD
const std::string kNoCarrier = "\r\nNO CARRIER\r\n";
// A lent run at least this long is found in one place only of a numbered
// stream, whose numbers are shorter.
constexpr std::size_t kRunFound = 64;

// The program's COM driver: what its handler read from COM1, in order.
// The CPU's thread alone.
std::string& Got() {
  static std::string got;
  return got;
}

void Com1Handler() {
  while ((machine::PortIn(kCom1 + zq5_test::kLsr) & kDataReady) != 0) {
    Got() += static_cast<char>(machine::PortIn(kCom1 + zq5_test::kData));
  }
  machine::PortOut(machine::pic::kCommandPort, machine::pic::kEndOfInterrupt);
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Numbered chunks, each found in one place only.
std::string Stream(std::size_t bytes) {
  std::string stream;
  for (int number = 1000000; stream.size() < bytes; ++number)
    stream += std::to_string(number) + ":";
  stream.resize(bytes);
  return stream;
}

// The stream with each lending's run of it taken out, in order: what the
// UART must have got.
std::string Without(const std::string& stream, const std::vector<std::string>& runs) {
  std::string rest;
  std::size_t at = 0;
  for (const std::string& run : runs) {
    const std::size_t found = stream.find(run, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "a lent run that the far end did not send there: " << run.substr(0, 40);
      return {};
    }
    rest += stream.substr(at, found - at);
    at = found + run.size();
  }
  return rest + stream.substr(at);
}

// Long streams compared: where they part, rather than all of both.
testing::AssertionResult SameBytes(const std::string& got, const std::string& expected) {
  const auto parted = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (parted.first == got.end() && parted.second == expected.end()) {
    return testing::AssertionSuccess();
  }
  const auto at = static_cast<std::size_t>(parted.first - got.begin());
  return testing::AssertionFailure()
         << got.size() << " bytes where " << expected.size() << " were due, parting at " << at
         << ": \"" << got.substr(at, 24) << "\" for \"" << expected.substr(at, 24) << "\"";
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int ThreadsNow() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Waits until no more than count threads are left (a line's reader has
// ended), or the peer timeout has run out.
bool ThreadsDownTo(int count) {
  const auto give_up = std::chrono::steady_clock::now() + kPeerTimeout;
  while (ThreadsNow() > count) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::unique_ptr<machine::Line> OpenLine(const std::string& text) {
  std::string why;
  const auto config = linux_side::ParseLineConfig(text, why);
  auto line = config ? linux_side::OpenLine(*config, why) : nullptr;
  if (!line) ADD_FAILURE() << text << ": " << why;
  return line;
}

// A far end the test writes to and closes, and the line that called it.
struct FarEnd {
  std::unique_ptr<machine::Line> line;
  posix::UniqueFd fd;
};

// A TCP peer on the loopback whose listener takes the line's call.
FarEnd CallTcpPeer() {
  posix::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback listener";
    return {};
  }
  FarEnd far_end{OpenLine("tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port))), {}};
  if (far_end.line) far_end.fd.Reset(::accept(listener.get(), nullptr, nullptr));
  return far_end;
}

// A program on a new pseudo-terminal's slave, raw.
FarEnd CallPtyProgram() {
  FarEnd far_end{OpenLine("pty"), {}};
  if (!far_end.line) return far_end;
  far_end.fd.Reset(
      ::open(linux_side::PtySlavePath(*far_end.line).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  ::tcgetattr(far_end.fd.get(), &raw);
  cfmakeraw(&raw);
  ::tcsetattr(far_end.fd.get(), TCSANOW, &raw);
  return far_end;
}

enum class Kind { kTcp, kPty };

FarEnd Call(Kind kind) { return kind == Kind::kTcp ? CallTcpPeer() : CallPtyProgram(); }

// A far end that writes the stream from a thread of its own, as fast as
// the line takes it, and says how much it has written. It gives up when
// the test ends, written or not, so that a failure does not hang.
class Writer {
 public:
  Writer(int fd, const std::string& stream) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    stop_.Open();
    thread_ = std::thread([this, fd, &stream] { Write(fd, stream); });
  }
  ~Writer() {
    stop_.Wake();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  std::size_t written() const { return written_.load(); }

 private:
  void Write(int fd, std::string_view stream) {
    while (written_ < stream.size()) {
      pollfd waits[2] = {{fd, POLLOUT, 0}, {stop_.PollFd(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
      const ssize_t count = ::write(fd, stream.data() + written_, stream.size() - written_);
      if (count < 0 && errno != EAGAIN && errno != EINTR) return;
      if (count > 0) written_ += static_cast<std::size_t>(count);
    }
  }
  posix::WakeEvent stop_;
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

// A program beside the machine that takes what the line gives it, from
// the line's thread, as far as it has room: a run of the far end's bytes
// for each lending.
class Borrower : public machine::LineBorrower {
 public:
  std::size_t Received(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(lock_);
    const std::size_t taken = std::min(room_, bytes.size());
    runs_.back().append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    room_ -= taken;
    changed_.notify_all();
    return taken;
  }
  // The last bytes of the run, which the program never read.
  std::vector<std::uint8_t> TakeUnread() override {
    std::lock_guard lock(lock_);
    std::string& run = runs_.back();
    const std::size_t kept = run.size() - std::min(unread_, run.size());
    const std::vector<std::uint8_t> unread(run.begin() + static_cast<std::ptrdiff_t>(kept),
                                           run.end());
    run.resize(kept);
    return unread;
  }
  void Closed() override {
    std::lock_guard lock(lock_);
    ++closed_;
    changed_.notify_all();
  }
  void NewRun(std::size_t room, std::size_t unread) {
    std::lock_guard lock(lock_);
    runs_.emplace_back();
    room_ = room;
    unread_ = unread;
  }
  // Whether this lending's run has at least bytes (or the far end went).
  bool WaitForRun(std::size_t bytes) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, kPeerTimeout,
                             [&] { return runs_.back().size() >= bytes || closed_ > 0; });
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(lock_);
    return runs_;
  }
  std::size_t Taken() {
    std::lock_guard lock(lock_);
    std::size_t taken = 0;
    for (const std::string& run : runs_) taken += run.size();
    return taken;
  }
  int Closings() {
    std::lock_guard lock(lock_);
    return closed_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> runs_;
  std::size_t room_ = 0, unread_ = 0;
  int closed_ = 0;
};

// How the program rests: in the CPU's halt, or in the Linux side's own
// wait, which watches the lines beside its wake-up as a session's does.
enum class Waiter { kHalt, kLinuxSide };

// A machine on the real clock whose CPU reads its lines itself, with COM1
// served by the driver above. The test's thread is the CPU.
class CpuReadTest : public testing::Test {
 protected:
  CpuReadTest() : pc_(Config()) {
    Got().clear();
    wake_.Open();
    pc_.SetWakeHook([this] { wake_.Wake(); });
  }
  static machine::MachineConfig Config() {
    machine::MachineConfig config;
    config.virtual_clock = false;
    config.pacing = false;
    config.lines_read_on_cpu = true;
    return config;
  }

  // The far end's line on COM1, read by the CPU's wait: it has a
  // descriptor to be watched, and no reader thread of its own.
  void Attach(std::unique_ptr<machine::Line> line) {
    ASSERT_TRUE(line);
    machine::Line& attached = *line;
    pc_.AttachLine(1, std::move(line));
    ASSERT_GE(attached.ReadFd(), 0);
    machine::SetVector(machine::pic::kFirstVector + kCom1Irq, Com1Handler);
    machine::PortOut(kCom1 + zq5_test::kIer, zq5_test::kEnableReceived);
    machine::PortOut(kCom1 + zq5_test::kMcr, zq5_test::kOut2);
    TakeBytes(true);
  }
  // A program busy elsewhere takes no bytes: its UART fills.
  static void TakeBytes(bool take) {
    const std::uint8_t mask = machine::PortIn(machine::pic::kMaskPort);
    const std::uint8_t bit = 1u << kCom1Irq;
    machine::PortOut(machine::pic::kMaskPort, take ? mask & ~bit : mask | bit);
  }

  void Rest(Waiter waiter, std::chrono::milliseconds slice) {
    if (waiter == Waiter::kHalt) {
      pc_.WaitForInterrupt(std::chrono::microseconds(slice).count());
      return;
    }
    const int lines = pc_.LinesReadyFd();
    pollfd waits[2] = {{wake_.PollFd(), POLLIN, 0}, {lines, POLLIN, 0}};
    ::poll(waits, 2, static_cast<int>(slice.count()));
    if (lines >= 0) pc_.ReadLines();
    if (waits[0].revents != 0) wake_.Drain();
    pc_.RunDue();
  }
  // Rests until done holds, or the peer timeout has run out.
  bool RestUntil(const std::function<bool()>& done, Waiter waiter = Waiter::kHalt,
                 std::chrono::milliseconds slice = kRestSlice) {
    const auto give_up = std::chrono::steady_clock::now() + kPeerTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      Rest(waiter, slice);
    }
    return true;
  }
  // A program that polls LSR for its bytes, a few between waits, as one
  // busy with other work, and rests only when it found none.
  bool PollUntil(const std::function<bool()>& done) {
    constexpr int kFewBytes = 64;
    const auto give_up = std::chrono::steady_clock::now() + kPeerTimeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      int taken = 0;
      for (; taken < kFewBytes && (machine::PortIn(kCom1 + zq5_test::kLsr) & kDataReady) != 0;
           ++taken) {
        Got() += static_cast<char>(machine::PortIn(kCom1 + zq5_test::kData));
      }
      Rest(Waiter::kLinuxSide, taken == 0 ? kRestSlice : 0ms);
    }
    return true;
  }
  bool RestUntilGot(std::size_t bytes, Waiter waiter = Waiter::kHalt) {
    return RestUntil([&] { return Got().size() >= bytes; }, waiter);
  }

  void Lend(std::size_t room = std::string::npos, std::size_t unread = 0) {
    borrower_.NewRun(room, unread);
    pc_.LendLine(1, borrower_);
  }

  posix::WakeEvent wake_;
  Borrower borrower_;  // outlives the machine, whose lines may still call it
  machine::Machine pc_;
};

// --- The far end's bytes, read by the CPU's wait ---

struct StreamCase {
  const char* name;
  Kind kind;
  Waiter waiter;
};

class CpuReadStream : public CpuReadTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(CpuReadStream, ReachesTheUartInOrder) {
  const std::string stream = Stream(48 * 1024);
  FarEnd far_end = Call(GetParam().kind);
  ASSERT_NO_FATAL_FAILURE(Attach(std::move(far_end.line)));
  Writer writer(far_end.fd.get(), stream);
  ASSERT_TRUE(RestUntilGot(stream.size(), GetParam().waiter)) << Got().size() << " bytes";
  EXPECT_TRUE(SameBytes(Got(), stream));
  EXPECT_GE(pc_.LinesReadyFd(), 0) << "still read by the CPU's wait";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CpuReadStream,
    testing::Values(StreamCase{"TcpInTheHalt", Kind::kTcp, Waiter::kHalt},
                    StreamCase{"TcpInTheLinuxSidesWait", Kind::kTcp, Waiter::kLinuxSide},
                    StreamCase{"PtyInTheHalt", Kind::kPty, Waiter::kHalt},
                    StreamCase{"PtyInTheLinuxSidesWait", Kind::kPty, Waiter::kLinuxSide}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// --- Lendings in the middle of a stream ---

// What comes between the end of one lending and the next.
enum class Gap { kNothing, kUartBytes };

struct LendingCase {
  const char* name;
  Gap gap;
};

class CpuReadLendings : public CpuReadTest, public testing::WithParamInterface<LendingCase> {};

// Every byte reaches exactly one of the UART and the borrower, in order,
// whether the line is lent again while its thread is still handing back
// or once the CPU reads it again. The borrower takes a part of the stream
// only, which leaves the rest for the UART and the next lending.
TEST_P(CpuReadLendings, TwoInARowLoseAndDoubleNothing) {
  constexpr std::size_t kLentRoom = 16 * 1024;
  const std::string stream = Stream(256 * 1024);
  FarEnd far_end = CallTcpPeer();
  ASSERT_NO_FATAL_FAILURE(Attach(std::move(far_end.line)));
  Writer writer(far_end.fd.get(), stream);
  for (int lending = 0; lending < 2; ++lending) {
    if (lending == 0 || GetParam().gap == Gap::kUartBytes) {
      const std::size_t had = Got().size();
      ASSERT_TRUE(RestUntilGot(had + 1)) << "the UART's share before lending " << lending;
    }
    Lend(kLentRoom);
    ASSERT_TRUE(borrower_.WaitForRun(kLentRoom)) << "lending " << lending;
    pc_.EndLending(1);
  }
  ASSERT_TRUE(RestUntil([&] { return Got().size() + borrower_.Taken() >= stream.size(); }))
      << Got().size() << " + " << borrower_.Taken() << " bytes";
  EXPECT_TRUE(SameBytes(Got(), Without(stream, borrower_.Runs())));
  EXPECT_GE(pc_.LinesReadyFd(), 0) << "the CPU's wait reads the line again";
}

INSTANTIATE_TEST_SUITE_P(Lines, CpuReadLendings,
                         testing::Values(LendingCase{"AtOnce", Gap::kNothing},
                                         LendingCase{"AfterTheUartHadMore", Gap::kUartBytes}),
                         [](const testing::TestParamInfo<LendingCase>& info) {
                           return std::string(info.param.name);
                         });

class CpuReadHandBack : public CpuReadTest, public testing::WithParamInterface<Waiter> {};

// The line's thread hands back while the CPU rests in a wait longer than
// the test, which watches nothing of the line yet: the hand-back alone
// wakes it, and the far end's next bytes reach the UART. A thread that
// ended before the wait began is watched at once; of a few lendings in a
// row, some end during it.
TEST_P(CpuReadHandBack, WakesALongWait) {
  constexpr int kLendings = 8;
  constexpr auto kLongWait = std::chrono::duration_cast<std::chrono::milliseconds>(kPeerTimeout);
  FarEnd far_end = CallTcpPeer();
  ASSERT_NO_FATAL_FAILURE(Attach(std::move(far_end.line)));
  std::string sent;
  for (int lending = 0; lending < kLendings; ++lending) {
    Lend();
    const int with_reader = ThreadsNow();
    pc_.EndLending(1);
    const std::string after = "after " + std::to_string(lending) + ";";
    sent += after;
    std::thread sender([&] {
      // Once the line's thread (not this one) has gone.
      if (ThreadsDownTo(with_reader)) WriteAll(far_end.fd.get(), after);
    });
    const bool got = RestUntil([&] { return Got() == sent; }, GetParam(), kLongWait);
    sender.join();
    ASSERT_TRUE(got) << "got \"" << Got() << "\" after lending " << lending;
  }
  EXPECT_EQ(borrower_.Taken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, CpuReadHandBack, testing::Values(Waiter::kHalt, Waiter::kLinuxSide),
                         [](const testing::TestParamInfo<Waiter>& info) {
                           return info.param == Waiter::kHalt ? "InTheHalt" : "InTheLinuxSidesWait";
                         });

// --- The far end going ---

struct GoneCase {
  const char* name;
  bool exec;  // a command that ends once told to; else a TCP peer that closes
  bool lent;
  std::string uart, borrowed;
};

class CpuReadFarEndGone : public CpuReadTest, public testing::WithParamInterface<GoneCase> {};

// The program hears NO CARRIER and the carrier drop once, and a borrower
// hears the close once, whoever read the line as the far end went.
TEST_P(CpuReadFarEndGone, IsHeardOnce) {
  const GoneCase& row = GetParam();
  FarEnd far_end = row.exec ? FarEnd{OpenLine("exec:read go; printf bye"), {}} : CallTcpPeer();
  ASSERT_NO_FATAL_FAILURE(Attach(std::move(far_end.line)));
  if (row.lent) Lend();
  if (row.exec) {
    pc_.SendOnLine(1, std::vector<std::uint8_t>{'g', 'o', '\n'});
  } else {
    WriteAll(far_end.fd.get(), "bye");
    far_end.fd.Reset();
  }
  if (row.lent) {
    ASSERT_TRUE(borrower_.WaitForRun(std::string::npos));  // until the far end went
    pc_.EndLending(1);
  }
  // Once the CPU reads the line no more, nothing else can come of it.
  ASSERT_TRUE(RestUntil([&] { return EndsWith(Got(), kNoCarrier) && pc_.LinesReadyFd() < 0; }))
      << "got \"" << Got() << "\"";
  pc_.RunDue();
  EXPECT_EQ(Got(), row.uart);
  EXPECT_EQ(Count(Got(), "NO CARRIER"), 1u);
  EXPECT_EQ(machine::PortIn(kCom1 + zq5_test::kMsr) & kCarrier, 0);
  EXPECT_EQ(borrower_.Closings(), row.lent ? 1 : 0);
  const std::vector<std::string> runs = borrower_.Runs();
  EXPECT_EQ(runs.empty() ? "" : runs.front(), row.borrowed);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CpuReadFarEndGone,
    testing::Values(GoneCase{"TcpPeerClosesWhileReadByTheCpu", false, false, "bye" + kNoCarrier,
                             ""},
                    GoneCase{"TcpPeerClosesWhileLent", false, true, kNoCarrier, "bye"},
                    GoneCase{"CommandEndsWhileReadByTheCpu", true, false, "bye" + kNoCarrier, ""},
                    GoneCase{"CommandEndsWhileLent", true, true, kNoCarrier, "bye"}),
    [](const testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// --- A full UART ---

struct FullCase {
  const char* name;
  int lendings;        // while the UART is full
  std::size_t unread;  // of what each borrower took, given back
};

class CpuReadFullUart : public CpuReadTest, public testing::WithParamInterface<FullCase> {};

// A program that takes no bytes fills its UART's queue, and the far end is
// held back (a pseudo-terminal holds little of its own); once the program
// reads again, a few bytes at a time, nothing is lost or out of order, even
// where lendings began and ended meanwhile, each borrower short of room:
// the line's thread handed the rest of its chunk to the full UART, and
// what a borrower never read comes back behind it.
TEST_P(CpuReadFullUart, HoldsTheFarEndBack) {
  const std::string stream = Stream(256 * 1024);
  FarEnd far_end = CallPtyProgram();
  ASSERT_NO_FATAL_FAILURE(Attach(std::move(far_end.line)));
  TakeBytes(false);
  Writer writer(far_end.fd.get(), stream);
  ASSERT_TRUE(RestUntil([&] { return pc_.LinesReadyFd() < 0; })) << "the UART never filled";
  EXPECT_LT(writer.written(), stream.size()) << "the far end was not held back";
  for (int lending = 0; lending < GetParam().lendings; ++lending) {
    const int threads = ThreadsNow();
    Lend(kRunFound, GetParam().unread);
    ASSERT_TRUE(borrower_.WaitForRun(kRunFound)) << "lending " << lending;
    pc_.EndLending(1);
    // Its thread has handed over the rest of its chunk, and ended.
    ASSERT_TRUE(ThreadsDownTo(threads));
  }
  ASSERT_TRUE(PollUntil([&] { return Got().size() + borrower_.Taken() >= stream.size(); }))
      << Got().size() << " + " << borrower_.Taken() << " bytes";
  EXPECT_TRUE(SameBytes(Got(), Without(stream, borrower_.Runs())));
}

INSTANTIATE_TEST_SUITE_P(Lines, CpuReadFullUart,
                         testing::Values(FullCase{"NotLent", 0, 0},
                                         FullCase{"LentAndGivenBack", 1, 0},
                                         FullCase{"LentTwiceWithUnreadBytes", 2, kRunFound / 4}),
                         [](const testing::TestParamInfo<FullCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

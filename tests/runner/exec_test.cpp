// Load-and-execute for real: a probe program in a current directory of its
// own, run by RunCommand with the serial driver installed, talks to a
// scripted board over the lent line; afterwards the driver, its vector and
// the UART are as they were, and what the board sent that the probe never
// read is in the receive ring, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "runner/runner.h"
#include "serial/serial.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTransferLine = "ZQ5SCR.EXE PORT 2 RX -C ZQ5TERM.GFX";
constexpr const char* kExpectedArgs = "ARGS PORT|2|RX|-C|ZQ5TERM.GFX\n";
constexpr std::uint8_t kReplyReady = 1;
constexpr std::uint8_t kCom2Vector = 0x0B;
constexpr machine::IoPort kCom2 = 0x2F8;
constexpr machine::IoPort kIer = 1, kLcr = 3, kMcr = 4;
constexpr std::uint8_t kDlab = 0x80;
constexpr auto kBoardPatience = 10s;

// A current directory of its own, with the probe in it under a name.
class ProgramDirectory {
 public:
  ProgramDirectory() : scratch_("zq5-exec"), path_(scratch_.path().string()) {
    dos::SetCurrentDirectory(path_);
  }
  ~ProgramDirectory() { dos::SetCurrentDirectory({}); }
  void AddProbe(const std::string& name) const {
    fs::copy_file(ZQ5_EXEC_PROBE, fs::path(path_) / name);
  }
  void AddFile(const std::string& name, const std::string& text, fs::perms perms) const {
    const fs::path file = fs::path(path_) / name;
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    fs::permissions(file, perms);
  }
  const std::string& path() const { return path_; }

 private:
  zq5_test::ScratchDir scratch_;
  std::string path_;
};

// What the UART's driver has set up, read the way the driver reads it.
struct UartState {
  std::uint8_t ier, lcr, mcr, dll, dlm;
  machine::InterruptHandler vector;
  bool operator==(const UartState&) const = default;
};

UartState ReadUart() {
  UartState s{};
  s.ier = machine::PortIn(kCom2 + kIer);
  s.lcr = machine::PortIn(kCom2 + kLcr);
  s.mcr = machine::PortIn(kCom2 + kMcr);
  machine::PortOut(kCom2 + kLcr, s.lcr | kDlab);
  s.dll = machine::PortIn(kCom2);
  s.dlm = machine::PortIn(kCom2 + kIer);
  machine::PortOut(kCom2 + kLcr, s.lcr);
  s.vector = dos::GetIntVec(kCom2Vector);
  return s;
}

// The board's side of the transfer: waits for the program's greeting, sends
// it a line and more, waits for the answer, then sends once more. sent()
// gives all that reached the board so far; send() puts bytes on the line.
struct BoardScript {
  BoardScript(std::function<std::string()> sent_so_far,
              std::function<void(const std::string&)> send_bytes)
      : sent(std::move(sent_so_far)), send(std::move(send_bytes)) {}
  std::function<std::string()> sent;
  std::function<void(const std::string&)> send;
  std::string seen;
  bool finished = false;

  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kBoardPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = sent();
      if (seen.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void Play() {
    if (!WaitFor(kExpectedArgs)) return;
    send("hello\nAFTER1 AFTER2");
    if (!WaitFor("GOT hello\n")) return;
    send("LATE");
    finished = true;
  }
};

std::string DrainRing() {
  std::string got;
  while (!Com_RxEmpty()) got += static_cast<char>(Com_ReadByte());
  return got;
}

// --- On the virtual clock, with the test's thread as the machine's ---

class ExecTest : public ::testing::Test {
 protected:
  ExecTest() {
    dos::ResetMemory();
    dos::ResetExec();
    Com_ResetDriver();
  }
  ~ExecTest() override {
    Com_Uninstall();
    Com_ResetDriver();
    dos::ResetExec();
  }
  void InstallCom2() {
    std::uint16_t error = 1;
    Com_Install(2, error);
    ASSERT_EQ(error, 0);
    Com_SetSpeed(9600);
  }
  std::string Transmitted() {
    const std::vector<std::uint8_t> bytes = machine_.TakeTransmitted(2);
    std::lock_guard lock(transmitted_lock_);
    transmitted_.append(bytes.begin(), bytes.end());
    return transmitted_;
  }

  machine::Machine machine_;
  ProgramDirectory directory_;
  std::mutex transmitted_lock_;
  std::string transmitted_;
};

TEST_F(ExecTest, ProbeGetsTheTailsWordsAndTheLineAndTheRestComesBack) {
  directory_.AddProbe("zq5scr.exe");  // found whatever its case
  InstallCom2();
  const UartState before = ReadUart();
  int stderr_pipe[2];
  ASSERT_EQ(::pipe(stderr_pipe), 0);
  int befores = 0, afters = 0;
  dos::SetExecHooks({[&] {
                       ++befores;
                       return stderr_pipe[1];
                     },
                     [&] { ++afters; },
                     {}});

  BoardScript board{
      [this] { return Transmitted(); },
      [this](const std::string& text) {
        machine_.LineInput(2).Received(std::vector<std::uint8_t>(text.begin(), text.end()));
      }};
  Com_WriteByte(kReplyReady);  // queued, not yet sent
  std::thread board_thread([&] { board.Play(); });
  const std::int16_t result = RunCommand(kTransferLine);
  board_thread.join();

  EXPECT_EQ(result, 0) << "the probe's exit code 3 is not looked at";
  EXPECT_TRUE(board.finished) << board.seen;
  EXPECT_EQ(Transmitted(), std::string(1, kReplyReady) + kExpectedArgs + "GOT hello\n")
      << "the reply reached the board before the program's first byte";
  EXPECT_EQ(befores, 1);
  EXPECT_EQ(afters, 1);
  ::close(stderr_pipe[1]);
  char text[256] = {};
  EXPECT_GT(::read(stderr_pipe[0], text, sizeof text - 1), 0);
  EXPECT_EQ(std::string(text), "probe on standard error in " + directory_.path() + "\n")
      << "its standard error is the hooks', and it runs in the current directory";
  ::close(stderr_pipe[0]);

  machine_.Sleep(100'000);  // the line's pace into the ring
  EXPECT_EQ(DrainRing(), "AFTER1 AFTER2LATE");
  EXPECT_EQ(ReadUart(), before) << "driver, vector and UART untouched";
  // The driver carries on with the same line.
  Com_WriteByte('k');
  machine_.Sleep(10'000);
  EXPECT_EQ(Transmitted().back(), 'k');
}

TEST_F(ExecTest, BoardThatHangsUpEndsTheProgramsInputAfterItsLastBytes) {
  directory_.AddProbe("ZQ5SCR.EXE");
  InstallCom2();
  BoardScript board{[this] { return Transmitted(); },
                    [this](const std::string& text) {
                      machine::LineSink& line = machine_.LineInput(2);
                      line.Received(std::vector<std::uint8_t>(text.begin(), text.end()));
                      line.Closed();
                    }};
  std::thread board_thread([&] {
    if (board.WaitFor(kExpectedArgs)) board.send("half a li");
  });
  EXPECT_EQ(RunCommand(kTransferLine), 0);
  board_thread.join();
  EXPECT_EQ(Transmitted(), std::string(kExpectedArgs) + "GOT half a li\n")
      << "the probe read all the board sent, then the end of its input";
}

// The host's watch decides: a program that ends by itself is waited for,
// one the watch stops is asked to stop (SIGTERM), and one that will not is
// killed once the grace time has passed.
TEST_F(ExecTest, WatchSeesTheEndOrStopsTheProgram) {
  struct Row {
    const char* name;
    const char* command;
    dos::RunWatch watch;
    bool ends_after_grace;
  };
  const Row rows[] = {
      {"ends by itself", "PROBE.EXE", dos::RunWatch::kEnded, false},
      {"stopped", "PROBE.EXE HOLD 1", dos::RunWatch::kStop, false},
      {"deaf to the stop", "PROBE.EXE DEAF 1", dos::RunWatch::kStop, true},
  };
  directory_.AddProbe("PROBE.EXE");
  InstallCom2();
  for (const Row& row : rows) {
    int watched = 0;
    const std::size_t mark = Transmitted().size();
    dos::SetExecHooks({{}, {}, [&](int ended_fd) {
                         ++watched;
                         if (row.watch == dos::RunWatch::kStop) {
                           // Once it is holding, so that a deaf one is deaf already.
                           const auto deadline = std::chrono::steady_clock::now() + kBoardPatience;
                           while (Transmitted().find("HOLDING\n", mark) == std::string::npos &&
                                  std::chrono::steady_clock::now() < deadline) {
                             std::this_thread::sleep_for(1ms);
                           }
                           return dos::RunWatch::kStop;
                         }
                         // The probe waits for a line: give it one, then wait for its end.
                         machine_.LineInput(2).Received(std::vector<std::uint8_t>{'x', '\n'});
                         pollfd ended{ended_fd, POLLIN, 0};
                         EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
                         return dos::RunWatch::kEnded;
                       }});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunCommand(row.command), 0) << row.name;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(watched, 1) << row.name;
    EXPECT_LT(took, 20s) << row.name;
    if (row.ends_after_grace) {
      EXPECT_GE(took, std::chrono::milliseconds(dos::kStopGraceMs)) << row.name;
    }
  }
}

struct ExecErrorCase {
  const char* name;
  std::string program;
  std::uint16_t expected;
  std::uint16_t environment = 0;
};

void PrintTo(const ExecErrorCase& c, std::ostream* os) { *os << c.name; }

class ExecErrorTest : public ExecTest, public ::testing::WithParamInterface<ExecErrorCase> {};

TEST_P(ExecErrorTest, StartThatFailsGivesItsDosCode) {
  directory_.AddProbe("PROBE.EXE");
  directory_.AddFile("DATA.EXE", "not a program\n", fs::perms::owner_read | fs::perms::owner_write);
  directory_.AddFile("TEXT.EXE", "not a program either\n", fs::perms::owner_all);
  fs::create_directory(fs::path(directory_.path()) / "DIR.EXE");
  fs::create_directory(fs::path(directory_.path()) / "SUB");
  directory_.AddProbe("SUB/INSIDE.EXE");
  const ExecErrorCase& c = GetParam();
  const std::vector<std::uint8_t> tail = {0, dos::kTailEnd};
  dos::ExecParameters parameters;
  parameters.command_tail = tail;
  parameters.environment = c.environment;
  EXPECT_EQ(dos::Exec(c.program, parameters), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ExecErrorTest,
    ::testing::Values(
        ExecErrorCase{"Runs", "probe.exe", 0}, ExecErrorCase{"NotThere", "MISSING.EXE", 2},
        ExecErrorCase{"OnPathOnly", "sh", 2}, ExecErrorCase{"WithAPath", "SUB/INSIDE.EXE", 3},
        ExecErrorCase{"WithABackslashPath", "SUB\\INSIDE.EXE", 3},
        ExecErrorCase{"ADirectory", "DIR.EXE", 5}, ExecErrorCase{"NotExecutable", "DATA.EXE", 5},
        ExecErrorCase{"NoKnownFormat", "TEXT.EXE", 11},
        ExecErrorCase{"AnotherEnvironment", "PROBE.EXE", 10, 0x1234}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseFileNameTest, FillsTheBlocksAsDosDoes) {
  struct Row {
    const char* text;
    std::uint8_t drive;
    const char* name_ext;
    std::size_t used;
  };
  const Row rows[] = {
      {" PORT 2 RX", 0, "PORT       ", 5},
      {" 2 RX", 0, "2          ", 2},
      {"  b:zq5term.gfx rest", 2, "ZQ5TERM GFX", 15},
      {" *.G*", 0, "????????G??", 5},
      {" averyverylongname.text", 0, "AVERYVERTEX", 23},
      {"", 0, "           ", 0},
  };
  for (const Row& row : rows) {
    dos::FileControlBlock fcb;
    EXPECT_EQ(dos::ParseFileName(row.text, fcb), row.used) << row.text;
    EXPECT_EQ(fcb.drive, row.drive) << row.text;
    EXPECT_EQ(std::string(fcb.name.begin(), fcb.name.end()) +
                  std::string(fcb.extension.begin(), fcb.extension.end()),
              row.name_ext)
        << row.text;
  }
}

// --- On the real clock, with the machine's own thread ---

// A line whose far end is the test: what the UART sends is kept, and the
// test sends through the sink.
struct BoardLine : machine::Line {
  struct Shared {
    std::mutex lock;
    std::string sent;
    machine::LineSink* sink = nullptr;
  };
  explicit BoardLine(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void Start(machine::LineSink& sink) override {
    std::lock_guard lock(shared->lock);
    shared->sink = &sink;
  }
  void Send(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(shared->lock);
    shared->sent.append(bytes.begin(), bytes.end());
  }
  void Stop() override {}
  std::string Describe() const override { return "board"; }
  std::shared_ptr<Shared> shared;
};

// The real-clock machine with the board's line on COM2 and the driver
// installed there, for a program run through it.
class ExecThreadedTest : public testing::Test {
 protected:
  static machine::MachineConfig RealClock() {
    machine::MachineConfig config;
    config.virtual_clock = false;
    return config;
  }

  void SetUp() override {
    pc_.AttachLine(2, std::make_unique<BoardLine>(shared_));
    dos::ResetMemory();
    dos::ResetExec();
    Com_ResetDriver();
    std::uint16_t error = 1;
    Com_Install(2, error);
    ASSERT_EQ(error, 0);
  }

  void TearDown() override {
    Com_Uninstall();
    Com_ResetDriver();
  }

  std::string Sent() const {
    std::lock_guard lock(shared_->lock);
    return shared_->sent;
  }
  machine::LineSink* Sink() const {
    std::lock_guard lock(shared_->lock);
    return shared_->sink;
  }

  machine::Machine pc_{RealClock()};
  std::shared_ptr<BoardLine::Shared> shared_ = std::make_shared<BoardLine::Shared>();
  ProgramDirectory directory_;
};

TEST_F(ExecThreadedTest, ReplyDrainsFirstAndTheRestReachesTheRingOnTheRealClock) {
  directory_.AddProbe("ZQ5SCR.EXE");
  Com_SetSpeed(19200);

  // About a tenth of a second of queued output ahead of the reply.
  const std::string queued = std::string(200, 'q') + static_cast<char>(kReplyReady);
  for (char c : queued) Com_WriteByte(static_cast<std::uint8_t>(c));
  BoardScript board{[&] { return Sent(); },
                    [&](const std::string& text) {
                      Sink()->Received(std::vector<std::uint8_t>(text.begin(), text.end()));
                    }};
  std::thread board_thread([&] { board.Play(); });
  EXPECT_EQ(RunCommand(kTransferLine), 0);
  board_thread.join();
  EXPECT_TRUE(board.finished) << board.seen;
  EXPECT_EQ(board.seen.substr(0, queued.size() + std::strlen(kExpectedArgs)),
            queued + kExpectedArgs);

  std::string ring;
  const auto deadline = std::chrono::steady_clock::now() + kBoardPatience;
  while (ring.size() < std::strlen("AFTER1 AFTER2LATE") &&
         std::chrono::steady_clock::now() < deadline) {
    ring += DrainRing();
    pc_.Sleep(1000);
  }
  EXPECT_EQ(ring, "AFTER1 AFTER2LATE");
  EXPECT_EQ(dos::GetIntVec(kCom2Vector), &Com_Isr);
}

// A board that floods a program that reads nothing is held back at the
// line, not stored: what it got onto the line stays within what the relay
// and the program's input pipe hold, and all of it reaches the program once
// it reads.
TEST_F(ExecThreadedTest, FloodWhileTheProgramReadsNothingIsHeldBackNotStored) {
  constexpr std::size_t kFlood = 4 << 20, kChunk = 4096;
  constexpr std::size_t kHeldAtMost = 1 << 20;  // relay, pipe and a chunk, with room to spare
  constexpr auto kStuck = 200ms;
  directory_.AddProbe("PROBE.EXE");

  std::atomic<std::size_t> pushed{0};
  std::size_t pushed_while_holding = 0;
  std::thread flooder;
  std::thread board([&] {
    BoardScript script{[&] { return Sent(); }, [](const std::string&) {}};
    if (!script.WaitFor("HOLDING\n")) return;
    flooder = std::thread([&] {
      machine::LineSink* sink = Sink();
      const std::vector<std::uint8_t> chunk(kChunk, 'f');
      for (std::size_t n = 0; n < kFlood; n += kChunk) {
        if (!sink->Received(chunk)) return;
        pushed += kChunk;
      }
    });
    // Until the flood is all on the line or has made no headway for a while.
    std::size_t last = 0;
    auto since = std::chrono::steady_clock::now();
    while (pushed < kFlood && std::chrono::steady_clock::now() - since < kStuck) {
      std::this_thread::sleep_for(1ms);
      if (pushed != last) {
        last = pushed;
        since = std::chrono::steady_clock::now();
      }
    }
    pushed_while_holding = pushed;
    directory_.AddFile("GO", "", fs::perms::owner_all);
  });
  EXPECT_EQ(RunCommand("PROBE.EXE HOLD " + std::to_string(kFlood)), 0);
  board.join();
  if (flooder.joinable()) flooder.join();
  EXPECT_GT(pushed_while_holding, 0u);
  EXPECT_LE(pushed_while_holding, kHeldAtMost) << "the relay kept what the program never took";
  EXPECT_NE(Sent().find("READ " + std::to_string(kFlood) + "\n"), std::string::npos)
      << "the program got the whole flood once it read: " << Sent().substr(0, 200);
}

}  // namespace

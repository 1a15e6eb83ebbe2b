// The exit chain, Halt, run-time errors and RunProgram.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "tests/support/reset.h"

namespace {

// Exit handlers are plain functions, so what they do is recorded here; the
// fixture starts every test with an empty record and an empty chain.
std::vector<std::string>& Ran() {
  static std::vector<std::string> ran;
  return ran;
}

// Two handlers that chain as a unit's handler does: save the slot, put
// themselves first, put the saved one back when they run.
dos::ExitProc saved_by_first = nullptr;
dos::ExitProc saved_by_second = nullptr;
void FirstHandler() {
  Ran().push_back("first");
  dos::SetExitProc(saved_by_first);
}
void SecondHandler() {
  Ran().push_back("second");
  dos::SetExitProc(saved_by_second);
}
void InstallBoth() {
  saved_by_first = dos::GetExitProc();
  dos::SetExitProc(FirstHandler);
  saved_by_second = dos::GetExitProc();
  dos::SetExitProc(SecondHandler);
}

dos::ExitProc saved_by_halting = nullptr;
void HaltingHandler() {
  Ran().push_back("halting");
  dos::SetExitProc(saved_by_halting);
  dos::Halt(42);
}

class DosProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Ran().clear();
    zq5_test::ResetProgram();
  }
  void TearDown() override { zq5_test::ResetProgram(); }
};

TEST_F(DosProgram, NormalReturnIsZeroAndRunsTheChainLastInFirst) {
  const int code = dos::RunProgram([](const auto&) { InstallBoth(); }, {});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(dos::GetExitProc(), nullptr);
}

TEST_F(DosProgram, ProgramSeesItsArguments) {
  std::vector<std::string> seen;
  dos::RunProgram([&](const auto& args) { seen = args; }, {"2400", "2"});
  EXPECT_EQ(seen, (std::vector<std::string>{"2400", "2"}));
}

TEST_F(DosProgram, HaltGivesItsCodeAfterTheChainAndSkipsTheRest) {
  bool went_on = false;
  const int code = dos::RunProgram(
      [&](const auto&) {
        InstallBoth();
        dos::Halt(99);
        went_on = true;
      },
      {});
  EXPECT_EQ(code, 99);
  EXPECT_FALSE(went_on);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"second", "first"}));
}

TEST_F(DosProgram, HandlerThatHaltsChangesTheCodeAndTheChainGoesOn) {
  const int code = dos::RunProgram(
      [](const auto&) {
        saved_by_first = dos::GetExitProc();
        dos::SetExitProc(FirstHandler);
        saved_by_halting = dos::GetExitProc();
        dos::SetExitProc(HaltingHandler);
        dos::Halt(7);
      },
      {});
  EXPECT_EQ(code, 42);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"halting", "first"}));
}

struct EscapeCase {
  const char* name;
  void (*raise)();
};

const EscapeCase kEscapes[] = {
    {"RunTimeError", [] { dos::RunError(dos::run_time::kHeapOverflow); }},
    {"StandardException", [] { throw std::out_of_range("index"); }},
    {"AnythingElse", [] { throw 5; }},
};

class DosRunTimeError : public DosProgram, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(DosRunTimeError, RunsTheChainAndReportsOnStandardError) {
  testing::internal::CaptureStderr();
  const int code = dos::RunProgram(
      [](const auto&) {
        InstallBoth();
        GetParam().raise();
      },
      {});
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, dos::kRunTimeErrorExit);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"second", "first"}));
  EXPECT_NE(message.find("Runtime error"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Table, DosRunTimeError, ::testing::ValuesIn(kEscapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DosProgram, RunTimeErrorNamesItsNumber) {
  testing::internal::CaptureStderr();
  dos::RunProgram([](const auto&) { dos::GetMem(0xFFFFFFFF); }, {});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Runtime error 203"), std::string::npos);
}

// A stream buffer that halts when written to, as the console does on Ctrl-Break.
class HaltingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { dos::Halt(255); }
  std::streamsize xsputn(const char*, std::streamsize) override { dos::Halt(255); }
};

TEST_F(DosProgram, HaltWorksFromInsideAStreamWrite) {
  HaltingBuffer halting;
  std::streambuf* saved = std::cout.rdbuf(&halting);
  std::cout.exceptions(std::ios_base::badbit);
  const int code = dos::RunProgram(
      [](const auto&) {
        InstallBoth();
        std::cout << "text" << std::flush;
      },
      {});
  EXPECT_TRUE(std::cout.good()) << "RunProgram leaves standard output usable";
  std::cout.exceptions(std::ios_base::goodbit);
  std::cout.rdbuf(saved);
  EXPECT_EQ(code, 255);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"second", "first"}));
}

TEST_F(DosProgram, BreakFlag) {
  EXPECT_FALSE(dos::BreakPending());
  dos::RequestBreak();
  EXPECT_TRUE(dos::BreakPending());
  dos::ClearBreak();
  EXPECT_FALSE(dos::BreakPending());
}

}  // namespace

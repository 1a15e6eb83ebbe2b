// A fresh machine and program per test, for the tests that run the whole
// program on a machine with a virtual clock and no thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ansi/ansi.h"
#include "main/zq5term.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "serial/serial.h"
#include "tests/support/reset.h"

namespace zq5_test {

constexpr machine::IoPort kCom1Base = 0x3F8;
constexpr machine::IoPort kCom1Ier = kCom1Base + 1;
constexpr machine::IoPort kCom1Mcr = kCom1Base + 4;
constexpr std::uint8_t kCom1Vector = 0x0C;
constexpr std::uint8_t kScanUp = 0x48;
constexpr std::uint8_t kScanA = 0x1E;

inline void OldHandler() {}

// A fresh machine and program per test. The poll hook lets virtual time pass
// and runs the test's own step, so the main loop can be steered from outside.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::MachineConfig config;
    config.pacing = false;
    program_ = std::make_unique<ProgramOnMachine>(config);
    pc_ = &program_->machine();
    machine::SetVector(kCom1Vector, OldHandler);
    crt::SetPollHook([this](bool) {
      ++polls_;
      if (on_poll_) on_poll_(polls_);
      machine::Current().Sleep(100);
    });
  }

  void TearDown() override {
    program_.reset();
    pc_ = nullptr;
  }

  int Run(std::vector<std::string> args) { return dos::RunProgram(ZQ5TermMain, args); }

  void Type(std::uint8_t code, std::uint8_t scan) { pc_->keyboard().Push({code, scan}); }
  void TypeEscape() { Type(27, machine::scan::kEscape); }

  // Row (1-based) of the screen as text, trailing blanks kept.
  std::string Row(int row) const {
    auto cells = pc_->video().Buffer(crt::VideoSegment);
    std::string text;
    const std::size_t start = static_cast<std::size_t>(row - 1) * crt::ScreenColumns * 2;
    for (std::size_t c = 0; c < crt::ScreenColumns; ++c) {
      text += static_cast<char>(cells[start + c * 2]);
    }
    return text;
  }
  std::string Trimmed(int row) const {
    std::string text = Row(row);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }

  std::unique_ptr<ProgramOnMachine> program_;
  machine::Machine* pc_ = nullptr;
  std::function<void(int)> on_poll_;
  int polls_ = 0;
};

}  // namespace zq5_test

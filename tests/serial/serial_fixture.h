// A fresh machine (virtual clock, no thread) and a fresh driver per test,
// with helpers that read the UART and the PIC the way the driver sees them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "serial/serial.h"
#include "tests/machine/trace_text.h"
#include "tests/support/reset.h"

namespace zq5_test {

inline constexpr machine::IoPort kCom1 = 0x3F8;
inline constexpr machine::IoPort kCom2 = 0x2F8;
inline constexpr machine::IoPort kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5;
inline constexpr std::uint8_t kCom1Vector = 0x0C;
inline constexpr std::uint8_t kCom2Vector = 0x0B;

inline machine::MachineConfig SerialConfig(bool pacing) {
  machine::MachineConfig config;
  config.pacing = pacing;
  return config;
}

// A handler that stands for whatever held the vector before the driver.
inline void PreviousHandler() {}

class SerialTest : public ::testing::Test {
 protected:
  explicit SerialTest(bool pacing = false) : program_(SerialConfig(pacing)) {}
  ~SerialTest() override { Com_Uninstall(); }

  std::uint16_t Install(std::uint16_t port) {
    std::uint16_t error = 0xFFFF;
    Com_Install(port, error);
    return error;
  }
  void Push(const std::vector<std::uint8_t>& bytes, int com = 1) {
    machine_.LineInput(com).Received(bytes);
  }
  void StartTrace(bool reads_too = false) { machine_.bus().StartTrace(reads_too); }
  std::vector<std::string> Trace() { return TraceLines(machine_.bus().TakeTrace()); }

  ProgramOnMachine program_;
  machine::Machine& machine_ = program_.machine();
};

}  // namespace zq5_test

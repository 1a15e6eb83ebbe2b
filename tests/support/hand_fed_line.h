// A line whose far end a test plays by hand: the test calls the sink the
// line was started with, as the line's reader thread would, and whatever
// the machine sends is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/machine/line.h"

namespace zq5_test {

class HandFedLine : public machine::Line {
 public:
  explicit HandFedLine(std::string description = "by hand")
      : description_(std::move(description)) {}
  void Start(machine::LineSink& sink) override { sink_ = &sink; }
  void Send(std::span<const std::uint8_t>) override {}
  void Stop() override {}
  std::string Describe() const override { return description_; }
  machine::LineSink* sink_ = nullptr;  // the sink the line was started with

 private:
  std::string description_;
};

}  // namespace zq5_test

#include "platform/linux/lines/zmodem_headers.h"

namespace linux_side {
namespace {

constexpr int kNotHex = -1;
constexpr int kHexDigitBits = 4;
constexpr int kTenAsHex = 10;

// ZMODEM writes its hex digits in lower case.
int HexValue(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + kTenAsHex;
  return kNotHex;
}

}  // namespace

std::optional<std::uint8_t> ZmodemHeaderMatcher::Take(std::uint8_t byte) {
  const State was = state_;
  state_ = State::kIdle;
  switch (was) {
    case State::kIdle:
      if (byte == zmodem::kPad) state_ = State::kPad;
      break;
    case State::kPad:
      if (byte == zmodem::kPad) state_ = State::kPads;
      break;
    case State::kPads:  // more pads may come before the escape
      if (byte == zmodem::kPad) state_ = State::kPads;
      if (byte == zmodem::kZdle) state_ = State::kZdle;
      break;
    case State::kZdle:
      if (byte == zmodem::kHexHeader) state_ = State::kHexHeader;
      if (byte == zmodem::kPad) state_ = State::kPad;
      break;
    case State::kHexHeader:
      if (HexValue(byte) != kNotHex) {
        high_ = static_cast<std::uint8_t>(HexValue(byte));
        state_ = State::kTypeHigh;
      }
      if (byte == zmodem::kPad) state_ = State::kPad;
      break;
    case State::kTypeHigh:
      if (HexValue(byte) != kNotHex)
        return static_cast<std::uint8_t>(high_ << kHexDigitBits | HexValue(byte));
      if (byte == zmodem::kPad) state_ = State::kPad;
      break;
  }
  return std::nullopt;
}

}  // namespace linux_side

#include "platform/linux/lines/zmodem_headers.h"

#include <string_view>
#include <utility>

#include "platform/linux/lines/capture_tap.h"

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

// The sink that the line is started with: each received byte passes this
// line's matcher, then goes on.
class ReceiverSink : public ForwardingSink {
 public:
  ReceiverSink(machine::LineSink& sink, ZmodemReceiverWatch& watch)
      : ForwardingSink(sink), watch_(watch) {}
  bool Received(std::span<const std::uint8_t> bytes) override {
    for (const std::uint8_t byte : bytes) {
      if (headers_.Take(byte) == zmodem::kZrinit) watch_.ReceiverReady();
    }
    return sink().Received(bytes);
  }

 private:
  ZmodemReceiverWatch& watch_;
  ZmodemHeaderMatcher headers_;  // the reader thread's alone
};

class ReceiverWatchedLine : public WrappedLine {
 public:
  ReceiverWatchedLine(std::unique_ptr<machine::Line> line,
                      std::shared_ptr<ZmodemReceiverWatch> watch)
      : WrappedLine(std::move(line)), watch_(std::move(watch)) {}

 private:
  std::unique_ptr<machine::LineSink> MakeSink(machine::LineSink& sink) override {
    return std::make_unique<ReceiverSink>(sink, *watch_);
  }
  std::shared_ptr<ZmodemReceiverWatch> watch_;
};

}  // namespace

std::size_t ZmodemSessionEnd(std::span<const std::uint8_t> sent) {
  // ZDLE, a hex header, the frame type in two hex digits; the digits after
  // it are lower case, so "OO" is the sender's own over and out.
  const char fin[] = {static_cast<char>(zmodem::kZdle), static_cast<char>(zmodem::kHexHeader), '0',
                      static_cast<char>('0' + zmodem::kZfin)};
  const std::string_view fin_header(fin, sizeof fin);
  constexpr std::string_view kOverAndOut = "OO";
  const std::string_view text(reinterpret_cast<const char*>(sent.data()), sent.size());
  const std::size_t at = text.rfind(fin_header);
  if (at == std::string_view::npos) return std::string_view::npos;
  const std::size_t over = text.find(kOverAndOut, at + fin_header.size());
  return over == std::string_view::npos ? over : over + kOverAndOut.size();
}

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

std::size_t ZmodemHeaderMatcher::Matched() const {
  switch (state_) {
    case State::kIdle:
      return 0;
    case State::kPad:
      return 1;
    case State::kPads:
      return 2;
    case State::kZdle:
      return 3;
    case State::kHexHeader:
      return 4;
    case State::kTypeHigh:
      return 5;
  }
  return 0;
}

void ZmodemReceiverWatch::ReceiverReady() {
  if (paused_.load()) return;
  asked_.store(true);
  if (wake_) wake_();
}

std::unique_ptr<machine::Line> WatchForReceiver(std::unique_ptr<machine::Line> line,
                                                std::shared_ptr<ZmodemReceiverWatch> watch) {
  if (!line) return line;
  return std::make_unique<ReceiverWatchedLine>(std::move(line), std::move(watch));
}

}  // namespace linux_side

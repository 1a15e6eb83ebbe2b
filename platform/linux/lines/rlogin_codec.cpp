/*
 * Builds the bytes that open an RLogin call and splits what the host sends into data and control
 * bytes. The decoder does no reading or writing: the caller marks the urgent byte with MarkNext,
 * passes bytes to Receive, and sends whatever lands in answer. Its state lasts between calls, so
 * the stream may be cut anywhere.
 */
#include "platform/linux/lines/rlogin_codec.h"

namespace linux_side {
namespace {

constexpr std::uint8_t kZero = 0;
constexpr unsigned kByteBits = 8;
constexpr std::uint16_t kByteMask = 0xFF;

void AppendString(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(kZero);
}

// High byte first: 80 goes out as 00 50.
void AppendNumber(std::vector<std::uint8_t>& out, std::uint16_t number) {
  out.push_back(static_cast<std::uint8_t>(number >> kByteBits));
  out.push_back(static_cast<std::uint8_t>(number & kByteMask));
}

}  // namespace

std::vector<std::uint8_t> RloginStart(const std::string& local_user, const std::string& remote_user,
                                      const std::string& terminal_type, unsigned baud) {
  // This lone zero is the empty first string.
  std::vector<std::uint8_t> start{kZero};
  AppendString(start, local_user);
  AppendString(start, remote_user);
  AppendString(start, terminal_type + "/" + std::to_string(baud));
  return start;
}

void RloginDecoder::Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                            std::vector<std::uint8_t>& answer) {
  for (const std::uint8_t byte : bytes) {
    // Checked before the state, so a control byte that comes ahead of the host's answer is not
    // taken for that answer.
    if (control_next_) {
      control_next_ = false;
      Control(byte, data, answer);
      continue;
    }
    switch (state_) {
      case State::AwaitingAnswer:
        // A zero byte says the host took the start; anything else is its
        // refusal's text, which the user should read.
        state_ = State::Data;
        if (byte != kZero) data.push_back(byte);
        break;
      case State::Data:
        data.push_back(byte);
        break;
    }
  }
}

void RloginDecoder::Control(std::uint8_t byte, std::vector<std::uint8_t>& data,
                            std::vector<std::uint8_t>& answer) {
  // What arrived before the flush and is still here is not shown.
  if (byte & rlogin::kFlushOutput) data.clear();
  if (byte & rlogin::kRawFlow) local_flow_ = false;
  // Tested after kRawFlow, so local flow control wins if both bits are set.
  if (byte & rlogin::kLocalFlow) local_flow_ = true;
  if (byte & rlogin::kWindowSize) AnswerWindowSize(answer);
}

void RloginDecoder::AnswerWindowSize(std::vector<std::uint8_t>& answer) const {
  answer.insert(answer.end(), {rlogin::kAnswerMarker, rlogin::kAnswerMarker, rlogin::kAnswerSize,
                               rlogin::kAnswerSize});
  // Rows go before columns, the reverse of the constructor's order: 80 by 25 gives 00 19 00 50.
  AppendNumber(answer, rows_);
  AppendNumber(answer, columns_);
  AppendNumber(answer, 0);  // no pixel sizes: a text screen
  AppendNumber(answer, 0);
}

}  // namespace linux_side

// Private to the lines: the RLogin protocol of an RLogin line, apart from
// its socket. The client opens with four strings, each ending in a zero
// byte: an empty one, the user here, the user there and "TERM/SPEED". The
// host answers with a zero byte, then sends data, with its control bytes
// as TCP urgent data: the line says where the urgent mark is (MarkNext),
// and the byte after it is a control byte, not data.
//   control byte bits: 0x02 flush the output, 0x10 stop/start (^S ^Q) are
//   data, 0x20 they are flow control here, 0x80 tell the window size.
//   window size: FF FF 's' 's', then rows, columns, width and height in
//   pixels, each a 16-bit number in network order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace linux_side {

namespace rlogin {
inline constexpr std::uint8_t kFlushOutput = 0x02, kRawFlow = 0x10, kLocalFlow = 0x20,
                              kWindowSize = 0x80;
inline constexpr std::uint8_t kAnswerMarker = 0xFF, kAnswerSize = 's';
inline constexpr std::size_t kWindowAnswerLength = 12;
}  // namespace rlogin

// The start bytes the client sends.
std::vector<std::uint8_t> RloginStart(const std::string& local_user, const std::string& remote_user,
                                      const std::string& terminal_type, unsigned baud);

class RloginDecoder {
 public:
  RloginDecoder(std::uint16_t columns, std::uint16_t rows) : columns_(columns), rows_(rows) {}
  // The next byte that arrives is the urgent one: a control byte.
  void MarkNext() { control_next_ = true; }
  // Takes what the host sent: its data is appended to data, and what the
  // client must answer (the window size) to answer.
  void Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
               std::vector<std::uint8_t>& answer);
  // Whether ^S and ^Q are the client's own flow control (the host says).
  bool LocalFlowControl() const { return local_flow_; }
  // Whether the host has answered the start with its zero byte.
  bool Started() const { return state_ == State::Data; }

 private:
  enum class State : std::uint8_t { AwaitingAnswer, Data };
  void Control(std::uint8_t byte, std::vector<std::uint8_t>& data,
               std::vector<std::uint8_t>& answer);
  void AnswerWindowSize(std::vector<std::uint8_t>& answer) const;

  std::uint16_t columns_, rows_;
  State state_ = State::AwaitingAnswer;
  bool control_next_ = false;
  bool local_flow_ = true;
};

}  // namespace linux_side

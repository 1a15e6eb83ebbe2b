// ZMODEM's hex headers as they pass in the board's bytes: "**", ZDLE, 'B',
// then the frame type as two hex digits. A receiver that the board starts
// (rz) announces itself with ZRINIT, a sender (sz) with ZRQINIT. Only the
// start of the header is read: enough to know what began, cheap enough
// for every received byte, and anything else is passed over. A false
// "**" in ANSI art costs nothing but a reset.
#pragma once

#include <cstdint>
#include <optional>

namespace linux_side {

namespace zmodem {
inline constexpr std::uint8_t kPad = '*';
inline constexpr std::uint8_t kZdle = 0x18;  // CAN, ZMODEM's escape
inline constexpr std::uint8_t kHexHeader = 'B';
// Frame types.
inline constexpr std::uint8_t kZrqinit = 0;  // a sender asks for a receiver
inline constexpr std::uint8_t kZrinit = 1;   // a receiver is ready
}  // namespace zmodem

class ZmodemHeaderMatcher {
 public:
  // The next received byte; the frame type once a header's type is read.
  std::optional<std::uint8_t> Take(std::uint8_t byte);

 private:
  enum class State : std::uint8_t { kIdle, kPad, kPads, kZdle, kHexHeader, kTypeHigh };
  State state_ = State::kIdle;
  std::uint8_t high_ = 0;
};

}  // namespace linux_side

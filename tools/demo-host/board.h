// The demo board's session with one caller: a welcome screen, the presence
// handshake, the library query (and the library by XMODEM-1K when the
// caller holds the stock one), then a menu until the caller says goodbye or
// hangs up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/demo-host/line.h"

namespace demo {

// The board's host codes, as a terminal of ours understands them.
namespace host_code {
inline constexpr std::uint8_t kClearScreen = 12;
inline constexpr std::uint8_t kPresence = 16;        // the caller answers kPresenceAnswer
inline constexpr std::uint8_t kPresenceAnswer = 17;  // also the start of a picture request
inline constexpr std::uint8_t kPicture = 17;         // then kPictureSecond and a letter
inline constexpr std::uint8_t kPictureSecond = 20;
inline constexpr std::uint8_t kLibraryQuery = 18;  // answered kStockLibrary or kOwnLibrary
inline constexpr std::uint8_t kStockLibrary = 1;
inline constexpr std::uint8_t kOwnLibrary = 2;
}  // namespace host_code

// The name of a key the caller's terminal sends as 0 and this scan code.
std::string ExtendedKeyName(std::uint8_t scan_code);

// Runs the session; library is the board's own picture library.
void RunBoard(Line& line, std::span<const std::uint8_t> library);

}  // namespace demo

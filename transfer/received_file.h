// What becomes of the bytes a transfer brought: how much of the padding of
// the last block is cut, whether they are a picture library, and which file
// in the current directory they replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace transfer {

// The most a library can be: an LBR counts its sectors in 16 bits.
inline constexpr std::size_t kMaxSectors = 0xFFFF;

// True when the bytes open as a picture library: entry 0 is a directory
// entry of 1 to 511 sectors, the file holds the whole directory, and every
// active member lies within the file.
bool IsPictureLibrary(std::span<const std::uint8_t> file);

// How many of the received bytes to keep. XMODEM carries no length, so a
// library is cut back to the end of its directory or of the last sector of
// its furthest member, whichever is further (a library is whole sectors,
// the unused end of a member's last sector included), whatever lies beyond;
// any other file keeps whole 128-byte sectors, losing only the sectors of
// its last block (last_block_bytes long) after the first that are nothing
// but padding.
std::size_t KeptLength(std::span<const std::uint8_t> received, std::size_t last_block_bytes);

// How much the sender sent, in whole 128-byte sectors: the received bytes
// less the sectors of the last block after the first that are nothing but
// padding. A sender that sent more than a library can be sent no library,
// whatever its first sectors say.
std::size_t SentLength(std::span<const std::uint8_t> received, std::size_t last_block_bytes);

// True when the name has no directory part (no "/", "\" or drive), so the
// file is in the current directory.
bool IsPlainFileName(std::string_view name);

// The name under which the current directory holds the file, matched
// without regard to case as DOS does; the name itself when none matches.
std::string ResolveInCurrentDirectory(std::string_view name);

}  // namespace transfer

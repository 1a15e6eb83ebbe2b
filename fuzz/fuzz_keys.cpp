// Arbitrary bytes as the user's terminal input, decoded as the session does:
// each chunk that arrives is added to what was left, decoded, and what the
// decoder consumed is taken off; the end is decoded as a pause. Fed whole
// and fed in the chunks that the input's first byte picks, the same keys
// must come out, and no call may consume more than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/linux/terminal/keys.h"

namespace {

using Keys = std::vector<machine::KeyWord>;

// The longest chunk fed at once; chunk lengths cycle through 1..kMaxChunk.
constexpr std::size_t kMaxChunk = 16;

void Decode(std::vector<std::uint8_t>& pending, bool paused, Keys& keys) {
  const linux_side::KeyDecode decoded = linux_side::DecodeKeys(pending, paused);
  if (decoded.consumed > pending.size()) std::abort();
  keys.insert(keys.end(), decoded.keys.begin(), decoded.keys.end());
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(decoded.consumed));
}

// seed 0 feeds the input whole; any other picks the chunks' lengths.
Keys DecodeInChunks(std::span<const std::uint8_t> input, std::size_t seed) {
  Keys keys;
  std::vector<std::uint8_t> pending;
  std::size_t step = seed;
  while (!input.empty()) {
    const std::size_t length =
        seed == 0 ? input.size() : std::min(input.size(), step % kMaxChunk + 1);
    pending.insert(pending.end(), input.begin(),
                   input.begin() + static_cast<std::ptrdiff_t>(length));
    input = input.subspan(length);
    step = step * 5 + 3;  // a cheap walk over the chunk lengths
    Decode(pending, false, keys);
  }
  // A pause decodes whatever is left as it stands: nothing may stay behind.
  Decode(pending, true, keys);
  if (!pending.empty()) std::abort();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const Keys whole = DecodeInChunks(input, 0);
  const Keys split = DecodeInChunks(input, data[0] + 1);
  if (whole != split) std::abort();
  return 0;
}

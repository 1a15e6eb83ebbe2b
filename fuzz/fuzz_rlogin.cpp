// The RLogin line's decoding of its host's bytes. Two checks on each input:
// - the input as data with no urgent mark, whole and in the chunks that
//   its first byte picks: the same data, and nothing to answer;
// - the input as chunks each of which may begin at the urgent mark (its
//   length byte says): one window-size answer for each control byte that
//   asks for it, and never more data than bytes came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/linux/lines/rlogin_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxChunk = 64;
constexpr std::uint8_t kMarkedBit = 0x80;  // in a chunk's length byte: it starts at the mark
constexpr std::uint16_t kColumns = 80, kRows = 25;
// A stream this long has met every rule many times; longer ones only slow the search.
constexpr std::size_t kMaxInput = 64 * 1024;

// seed 0 feeds the input whole; any other picks the chunks' lengths.
Bytes DecodeUnmarked(std::span<const std::uint8_t> input, std::size_t seed) {
  linux_side::RloginDecoder decoder(kColumns, kRows);
  Bytes data, answer;
  std::size_t at = 0, step = seed;
  while (at < input.size()) {
    step = step * 1103515245 + 12345;
    const std::size_t length = seed == 0 ? input.size() : 1 + step % kMaxChunk;
    const auto chunk = input.subspan(at, std::min(length, input.size() - at));
    decoder.Receive(chunk, data, answer);
    at += chunk.size();
  }
  if (!answer.empty()) std::abort();  // nothing is asked without a mark
  return data;
}

void CheckMarkedChunks(std::span<const std::uint8_t> input) {
  linux_side::RloginDecoder decoder(kColumns, kRows);
  Bytes answer;
  std::size_t asked = 0, at = 0;
  while (at < input.size()) {
    const std::uint8_t head = input[at++];
    const std::size_t length = std::min<std::size_t>(head % kMaxChunk, input.size() - at);
    const auto chunk = input.subspan(at, length);
    at += length;
    if ((head & kMarkedBit) && !chunk.empty()) {
      decoder.MarkNext();
      if (chunk[0] & linux_side::rlogin::kWindowSize) ++asked;
    }
    Bytes data;
    decoder.Receive(chunk, data, answer);
    if (data.size() > chunk.size()) std::abort();
  }
  if (answer.size() != asked * linux_side::rlogin::kWindowAnswerLength) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const std::span<const std::uint8_t> input(data, size);
  if (DecodeUnmarked(input, 0) != DecodeUnmarked(input, input[0] + 1u)) std::abort();
  CheckMarkedChunks(input);
  return 0;
}

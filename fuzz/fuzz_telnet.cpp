// The telnet line's decoding. Two checks on each input:
// - the input as bytes from the far end, decoded whole and in the chunks
//   that its first byte picks: the same data and the same replies;
// - the input as a script that builds a telnet stream of text, commands,
//   negotiations and subnegotiations (overlong ones too), fed in chunks: the
//   data that comes out is exactly the text, in order, and no byte of a
//   command or subnegotiation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/linux/lines/telnet_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxChunk = 64;
constexpr std::uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251;
constexpr std::uint8_t kCarriageReturn = 13, kNul = 0, kNotNul = 1;
// Commands that take no option: NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, and
// a stray SE.
constexpr std::uint8_t kCommands[] = {241, 242, 243, 244, 245, 246, 247, 248, 249, kSe};
constexpr std::size_t kMaxTextRun = 32;
constexpr std::size_t kSubnegotiationStep = 32;
// A stream this long has met every rule many times; longer ones only slow the search.
constexpr std::size_t kMaxWire = 64 * 1024;

struct Decoded {
  Bytes data;
  Bytes replies;
  bool operator==(const Decoded&) const = default;
};

// seed 0 feeds the input whole; any other picks the chunks' lengths.
Decoded DecodeInChunks(std::span<const std::uint8_t> input, std::size_t seed) {
  Decoded out;
  linux_side::TelnetCodec codec([&](std::span<const std::uint8_t> bytes) {
    out.replies.insert(out.replies.end(), bytes.begin(), bytes.end());
  });
  std::size_t step = seed;
  while (!input.empty()) {
    const std::size_t length =
        seed == 0 ? input.size() : std::min(input.size(), step % kMaxChunk + 1);
    codec.Receive(input.first(length), out.data);
    input = input.subspan(length);
    step = step * 5 + 3;  // a cheap walk over the chunk lengths
  }
  return out;
}

// Reads the script a byte at a time; zeros once it runs out.
class Script {
 public:
  explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Done() const { return at_ >= bytes_.size(); }
  std::uint8_t Next() { return Done() ? 0 : bytes_[at_++]; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct Stream {
  Bytes wire;
  Bytes text;  // the data the wire carries
  std::uint8_t last_text = 0;

  void Text(std::uint8_t byte) {
    // Outside BINARY, CR NUL is a bare CR; whether BINARY is on depends on
    // the negotiation, so the script never makes that pair.
    if (last_text == kCarriageReturn && byte == kNul) byte = kNotNul;
    wire.push_back(byte);
    if (byte == kIac) wire.push_back(kIac);
    text.push_back(byte);
    last_text = byte;
  }
  void Body(std::uint8_t byte) {
    wire.push_back(byte);
    if (byte == kIac) wire.push_back(kIac);
  }
};

void Subnegotiation(Script& script, Stream& stream) {
  stream.wire.insert(stream.wire.end(), {kIac, kSb, script.Next()});
  // Up to about 8 KB: past the longest subnegotiation that is kept.
  const std::size_t length =
      script.Next() * kSubnegotiationStep + script.Next() % kSubnegotiationStep;
  const std::uint8_t first = script.Next();
  for (std::size_t i = 0; i < length; ++i) stream.Body(static_cast<std::uint8_t>(first + i));
  // Mostly IAC SE; sometimes another command ends it, as libtelnet allows.
  const std::uint8_t end = script.Next();
  const std::uint8_t command = kCommands[end % std::size(kCommands)];
  stream.wire.insert(stream.wire.end(), {kIac, end < 192 ? kSe : command});
}

Stream Build(Script& script) {
  Stream stream;
  while (!script.Done() && stream.wire.size() < kMaxWire) {
    switch (script.Next() % 4) {
      case 0: {
        const std::size_t length = script.Next() % kMaxTextRun + 1;
        for (std::size_t i = 0; i < length; ++i) stream.Text(script.Next());
        break;
      }
      case 1:  // WILL, WONT, DO or DONT, and any option
        stream.wire.insert(
            stream.wire.end(),
            {kIac, static_cast<std::uint8_t>(kWill + script.Next() % 4), script.Next()});
        break;
      case 2:
        stream.wire.insert(stream.wire.end(),
                           {kIac, kCommands[script.Next() % std::size(kCommands)]});
        break;
      default:
        Subnegotiation(script, stream);
        break;
    }
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if (DecodeInChunks(input, 0) != DecodeInChunks(input, data[0] + 1)) std::abort();

  Script script(input);
  const Stream stream = Build(script);
  if (DecodeInChunks(stream.wire, data[0] + 1).data != stream.text) std::abort();
  return 0;
}

// Any bytes from a sender: the block decoder, and the receiver that drives
// it, must stay inside their buffers, give each whole block its own size,
// and end on any input, with the padding rule and the library check taking
// whatever the receiver kept. The same bytes also make one valid block,
// which the decoder must give back as it was sent.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "transfer/received_file.h"
#include "transfer/xmodem.h"

namespace {

// The fuzzer's bytes as the sender, once; silence after them is an
// immediate timeout, so every wait of the receiver costs nothing.
class BytesChannel : public xmodem::Channel {
 public:
  explicit BytesChannel(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  ReadResult Read(std::span<std::uint8_t> into, int, std::size_t& count) override {
    if (bytes_.empty()) return ReadResult::Timeout;
    // Odd-sized pieces, so that events fall anywhere in a read.
    count = std::min({into.size(), bytes_.size(), std::size_t{1} + bytes_[0] % 97});
    std::copy_n(bytes_.begin(), count, into.begin());
    bytes_ = bytes_.subspan(count);
    return ReadResult::Bytes;
  }
  bool Write(std::span<const std::uint8_t>) override { return true; }

 private:
  std::span<const std::uint8_t> bytes_;
};

void Decode(std::span<const std::uint8_t> bytes, xmodem::CheckKind check) {
  xmodem::BlockDecoder decoder(check);
  while (!bytes.empty()) {
    // Data in pieces of odd sizes, everything else byte by byte.
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1 + bytes[0] % 61);
    const std::size_t taken = decoder.FeedData(bytes.first(piece));
    bytes = bytes.subspan(taken);
    if (taken != 0 || bytes.empty()) continue;
    const std::uint8_t byte = bytes.front();
    bytes = bytes.subspan(1);
    if (decoder.Feed(byte) == xmodem::BlockDecoder::Event::Block) {
      const std::size_t size = decoder.Data().size();
      if (size != xmodem::kShortBlockBytes && size != xmodem::kLongBlockBytes) std::abort();
    }
  }
}

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection), bit by bit,
// and the checksum, written here again so that a slip in the module's own
// does not make the blocks it is checked with.
constexpr std::uint16_t ReferenceCrc(std::span<const std::uint8_t> data) {
  constexpr std::uint16_t kPolynomial = 0x1021;
  constexpr std::uint16_t kTopBit = 0x8000;
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & kTopBit) != 0 ? (crc << 1) ^ kPolynomial : crc << 1);
  }
  return crc;
}

// The catalogue's check value of CRC-16/XMODEM, so the reference itself is
// known right.
constexpr std::uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(ReferenceCrc(kCheckInput) == 0x31C3);

std::uint8_t ReferenceSum(std::span<const std::uint8_t> data) {
  std::uint8_t sum = 0;
  for (const std::uint8_t byte : data) sum = static_cast<std::uint8_t>(sum + byte);
  return sum;
}

// A block number and its complement add up to this.
constexpr std::uint8_t kComplementOf = 0xFF;
constexpr std::uint16_t kLowByte = 0xFF;

struct ValidBlock {
  xmodem::CheckKind check = xmodem::CheckKind::Checksum;
  std::uint8_t number = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> line;  // the block as a sender writes it
};

// The input's first byte picks the size and the check, its second the
// block number; the rest, repeated, fills the data.
ValidBlock MakeBlock(std::span<const std::uint8_t> bytes) {
  ValidBlock block;
  const std::uint8_t kind = bytes.empty() ? 0 : bytes[0];
  const bool long_block = (kind & 1) != 0;
  block.check = (kind & 2) != 0 ? xmodem::CheckKind::Crc : xmodem::CheckKind::Checksum;
  block.number = bytes.size() > 1 ? bytes[1] : 1;
  const std::span<const std::uint8_t> fill = bytes.size() > 2 ? bytes.subspan(2) : bytes;
  block.data.resize(long_block ? xmodem::kLongBlockBytes : xmodem::kShortBlockBytes);
  for (std::size_t i = 0; i < block.data.size(); ++i)
    block.data[i] = fill.empty() ? 0 : fill[i % fill.size()];

  block.line = {long_block ? xmodem::control::kStx : xmodem::control::kSoh, block.number,
                static_cast<std::uint8_t>(kComplementOf - block.number)};
  block.line.insert(block.line.end(), block.data.begin(), block.data.end());
  if (block.check == xmodem::CheckKind::Crc) {
    const std::uint16_t crc = ReferenceCrc(block.data);
    block.line.push_back(static_cast<std::uint8_t>(crc >> 8));
    block.line.push_back(static_cast<std::uint8_t>(crc & kLowByte));
  } else {
    block.line.push_back(ReferenceSum(block.data));
  }
  return block;
}

[[noreturn]] void Fail(const char* what, const ValidBlock& block) {
  std::fprintf(stderr, "valid %zu-byte block %u in %s mode: %s\n", block.data.size(),
               static_cast<unsigned>(block.number),
               block.check == xmodem::CheckKind::Crc ? "CRC" : "checksum", what);
  std::abort();
}

// Feeds the block in pieces of the sizes the input gives, data through
// FeedData where the decoder takes it: no event may come before the last
// byte, and the last must complete the block with its number and data.
void CheckValidBlock(xmodem::BlockDecoder& decoder, const ValidBlock& block,
                     std::span<const std::uint8_t> sizes) {
  std::span<const std::uint8_t> line(block.line);
  std::size_t turn = 0;
  xmodem::BlockDecoder::Event event = xmodem::BlockDecoder::Event::None;
  while (!line.empty()) {
    if (event != xmodem::BlockDecoder::Event::None) Fail("an event before the block's end", block);
    const std::size_t piece =
        sizes.empty() ? line.size() : 1 + sizes[turn++ % sizes.size()] % xmodem::kLongBlockBytes;
    const std::size_t taken = decoder.FeedData(line.first(std::min(piece, line.size())));
    line = line.subspan(taken);
    if (taken != 0 || line.empty()) continue;
    event = decoder.Feed(line.front());
    line = line.subspan(1);
  }
  if (event != xmodem::BlockDecoder::Event::Block) Fail("not decoded as a block", block);
  if (decoder.Number() != block.number) Fail("decoded with another number", block);
  if (!std::ranges::equal(decoder.Data(), block.data)) Fail("decoded with other data", block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Decode(bytes, xmodem::CheckKind::Crc);
  Decode(bytes, xmodem::CheckKind::Checksum);

  // A fresh decoder, and one that has had the input as noise and then
  // dropped whatever block it was in, both take a valid block.
  const ValidBlock block = MakeBlock(bytes);
  xmodem::BlockDecoder fresh(block.check);
  CheckValidBlock(fresh, block, bytes);
  xmodem::BlockDecoder after_noise(block.check);
  for (const std::uint8_t byte : bytes) after_noise.Feed(byte);
  after_noise.Reset();
  CheckValidBlock(after_noise, block, bytes);

  BytesChannel channel(bytes);
  xmodem::ReceiveOptions options;
  options.wanted = size > 0 && (data[0] & 1) ? xmodem::CheckKind::Crc : xmodem::CheckKind::Checksum;
  options.max_bytes = 64 * xmodem::kLongBlockBytes;
  const xmodem::ReceiveResult result = xmodem::Receive(channel, options);
  if (result.data.size() > options.max_bytes + xmodem::kLongBlockBytes) std::abort();
  const std::size_t kept = transfer::KeptLength(result.data, result.last_block_bytes);
  if (kept > result.data.size()) std::abort();
  transfer::IsPictureLibrary(std::span<const std::uint8_t>(result.data).first(kept));
  return 0;
}

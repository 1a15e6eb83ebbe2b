// Any bytes from a sender: the block decoder, and the receiver that drives
// it, must stay inside their buffers, give each whole block its own size,
// and end on any input, with the padding rule and the library check taking
// whatever the receiver kept.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <span>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Decode(bytes, xmodem::CheckKind::Crc);
  Decode(bytes, xmodem::CheckKind::Checksum);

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

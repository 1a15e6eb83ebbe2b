// XMODEM on a byte channel: the block decoder, a receiver and a sender.
//
// A block on the line:
//   SOH (128 data bytes) or STX (1024 data bytes)
//   block number (1, 2, ... modulo 256)   its complement (255 - number)
//   data   check: one byte, the sum of the data modulo 256 (checksum mode),
//                 or two bytes, CRC-16/XMODEM high byte first (CRC mode)
// The receiver asks for CRC mode with 'C' and for checksum mode with NAK,
// answers each block with ACK or NAK, and either side ends the transfer
// with CAN CAN. The sender ends it with EOT, which the receiver answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace xmodem {

namespace control {
inline constexpr std::uint8_t kSoh = 0x01;  // a block of 128 bytes follows
inline constexpr std::uint8_t kStx = 0x02;  // a block of 1024 bytes follows
inline constexpr std::uint8_t kEot = 0x04;  // the sender has no more blocks
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;  // also the request for checksum mode
inline constexpr std::uint8_t kCan = 0x18;  // two in a row end the transfer
inline constexpr std::uint8_t kCrcRequest = 'C';
}  // namespace control

// Senders fill the unused end of the last block with CP/M's end-of-file mark.
inline constexpr std::uint8_t kPadByte = 0x1A;
inline constexpr std::size_t kShortBlockBytes = 128;
inline constexpr std::size_t kLongBlockBytes = 1024;
// How many CAN bytes a side sends when it gives up.
inline constexpr std::size_t kCancelBytes = 8;

enum class CheckKind : std::uint8_t { Checksum, Crc };

// The one-byte checksum of checksum mode: the data's sum modulo 256.
std::uint8_t Checksum(std::span<const std::uint8_t> data);

// Decodes the bytes a sender writes, one at a time, into blocks and the
// sender's end or cancel. Noise between blocks is ignored.
class BlockDecoder {
 public:
  enum class Event : std::uint8_t {
    None,       // more bytes needed
    Block,      // a whole block whose number and check are right: Number(), Data()
    BadBlock,   // a whole block with a wrong check or a damaged number
    EndOfFile,  // EOT between blocks
    Cancelled,  // CAN CAN between blocks
  };

  explicit BlockDecoder(CheckKind check) : check_(check) {}
  // The check that blocks carry from the next block on.
  void SetCheck(CheckKind check) { check_ = check; }
  CheckKind Check() const { return check_; }

  Event Feed(std::uint8_t byte);
  // While a block's data is arriving, takes as many of the bytes as the
  // data still lacks and returns how many; elsewhere takes none. It never
  // completes a block: the check bytes go through Feed.
  std::size_t FeedData(std::span<const std::uint8_t> bytes);
  // True while part of a block has arrived.
  bool InBlock() const { return state_ != State::Header; }
  // Drops a partly received block.
  void Reset();

  std::uint8_t Number() const { return number_; }
  std::span<const std::uint8_t> Data() const { return {data_.data(), size_}; }

 private:
  enum class State : std::uint8_t { Header, Number, Complement, Data, CheckHigh, CheckLow };

  Event StartBlock(std::size_t size);
  Event FinishBlock();

  CheckKind check_;
  State state_ = State::Header;
  bool cancel_seen_ = false;
  std::uint8_t number_ = 0, complement_ = 0;
  std::uint16_t received_check_ = 0;
  std::size_t size_ = 0, filled_ = 0;
  std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(kLongBlockBytes);
};

// A two-way byte line with timeouts.
class Channel {
 public:
  enum class ReadResult : std::uint8_t { Bytes, Timeout, Closed, Interrupted };
  virtual ~Channel() = default;
  // Reads what is there, waiting at most timeout_ms for the first byte;
  // count says how many bytes came when the result is Bytes.
  virtual ReadResult Read(std::span<std::uint8_t> into, int timeout_ms, std::size_t& count) = 0;
  // Writes all the bytes; false when the line is gone.
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // The clock that the waits and limits are measured with.
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

// The waits and limits of both sides, in the usual XMODEM measures.
struct Timing {
  int start_interval_ms = 3000;  // between the receiver's requests to start
  int start_tries = 10;          // requests before the receiver gives up
  int crc_tries = 4;             // of them 'C' before falling back to NAK
  int block_timeout_ms = 10000;  // for the next block or the next answer
  int byte_timeout_ms = 1000;    // between two bytes of one block
  int purge_quiet_ms = 1000;     // of silence that ends a purge of the line
  int max_errors = 10;           // in a row before a side gives up
  int max_repeats = 10;          // of one block in a row before the receiver gives up
  // From a block's first byte to its last. The longest block is 1029 bytes
  // (STX, number, complement, 1024 data, 2 CRC) of 10 bits each on the
  // line, 34.3 s at 300 bits/s, the slowest line a board is called on; 60 s
  // leaves room for a line slower still or a sender held up for a while,
  // and ends a sender that trickles a block out a byte at a time, each byte
  // just inside byte_timeout_ms.
  int block_limit_ms = 60000;
  int sender_start_ms = 60000;  // for the receiver to ask for the first block
};

struct Progress {
  std::uint64_t bytes = 0;
  std::uint32_t blocks = 0;
  std::uint32_t retries = 0;
};

enum class Outcome : std::uint8_t {
  Done,
  NoPeer,         // the far side never started
  Cancelled,      // the far side sent CAN CAN
  TooManyErrors,  // max_errors in a row; we cancelled
  OutOfSequence,  // a block neither expected nor repeated; we cancelled
  TooLarge,       // more than the receiver may take; we cancelled
  LineClosed,
  Interrupted,    // a signal; we cancelled
  RepeatedBlock,  // one block max_repeats times over; we cancelled
  SlowBlock,      // a block not whole within block_limit_ms; we cancelled
};
// A few words on the outcome, for a message; the limits named in it are
// those of timing.
std::string Describe(Outcome outcome, const Timing& timing = {});

struct ReceiveOptions {
  CheckKind wanted = CheckKind::Crc;
  // A block that would start at or past this many bytes cancels the transfer.
  std::size_t max_bytes = SIZE_MAX;
  Timing timing;
  std::function<void(const Progress&)> on_progress;
};
struct ReceiveResult {
  Outcome outcome = Outcome::Done;
  CheckKind check = CheckKind::Crc;  // the mode the transfer ran in
  std::vector<std::uint8_t> data;    // every accepted block, padding included
  std::size_t last_block_bytes = 0;  // the size of the last block accepted
  // The line closed (LineClosed) right after the sender's first EOT, before
  // it could repeat it: the file may well be whole, which only a check of
  // its own can tell.
  bool closed_after_end = false;
  Progress progress;
};
// Receives one file. A repeated block is acknowledged and dropped, up to
// max_repeats in a row; a block out of sequence cancels; the first EOT is
// answered NAK and the second ACK, so that a damaged byte cannot end the
// transfer early.
ReceiveResult Receive(Channel& channel, const ReceiveOptions& options);

struct SendOptions {
  Timing timing;
  std::function<void(const Progress&)> on_progress;
};
// Sends one file: 1024-byte blocks in CRC mode while more than 896 bytes are
// left, 128-byte blocks otherwise and in checksum mode; the last block
// padded with kPadByte.
Outcome Send(Channel& channel, std::span<const std::uint8_t> data, const SendOptions& options);

}  // namespace xmodem

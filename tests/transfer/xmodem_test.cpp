// The block decoder, the receiver and the sender. The receiver and sender
// run against a scripted peer whose silence is an immediate timeout, and
// against each other over a socket pair with the real clock.
#include "transfer/xmodem.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "transfer/fd_channel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using xmodem::CheckKind;
using xmodem::Outcome;
using Event = xmodem::BlockDecoder::Event;
namespace control = xmodem::control;

// The code below takes a long block to be eight short ones: two long blocks' worth of data goes
// out as sixteen short blocks in checksum mode.
constexpr std::size_t kShort = xmodem::kShortBlockBytes;
constexpr std::size_t kLong = xmodem::kLongBlockBytes;

// Byte i is i * 7 + seed modulo 256. As 7 is odd, all 256 values come up before the pattern
// repeats, so neighbouring short blocks of one pattern differ and a swapped or lost block shows in
// the data. Seeds that are equal modulo 256 give the same bytes.
Bytes Pattern(std::size_t size, unsigned seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// The block checks as the format defines them, worked out here bit by bit
// rather than with the code's own tables, so that a fault there cannot
// hide behind a block built with the same fault. The CRC is CRC-16 with
// the CCITT polynomial, from zero, most significant bit first; the
// checksum is the data's sum modulo 256.
constexpr std::uint16_t kCrcPolynomial = 0x1021;
constexpr std::uint16_t kCrcTopBit = 0x8000;
constexpr int kBitsPerByte = 8;

// Each byte is folded into the high half of the register and then shifted out bit by bit; the
// single byte 'A' gives 0x58E5. No bits are reflected and nothing is XORed in at the end.
std::uint16_t FormatCrc(const Bytes& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t byte : data) {
    crc ^= static_cast<std::uint16_t>(byte << kBitsPerByte);
    for (int bit = 0; bit < kBitsPerByte; ++bit) {
      // The top bit has to be read before the shift, because the cast back to 16 bits throws it
      // away.
      const bool top = (crc & kCrcTopBit) != 0;
      crc = static_cast<std::uint16_t>(crc << 1);
      if (top) crc ^= kCrcPolynomial;
    }
  }
  return crc;
}

// The digits "123456789" add up to 477, which is 0x1DD, and the cast keeps 0xDD.
std::uint8_t FormatChecksum(const Bytes& data) {
  unsigned sum = 0;
  for (std::uint8_t byte : data) sum += byte;
  return static_cast<std::uint8_t>(sum);
}

// A block as the wire carries it, built here from the format, not by the sender.
Bytes Block(std::uint8_t number, const Bytes& data, CheckKind check) {
  // Data of any size but kLong gets the short block's head, so KnownChecks can pass one or nine
  // bytes through here. The layout the damage offsets rely on is head at 0, number at 1,
  // complement at 2, data from 3 and the check right after the data. Number 1 carries 254 as its
  // complement.
  Bytes block{data.size() == kLong ? control::kStx : control::kSoh, number,
              static_cast<std::uint8_t>(255 - number)};
  block.insert(block.end(), data.begin(), data.end());
  if (check == CheckKind::Crc) {
    const std::uint16_t crc = FormatCrc(data);
    block.push_back(static_cast<std::uint8_t>(crc >> kBitsPerByte));
    block.push_back(static_cast<std::uint8_t>(crc));
  } else {
    block.push_back(FormatChecksum(data));
  }
  return block;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The braces make a vector holding this one byte, not a vector of that size.
const Bytes kEot{control::kEot};
// Two in a row, because a lone CAN between blocks does not cancel.
const Bytes kCancel{control::kCan, control::kCan};
const Bytes kAck{control::kAck};
const Bytes kNak{control::kNak};
const Bytes kC{control::kCrcRequest};

// --- Block decoder ---

struct DecoderCase {
  std::string name;
  CheckKind check;
  Bytes bytes;
  std::vector<Event> events;  // the events the bytes give, in order
};

// Event::None is left out, so an expected list names just the bytes that completed something. The
// decoder keeps its state between calls, which lets a test feed part of a block and go on later.
std::vector<Event> Decode(xmodem::BlockDecoder& decoder, const Bytes& bytes) {
  std::vector<Event> events;
  for (std::uint8_t byte : bytes) {
    const Event event = decoder.Feed(byte);
    if (event != Event::None) events.push_back(event);
  }
  return events;
}

// Works on a copy and flips one bit. A single flipped bit changes the sum by 64 modulo 256 and
// also changes the CRC, so neither check can miss it. The index must lie inside the block, as it
// is not checked.
Bytes Damaged(Bytes block, std::size_t at) {
  block[at] ^= 0x40;
  return block;
}

class DecoderTable : public testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderTable, GivesTheEvents) {
  xmodem::BlockDecoder decoder(GetParam().check);
  EXPECT_EQ(Decode(decoder, GetParam().bytes), GetParam().events);
}

const Bytes kData = Pattern(kShort);
const Bytes kLongData = Pattern(kLong);
// Data with CAN, EOT and SOH inside it, which are data there.
const Bytes kControlData = Bytes(kShort, control::kCan);

// The checks above against values worked out elsewhere: the catalogued
// check value of CRC-16/XMODEM, and Python's binascii.crc_hqx for the data
// the blocks here carry.
struct KnownCheck {
  std::string name;
  Bytes data;
  std::uint16_t crc;
  std::uint8_t checksum;
};

class KnownChecks : public testing::TestWithParam<KnownCheck> {};

// The first two checks tie the helpers to the listed values. The last one ties the order of the
// CRC bytes in a built block to them, so the tables below can rely on Block.
TEST_P(KnownChecks, BlocksCarryThem) {
  const KnownCheck& c = GetParam();
  EXPECT_EQ(FormatCrc(c.data), c.crc);
  EXPECT_EQ(FormatChecksum(c.data), c.checksum);
  const Bytes block = Block(1, c.data, CheckKind::Crc);
  EXPECT_EQ(block[block.size() - 2], c.crc >> kBitsPerByte) << "high byte first";
}

// The zero checksums are real sums: the long pattern runs four times through all 256 values, 4 *
// 32640 = 510 * 256, and 128 CAN bytes of 0x18 add up to 12 * 256.
INSTANTIATE_TEST_SUITE_P(
    Values, KnownChecks,
    testing::Values(
        KnownCheck{"CheckString", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x31C3, 0xDD},
        KnownCheck{"OneLetter", {'A'}, 0x58E5, 0x41},
        KnownCheck{"ShortPattern", kData, 0x9578, 0xC0},
        KnownCheck{"LongPattern", kLongData, 0xDAD5, 0x00},
        KnownCheck{"Cancels", kControlData, 0x7ACE, 0x00}),
    [](const testing::TestParamInfo<KnownCheck>& info) { return info.param.name; });

// Damage at 2 hits the complement, at 50 the data, at 3 + kShort the checksum and one further the
// CRC's low byte. A CRC block read in checksum mode ends a byte early: the CRC's high byte 0x95 is
// compared with the sum 0xC0, and the leftover 0x78 passes as noise between blocks, so a single
// BadBlock is expected.
INSTANTIATE_TEST_SUITE_P(
    Blocks, DecoderTable,
    testing::Values(
        DecoderCase{"ShortChecksum",
                    CheckKind::Checksum,
                    Block(1, kData, CheckKind::Checksum),
                    {Event::Block}},
        DecoderCase{"ShortCrc", CheckKind::Crc, Block(1, kData, CheckKind::Crc), {Event::Block}},
        DecoderCase{"LongCrc", CheckKind::Crc, Block(2, kLongData, CheckKind::Crc), {Event::Block}},
        DecoderCase{"LongChecksum",
                    CheckKind::Checksum,
                    Block(2, kLongData, CheckKind::Checksum),
                    {Event::Block}},
        DecoderCase{"ControlBytesAreDataInABlock",
                    CheckKind::Crc,
                    Block(3, kControlData, CheckKind::Crc),
                    {Event::Block}},
        DecoderCase{"DamagedData",
                    CheckKind::Crc,
                    Damaged(Block(1, kData, CheckKind::Crc), 50),
                    {Event::BadBlock}},
        DecoderCase{"DamagedCrc",
                    CheckKind::Crc,
                    Damaged(Block(1, kData, CheckKind::Crc), 3 + kShort + 1),
                    {Event::BadBlock}},
        DecoderCase{"DamagedChecksum",
                    CheckKind::Checksum,
                    Damaged(Block(1, kData, CheckKind::Checksum), 3 + kShort),
                    {Event::BadBlock}},
        DecoderCase{"DamagedComplement",
                    CheckKind::Crc,
                    Damaged(Block(1, kData, CheckKind::Crc), 2),
                    {Event::BadBlock}},
        DecoderCase{"CrcBlockReadAsChecksumIsBad",
                    CheckKind::Checksum,
                    Block(1, kData, CheckKind::Crc),
                    {Event::BadBlock}},
        DecoderCase{"NoiseThenEndOfFile",
                    CheckKind::Crc,
                    {'x', 0x00, 0xFF, control::kEot},
                    {Event::EndOfFile}},
        DecoderCase{"CancelCancel", CheckKind::Crc, kCancel, {Event::Cancelled}},
        DecoderCase{
            "CancelsApartDoNotCancel", CheckKind::Crc, {control::kCan, 'x', control::kCan}, {}},
        DecoderCase{"TwoBlocksBackToBack",
                    CheckKind::Crc,
                    Join({Block(1, kData, CheckKind::Crc), Block(2, kData, CheckKind::Crc)}),
                    {Event::Block, Event::Block}}),
    [](const testing::TestParamInfo<DecoderCase>& info) { return info.param.name; });

TEST(BlockDecoder, GivesTheNumberAndDataOfABlock) {
  xmodem::BlockDecoder decoder(CheckKind::Crc);
  // An assertion, since the number and data mean something only once a block has been completed.
  ASSERT_EQ(Decode(decoder, Block(0xFE, kLongData, CheckKind::Crc)), std::vector{Event::Block});
  EXPECT_EQ(decoder.Number(), 0xFE);
  EXPECT_EQ(Bytes(decoder.Data().begin(), decoder.Data().end()), kLongData);
}

// FeedData takes a run of data bytes at once and returns how many it took. The caller feeds the
// header and check bytes singly through Feed, which is also where the event for the finished block
// comes from.
TEST(BlockDecoder, DataTakenInPiecesMakesTheSameBlock) {
  const Bytes block = Block(7, kLongData, CheckKind::Crc);
  xmodem::BlockDecoder decoder(CheckKind::Crc);
  std::vector<Event> events;
  std::span<const std::uint8_t> left(block);
  EXPECT_EQ(decoder.FeedData(left), 0u);  // no block has begun
  while (!left.empty()) {
    // After the three header bytes 1026 bytes are left, so the decoder is offered pieces of 300
    // and at last 126, which run past the data into the two CRC bytes.
    const std::size_t taken = decoder.FeedData(left.first(std::min<std::size_t>(left.size(), 300)));
    left = left.subspan(taken);
    // Nothing taken means the next byte is not block data. Feeding that one byte moves on by at
    // least one each time round, so the loop ends.
    if (taken == 0) {
      const Event event = decoder.Feed(left.front());
      if (event != Event::None) events.push_back(event);
      left = left.subspan(1);
    }
  }
  EXPECT_EQ(events, std::vector{Event::Block});
  EXPECT_EQ(decoder.Number(), 7);
  EXPECT_EQ(Bytes(decoder.Data().begin(), decoder.Data().end()), kLongData);
}

TEST(BlockDecoder, ResetDropsAPartBlock) {
  xmodem::BlockDecoder decoder(CheckKind::Crc);
  const Bytes block = Block(1, kData, CheckKind::Crc);
  // Forty bytes are the header and 37 bytes of data. Without the reset, the start of the next
  // block would be taken as the rest of this one's data.
  Decode(decoder, Bytes(block.begin(), block.begin() + 40));
  EXPECT_TRUE(decoder.InBlock());
  decoder.Reset();
  EXPECT_FALSE(decoder.InBlock());
  EXPECT_EQ(Decode(decoder, block), std::vector{Event::Block});
}

// --- Receiver against a scripted sender ---

// Each turn is what the sender writes after the receiver's next write; the
// first turn is there from the start. An empty line is an immediate timeout,
// or the end of the line once the turns are used up and closes is set.
// Time is the sender's own: a timeout passes its whole wait at once, and a
// sender that trickles sends one byte every trickle_ms.
class ScriptedSender : public xmodem::Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // A trickle of zero hands over whatever is pending in one read, as far as the reader's buffer
  // goes.
  explicit ScriptedSender(std::deque<Bytes> turns, bool closes = false,
                          std::chrono::milliseconds trickle = {})
      : turns_(std::move(turns)), closes_(closes), trickle_(trickle) {
    NextTurn();
  }

  // Never sleeps: waiting is done by adding to elapsed, so tests with minutes of timeouts finish
  // at once. The count is set only when bytes are returned.
  ReadResult Read(std::span<std::uint8_t> into, int timeout_ms, std::size_t& count) override {
    const std::chrono::milliseconds timeout(timeout_ms);
    if (pending_.empty()) {
      // The line closes only after the last turn has been released and read. Until then an empty
      // line is a timeout, even with closes_ set.
      if (closes_ && turns_.empty()) return ReadResult::Closed;
      elapsed += timeout;
      return ReadResult::Timeout;
    }
    if (trickle_.count() > 0) {
      // With a byte every 900 ms, the first is due at 900. A wait of 100 ms ends as a timeout at
      // 100, while a wait of 1000 ms returns the byte with the clock at 900 and makes the next one
      // due at 1800.
      if (next_byte_ > elapsed + timeout) {
        elapsed += timeout;
        return ReadResult::Timeout;
      }
      // Moves the clock to the moment the byte was due, and never back.
      elapsed = std::max(elapsed, next_byte_);
      next_byte_ = elapsed + trickle_;
      into = into.first(1);
    }
    // What does not fit stays pending for the next read, so a turn may take several reads.
    count = std::min(into.size(), pending_.size());
    std::copy_n(pending_.begin(), count, into.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    return ReadResult::Bytes;
  }
  // Each call releases one turn, however many bytes it writes. A script therefore counts the other
  // side's separate writes, and splitting or merging writes there shifts all the turns after.
  bool Write(std::span<const std::uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    NextTurn();
    return true;
  }
  // Built on the same elapsed time as the timeouts, so a limit measured with Now() and the waits
  // passed in Read agree.
  Clock::time_point Now() override { return Clock::time_point{} + elapsed; }

  Bytes written;
  std::chrono::milliseconds elapsed{0};

 private:
  // Appends instead of replacing, so bytes not yet read stay ahead of the new turn. Once the turns
  // are used up, writes bring nothing more.
  void NextTurn() {
    if (turns_.empty()) return;
    pending_.insert(pending_.end(), turns_.front().begin(), turns_.front().end());
    turns_.pop_front();
    next_byte_ = elapsed + trickle_;
  }

  std::deque<Bytes> turns_;
  bool closes_;
  std::chrono::milliseconds trickle_;
  // When the next trickled byte is due, on the same scale as elapsed. It has no effect while
  // trickle_ is zero.
  std::chrono::milliseconds next_byte_{0};
  Bytes pending_;
};

// The timing is left at its defaults, which is what fixes the number of tries the tests below
// expect. SIZE_MAX stands for no practical size limit.
xmodem::ReceiveResult ReceiveFrom(ScriptedSender& sender, CheckKind wanted = CheckKind::Crc,
                                  std::size_t max_bytes = SIZE_MAX) {
  xmodem::ReceiveOptions options;
  options.wanted = wanted;
  options.max_bytes = max_bytes;
  return xmodem::Receive(sender, options);
}

Bytes Repeat(const Bytes& bytes, std::size_t times) {
  Bytes all;
  for (std::size_t i = 0; i < times; ++i) all.insert(all.end(), bytes.begin(), bytes.end());
  return all;
}
const Bytes kCancelSent = Repeat({control::kCan}, xmodem::kCancelBytes);

// The empty first turn keeps the line silent until the 'C' is written. That brings block 1, its
// ACK block 2, the next ACK the first EOT, the NAK the second EOT, and the last ACK ends it. The
// first EOT is refused on purpose, to find out whether it was noise.
TEST(Receiver, TakesBlocksOfBothSizesAndAnswersTheSecondEndOfFile) {
  const Bytes one = Pattern(kLong, 1), two = Pattern(kShort, 2);
  ScriptedSender sender(
      {{}, Block(1, one, CheckKind::Crc), Block(2, two, CheckKind::Crc), kEot, kEot});
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(result.check, CheckKind::Crc);
  EXPECT_EQ(result.data, Join({one, two}));
  EXPECT_EQ(result.last_block_bytes, kShort);
  EXPECT_EQ(result.progress.blocks, 2u);
  EXPECT_EQ(sender.written, Join({kC, kAck, kAck, kNak, kAck}));
}

TEST(Receiver, FallsBackToChecksumWhenTheSenderIgnoresC) {
  // Four 'C' go unanswered; the NAK after them starts a checksum sender.
  ScriptedSender sender({{}, {}, {}, {}, {}, Block(1, kData, CheckKind::Checksum), kEot, kEot});
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(result.check, CheckKind::Checksum);
  EXPECT_EQ(result.data, kData);
  EXPECT_EQ(sender.written, Join({kC, kC, kC, kC, kNak, kAck, kNak, kAck}));
}

TEST(Receiver, ChecksumModeAsksWithNak) {
  ScriptedSender sender({{}, Block(1, kData, CheckKind::Checksum), kEot, kEot});
  const xmodem::ReceiveResult result = ReceiveFrom(sender, CheckKind::Checksum);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(sender.written, Join({kNak, kAck, kNak, kAck}));
}

// The repeat of the block just taken, wherever it falls: the block number
// is eight bits, so block 255 is followed by block 0 and block 256 by 1.
class RepeatedBlock : public testing::TestWithParam<int> {};

// The repeat must be acknowledged, or the sender would send it for ever, but its data may be kept
// only once. The block sent after it shows that the receiver still expects the right number.
TEST_P(RepeatedBlock, IsAcknowledgedAndDropped) {
  const int repeated = GetParam();
  std::deque<Bytes> turns{{}};
  Bytes expected;
  for (int n = 1; n <= repeated + 1; ++n) {
    // The seed follows the block number, so a block dropped or stored in place of its neighbour
    // changes the data.
    const Bytes data = Pattern(kShort, static_cast<unsigned>(n));
    // The cast wraps the number as the wire does: n = 256 is sent as 0 and n = 257 as 1.
    turns.push_back(Block(static_cast<std::uint8_t>(n), data, CheckKind::Crc));
    if (n == repeated) turns.push_back(turns.back());
    expected.insert(expected.end(), data.begin(), data.end());
  }
  turns.insert(turns.end(), {kEot, kEot});
  ScriptedSender sender(turns);
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(result.data, expected);
  Bytes answers = kC;
  // One ACK for each of the repeated + 1 different blocks and one for the repeat. For 255 that
  // makes 257.
  answers.insert(answers.end(), static_cast<std::size_t>(repeated) + 2, control::kAck);
  EXPECT_EQ(sender.written, Join({answers, kNak, kAck}));
}

INSTANTIATE_TEST_SUITE_P(Blocks, RepeatedBlock, testing::Values(1, 254, 255, 256, 257),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Block" + std::to_string(info.param);
                         });

TEST(Receiver, AsksAgainForADamagedBlock) {
  const Bytes good = Block(1, kData, CheckKind::Crc);
  ScriptedSender sender({{}, Damaged(good, 10), good, kEot, kEot});
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(result.data, kData);
  // Two NAKs are written but one retry is counted: the NAK that answers the first EOT is part of a
  // normal end.
  EXPECT_EQ(result.progress.retries, 1u);
  EXPECT_EQ(sender.written, Join({kC, kNak, kAck, kNak, kAck}));
}

TEST(Receiver, ABlockCutShortIsAskedForAgain) {
  const Bytes good = Block(1, kData, CheckKind::Crc);
  // Sixty bytes are the header and 57 bytes of data, followed by silence. The receiver has to drop
  // them when it asks again, or the good block would be read as the rest of the short one.
  ScriptedSender sender({{}, Bytes(good.begin(), good.begin() + 60), good, kEot, kEot});
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(result.data, kData);
}

// The NAK that answers the first EOT is met with block 2 instead of another EOT, so the receiver
// must take the block and go on. The last two EOTs are the true end.
TEST(Receiver, AnEndOfFileThatIsNoiseDoesNotEndTheTransfer) {
  const Bytes one = Pattern(kShort, 1), two = Pattern(kShort, 2);
  ScriptedSender sender(
      {{}, Block(1, one, CheckKind::Crc), kEot, Block(2, two, CheckKind::Crc), kEot, kEot});
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_EQ(result.data, Join({one, two}));
}

// Both ends may be there before any block has come, and the result is a finished transfer with no
// data, not a failure.
TEST(Receiver, AnEmptyFileIsOnlyTheEnd) {
  ScriptedSender sender({kEot, kEot});
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, Outcome::Done);
  EXPECT_TRUE(result.data.empty());
}

struct FailureCase {
  std::string name;
  std::deque<Bytes> turns;
  // Whether the line ends after the last turn instead of staying silent.
  bool closes;
  Outcome outcome;
  // Whether the receiver must finish by sending its run of CANs. It does not when the sender has
  // cancelled or the line is gone.
  bool we_cancel;
};

class ReceiverFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ReceiverFailures, EndWithTheOutcome) {
  ScriptedSender sender(GetParam().turns, GetParam().closes);
  // The limit of two short blocks holds for all the cases, but only TooLarge gets as far as a
  // third block in sequence.
  const xmodem::ReceiveResult result = ReceiveFrom(sender, CheckKind::Crc, 2 * kShort);
  EXPECT_EQ(result.outcome, GetParam().outcome);
  // The size is compared first, because stepping back from the end of a shorter vector would leave
  // it.
  const bool cancelled =
      sender.written.size() >= kCancelSent.size() &&
      std::equal(kCancelSent.begin(), kCancelSent.end(), sender.written.end() - kCancelSent.size());
  EXPECT_EQ(cancelled, GetParam().we_cancel);
}

const Bytes kOne = Block(1, kData, CheckKind::Crc);
// Block 0 is the number just before the first one expected, so it counts as a repeat although
// nothing has been received yet.
const Bytes kZero = Block(0, kData, CheckKind::Crc);

// Silence has two outcomes: NoPeer when nothing ever came, TooManyErrors when a block had arrived
// before it.
INSTANTIATE_TEST_SUITE_P(
    Failures, ReceiverFailures,
    testing::Values(
        FailureCase{"OutOfSequence",
                    {{}, kOne, Block(3, kData, CheckKind::Crc)},
                    false,
                    Outcome::OutOfSequence,
                    true},
        FailureCase{"SenderCancels", {{}, kOne, kCancel}, false, Outcome::Cancelled, false},
        FailureCase{"NoSender", {}, false, Outcome::NoPeer, true},
        FailureCase{"SenderFallsSilent", {{}, kOne}, false, Outcome::TooManyErrors, true},
        FailureCase{"OnlyDamagedBlocks", std::deque<Bytes>(20, Damaged(kOne, 9)), false,
                    Outcome::TooManyErrors, true},
        FailureCase{"TooLarge",
                    {{}, kOne, Block(2, kData, CheckKind::Crc), Block(3, kData, CheckKind::Crc)},
                    false,
                    Outcome::TooLarge,
                    true},
        FailureCase{"LineCloses", {{}, kOne}, true, Outcome::LineClosed, false},
        FailureCase{"BlockZeroForEver", std::deque<Bytes>(30, kZero), false, Outcome::RepeatedBlock,
                    true},
        FailureCase{"LastGoodBlockForEver", std::deque<Bytes>(30, kOne), false,
                    Outcome::RepeatedBlock, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A repeat answers a lost ACK, so nine in a row are still taken; the tenth
// is a sender that does not listen.
TEST(Receiver, GivesUpOnTheTenthRepeatOfABlockInARow) {
  // Ten copies are the block itself and nine repeats. The empty turn goes in front so that the
  // first copy answers the 'C'.
  std::deque<Bytes> nine(10, kOne);
  nine.push_front({});
  nine.insert(nine.end(), {Block(2, kData, CheckKind::Crc), kEot, kEot});
  ScriptedSender takes(nine);
  EXPECT_EQ(ReceiveFrom(takes).outcome, Outcome::Done);
  std::deque<Bytes> ten(11, kOne);
  ten.push_front({});
  ScriptedSender refuses(ten);
  EXPECT_EQ(ReceiveFrom(refuses).outcome, Outcome::RepeatedBlock);
  // Ten ACKs answer the block and its nine repeats. The tenth repeat is answered with the cancel
  // instead.
  EXPECT_EQ(refuses.written, Join({kC, Repeat(kAck, 10), kCancelSent}));
}

struct TrickleCase {
  std::string name;
  std::chrono::milliseconds per_byte;
  Outcome outcome;
};

class Trickle : public testing::TestWithParam<TrickleCase> {};

// A 1K block at 300 bits/s (33 ms a byte) arrives; one byte every 900 ms
// never times out between bytes, but the block is given up a minute after
// its first byte.
TEST_P(Trickle, ABlockHasItsOwnTimeLimit) {
  const xmodem::Timing timing;
  ScriptedSender sender({{}, Block(1, kLongData, CheckKind::Crc), kEot, kEot}, false,
                        GetParam().per_byte);
  const xmodem::ReceiveResult result = ReceiveFrom(sender);
  EXPECT_EQ(result.outcome, GetParam().outcome);
  if (GetParam().outcome != Outcome::SlowBlock) return;
  EXPECT_EQ(sender.written, Join({kC, kCancelSent}));
  EXPECT_GE(sender.elapsed, std::chrono::milliseconds(timing.block_limit_ms));
  // The first byte comes 900 ms after the 'C', and the limit may be noticed up to one byte late.
  // The 2000 ms leave room for both.
  EXPECT_LT(sender.elapsed, std::chrono::milliseconds(timing.block_limit_ms + 2000));
}

INSTANTIATE_TEST_SUITE_P(
    Senders, Trickle,
    testing::Values(TrickleCase{"At300BitsPerSecond", std::chrono::milliseconds(34), Outcome::Done},
                    TrickleCase{"AByteEvery900ms", std::chrono::milliseconds(900),
                                Outcome::SlowBlock}),
    [](const testing::TestParamInfo<TrickleCase>& info) { return info.param.name; });

// A sender that sends its one EOT and hangs up has sent a whole file; the
// line closing anywhere else has not.
TEST(Receiver, TellsAHangUpRightAfterTheFirstEndOfFile) {
  struct Case {
    const char* name;
    std::deque<Bytes> turns;
    // The expected closed_after_end. The outcome is LineClosed in all the cases, so this flag is
    // what tells a whole file from a broken one.
    bool after_end;
  };
  const Case cases[] = {
      {"AfterTheEnd", {{}, kOne, kEot}, true},
      {"AfterABlock", {{}, kOne}, false},
      {"AfterADamagedBlockThatFollowedTheEnd", {{}, kOne, kEot, Damaged(kOne, 9)}, false},
  };
  for (const Case& c : cases) {
    ScriptedSender sender(c.turns, true);
    const xmodem::ReceiveResult result = ReceiveFrom(sender);
    EXPECT_EQ(result.outcome, Outcome::LineClosed) << c.name;
    EXPECT_EQ(result.closed_after_end, c.after_end) << c.name;
    EXPECT_EQ(result.data, kData) << c.name;
  }
}

TEST(Receiver, GivesUpOnASilentSenderAfterItsStartTries) {
  ScriptedSender sender({});
  ReceiveFrom(sender);
  // Ten tries in all, four asking for CRC and six for the checksum, before the cancel.
  EXPECT_EQ(sender.written, Join({kC, kC, kC, kC, Repeat(kNak, 6), kCancelSent}));
}

// --- Sender against a scripted receiver ---

// What a receiver wrote, split back into the sender's blocks and ends.
struct Sent {
  std::vector<Bytes> blocks;  // whole blocks as written
  int ends = 0;
};

// The wire does not say how long the check is, so the mode must be the one the sender used. A
// short CRC block is 3 + 128 + 2 = 133 bytes. Any head but EOT and STX is taken for a short block,
// so the bytes must be whole blocks and ends, with no cancel among them.
Sent Split(const Bytes& written, CheckKind check) {
  Sent sent;
  const std::size_t check_bytes = check == CheckKind::Crc ? 2 : 1;
  for (std::size_t at = 0; at < written.size();) {
    const std::uint8_t head = written[at];
    if (head == control::kEot) {
      ++sent.ends;
      ++at;
      continue;
    }
    const std::size_t size = 3 + (head == control::kStx ? kLong : kShort) + check_bytes;
    sent.blocks.emplace_back(written.begin() + at, written.begin() + at + size);
    at += size;
  }
  return sent;
}

TEST(Sender, SendsLongBlocksInCrcModeAndShortOnesForTheTail) {
  // That is 1413 bytes: one long block, three short ones and five bytes that are padded to a fifth
  // block. The six ACKs are for the five blocks and the EOT.
  const Bytes data = Pattern(kLong + 3 * kShort + 5);
  ScriptedSender receiver({kC, kAck, kAck, kAck, kAck, kAck, kAck});
  EXPECT_EQ(xmodem::Send(receiver, data, {}), Outcome::Done);
  const Sent sent = Split(receiver.written, CheckKind::Crc);
  Bytes tail(data.begin() + kLong + 3 * kShort, data.end());
  tail.resize(kShort, xmodem::kPadByte);
  ASSERT_EQ(sent.blocks.size(), 5u);
  EXPECT_EQ(sent.blocks[0], Block(1, Bytes(data.begin(), data.begin() + kLong), CheckKind::Crc));
  EXPECT_EQ(sent.blocks[4], Block(5, tail, CheckKind::Crc));
  EXPECT_EQ(sent.ends, 1);
}

TEST(Sender, UsesShortChecksumBlocksWhenAskedWithNak) {
  const Bytes data = Pattern(2 * kLong);
  std::deque<Bytes> answers{kNak};
  // Sixteen for the blocks and one for the EOT.
  for (int i = 0; i < 17; ++i) answers.push_back(kAck);
  ScriptedSender receiver(answers);
  EXPECT_EQ(xmodem::Send(receiver, data, {}), Outcome::Done);
  const Sent sent = Split(receiver.written, CheckKind::Checksum);
  ASSERT_EQ(sent.blocks.size(), 16u);
  EXPECT_EQ(sent.blocks[15],
            Block(16, Bytes(data.end() - kShort, data.end()), CheckKind::Checksum));
}

TEST(Sender, SendsABlockAgainOnNakAndTheEndAgainUntilAcknowledged) {
  // After the 'C', the first NAK refuses the block and the second the EOT. The repeat has to be
  // the same bytes, number included, or the receiver could not tell it from a new block.
  ScriptedSender receiver({kC, kNak, kAck, kNak, kAck});
  EXPECT_EQ(xmodem::Send(receiver, kData, {}), Outcome::Done);
  const Sent sent = Split(receiver.written, CheckKind::Crc);
  ASSERT_EQ(sent.blocks.size(), 2u);
  EXPECT_EQ(sent.blocks[0], sent.blocks[1]);
  EXPECT_EQ(sent.ends, 2);
}

TEST(Sender, AnOldStartRequestIsNotARefusal) {
  // The extra 'C' lies ahead of the ACK, as when the receiver asked twice before the first block
  // reached it. Taking it as a refusal would send the block a second time.
  ScriptedSender receiver({kC, Join({kC, kAck}), kAck});
  EXPECT_EQ(xmodem::Send(receiver, kData, {}), Outcome::Done);
  EXPECT_EQ(Split(receiver.written, CheckKind::Crc).blocks.size(), 1u);
}

TEST(Sender, StopsWhenTheReceiverCancels) {
  // The cancel arrives as the answer to the second block, with data still to send.
  ScriptedSender receiver({kC, kAck, kCancel});
  EXPECT_EQ(xmodem::Send(receiver, Pattern(3 * kLong), {}), Outcome::Cancelled);
}

TEST(Sender, CancelsAfterTooManyRefusals) {
  // The first NAK is the request to start in checksum mode; the ones after it refuse the block.
  ScriptedSender receiver(std::deque<Bytes>(12, kNak));
  EXPECT_EQ(xmodem::Send(receiver, kData, {}), Outcome::TooManyErrors);
  EXPECT_TRUE(std::equal(kCancelSent.begin(), kCancelSent.end(),
                         receiver.written.end() - kCancelSent.size()));
}

// --- Both sides with the real clock ---

class SocketPair : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  // Skips a side that a test has already closed, or that was never opened.
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void Close(int side) {
    ::close(fds_[side]);
    // Without this TearDown would close the number a second time, when it might already belong to
    // another descriptor.
    fds_[side] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, ALongFileArrivesWholeInBothModes) {
  // 300 short blocks in checksum mode run the block number past 255.
  const Bytes data = Pattern(300 * kShort - 17);
  // Both transfers use the same pair, so the first must leave no bytes on the line for the second
  // to trip over.
  for (CheckKind check : {CheckKind::Crc, CheckKind::Checksum}) {
    // Starts as a failure, so the check below passes only if Send has returned Done. The thread
    // writes it and it is read after the join.
    Outcome sent = Outcome::LineClosed;
    std::thread sender([&] {
      xmodem::FdChannel line(fds_[0], fds_[0]);
      sent = xmodem::Send(line, data, {});
    });
    xmodem::FdChannel line(fds_[1], fds_[1]);
    xmodem::ReceiveOptions options;
    options.wanted = check;
    const xmodem::ReceiveResult result = xmodem::Receive(line, options);
    sender.join();
    EXPECT_EQ(sent, Outcome::Done);
    ASSERT_EQ(result.outcome, Outcome::Done);
    EXPECT_EQ(result.check, check);
    ASSERT_GE(result.data.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), result.data.begin()));
  }
}

TEST_F(SocketPair, ASenderThatFallsSilentIsGivenUpWithinTheTimeouts) {
  xmodem::Timing timing;
  timing.block_timeout_ms = 200;
  timing.byte_timeout_ms = 50;
  timing.purge_quiet_ms = 50;
  timing.max_errors = 3;
  std::thread sender([&] {
    // Half a block, then nothing, with the line left open.
    Bytes ask(1);
    // Waits for the receiver's first request, so the part block answers it as a real sender's
    // would.
    ASSERT_EQ(::read(fds_[0], ask.data(), 1), 1);
    const Bytes block = Block(1, kData, CheckKind::Crc);
    ASSERT_EQ(::write(fds_[0], block.data(), 60), 60);
  });
  xmodem::FdChannel line(fds_[1], fds_[1]);
  xmodem::ReceiveOptions options;
  options.timing = timing;
  const auto start = std::chrono::steady_clock::now();
  const xmodem::ReceiveResult result = xmodem::Receive(line, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_EQ(result.outcome, Outcome::TooManyErrors);
  // The shortened timeouts add up to far less; the rest is slack for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(SocketPair, ASenderGivesUpOnAReceiverThatFallsSilent) {
  xmodem::Timing timing;
  timing.block_timeout_ms = 100;
  timing.max_errors = 3;
  xmodem::SendOptions options;
  options.timing = timing;
  // The socket holds the request until Send reads it, so this test needs no second thread.
  ASSERT_EQ(::write(fds_[1], kC.data(), 1), 1);
  xmodem::FdChannel line(fds_[0], fds_[0]);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xmodem::Send(line, kData, options), Outcome::TooManyErrors);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The block three times, then the cancel.
  Bytes written(4096);
  // Send has returned by now, so three blocks of 133 bytes and the cancel are already waiting in
  // the socket, well within the 4096 bytes asked for.
  const ssize_t n = ::read(fds_[1], written.data(), written.size());
  ASSERT_GT(n, 0);
  written.resize(static_cast<std::size_t>(n));
  const Bytes block = Block(1, kData, CheckKind::Crc);
  EXPECT_EQ(written, Join({block, block, block, kCancelSent}));
}

TEST_F(SocketPair, AHangUpEndsTheSenderAndTheReceiver) {
  std::thread sender([&] {
    xmodem::FdChannel line(fds_[0], fds_[0]);
    Bytes ask(1);
    // Hangs up only after the receiver has asked, so the close meets a transfer that has started.
    ASSERT_EQ(::read(fds_[0], ask.data(), 1), 1);
    Close(0);
  });
  xmodem::FdChannel line(fds_[1], fds_[1]);
  const xmodem::ReceiveResult result = xmodem::Receive(line, {});
  // The thread changes fds_ in Close, so it must be finished before TearDown reads them.
  sender.join();
  EXPECT_EQ(result.outcome, Outcome::LineClosed);
}

}  // namespace

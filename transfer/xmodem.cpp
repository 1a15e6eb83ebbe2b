/*
 * Runs either side of an XMODEM transfer over a Channel until it ends in an Outcome. The receiving
 * side asks the sender to start, feeds what arrives through BlockDecoder, and turns each event or
 * timeout into an answer on the line. The sending side waits for the start request, which also
 * settles the kind of check, then sends one block at a time and repeats it until it is
 * acknowledged. Both read through a LineReader and measure their deadlines on the channel's clock.
 * Receiver and Sender each serve one transfer and keep references to the caller's options while
 * they run.
 */
#include "transfer/xmodem.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>

#include "lbr/lbr_format.h"

namespace xmodem {

namespace {

using Clock = std::chrono::steady_clock;
using Event = BlockDecoder::Event;

// A block number and its complement add up to this, so block 1 travels as 1 and 254.
constexpr std::uint8_t kComplementOf = 0xFF;
constexpr unsigned kByteBits = 8;
constexpr std::uint16_t kLowByte = 0xFF;
// A sender switches to short blocks once no more than seven of them are left,
// so a short file is not padded out to a kilobyte.
constexpr std::size_t kShortBlocksBeforeLong = 7;
// Larger than a whole long block of 3 + 1024 + 2 = 1029 bytes, so one read can bring all of it.
constexpr std::size_t kReadChunk = 4096;
// Start byte, block number and its complement come before the data.
constexpr std::size_t kBlockHeaderBytes = 3;
constexpr std::size_t kCrcBytes = 2;

// What a side waits for next: bytes from the line, taken through a buffer so
// that each byte costs no system call.
class LineReader {
 public:
  explicit LineReader(Channel& channel) : channel_(channel) {}

  // Deadlines on the channel's clock.
  Clock::time_point After(int ms) { return channel_.Now() + std::chrono::milliseconds(ms); }
  // A deadline that has passed gives 0, not a negative number, which poll would take as a wait
  // without end. Fractions are cut off, so less than a millisecond left also counts as passed.
  int MillisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - channel_.Now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // The next byte, waiting at most timeout_ms.
  Channel::ReadResult Next(std::uint8_t& byte, int timeout_ms) {
    // The channel is read only when the buffer is used up. A read that brings no bytes leaves the
    // buffer empty, so the next call simply tries again.
    if (next_ == end_) {
      std::size_t count = 0;
      const Channel::ReadResult result = channel_.Read(buffer_, timeout_ms, count);
      if (result != Channel::ReadResult::Bytes) return result;
      next_ = 0;
      end_ = count;
    }
    byte = buffer_[next_++];
    return Channel::ReadResult::Bytes;
  }

  // Drops what arrives until the line has been quiet for quiet_ms, or for
  // at most limit_ms in all, so a stream of noise cannot hold a side here.
  Channel::ReadResult Purge(int quiet_ms, int limit_ms) {
    // What is already buffered belongs to the same damaged stretch and goes first. The reads below
    // reuse the buffer but leave next_ and end_ at 0, so nothing they bring is handed out later.
    next_ = end_ = 0;
    const Clock::time_point limit = After(limit_ms);
    for (;;) {
      // Each arrival starts the quiet wait afresh, but never beyond the limit: with a quiet time
      // of 1000 ms and 300 ms left, the wait is 300. Timeout is the normal result, whether the
      // line fell quiet or the limit came.
      const int wait = std::min(quiet_ms, MillisecondsUntil(limit));
      if (wait == 0) return Channel::ReadResult::Timeout;
      std::size_t count = 0;
      const Channel::ReadResult result = channel_.Read(buffer_, wait, count);
      if (result != Channel::ReadResult::Bytes) return result;
    }
  }

  // The bytes read from the line and not yet taken, and taking some of them.
  std::span<const std::uint8_t> Buffered() const { return {buffer_.data() + next_, end_ - next_}; }
  // The count must not exceed what Buffered gives; FeedData keeps to this because it never takes
  // more than it was handed.
  void Skip(std::size_t count) { next_ += count; }

  bool Send(std::uint8_t byte) { return channel_.Write(std::span<const std::uint8_t>(&byte, 1)); }
  bool Send(std::span<const std::uint8_t> bytes) { return channel_.Write(bytes); }
  // The result of the write is ignored, since the transfer is ending whether or not the other side
  // hears of it.
  void Cancel() {
    const std::array<std::uint8_t, kCancelBytes> cancel = [] {
      std::array<std::uint8_t, kCancelBytes> bytes{};
      bytes.fill(control::kCan);
      return bytes;
    }();
    channel_.Write(cancel);
  }

 private:
  Channel& channel_;
  std::array<std::uint8_t, kReadChunk> buffer_{};
  std::size_t next_ = 0, end_ = 0;
};

}  // namespace

// Adds up in a wide unsigned and keeps the low eight bits: 0xFF + 0x02 = 0x101 gives 0x01.
std::uint8_t Checksum(std::span<const std::uint8_t> data) {
  return static_cast<std::uint8_t>(std::accumulate(data.begin(), data.end(), 0u));
}

// Two messages quote limits from timing, so pass the values the transfer ran with. The block limit
// is shown in whole seconds, rounded down.
std::string Describe(Outcome outcome, const Timing& timing) {
  switch (outcome) {
    case Outcome::Done:
      return "transfer complete";
    case Outcome::NoPeer:
      return "the other side never started";
    case Outcome::Cancelled:
      return "cancelled by the other side";
    case Outcome::TooManyErrors:
      return "too many errors in a row";
    case Outcome::OutOfSequence:
      return "a block arrived out of sequence";
    case Outcome::TooLarge:
      return "the file is larger than a picture library can be";
    case Outcome::LineClosed:
      return "the line closed";
    case Outcome::Interrupted:
      return "interrupted";
    case Outcome::RepeatedBlock:
      return "the sender sent one block " + std::to_string(timing.max_repeats) + " times over";
    case Outcome::SlowBlock:
      return "a block did not arrive whole within " + std::to_string(timing.block_limit_ms / 1000) +
             " s";
  }
  return "unknown outcome";
}

// --- Block decoder ---

BlockDecoder::Event BlockDecoder::Feed(std::uint8_t byte) {
  // One byte moves the decoder at most one state on: header, number, complement, data, then one
  // check byte or two. Only between blocks do control bytes have a meaning; inside a block the
  // same values are plain data.
  switch (state_) {
    case State::Header:
      if (byte == control::kSoh) return StartBlock(kShortBlockBytes);
      if (byte == control::kStx) return StartBlock(kLongBlockBytes);
      if (byte == control::kCan) {
        // One CAN may be noise, so it takes two in a row to cancel. Any other byte in between
        // clears the flag.
        if (cancel_seen_) return Event::Cancelled;
        cancel_seen_ = true;
        return Event::None;
      }
      cancel_seen_ = false;
      return byte == control::kEot ? Event::EndOfFile : Event::None;
    case State::Number:
      number_ = byte;
      state_ = State::Complement;
      return Event::None;
    case State::Complement:
      complement_ = byte;
      state_ = State::Data;
      return Event::None;
    case State::Data:
      data_[filled_++] = byte;
      if (filled_ == size_) state_ = State::CheckHigh;
      return Event::None;
    case State::CheckHigh:
      received_check_ = byte;
      // In checksum mode the single byte is the whole check; in CRC mode it is the high half and
      // one more byte follows.
      if (check_ == CheckKind::Checksum) return FinishBlock();
      state_ = State::CheckLow;
      return Event::None;
    case State::CheckLow:
      // The high byte came first: 0x12 and then 0x34 make 0x1234.
      received_check_ = static_cast<std::uint16_t>((received_check_ << kByteBits) | byte);
      return FinishBlock();
  }
  return Event::None;
}

// The bulk form of the Data state in Feed. It takes no more than the block still lacks, so the
// check bytes are left for Feed: with 1000 of 1024 filled and 100 bytes offered, it takes 24.
// Outside the data it takes nothing.
std::size_t BlockDecoder::FeedData(std::span<const std::uint8_t> bytes) {
  if (state_ != State::Data) return 0;
  const std::size_t count = std::min(bytes.size(), size_ - filled_);
  std::copy_n(bytes.begin(), count, data_.begin() + static_cast<std::ptrdiff_t>(filled_));
  filled_ += count;
  if (filled_ == size_) state_ = State::CheckHigh;
  return count;
}

// The other fields can keep old values, because a new block sets each of them before it is used.
void BlockDecoder::Reset() {
  state_ = State::Header;
  cancel_seen_ = false;
}

BlockDecoder::Event BlockDecoder::StartBlock(std::size_t size) {
  cancel_seen_ = false;
  size_ = size;
  filled_ = 0;
  state_ = State::Number;
  return Event::None;
}

// The state goes back to Header first, so the next byte can start a block whatever the verdict. A
// number that does not match its complement spoils the block even when the check is right: 5 ^
// 0xFA = 0xFF passes. Whether the number is the one expected is for OnBlock to decide.
BlockDecoder::Event BlockDecoder::FinishBlock() {
  state_ = State::Header;
  const std::span<const std::uint8_t> data = Data();
  const std::uint16_t expected =
      check_ == CheckKind::Crc ? lbr::Crc16(data) : std::uint16_t{Checksum(data)};
  const bool number_ok = static_cast<std::uint8_t>(number_ ^ complement_) == kComplementOf;
  return number_ok && expected == received_check_ ? Event::Block : Event::BadBlock;
}

// --- Receiver ---

namespace {

class Receiver {
 public:
  Receiver(Channel& channel, const ReceiveOptions& options)
      : line_(channel), options_(options), timing_(options.timing), decoder_(options.wanted) {}

  ReceiveResult Run() {
    result_.check = decoder_.Check();
    if (!AskToStart()) return Finish(Outcome::LineClosed);
    for (;;) {
      // Until the sender has been heard, the wait is the pause between start requests; after that
      // it is the time allowed for a block to begin.
      const int wait = started_ ? timing_.block_timeout_ms : timing_.start_interval_ms;
      const Step step = Handle(NextEvent(wait));
      if (step.finished) return Finish(step.outcome);
    }
  }

 private:
  // What NextEvent gives besides the decoder's events.
  enum class Wait : std::uint8_t { Event, Timeout, BlockCut, BlockTooSlow, Closed, Interrupted };
  // The event counts only when wait is Event.
  struct Next {
    Wait wait = Wait::Event;
    Event event = Event::None;
  };
  struct Step {
    bool finished = false;
    Outcome outcome = Outcome::Done;
  };
  static Step GoOn() { return {false, Outcome::Done}; }
  static Step Stop(Outcome outcome) { return {true, outcome}; }

  // The request that starts the sender: 'C' for the first tries when CRC
  // mode is wanted, NAK after that, and the decoder's check to match.
  bool AskToStart() {
    // With crc_tries at 3, requests one to three send 'C' and the fourth sends NAK. The decoder is
    // switched before the request goes out, so it is ready for the block that answers it.
    const bool crc = options_.wanted == CheckKind::Crc && start_tries_ < timing_.crc_tries;
    decoder_.SetCheck(crc ? CheckKind::Crc : CheckKind::Checksum);
    result_.check = decoder_.Check();
    ++start_tries_;
    return line_.Send(crc ? control::kCrcRequest : control::kNak);
  }

  Next NextEvent(int timeout_ms) {
    // Fixed once for the whole call, so noise between blocks does not lengthen the wait.
    const Clock::time_point deadline = line_.After(timeout_ms);
    for (;;) {
      // A block's data is taken a read at a time, not byte by byte.
      line_.Skip(decoder_.FeedData(line_.Buffered()));
      // Inside a block each byte has byte_timeout_ms, and the whole block
      // block_limit_ms from its first byte.
      const int wait = decoder_.InBlock() ? std::min(timing_.byte_timeout_ms,
                                                     line_.MillisecondsUntil(block_deadline_))
                                          : line_.MillisecondsUntil(deadline);
      // After the bulk step, the buffer is empty if the block still lacks data. Next then reads
      // the line and gives one byte, and the rest of that read goes through FeedData on the next
      // turn.
      std::uint8_t byte = 0;
      const Channel::ReadResult read =
          wait == 0 ? Channel::ReadResult::Timeout : line_.Next(byte, wait);
      if (read == Channel::ReadResult::Timeout) {
        // Both questions must be asked before Reset, which takes the decoder out of the block.
        const bool cut = decoder_.InBlock();
        const bool too_slow = cut && line_.MillisecondsUntil(block_deadline_) == 0;
        decoder_.Reset();
        if (too_slow) return {Wait::BlockTooSlow};
        return {cut ? Wait::BlockCut : Wait::Timeout};
      }
      if (read == Channel::ReadResult::Closed) return {Wait::Closed};
      if (read == Channel::ReadResult::Interrupted) return {Wait::Interrupted};
      // The deadline is set only by the byte that opens a block, so a slow trickle of later bytes
      // cannot push it back.
      const bool was_in_block = decoder_.InBlock();
      const Event event = decoder_.Feed(byte);
      if (!was_in_block && decoder_.InBlock())
        block_deadline_ = line_.After(timing_.block_limit_ms);
      if (event != Event::None) return {Wait::Event, event};
    }
  }

  Step Handle(const Next& next) {
    switch (next.wait) {
      case Wait::Timeout:
        return OnTimeout();
      case Wait::BlockCut:
        return Retry();
      case Wait::BlockTooSlow:
        return CancelWith(Outcome::SlowBlock);
      case Wait::Closed:
        return Stop(Outcome::LineClosed);
      case Wait::Interrupted:
        return CancelWith(Outcome::Interrupted);
      case Wait::Event:
        break;
    }
    switch (next.event) {
      case Event::Block:
        return OnBlock();
      case Event::BadBlock:
        // A block after an end of file, even a damaged one, shows that the end was not real, so
        // the next EOT must be confirmed again.
        end_seen_ = false;
        return Retry();
      case Event::EndOfFile:
        return OnEndOfFile();
      case Event::Cancelled:
        return Stop(Outcome::Cancelled);
      case Event::None:
        break;
    }
    return GoOn();
  }

  // Silence before the start is no error: the request is repeated. With start_tries at 10, the
  // silence after the tenth request ends the transfer.
  Step OnTimeout() {
    if (started_) return Retry();
    if (start_tries_ >= timing_.start_tries) return CancelWith(Outcome::NoPeer);
    return AskToStart() ? GoOn() : Stop(Outcome::LineClosed);
  }

  // A damaged block, or silence where a block or an answer was due: the
  // line is purged so that the rest of a damaged block is not taken for a
  // new one, and the block is asked for again.
  Step Retry() {
    // A damaged block still proves that a sender is there, so no more start requests go out and
    // the kind of check stays as it is.
    started_ = true;
    // With max_errors at 10, nine failures in a row are retried and the tenth cancels. Only a new
    // good block clears the count; a repeated one does not.
    if (++errors_ >= timing_.max_errors) return CancelWith(Outcome::TooManyErrors);
    ++result_.progress.retries;
    Report();
    const Channel::ReadResult purge = line_.Purge(timing_.purge_quiet_ms, timing_.block_timeout_ms);
    if (purge == Channel::ReadResult::Closed) return Stop(Outcome::LineClosed);
    if (purge == Channel::ReadResult::Interrupted) return CancelWith(Outcome::Interrupted);
    return line_.Send(control::kNak) ? GoOn() : Stop(Outcome::LineClosed);
  }

  Step OnBlock() {
    started_ = true;
    end_seen_ = false;
    // Numbers are one byte and wrap, so 0 follows 255. The cast below makes the block before 0
    // number 255, and a repeat is acknowledged without storing its data again.
    const std::uint8_t number = decoder_.Number();
    // A repeat is the sender's answer to a lost ACK; one that comes again
    // and again is a sender that does not listen, or no sender at all.
    if (number == static_cast<std::uint8_t>(expected_ - 1))
      return ++repeats_ >= timing_.max_repeats ? CancelWith(Outcome::RepeatedBlock) : Acknowledge();
    // A NAK asks only for the block just sent, so a gap cannot be filled and the transfer is given
    // up.
    if (number != expected_) return CancelWith(Outcome::OutOfSequence);
    const std::span<const std::uint8_t> data = decoder_.Data();
    // A block that starts where the file may go no further is too much; the
    // last block may still run past the limit with its padding.
    if (result_.data.size() >= options_.max_bytes) return CancelWith(Outcome::TooLarge);
    result_.data.insert(result_.data.end(), data.begin(), data.end());
    // Padding can only be in the last block, so its size tells the caller how far back to look for
    // it.
    result_.last_block_bytes = data.size();
    ++expected_;
    errors_ = 0;
    repeats_ = 0;
    result_.progress.bytes = result_.data.size();
    ++result_.progress.blocks;
    Report();
    return Acknowledge();
  }

  // The first EOT is answered with NAK and only a second one ends the file, so a single stray byte
  // of that value cannot cut it short.
  Step OnEndOfFile() {
    started_ = true;
    if (!end_seen_) {
      end_seen_ = true;
      return line_.Send(control::kNak) ? GoOn() : Stop(Outcome::LineClosed);
    }
    // A failed write here changes nothing, as all the data has already arrived.
    line_.Send(control::kAck);
    return Stop(Outcome::Done);
  }

  Step Acknowledge() { return line_.Send(control::kAck) ? GoOn() : Stop(Outcome::LineClosed); }

  Step CancelWith(Outcome outcome) {
    line_.Cancel();
    return Stop(outcome);
  }

  void Report() {
    if (options_.on_progress) options_.on_progress(result_.progress);
  }

  ReceiveResult Finish(Outcome outcome) {
    result_.outcome = outcome;
    // Lets the caller tell a sender that hung up after announcing its end from a line lost in the
    // middle of the file.
    result_.closed_after_end = outcome == Outcome::LineClosed && end_seen_;
    // The result is moved out, so Run can be called only once.
    return std::move(result_);
  }

  LineReader line_;
  const ReceiveOptions& options_;
  const Timing& timing_;
  BlockDecoder decoder_;
  ReceiveResult result_;
  bool started_ = false;
  bool end_seen_ = false;
  int start_tries_ = 0;
  int errors_ = 0;
  int repeats_ = 0;
  std::uint8_t expected_ = 1;
  // Holds a useful value only while the decoder is inside a block.
  Clock::time_point block_deadline_{};
};

// --- Sender ---

class Sender {
 public:
  // The data is viewed, not copied, so the caller's bytes must stay in place until Run returns.
  Sender(Channel& channel, std::span<const std::uint8_t> data, const SendOptions& options)
      : line_(channel), data_(data), options_(options), timing_(options.timing) {}

  // AwaitStart must come first, because it sets check_, on which block size and check bytes
  // depend. Empty data sends no block and goes straight to the end of file.
  Outcome Run() {
    const Outcome start = AwaitStart();
    if (start != Outcome::Done) return start;
    std::size_t offset = 0;
    std::uint8_t number = 1;
    while (offset < data_.size()) {
      const std::size_t size = BlockSize(data_.size() - offset);
      const std::vector<std::uint8_t> block = MakeBlock(number, offset, size);
      // The number alone does not mark the first block, as it comes round to 1 again after 256
      // blocks.
      const Outcome sent = SendUntilAcknowledged(block, number == 1 && offset == 0);
      if (sent != Outcome::Done) return sent;
      // Padding is not counted: 300 bytes go as 128, 128 and 44, and the offset ends at 300.
      offset += std::min(size, data_.size() - offset);
      ++number;
      progress_.bytes = offset;
      ++progress_.blocks;
      Report();
    }
    return SendEnd();
  }

 private:
  enum class Answer : std::uint8_t { Ack, Nak, Crc, Cancel, Timeout, Closed, Interrupted };

  // One deadline covers the whole wait, so stray ACKs cannot extend it. A 'C' chooses CRC and a
  // NAK the checksum, which also limits the transfer to short blocks.
  Outcome AwaitStart() {
    const Clock::time_point deadline = line_.After(timing_.sender_start_ms);
    for (;;) {
      const int wait = line_.MillisecondsUntil(deadline);
      if (wait == 0) return Outcome::NoPeer;
      switch (AwaitAnswer(wait)) {
        case Answer::Crc:
          check_ = CheckKind::Crc;
          return Outcome::Done;
        case Answer::Nak:
          check_ = CheckKind::Checksum;
          return Outcome::Done;
        case Answer::Cancel:
          return Outcome::Cancelled;
        case Answer::Closed:
          return Outcome::LineClosed;
        case Answer::Interrupted:
          return Cancel(Outcome::Interrupted);
        case Answer::Ack:
        case Answer::Timeout:
          break;
      }
    }
  }

  // The limit is 7 * 128 = 896 bytes: 897 left go as a long block, 896 as seven short ones.
  std::size_t BlockSize(std::size_t left) const {
    const bool long_block =
        check_ == CheckKind::Crc && left > kShortBlocksBeforeLong * kShortBlockBytes;
    return long_block ? kLongBlockBytes : kShortBlockBytes;
  }

  std::vector<std::uint8_t> MakeBlock(std::uint8_t number, std::size_t offset,
                                      std::size_t size) const {
    std::vector<std::uint8_t> block;
    block.reserve(kBlockHeaderBytes + size + kCrcBytes);
    block.push_back(size == kLongBlockBytes ? control::kStx : control::kSoh);
    block.push_back(number);
    block.push_back(static_cast<std::uint8_t>(kComplementOf - number));
    const std::size_t count = std::min(size, data_.size() - offset);
    block.insert(block.end(), data_.begin() + offset, data_.begin() + offset + count);
    // Fills a short last block, so 44 bytes of data get 84 of padding. The check is worked out
    // after this because the receiver checks the padding too.
    block.resize(kBlockHeaderBytes + size, kPadByte);
    const std::span<const std::uint8_t> data(block.data() + kBlockHeaderBytes, size);
    if (check_ == CheckKind::Crc) {
      const std::uint16_t crc = lbr::Crc16(data);
      // High byte first, the order in which the decoder puts the two together.
      block.push_back(static_cast<std::uint8_t>(crc >> kByteBits));
      block.push_back(static_cast<std::uint8_t>(crc & kLowByte));
    } else {
      block.push_back(Checksum(data));
    }
    return block;
  }

  // Sends a block until it is acknowledged. A 'C' that answers the first
  // block is an old start request still on the line, not a refusal.
  Outcome SendUntilAcknowledged(std::span<const std::uint8_t> block, bool first) {
    for (int errors = 0;;) {
      if (!line_.Send(block)) return Outcome::LineClosed;
      const Answer answer = AwaitDecisiveAnswer(first);
      if (answer == Answer::Ack) return Outcome::Done;
      if (answer == Answer::Cancel) return Outcome::Cancelled;
      if (answer == Answer::Closed) return Outcome::LineClosed;
      if (answer == Answer::Interrupted) return Cancel(Outcome::Interrupted);
      // A NAK and a timeout count alike, and the count starts afresh for each block. With
      // max_errors at 10, a block is sent ten times at most.
      if (++errors >= timing_.max_errors) return Cancel(Outcome::TooManyErrors);
      ++progress_.retries;
      Report();
    }
  }

  // A 'C' is either skipped as an old start request or taken as a refusal. The deadline is fixed
  // outside the loop, so a run of skipped ones still ends in Timeout.
  Answer AwaitDecisiveAnswer(bool ignore_crc) {
    const Clock::time_point deadline = line_.After(timing_.block_timeout_ms);
    for (;;) {
      const Answer answer = AwaitAnswer(line_.MillisecondsUntil(deadline));
      if (answer == Answer::Crc && ignore_crc) continue;
      if (answer == Answer::Crc) return Answer::Nak;
      return answer;
    }
  }

  // A receiver that wants the end confirmed answers the first EOT with NAK, so a normal end can be
  // EOT, NAK, EOT, ACK. That NAK uses up one of the allowed errors.
  Outcome SendEnd() {
    for (int errors = 0;;) {
      if (!line_.Send(control::kEot)) return Outcome::LineClosed;
      const Answer answer = AwaitDecisiveAnswer(true);
      if (answer == Answer::Ack) return Outcome::Done;
      if (answer == Answer::Cancel) return Outcome::Cancelled;
      if (answer == Answer::Closed) return Outcome::LineClosed;
      if (answer == Answer::Interrupted) return Cancel(Outcome::Interrupted);
      if (++errors >= timing_.max_errors) return Cancel(Outcome::TooManyErrors);
    }
  }

  // The next answer byte that means something; other bytes are noise.
  Answer AwaitAnswer(int timeout_ms) {
    const Clock::time_point deadline = line_.After(timeout_ms);
    // Starts afresh with each call, so both CANs must come in a row within one wait.
    bool cancel_seen = false;
    for (;;) {
      const int wait = line_.MillisecondsUntil(deadline);
      if (wait == 0) return Answer::Timeout;
      std::uint8_t byte = 0;
      switch (line_.Next(byte, wait)) {
        case Channel::ReadResult::Timeout:
          return Answer::Timeout;
        case Channel::ReadResult::Closed:
          return Answer::Closed;
        case Channel::ReadResult::Interrupted:
          return Answer::Interrupted;
        case Channel::ReadResult::Bytes:
          break;
      }
      if (byte == control::kCan && cancel_seen) return Answer::Cancel;
      cancel_seen = byte == control::kCan;
      if (byte == control::kAck) return Answer::Ack;
      if (byte == control::kNak) return Answer::Nak;
      if (byte == control::kCrcRequest) return Answer::Crc;
    }
  }

  Outcome Cancel(Outcome outcome) {
    line_.Cancel();
    return outcome;
  }

  void Report() {
    if (options_.on_progress) options_.on_progress(progress_);
  }

  LineReader line_;
  std::span<const std::uint8_t> data_;
  const SendOptions& options_;
  const Timing& timing_;
  // This value is only a start; AwaitStart sets it from the receiver's request before the first
  // block is built.
  CheckKind check_ = CheckKind::Crc;
  Progress progress_;
};

}  // namespace

ReceiveResult Receive(Channel& channel, const ReceiveOptions& options) {
  return Receiver(channel, options).Run();
}

Outcome Send(Channel& channel, std::span<const std::uint8_t> data, const SendOptions& options) {
  return Sender(channel, data, options).Run();
}

}  // namespace xmodem

/*
 * Turns the raw byte stream of a descriptor pair into the caller's keystrokes and file-transfer
 * bytes, and back. Incoming bytes pass one at a time through a small state machine that strips
 * telnet commands and queues the data in pending_, from which both Key and Read are served. Option
 * requests found on the way are answered at once, during the read, so negotiation advances only
 * while somebody is reading. Outgoing data has its 255 bytes doubled, while commands bypass that
 * step. On a plain line both directions pass unchanged.
 */
#include "tools/demo-host/line.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace demo {

namespace {

namespace telnet {
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kEcho = 1;
constexpr std::uint8_t kSuppressGoAhead = 3;
}  // namespace telnet

constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kNul = 0;
constexpr std::size_t kReadChunk = 4096;

// The options the board takes on its side, and lets the caller take.
bool WeOffer(std::uint8_t option) {
  return option == telnet::kBinary || option == telnet::kEcho || option == telnet::kSuppressGoAhead;
}
bool WeAccept(std::uint8_t option) {
  return option == telnet::kBinary || option == telnet::kSuppressGoAhead;
}

}  // namespace

Line::Line(int in_fd, int out_fd, bool telnet) : raw_(in_fd, out_fd), telnet_(telnet) {}

// Each request is marked as asked, so that the caller's reply is taken by Negotiate as an answer
// and not as a new request. Calling this twice would mark them again.
void Line::Greet() {
  if (!telnet_) return;
  for (std::uint8_t option : {telnet::kBinary, telnet::kEcho, telnet::kSuppressGoAhead}) {
    asked_ours_[option] = true;
    SendCommand(telnet::kWill, option);
  }
  for (std::uint8_t option : {telnet::kBinary, telnet::kSuppressGoAhead}) {
    asked_theirs_[option] = true;
    SendCommand(telnet::kDo, option);
  }
}

std::optional<std::uint8_t> Line::Key(int timeout_ms) {
  std::uint8_t byte = 0;
  std::size_t count = 0;
  if (Read(std::span<std::uint8_t>(&byte, 1), timeout_ms, count) != ReadResult::Bytes)
    return std::nullopt;
  return byte;
}

bool Line::Send(std::string_view text) {
  return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size()));
}

// Hands out queued bytes first, so whatever arrived before a hang-up is still delivered before
// Closed is reported. It returns as soon as there is something, so count may be less than
// into.size().
xmodem::Channel::ReadResult Line::Read(std::span<std::uint8_t> into, int timeout_ms,
                                       std::size_t& count) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::array<std::uint8_t, kReadChunk> raw{};
  // Negotiation alone brings no bytes, so the wait goes on to the deadline.
  while (pending_.empty()) {
    if (closed_) return ReadResult::Closed;
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left is worked out anew for each raw read, so a stream of negotiation can't
      // stretch the timeout. It is held at 0 because a negative wait would mean for ever.
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    std::size_t got = 0;
    const ReadResult result = raw_.Read(raw, wait, got);
    if (result == ReadResult::Closed) closed_ = true;
    if (result != ReadResult::Bytes) return result;
    for (std::size_t i = 0; i < got; ++i) Decode(raw[i]);
  }
  count = std::min(into.size(), pending_.size());
  std::copy_n(pending_.begin(), count, into.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  return ReadResult::Bytes;
}

bool Line::Write(std::span<const std::uint8_t> bytes) {
  if (!telnet_) return raw_.Write(bytes);
  std::vector<std::uint8_t> escaped;
  // The spare 1/64 is only a guess at how many 255s there are; data with more of them makes the
  // vector grow. A block of 1024 bytes of 255 goes out as 2048.
  escaped.reserve(bytes.size() + bytes.size() / 64);
  for (std::uint8_t byte : bytes) {
    escaped.push_back(byte);
    if (byte == telnet::kIac) escaped.push_back(telnet::kIac);
  }
  return raw_.Write(escaped);
}

void Line::Decode(std::uint8_t byte) {
  if (!telnet_) {
    pending_.push_back(byte);
    return;
  }
  switch (state_) {
    // The carriage return was queued when it arrived, so a key press isn't held up for the byte
    // after it. Only a NUL outside binary mode is dropped here; a line feed, a 255 or another
    // carriage return falls through as ordinary data.
    case State::CarriageReturn:
      state_ = State::Data;
      // Outside binary mode a caller sends a carriage return as CR NUL.
      if (byte == kNul && !theirs_[telnet::kBinary]) return;
      [[fallthrough]];
    case State::Data:
      if (byte == telnet::kIac) {
        state_ = State::Command;
      } else {
        pending_.push_back(byte);
        if (byte == kCarriageReturn) state_ = State::CarriageReturn;
      }
      return;
    // IAC IAC is one data byte of 255. The verbs WILL, WONT, DO and DONT are 251 to 254, hence the
    // range test; they wait for an option byte. SB opens a subnegotiation, which is skipped up to
    // IAC SE, and other commands are dropped.
    case State::Command:
      state_ = State::Data;
      if (byte == telnet::kIac) pending_.push_back(byte);
      if (byte >= telnet::kWill && byte <= telnet::kDont) {
        verb_ = byte;
        state_ = State::Option;
      }
      if (byte == telnet::kSb) state_ = State::Sub;
      return;
    case State::Option:
      state_ = State::Data;
      Negotiate(verb_, byte);
      return;
    case State::Sub:
      if (byte == telnet::kIac) state_ = State::SubCommand;
      return;
    case State::SubCommand:
      state_ = byte == telnet::kSe ? State::Data : State::Sub;
      return;
  }
}

// Answers only what changes an option's state, so that two sides never
// answer each other's answers for ever.
void Line::Negotiate(std::uint8_t verb, std::uint8_t option) {
  const bool positive = verb == telnet::kDo || verb == telnet::kWill;
  const bool about_ours = verb == telnet::kDo || verb == telnet::kDont;
  bool& enabled = about_ours ? ours_[option] : theirs_[option];
  bool& asked = about_ours ? asked_ours_[option] : asked_theirs_[option];
  const bool allowed = about_ours ? WeOffer(option) : WeAccept(option);
  const std::uint8_t yes = about_ours ? telnet::kWill : telnet::kDo;
  const std::uint8_t no = about_ours ? telnet::kWont : telnet::kDont;
  if (asked) {
    asked = false;
    enabled = positive && allowed;
    if (positive && !allowed) SendCommand(no, option);
    return;
  }
  if (positive && allowed && !enabled) {
    enabled = true;
    SendCommand(yes, option);
  } else if (positive && !allowed) {
    SendCommand(no, option);
  } else if (!positive && enabled) {
    enabled = false;
    SendCommand(no, option);
  }
}

// Goes straight to raw_: Write would double the leading IAC and turn the command into data.
void Line::SendCommand(std::uint8_t verb, std::uint8_t option) {
  const std::array<std::uint8_t, 3> command{telnet::kIac, verb, option};
  raw_.Write(command);
}

}  // namespace demo

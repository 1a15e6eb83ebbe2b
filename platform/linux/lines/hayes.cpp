#include "platform/linux/lines/hayes.h"

#include <algorithm>
#include <cctype>

#include "platform/machine/line.h"

namespace linux_side::hayes {
namespace {

// The factory settings of S0 to S12. S12 is in fiftieths of a second.
constexpr std::array<std::uint8_t, kRegisterCount> kFactoryRegisters = {
    0, 0, '+', '\r', '\n', '\b', 2, 30, 2, 6, 14, 95, 50};
constexpr Millis kMsPerGuardUnit = 20;
constexpr Millis kMsPerSecond = 1000;
// A ring: RI on for two seconds, then four off, as the telephone rang.
constexpr Millis kRingOnMs = 2000, kRingPeriodMs = 6000;
// An escape character above this turns the escape off.
constexpr std::uint8_t kHighestEscape = 127;
constexpr std::uint8_t kDefaultExtended = 4;
constexpr int kHighestRegisterValue = 255;

// The digits of CONNECT at each computer speed, as modems of the time gave
// them; other speeds give the plain CONNECT's 1.
struct RateCode {
  std::uint32_t baud;
  int code;
};
constexpr std::array<RateCode, 11> kRateCodes = {{{1200, 5},
                                                  {2400, 10},
                                                  {4800, 11},
                                                  {9600, 12},
                                                  {7200, 13},
                                                  {12000, 14},
                                                  {14400, 15},
                                                  {19200, 16},
                                                  {38400, 17},
                                                  {57600, 18},
                                                  {115200, 19}}};

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number at line[at] (none: 0), at moved past it; nothing if it is
// larger than highest.
std::optional<int> Number(std::string_view line, std::size_t& at, int highest) {
  int value = 0;
  while (at < line.size() && IsDigit(line[at])) {
    value = value * 10 + (line[at++] - '0');
    if (value > highest) return std::nullopt;
  }
  return value;
}

void Append(std::vector<std::uint8_t>& to, std::string_view text) {
  to.insert(to.end(), text.begin(), text.end());
}

}  // namespace

std::string_view ResultText(Result result) {
  switch (result) {
    case Result::Ok:
      return "OK";
    case Result::Connect:
      return "CONNECT";
    case Result::Ring:
      return "RING";
    case Result::NoCarrier:
      return "NO CARRIER";
    case Result::Error:
      return "ERROR";
    case Result::NoDialtone:
      return "NO DIALTONE";
    case Result::Busy:
      return "BUSY";
    case Result::NoAnswer:
      return "NO ANSWER";
  }
  return "ERROR";
}

Interpreter::Interpreter() { Reset(); }

void Interpreter::Reset() {
  registers_ = kFactoryRegisters;
  echo_ = verbose_ = true;
  quiet_ = false;
  extended_ = kDefaultExtended;
  dcd_mode_ = 1;
  dtr_mode_ = 2;
}

std::uint8_t Interpreter::ModemLines() const {
  std::uint8_t lines = machine::modem::kCts | machine::modem::kDsr;
  const bool call = state_ == State::Online || state_ == State::OnlineCommand;
  if (call || dcd_mode_ == 0) lines |= machine::modem::kDcd;
  if (ring_ends_) lines |= machine::modem::kRi;
  return lines;
}

Millis Interpreter::GuardMs() const { return registers_[reg::kGuardTime] * kMsPerGuardUnit; }

// --- From the computer ---

void Interpreter::FromDte(std::span<const std::uint8_t> bytes, Millis now, Output& out) {
  for (const std::uint8_t byte : bytes) {
    switch (state_) {
      case State::Online:
        OnlineByte(byte, now, out);
        break;
      case State::Dialling:
        // A key while dialling gives the call up, as on any modem; the line
        // feed of a computer that ends its lines with CR LF is no key.
        if (byte == registers_[reg::kLineFeed]) break;
        state_ = State::Idle;
        out.actions.push_back({Action::Kind::HangUp, {}});
        Say(Result::NoCarrier, out);
        break;
      case State::Idle:
      case State::Ringing:
      case State::OnlineCommand:
        CommandByte(byte, now, out);
        break;
    }
  }
}

// The escape: the escape character three times, with at least the guard
// time of silence before the first and after the last, and each within the
// guard time of the one before. The characters go to the far end as any
// data does; a byte in the silence after them cancels the escape. A guard
// time of 0 times nothing: three escape characters in a row are enough.
void Interpreter::OnlineByte(std::uint8_t byte, Millis now, Output& out) {
  const std::uint8_t escape = registers_[reg::kEscape];
  const Millis since = now - last_dte_ms_;
  const bool untimed = GuardMs() == 0;
  if (byte == escape && escape <= kHighestEscape &&
      (pluses_ == 0 ? untimed || since >= GuardMs()
                    : pluses_ < 3 && (untimed || since <= GuardMs()))) {
    if (++pluses_ == 3) escape_due_ = now + GuardMs();
  } else {
    pluses_ = 0;
  }
  last_dte_ms_ = now;
  out.to_far.push_back(byte);
}

void Interpreter::CommandByte(std::uint8_t byte, Millis now, Output& out) {
  if (echo_) out.to_dte.push_back(byte);
  const char c = static_cast<char>(byte);
  switch (scan_) {
    case Scan::WantA:
      if (Upper(c) == 'A') scan_ = Scan::WantT;
      break;
    case Scan::WantT:
      if (Upper(c) == 'T') {
        scan_ = Scan::InLine;
        line_.clear();
        overlong_ = false;
      } else if (c == '/') {
        scan_ = Scan::WantA;
        if (echo_) Append(out.to_dte, "\r\n");
        Execute(last_line_, now, out);
      } else if (Upper(c) != 'A') {
        scan_ = Scan::WantA;
      }
      break;
    case Scan::InLine:
      if (byte == registers_[reg::kCarriageReturn]) {
        scan_ = Scan::WantA;
        if (overlong_) {
          Say(Result::Error, out);
        } else {
          last_line_ = line_;
          Execute(line_, now, out);
        }
      } else if (byte == registers_[reg::kBackspace]) {
        if (!line_.empty()) line_.pop_back();
      } else if (byte < ' ' || byte > '~') {
        // Control and 8-bit bytes are no part of a command.
      } else if (line_.size() < kCommandLineLimit) {
        line_ += c;
      } else {
        overlong_ = true;
      }
      break;
  }
}

// --- Commands ---

void Interpreter::Execute(std::string_view line, Millis now, Output& out) {
  std::size_t at = 0;
  while (at < line.size()) {
    bool done = false;
    if (!Command(line, at, now, out, done)) {
      Say(Result::Error, out);
      return;
    }
    if (done) return;
  }
  Say(Result::Ok, out);
}

bool Interpreter::Command(std::string_view line, std::size_t& at, Millis now, Output& out,
                          bool& done) {
  const char name = Upper(line[at++]);
  if (name == ' ') return true;
  if (name == 'S') return RegisterCommand(line, at, out);
  if (name == '&') return AmpersandCommand(line, at);
  if (name == 'D') {
    done = true;
    StartDial(line.substr(at), now, out);
    at = line.size();
    return true;
  }
  const std::optional<int> value = Number(line, at, kHighestRegisterValue);
  if (!value) return false;
  switch (name) {
    case 'E':
      if (*value > 1) return false;
      echo_ = *value == 1;
      return true;
    case 'V':
      if (*value > 1) return false;
      verbose_ = *value == 1;
      return true;
    case 'Q':
      if (*value > 1) return false;
      quiet_ = *value == 1;
      return true;
    case 'X':
      if (*value > kDefaultExtended) return false;
      extended_ = static_cast<std::uint8_t>(*value);
      return true;
    case 'M':  // the speaker: there is none to hear
    case 'L':
      return *value <= 3;
    case 'I':
      if (*value > 9) return false;
      SayText(kIdentity, out);
      return true;
    case 'H':
      if (*value > 1) return false;
      if (*value == 0) HangUp(out);
      return true;
    case 'Z':
      if (*value > 1) return false;
      HangUp(out);
      Reset();
      return true;
    case 'A':
      done = true;
      Answer(out);
      return true;
    case 'O':
      if (*value > 1) return false;
      if (state_ != State::OnlineCommand) return false;
      done = true;
      state_ = State::Online;
      pluses_ = 0;
      last_dte_ms_ = now;
      SayConnect(out);
      return true;
    default:
      return false;
  }
}

// Sn=v sets a register, Sn? tells it in three digits.
bool Interpreter::RegisterCommand(std::string_view line, std::size_t& at, Output& out) {
  if (at >= line.size() || !IsDigit(line[at])) return false;
  const std::optional<int> number = Number(line, at, kRegisterCount - 1);
  if (!number || at >= line.size()) return false;
  auto& slot = registers_[static_cast<std::size_t>(*number)];
  if (line[at] == '?') {
    ++at;
    std::string digits = std::to_string(slot);
    SayText(std::string(3 - digits.size(), '0') + digits, out);
    return true;
  }
  if (line[at] != '=') return false;
  ++at;
  const std::optional<int> value = Number(line, at, kHighestRegisterValue);
  if (!value) return false;
  slot = static_cast<std::uint8_t>(*value);
  return true;
}

bool Interpreter::AmpersandCommand(std::string_view line, std::size_t& at) {
  if (at >= line.size()) return false;
  const char name = Upper(line[at++]);
  const std::optional<int> value = Number(line, at, kHighestRegisterValue);
  if (!value) return false;
  switch (name) {
    case 'F':
      if (*value != 0) return false;
      Reset();
      return true;
    case 'C':
      if (*value > 1) return false;
      dcd_mode_ = static_cast<std::uint8_t>(*value);
      return true;
    case 'D':
      if (*value > 3) return false;
      dtr_mode_ = static_cast<std::uint8_t>(*value);
      return true;
    default:
      return false;
  }
}

void Interpreter::Dial(std::string_view number, Millis now, Output& out) {
  StartDial(number, now, out);
}

void Interpreter::StartDial(std::string_view number, Millis now, Output& out) {
  // T (tone) and P (pulse) dial alike here; spaces around the number go.
  std::size_t start = 0;
  while (start < number.size() && number[start] == ' ') ++start;
  if (start < number.size() && (Upper(number[start]) == 'T' || Upper(number[start]) == 'P')) {
    ++start;
  }
  number = number.substr(start);
  while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
  while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
  if (number.empty() || state_ != State::Idle) {
    Say(Result::Error, out);
    return;
  }
  state_ = State::Dialling;
  dial_deadline_ = now + registers_[reg::kCarrierWait] * kMsPerSecond;
  out.actions.push_back({Action::Kind::Dial, std::string(number)});
}

void Interpreter::Answer(Output& out) {
  if (state_ != State::Ringing) {
    Say(state_ == State::Idle ? Result::NoCarrier : Result::Error, out);
    return;
  }
  ring_ends_.reset();
  out.actions.push_back({Action::Kind::Answer, {}});
}

void Interpreter::HangUp(Output& out) {
  if (state_ == State::Idle) return;
  state_ = State::Idle;
  ring_ends_.reset();
  registers_[reg::kRingCount] = 0;
  out.actions.push_back({Action::Kind::HangUp, {}});
}

// --- Time ---

std::optional<Millis> Interpreter::Deadline() const {
  std::optional<Millis> due;
  auto consider = [&due](Millis at) { due = due ? std::min(*due, at) : at; };
  if (state_ == State::Online && pluses_ == 3) consider(escape_due_);
  if (state_ == State::Dialling) consider(dial_deadline_);
  if (state_ == State::Ringing) consider(next_ring_);
  if (ring_ends_) consider(*ring_ends_);
  return due;
}

void Interpreter::Tick(Millis now, Output& out) {
  if (ring_ends_ && now >= *ring_ends_) ring_ends_.reset();
  if (state_ == State::Online && pluses_ == 3 && now >= escape_due_ &&
      now - last_dte_ms_ >= GuardMs()) {
    pluses_ = 0;
    state_ = State::OnlineCommand;
    scan_ = Scan::WantA;
    Say(Result::Ok, out);
  }
  if (state_ == State::Dialling && now >= dial_deadline_) {
    state_ = State::Idle;
    out.actions.push_back({Action::Kind::HangUp, {}});
    Say(Result::NoAnswer, out);
  }
  if (state_ == State::Ringing && now >= next_ring_) Ring(now, out);
}

// --- What the line tells ---

void Interpreter::Connected(Millis now, Output& out) {
  state_ = State::Online;
  registers_[reg::kRingCount] = 0;
  ring_ends_.reset();
  pluses_ = 0;
  last_dte_ms_ = now;
  SayConnect(out);
}

void Interpreter::CallFailed(Result result, Output& out) {
  if (state_ != State::Dialling) return;
  state_ = State::Idle;
  Say(result, out);
}

void Interpreter::CarrierLost(Output& out) {
  if (state_ != State::Online && state_ != State::OnlineCommand) return;
  state_ = State::Idle;
  pluses_ = 0;
  Say(Result::NoCarrier, out);
}

void Interpreter::Incoming(Millis now, Output& out) {
  if (state_ != State::Idle) return;
  state_ = State::Ringing;
  registers_[reg::kRingCount] = 0;
  Ring(now, out);
}

void Interpreter::Ring(Millis now, Output& out) {
  Say(Result::Ring, out);
  ring_ends_ = now + kRingOnMs;
  next_ring_ = now + kRingPeriodMs;
  std::uint8_t& rings = registers_[reg::kRingCount];
  if (rings < kHighestRegisterValue) ++rings;
  const std::uint8_t answer_at = registers_[reg::kAutoAnswerRings];
  if (answer_at > 0 && rings >= answer_at) Answer(out);
}

void Interpreter::CallerGone() {
  if (state_ != State::Ringing) return;
  state_ = State::Idle;
  ring_ends_.reset();
  registers_[reg::kRingCount] = 0;
}

void Interpreter::CallerHungUp(Output& out) {
  const bool call =
      state_ == State::Online || state_ == State::OnlineCommand || state_ == State::Dialling;
  HangUp(out);
  pluses_ = 0;
  scan_ = Scan::WantA;
  if (call) Say(Result::NoCarrier, out);
}

// DTR acts as it falls: the program lets go of the modem (&D1: command
// mode, &D2: hang up, &D3: hang up and reset). A DTR that was never
// raised (a driver that leaves DTR as it found it) leaves the modem alone.
void Interpreter::Settings(std::uint32_t dte_baud, bool dtr, Output& out) {
  dte_baud_ = dte_baud;
  const bool fell = dtr_ && !dtr;
  dtr_ = dtr;
  if (!fell || dtr_mode_ == 0) return;
  if (dtr_mode_ == 1) {
    if (state_ == State::Online) {
      state_ = State::OnlineCommand;
      pluses_ = 0;
      scan_ = Scan::WantA;
      Say(Result::Ok, out);
    }
    return;
  }
  const bool call =
      state_ == State::Online || state_ == State::OnlineCommand || state_ == State::Dialling;
  HangUp(out);
  if (dtr_mode_ == 3) Reset();
  if (call) Say(Result::NoCarrier, out);
}

// --- What the modem says ---

void Interpreter::Say(Result result, Output& out) const {
  if (quiet_) return;
  // Without X4 the busy signal and a dead line are not told apart from a
  // call that never connected, as on the modems that had no such codes.
  if ((result == Result::Busy && extended_ < 3) ||
      (result == Result::NoDialtone && (extended_ < 2 || extended_ == 3)) ||
      (result == Result::NoAnswer && extended_ < 3)) {
    result = Result::NoCarrier;
  }
  const char cr = static_cast<char>(registers_[reg::kCarriageReturn]);
  const char lf = static_cast<char>(registers_[reg::kLineFeed]);
  if (verbose_) {
    Append(out.to_dte, std::string{cr, lf} + std::string(ResultText(result)) + cr + lf);
  } else {
    Append(out.to_dte, std::to_string(static_cast<int>(result)) + cr);
  }
}

void Interpreter::SayConnect(Output& out) const {
  if (quiet_) return;
  const bool with_rate = extended_ > 0 && dte_baud_ != 0;
  const char cr = static_cast<char>(registers_[reg::kCarriageReturn]);
  const char lf = static_cast<char>(registers_[reg::kLineFeed]);
  if (verbose_) {
    const std::string rate = with_rate ? " " + std::to_string(dte_baud_) : "";
    Append(out.to_dte, std::string{cr, lf} + "CONNECT" + rate + cr + lf);
    return;
  }
  int code = static_cast<int>(Result::Connect);
  for (const RateCode& entry : kRateCodes) {
    if (with_rate && entry.baud == dte_baud_) code = entry.code;
  }
  Append(out.to_dte, std::to_string(code) + cr);
}

void Interpreter::SayText(std::string_view text, Output& out) const {
  const char cr = static_cast<char>(registers_[reg::kCarriageReturn]);
  const char lf = static_cast<char>(registers_[reg::kLineFeed]);
  const std::string crlf{cr, lf};
  Append(out.to_dte, verbose_ ? crlf + std::string(text) + crlf : std::string(text) + crlf);
}

}  // namespace linux_side::hayes

#include "platform/machine/uart.h"

#include <algorithm>

namespace machine {
namespace {

constexpr Nanos kNanosPerSecond = 1'000'000'000;
constexpr int kStartBits = 1;
constexpr int kBitsPerByte = 8;
// Compact the receive queue once this much of it has been read.
constexpr std::size_t kCompactAt = 4096;

}  // namespace

int CharacterBits(std::uint8_t lcr) {
  const int data = uart::lcr::kMinDataBits + (lcr & uart::lcr::kWordLength);
  const int parity = (lcr & uart::lcr::kParityEnable) != 0 ? 1 : 0;
  const int stop = (lcr & uart::lcr::kTwoStopBits) != 0 ? 2 : 1;
  return kStartBits + data + parity + stop;
}

Nanos CharacterTime(std::uint8_t lcr, std::uint16_t divisor) {
  const Nanos effective = divisor != 0 ? divisor : uart::kDefaultDivisor;
  const Nanos numerator = CharacterBits(lcr) * effective * kNanosPerSecond;
  // Rounded up, so that a character is never shorter than it is on the wire.
  return (numerator + uart::kClockBaud - 1) / uart::kClockBaud;
}

LineSettings SettingsFrom(std::uint8_t lcr, std::uint16_t divisor, std::uint8_t mcr) {
  LineSettings s;
  s.baud = divisor != 0 ? uart::kClockBaud / divisor : 0;
  s.divisor = divisor;
  s.data_bits = static_cast<std::uint8_t>(uart::lcr::kMinDataBits + (lcr & uart::lcr::kWordLength));
  s.stop_bits = (lcr & uart::lcr::kTwoStopBits) != 0 ? 2 : 1;
  if ((lcr & uart::lcr::kParityEnable) == 0) {
    s.parity = 'N';
  } else if ((lcr & uart::lcr::kStickParity) != 0) {
    s.parity = (lcr & uart::lcr::kEvenParity) != 0 ? 'S' : 'M';
  } else {
    s.parity = (lcr & uart::lcr::kEvenParity) != 0 ? 'E' : 'O';
  }
  s.break_on = (lcr & uart::lcr::kBreak) != 0;
  s.dtr = (mcr & uart::mcr::kDtr) != 0;
  s.rts = (mcr & uart::mcr::kRts) != 0;
  return s;
}

Uart::Uart(UartHost& host, bool pacing)
    : host_(host),
      pacing_(pacing),
      character_(CharacterTime(lcr_, Divisor())),
      reported_(Settings()) {}

std::uint8_t Uart::Read(IoPort port) {
  if (removed_) return kOpenBus;
  if (pacing_) Step(host_.NowNanos());
  const std::uint8_t value = ReadRegister(port % uart::kRegisterCount);
  UpdateOutput();
  return value;
}

void Uart::Write(IoPort port, std::uint8_t value) {
  if (removed_) return;
  if (pacing_) Step(host_.NowNanos());
  WriteRegister(port % uart::kRegisterCount, value);
  UpdateOutput();
}

std::uint8_t Uart::ReadRegister(IoPort offset) {
  switch (offset) {
    case uart::reg::kData: {
      if (Dlab()) return dll_;
      const std::uint8_t value = rbr_;
      rbr_full_ = false;
      FillRbr(pacing_ ? host_.NowNanos() : 0);
      // The next byte is now due at its own time, which whoever paces the
      // line has to hear about.
      if (pacing_ && !rbr_full_ && Queued() != 0) host_.Rescheduled(rx_next_, true);
      return value;
    }
    case uart::reg::kIer:
      return Dlab() ? dlm_ : ier_;
    case uart::reg::kIir: {
      const std::uint8_t id = InterruptId();
      // Reading the identification that reports THR empty is what clears it.
      if (id == uart::iir::kThrEmpty) thr_empty_pending_ = false;
      return id;
    }
    case uart::reg::kLcr:
      return lcr_;
    case uart::reg::kMcr:
      return mcr_;
    case uart::reg::kLsr: {
      const std::uint8_t value = LineStatus();
      lsr_errors_ = 0;
      return value;
    }
    case uart::reg::kMsr: {
      const std::uint8_t value = msr_;
      msr_ &= uart::msr::kLines;
      return value;
    }
    default:
      return scr_;
  }
}

void Uart::WriteRegister(IoPort offset, std::uint8_t value) {
  switch (offset) {
    case uart::reg::kData:
      if (Dlab()) {
        dll_ = value;
        NoteSettings();
      } else {
        WriteThr(value);
      }
      break;
    case uart::reg::kIer:
      if (Dlab()) {
        dlm_ = value;
        NoteSettings();
        break;
      }
      ier_ = value & uart::ier::kAll;
      // Enabling the THR-empty interrupt while THR is empty raises it at once.
      if ((ier_ & uart::ier::kThrEmpty) != 0 && !thr_full_) thr_empty_pending_ = true;
      break;
    case uart::reg::kIir:
      break;  // a FIFO control register on later chips; the 8250 has none
    case uart::reg::kLcr:
      lcr_ = value;
      NoteSettings();
      break;
    case uart::reg::kMcr:
      mcr_ = value & uart::mcr::kAll;
      NoteSettings();
      break;
    case uart::reg::kScr:
      scr_ = value;
      break;
    default:
      break;  // LSR and MSR are read only
  }
}

std::uint8_t Uart::InterruptId() const {
  if (lsr_errors_ != 0 && (ier_ & uart::ier::kLineStatus) != 0) return uart::iir::kLineStatus;
  if (rbr_full_ && (ier_ & uart::ier::kReceivedData) != 0) return uart::iir::kReceivedData;
  if (thr_empty_pending_ && (ier_ & uart::ier::kThrEmpty) != 0) return uart::iir::kThrEmpty;
  if ((msr_ & uart::msr::kDeltas) != 0 && (ier_ & uart::ier::kModemStatus) != 0) {
    return uart::iir::kModemStatus;
  }
  return uart::iir::kNone;
}

std::uint8_t Uart::LineStatus() const {
  std::uint8_t value = lsr_errors_;
  if (rbr_full_) value |= uart::lsr::kDataReady;
  if (!thr_full_) value |= uart::lsr::kThrEmpty | uart::lsr::kTransmitterEmpty;
  return value;
}

std::uint16_t Uart::Divisor() const {
  return static_cast<std::uint16_t>(dlm_ << kBitsPerByte | dll_);
}

void Uart::Receive(std::span<const std::uint8_t> bytes) {
  if (removed_) return;
  // Bytes behind others already queued enter RBR at their own times, which
  // whoever paces the line knows already; taking one in here, at the moment
  // a network chunk happens to land, would move the line's pace.
  const bool was_idle = Queued() == 0;
  const Nanos now = pacing_ ? host_.NowNanos() : 0;
  // The first byte into an idle UART goes straight to RBR when it may: the
  // queue is for the bytes behind it.
  if (was_idle && !bytes.empty() && RbrTakes(now)) {
    PutInRbr(bytes.front(), now);
    bytes = bytes.subspan(1);
  }
  rx_queue_.insert(rx_queue_.end(), bytes.begin(), bytes.end());
  if (!pacing_ || was_idle) FillRbr(now);
  UpdateOutput();
  // The first byte after a quiet spell is due at once (unless it went in
  // above), and never before it came.
  if (!pacing_ || !was_idle) return;
  if (!rbr_full_) rx_next_ = std::max(rx_next_, host_.NowNanos());
  host_.WorkChanged();
}

bool Uart::RbrTakes(Nanos now) const {
  return !rbr_full_ && (!pacing_ || (now >= rx_next_ && !host_.InHandler()));
}

void Uart::FillRbr(Nanos now) {
  if (rx_read_ == rx_queue_.size() || !RbrTakes(now)) return;
  const std::uint8_t byte = rx_queue_[rx_read_++];
  if (rx_read_ == rx_queue_.size()) {
    rx_queue_.clear();
    rx_read_ = 0;
  } else if (rx_read_ >= kCompactAt) {
    rx_queue_.erase(rx_queue_.begin(), rx_queue_.begin() + static_cast<std::ptrdiff_t>(rx_read_));
    rx_read_ = 0;
  }
  PutInRbr(byte, now);
}

void Uart::PutInRbr(std::uint8_t byte, Nanos now) {
  rbr_ = byte;
  rbr_full_ = true;
  if (pacing_) {
    // The next byte is due one character after this one was due, not after
    // it was taken in: a fill that comes a little late (the machine thread's
    // wake-up) must not slow the whole line down by that much on every
    // byte. After a longer gap (the program was busy, the line was quiet)
    // the line starts its pace afresh rather than catching up in a burst.
    const Nanos base = now - rx_next_ < character_ ? rx_next_ : now;
    rx_next_ = base + character_;
  }
}

void Uart::WriteThr(std::uint8_t value) {
  // Writing a full THR replaces the byte that was waiting, as on the chip.
  thr_ = value;
  thr_full_ = true;
  thr_empty_pending_ = false;
  if (!pacing_) {
    CompleteTransmit();
    return;
  }
  tx_done_ = host_.NowNanos() + character_;
  host_.Rescheduled(tx_done_, false);
}

void Uart::CompleteTransmit() {
  thr_full_ = false;
  thr_empty_pending_ = true;
  if (output_.empty() || output_.back().configure) output_.push_back({});
  output_.back().bytes.push_back(thr_);
  host_.WorkChanged();
}

void Uart::Advance(Nanos now) {
  if (removed_) return;
  Step(now);
  UpdateOutput();
}

void Uart::Step(Nanos now) {
  if (thr_full_ && now >= tx_done_) CompleteTransmit();
  FillRbr(now);
}

std::vector<LineOutput> Uart::TakeOutput() {
  std::vector<LineOutput> taken;
  taken.swap(output_);
  return taken;
}

LineSettings Uart::Settings() const { return SettingsFrom(lcr_, Divisor(), mcr_); }

void Uart::NoteSettings() {
  character_ = CharacterTime(lcr_, Divisor());
  // A divisor is complete only when the latch closes again, so the line
  // never sees the speed that its low half alone would give.
  if (Dlab()) return;
  const LineSettings now = Settings();
  if (now == reported_) return;
  reported_ = now;
  // Settings written back to back (the two halves of a divisor) reach the
  // line as one change.
  if (output_.empty() || !output_.back().configure) output_.push_back({true, {}, {}});
  output_.back().settings = now;
  host_.WorkChanged();
}

void Uart::LineError(std::uint8_t lsr_errors) {
  lsr_errors_ |= lsr_errors & uart::lsr::kErrors;
  UpdateOutput();
}

void Uart::ModemLines(std::uint8_t msr_lines) {
  const std::uint8_t old_lines = msr_ & uart::msr::kLines;
  const std::uint8_t new_lines = msr_lines & uart::msr::kLines;
  const std::uint8_t changed = old_lines ^ new_lines;
  std::uint8_t deltas = msr_ & uart::msr::kDeltas;
  if ((changed & uart::msr::kCts) != 0) deltas |= uart::msr::kDeltaCts;
  if ((changed & uart::msr::kDsr) != 0) deltas |= uart::msr::kDeltaDsr;
  if ((changed & uart::msr::kDcd) != 0) deltas |= uart::msr::kDeltaDcd;
  if ((old_lines & uart::msr::kRi) != 0 && (new_lines & uart::msr::kRi) == 0) {
    deltas |= uart::msr::kTrailingRi;
  }
  msr_ = static_cast<std::uint8_t>(new_lines | deltas);
  UpdateOutput();
}

void Uart::Remove() {
  removed_ = true;
  rx_queue_.clear();
  rx_read_ = 0;
  UpdateOutput();
}

void Uart::UpdateOutput() {
  const bool level =
      !removed_ && (mcr_ & uart::mcr::kOut2) != 0 && InterruptId() != uart::iir::kNone;
  if (level == output_level_) return;
  output_level_ = level;
  host_.InterruptOutput(level);
}

}  // namespace machine

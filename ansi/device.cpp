// AnsiDevice: a text device whose output goes through the emulator. It keeps
// no put area of its own, so every write, of one character or many, comes
// through overflow or xsputn, which fill the 128-character buffer, pass it
// on whenever it is full and once more at the end of the write. Nothing a
// caller writes waits in the buffer after its write returns.
#include "ansi/ansi.h"

AnsiDeviceBuf::AnsiDeviceBuf() { Reset(); }

void AnsiDeviceBuf::Reset() {
  mode_ = Mode::Closed;
  count_ = 0;
  setp(nullptr, nullptr);
  setg(nullptr, nullptr, nullptr);
}

void AnsiDeviceBuf::Open(Mode mode) {
  mode_ = mode == Mode::Input ? Mode::Input : Mode::Output;
  count_ = 0;
}

// The transfer and the flush are the same: in output mode every waiting
// character goes to AnsiWriteChar, first to last; in input mode nothing is
// waiting and nothing happens.
void AnsiDeviceBuf::Transfer() {
  if (mode_ != Mode::Output) return;
  AnsiWriteText(reinterpret_cast<const std::uint8_t*>(buffer_), static_cast<std::size_t>(count_));
  count_ = 0;
}

bool AnsiDeviceBuf::Append(char ch) {
  if (mode_ != Mode::Output) return false;
  if (count_ == kBufferSize) Transfer();
  buffer_[count_++] = ch;
  return true;
}

AnsiDeviceBuf::int_type AnsiDeviceBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    Transfer();
    return traits_type::not_eof(ch);
  }
  if (!Append(traits_type::to_char_type(ch))) return traits_type::eof();
  Transfer();
  return ch;
}

std::streamsize AnsiDeviceBuf::xsputn(const char* text, std::streamsize count) {
  if (mode_ != Mode::Output) return 0;
  for (std::streamsize i = 0; i < count; ++i) Append(text[i]);
  Transfer();
  return count;
}

int AnsiDeviceBuf::sync() {
  Transfer();
  return 0;
}

// Opened for input or not, the device has nothing to read.
AnsiDeviceBuf::int_type AnsiDeviceBuf::underflow() { return traits_type::eof(); }

AnsiDeviceBuf& AnsiDevice() {
  static AnsiDeviceBuf device;
  return device;
}

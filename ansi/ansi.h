// The ANSI emulator: a byte-driven parser that tells text and control
// characters from escape sequences, the screen commands the sequences name,
// three replaceable hooks, and AnsiDevice, a text device whose output goes
// through the same interpreter.
//
// Everything the emulator draws goes to standard output, which the screen
// kit points at its ConsoleDevice; positions are the kit's 1-based window
// coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

using AnsiCharHook = void (*)(std::uint8_t ch);
using AnsiStringHook = void (*)(const std::string& text);

// The default hooks.
void WriteControlChar(std::uint8_t ch);  // bell, backspace and tab; others are written as they are
void ReplyAsKeys(const std::string& text);  // stuffs the text into the keyboard buffer
void IgnoreText(const std::string& text);   // does nothing

enum class AnsiParserState : std::uint8_t {
  PlainText = 0,       // text and control characters
  EscapeSeen = 1,      // an Escape came; '[' starts a sequence
  BracketSeen = 2,     // right after Escape '['
  AfterSeparator = 3,  // after '=' or '?' (only first) or a ';'
  AfterItem = 4,       // after a closing quote or a number's ';'
  InString = 5,        // inside a quoted string
  InNumber = 6,        // inside a number
};

inline constexpr int kAnsiParamCount = 10;
inline constexpr std::size_t kAnsiTextMax = 255;

// The emulator's one state; AnsiResetState puts it back to program load.
struct AnsiEmulatorState {
  AnsiParserState AnsiState = AnsiParserState::PlainText;
  std::uint16_t AnsiParams[kAnsiParamCount] = {};  // parameters 1..10 at [0..9]
  std::uint16_t AnsiParamIndex = 0;  // parameter being collected; after the final, the count
  std::string AnsiText;              // quoted strings with their quotes, at most 255 characters
  std::uint8_t AnsiQuote = 0;        // the quote that opened the string being collected
  AnsiCharHook AnsiControlHook = WriteControlChar;  // each control character
  AnsiStringHook AnsiReplyHook = ReplyAsKeys;       // replies meant for the host
  AnsiStringHook AnsiTextHook = IgnoreText;         // AnsiText of a sequence ending in 'p'
  bool ReverseVideo = false;      // TextAttribute holds the attribute with its halves exchanged
  std::uint16_t SavedColumn = 0;  // cursor saved by ESC[s
  std::uint16_t SavedRow = 0;
};
extern AnsiEmulatorState Ansi;
void AnsiResetState();  // the emulator as at program load, AnsiDevice closed

void AnsiInit();                            // opens AnsiDevice for output, hooks to their defaults
void AnsiWriteChar(std::uint8_t ch);        // the entry point for each received byte
void AnsiCommand(std::uint8_t ch);          // acts on the final character of a sequence
std::string IntToText(std::int32_t value);  // decimal, '-' ahead of a negative value
// count bytes as count calls of AnsiWriteChar would take them, each run of
// text stored on the screen at once.
void AnsiWriteText(const std::uint8_t* text, std::size_t count);

// A text output device with a 128-character buffer. Everything written to it
// in output mode reaches AnsiWriteChar, in order, by the end of each write;
// opened for input it yields nothing, and writes to it are refused.
class AnsiDeviceBuf : public std::streambuf {
 public:
  enum class Mode : std::uint8_t { Closed, Input, Output };
  static constexpr int kBufferSize = 128;
  AnsiDeviceBuf();
  void Reset();          // as set up: closed, nothing waiting
  void Open(Mode mode);  // Input stays input; anything else becomes output
  void Close() {}
  Mode mode() const { return mode_; }
  int Waiting() const { return count_; }  // characters buffered, not yet passed on

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type underflow() override;

 private:
  void Transfer();
  bool Append(char ch);  // false when the device is not open for output
  Mode mode_ = Mode::Closed;
  int count_ = 0;
  char buffer_[kBufferSize] = {};
};
AnsiDeviceBuf& AnsiDevice();

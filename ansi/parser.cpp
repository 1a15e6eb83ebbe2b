// The emulator's front end: one state, one switch per byte. It collects a
// sequence's parameters and quoted text and hands the final character to
// AnsiCommand; text and control characters go out as they come.
#include <algorithm>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"

AnsiEmulatorState Ansi;

namespace {

using State = AnsiParserState;
using crt::WriteOutput;

constexpr std::uint8_t kEscape = 27;
constexpr std::uint8_t kHighestControl = 32;  // a space goes to the control hook too
constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kSpace = ' ';
constexpr std::uint8_t kBracket = '[';
constexpr std::uint8_t kSeparator = ';';
constexpr std::uint16_t kDecimalBase = 10;

constexpr std::uint16_t kBellHz = 500;
constexpr std::uint16_t kBellToneMs = 50;
constexpr std::uint16_t kBellSilenceMs = 50;

// A tab does nothing from this column on, which keeps it inside 80 columns.
constexpr std::uint8_t kLastTabColumn = 70;
constexpr int kTabWidth = 8;

bool IsDigit(std::uint8_t ch) { return ch >= '0' && ch <= '9'; }
bool IsQuote(std::uint8_t ch) { return ch == '\'' || ch == '"'; }
std::uint16_t DigitValue(std::uint8_t ch) { return static_cast<std::uint16_t>(ch - '0'); }

// The index is public state; it is kept in range here so that a bad value
// can never reach outside the parameters.
std::uint16_t& CurrentParam() {
  const int number = std::clamp<int>(Ansi.AnsiParamIndex, 1, kAnsiParamCount);
  return Ansi.AnsiParams[number - 1];
}

void AppendText(std::uint8_t ch) {
  if (Ansi.AnsiText.size() < kAnsiTextMax) Ansi.AnsiText.push_back(static_cast<char>(ch));
}

bool DefaultControlHook() { return Ansi.AnsiControlHook == &WriteControlChar; }

// The lowest byte that goes straight to the screen in plain state. The
// default hook writes a space as it is, so with that hook a space takes the
// text's way at once: art is full of them, and the call through the hook
// cost more than the glyph. Any other hook still sees every space.
std::uint8_t LowestPlainGlyph() {
  return DefaultControlHook() ? kSpace : static_cast<std::uint8_t>(kHighestControl + 1);
}

// The default hook is called directly, which the compiler can inline; the
// line ends of every row of text come this way.
void ControlByte(std::uint8_t ch) {
  if (DefaultControlHook()) {
    WriteControlChar(ch);
  } else if (Ansi.AnsiControlHook != nullptr) {
    Ansi.AnsiControlHook(ch);
  }
}

void PlainByte(std::uint8_t ch) {
  if (ch >= LowestPlainGlyph()) {
    WriteOutput(ch);
  } else {
    ControlByte(ch);
  }
}

void BeginSequence() {
  Ansi.AnsiText.clear();
  Ansi.AnsiParamIndex = 1;
  std::fill(std::begin(Ansi.AnsiParams), std::end(Ansi.AnsiParams), std::uint16_t{0});
  Ansi.AnsiState = State::BracketSeen;
}

// Parameters past the tenth all land on the tenth.
void NextParam() {
  if (Ansi.AnsiParamIndex < kAnsiParamCount) ++Ansi.AnsiParamIndex;
}

void OpenString(std::uint8_t quote) {
  Ansi.AnsiQuote = quote;
  AppendText(quote);
  Ansi.AnsiState = State::InString;
}

void Final(std::uint8_t ch) {
  Ansi.AnsiState = State::PlainText;
  AnsiCommand(ch);
}

void EscapeSeenByte(std::uint8_t ch) {
  if (ch == kBracket) {
    BeginSequence();
    return;
  }
  // Not a sequence: the Escape is dropped and the byte taken as it is.
  Ansi.AnsiState = State::PlainText;
  PlainByte(ch);
}

// BracketSeen, AfterSeparator and AfterItem: waiting for an item or the final.
void BetweenItemsByte(std::uint8_t ch) {
  if (Ansi.AnsiState == State::BracketSeen && (ch == '=' || ch == '?')) {
    Ansi.AnsiState = State::AfterSeparator;
  } else if (IsDigit(ch)) {
    CurrentParam() = DigitValue(ch);
    Ansi.AnsiState = State::InNumber;
  } else if (ch == kSeparator) {
    NextParam();
    Ansi.AnsiState = State::AfterSeparator;
  } else if (IsQuote(ch)) {
    OpenString(ch);
  } else {
    Final(ch);
  }
}

void InStringByte(std::uint8_t ch) {
  AppendText(ch);
  if (ch == Ansi.AnsiQuote) Ansi.AnsiState = State::AfterItem;
}

// Numbers wrap at 16 bits, as the parameters they are kept in do.
void InNumberByte(std::uint8_t ch) {
  if (IsDigit(ch)) {
    CurrentParam() = static_cast<std::uint16_t>(CurrentParam() * kDecimalBase + DigitValue(ch));
  } else if (ch == kSeparator) {
    NextParam();
    Ansi.AnsiState = State::AfterItem;
  } else {
    Final(ch);
  }
}

void Bell() {
  crt::StopTone();
  crt::StartTone(kBellHz);
  crt::Pause(kBellToneMs);
  crt::StopTone();
  crt::Pause(kBellSilenceMs);
}

// Backspace, space, backspace blanks the cell left of the cursor and leaves
// the cursor on it.
void Backspace() {
  if (crt::CursorColumn() <= 1) return;
  WriteOutput(kBackspace);
  WriteOutput(kSpace);
  WriteOutput(kBackspace);
}

// Tab stops are columns 9, 17, ..., 73; a cursor on a stop goes to the next.
// In a 40-column window the next stop can lie beyond the right edge, where
// the cursor cannot go: the tab then leaves it where it is.
void Tab() {
  const int column = crt::CursorColumn();
  if (column > kLastTabColumn) return;
  const int next_stop = ((column - 1) / kTabWidth + 1) * kTabWidth + 1;
  const int width = crt::WindowRight - crt::WindowLeft + 1;
  if (next_stop > width) return;
  crt::MoveCursor(static_cast<std::uint8_t>(next_stop), crt::CursorRow());
}

// A sequence of numbers and separators whose final lies in [text, end),
// with text at its Escape, parsed as the states would parse it byte by byte
// and acted on; what follows it. Null, with nothing changed, where it is
// not one: no Escape '[' at text, a quoted string or an Escape inside, or
// its final not yet come; the bytes then go their single way.
const std::uint8_t* WholeSequence(const std::uint8_t* text, const std::uint8_t* end) {
  if (end - text < 3 || text[0] != kEscape || text[1] != kBracket) return nullptr;
  std::uint16_t params[kAnsiParamCount] = {};
  int index = 0;  // 0-based here
  bool in_number = false;
  const std::uint8_t* at = text + 2;
  if (*at == '=' || *at == '?') ++at;
  for (; at != end; ++at) {
    const std::uint8_t ch = *at;
    if (IsDigit(ch)) {
      // A number starts afresh after a separator, even on the tenth.
      params[index] = static_cast<std::uint16_t>((in_number ? params[index] * kDecimalBase : 0) +
                                                 DigitValue(ch));
      in_number = true;
    } else if (ch == kSeparator) {
      if (index < kAnsiParamCount - 1) ++index;
      in_number = false;
    } else {
      break;
    }
  }
  if (at == end || IsQuote(*at) || *at == kEscape) return nullptr;
  Ansi.AnsiText.clear();
  std::copy(std::begin(params), std::end(params), std::begin(Ansi.AnsiParams));
  Ansi.AnsiParamIndex = static_cast<std::uint16_t>(index + 1);
  Final(*at);
  return at + 1;
}

}  // namespace

void AnsiResetState() {
  Ansi = AnsiEmulatorState{};
  AnsiDevice().Reset();
}

void AnsiInit() {
  AnsiDevice().Reset();
  AnsiDevice().Open(AnsiDeviceBuf::Mode::Output);
  Ansi.AnsiControlHook = WriteControlChar;
  Ansi.AnsiReplyHook = ReplyAsKeys;
  Ansi.AnsiTextHook = IgnoreText;
}

void AnsiWriteChar(std::uint8_t ch) {
  if (ch == kEscape) {
    // Whatever was in progress is abandoned.
    Ansi.AnsiState = State::EscapeSeen;
    return;
  }
  // Tested in turn rather than through a jump table: a stream of art
  // changes state every few bytes, and the processor predicts a chain of
  // branches far better than one indirect jump with seven targets.
  const State state = Ansi.AnsiState;
  if (state == State::PlainText) [[likely]] {
    PlainByte(ch);
  } else if (state == State::InNumber) {
    InNumberByte(ch);
  } else if (state == State::EscapeSeen) {
    EscapeSeenByte(ch);
  } else if (state == State::InString) {
    InStringByte(ch);
  } else {
    BetweenItemsByte(ch);  // BracketSeen, AfterSeparator, AfterItem
  }
}

// In plain state the bytes up to the next control character go to the
// screen as one run, and a whole sequence found in the bytes is parsed in
// one pass; the rest, one at a time, as AnsiWriteChar takes them.
void AnsiWriteText(const std::uint8_t* text, std::size_t count) {
  const std::uint8_t* const end = text + count;
  while (text != end) {
    if (Ansi.AnsiState == State::PlainText) {
      // Art sends one sequence right after another as often as text between.
      const std::uint8_t lowest = LowestPlainGlyph();
      if (*text >= lowest) {
        text += crt::WriteOutputGlyphs(text, static_cast<std::size_t>(end - text), lowest);
        continue;
      }
      if (const std::uint8_t* after = WholeSequence(text, end)) {
        text = after;
        continue;
      }
    }
    AnsiWriteChar(*text++);
  }
}

void WriteControlChar(std::uint8_t ch) {
  switch (ch) {
    case kBell:
      Bell();
      break;
    case kBackspace:
      Backspace();
      break;
    case kTab:
      Tab();
      break;
    default:
      WriteOutput(ch);
      break;
  }
}

void ReplyAsKeys(const std::string& text) { crt::StuffKeys(text); }

void IgnoreText(const std::string& /*text*/) {}

// The console output device: bytes written at the cursor in TextAttribute,
// straight into video memory, with the four control codes the kit acts on.
// It keeps no buffer, so the cursor is always where the last byte left it.
// WriteOutput is the same device without the stream in between.
#include <algorithm>
#include <iostream>
#include <string_view>

#include "platform/crt/crt.h"
#include "platform/crt/kit_state.h"
#include "platform/dos/dos.h"

namespace crt {
namespace detail {
namespace {
constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kCarriageReturn = 13;
// Every byte from here up shows its glyph.
constexpr std::uint8_t kLowestGlyphOnly = kCarriageReturn + 1;
constexpr std::uint16_t kBeepHz = 500;
constexpr std::uint16_t kBeepMs = 50;
constexpr int kBreakExitCode = 255;
constexpr std::string_view kBreakEcho = "^C\r\n";

// One row down; below the window's bottom the window scrolls instead.
void NextRow(machine::CursorPosition& at) {
  if (at.row < WindowBottom) {
    ++at.row;
  } else {
    ScrollUp(WindowTop, WindowBottom);
  }
}

// Every byte but the four control codes the console acts on shows its glyph;
// nearly all are above the highest of them, which one comparison settles.
bool IsGlyph(std::uint8_t byte) {
  static_assert(kCarriageReturn > kLineFeed && kLineFeed > kBackspace && kBackspace > kBell);
  return byte > kCarriageReturn ||
         (byte != kCarriageReturn && byte != kLineFeed && byte != kBackspace && byte != kBell);
}

// The bulk of console output: a glyph at a cursor left of the window's right
// edge, stored in TextAttribute with the cursor stepped right. False, and
// nothing done, where the glyph would wrap or the cursor is off the screen.
// It reaches the cursor and the cells directly: this runs for every
// character of text, and the checked accessors cost more than the store.
bool StoreGlyphInRow(std::uint8_t character) {
  machine::Video& video = TheVideo();
  machine::CursorPosition& at = video.ActiveCursor();
  // The stepped cursor stays inside the window and on the screen, even when
  // the mode has changed under a window the kit has not re-read.
  if (at.column >= WindowRight || at.column + 1 >= video.Columns() || at.row > WindowBottom) {
    return false;
  }
  const std::span<std::uint8_t> cells = video.Buffer(VideoSegment);
  const std::size_t offset = CellOffset(at.column, at.row);
  if (offset + 1 >= cells.size()) return false;
  cells[offset] = character;
  cells[offset + 1] = TextAttribute;
  ++at.column;
  video.MarkChanged();
  return true;
}

// The leading bytes of at least lowest (glyphs all, lowest lies above the
// control codes) that fit left of the window's right edge, stored in
// TextAttribute with one cursor update; how many were stored, 0 where
// StoreGlyphInRow would store none. The run stops where StoreGlyphInRow
// would first refuse, so the cells and the cursor end as that many calls of
// it would leave them. The one loop both finds the run's end and stores it.
std::size_t StoreGlyphRun(const std::uint8_t* bytes, std::size_t count, std::uint8_t lowest) {
  machine::Video& video = TheVideo();
  machine::CursorPosition& at = video.ActiveCursor();
  const int last_stop = std::min<int>(WindowRight, video.Columns() - 1);
  if (at.column >= last_stop || at.row > WindowBottom) return 0;
  const std::span<std::uint8_t> cells = video.Buffer(VideoSegment);
  const std::size_t offset = CellOffset(at.column, at.row);
  if (offset + 1 >= cells.size()) return 0;
  const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(last_stop - at.column),
                                                 (cells.size() - offset) / kCellBytes);
  const std::size_t limit = std::min(count, room);
  std::uint8_t* cell = cells.data() + offset;
  const std::uint8_t attribute = TextAttribute;
  std::size_t stored = 0;
  for (; stored < limit && bytes[stored] >= lowest; ++stored, cell += kCellBytes) {
    cell[0] = bytes[stored];
    cell[1] = attribute;
  }
  if (stored == 0) return 0;
  at.column = static_cast<std::uint8_t>(at.column + stored);
  video.MarkChanged();
  return stored;
}

// One byte as the console writes it, the glyph in a row the short way.
inline void ShowByte(std::uint8_t byte) {
  if (IsGlyph(byte) && StoreGlyphInRow(byte)) [[likely]]
    return;
  ConsoleByte(byte);
}

void Beep() {
  StartTone(kBeepHz);
  Pause(kBeepMs);
  StopTone();
}
}  // namespace

void ConsoleByte(std::uint8_t byte) {
  machine::CursorPosition at = Cursor();
  switch (byte) {
    case kCarriageReturn:
      at.column = WindowLeft;
      break;
    case kLineFeed:
      NextRow(at);
      break;
    case kBackspace:
      if (at.column > WindowLeft) --at.column;
      break;
    case kBell:
      Beep();
      return;
    default:
      PutCell(at.column, at.row, byte, TextAttribute);
      if (at.column < WindowRight) {
        ++at.column;
      } else {
        at.column = WindowLeft;
        NextRow(at);
      }
      break;
  }
  PlaceCursor(at.column, at.row);
}

// The kit's poll points (the key check and read, screen output) are where
// the CPU notices interrupts, as it does between instructions on a PC.
void CheckBreak() {
  machine::Poll();
  if (!dos::BreakPending()) return;
  dos::ClearBreak();
  machine::Current().keyboard().Clear();
  Kit().scan_pending = false;
  for (const char c : kBreakEcho) ConsoleByte(static_cast<std::uint8_t>(c));
  dos::Halt(kBreakExitCode);
}

}  // namespace detail

ConsoleDevice::int_type ConsoleDevice::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  detail::CheckBreak();
  detail::ShowByte(static_cast<std::uint8_t>(traits_type::to_char_type(ch)));
  return ch;
}

std::streamsize ConsoleDevice::xsputn(const char* text, std::streamsize count) {
  detail::CheckBreak();
  for (std::streamsize i = 0; i < count; ++i) detail::ShowByte(static_cast<std::uint8_t>(text[i]));
  return count;
}

namespace {
// A plain global rather than a function's static: WriteOutput asks for it at
// every byte, and a static's guard would cost more than the byte.
ConsoleDevice the_console;
}  // namespace

ConsoleDevice& Console() { return the_console; }

// Ctrl-Break is looked at once for each stretch stored at once, at most a
// row: as soon as it would be between single bytes of a row of text.
std::size_t WriteOutputGlyphs(const std::uint8_t* bytes, std::size_t count, std::uint8_t lowest) {
  lowest = std::max(lowest, detail::kLowestGlyphOnly);
  std::size_t written = 0;
  std::streambuf* const out = std::cout.rdbuf();
  if (out != &Console()) {
    while (written < count && bytes[written] >= lowest) ++written;
    out->sputn(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(written));
    return written;
  }
  while (written < count && bytes[written] >= lowest) {
    detail::CheckBreak();
    std::size_t done = detail::StoreGlyphRun(bytes + written, count - written, lowest);
    if (done == 0) {
      detail::ConsoleByte(bytes[written]);  // the glyph that wraps
      done = 1;
    }
    written += done;
  }
  return written;
}

void WriteOutput(std::uint8_t byte) {
  std::streambuf* const out = std::cout.rdbuf();
  if (out != &Console()) {
    out->sputc(static_cast<char>(byte));
    return;
  }
  detail::CheckBreak();
  detail::ShowByte(byte);
}

}  // namespace crt

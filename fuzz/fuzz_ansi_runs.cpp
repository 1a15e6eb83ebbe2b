// Arbitrary bytes into the emulator twice, on fresh test machines: a byte a
// call through AnsiWriteChar, and in calls of AnsiWriteText whose size the
// first byte chooses. Both must leave the same video memory, cursor,
// attribute, parser state, control characters and replies; any difference
// aborts. The hook records control characters instead of acting on the
// bell, whose pauses would only slow the fuzzer down.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"
#include "platform/machine/machine.h"
#include "platform/machine/video.h"

namespace {

constexpr std::uint8_t kBell = 7;
constexpr int kKeyCodeShift = 8;  // a key as one word: its code above its scan code

std::string g_controls;

void RecordControl(std::uint8_t ch) {
  g_controls.push_back(static_cast<char>(ch));
  if (ch != kBell) WriteControlChar(ch);
}

struct Outcome {
  std::vector<std::uint8_t> cells;
  machine::CursorPosition cursor;
  std::uint8_t attribute = 0;
  AnsiParserState state = AnsiParserState::PlainText;
  std::vector<std::uint16_t> params;
  std::uint16_t index = 0;
  std::string text;
  bool reverse = false;
  std::uint16_t saved_column = 0;
  std::uint16_t saved_row = 0;
  std::string controls;
  std::vector<std::uint16_t> keys;
  bool operator==(const Outcome& other) const {
    return cells == other.cells && cursor.row == other.cursor.row &&
           cursor.column == other.cursor.column && attribute == other.attribute &&
           state == other.state && params == other.params && index == other.index &&
           text == other.text && reverse == other.reverse && saved_column == other.saved_column &&
           saved_row == other.saved_row && controls == other.controls && keys == other.keys;
  }
};

// chunk 0: a byte a call; else calls of chunk bytes each.
Outcome Run(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  machine::Machine pc;
  crt::InitKit();
  AnsiResetState();
  AnsiInit();
  g_controls.clear();
  Ansi.AnsiControlHook = RecordControl;
  if (chunk == 0) {
    for (std::size_t i = 0; i < size; ++i) AnsiWriteChar(data[i]);
  } else {
    for (std::size_t at = 0; at < size; at += chunk) {
      AnsiWriteText(data + at, size - at < chunk ? size - at : chunk);
    }
  }
  Outcome outcome;
  const auto cells = pc.video().Buffer(crt::VideoSegment);
  outcome.cells.assign(cells.begin(), cells.end());
  outcome.cursor = pc.video().ActiveCursor();
  outcome.attribute = crt::TextAttribute;
  outcome.state = Ansi.AnsiState;
  outcome.params.assign(std::begin(Ansi.AnsiParams), std::end(Ansi.AnsiParams));
  outcome.index = Ansi.AnsiParamIndex;
  outcome.text = Ansi.AnsiText;
  outcome.reverse = Ansi.ReverseVideo;
  outcome.saved_column = Ansi.SavedColumn;
  outcome.saved_row = Ansi.SavedRow;
  outcome.controls = g_controls;
  while (auto key = pc.keyboard().Pop())
    outcome.keys.push_back(static_cast<std::uint16_t>(key->code << kKeyCodeShift | key->scan));
  crt::DoneKit();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t{data[0]} + 1;
  if (!(Run(data + 1, size - 1, 0) == Run(data + 1, size - 1, chunk))) {
    std::fprintf(stderr, "a run of %zu bytes a call left another screen or state\n", chunk);
    std::abort();
  }
  return 0;
}

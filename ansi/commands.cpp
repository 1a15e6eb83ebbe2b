// The emulator's command half: one small handler per final character,
// dispatched by a flat switch. Positions are the kit's 1-based window
// coordinates; ClearRegion takes 1-based screen coordinates.
#include <algorithm>
#include <array>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"

namespace {

constexpr std::uint8_t kHighestControl = 32;
constexpr char kEscape = 27;

namespace erase {  // the P1 values of 'J' and 'K'
constexpr std::uint16_t kToEnd = 0;
constexpr std::uint16_t kToStart = 1;
constexpr std::uint16_t kAll = 2;
}  // namespace erase

namespace sgr {  // select graphic rendition
constexpr std::uint16_t kReset = 0, kBright = 1, kDim = 2, kNormalIntensity = 22;
constexpr std::uint16_t kUnderline = 4, kBlink = 5, kReverse = 7;
constexpr std::uint16_t kNoUnderline = 24, kNoBlink = 25, kNoReverse = 27;
constexpr std::uint16_t kFirstForeground = 30, kLastForeground = 37;
constexpr std::uint16_t kFirstBackground = 40, kLastBackground = 47;
// Underline has no form of its own on a colour screen: 4 selects the blue
// foreground and 24 the red one (it does not undo 4).
constexpr std::uint8_t kUnderlineColour = 1, kNoUnderlineColour = 4;
}  // namespace sgr

namespace attr {                         // the PC text attribute byte
constexpr std::uint8_t kDefault = 0x07;  // light grey on black
constexpr std::uint8_t kAllBits = 0xFF;
constexpr std::uint8_t kForeground = 0x07;
constexpr std::uint8_t kBright = 0x08;
constexpr std::uint8_t kBackground = 0x70;
constexpr std::uint8_t kBlink = 0x80;
constexpr int kBackgroundShift = 4;
constexpr int kHalfShift = 4;
}  // namespace attr

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
// to PC colour bits (1 blue, 2 green, 4 red).
constexpr std::uint8_t kAnsiToPcColour[] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::uint16_t kMaxTextMode = 3;  // 0 to 3: 40 or 80 by 25, mono or colour
constexpr std::uint16_t kStatusReportCursor = 6;

// --- Parameters and the window ---
std::uint16_t Param(int number) { return Ansi.AnsiParams[number - 1]; }
int CountParam() { return Param(1) == 0 ? 1 : Param(1); }
int WindowWidth() { return crt::WindowRight - crt::WindowLeft + 1; }
int WindowHeight() { return crt::WindowBottom - crt::WindowTop + 1; }
int Column() { return crt::CursorColumn(); }
int Row() { return crt::CursorRow(); }

void MoveTo(int column, int row) {
  crt::MoveCursor(static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row));
}

// Window-relative rows and columns to the kit's 1-based screen rectangle.
void ClearCells(int left, int top, int right, int bottom) {
  if (top > bottom || left > right) return;
  crt::ClearRegion(static_cast<std::uint8_t>(crt::WindowLeft + left),
                   static_cast<std::uint8_t>(crt::WindowTop + top),
                   static_cast<std::uint8_t>(crt::WindowLeft + right),
                   static_cast<std::uint8_t>(crt::WindowTop + bottom));
}
void ClearRows(int top, int bottom) { ClearCells(1, top, WindowWidth(), bottom); }

// --- Cursor movement ---
void CursorUp() { MoveTo(Column(), std::max(Row() - CountParam(), 1)); }
void CursorDown() { MoveTo(Column(), std::min(Row() + CountParam(), WindowHeight())); }
void CursorRight() { MoveTo(std::min(Column() + CountParam(), WindowWidth()), Row()); }
void CursorLeft() { MoveTo(std::max(Column() - CountParam(), 1), Row()); }

void CursorPosition() {
  int row = Param(1) == 0 ? 1 : Param(1);
  int column = Param(2) == 0 ? 1 : Param(2);
  if (column > crt::WindowRight + 1) column = WindowWidth();
  if (row > crt::WindowBottom + 1) row = WindowHeight();
  MoveTo(column, row);
}

// --- Erasing; the cursor stays where it is, but for ESC[2J ---
void EraseInWindow() {
  switch (Param(1)) {
    case erase::kToEnd:
      crt::ClearToLineEnd();
      ClearRows(Row() + 1, WindowHeight());
      break;
    case erase::kToStart:
      ClearCells(1, Row(), Column(), Row());
      ClearRows(1, Row() - 1);
      break;
    case erase::kAll:
      crt::ClearWindow();
      break;
    default:
      break;
  }
}

void EraseInLine() {
  switch (Param(1)) {
    case erase::kToEnd:
      crt::ClearToLineEnd();
      break;
    case erase::kToStart:
      ClearCells(1, Row(), Column(), Row());
      break;
    case erase::kAll:
      ClearRows(Row(), Row());
      break;
    default:
      break;
  }
}

// Inserting or deleting more lines than there are from the cursor's row to
// the bottom leaves the same screen as that many, so the count stops there
// and ESC[65535L costs no more than ESC[25L.
int LinesFromCursor(std::uint16_t count) {
  return std::min<int>(count, WindowHeight() - Row() + 1);
}

void InsertLines() {
  for (int n = LinesFromCursor(Param(1)); n > 0; --n) crt::InsertLine();
}
void DeleteLines() {
  for (int n = LinesFromCursor(Param(1)); n > 0; --n) crt::DeleteLine();
}

// --- Select graphic rendition ---
std::uint8_t SwapHalves(std::uint8_t value) {
  return static_cast<std::uint8_t>((value << attr::kHalfShift) | (value >> attr::kHalfShift));
}

// What one parameter does to the plain (unexchanged) attribute: the bits it
// keeps and the bits it sets, and likewise for reverse video. Art sends
// colours every few bytes, and a table lookup for each parameter costs no
// mispredicted branch, where a chain of ranges and a switch cost several.
struct Rendition {
  std::uint8_t keep = attr::kAllBits;
  std::uint8_t set = 0;
  bool keep_reverse = true;
  bool set_reverse = false;
};

// One entry past the last value: it changes nothing, and every value past
// the table is taken as it, so no parameter needs a range test.
constexpr std::uint16_t kNoRendition = sgr::kLastBackground + 1;
constexpr std::uint16_t kRenditionCount = kNoRendition + 1;

constexpr std::array<Rendition, kRenditionCount> MakeRenditions() {
  std::array<Rendition, kRenditionCount> table{};
  const auto keep_all_but = [](std::uint8_t bits) { return static_cast<std::uint8_t>(~bits); };
  table[sgr::kReset] = {0, attr::kDefault, false, false};
  table[sgr::kBright] = {keep_all_but(0), attr::kBright};
  table[sgr::kDim] = table[sgr::kNormalIntensity] = {keep_all_but(attr::kBright), 0};
  table[sgr::kUnderline] = {keep_all_but(attr::kForeground), sgr::kUnderlineColour};
  table[sgr::kBlink] = {keep_all_but(0), attr::kBlink};
  table[sgr::kReverse] = {keep_all_but(0), 0, false, true};
  table[sgr::kNoUnderline] = {keep_all_but(attr::kForeground), sgr::kNoUnderlineColour};
  table[sgr::kNoBlink] = {keep_all_but(attr::kBlink), 0};
  table[sgr::kNoReverse] = {keep_all_but(0), 0, false, false};
  for (std::uint16_t v = sgr::kFirstForeground; v <= sgr::kLastForeground; ++v) {
    table[v] = {keep_all_but(attr::kForeground), kAnsiToPcColour[v - sgr::kFirstForeground]};
  }
  for (std::uint16_t v = sgr::kFirstBackground; v <= sgr::kLastBackground; ++v) {
    table[v] = {keep_all_but(attr::kBackground),
                static_cast<std::uint8_t>(kAnsiToPcColour[v - sgr::kFirstBackground]
                                          << attr::kBackgroundShift)};
  }
  return table;
}
constexpr std::array<Rendition, kRenditionCount> kRenditions = MakeRenditions();

// While reverse video is on TextAttribute holds the exchanged attribute;
// every parameter works on the plain one. The plain attribute and the
// reverse flag are carried from parameter to parameter and exchanged once
// at each end, so a parameter costs a lookup and two masks, no branch.
void SelectRendition() {
  const int count = std::clamp<int>(Ansi.AnsiParamIndex, 1, kAnsiParamCount);
  bool reverse = Ansi.ReverseVideo;
  std::uint8_t value = reverse ? SwapHalves(crt::TextAttribute) : crt::TextAttribute;
  for (int number = 1; number <= count; ++number) {
    const Rendition& rendition = kRenditions[std::min(Param(number), kNoRendition)];
    reverse = (reverse & rendition.keep_reverse) | rendition.set_reverse;
    value = static_cast<std::uint8_t>((value & rendition.keep) | rendition.set);
  }
  Ansi.ReverseVideo = reverse;
  crt::TextAttribute = reverse ? SwapHalves(value) : value;
}

// --- Modes, reports, saved cursor, text ---
// 'h' and 'l' are the same; 7 (wrap at the edge) is always in force.
void SetMode() {
  if (Param(1) <= kMaxTextMode) crt::SetTextMode(Param(1));
}

void StatusReport() {
  if (Param(1) != kStatusReportCursor || Ansi.AnsiReplyHook == nullptr) return;
  Ansi.AnsiReplyHook(std::string{kEscape} + "[" + IntToText(crt::CursorRow()) + ";" +
                     IntToText(crt::CursorColumn()) + "R");
}

void SaveCursor() {
  Ansi.SavedColumn = crt::CursorColumn();
  Ansi.SavedRow = crt::CursorRow();
}

// Before the first save the position is 0, 0, outside the window, so the
// kit leaves the cursor where it is.
void RestoreCursor() { MoveTo(Ansi.SavedColumn, Ansi.SavedRow); }

void PassText() {
  if (Ansi.AnsiTextHook != nullptr) Ansi.AnsiTextHook(Ansi.AnsiText);
}

void Accepted() {}

// Not a command: the character shows as text, or goes to the control hook.
void ShowFinal(std::uint8_t ch) {
  if (ch > kHighestControl) {
    crt::WriteOutput(ch);
  } else if (Ansi.AnsiControlHook != nullptr) {
    Ansi.AnsiControlHook(ch);
  }
}

}  // namespace

void AnsiCommand(std::uint8_t ch) {
  // Colours are most of what art sends; a branch of their own is predicted
  // better than the jump through the table.
  if (ch == 'm') [[likely]] {
    SelectRendition();
    return;
  }
  switch (ch) {
    case 'A':
      CursorUp();
      break;
    case 'B':
      CursorDown();
      break;
    case 'C':
      CursorRight();
      break;
    case 'D':
      CursorLeft();
      break;
    case 'H':
    case 'f':
      CursorPosition();
      break;
    case 'J':
      EraseInWindow();
      break;
    case 'K':
      EraseInLine();
      break;
    case 'L':
      InsertLines();
      break;
    case 'M':
      DeleteLines();
      break;
    case 'h':
    case 'l':
      SetMode();
      break;
    case 'n':
      StatusReport();
      break;
    case 's':
      SaveCursor();
      break;
    case 'u':
      RestoreCursor();
      break;
    case 'p':
      PassText();
      break;
    case 'R':
    case 'P':
    case '@':
      Accepted();
      break;
    default:
      ShowFinal(ch);
      break;
  }
}

std::string IntToText(std::int32_t value) { return std::to_string(value); }

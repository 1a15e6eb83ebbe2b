// The screen, keyboard and sound kit: console output at the cursor in
// TextAttribute, the window, cursor, clearing, line insert and delete, text
// modes, keys and key stuffing, tone and pause, Ctrl-Break, multitasker
// detection, and the video segment, width and snow flag for direct writes.
//
// Positions: MoveCursor, CursorColumn and CursorRow are 1-based within the
// window; the Window* edges are 0-based screen coordinates; ClearRegion takes
// 1-based screen coordinates. The window always covers the whole screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <streambuf>
#include <string_view>

namespace crt {

// --- The kit's state, set up by InitKit ---
extern std::uint8_t TextAttribute;  // attribute of what is written and cleared
extern std::uint8_t WindowLeft;
extern std::uint8_t WindowTop;
extern std::uint8_t WindowRight;
extern std::uint8_t WindowBottom;
extern std::uint8_t ScreenColumns;  // columns of the current text mode
extern std::uint8_t ScreenRows;
extern std::uint16_t VideoSegment;  // where direct writes go
extern bool CheckSnow;              // a CGA that needs retrace waits
extern bool DetectMultitasker;      // ReinitVideo asks INT 10h AX=FE00 when on
extern bool MultitaskerPresent;

// The kit's start-up on the current machine: fresh state from the video
// BIOS (TextAttribute is the attribute under the cursor with bit 7 cleared),
// and std::cout writing to the ConsoleDevice.
void InitKit();
// Give std::cout its own buffer back (the end of the program, tests).
void DoneKit();
// The kit as at program load, before InitKit: std::cout its own, no poll
// hook, every variable and key state cleared (tests, and a fresh start).
void ResetKit();

void ReinitVideo();  // re-read mode, columns, rows, segment, snow, multitasker
void ClearWindow();  // blank the window in TextAttribute, cursor to its top left
void ClearToLineEnd();
void InsertLine();
void DeleteLine();
void ClearRegion(std::uint8_t left, std::uint8_t top, std::uint8_t right, std::uint8_t bottom);
void MoveCursor(std::uint8_t column, std::uint8_t row);  // outside the window: ignored
std::uint8_t CursorColumn();
std::uint8_t CursorRow();
void SetTextMode(std::uint16_t mode);  // BIOS mode := low byte; TextAttribute kept

bool KeyWaiting();           // a key, or an extended key's second byte, waits
std::uint8_t ReadKeyCode();  // waits for a key; an extended key gives 0, then its scan code
// The scan code of the key that ReadKeyCode last returned a code of: 0 for a
// stuffed key, the key's scan code for both codes of an extended key.
std::uint8_t LastScanCode();
// Whether that key was stuffed rather than typed (its scan code is 0).
bool LastKeyStuffed();
void StuffKeys(std::string_view text);  // first 15 characters as keys with scan code 0

void Pause(std::uint16_t ms);
void StartTone(std::uint16_t hz);  // 18 Hz or less: ignored
void StopTone();

// Standard output: writes at the cursor in TextAttribute. 13 goes to the
// window's left edge, 10 a row down (scrolling), 8 left unless at the edge,
// 7 beeps, every other byte shows its glyph and advances, wrapping and
// scrolling at the window's edges. Ctrl-Break takes effect here and at key reads.
class ConsoleDevice : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
};
ConsoleDevice& Console();

// One byte to standard output, with the effect of writing it to std::cout.
// While standard output is the console, the byte goes to it directly: the
// stream's cost for each byte would be more than that of storing the cell.
void WriteOutput(std::uint8_t byte);
// The leading bytes of at least lowest to standard output, with the effect
// of WriteOutput on each in turn; how many were written. Each stretch of
// them within a row is stored at once, with one cursor update. A lowest
// among the control codes the console acts on counts as the one above them.
std::size_t WriteOutputGlyphs(const std::uint8_t* bytes, std::size_t count, std::uint8_t lowest);

// The world around the PC, reached at the kit's poll points (key checks and
// reads, pauses, output): the Linux side takes the user's keys into the keyboard
// buffer, draws the screen when a frame is due, and waits for the next event
// when may_wait is true and nothing has happened since the last poll.
using PollHook = std::function<void(bool may_wait)>;
void SetPollHook(PollHook hook);

// Rows that leave the screen, for the Linux side to keep: the window's top
// row as the window scrolls up (a line feed or a wrap at its bottom, a line
// deleted at its top), and every row of the window as it is cleared
// (ClearWindow, a text mode set). cells holds rows rows of columns cells
// (character byte, attribute byte) as they were just before they went, and
// is valid during the call only. Called on the program's thread.
enum class RowsLostBy : std::uint8_t { kScroll, kClear };
struct LostRows {
  RowsLostBy by = RowsLostBy::kScroll;
  int columns = 0;
  int rows = 0;
  std::span<const std::uint8_t> cells;
};
using LostRowsHook = std::function<void(const LostRows& lost)>;
void SetLostRowsHook(LostRowsHook hook);

}  // namespace crt

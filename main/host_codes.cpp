// The host's own control codes: clear the screen, the presence handshake, a
// picture from the library, and the library query that can bring a new
// library through the transfer program. Every other byte is ANSI text.
#include <iostream>
#include <string>

#include "ansi/ansi.h"
#include "main/zq5term.h"
#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "runner/runner.h"
#include "serial/serial.h"

namespace {

constexpr std::uint8_t kClearScreen = 12;
constexpr std::uint8_t kHandshake = 16;
constexpr std::uint8_t kHandshakeReply = 17;
constexpr std::uint8_t kPicture = 17;
constexpr std::uint8_t kPictureFollows = 20;
constexpr std::uint8_t kLibraryQuery = 18;
constexpr std::uint8_t kStockLibraryReply = 1;
constexpr std::uint8_t kOwnLibraryReply = 2;
constexpr std::uint8_t kTimedOut = 0;

// DOS's packed date: day in bits 0 to 4, month in 5 to 8, years since 1980 above.
constexpr std::uint16_t kDayMask = 0x1F;
constexpr std::uint16_t kMonthShift = 5;
constexpr std::uint16_t kMonthMask = 0x0F;
constexpr std::uint16_t kYearShift = 9;
constexpr int kDosEpochYear = 1980;
constexpr int kCenturyBase = 1900;

std::string TwoDigits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

void QueryLibrary() {
  if (LibraryDate(kPictureLibraryName) != kStockLibraryDate) {
    Com_WriteByte(kOwnLibraryReply);
    return;
  }
  Com_WriteByte(kStockLibraryReply);
  const std::int16_t result = RunCommand(TransferCommandLine(Main.ComPortNumber));
  if (result == 0) return;
  crt::ClearWindow();
  WriteLine("Error Initializing ZQ5-Term Program!  Aborting!");
  WriteLine("Errorcode = " + std::to_string(result));
  dos::Halt(kExitNormal);
}

void Handshake() {
  Com_WriteByte(kHandshakeReply);
  if (WaitForHostByte() == kHandshake) return;
  WriteLine("Error Initializing ZUZ-Uvud Program!");
  WriteLine("Aborting!");
  Main.QuitRequested = true;
}

// The bytes taken here are dropped unless they name a picture.
void PictureRequest() {
  if (WaitForHostByte() != kPictureFollows) return;
  const std::uint8_t letter = WaitForHostByte();
  if (letter >= 'A' && letter <= 'Z') ShowPicture(static_cast<char>(letter));
}

}  // namespace

std::uint8_t WaitForHostByte() {
  // A bare poll takes well under a microsecond today, so 32000 of them
  // would be over before a byte at 2400 bits per second, or a telnet
  // board's answer, could come. Each empty poll waits for the next
  // interrupt for a short slice instead, which keeps the count of polls
  // and ends the wait as soon as a byte is in the ring. Each slice ends at
  // its own deadline from the start of the wait, not a slice after the CPU
  // woke from the last one: on a loaded machine every wake comes late, and
  // 32000 late wakes added up to half as long again.
  // A byte already in the ring (the stream's every byte) costs no look at
  // the clock.
  if (Com_RxEmpty()) {
    const machine::Micros start = machine::Now();
    for (int poll = 0; poll < kHostWaitPolls && Com_RxEmpty(); ++poll) {
      machine::WaitForInterruptUntil(start + (poll + 1) * kHostWaitSliceUs);
    }
    if (Com_RxEmpty()) return kTimedOut;
  }
  return Com_ReadByte();
}

std::string LibraryDate(std::string_view file_name) {
  std::string result = "00/00/00";
  dos::FileHandle handle = 0;
  if (dos::OpenFile(file_name, dos::open_mode::kReadWrite, handle) != dos::error::kNone) {
    return result;
  }
  std::uint16_t date = 0, time = 0;
  const bool stamped = dos::GetFileStamp(handle, date, time) == dos::error::kNone;
  dos::CloseFile(handle);
  if (!stamped) return result;
  const unsigned month = (date >> kMonthShift) & kMonthMask;
  const unsigned day = date & kDayMask;
  const int year = (date >> kYearShift) + kDosEpochYear - kCenturyBase;
  return TwoDigits(month) + "/" + TwoDigits(day) + "/" + std::to_string(year);
}

std::string TransferCommandLine(std::int16_t com_port) {
  return "ZQ5SCR.EXE PORT " + std::to_string(com_port) + " RX -C " +
         std::string(kPictureLibraryName);
}

void ShowPicture(char letter) {
  const std::string name(1, letter);
  PictureLibrary library = OpenPictureLibrary(kPictureLibraryName);
  PackedWindow window = ReadPackedWindow(library, name);
  DrawPackedWindow(window);
  FreePackedWindow(window);
  ClosePictureLibrary(library);
}

void HandleHostByte() {
  const std::uint8_t code = WaitForHostByte();
  switch (code) {
    case kClearScreen:
      crt::ClearWindow();
      break;
    case kLibraryQuery:
      QueryLibrary();
      break;
    case kHandshake:
      Handshake();
      break;
    case kPicture:
      PictureRequest();
      break;
    default:
      AnsiWriteChar(code);
      break;
  }
}

// The program: start-up, banner, command line, the main loop that moves
// bytes between the keyboard, the port and the screen, and shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The main program's one state; ResetMainState puts it back to program load.
struct MainState {
  bool QuitRequested = false;
  std::int16_t ComPortNumber = 0;
  std::uint16_t BaudRate = 0;
  std::string TitleLine;
  std::string NoticeLine;
  std::string HintLine;
};
extern MainState Main;
void ResetMainState();

inline constexpr std::string_view kTitleText = "> ZQ5-Term v1.10 <";
inline constexpr std::string_view kNoticeText =
    "ANSI terminal for BBS callers, with pictures drawn for the host";
inline constexpr std::string_view kHintText = "[ESC]ape Quits";
inline constexpr char kTitleFill = '\x04';  // the diamond of code page 437
inline constexpr std::uint8_t kBannerWidth = 80;

// The usage lines shown for a short command line (and by --help).
inline constexpr std::string_view kUsageLines[] = {
    "Usage  : ZQ5-TERM baudrate comport",
    "Example: ZQ5-TERM 2400 2",
};

// Exit codes.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitInstallFailed = 99;

// The program's entry, run on the machine by dos::RunProgram.
void ZQ5TermMain(const std::vector<std::string>& args);
// What a code on the screen meant, for the user beside it once the program
// has ended with exit_code on the command line args: "Com_Install Error: 1"
// is a port number out of 1 to 4. Empty when the screen says enough.
std::vector<std::string> ExplainExit(int exit_code, const std::vector<std::string>& args);

// The main loop's two steps.
void HandleKey();
// One received byte: the host's codes 12, 16, 17 and 18 with the bytes that
// belong to them, every other byte to the ANSI emulator.
void HandleHostByte();

// --- The host's control codes ---
inline constexpr std::string_view kPictureLibraryName = "ZQ5TERM.GFX";
inline constexpr std::string_view kStockLibraryDate = "10/04/90";
inline constexpr int kHostWaitPolls = 32000;
// How long one empty poll of the wait may rest for the next interrupt.
inline constexpr std::int64_t kHostWaitSliceUs = 60;
// The next received byte, or 0 when none came within 32000 polls: 1.92 s
// from the start of the wait, each poll resting to its own deadline.
std::uint8_t WaitForHostByte();
// The file's last-write date as MM/DD/YY (a year after 1999 in three
// digits), or "00/00/00" when it cannot be opened for reading and writing.
std::string LibraryDate(std::string_view file_name);
// "ZQ5SCR.EXE PORT n RX -C ZQ5TERM.GFX" for COM port n.
std::string TransferCommandLine(std::int16_t com_port);
// Draws the library's picture named by the one letter, if there is one.
void ShowPicture(char letter);

// A message line on standard output (the screen kit's console), ended by
// CR LF as the kit expects.
void WriteLine(std::string_view text = {});

// Text centred in width columns with fill on both sides (the odd one on the
// right); text of width or more comes back whole.
std::string PadCentre(std::string_view text, char fill, std::uint8_t width);
std::string CentreText(std::string_view text, std::uint8_t width);

// A command-line word read as a signed 32-bit number: blanks, a sign, then
// decimal digits or "$" and hexadecimal digits; anything else gives 0.
std::int32_t ArgumentToNumber(std::string_view text);

#include "main/zq5term.h"

#include <iostream>
#include <limits>
#include <optional>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "serial/serial.h"

MainState Main;

void ResetMainState() { Main = MainState{}; }

namespace {

constexpr std::uint8_t kEscapeKey = 27;
constexpr std::uint8_t kFormat8N1 = 0;
constexpr std::uint8_t kOneStopBit = 1;
constexpr std::uint16_t kMultitaskerNoticeMs = 1000;
constexpr std::size_t kMinimumArguments = 2;
constexpr std::int16_t kFirstComPort = 1, kLastComPort = 4;

std::optional<std::uint32_t> DigitValue(char ch, std::uint32_t base) {
  std::uint32_t value = 0;
  if (ch >= '0' && ch <= '9') {
    value = static_cast<std::uint32_t>(ch - '0');
  } else if (base == 16 && ch >= 'a' && ch <= 'f') {
    value = static_cast<std::uint32_t>(ch - 'a' + 10);
  } else if (base == 16 && ch >= 'A' && ch <= 'F') {
    value = static_cast<std::uint32_t>(ch - 'A' + 10);
  } else {
    return std::nullopt;
  }
  return value;
}

void ShowBanner() {
  Main.TitleLine = PadCentre(kTitleText, kTitleFill, kBannerWidth);
  Main.NoticeLine = CentreText(kNoticeText, kBannerWidth);
  Main.HintLine = CentreText(kHintText, kBannerWidth);
  crt::ClearWindow();
  WriteLine(Main.TitleLine);
  WriteLine(Main.NoticeLine);
  WriteLine(Main.HintLine);
}

void ShowUsageAndExit() {
  WriteLine();
  WriteLine("Invalid Command Line!");
  WriteLine();
  for (std::string_view line : kUsageLines) WriteLine(line);
  WriteLine();
  dos::Halt(kExitNormal);
}

void InstallPortOrExit() {
  Main.QuitRequested = false;
  std::uint16_t error = 0;
  Com_Install(static_cast<std::uint16_t>(Main.ComPortNumber), error);
  if (error == 0) return;
  crt::ClearWindow();
  WriteLine("Com_Install Error: " + std::to_string(error));
  dos::Halt(kExitInstallFailed);
}

void RunMainLoop() {
  do {
    if (crt::KeyWaiting()) HandleKey();
    if (!Com_RxEmpty()) HandleHostByte();
  } while (!Main.QuitRequested);
}

}  // namespace

std::string PadCentre(std::string_view text, char fill, std::uint8_t width) {
  if (text.size() >= width) return std::string(text);
  const std::size_t surplus = width - text.size();
  std::string result(surplus / 2, fill);
  result += text;
  result.append(surplus - surplus / 2, fill);
  return result;
}

std::string CentreText(std::string_view text, std::uint8_t width) {
  return PadCentre(text, ' ', width);
}

void WriteLine(std::string_view text) {
  std::cout << text << "\r\n";
  std::cout.flush();
}

std::int32_t ArgumentToNumber(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::uint32_t base = 10;
  if (pos < text.size() && text[pos] == '$') {
    base = 16;
    ++pos;
  }
  if (pos == text.size()) return 0;  // no digits
  // Decimal may use 31 bits (and the one more that only a negative value
  // reaches); hexadecimal may fill all 32.
  const std::uint64_t limit =
      base == 16 ? std::numeric_limits<std::uint32_t>::max()
                 : (negative ? std::uint64_t{1} << 31 : std::numeric_limits<std::int32_t>::max());
  std::uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const auto digit = DigitValue(text[pos], base);
    if (!digit) return 0;  // a character left over
    magnitude = magnitude * base + *digit;
    if (magnitude > limit) return 0;
  }
  const auto bits = static_cast<std::uint32_t>(negative ? 0 - magnitude : magnitude);
  return static_cast<std::int32_t>(bits);
}

void HandleKey() {
  const std::uint8_t code = crt::ReadKeyCode();
  // Keys that a program stuffed into the keyboard buffer (the emulator's
  // cursor-position report among them) carry scan code 0: their Escape goes
  // to the host like any other byte. Only an Escape with a scan code, typed
  // or the second code of an extended key, is the user's request to quit.
  if (code == kEscapeKey && !crt::LastKeyStuffed()) {
    Main.QuitRequested = true;
    return;
  }
  Com_WriteByte(code);
}

std::vector<std::string> ExplainExit(int exit_code, const std::vector<std::string>& args) {
  if (exit_code != kExitInstallFailed || args.size() < kMinimumArguments) return {};
  const auto port = static_cast<std::int16_t>(ArgumentToNumber(args[1]));
  if (port >= kFirstComPort && port <= kLastComPort) return {};  // the line's own reason is told
  return {"Com_Install Error: 1: the port must be 1 to 4 (comport \"" + args[1] + "\" reads as " +
          std::to_string(port) + ")"};
}

void ZQ5TermMain(const std::vector<std::string>& args) {
  // The modules' own start-up, in the order the program's units initialise.
  crt::InitKit();
  Com_Startup();
  AnsiInit();

  crt::DetectMultitasker = true;
  crt::ReinitVideo();
  if (crt::MultitaskerPresent) {
    WriteLine("Desqview Detected!");
    crt::Pause(kMultitaskerNoticeMs);
  }
  ShowBanner();
  if (args.size() < kMinimumArguments) ShowUsageAndExit();

  // Only the low 16 bits of each number are kept.
  Main.ComPortNumber = static_cast<std::int16_t>(ArgumentToNumber(args[1]));
  Main.BaudRate = static_cast<std::uint16_t>(ArgumentToNumber(args[0]));
  InstallPortOrExit();
  Com_SetFormat(kFormat8N1, kOneStopBit);
  Com_SetSpeed(Main.BaudRate);

  RunMainLoop();

  WriteLine();
  Com_Uninstall();
  WriteLine("Exiting ZQ5-Term.");
}

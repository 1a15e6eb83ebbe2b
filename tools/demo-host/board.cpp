#include "tools/demo-host/board.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "transfer/xmodem.h"

namespace demo {

namespace {

constexpr std::uint8_t kEnter = 13;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kEscape = 27;
constexpr std::uint8_t kExtendedKey = 0;
constexpr int kHandshakeWaitMs = 3000;
constexpr int kReplyWaitMs = 5000;
// A terminal sends an extended key's 0 and its scan code together.
constexpr int kScanCodeWaitMs = 1000;
constexpr std::size_t kLongestReport = 16;

// Colours by their ANSI numbers, 0 to 7.
enum Colour : int { kBlack, kRed, kGreen, kBrown, kBlue, kMagenta, kCyan, kGrey };

std::string Sgr(int foreground, int background, bool bright = false, bool blink = false) {
  return "\x1b[0;" + std::string(bright ? "1;" : "") + (blink ? "5;" : "") +
         std::to_string(30 + foreground) + ";" + std::to_string(40 + background) + "m";
}

std::string At(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// Code page 437 box pieces: corners top-left, top-right, bottom-left,
// bottom-right, then the horizontal and the vertical edge.
using BoxSet = std::array<char, 6>;
constexpr BoxSet kDoubleBox = {'\xC9', '\xBB', '\xC8', '\xBC', '\xCD', '\xBA'};
constexpr BoxSet kSingleBox = {'\xDA', '\xBF', '\xC0', '\xD9', '\xC4', '\xB3'};

std::string Box(int row, int column, int width, int height, const BoxSet& box) {
  std::string out;
  for (int r = 0; r < height; ++r) {
    out += At(row + r, column);
    const bool top = r == 0, bottom = r == height - 1;
    for (int c = 0; c < width; ++c) {
      const bool left = c == 0, right = c == width - 1;
      if ((top || bottom) && (left || right)) {
        out += box[(bottom ? 2 : 0) + (right ? 1 : 0)];
      } else if (top || bottom) {
        out += box[4];
      } else {
        out += left || right ? box[5] : ' ';
      }
    }
  }
  return out;
}

class Board {
 public:
  Board(Line& line, std::span<const std::uint8_t> library) : line_(line), library_(library) {}

  void Run() {
    Welcome();
    if (Handshake()) OfferLibrary();
    while (!line_.Closed() && Menu()) {
    }
  }

 private:
  void Send(const std::string& text) { line_.Send(text); }
  void SendByte(std::uint8_t byte) { line_.Write(std::span<const std::uint8_t>(&byte, 1)); }
  std::optional<std::uint8_t> Key(int timeout_ms = -1) { return line_.Key(timeout_ms); }

  // A whole key: an extended key's scan code is taken with its 0, so that
  // it never counts as the next key (Ctrl-Left, 0 and 115, is not an "s"
  // for the menu). Gives the character code.
  std::optional<std::uint8_t> WholeKey() {
    const auto key = Key();
    if (key == kExtendedKey) Key(kScanCodeWaitMs);
    return key;
  }

  void Welcome() {
    Send("\x1b[0m\x1b[2J");
    Send(Sgr(kCyan, kBlue, true) + Box(2, 10, 60, 7, kDoubleBox));
    Send(At(4, 22) + Sgr(kBrown, kBlue, true) + "Welcome to the ZQ5 demonstration BBS");
    Send(At(6, 19) + Sgr(kGrey, kBlue) + "A pretend board that lives in your terminal");
    Send(Sgr(kGrey, kBlack) + At(10, 1));
  }

  // 16 out, 17 back, 16 to confirm. A caller that answers something else
  // is no terminal of ours; what it sent is kept as its first key.
  bool Handshake() {
    SendByte(host_code::kPresence);
    const auto answer = Key(kHandshakeWaitMs);
    if (answer == host_code::kPresenceAnswer) {
      SendByte(host_code::kPresence);
      Send("  " + Sgr(kGreen, kBlack, true) + "ZQ5-Term answered: pictures are on.\r\n" +
           Sgr(kGrey, kBlack));
      return true;
    }
    if (answer) line_.Unread(*answer);
    Send("  " + Sgr(kBrown, kBlack, true) + "No ZQ5-Term answered: pictures are off.\r\n" +
         Sgr(kGrey, kBlack));
    return false;
  }

  // 18 asks whether the caller still has the stock library; on 1 the
  // caller's transfer program starts at once, so nothing but XMODEM may
  // follow until it ends. Keys typed meanwhile are kept.
  void OfferLibrary() {
    Send("  Checking your picture library...\r\n");
    SendByte(host_code::kLibraryQuery);
    std::string keys;
    std::optional<std::uint8_t> reply;
    while ((reply = Key(kReplyWaitMs)) && *reply != host_code::kStockLibrary &&
           *reply != host_code::kOwnLibrary)
      keys += static_cast<char>(*reply);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
      line_.Unread(static_cast<std::uint8_t>(*key));
    if (reply == host_code::kStockLibrary) {
      SendLibrary();
    } else if (reply == host_code::kOwnLibrary) {
      Send("  Your pictures are the board's already.\r\n");
    } else {
      Send("  No answer about your pictures.\r\n");
    }
  }

  void SendLibrary() {
    const xmodem::Outcome outcome = xmodem::Send(line_, library_, {});
    if (outcome == xmodem::Outcome::Done) {
      Send("\r\n  " + Sgr(kGreen, kBlack, true) + "The board's pictures are yours now.\r\n" +
           Sgr(kGrey, kBlack));
    } else if (!line_.Closed()) {
      Send("\r\n  " + Sgr(kRed, kBlack, true) + "The pictures did not arrive: " +
           std::string(xmodem::Describe(outcome)) + ".\r\n" + Sgr(kGrey, kBlack));
    }
  }

  // One round of the menu; false when the caller leaves.
  bool Menu() {
    Send(At(12, 1) + "\x1b[J" + Sgr(kGrey, kBlack, true) + "  Main menu\r\n\r\n");
    const std::array<std::pair<const char*, const char*>, 8> items = {{
        {"D", "Draw a picture (then a letter from A to Z)"},
        {"S", "Slide show of pictures A to E"},
        {"A", "ANSI screen: colours, blink and boxes"},
        {"L", "Clear the screen with the board's own code"},
        {"P", "Where is my cursor? (position report)"},
        {"C", "Chat room (keys echoed, extended keys named)"},
        {"W", "Welcome screen again"},
        {"G", "Goodbye (hang up)"},
    }};
    for (const auto& [key, text] : items)
      Send(Sgr(kBrown, kBlack, true) + "  [" + key + "] " + Sgr(kGrey, kBlack) + text + "\r\n");
    Send("\r\n" + Sgr(kGreen, kBlack, true) + "  Your choice: " + Sgr(kGrey, kBlack));
    const auto choice = Key();
    if (!choice) return false;
    return Choose(*choice);
  }

  bool Choose(std::uint8_t choice) {
    switch (std::tolower(choice)) {
      case 'd':
        DrawOne();
        break;
      case 's':
        SlideShow();
        break;
      case 'a':
        AnsiScreen();
        break;
      case 'l':
        ClearWithCode();
        break;
      case 'p':
        CursorReport();
        break;
      case 'c':
        Chat();
        break;
      case 'w':
        Welcome();
        break;
      case 'g':
        Send("\r\n\r\n  Thanks for calling.\r\n");
        return false;
      case kExtendedKey:
        NameExtendedKey();
        break;
      default:
        break;
    }
    return true;
  }

  void DrawPicture(char letter) {
    SendByte(host_code::kPicture);
    SendByte(host_code::kPictureSecond);
    SendByte(static_cast<std::uint8_t>(letter));
  }

  void WaitForKey(const std::string& prompt) {
    Send(At(25, 1) + Sgr(kBlack, kGrey) + "\x1b[K " + prompt + " Press a key." +
         Sgr(kGrey, kBlack));
    WholeKey();
  }

  // A page that took the whole screen (a picture, the ANSI screen) is
  // cleared before the menu comes back, with the welcome above it as at
  // the start: the menu drawn into the rest of a picture cut it in two.
  void EndPage() { Welcome(); }

  void DrawOne() {
    Send("D\r\n  Which picture (A to Z)? ");
    const auto key = WholeKey();
    if (!key || !std::isalpha(*key)) return;
    const char letter = static_cast<char>(std::toupper(*key));
    SendByte(host_code::kClearScreen);
    DrawPicture(letter);
    WaitForKey(std::string("Picture ") + letter + ".");
    EndPage();
  }

  void SlideShow() {
    for (char letter = 'A'; letter <= 'E'; ++letter) {
      SendByte(host_code::kClearScreen);
      DrawPicture(letter);
      Send(At(25, 1) + Sgr(kBlack, kGrey) + "\x1b[K Slide " + letter + ": a key for the next one." +
           Sgr(kGrey, kBlack));
      if (!WholeKey()) return;
    }
    EndPage();
  }

  void AnsiScreen() {
    Send("\x1b[0m\x1b[2J" + Sgr(kGrey, kBlack, true) + At(1, 3) + "Colours on ANSI");
    const std::array<const char*, 8> names = {"Black", "Red",     "Green", "Brown",
                                              "Blue",  "Magenta", "Cyan",  "Grey"};
    for (int background = 0; background < 8; ++background) {
      Send(At(3 + background, 3));
      for (int foreground = 0; foreground < 8; ++foreground)
        Send(Sgr(foreground, background, false) + " Aa" + Sgr(foreground, background, true) +
             "Aa ");
      Send(Sgr(kGrey, kBlack) + " on " + names[background]);
    }
    Send(Sgr(kBrown, kRed, true, true) + At(12, 3) + " This line blinks " + Sgr(kGrey, kBlack));
    Send(Sgr(kCyan, kBlack, true) + Box(14, 3, 30, 5, kDoubleBox));
    Send(Sgr(kGreen, kBlack, true) + Box(14, 36, 30, 5, kSingleBox));
    Send(At(16, 8) + Sgr(kGrey, kBlack, true) + "Double lines" + At(16, 42) + "Single lines");
    WaitForKey("Colours, blink and boxes.");
    EndPage();
  }

  void ClearWithCode() {
    SendByte(host_code::kClearScreen);
    Send("The screen was cleared by the board's code 12.\r\n");
    WaitForKey("Cleared.");
    EndPage();
  }

  void CursorReport() {
    Send("\r\n\r\n  Asking your terminal where its cursor is...");
    Send("\x1b[6n");
    std::string reply;
    while (reply.size() < kLongestReport) {
      const auto byte = Key(kReplyWaitMs);
      if (!byte) break;
      reply += static_cast<char>(*byte);
      if (*byte == 'R') break;
    }
    std::string shown;
    for (char ch : reply) shown += ch == kEscape ? std::string("ESC") : std::string(1, ch);
    Send("\r\n  It answered " + (shown.empty() ? std::string("nothing") : shown) + "\r\n");
    WaitForKey("Cursor position.");
  }

  void Chat() {
    Send("\r\n\r\n" + Sgr(kCyan, kBlack, true) +
         "  Chat room: type away, Enter on an empty line leaves.\r\n  " + Sgr(kGrey, kBlack));
    // How wide each thing typed on the line is drawn: a key's character,
    // or an extended key's name, which counts as typing as a key does.
    std::vector<std::size_t> line;
    for (;;) {
      const auto key = Key();
      if (!key) return;
      if (*key == kExtendedKey) {
        const auto scan = Key(kScanCodeWaitMs);
        if (!scan) return;
        const std::string name = "<" + ExtendedKeyName(*scan) + ">";
        line.push_back(name.size());
        Send(Sgr(kMagenta, kBlack, true) + name + Sgr(kGrey, kBlack));
      } else if (*key == kEnter) {
        if (line.empty()) return;
        line.clear();
        Send("\r\n  ");
      } else if (*key == kBackspace) {
        if (!line.empty()) {
          std::string rub_out;
          for (std::size_t i = 0; i < line.back(); ++i) rub_out += "\b \b";
          line.pop_back();
          Send(rub_out);
        }
      } else {
        line.push_back(1);
        Send(std::string(1, static_cast<char>(*key)));
      }
    }
  }

  void NameExtendedKey() {
    const auto scan = Key(kScanCodeWaitMs);
    if (!scan) return;
    Send(ExtendedKeyName(*scan));
    WaitForKey("You pressed " + ExtendedKeyName(*scan) + ".");
  }

  Line& line_;
  std::span<const std::uint8_t> library_;
};

// Scan codes of the PC keyboard for the keys a terminal sends as 0 + code.
struct KeyName {
  std::uint8_t scan;
  const char* name;
};
constexpr std::array<KeyName, 28> kKeyNames = {{
    {59, "F1"},        {60, "F2"},         {61, "F3"},         {62, "F4"},
    {63, "F5"},        {64, "F6"},         {65, "F7"},         {66, "F8"},
    {67, "F9"},        {68, "F10"},        {133, "F11"},       {134, "F12"},
    {71, "Home"},      {72, "Up"},         {73, "PgUp"},       {75, "Left"},
    {77, "Right"},     {79, "End"},        {80, "Down"},       {81, "PgDn"},
    {82, "Insert"},    {83, "Delete"},     {115, "Ctrl-Left"}, {116, "Ctrl-Right"},
    {117, "Ctrl-End"}, {118, "Ctrl-PgDn"}, {119, "Ctrl-Home"}, {132, "Ctrl-PgUp"},
}};
constexpr std::uint8_t kShiftF1 = 84, kCtrlF1 = 94, kAltF1 = 104, kFunctionKeys = 10;
constexpr std::uint8_t kAltDigitFirst = 120, kAltDigits = 10;
// Alt with a letter: the scan codes of the letter keys, row by row.
constexpr std::string_view kLetterRows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
constexpr std::uint8_t kLetterRowStarts[] = {16, 30, 44};

}  // namespace

std::string ExtendedKeyName(std::uint8_t scan) {
  for (const KeyName& key : kKeyNames)
    if (key.scan == scan) return key.name;
  for (auto [first, prefix] :
       {std::pair{kShiftF1, "Shift-F"}, std::pair{kCtrlF1, "Ctrl-F"}, std::pair{kAltF1, "Alt-F"}})
    if (scan >= first && scan < first + kFunctionKeys)
      return prefix + std::to_string(scan - first + 1);
  if (scan >= kAltDigitFirst && scan < kAltDigitFirst + kAltDigits)
    return "Alt-" + std::to_string((scan - kAltDigitFirst + 1) % kAltDigits);
  for (std::size_t row = 0; row < std::size(kLetterRows); ++row) {
    const std::uint8_t start = kLetterRowStarts[row];
    if (scan >= start && scan < start + kLetterRows[row].size())
      return std::string("Alt-") + kLetterRows[row][scan - start];
  }
  return "key " + std::to_string(scan);
}

void RunBoard(Line& line, std::span<const std::uint8_t> library) { Board(line, library).Run(); }

}  // namespace demo

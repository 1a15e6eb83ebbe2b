// zq5-demo-host: a tiny BBS to call, for trying the terminal without a
// modem. It speaks on its standard input and output, so the terminal runs
// it as a line:  zq5-term 2400 1 --com1=exec:zq5-demo-host
//
// It shows a colour welcome screen and a menu, echoes what is typed in the
// chat room, names the extended keys it receives, and asks the terminal for
// its cursor position.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::uint8_t kEnter = 13;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kEscape = 27;
constexpr std::uint8_t kExtendedKey = 0;

void Send(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::uint8_t> Receive() {
  std::uint8_t byte = 0;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return std::nullopt;
  return byte;
}

std::string Colour(int foreground, int background, bool bright = false) {
  return "\x1b[0;" + std::string(bright ? "1;" : "") + std::to_string(30 + foreground) + ";" +
         std::to_string(40 + background) + "m";
}

void Box(int row, int column, int width, int height, const std::string& colour) {
  Send(colour);
  for (int r = 0; r < height; ++r) {
    Send("\x1b[" + std::to_string(row + r) + ";" + std::to_string(column) + "H");
    std::string line;
    const bool edge_row = r == 0 || r == height - 1;
    for (int c = 0; c < width; ++c) {
      const bool edge_column = c == 0 || c == width - 1;
      if (edge_row && edge_column) {
        line += r == 0 ? (c == 0 ? "\xC9" : "\xBB") : (c == 0 ? "\xC8" : "\xBC");
      } else if (edge_row) {
        line += "\xCD";
      } else if (edge_column) {
        line += "\xBA";
      } else {
        line += ' ';
      }
    }
    Send(line);
  }
}

void Welcome() {
  Send("\x1b[0m\x1b[2J");
  Box(2, 10, 60, 7, Colour(6, 4, true));
  Send("\x1b[4;22H" + Colour(3, 4, true) + "Welcome to the ZQ5 demonstration BBS");
  Send("\x1b[6;19H" + Colour(7, 4) + "A pretend board that lives in your terminal");
  const char* names[] = {"Black", "Red", "Green", "Brown", "Blue", "Magenta", "Cyan", "Grey"};
  Send("\x1b[10;10H");
  for (int i = 0; i < 8; ++i) Send(Colour(i == 0 ? 7 : 0, i) + " " + names[i] + " ");
  Send("\x1b[11;10H");
  for (int i = 0; i < 8; ++i) Send(Colour(i, 0, true) + " " + names[i] + " ");
  Send("\x1b[0m");
}

void Menu() {
  Send("\x1b[14;1H\x1b[J" + Colour(7, 0, true) + "  Main menu\r\n\r\n");
  Send(Colour(3, 0, true) + "  [C]" + Colour(7, 0) + " Chat room (your keys echoed back)\r\n");
  Send(Colour(3, 0, true) + "  [P]" + Colour(7, 0) + " Where is my cursor? (position report)\r\n");
  Send(Colour(3, 0, true) + "  [W]" + Colour(7, 0) + " Welcome screen again\r\n");
  Send(Colour(3, 0, true) + "  [G]" + Colour(7, 0) + " Goodbye (hang up)\r\n\r\n");
  Send(Colour(2, 0, true) + "  Your choice: " + Colour(7, 0));
}

void Chat() {
  Send("\r\n\r\n" + Colour(6, 0, true) + "  Chat room: type away, Enter on an empty line leaves.\r\n  " +
       Colour(7, 0));
  std::string line;
  for (;;) {
    const auto key = Receive();
    if (!key) return;
    if (*key == kExtendedKey) {
      const auto scan = Receive();
      if (!scan) return;
      Send(Colour(5, 0, true) + "<key " + std::to_string(*scan) + ">" + Colour(7, 0));
    } else if (*key == kEnter) {
      if (line.empty()) return;
      line.clear();
      Send("\r\n  ");
    } else if (*key == kBackspace) {
      if (!line.empty()) {
        line.pop_back();
        Send("\b \b");
      }
    } else {
      line += static_cast<char>(*key);
      Send(std::string(1, static_cast<char>(*key)));
    }
  }
}

void CursorReport() {
  Send("\r\n\r\n  Asking your terminal where its cursor is...");
  Send("\x1b[6n");
  std::string reply;
  while (reply.size() < 16) {
    const auto byte = Receive();
    if (!byte) return;
    reply += static_cast<char>(*byte);
    if (*byte == 'R') break;
  }
  std::string shown;
  for (char ch : reply) shown += ch == kEscape ? std::string("ESC") : std::string(1, ch);
  Send("\r\n  It answered " + shown + "\r\n  Press a key.");
  Receive();
}

}  // namespace

int main() {
  Welcome();
  for (;;) {
    Menu();
    const auto choice = Receive();
    if (!choice) return 0;
    switch (std::tolower(*choice)) {
      case 'c': Chat(); break;
      case 'p': CursorReport(); break;
      case 'w': Welcome(); break;
      case 'g':
        Send("\r\n\r\n  Thanks for calling.\r\n");
        return 0;
      default: break;
    }
  }
}

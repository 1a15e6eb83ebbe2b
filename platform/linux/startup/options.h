// The machine's own command-line options: the words that begin with "--",
// taken out before the program sees its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/controls/command_menu.h"
#include "platform/linux/lines/lines.h"
#include "platform/linux/terminal/ansi_keys.h"
#include "platform/machine/machine.h"

namespace linux_side {

struct MachineOptions {
  // What each COM port's line is (index 0 is COM1); empty means the default.
  std::array<std::string, machine::kComPorts> lines;
  bool headless = false;
  bool help = false;
  bool version = false;
  // The DOS current directory (--dir); empty means the working directory.
  std::string directory;
  std::string screenshot;       // a PNG file for the last screen; empty for none
  bool screenshot_all = false;  // the screenshot is a file: line's whole piece
  bool ice = false;             // bit 7 a bright background, not blink
  std::string board;            // the config file's section in use (--board); empty for none
  // The control character that opens the command menu (--command-key).
  std::uint8_t command_key = kDefaultCommandKey;
  KeysMode keys = KeysMode::Pc;                       // --keys=pc or --keys=ansi
  BackspaceKey backspace = BackspaceKey::ByKeysMode;  // --backspace=del|bs
  std::string term_type;  // --term-type: what telnet announces; empty: as the keys have it
  // The program's two words (its speed and its port), from a config file's
  // speed and port keys; the words of the command line win.
  std::string speed;
  std::string port;
  std::string capture;          // the board's bytes appended here as they come; empty for none
  std::string capture_text;     // the rows that leave the screen, as text; empty for none
  std::string dial;             // a modem line dials this once the program set its speed
  std::string listen;           // a modem line answers calls on [ADDRESS:]PORT
  std::string downloads;        // where downloads go; empty for ~/Downloads/zq5term
  bool zmodem_auto = true;      // --zmodem=auto: a board's ZMODEM send starts rz by itself
  bool keep_partial = true;     // --partial=keep: a download cut short is kept
  std::string user;             // who ssh: and rlogin: lines log in as; empty for the login name
  std::string known_hosts;      // ssh: lines' known hosts file; empty for ~/.ssh/known_hosts
  std::string ssh_key;          // a private key ssh: lines offer too; empty for none
  bool ssh_accept_new = false;  // an unknown host key is added, not refused
  std::string script;           // a Lua script that types and reads (--script); empty for none
  // A host silent this long is asked whether it is there; so many askings
  // unanswered drop the carrier.
  int ssh_alive_interval_s = kDefaultSshAliveIntervalSeconds;
  int ssh_alive_count = kDefaultSshAliveCount;
};

struct ParsedCommandLine {
  MachineOptions options;
  std::vector<std::string> program_args;  // the words that are not options, in order
  std::string error;                      // a one-line message; empty when all was understood
};

// Splits argv (without the program name) into machine options and the
// program's arguments.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& words);

// The program's words: those of the command line, and after them the
// speed and port options for the ones it left out.
std::vector<std::string> ProgramWords(const ParsedCommandLine& parsed);

// The line a COM port (1 to 4) uses when no --comN option names one.
std::string DefaultLine(int com);

// The machine options as --help shows them after the program's usage.
std::string_view MachineOptionsHelp();

}  // namespace linux_side

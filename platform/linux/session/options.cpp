#include "platform/linux/session/options.h"

namespace linux_side {
namespace {

constexpr std::string_view kOptionPrefix = "--";
constexpr std::string_view kComOption = "--com";
constexpr std::string_view kHeadlessOption = "--headless";
constexpr std::string_view kDirOption = "--dir=";
constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kScreenshotOption = "--screenshot=";
constexpr std::string_view kDefaultDevicePrefix = "/dev/ttyS";
constexpr std::string_view kDialOption = "--dial=";
constexpr std::string_view kListenOption = "--listen=";

constexpr std::string_view kHelpText =
    "\n"
    "Machine options (taken out before the program sees its arguments):\n"
    "  --comN=LINE   what COM port N (1 to 4) is wired to; LINE is one of\n"
    "                  DEVICE              a serial device such as /dev/ttyUSB0\n"
    "                  telnet:HOST[:PORT]  a telnet connection (port 23 by default)\n"
    "                  tcp:HOST:PORT       a raw TCP connection\n"
    "                  pty[:LINK]          a new pseudo-terminal, LINK a symbolic link to it\n"
    "                  exec:COMMAND        a command run by /bin/sh, its input and output\n"
    "                  modem               a modem of its own that dials telnet and TCP\n"
    "                                      addresses and the dialling directory's names\n"
    "                  none                a UART with nothing attached\n"
    "                default: /dev/ttyS0 to /dev/ttyS3 for COM1 to COM4, but not the\n"
    "                kernel's console, which is taken only when named; COM1 is the\n"
    "                modem when /dev/ttyS0 has no serial port; a port has one line\n"
    "  --dial=NAME   the modem dials NAME (an address, or a name or number of\n"
    "                $XDG_CONFIG_HOME/zq5term/phonebook) once the program set its speed\n"
    "  --listen=[ADDRESS:]PORT\n"
    "                the modem rings when a telnet call comes in on PORT (of\n"
    "                127.0.0.1 unless ADDRESS is given); ATA or S0 answers\n"
    "  --dir=DIR     the program's current directory, where it finds its picture\n"
    "                library and the transfer program (default: the working\n"
    "                directory); paths in LINE stay relative to the working directory\n"
    "  --headless    no display: keys from standard input, the last screen on\n"
    "                standard output (also when standard output is not a terminal)\n"
    "  --screenshot=FILE.png\n"
    "                a picture of the last PC screen, written when the program ends\n"
    "                (640x400 in the VGA font and the CGA colours)\n"
    "  --help        this text\n"
    "  --version     the program's name and version\n";

// "--com2=telnet:bbs" gives port 2 and "telnet:bbs"; anything else gives no port.
bool ParseComOption(std::string_view word, int& com, std::string& line) {
  if (word.substr(0, kComOption.size()) != kComOption) return false;
  const std::string_view rest = word.substr(kComOption.size());
  if (rest.size() < 2 || rest[1] != '=') return false;
  if (rest[0] < '1' || rest[0] > '0' + machine::kComPorts) return false;
  com = rest[0] - '0';
  line = std::string(rest.substr(2));
  return !line.empty();
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& words) {
  ParsedCommandLine parsed;
  for (const std::string& word : words) {
    if (word.substr(0, kOptionPrefix.size()) != kOptionPrefix) {
      parsed.program_args.push_back(word);
      continue;
    }
    int com = 0;
    std::string line;
    if (word == kHeadlessOption) {
      parsed.options.headless = true;
    } else if (word == kHelpOption) {
      parsed.options.help = true;
    } else if (word.size() > kDirOption.size() && word.starts_with(kDirOption)) {
      parsed.options.directory = word.substr(kDirOption.size());
    } else if (word.starts_with(kScreenshotOption)) {
      parsed.options.screenshot = word.substr(kScreenshotOption.size());
      if (parsed.options.screenshot.empty() && parsed.error.empty())
        parsed.error = "--screenshot needs a file name (--screenshot=FILE.png)";
    } else if (word.starts_with(kDialOption)) {
      parsed.options.dial = word.substr(kDialOption.size());
    } else if (word.starts_with(kListenOption)) {
      parsed.options.listen = word.substr(kListenOption.size());
    } else if (word == kVersionOption) {
      parsed.options.version = true;
    } else if (ParseComOption(word, com, line)) {
      std::string& given = parsed.options.lines[static_cast<std::size_t>(com - 1)];
      // A port has one line: a second one is more likely a slip than a
      // change of mind, and taking either would call the wrong place.
      if (!given.empty() && parsed.error.empty()) {
        parsed.error = "COM" + std::to_string(com) + " is given two lines (--com" +
                       std::to_string(com) + "=" + given + " and " + word + "); give it one";
      }
      if (given.empty()) given = line;
    } else if (parsed.error.empty()) {
      parsed.error = "unknown option " + word + " (--help lists the options)";
    }
  }
  return parsed;
}

std::string DefaultLine(int com) {
  return std::string(kDefaultDevicePrefix) + std::to_string(com - 1);
}

std::string_view MachineOptionsHelp() { return kHelpText; }

}  // namespace linux_side

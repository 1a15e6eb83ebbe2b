/*
 * Turns the words of the command line into a ParsedCommandLine: those that begin with "--" set
 * machine options, and the others are kept in order for the program. ParseCommandLine goes through
 * the words once, and small helpers take apart and check the values that need it. The first error
 * is kept and the remaining words are still read, so a caller must look at error before it relies
 * on the options. ProgramWords then completes the program's words from the speed and port options.
 * The config file's reader runs its own words through the same parser, so an option added here
 * becomes a key there too.
 */
#include "platform/linux/startup/options.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/linux/controls/command_menu.h"

namespace linux_side {
namespace {

constexpr std::string_view kOptionPrefix = "--";
// Has no '=', as the port's digit comes first. "--command-key=" begins with the same five
// characters, but 'm' is no port digit, so ParseComOption would not take it.
constexpr std::string_view kComOption = "--com";
constexpr std::string_view kHeadlessOption = "--headless";
constexpr std::string_view kDirOption = "--dir=";
constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kVersionOption = "--version";
// The '=' belongs to the name of an option with a value. It keeps "--screenshot=" from matching
// "--screenshot-all" and "--capture=" from matching "--capture-text=", so those branches may stand
// in any order.
constexpr std::string_view kScreenshotOption = "--screenshot=";
constexpr std::string_view kScreenshotAllOption = "--screenshot-all";
constexpr std::string_view kIceOption = "--ice";
constexpr std::string_view kBoardOption = "--board=";
constexpr std::string_view kCaptureOption = "--capture=";
constexpr std::string_view kCaptureTextOption = "--capture-text=";
constexpr std::string_view kDefaultDevicePrefix = "/dev/ttyS";
constexpr std::string_view kCommandKeyOption = "--command-key=";
constexpr std::string_view kKeysOption = "--keys=";
constexpr std::uint8_t kEscapeKey = 0x1B;
constexpr std::string_view kDialOption = "--dial=";
constexpr std::string_view kListenOption = "--listen=";
constexpr std::string_view kDownloadsOption = "--downloads=";
constexpr std::string_view kZmodemOption = "--zmodem=";
constexpr std::string_view kPartialOption = "--partial=";
constexpr std::string_view kBackspaceOption = "--backspace=";
constexpr std::string_view kTermTypeOption = "--term-type=";
constexpr std::string_view kSpeedOption = "--speed=";
constexpr std::string_view kPortOption = "--port=";
// The printable ASCII characters without the space, which comes just before '!'.
constexpr char kFirstTermTypeCharacter = '!', kLastTermTypeCharacter = '~';
constexpr std::string_view kKnownHostsOption = "--known-hosts=";
constexpr std::string_view kSshKeyOption = "--ssh-key=";
constexpr std::string_view kSshAcceptNewOption = "--ssh-accept-new";
constexpr std::string_view kSshAliveIntervalOption = "--ssh-alive-interval=";
constexpr std::string_view kSshAliveCountOption = "--ssh-alive-count=";
// A day: longer than any silence worth waiting out, short enough that
// the seconds add up without overflowing.
constexpr int kMostAliveIntervalSeconds = 24 * 60 * 60;
// Even with both limits reached, 86,400 seconds times 1000 askings is 86,400,000, which fits a
// 32-bit int.
constexpr int kMostAliveCount = 1000;
constexpr std::string_view kUserOption = "--user=";
constexpr std::string_view kScriptOption = "--script=";

// One long literal, kept by hand: nothing ties it to the parser, so a new option needs its
// constant, its branch in ParseCommandLine and its entry here. Defaults told here, such as the
// /dev/ttyS names that DefaultLine builds, must change together with the code. The blank line at
// the top parts it from the program's usage, which is shown first.
constexpr std::string_view kHelpText =
    "\n"
    "Machine options (taken out before the program sees its arguments):\n"
    "  --comN=LINE   what COM port N (1 to 4) is wired to; LINE is one of\n"
    "                  DEVICE              a serial device such as /dev/ttyUSB0\n"
    "                  telnet:HOST[:PORT]  a telnet connection (port 23 by default)\n"
    "                  tcp:HOST:PORT       a raw TCP connection\n"
    "                  ssh:[USER@]HOST[:PORT]\n"
    "                                      an SSH login (port 22 by default): a shell on\n"
    "                                      a pty of 80x25; the host's key must be in\n"
    "                                      ~/.ssh/known_hosts (see --ssh-accept-new), a\n"
    "                                      changed key is always refused; logs in with\n"
    "                                      none, the agent, ~/.ssh's keys and --ssh-key\n"
    "                  rlogin:[USER@]HOST[:PORT]\n"
    "                                      an RLogin login (port 513 by default)\n"
    "                  pty[:LINK]          a new pseudo-terminal, LINK a symbolic link to it\n"
    "                  exec:COMMAND        a command run by /bin/sh, its input and output\n"
    "                  file:FILE           FILE played as if a board sent it, at the line's\n"
    "                                      speed, up to its SAUCE record; then the carrier\n"
    "                                      drops (with --headless or --screenshot the run\n"
    "                                      ends once it has played: an art viewer)\n"
    "                  modem               a modem of its own that dials telnet, TCP, SSH\n"
    "                                      and RLogin addresses and the dialling\n"
    "                                      directory's names\n"
    "                  none                a UART with nothing attached\n"
    "                default: /dev/ttyS0 to /dev/ttyS3 for COM1 to COM4, but not the\n"
    "                kernel's console, which is taken only when named; COM1 is the\n"
    "                modem when /dev/ttyS0 has no serial port; a port has one line\n"
    "  --dial=NAME   the modem dials NAME (an address, or a name or number of\n"
    "                $XDG_CONFIG_HOME/zq5term/phonebook) once the program set its speed\n"
    "  --listen=[ADDRESS:]PORT\n"
    "                the modem rings when a telnet call comes in on PORT (of\n"
    "                127.0.0.1 unless ADDRESS is given); ATA or S0 answers\n"
    "  --user=NAME   the user an ssh: or rlogin: line without USER@ logs in as\n"
    "                (default: the login name)\n"
    "  --known-hosts=FILE\n"
    "                the known hosts file of ssh: lines (default ~/.ssh/known_hosts,\n"
    "                OpenSSH's format, hashed names and [HOST]:PORT included)\n"
    "  --ssh-accept-new\n"
    "                a host whose key is not known yet is trusted and added to the\n"
    "                known hosts file (without it, such a call is refused with the\n"
    "                key's fingerprint and exit code 2, nothing sent)\n"
    "  --ssh-key=FILE\n"
    "                a private key that ssh: lines offer after the agent's and the\n"
    "                default ones\n"
    "  --ssh-alive-interval=SECONDS\n"
    "                an ssh: line asks a host silent for SECONDS whether it is still\n"
    "                there (default 30; 0 never asks)\n"
    "  --ssh-alive-count=N\n"
    "                the carrier drops when N askings in a row go unanswered\n"
    "                (default 3)\n"
    "  --dir=DIR     the program's current directory, where it finds its picture\n"
    "                library and the transfer program (default: the working\n"
    "                directory); paths in LINE stay relative to the working directory\n"
    "  --headless    no display: keys from standard input, the last screen on\n"
    "                standard output (also when standard output is not a terminal);\n"
    "                the end of the keys ends the run as Escape does\n"
    "  --screenshot=FILE.png\n"
    "                a picture of the last PC screen, written when the program ends\n"
    "                (640x400 in the VGA font and the CGA colours)\n"
    "  --screenshot-all\n"
    "                the picture is the whole piece that a file: line plays, as\n"
    "                tall as it is, drawn as zq5-gfx art draws it\n"
    "  --ice         iCE colours: blinking cells get bright backgrounds instead, as\n"
    "                most ANSI art wants (a file: line whose SAUCE record asks for\n"
    "                them gets them without it)\n"
    "  --board=NAME  the [NAME] section of the config file as well as its top part\n"
    "  --capture=FILE\n"
    "                append the bytes the board sends to FILE as they come, the\n"
    "                telnet coding taken off (the menu's l starts and stops it;\n"
    "                without this option it uses zq5-capture.ans)\n"
    "  --capture-text=FILE\n"
    "                append the rows that scroll off the PC screen or are cleared\n"
    "                to FILE as lines of UTF-8 text\n"
    "  --command-key=KEY\n"
    "                the key that opens the terminal's own menu (hang up, call\n"
    "                again, keys mode, transfers, q to quit, help) over the PC\n"
    "                screen instead of going to the board: ^X or Ctrl-X for a\n"
    "                control key (default ^], that is Ctrl-]); pressed twice it goes\n"
    "                to the board; also in --headless\n"
    "  --keys=pc|ansi\n"
    "                how arrows, Home, End, PgUp, PgDn, Insert, Delete and F1 to F12\n"
    "                go to the board: pc (default) as a PC sends them, 0 and the\n"
    "                scan code; ansi as the sequences a Unix host reads (ESC [ A for\n"
    "                Up, ESC [ 5 ~ for PgUp, ESC O P for F1, ESC [ 1 ; 5 A for\n"
    "                Ctrl-Up, ESC [ Z for Shift-Tab, ESC x for Alt-x), Escape going\n"
    "                to the board (the menu's q quits); the menu switches too\n"
    "  --backspace=del|bs\n"
    "                what Backspace sends: DEL (127), the default with --keys=ansi,\n"
    "                or ^H (8), the default with --keys=pc\n"
    "  --term-type=NAME\n"
    "                the terminal type told to a telnet board (default ANSI with\n"
    "                --keys=pc, xterm-noapp with --keys=ansi, whose terminfo entry\n"
    "                has the very keys sent)\n"
    "  --downloads=DIR\n"
    "                where downloaded files go (default ~/Downloads/zq5term, made\n"
    "                if missing); a file of the same name is never overwritten: the\n"
    "                new one gets a number (name.0)\n"
    "  --zmodem=auto|off\n"
    "                auto (default): a ZMODEM send that the board starts is received\n"
    "                by rz at once, the program paused meanwhile; off: the bytes\n"
    "                reach the program (the menu's a switches)\n"
    "  --partial=keep|remove\n"
    "                a download that is cancelled or cut short is kept as far as it\n"
    "                came (keep, the default) or removed\n"
    "  --script=FILE a Lua script that types keys and reads the PC screen as the\n"
    "                caller does, from when the line is up: logins, board checks,\n"
    "                art fetchers (see zq5-term(1), SCRIPTS); it decides when the\n"
    "                run ends, and exits 2 with FILE:LINE: message on an error\n"
    "  --help        this text\n"
    "  --version     the program's name and version\n"
    "\n"
    "The defaults of these options are read from $XDG_CONFIG_HOME/zq5term/config\n"
    "(~/.config/zq5term/config): \"key = value\" lines for --key=value (com1 = pty,\n"
    "dir = /srv/bbs), \"key\" or \"key = yes\" for --key, # comments, and [NAME]\n"
    "sections that --board=NAME adds. Options on the command line win. The keys\n"
    "speed and port give the program's two words (speed = 2400, port = 1), so\n"
    "that --board=NAME alone calls a board; words on the command line win.\n";

// "--com2=telnet:bbs" gives port 2 and "telnet:bbs"; anything else gives no port.
bool ParseComOption(std::string_view word, int& com, std::string& line) {
  if (word.substr(0, kComOption.size()) != kComOption) return false;
  const std::string_view rest = word.substr(kComOption.size());
  // The port is exactly one digit with '=' right behind it. "--com10=pty" leaves "10=pty", whose
  // second character is '0', and is no COM option.
  if (rest.size() < 2 || rest[1] != '=') return false;
  // Compares characters, so it holds as long as kComPorts has one digit.
  if (rest[0] < '1' || rest[0] > '0' + machine::kComPorts) return false;
  com = rest[0] - '0';
  line = std::string(rest.substr(2));
  // An empty LINE counts as no match, and "--com1=" ends up as an unknown option. ParseCommandLine
  // relies on this, since it takes an empty string to mean that the port has no line yet. com and
  // line are already written by then, so they count only when this gives true.
  return !line.empty();
}

// "--capture=FILE": FILE into file, or the error of an empty one.
void TakeFileName(std::string_view word, std::string_view option, std::string& file,
                  std::string& error) {
  file = std::string(word.substr(option.size()));
  // Drops the final '=', so the message reads "--capture needs a file name (--capture=FILE)". An
  // option passed in here must therefore end in '='.
  const std::string_view name = option.substr(0, option.size() - 1);
  if (file.empty() && error.empty()) {
    error = std::string(name) + " needs a file name (" + std::string(option) + "FILE)";
  }
}

// What telnet may carry as a terminal type: printable, no spaces, not empty.
bool IsTermTypeName(std::string_view name) {
  // Bytes above 127 fail as well: they are below '!' where char is signed and above '~' where it
  // is not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c >= kFirstTermTypeCharacter && c <= kLastTermTypeCharacter;
  });
}

// "--ssh-alive-count=3": the number, from least to most, into value, or
// the error of anything else.
void TakeNumber(std::string_view word, std::string_view option, int least, int most, int& value,
                std::string& error) {
  const std::string_view text = word.substr(option.size());
  int number = 0;
  // from_chars skips no blanks, takes no '+', and reports a number too large for int as a failure
  // instead of wrapping.
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops quietly at the first character that is no digit: "30s" reads as 30 with end
  // at the 's'. Only the comparison of end with the end of the text refuses it. A minus sign is
  // read, so "-1" is a number here and fails against least.
  if (failed == std::errc() && end == text.data() + text.size() && !text.empty() &&
      number >= least && number <= most) {
    // Written only for a good number; otherwise value keeps what it held before.
    value = number;
  } else if (error.empty()) {
    error = std::string(word) + ": a whole number from " + std::to_string(least) + " to " +
            std::to_string(most) + " is wanted";
  }
}

}  // namespace

// Each word goes down one chain of tests and the first match takes it. Options without a value are
// compared whole, those with one by their prefix. When an option with a value is repeated, the
// later one replaces the earlier, except for the COM lines, where a second one is an error.
// Messages are set only while error is empty, so the user is told of the leftmost wrong word.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& words) {
  ParsedCommandLine parsed;
  for (const std::string& word : words) {
    // A bare "--" counts as an option too and is refused as unknown, so no word that begins with
    // "--" can reach the program. Words with a single '-' do.
    if (word.substr(0, kOptionPrefix.size()) != kOptionPrefix) {
      parsed.program_args.push_back(word);
      continue;
    }
    int com = 0;
    std::string line;
    if (word == kHeadlessOption) {
      parsed.options.headless = true;
    } else if (word == kHelpOption) {
      // Only a flag, as with --version: the parser prints nothing and reads on, so errors in other
      // words are still recorded and the caller decides what comes first.
      parsed.options.help = true;
    } else if (word.size() > kDirOption.size() && word.starts_with(kDirOption)) {
      // The size test lets only a word with something behind the '=' in here. A bare "--dir=" runs
      // through the chain to the unknown option error; --board=, --speed= and --port= work alike.
      parsed.options.directory = word.substr(kDirOption.size());
    } else if (word == kIceOption) {
      parsed.options.ice = true;
    } else if (word == kScreenshotAllOption) {
      parsed.options.screenshot_all = true;
    } else if (word.starts_with(kScreenshotOption)) {
      parsed.options.screenshot = word.substr(kScreenshotOption.size());
      if (parsed.options.screenshot.empty() && parsed.error.empty())
        parsed.error = "--screenshot needs a file name (--screenshot=FILE.png)";
    } else if (word.size() > kBoardOption.size() && word.starts_with(kBoardOption)) {
      parsed.options.board = word.substr(kBoardOption.size());
    } else if (word.starts_with(kCaptureOption)) {
      TakeFileName(word, kCaptureOption, parsed.options.capture, parsed.error);
    } else if (word.starts_with(kCaptureTextOption)) {
      TakeFileName(word, kCaptureTextOption, parsed.options.capture_text, parsed.error);
    } else if (word.starts_with(kCommandKeyOption)) {
      const auto key = ParseCommandKey(word.substr(kCommandKeyOption.size()));
      // Escape is the program's own key to quit: it cannot be both.
      if (key && *key != kEscapeKey) {
        parsed.options.command_key = *key;
      } else if (parsed.error.empty()) {
        parsed.error = word + ": the command key is a control key other than Escape, " +
                       "such as ^] or ^A (Ctrl-A)";
      }
    } else if (word.starts_with(kKeysOption)) {
      if (!ParseKeysMode(word.substr(kKeysOption.size()), parsed.options.keys) &&
          parsed.error.empty()) {
        parsed.error = word + ": the keys are pc or ansi (--keys=ansi)";
      }
    } else if (word == kSshAcceptNewOption) {
      parsed.options.ssh_accept_new = true;
    } else if (word.starts_with(kKnownHostsOption)) {
      TakeFileName(word, kKnownHostsOption, parsed.options.known_hosts, parsed.error);
    } else if (word.starts_with(kSshKeyOption)) {
      TakeFileName(word, kSshKeyOption, parsed.options.ssh_key, parsed.error);
    } else if (word.starts_with(kSshAliveIntervalOption)) {
      // The interval may be 0, which turns the askings off. The count starts at 1, because the
      // carrier drops after that many askings without an answer.
      TakeNumber(word, kSshAliveIntervalOption, 0, kMostAliveIntervalSeconds,
                 parsed.options.ssh_alive_interval_s, parsed.error);
    } else if (word.starts_with(kSshAliveCountOption)) {
      TakeNumber(word, kSshAliveCountOption, 1, kMostAliveCount, parsed.options.ssh_alive_count,
                 parsed.error);
    } else if (word.starts_with(kUserOption)) {
      // Kept as written, like the addresses of --dial and --listen below; nothing here looks into
      // these three values.
      parsed.options.user = word.substr(kUserOption.size());
    } else if (word.starts_with(kDialOption)) {
      parsed.options.dial = word.substr(kDialOption.size());
    } else if (word.starts_with(kListenOption)) {
      parsed.options.listen = word.substr(kListenOption.size());
    } else if (word.starts_with(kDownloadsOption)) {
      parsed.options.downloads = word.substr(kDownloadsOption.size());
      if (parsed.options.downloads.empty() && parsed.error.empty())
        parsed.error = "--downloads needs a directory (--downloads=DIR)";
    } else if (word.starts_with(kZmodemOption)) {
      const std::string_view value = std::string_view(word).substr(kZmodemOption.size());
      // A value that is neither word reads as off, but sets the error as well.
      parsed.options.zmodem_auto = value == "auto";
      if (value != "auto" && value != "off" && parsed.error.empty())
        parsed.error = word + ": ZMODEM downloads start by themselves (auto) or not (off)";
    } else if (word.starts_with(kPartialOption)) {
      const std::string_view value = std::string_view(word).substr(kPartialOption.size());
      // Tested the other way round from --zmodem: only "remove" gives up partial files, so a
      // misspelt value leaves them kept beside its error.
      parsed.options.keep_partial = value != "remove";
      if (value != "keep" && value != "remove" && parsed.error.empty())
        parsed.error = word + ": a download cut short is kept (keep) or removed (remove)";
    } else if (word.starts_with(kBackspaceOption)) {
      if (!ParseBackspaceKey(word.substr(kBackspaceOption.size()), parsed.options.backspace) &&
          parsed.error.empty()) {
        parsed.error = word + ": Backspace sends del (DEL, 127) or bs (^H, 8)";
      }
    } else if (word.starts_with(kTermTypeOption)) {
      // Stored before it is checked, so after an error the refused name is still in the options.
      parsed.options.term_type = word.substr(kTermTypeOption.size());
      if (!IsTermTypeName(parsed.options.term_type) && parsed.error.empty())
        parsed.error = word + ": a terminal type is a name of printable characters (xterm)";
    } else if (word.starts_with(kSpeedOption) && word.size() > kSpeedOption.size()) {
      // Stays text and is not checked as a number, because ProgramWords hands it on as one of the
      // program's own words.
      parsed.options.speed = word.substr(kSpeedOption.size());
    } else if (word.starts_with(kPortOption) && word.size() > kPortOption.size()) {
      parsed.options.port = word.substr(kPortOption.size());
    } else if (word.starts_with(kScriptOption)) {
      TakeFileName(word, kScriptOption, parsed.options.script, parsed.error);
    } else if (word == kVersionOption) {
      parsed.options.version = true;
    } else if (ParseComOption(word, com, line)) {
      // ParseComOption gives 1 to kComPorts, and the lines count from 0, so COM1 is entry 0. The
      // reference lets the assignment below write into the options.
      std::string& given = parsed.options.lines[static_cast<std::size_t>(com - 1)];
      // A port has one line: a second one is more likely a slip than a
      // change of mind, and taking either would call the wrong place.
      if (!given.empty() && parsed.error.empty()) {
        // For "--com1=pty --com1=none" this says: COM1 is given two lines (--com1=pty and
        // --com1=none); give it one. given holds the bare line, so its option name is put back in
        // front, while word has it already.
        parsed.error = "COM" + std::to_string(com) + " is given two lines (--com" +
                       std::to_string(com) + "=" + given + " and " + word + "); give it one";
      }
      // The first line stays, also when a second one has just been refused.
      if (given.empty()) given = line;
    } else if (parsed.error.empty()) {
      // Must stay the last branch. It also catches known options in a wrong form, such as
      // "--headless=no" or "--dir" without a value.
      parsed.error = "unknown option " + word + " (--help lists the options)";
    }
  }
  // Asked after the loop, when all the words have been seen, so that the two options may come in
  // either order.
  if (parsed.options.screenshot_all && parsed.options.screenshot.empty() && parsed.error.empty())
    parsed.error = "--screenshot-all goes with --screenshot=FILE.png";
  return parsed;
}

// The program reads its words by position, speed first and then port, and the options only fill
// the places that the command line left open. With --speed=2400 and --port=1, no words give "2400
// 1", the word "9600" gives "9600 1", and two words or more stay as they are.
std::vector<std::string> ProgramWords(const ParsedCommandLine& parsed) {
  std::vector<std::string> words = parsed.program_args;
  // The order is that of the program's words: the index in this array is the position that the
  // option fills.
  const std::string* from_options[] = {&parsed.options.speed, &parsed.options.port};
  // Starts behind the words already given, which is how a word on the command line wins over an
  // option from the config file. With two or more words the loop does not run.
  for (std::size_t i = words.size(); i < std::size(from_options); ++i) {
    if (from_options[i]->empty()) break;  // a port without a speed would be read as one
    words.push_back(*from_options[i]);
  }
  return words;
}

// COM ports count from 1 and the kernel's serial devices from 0: COM1 is /dev/ttyS0 and COM4 is
// /dev/ttyS3. com must be 1 or more.
std::string DefaultLine(int com) {
  return std::string(kDefaultDevicePrefix) + std::to_string(com - 1);
}

// The view is of a string literal, so it stays valid for the whole run.
std::string_view MachineOptionsHelp() { return kHelpText; }

}  // namespace linux_side

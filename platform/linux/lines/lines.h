// The lines that a COM port can be wired to: a serial device, a telnet,
// raw TCP, SSH or RLogin connection, a new pseudo-terminal, a command's standard input and
// output, a file played as if a board sent it, or nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/line.h"

namespace linux_side {

// The terminal type a telnet line announces unless told another.
inline constexpr std::string_view kDefaultTerminalType = "ANSI";
// An SSH line asks a host silent this long whether it is there, and gives
// it up when this many askings go unanswered: some two minutes after the
// host was last heard.
inline constexpr int kDefaultSshAliveIntervalSeconds = 30;
inline constexpr int kDefaultSshAliveCount = 3;

enum class LineKind { Device, Telnet, Tcp, Pty, Exec, Modem, None, File, Ssh, Rlogin };

struct LineConfig {
  LineKind kind = LineKind::None;
  std::string path;     // Device: the device; Pty: the link to make (may be empty); File
  std::string host;     // Telnet, Tcp, Ssh, Rlogin
  std::string port;     // Telnet, Tcp, Ssh, Rlogin (a number or a service name)
  std::string command;  // Exec
  // Device: the port's default, not named by the user; such a line is
  // refused when it is the kernel's console.
  bool by_default = false;
  // Device: a default device that is not there gives a modem line instead.
  bool modem_if_absent = false;
  std::string dial{};           // Modem: what to dial once the program set its speed (--dial)
  std::string listen{};         // Modem: [ADDRESS:]PORT to answer calls on (--listen)
  std::string user{};           // Ssh, Rlogin: the name to log in as (empty: the login name)
  std::string known_hosts{};    // Ssh: the known hosts file (empty: ~/.ssh/known_hosts)
  std::string ssh_key{};        // Ssh: a private key to offer after the default ones
  bool ssh_accept_new = false;  // Ssh: an unknown host's key is added without asking
  // Telnet, Modem, Ssh, Rlogin: the terminal type told to the board.
  std::string terminal_type{kDefaultTerminalType};
  int ssh_alive_interval_s = kDefaultSshAliveIntervalSeconds;  // Ssh: 0 never asks
  int ssh_alive_count = kDefaultSshAliveCount;  // Ssh: unanswered askings before the carrier drops
  bool operator==(const LineConfig&) const = default;
};

// What a modem sends its computer when the carrier drops.
inline constexpr std::string_view kNoCarrier = "\r\nNO CARRIER\r\n";
// The same as bytes, for a sink.
inline std::span<const std::uint8_t> NoCarrierBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kNoCarrier.data()), kNoCarrier.size()};
}

// Reads a --comN= value. A malformed one gives nothing and the reason.
std::optional<LineConfig> ParseLineConfig(std::string_view text, std::string& why);

// What can be told of a line before the program starts: a file: line
// whose file cannot be read is refused, with the reason. Other lines are
// tried when the program first touches their port.
bool CheckLineAtStart(const LineConfig& config, std::string& why);

// Where the kernel lists the devices its console writes to ("tty0 ttyS0").
inline constexpr std::string_view kActiveConsoleList = "/sys/class/tty/console/active";

// Whether the device that device_path leads to is one of the consoles that
// console_list names (a list that cannot be read names none).
bool IsActiveConsole(const std::string& device_path,
                     const std::string& console_list = std::string(kActiveConsoleList));

// What a line leaves to be told after the screen is given back: an exec:
// command's exit status and the last lines of its standard error. The line
// adds to it as it ends, on whatever thread that is.
class LineNotes {
 public:
  void Add(std::string note);
  std::vector<std::string> Take();
  // A file: line has played its file to the end: nothing more will come.
  void SetPlayedOut() { played_out_ = true; }
  bool PlayedOut() const { return played_out_; }
  // The line refused to go on in a way that ends the program with a code
  // of its own (a host key that is not trusted); 0 for none.
  void SetExitCode(int code) { exit_code_ = code; }
  int ExitCode() const { return exit_code_; }

 private:
  std::atomic<bool> played_out_{false};
  std::atomic<int> exit_code_{0};
  std::mutex lock_;
  std::vector<std::string> notes_;
};

// What a line's own thread asks the user as it calls (a host key to
// trust, a password), and the session answers at its poll points on a
// prompt line over the PC screen. One question at a time; a line's thread
// waits in Ask while the program's thread goes on.
class LineQuestions {
 public:
  struct Question {
    std::string heading;  // what the user must know to answer, shown above the line
    std::string label;    // the prompt itself ("Password: ")
    bool secret = false;  // the answer is not shown as it is typed
    // An answer that this refuses is not taken: the prompt stays, saying
    // refusal. None takes any answer.
    std::function<bool(const std::string&)> accepts;
    std::string refusal;
  };
  // The session serves the questions from now on (it has a display and
  // the user's terminal); without it nobody is asked.
  void Serve(std::function<void()> wake);
  bool Served() const;
  // Line thread: asks and waits for the answer; nothing when the user
  // cancelled it, when nobody is asked, or once cancelled is set (see
  // WakeAll). The caller clears a secret answer once it has used it.
  std::optional<std::string> Ask(Question question, const std::atomic<bool>& cancelled);
  // Session thread: the question waiting for its answer, taken once.
  std::optional<Question> Take();
  void Answer(std::string text);
  void Cancel();
  // No more questions (the session ends): the waiting one and every later
  // one get nothing.
  void Close();
  // Wakes the waiting Ask, which looks at its cancelled flag again.
  void WakeAll();

 private:
  enum class Stage : std::uint8_t { None, Asked, Taken, Answered, Cancelled };
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> wake_;
  bool served_ = false;
  Stage stage_ = Stage::None;
  Question question_;
  std::string answer_;
  // Set with the stage Asked: Take, at every poll, looks here first.
  std::atomic<bool> asked_{false};
};

// Opens the line. A line that cannot be opened gives nothing and the reason
// ("No such file or directory", "Connection refused", "in use by process
// 1234", ...); a default device that is the kernel's console is refused.
// A None config gives nothing with no reason: the UART stays
// and hears silence. Lines that have something to tell at their end tell
// notes, when given.
// A line that asks the user as it calls does so through questions, when
// given and served; without them it calls at once and refuses what it
// would have asked about.
std::unique_ptr<machine::Line> OpenLine(const LineConfig& config, std::string& why,
                                        std::shared_ptr<LineNotes> notes = nullptr,
                                        std::shared_ptr<LineQuestions> questions = nullptr);

// What a line says about its call as it goes ("dialling demo"), for the
// status line, and the caller's hang-up of that call. Written by the
// line's own thread, read by any.
class LineState {
 public:
  void Set(std::string text);
  std::string Get() const;
  // The line's own way to end its call and stay (a modem back in command
  // mode); the line sets it and takes it away before it goes.
  void SetHangUp(std::function<void()> hang_up);
  // Ends the call that way (any thread); false when the line has none.
  bool HangUp() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
  std::function<void()> hang_up_;
};

// A modem line's state, or an SSH line's as it calls; nothing for the
// other lines.
std::shared_ptr<const LineState> LineStateOf(const machine::Line& line);

// The slave device of a pty line ("/dev/pts/5"); empty for other lines.
std::string PtySlavePath(const machine::Line& line);

// From a fatal signal's handler: put the ttys' own settings back and remove
// the pty links and the device lock files, with async-signal-safe calls only.
void UndoLinesFromSignal();

}  // namespace linux_side

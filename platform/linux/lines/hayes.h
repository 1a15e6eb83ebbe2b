// Private to the lines: the command interpreter of the modem line, apart
// from its sockets and its clock. It takes what the computer (the DTE)
// sends and the time it came, and gives back what the modem says to the
// computer, what goes to the far end, and what the line is to do (dial,
// answer, hang up). The line tells it how a call went. No threads, no
// system calls: a test drives it with a table of byte strings and times.
//
// States: Idle (command mode, no call), Dialling, Ringing (a call waits to
// be answered), Online (data), OnlineCommand (command mode after +++, the
// call held). Result codes as words (V1) or digits (V0), none with Q1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace linux_side::hayes {

using Millis = std::int64_t;

// The result codes, by the digits ATV0 gives them.
enum class Result : std::uint8_t {
  Ok = 0,
  Connect = 1,
  Ring = 2,
  NoCarrier = 3,
  Error = 4,
  NoDialtone = 6,
  Busy = 7,
  NoAnswer = 8,
};

enum class State : std::uint8_t { Idle, Dialling, Ringing, Online, OnlineCommand };

struct Action {
  enum class Kind : std::uint8_t { Dial, Answer, HangUp };
  Kind kind = Kind::HangUp;
  std::string number;  // Dial: the dial string as typed, T or P taken off
  bool operator==(const Action&) const = default;
};

struct Output {
  std::vector<std::uint8_t> to_dte;  // echo, result codes, information text
  std::vector<std::uint8_t> to_far;  // data typed while online
  std::vector<Action> actions;
};

// The S-registers the modem has: S0 to S12.
inline constexpr int kRegisterCount = 13;
namespace reg {
inline constexpr int kAutoAnswerRings = 0, kRingCount = 1, kEscape = 2, kCarriageReturn = 3,
                     kLineFeed = 4, kBackspace = 5, kDialToneWait = 6, kCarrierWait = 7,
                     kCommaPause = 8, kCarrierDetect = 9, kCarrierLoss = 10, kToneDuration = 11,
                     kGuardTime = 12;
}  // namespace reg

// The longest command line kept, after AT; a longer one gives ERROR.
inline constexpr std::size_t kCommandLineLimit = 255;
// The line ATI gives.
inline constexpr std::string_view kIdentity = "ZQ5-Term soft modem (telnet and TCP)";

class Interpreter {
 public:
  Interpreter();

  // Bytes from the computer, all at the moment now.
  void FromDte(std::span<const std::uint8_t> bytes, Millis now, Output& out);
  // The time has come for what was due: the guard time after +++, the end
  // of S7's wait for a carrier, the next ring.
  void Tick(Millis now, Output& out);
  // When Tick next has something to do.
  std::optional<Millis> Deadline() const;

  // Dials number as ATDT would (--dial at start), without an echo.
  void Dial(std::string_view number, Millis now, Output& out);

  // What the line tells: the call is up (dialled or answered).
  void Connected(Millis now, Output& out);
  // The dial failed: NoCarrier, Busy, NoAnswer or NoDialtone.
  void CallFailed(Result result, Output& out);
  // The far end went away.
  void CarrierLost(Output& out);
  // A call comes in (only while Idle: the line says BUSY to others).
  void Incoming(Millis now, Output& out);
  // The caller gave up before the call was answered.
  void CallerGone();
  // The user hung up at the terminal: a call, a dial or a ring ends (NO
  // CARRIER for a call or a dial) and the modem is in command mode.
  void CallerHungUp(Output& out);
  // The computer's speed (0: not set) and DTR, as its UART has them.
  void Settings(std::uint32_t dte_baud, bool dtr, Output& out);

  State state() const { return state_; }
  // DCD, DSR, CTS and RI, as machine::modem's bits.
  std::uint8_t ModemLines() const;
  std::uint8_t Register(int number) const { return registers_[static_cast<std::size_t>(number)]; }
  std::uint32_t dte_baud() const { return dte_baud_; }

 private:
  enum class Scan : std::uint8_t { WantA, WantT, InLine };

  void CommandByte(std::uint8_t byte, Millis now, Output& out);
  void OnlineByte(std::uint8_t byte, Millis now, Output& out);
  void Execute(std::string_view line, Millis now, Output& out);
  // One command at line[at], at moved past it; false for ERROR. done: the
  // command ended the line (D, A, O, Z) and said its own result.
  bool Command(std::string_view line, std::size_t& at, Millis now, Output& out, bool& done);
  bool RegisterCommand(std::string_view line, std::size_t& at, Output& out);
  bool AmpersandCommand(std::string_view line, std::size_t& at);
  void StartDial(std::string_view number, Millis now, Output& out);
  void Answer(Output& out);
  void HangUp(Output& out);
  void Reset();
  void Ring(Millis now, Output& out);
  void Say(Result result, Output& out) const;
  void SayConnect(Output& out) const;
  void SayText(std::string_view text, Output& out) const;
  Millis GuardMs() const;

  State state_ = State::Idle;
  std::array<std::uint8_t, kRegisterCount> registers_{};
  bool echo_ = true, verbose_ = true, quiet_ = false;
  std::uint8_t extended_ = 4;  // X: which result codes are told apart
  std::uint8_t dcd_mode_ = 1;  // &C
  std::uint8_t dtr_mode_ = 2;  // &D
  std::uint32_t dte_baud_ = 0;
  bool dtr_ = false;

  Scan scan_ = Scan::WantA;
  std::string line_;  // after AT
  bool overlong_ = false;
  std::string last_line_;  // for A/

  Millis last_dte_ms_ = 0;  // online: the last byte from the computer
  int pluses_ = 0;          // escape characters seen in a row, each in time
  Millis escape_due_ = 0;   // with three: command mode at this moment
  Millis dial_deadline_ = 0;
  Millis next_ring_ = 0;
  std::optional<Millis> ring_ends_;  // RI is on until then
};

// The words of a result code ("NO CARRIER").
std::string_view ResultText(Result result);

}  // namespace linux_side::hayes

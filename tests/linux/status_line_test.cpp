// The status line: its text for each state of the port and each width, and
// which port it is about (the one whose line the program opened).
#include "platform/linux/terminal/status_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/linux/lines/lines.h"
#include "platform/machine/machine.h"

namespace {

constexpr machine::IoPort kCom1Lcr = 0x3FB;
constexpr machine::IoPort kCom2Base = 0x2F8;
constexpr machine::IoPort kCom2Lcr = kCom2Base + 3;
constexpr std::uint8_t kDivisorLatch = 0x80;
constexpr std::uint8_t kEightBits = 0x03;
constexpr std::uint16_t kDivisor2400 = 48;

struct TextRow {
  const char* name;
  linux_side::PortStatus status;
  int columns;
  std::string text;
};

class StatusText : public testing::TestWithParam<TextRow> {};

TEST_P(StatusText, SaysPortLineSpeedCarrierAndWayOut) {
  EXPECT_EQ(linux_side::StatusLineText(GetParam().status, GetParam().columns), GetParam().text);
}

const TextRow kTextRows[] = {
    {"Online",
     {1, "telnet:bbs.example.org:23", 2400, true},
     100,
     "COM1 telnet:bbs.example.org:23 | 2400 bps | online | Esc quits"},
    {"CarrierLost",
     {2, "exec:./board.sh", 19200, false},
     80,
     "COM2 exec:./board.sh | 19200 bps | NO CARRIER | Esc quits"},
    {"NoSpeedYet",
     {4, "/dev/ttyUSB0", 0, true},
     80,
     "COM4 /dev/ttyUSB0 | speed not set | online | Esc quits"},
    {"NoPortOpenYet", {0, "", 0, false}, 80, ""},
    {"Capturing",
     {1, "telnet:bbs.example.org:23", 2400, true, true},
     100,
     "COM1 telnet:bbs.example.org:23 | 2400 bps | online | capture on | Esc quits"},
    {"DownloadsOffForTheCall",
     {1, "telnet:bbs.example.org:23", 2400, true, false, "", "", "", true},
     100,
     "COM1 telnet:bbs.example.org:23 | 2400 bps | online | auto-download off this call | Esc "
     "quits"},
    // Too narrow for it and the way out: the way out stays.
    {"DownloadsOffButNoRoom",
     {1, "telnet:bbs.example.org:23", 2400, true, false, "", "", "", true},
     60,
     "COM1 telnet:bbs.example.o... | 2400 bps | online | Esc quits"},
    {"LongLineIsCutShort",
     {1, "exec:python3 /very/long/path/to/the/scripted/host.py", 2400, true},
     60,
     "COM1 exec:python3 /very/l... | 2400 bps | online | Esc quits"},
    {"NarrowTerminalKeepsTheStart", {1, "pty /dev/pts/4", 2400, true}, 20, "COM1  | 2400 bps | o"},
    // The user's text may hold anything; the terminal (and its title) gets
    // no control character from it.
    {"ControlCharactersInTheLineAreShownAsQuestionMarks",
     {1, "exec:echo \x1b]0;x\x07\x9b", 300, true},
     80,
     "COM1 exec:echo ?]0;x?? | 300 bps | online | Esc quits"},
    // A modem line says what its call is doing instead.
    {"ModemConnected",
     {1, "modem", 2400, true, false, "connected to 127.0.0.1:2323 at 2400"},
     80,
     "COM1 modem | 2400 bps | connected to 127.0.0.1:2323 at 2400 | Esc quits"},
    {"ModemDiallingAName",
     {1, "modem", 2400, false, false, "dialling demo\x1b[2J"},
     80,
     "COM1 modem | 2400 bps | dialling demo?[2J | Esc quits"},
};

TEST(StatusText, ShowsTheCommandKeyBeforeTheWayOut) {
  EXPECT_EQ(linux_side::StatusLineText({1, "pty /dev/pts/4", 2400, true}, 80, "Ctrl-]"),
            "COM1 pty /dev/pts/4 | 2400 bps | online | Ctrl-] menu | Esc quits");
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusText, testing::ValuesIn(kTextRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpeedNote, SaysSpeedsBelow300AndDivisorsOfNoStandardRate) {
  struct Row {
    std::uint16_t divisor;
    std::string note;
  };
  const Row rows[] = {
      {0, ""},  // never set
      {57600, "COM1: the program set 2 bps (divisor 57600), below 300 bps"},
      {1047, "COM1: the program set 110 bps (divisor 1047), below 300 bps"},
      {385, "COM1: the program set 299 bps (divisor 385), below 300 bps"},
      {384, ""},  // 300
      {48, ""},   // 2400
      {8, ""},    // 14400
      {1, ""},    // 115200
      {5, "COM1: the program set 23040 bps (divisor 5), not a standard rate"},
      {47, "COM1: the program set 2451 bps (divisor 47), not a standard rate"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::SpeedNote(1, row.divisor), row.note) << "divisor " << row.divisor;
  }
}

// The speed typed against the one the program set from it: 115200 does not
// fit the program's 16-bit word (57600 is set), 76800 gives 11520, a word
// that is no number reads as 0 (2 bps).
TEST(TypedSpeed, SaysTheSpeedTypedTheOneSetAndHowToGetTheOneWanted) {
  struct Row {
    const char* typed;
    std::uint16_t divisor;
    std::string differs;
    std::string because;  // empty: no note
  };
  const Row rows[] = {
      {"2400", 48, "", ""},
      {"20000", 5, "", ""},  // fits: SpeedNote tells of its divisor
      {" 300", 384, "", ""},
      {"$FFFF", 1, "", ""},  // chosen knowingly
      {"2400", 0, "", ""},   // not set yet
      {"115200", 2, "115200",
       "does not fit the program's 16-bit speed word: the program set 57600"},
      {"76800", 10, "76800", "does not fit the program's 16-bit speed word: the program set 11520"},
      {"abc", 57600, "abc", "is not a number: the program set 2 bps"},
      {"9600O", 57600, "9600O", "is not a number: the program set 2 bps"},
      {"99999999999999999999", 57600, "99999999999999999999", "does not fit"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(linux_side::TypedSpeedDiffers(row.typed, row.divisor), row.differs) << row.typed;
    const std::string note = linux_side::TypedSpeedNote(1, row.typed, row.divisor);
    if (row.because.empty()) {
      EXPECT_EQ(note, "") << row.typed;
      continue;
    }
    EXPECT_NE(
        note.find("COM1: the speed typed, \"" + std::string(row.typed) + "\", " + row.because),
        std::string::npos)
        << note;
    EXPECT_NE(note.find("$FFFF for 115200"), std::string::npos) << note;
  }
}

TEST(StatusText, SaysTheSpeedTypedWhereTheProgramSetAnother) {
  linux_side::PortStatus status{1, "modem", 57600, true};
  status.typed_speed = "115200";
  EXPECT_EQ(linux_side::StatusLineText(status, 80),
            "COM1 modem | 57600 bps (typed 115200) | online | Esc quits");
}

// A line that only describes itself.
class NamedLine : public machine::Line {
 public:
  explicit NamedLine(std::string name) : name_(std::move(name)) {}
  void Start(machine::LineSink&) override {}
  void Send(std::span<const std::uint8_t>) override {}
  void Stop() override {}
  std::string Describe() const override { return name_; }

 private:
  std::string name_;
};

machine::Machine::LineOpener Gives(const std::string& name) {
  return [name](std::string&) { return std::make_unique<NamedLine>(name); };
}

void SetDivisor(machine::IoPort lcr, std::uint16_t divisor) {
  const auto base = static_cast<machine::IoPort>(lcr - 3);
  machine::PortOut(lcr, kDivisorLatch | kEightBits);
  machine::PortOutWord(base, divisor);
  machine::PortOut(lcr, kEightBits);
}

TEST(PortWatch, FollowsThePortWhoseLineTheProgramOpened) {
  linux_side::PortWatch watch;
  machine::Machine pc;
  pc.SetLineOpener(1, watch.Watch(1, Gives("tcp:localhost:1")));
  pc.SetLineOpener(2, watch.Watch(2, Gives("telnet:bbs.example.org:23")));
  EXPECT_EQ(watch.Status(pc), linux_side::PortStatus{}) << "nothing opened yet";

  SetDivisor(kCom2Lcr, kDivisor2400);
  EXPECT_EQ(watch.Status(pc), (linux_side::PortStatus{2, "telnet:bbs.example.org:23", 2400, true}));

  pc.LineInput(2).Closed();
  EXPECT_FALSE(watch.Status(pc).carrier);

  SetDivisor(kCom1Lcr, kDivisor2400);  // a second port opened later changes nothing
  EXPECT_EQ(watch.Status(pc).com, 2);
}

TEST(PortWatch, LineThatFailsToOpenIsNotWatched) {
  linux_side::PortWatch watch;
  machine::Machine pc;
  pc.SetLineOpener(1, watch.Watch(1, [](std::string& why) {
    why = "refused";
    return std::unique_ptr<machine::Line>();
  }));
  (void)machine::PortIn(kCom1Lcr);
  EXPECT_EQ(watch.Status(pc).com, 0);
}

TEST(PortWatch, PseudoTerminalShowsItsSlave) {
  linux_side::PortWatch watch;
  machine::Machine pc;
  linux_side::LineConfig pty;
  pty.kind = linux_side::LineKind::Pty;
  std::string why;
  auto line = std::make_shared<std::unique_ptr<machine::Line>>(linux_side::OpenLine(pty, why));
  ASSERT_TRUE(*line) << why;
  const std::string slave = linux_side::PtySlavePath(**line);
  ASSERT_FALSE(slave.empty());
  pc.SetLineOpener(2, watch.Watch(2, [line](std::string&) { return std::move(*line); }));
  (void)machine::PortIn(kCom2Lcr);
  EXPECT_EQ(watch.Status(pc).wired_to, "pty " + slave);
}

}  // namespace

// The modem's command interpreter on tables of what the computer types and
// what the modem answers, and the dialling directory and dial addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/lines/hayes.h"
#include "platform/linux/lines/phonebook.h"
#include "platform/machine/line.h"
#include "tests/support/scratch_dir.h"

namespace {

using linux_side::hayes::Action;
using linux_side::hayes::Interpreter;
using linux_side::hayes::Millis;
using linux_side::hayes::Output;
using linux_side::hayes::Result;
using linux_side::hayes::State;

// Text and Bytes copy byte for byte by length, so a NUL or a 0xFF in a test's input or in an
// answer survives the trip.
std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Types text at now; what the modem said.
std::string Type(Interpreter& modem, std::string_view text, Millis now, Output& out) {
  // out is emptied first, so a test sees only what this call caused; what went to the far end and
  // the actions asked for stay in out for the caller to check. Calls made straight on the modem,
  // such as Incoming and Tick, add to what is there, which is why tests clear out by hand before
  // them.
  out = {};
  modem.FromDte(Bytes(text), now, out);
  return Text(out.to_dte);
}

// The texts are std::string, not const char*, because one row types a NUL, which would end a C
// string early.
struct CommandCase {
  const char* name;
  std::string typed;     // one or more command lines
  std::string answered;  // echo and result codes
};

class HayesCommands : public testing::TestWithParam<CommandCase> {};

// Each row gets a fresh modem and types all its lines in one call at time 0, so echo and answers
// come out interleaved in one string, and no row depends on time passing.
TEST_P(HayesCommands, AnswerAsAModemDoes) {
  Interpreter modem;
  Output out;
  modem.Settings(2400, false, out);
  EXPECT_EQ(Type(modem, GetParam().typed, 0, out), GetParam().answered);
}

// A bare E is a command the modem accepts, so the ERROR this line earns comes from its length and
// not from its letters.
const std::string kLong(1000, 'E');

// With V0 a result is a digit and a CR: 0 for OK, 3 for NO CARRIER, 4 for ERROR. A line that turns
// echo off is itself still echoed, as its characters came before its CR. In Backspace the second
// \b finds only AT left and takes nothing, so the line runs as ATE. In ErrorStopsTheLine V0 has
// already taken effect when J fails, hence 4; the V1 after it never runs, hence 0 for the next AT.
// A/ acts at once, without a CR.
INSTANTIATE_TEST_SUITE_P(
    Table, HayesCommands,
    testing::Values(
        CommandCase{"At", "AT\r", "AT\r\r\nOK\r\n"},
        CommandCase{"LowerCase", "at\r", "at\r\r\nOK\r\n"},
        CommandCase{"EchoOff", "ATE0\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"DigitsWithV0", "ATE0V0\rAT\rATX\rATS99=1\r", "ATE0V0\r0\r0\r0\r4\r"},
        CommandCase{"QuietSaysNothing", "ATE0Q1\rAT\rATFOO\r", "ATE0Q1\r"},
        CommandCase{"Unknown", "ATE0\rATJ\r", "ATE0\r\r\nOK\r\n\r\nERROR\r\n"},
        CommandCase{"SeveralOnOneLine", "ATE0 V0 Q0 S0=2 S0?\r", "ATE0 V0 Q0 S0=2 S0?\r002\r\n0\r"},
        CommandCase{"RegisterRead", "ATE0\rATS2?S12?\r",
                    "ATE0\r\r\nOK\r\n\r\n043\r\n\r\n050\r\n\r\nOK\r\n"},
        CommandCase{"RegisterOutOfRange", "ATE0\rATS13=1\rATS7=256\rATS7\r",
                    "ATE0\r\r\nOK\r\n\r\nERROR\r\n\r\nERROR\r\n\r\nERROR\r\n"},
        CommandCase{"Identity", "ATE0\rATI\r",
                    "ATE0\r\r\nOK\r\n\r\nZQ5-Term soft modem (telnet and TCP)\r\n\r\nOK\r\n"},
        CommandCase{"ResetRestoresEcho", "ATE0\rATZ\rAT\r",
                    "ATE0\r\r\nOK\r\n\r\nOK\r\nAT\r\r\nOK\r\n"},
        CommandCase{"FactoryResets", "ATE0V0\rAT&F\r", "ATE0V0\r0\r\r\nOK\r\n"},
        CommandCase{"AmpersandCommands", "ATE0\rAT&C0&D2\rAT&D4\rAT&X\r",
                    "ATE0\r\r\nOK\r\n\r\nOK\r\n\r\nERROR\r\n\r\nERROR\r\n"},
        CommandCase{"RepeatWithSlash", "ATE0V0\rATS0?\rA/", "ATE0V0\r0\r000\r\n0\r000\r\n0\r"},
        CommandCase{"Backspace", "ATE0\rATX\b\bE\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"HangUpWithNoCall", "ATE0\rATH\rATH0\r",
                    "ATE0\r\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"OnlineWithNoCall", "ATE0V0\rATO\r", "ATE0V0\r0\r4\r"},
        CommandCase{"AnswerWithNoCall", "ATE0V0\rATA\r", "ATE0V0\r0\r3\r"},
        CommandCase{"DialNothing", "ATE0V0\rATD\rATDT  \r", "ATE0V0\r0\r4\r4\r"},
        CommandCase{"TextBeforeAtIgnored", "hello AT\r", "hello AT\r\r\nOK\r\n"},
        CommandCase{"ControlBytesIgnored", std::string("ATE0\rAT\0\x01\x7f\xff\r", 12),
                    "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
        CommandCase{"OverlongLine", "ATE0\rAT" + kLong + "\r", "ATE0\r\r\nOK\r\n\r\nERROR\r\n"},
        CommandCase{"ErrorStopsTheLine", "ATE0\rATV0JV1\rAT\r", "ATE0\r\r\nOK\r\n4\r0\r"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// A modem that dialled and got its call up at 2400.
struct OnlineModem : testing::Test {
  // Echo is turned off so that later answers hold results alone. The call comes up at 1000 and the
  // tests type from 5000 on, which leaves more than the one-second guard time of silence before
  // their first byte.
  void SetUp() override {
    modem.Settings(2400, false, out);
    Type(modem, "ATE0\rATDT bbs.example.org\r", 0, out);
    ASSERT_EQ(out.actions, (std::vector<Action>{{Action::Kind::Dial, "bbs.example.org"}}));
    // Without this the OK that ATE0 earned would still stand before the CONNECT.
    out = {};
    modem.Connected(1000, out);
    ASSERT_EQ(Text(out.to_dte), "\r\nCONNECT 2400\r\n");
    ASSERT_EQ(modem.state(), State::Online);
  }
  Interpreter modem;
  Output out;
};

// Times here: data at 5000, +++ at 8000 after three silent seconds, still online at 8999, command
// mode at 9000.
TEST_F(OnlineModem, EscapesOnlyWithGuardTimesAround) {
  constexpr Millis kGuard = 1000;  // S12 = 50 fiftieths
  // Text with +++ in it does not escape: no silence before the first +.
  Type(modem, "a+++b", 5000, out);
  EXPECT_EQ(Text(out.to_far), "a+++b");
  out = {};
  // Three quiet seconds after the text must not turn its +++ into an escape; the same silence then
  // serves as the guard time before the real one.
  modem.Tick(5000 + 3 * kGuard, out);
  EXPECT_EQ(modem.state(), State::Online);
  // After a second of silence, +++, then another second: command mode.
  Type(modem, "+++", 5000 + 3 * kGuard, out);
  EXPECT_EQ(Text(out.to_far), "+++") << "the escape characters are data too";
  ASSERT_TRUE(modem.Deadline());
  // The deadline tells the caller when to call Tick next; one before 9000 would wake it with
  // nothing to do yet.
  EXPECT_GE(*modem.Deadline(), 5000 + 4 * kGuard);
  out = {};
  modem.Tick(5000 + 4 * kGuard - 1, out);
  EXPECT_EQ(modem.state(), State::Online) << "not before the guard time after";
  modem.Tick(5000 + 4 * kGuard, out);
  EXPECT_EQ(modem.state(), State::OnlineCommand);
  EXPECT_EQ(Text(out.to_dte), "\r\nOK\r\n");
  EXPECT_TRUE(out.actions.empty()) << "the call is kept";
  // Command mode during a call keeps carrier up, so a program watching DCD does not take the
  // escape for a hang-up.
  EXPECT_NE(modem.ModemLines() & machine::modem::kDcd, 0);
  // ATO goes back online, ATH hangs up.
  EXPECT_EQ(Type(modem, "ATO\r", 9000, out), "\r\nCONNECT 2400\r\n");
  EXPECT_EQ(modem.state(), State::Online);
}

// Each escape character must come within the guard time of the one
// before it (S12, a second here); the first comes after a second of silence.
struct EscapeCase {
  const char* name;
  std::vector<Millis> pluses;  // when each + is typed
  bool escapes;
};
// GoogleTest finds this by argument type and prints the row's name in place of the struct's raw
// bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

// OnlineModem is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class EscapeTimings : public OnlineModem, public testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeTimings, EscapeOnlyWithEachPlusInTime) {
  constexpr Millis kGuard = 1000;
  for (Millis at : GetParam().pluses) Type(modem, "+", at, out);
  const Millis last = GetParam().pluses.back();
  modem.Tick(last + kGuard, out);
  // The second tick, long after, shows that an escape refused at the first does not happen late.
  modem.Tick(last + 5 * kGuard, out);
  EXPECT_EQ(modem.state(), GetParam().escapes ? State::OnlineCommand : State::Online);
}

// The limit is inclusive: pluses at 5000, 6000 and 7000 are each exactly 1000 apart and escape,
// while a gap of 1001, as from 5500 to 6501, does not.
INSTANTIATE_TEST_SUITE_P(Escape, EscapeTimings,
                         testing::Values(EscapeCase{"AllAtOnce", {5000, 5000, 5000}, true},
                                         EscapeCase{"HalfAGuardApart", {5000, 5500, 6000}, true},
                                         EscapeCase{"AGuardApart", {5000, 6000, 7000}, true},
                                         EscapeCase{"SecondTooLate", {5000, 6001, 6500}, false},
                                         EscapeCase{"ThirdTooLate", {5000, 5500, 6501}, false}),
                         [](const testing::TestParamInfo<EscapeCase>& info) {
                           return std::string(info.param.name);
                         });

// The x comes 500 ms into the closing silence. The tick at 7000 is a full guard time past the x as
// well, so the escape is dropped and not merely put off.
TEST_F(OnlineModem, AByteInTheGuardTimeAfterCancelsTheEscape) {
  Type(modem, "+++", 5000, out);
  Type(modem, "x", 5500, out);
  modem.Tick(7000, out);
  EXPECT_EQ(modem.state(), State::Online);
}

// With S12=0 no silence is needed on either side: the first + comes in the same write as the x,
// and a tick at 9, the very time of the last +, is enough.
TEST(HayesEscape, AGuardTimeOfNoneTimesNothing) {
  Interpreter modem;
  Output out;
  Type(modem, "ATE0S12=0\rATD host\r", 0, out);
  modem.Connected(0, out);
  Type(modem, "x+", 1, out);
  Type(modem, "+", 5, out);
  Type(modem, "+", 9, out);
  out = {};
  modem.Tick(9, out);
  EXPECT_EQ(modem.state(), State::OnlineCommand);
  EXPECT_EQ(Text(out.to_dte), "\r\nOK\r\n");
}

// The interpreter closes nothing itself: it asks through a HangUp action, and its state and DCD
// have already changed when that action is handed out. A hang-up the user typed answers OK, not NO
// CARRIER.
TEST_F(OnlineModem, HangUpFromCommandMode) {
  Type(modem, "+++", 5000, out);
  modem.Tick(6000, out);
  EXPECT_EQ(Type(modem, "ATH\r", 7000, out), "\r\nOK\r\n");
  EXPECT_EQ(out.actions, (std::vector<Action>{{Action::Kind::HangUp, {}}}));
  EXPECT_EQ(modem.state(), State::Idle);
  EXPECT_EQ(modem.ModemLines() & machine::modem::kDcd, 0);
}

TEST_F(OnlineModem, FarEndGoneGivesNoCarrierAndDropsDcd) {
  out = {};
  modem.CarrierLost(out);
  EXPECT_EQ(Text(out.to_dte), "\r\nNO CARRIER\r\n");
  // The whole mask is compared, so DCD and RI must both be down while CTS and DSR stay up.
  EXPECT_EQ(modem.ModemLines(), machine::modem::kCts | machine::modem::kDsr);
}

TEST_F(OnlineModem, DtrFallingHangsUpWithD2) {
  // DTR has been low since SetUp and the call stood, so it is the fall that hangs up, not the low
  // level. It must be raised first for there to be a fall. No AT&D is typed, so this is the
  // setting a modem starts with.
  modem.Settings(2400, true, out);
  out = {};
  modem.Settings(2400, false, out);
  EXPECT_EQ(out.actions, (std::vector<Action>{{Action::Kind::HangUp, {}}}));
  EXPECT_EQ(Text(out.to_dte), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(modem.state(), State::Idle);
}

// The last row is the same busy line under X0, which has no word for it and reports plain NO
// CARRIER.
TEST(HayesDial, ResultsOfAFailedDial) {
  struct Row {
    Result result;
    int extended;
    const char* said;
  };
  for (const Row& row :
       {Row{Result::Busy, 4, "BUSY"}, Row{Result::NoAnswer, 4, "NO ANSWER"},
        Row{Result::NoDialtone, 4, "NO DIALTONE"}, Row{Result::Busy, 0, "NO CARRIER"}}) {
    Interpreter modem;
    Output out;
    Type(modem, "ATE0X" + std::to_string(row.extended) + "\rATDT host\r", 0, out);
    ASSERT_EQ(modem.state(), State::Dialling);
    out = {};
    modem.CallFailed(row.result, out);
    EXPECT_EQ(Text(out.to_dte), "\r\n" + std::string(row.said) + "\r\n") << row.said;
    EXPECT_EQ(modem.state(), State::Idle);
  }
}

// S7 counts seconds from the dial: dialled at 0 with S7=5, the modem still waits at 4999 and gives
// up at 5000. The HangUp action tells the caller to drop the attempt. The P of ATDP is not part of
// the address.
TEST(HayesDial, WaitsS7SecondsForTheCarrier) {
  Interpreter modem;
  Output out;
  Type(modem, "ATE0S7=5\rATDP 10.0.0.1:23\r", 0, out);
  EXPECT_EQ(out.actions, (std::vector<Action>{{Action::Kind::Dial, "10.0.0.1:23"}}));
  out = {};
  modem.Tick(4999, out);
  EXPECT_EQ(modem.state(), State::Dialling);
  modem.Tick(5000, out);
  EXPECT_EQ(Text(out.to_dte), "\r\nNO ANSWER\r\n");
  EXPECT_EQ(out.actions, (std::vector<Action>{{Action::Kind::HangUp, {}}}));
}

TEST(HayesDial, AKeyWhileDiallingGivesUp) {
  Interpreter modem;
  Output out;
  Type(modem, "ATE0\rATD host\r", 0, out);
  // A program that ends its lines with CR LF would otherwise cancel each dial with its own line
  // ending.
  EXPECT_EQ(Type(modem, "\n", 5, out), "") << "the LF after the CR";
  EXPECT_EQ(modem.state(), State::Dialling);
  EXPECT_EQ(Type(modem, "x", 10, out), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(out.actions, (std::vector<Action>{{Action::Kind::HangUp, {}}}));
}

// Nothing about the call's speed is given to Connected, so the digits can come only from the baud
// last passed to Settings.
TEST(HayesDial, ConnectDigitsFollowTheComputersSpeed) {
  for (const auto& [baud, digits] : std::vector<std::pair<std::uint32_t, std::string>>{
           {2400, "10\r"}, {9600, "12\r"}, {300, "1\r"}}) {
    Interpreter modem;
    Output out;
    modem.Settings(baud, false, out);
    Type(modem, "ATE0V0\rATD host\r", 0, out);
    out = {};
    modem.Connected(1, out);
    EXPECT_EQ(Text(out.to_dte), digits) << baud;
  }
}

// The first ring sounds as the call comes in. ATA gives no result of its own, only an Answer
// action.
TEST(HayesAnswer, RingsAndAnswersByS0OrAta) {
  Interpreter modem;
  Output out;
  Type(modem, "ATE0\r", 0, out);
  out = {};
  modem.Incoming(100, out);
  EXPECT_EQ(Text(out.to_dte), "\r\nRING\r\n");
  EXPECT_NE(modem.ModemLines() & machine::modem::kRi, 0);
  modem.Tick(2100, out);
  EXPECT_EQ(modem.ModemLines() & machine::modem::kRi, 0) << "RI falls between rings";
  EXPECT_EQ(Type(modem, "ATA\r", 3000, out), "");
  EXPECT_EQ(out.actions, (std::vector<Action>{{Action::Kind::Answer, {}}}));

  Interpreter automatic;
  Type(automatic, "ATE0S0=2\r", 0, out);
  out = {};
  automatic.Incoming(0, out);
  EXPECT_TRUE(out.actions.empty());
  // out is not cleared after the first ring, so it holds both rings here; with S0=2 the first asks
  // for nothing and the second brings the Answer.
  automatic.Tick(6000, out);
  EXPECT_EQ(Text(out.to_dte), "\r\nRING\r\n\r\nRING\r\n");
  EXPECT_EQ(out.actions, (std::vector<Action>{{Action::Kind::Answer, {}}}));
}

TEST(HayesStream, EndlessAtsAreEachAnswered) {
  Interpreter modem;
  Output out;
  Type(modem, "ATE0V0\r", 0, out);
  std::string typed;
  for (int i = 0; i < 10000; ++i) typed += "AT\r";
  // Each AT earns two bytes, the digit 0 and a CR, so 10000 lines in one call must give 20000; a
  // lost or doubled answer changes the size.
  EXPECT_EQ(Type(modem, typed, 1, out).size(), 2u * 10000);
  EXPECT_TRUE(out.to_far.empty());
}

// --- Dial addresses and the directory ---

struct AddressCase {
  const char* name;
  const char* text;
  bool valid;
  linux_side::DialTarget target;
};

class DialAddresses : public testing::TestWithParam<AddressCase> {};

TEST_P(DialAddresses, ParseAsTheModemDialsThem) {
  std::string why;
  const auto target = linux_side::ParseDialAddress(GetParam().text, why);
  // This stops the test on a mismatch, so the branches below can go by the target alone; a refusal
  // must also give its reason in why.
  ASSERT_EQ(target.has_value(), GetParam().valid) << why;
  if (target) {
    EXPECT_EQ(*target, GetParam().target);
  } else {
    EXPECT_FALSE(why.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DialAddresses,
    testing::Values(
        AddressCase{"Host", "bbs.example.org", true, {true, "bbs.example.org", "23"}},
        AddressCase{"HostPort", "bbs.example.org:2323", true, {true, "bbs.example.org", "2323"}},
        AddressCase{
            "TelnetScheme", "telnet://bbs.example.org", true, {true, "bbs.example.org", "23"}},
        AddressCase{
            "TelnetSchemePort", "TELNET://127.0.0.1:2323/", true, {true, "127.0.0.1", "2323"}},
        AddressCase{"Tcp", "tcp://127.0.0.1:7000", true, {false, "127.0.0.1", "7000"}},
        AddressCase{"TcpNeedsPort", "tcp://127.0.0.1", false, {}},
        AddressCase{"Ipv6", "[::1]:2323", true, {true, "::1", "2323"}},
        AddressCase{"TelephoneNumber", "5551234", false, {}},
        AddressCase{"DottedNumber", "555.1234", false, {}},
        AddressCase{"PortOutOfRange", "host:65536", false, {}},
        AddressCase{"PortName", "host:telnet", false, {}},
        AddressCase{"ShellWords", "host;rm -rf /", false, {}}, AddressCase{"Empty", "", false, {}}),
    [](const testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

TEST(Phonebook, EntriesCommentsAndBadLinesByNumber) {
  std::vector<std::string> warnings;
  const auto entries = linux_side::ParsePhonebook(
      "# my boards\n"
      "demo = 127.0.0.1:2323   # the demo board\n"
      "\n"
      "555-1234=telnet://bbs.example.org\n"
      "no equals sign\n"
      "bad = 5551234\n"
      "two words = host\n"
      "\x01\xff\xfe = \x80\n",
      "book", warnings);
  EXPECT_EQ(entries, (std::vector<linux_side::PhonebookEntry>{
                         {"demo", "127.0.0.1:2323"}, {"555-1234", "telnet://bbs.example.org"}}));
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0].rfind("book:5: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("book:6: ", 0), 0u) << warnings[1];
  EXPECT_EQ(warnings[3].rfind("book:8: ", 0), 0u) << warnings[3];
}

TEST(Phonebook, ABinaryFileWarnsAFewTimes) {
  std::string binary;
  // 7 and 256 share no factor, so every byte value turns up in each 256 steps. The newline comes
  // 20 times, which makes 21 lines; at most 11 warnings means they are capped rather than given
  // per line.
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>(i * 7 % 256);
  std::vector<std::string> warnings;
  EXPECT_TRUE(linux_side::ParsePhonebook(binary, "book", warnings).empty());
  EXPECT_LE(warnings.size(), 11u);
}

// Each write goes through a temporary stream, which is flushed and closed at the end of its
// statement, before Find looks.
TEST(Phonebook, IsReadAgainWhenItChanges) {
  zq5_test::ScratchDir scratch("zq5-phonebook");
  const std::string path = scratch.Path("phonebook");
  std::ofstream(path) << "demo = 127.0.0.1:2323\n";
  linux_side::Phonebook book(path);
  EXPECT_EQ(book.Find("demo"), "127.0.0.1:2323");
  std::ofstream(path) << "demo = 127.0.0.1:2424\n";
  // Both versions have the same length, and two quick writes may get the same timestamp, so the
  // time is moved on by two seconds to make the change visible.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
  EXPECT_EQ(book.Find("demo"), "127.0.0.1:2424");
  std::filesystem::remove(path);
  EXPECT_EQ(book.Find("demo"), std::nullopt) << "a directory that went is empty";
}

// On Linux a directory can be opened for reading and fails only when read, so a successful open
// does not prove there is a phonebook.
TEST(Phonebook, ADirectoryInItsPlaceHasNoEntries) {
  zq5_test::ScratchDir scratch("zq5-phonebook");
  std::filesystem::create_directory(scratch.Path("phonebook"));
  linux_side::Phonebook book(scratch.Path("phonebook"));
  EXPECT_EQ(book.Find("demo"), std::nullopt);
}

// For numbers only the digits count, and all of them must agree: (555) 123-4 is 5551234, but
// 555123 does not match as a mere beginning. Names must match whole too, so demo2 is not demo.
TEST(Phonebook, NamesMatchWithoutCaseAndNumbersByDigits) {
  EXPECT_TRUE(linux_side::NamesEntry("DEMO", "demo"));
  EXPECT_TRUE(linux_side::NamesEntry("5551234", "555-1234"));
  EXPECT_TRUE(linux_side::NamesEntry("(555) 123-4", "5551234"));
  EXPECT_FALSE(linux_side::NamesEntry("555123", "555-1234"));
  EXPECT_FALSE(linux_side::NamesEntry("demo2", "demo"));
}

}  // namespace

// The CP437 glyphs, the colour mapping, the machine options and the line
// names: the host layer's decisions that need no terminal.
#include <gtest/gtest.h>

#include <set>

#include "platform/linux/lines/line_kinds.h"
#include "platform/linux/lines/lines.h"
#include "platform/linux/lines/sauce.h"
#include "platform/linux/startup/options.h"
#include "platform/linux/terminal/cp437.h"
#include "platform/linux/terminal/screen.h"

namespace {

struct GlyphRow {
  const char* name;
  std::uint8_t code;
  char32_t glyph;
};

class GlyphTable : public testing::TestWithParam<GlyphRow> {};

TEST_P(GlyphTable, ShowsThePcGlyph) {
  EXPECT_EQ(static_cast<std::uint32_t>(linux_side::Cp437ToUnicode(GetParam().code)),
            static_cast<std::uint32_t>(GetParam().glyph));
}

// clang-format off
const GlyphRow kGlyphRows[] = {
    {"NulIsBlank", 0x00, U' '}, {"Smiley", 0x01, U'\u263A'}, {"Heart", 0x03, U'\u2665'},
    {"Diamond", 0x04, U'\u2666'}, {"Bullet", 0x07, U'\u2022'}, {"InverseBullet", 0x08, U'\u25D8'},
    {"Circle", 0x09, U'\u25CB'}, {"InverseCircle", 0x0A, U'\u25D9'}, {"Note", 0x0D, U'\u266A'},
    {"Sun", 0x0F, U'\u263C'}, {"RightPointer", 0x10, U'\u25BA'}, {"Pilcrow", 0x14, U'\u00B6'},
    {"Section", 0x15, U'\u00A7'}, {"UpArrow", 0x18, U'\u2191'}, {"LeftArrow", 0x1B, U'\u2190'},
    {"RightAngle", 0x1C, U'\u221F'}, {"DownTriangle", 0x1F, U'\u25BC'}, {"Space", 0x20, U' '},
    {"LetterA", 0x41, U'A'}, {"Tilde", 0x7E, U'~'}, {"House", 0x7F, U'\u2302'},
    {"CCedilla", 0x80, U'\u00C7'}, {"Peseta", 0x9E, U'\u20A7'}, {"LightShade", 0xB0, U'\u2591'},
    {"DoubleTopLeft", 0xC9, U'\u2554'}, {"FullBlock", 0xDB, U'\u2588'}, {"Alpha", 0xE0, U'\u03B1'},
    {"SharpS", 0xE1, U'\u00DF'}, {"Mu", 0xE6, U'\u00B5'}, {"SmallSquare", 0xFE, U'\u25A0'},
    {"NoBreakSpace", 0xFF, U'\u00A0'},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cp437, GlyphTable, testing::ValuesIn(kGlyphRows),
                         [](const auto& info) { return info.param.name; });

TEST(Cp437, EveryCodeButTheBlanksHasItsOwnGlyphAndComesBack) {
  std::set<char32_t> seen;
  for (int code = 1; code < 256; ++code) {
    const char32_t glyph = linux_side::Cp437ToUnicode(static_cast<std::uint8_t>(code));
    EXPECT_TRUE(seen.insert(glyph).second) << "code " << code << " repeats a glyph";
    EXPECT_EQ(linux_side::UnicodeToCp437(glyph), code) << "code " << code;
  }
}

TEST(Cp437, Utf8Encoding) {
  EXPECT_EQ(linux_side::Cp437ToUtf8('A'), "A");
  EXPECT_EQ(linux_side::Cp437ToUtf8(0x82), "\xc3\xa9");      // e acute, two bytes
  EXPECT_EQ(linux_side::Cp437ToUtf8(0xC9), "\xe2\x95\x94");  // box corner, three bytes
}

struct ColourRow {
  const char* name;
  std::uint8_t cga;
  int palette;
  int basic;
  bool bright;
};

class ColourTable : public testing::TestWithParam<ColourRow> {};

TEST_P(ColourTable, MapsToTheTerminalPalette) {
  const ColourRow& row = GetParam();
  EXPECT_EQ(linux_side::PaletteColour(row.cga), row.palette);
  EXPECT_EQ(linux_side::BasicColour(row.cga), row.basic);
  EXPECT_EQ(linux_side::IsBright(row.cga), row.bright);
}

const ColourRow kColourRows[] = {
    {"Black", 0, 16, 0, false},      {"Blue", 1, 19, 4, false},
    {"Red", 4, 124, 1, false},       {"BrownIsNotDarkYellow", 6, 130, 3, false},
    {"LightGrey", 7, 248, 7, false}, {"DarkGrey", 8, 240, 0, true},
    {"Yellow", 14, 227, 3, true},    {"White", 15, 231, 7, true},
};

INSTANTIATE_TEST_SUITE_P(Colours, ColourTable, testing::ValuesIn(kColourRows),
                         [](const auto& info) { return info.param.name; });

TEST(Colours, AttributeSplitsIntoForegroundBackgroundBlink) {
  const linux_side::CellColours colours =
      linux_side::ColoursOf(0x9E);  // blink, blue background, yellow
  EXPECT_EQ(colours.foreground, 14);
  EXPECT_EQ(colours.background, 1);
  EXPECT_TRUE(colours.blink);
}

TEST(ScreenText, PlainTextTrimsAndStopsAtTheLowerOfCursorAndLastText) {
  linux_side::ScreenSnapshot screen;
  screen.columns = 4;
  screen.rows = 4;
  screen.cells.assign(16, linux_side::Cell{});
  screen.cells[0] = {'H', 0x07};
  screen.cells[1] = {0x01, 0x1F};  // a smiley
  screen.cells[4 * 2 + 1] = {0xC4, 0x07};
  screen.cursor = {1, 0};
  EXPECT_EQ(linux_side::PlainScreenText(screen), "H\u263A\n\n \u2500\n");
  screen.cursor = {3, 0};
  EXPECT_EQ(linux_side::PlainScreenText(screen), "H\u263A\n\n \u2500\n\n");
}

TEST(ScreenText, ColouredTextKeepsRowsThroughTheCursor) {
  linux_side::ScreenSnapshot screen;
  screen.columns = 3;
  screen.rows = 3;
  screen.cells.assign(9, linux_side::Cell{});
  screen.cells[0] = {'R', 0x0C};
  screen.cells[3 * 2] = {'Z', 0x07};  // below the cursor: not kept
  screen.cursor = {1, 0};
  EXPECT_EQ(linux_side::ColouredScreenText(screen, 80, true),
            "\x1b[0;38;5;203;48;5;16mR\x1b[0m\n\x1b[0m\n");
  EXPECT_EQ(linux_side::ColouredScreenText(screen, 80, false),
            "\x1b[0;1;31;40mR\x1b[0m\n\x1b[0m\n");
}

TEST(MachineOptions, TakesOptionsOutAndKeepsTheProgramsArguments) {
  const auto parsed = linux_side::ParseCommandLine(
      {"--com1=exec:cat -u", "2400", "--headless", "1", "--com4=none", "extra"});
  EXPECT_TRUE(parsed.error.empty());
  EXPECT_EQ(parsed.program_args, (std::vector<std::string>{"2400", "1", "extra"}));
  EXPECT_EQ(parsed.options.lines[0], "exec:cat -u");
  EXPECT_EQ(parsed.options.lines[3], "none");
  EXPECT_TRUE(parsed.options.headless);
  EXPECT_FALSE(parsed.options.help);
}

TEST(MachineOptions, IceColoursAndTheWholePiece) {
  const auto defaults = linux_side::ParseCommandLine({"2400", "1"}).options;
  EXPECT_FALSE(defaults.ice);
  EXPECT_FALSE(defaults.screenshot_all);
  const auto parsed =
      linux_side::ParseCommandLine({"--ice", "--screenshot-all", "--screenshot=a.png", "2400"});
  EXPECT_TRUE(parsed.error.empty()) << parsed.error;
  EXPECT_TRUE(parsed.options.ice);
  EXPECT_TRUE(parsed.options.screenshot_all);
  EXPECT_NE(linux_side::ParseCommandLine({"--screenshot-all", "2400"}).error, "");
}

// The last screen left in the user's terminal keeps iCE colours: a bright
// background is the palette's, or SGR 100 to 107 on the basic colours.
TEST(ColouredScreenText, BrightBackgroundsWhereTheBlinkBitIsOff) {
  linux_side::ScreenSnapshot screen;
  screen.columns = 1;
  screen.rows = 1;
  screen.cells = {{'R', 0xC4}};  // red on what blinks grey, or is light red
  screen.bright_backgrounds = true;
  EXPECT_EQ(linux_side::ColouredScreenText(screen, 80, true),
            "\x1b[0;38;5;124;48;5;203mR\x1b[0m\n");
  EXPECT_EQ(linux_side::ColouredScreenText(screen, 80, false), "\x1b[0;31;101mR\x1b[0m\n");
  screen.bright_backgrounds = false;
  EXPECT_EQ(linux_side::ColouredScreenText(screen, 80, false), "\x1b[0;31;41;5mR\x1b[0m\n");
}

TEST(MachineOptions, DirectoryIsTheDosCurrentDirectory) {
  EXPECT_EQ(linux_side::ParseCommandLine({"2400", "1"}).options.directory, "");
  const auto parsed = linux_side::ParseCommandLine({"--dir=build", "2400", "--dir=/srv/bbs", "1"});
  EXPECT_TRUE(parsed.error.empty());
  EXPECT_EQ(parsed.options.directory, "/srv/bbs") << "the last one counts";
  EXPECT_EQ(parsed.program_args, (std::vector<std::string>{"2400", "1"}));
  EXPECT_FALSE(linux_side::ParseCommandLine({"--dir=", "2400", "1"}).error.empty());
}

TEST(MachineOptions, CommandKeyAndKeysModeTheLastOneCounting) {
  const auto defaults = linux_side::ParseCommandLine({"2400", "1"}).options;
  EXPECT_EQ(defaults.command_key, 0x1D);
  EXPECT_EQ(defaults.keys, linux_side::KeysMode::Pc);
  const auto parsed = linux_side::ParseCommandLine(
      {"--command-key=^T", "--keys=ansi", "--command-key=^A", "2400", "1"});
  EXPECT_TRUE(parsed.error.empty());
  EXPECT_EQ(parsed.options.command_key, 0x01);
  EXPECT_EQ(parsed.options.keys, linux_side::KeysMode::Ansi);
  // Escape is the program's key to quit; a letter is typed text.
  for (const char* bad :
       {"--command-key=^[", "--command-key=a", "--command-key=", "--keys=vt100"}) {
    const auto refused = linux_side::ParseCommandLine({bad, "2400", "1"});
    EXPECT_NE(refused.error.find(bad), std::string::npos) << bad << ": " << refused.error;
  }
}

TEST(MachineOptions, KeysOptionsAndTheirRefusals) {
  const auto parsed =
      linux_side::ParseCommandLine({"--backspace=bs", "--term-type=vt220", "2400", "1"});
  EXPECT_TRUE(parsed.error.empty()) << parsed.error;
  EXPECT_EQ(parsed.options.backspace, linux_side::BackspaceKey::CtrlH);
  EXPECT_EQ(parsed.options.term_type, "vt220");
  for (const char* bad :
       {"--backspace=delete", "--backspace=", "--term-type=", "--term-type=a b"}) {
    const auto refused = linux_side::ParseCommandLine({bad, "2400", "1"});
    EXPECT_NE(refused.error.find(bad), std::string::npos) << bad << ": " << refused.error;
  }
}

// The speed and port options fill in the program's words that the command
// line left out, in their order; the command line's words win.
TEST(MachineOptions, SpeedAndPortGiveTheProgramsWordsTheCommandLineLeftOut) {
  using Words = std::vector<std::string>;
  struct Row {
    Words command_line;
    Words program;
  };
  const Row rows[] = {
      {{"--speed=2400", "--port=2"}, {"2400", "2"}},
      {{"--port=2", "--speed=2400", "9600"}, {"9600", "2"}},
      {{"--speed=2400", "--port=2", "300", "1"}, {"300", "1"}},
      {{"--port=2"}, {}},  // a port alone would be read as the speed
      {{"--speed=$FFFF"}, {"$FFFF"}},
      {{"300", "1", "extra"}, {"300", "1", "extra"}},
  };
  for (const Row& row : rows) {
    const auto parsed = linux_side::ParseCommandLine(row.command_line);
    EXPECT_TRUE(parsed.error.empty()) << parsed.error;
    EXPECT_EQ(linux_side::ProgramWords(parsed), row.program)
        << testing::PrintToString(row.command_line);
  }
}

TEST(MachineOptions, UnknownOptionsAreNamedInTheError) {
  for (const char* bad : {"--bogus", "--com5=none", "--com0=none", "--com1=", "--com1", "--"}) {
    const auto parsed = linux_side::ParseCommandLine({"2400", bad, "1"});
    EXPECT_NE(parsed.error.find(bad), std::string::npos) << bad;
  }
}

TEST(MachineOptions, APortGivenTwoLinesIsRefusedWithBoth) {
  const auto parsed = linux_side::ParseCommandLine(
      {"--com1=telnet:a", "2400", "--com2=none", "--com1=tcp:b:1", "1"});
  EXPECT_EQ(parsed.error,
            "COM1 is given two lines (--com1=telnet:a and --com1=tcp:b:1); give it one");
  EXPECT_EQ(parsed.options.lines[0], "telnet:a") << "the second is not taken";
  EXPECT_TRUE(linux_side::ParseCommandLine({"--com1=none", "--com2=none"}).error.empty());
}

TEST(MachineOptions, VersionAndHelpAreOptionsOfTheirOwn) {
  EXPECT_TRUE(linux_side::ParseCommandLine({"--version"}).options.version);
  EXPECT_FALSE(linux_side::ParseCommandLine({"--help"}).options.version);
  EXPECT_NE(linux_side::MachineOptionsHelp().find("--version"), std::string::npos);
}

TEST(MachineOptions, ScreenshotNamesAFileAndNeedsOne) {
  const auto parsed = linux_side::ParseCommandLine({"--screenshot=shots/last.png", "2400", "1"});
  EXPECT_TRUE(parsed.error.empty());
  EXPECT_EQ(parsed.options.screenshot, "shots/last.png");
  EXPECT_EQ(parsed.program_args, (std::vector<std::string>{"2400", "1"}));
  EXPECT_NE(
      linux_side::ParseCommandLine({"--screenshot="}).error.find("--screenshot needs a file name"),
      std::string::npos);
  EXPECT_NE(
      linux_side::ParseCommandLine({"--screenshot"}).error.find("unknown option --screenshot"),
      std::string::npos);
  EXPECT_NE(linux_side::MachineOptionsHelp().find("--screenshot=FILE.png"), std::string::npos);
}

TEST(MachineOptions, SshKeepAliveTakesWholeNumbersInRange) {
  const auto defaults = linux_side::ParseCommandLine({"2400", "1"}).options;
  EXPECT_EQ(defaults.ssh_alive_interval_s, linux_side::kDefaultSshAliveIntervalSeconds);
  EXPECT_EQ(defaults.ssh_alive_count, linux_side::kDefaultSshAliveCount);
  const auto parsed =
      linux_side::ParseCommandLine({"--ssh-alive-interval=0", "--ssh-alive-count=7", "2400", "1"});
  EXPECT_TRUE(parsed.error.empty()) << parsed.error;
  EXPECT_EQ(parsed.options.ssh_alive_interval_s, 0) << "0 never asks";
  EXPECT_EQ(parsed.options.ssh_alive_count, 7);
  for (const char* bad :
       {"--ssh-alive-interval=", "--ssh-alive-interval=-1", "--ssh-alive-interval=5s",
        "--ssh-alive-interval=99999999999", "--ssh-alive-count=0", "--ssh-alive-count=two"}) {
    const auto refused = linux_side::ParseCommandLine({bad, "2400", "1"});
    EXPECT_NE(refused.error.find(bad), std::string::npos) << bad << ": " << refused.error;
    EXPECT_NE(refused.error.find("whole number"), std::string::npos) << refused.error;
  }
}

TEST(MachineOptions, DefaultLinesAreTheSerialPorts) {
  EXPECT_EQ(linux_side::DefaultLine(1), "/dev/ttyS0");
  EXPECT_EQ(linux_side::DefaultLine(4), "/dev/ttyS3");
  EXPECT_NE(linux_side::MachineOptionsHelp().find("but not the\n                kernel's console"),
            std::string::npos);
}

struct ConfigRow {
  const char* name;
  const char* text;
  bool valid;
  linux_side::LineConfig expected;
  const char* why = "";  // a part of the reason a refused name is given
};

class LineConfigTable : public testing::TestWithParam<ConfigRow> {};

TEST_P(LineConfigTable, ReadsTheLineName) {
  std::string why;
  const auto config = linux_side::ParseLineConfig(GetParam().text, why);
  ASSERT_EQ(config.has_value(), GetParam().valid) << why;
  if (config) {
    EXPECT_EQ(*config, GetParam().expected);
  } else {
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
  }
}

using linux_side::LineKind;
// clang-format off
const ConfigRow kConfigRows[] = {
    {"Device", "/dev/ttyUSB0", true, {LineKind::Device, "/dev/ttyUSB0", "", "", ""}},
    {"TelnetDefaultPort", "telnet:bbs.example.org", true, {LineKind::Telnet, "", "bbs.example.org", "23", ""}},
    {"TelnetPort", "telnet:bbs:2323", true, {LineKind::Telnet, "", "bbs", "2323", ""}},
    {"TelnetIpv6", "telnet:[::1]:2323", true, {LineKind::Telnet, "", "::1", "2323", ""}},
    {"TelnetBareIpv6", "telnet:::1", true, {LineKind::Telnet, "", "::1", "23", ""}},
    {"Tcp", "tcp:localhost:5000", true, {LineKind::Tcp, "", "localhost", "5000", ""}},
    {"TcpNeedsPort", "tcp:localhost", false, {}},
    {"TelnetNeedsHost", "telnet:", false, {}},
    {"Pty", "pty", true, {LineKind::Pty, "", "", "", ""}},
    {"PtyLink", "pty:/tmp/bbs", true, {LineKind::Pty, "/tmp/bbs", "", "", ""}},
    {"Exec", "exec:sh -c 'cat'", true, {LineKind::Exec, "", "", "", "sh -c 'cat'"}},
    {"ExecNeedsCommand", "exec:", false, {}},
    {"File", "file:art/CL!-AL02.ANS", true, {LineKind::File, "art/CL!-AL02.ANS", "", "", ""}},
    {"FileNeedsAFile", "file:", false, {}, "file: needs a file"},
    {"None", "none", true, {LineKind::None, "", "", "", ""}},
    {"TcpPortAboveTheHighest", "tcp:127.0.0.1:99999", false, {}, "port 99999 is out of range (1 to 65535)"},
    {"TcpPortZero", "tcp:127.0.0.1:0", false, {}, "port 0 is out of range"},
    {"TelnetPortFarTooLong", "telnet:bbs:1234567890123", false, {}, "out of range"},
    {"TcpHighestPort", "tcp:bbs:65535", true, {LineKind::Tcp, "", "bbs", "65535", ""}},
    {"TelnetServiceName", "telnet:bbs:telnet", true, {LineKind::Telnet, "", "bbs", "telnet", ""}},
    {"SshDefaultPort", "ssh:bbs.example.org", true, {LineKind::Ssh, "", "bbs.example.org", "22", ""}},
    {"SshUserAndPort", "ssh:guest@bbs:2222", true, {LineKind::Ssh, "", "bbs", "2222", "", false, false, "", "", "guest"}},
    {"SshUserWithAnAt", "ssh:me@home@[::1]:2222", true, {LineKind::Ssh, "", "::1", "2222", "", false, false, "", "", "me@home"}},
    {"SshEmptyUser", "ssh:@bbs", false, {}, "ssh: needs [USER@]HOST"},
    {"SshNeedsHost", "ssh:guest@", false, {}, "ssh: needs [USER@]HOST"},
    {"SshPortOutOfRange", "ssh:bbs:70000", false, {}, "port 70000 is out of range"},
    {"RloginDefaultPort", "rlogin:sysop@bbs", true, {LineKind::Rlogin, "", "bbs", "513", "", false, false, "", "", "sysop"}},
    {"RloginPort", "rlogin:bbs:1513", true, {LineKind::Rlogin, "", "bbs", "1513", ""}},
    {"RloginNeedsHost", "rlogin:", false, {}, "rlogin: needs [USER@]HOST"},
    {"UnknownKind", "bogus:thing", false, {}, "no line kind \"bogus\" exists (the kinds are telnet:"},
    {"UnknownKindTellsHowToNameAFile", "Serial:1", false, {}, "./Serial:1 names a file"},
    {"DeviceWithAColonInAPath", "./bogus:thing", true, {LineKind::Device, "./bogus:thing", "", "", ""}},
    {"DeviceWithAColonAfterASlash", "/dev/serial/by-path/pci-0:1", true,
     {LineKind::Device, "/dev/serial/by-path/pci-0:1", "", "", ""}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Lines, LineConfigTable, testing::ValuesIn(kConfigRows),
                         [](const auto& info) { return info.param.name; });

// How much of a file plays: all but its SAUCE record, the comment block
// that the record counts, and the Ctrl-Z before them.
struct PlayedRow {
  const char* name;
  std::string file;
  std::size_t played;
};

class PlayedLengthTable : public testing::TestWithParam<PlayedRow> {};

TEST_P(PlayedLengthTable, StopsWhereTheArtEnds) {
  const std::string& file = GetParam().file;
  const std::size_t tail_size = std::min(file.size(), linux_side::kSauceTailLimit);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  EXPECT_EQ(linux_side::PlayedLength(file.size(), {bytes + file.size() - tail_size, tail_size}),
            GetParam().played);
}

std::string Sauce(int comment_lines) {
  std::string record = "SAUCE00" + std::string(97, ' ');
  record += static_cast<char>(comment_lines);
  record.resize(128, '\0');
  return record;
}

const std::string kComment = "COMNT" + std::string(64, 'c');
const std::string kLongArt(20000, 'a');  // longer than the most a SAUCE takes up

const PlayedRow kPlayedRows[] = {
    {"NoSaucePlaysWhole", "ART\r\n", 5},
    {"Empty", "", 0},
    {"LastByteCtrlZIsDossEndOfFile", "ART\x1a", 3},
    {"BareCtrlZInsidePlays", "AR\x1aT", 4},
    {"Sauce", "ART\x1a" + Sauce(0), 3},
    {"SauceWithoutCtrlZ", "ART" + Sauce(0), 3},
    {"SauceWithComments", "ART\x1a" + kComment + Sauce(1), 3},
    {"OnlyTheCtrlZBeforeTheSauceEnds", "A\x1aRT\x1a" + Sauce(0), 4},
    {"CommentCountWithoutItsBlockLeavesTheBytes", "ART\x1a" + Sauce(2), 3},
    {"CommentsMissingKeepTheBytesBeforeTheRecord", "ARTCOMNTxx" + Sauce(1), 10},
    {"NotSauceButLooksClose", "ART" + std::string("SAUCE01") + std::string(121, ' '), 131},
    {"JustTheRecord", Sauce(0), 0},
    {"LongArtWithSauce", kLongArt + "\x1a" + kComment + Sauce(1), kLongArt.size()},
    {"LongArtWithoutSauce", kLongArt, kLongArt.size()},
};

INSTANTIATE_TEST_SUITE_P(FileLine, PlayedLengthTable, testing::ValuesIn(kPlayedRows),
                         [](const auto& info) { return info.param.name; });

// A record's fields as the viewer and the picture tool read them.
std::string Record(const std::string& title, const std::string& author, const std::string& group,
                   std::uint8_t data_type, std::uint16_t width, std::uint8_t comments,
                   std::uint8_t flags) {
  std::string record = "SAUCE00" + title + std::string(35 - title.size(), ' ') + author +
                       std::string(20 - author.size(), ' ') + group +
                       std::string(20 - group.size(), '\0') + "19950704";
  record += std::string("\x10\x27\0\0", 4);  // 10000 bytes
  record += static_cast<char>(data_type);
  record += '\x01';
  record += static_cast<char>(width & 0xFF);
  record += static_cast<char>(width >> 8);
  record += std::string(6, '\0');
  record += static_cast<char>(comments);
  record += static_cast<char>(flags);
  record += "IBM VGA";
  record.resize(128, '\0');
  return record;
}

struct RecordRow {
  const char* name;
  std::string file;
  std::string credit;
  int columns;
  bool ice;
  sauce::LetterSpacing spacing;
  sauce::AspectRatio aspect;
  std::vector<std::string> comments;
};

class SauceRecordTable : public testing::TestWithParam<RecordRow> {};

TEST_P(SauceRecordTable, ReadsTheFields) {
  const std::string& file = GetParam().file;
  const auto record =
      sauce::Read({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Credit(), GetParam().credit);
  EXPECT_EQ(record->Columns(), GetParam().columns);
  EXPECT_EQ(record->IceColours(), GetParam().ice);
  EXPECT_EQ(record->Spacing(), GetParam().spacing);
  EXPECT_EQ(record->Aspect(), GetParam().aspect);
  EXPECT_EQ(record->comments, GetParam().comments);
  EXPECT_EQ(record->date, "19950704");
  EXPECT_EQ(record->file_size, 10000u);
  EXPECT_EQ(record->font, "IBM VGA");
}

using sauce::AspectRatio;
using sauce::LetterSpacing;
const std::string kTwoComments =
    "COMNT" + ("first" + std::string(59, ' ')) + ("second" + std::string(58, '\0'));

// clang-format off
const RecordRow kRecordRows[] = {
    {"AllThree", Record("TITLE", "ARTIST", "GROUP", 1, 80, 0, 0), "TITLE by ARTIST / GROUP", 80,
     false, LetterSpacing::kNone, AspectRatio::kNone, {}},
    {"OnlyAnAuthor", Record("", "ARTIST", "", 1, 160, 0, 0), "ARTIST", 160, false,
     LetterSpacing::kNone, AspectRatio::kNone, {}},
    {"TitleAndGroup", Record("TITLE", "", "GROUP", 1, 80, 0, 0), "TITLE / GROUP", 80, false,
     LetterSpacing::kNone, AspectRatio::kNone, {}},
    {"IceNineLegacy", Record("T", "A", "G", 1, 80, 0, 0x01 | 0x04 | 0x08), "T by A / G", 80, true,
     LetterSpacing::kNine, AspectRatio::kLegacy, {}},
    {"EightSquare", Record("T", "A", "G", 1, 80, 0, 0x02 | 0x10), "T by A / G", 80, false,
     LetterSpacing::kEight, AspectRatio::kSquare, {}},
    {"NotCharacterArtHasNoWidth", Record("T", "", "", 5, 80, 0, 0), "T", 0, false,
     LetterSpacing::kNone, AspectRatio::kNone, {}},
    {"Comments", "ART\x1a" + kTwoComments + Record("T", "", "", 1, 80, 2, 0), "T", 80, false,
     LetterSpacing::kNone, AspectRatio::kNone, {"first", "second"}},
    {"CommentsNotWhereTheRecordSays", "ART\x1a" + Record("T", "", "", 1, 80, 2, 0), "T", 80,
     false, LetterSpacing::kNone, AspectRatio::kNone, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Sauce, SauceRecordTable, testing::ValuesIn(kRecordRows),
                         [](const auto& info) { return info.param.name; });

TEST(SauceRecord, NoneWithoutItsId) {
  for (const std::string& file :
       {std::string("ART"), std::string(127, ' ') + "SAUCE00", "SAUCE01" + std::string(121, ' ')}) {
    EXPECT_FALSE(sauce::Read({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}));
  }
}

}  // namespace

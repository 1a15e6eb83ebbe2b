// AnsiWriteText stores runs of text at once; whatever the bytes and however
// they are split into calls, it must leave the screen, the cursor, the
// attribute, the parser and the hooks' calls exactly as AnsiWriteChar does
// a byte at a time.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "platform/dos/dos.h"
#include "tests/ansi/ansi_fixture.h"

namespace ansi_test {
namespace {

using ansi_test::PrintTo;

constexpr std::uint16_t kColour80 = 3;
constexpr std::uint16_t kColour40 = 1;
constexpr std::uint8_t kYellowOnBlue = 0x1E;

std::string g_controls;
void RecordControl(std::uint8_t ch) { g_controls.push_back(static_cast<char>(ch)); }

// Text with spaces, glyphs above 127 and line ends at odd places, long
// enough to wrap at the edge and scroll many times.
std::string PlainStream() {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text.push_back(static_cast<char>(i % 13 == 0 ? ' ' : '!' + (i * 7) % 90));
    if (i % 97 == 96) text += "\r\n";
    if (i % 41 == 40) text.push_back(static_cast<char>(0xDB));
  }
  return text;
}

// Colours, reverse video, cursor moves and sequences cut by text or by an
// Escape, between runs of text that reach the right edge exactly.
std::string SequenceStream() {
  const std::string edge(80, 'x');
  return "\x1b[2J\x1b[1;33;44mbright\x1b[7m rev\x1b[0m\x1b[5;70H" + edge + "tail\x1b[37" +
         "\x1b[1;31mred\x1b[s\x1b[10Cfar\x1b[u back\x1b[1\rret \t\ttab\x1b[\"q\"p\x1b[A up\b\b" +
         "\x1b x\x1b[=5h" + edge + edge + "\x1b[25;1H" + edge + "\r\n\x07" + edge +
         "\x1b[1;2;3;4;5;6;7;8;9;10;11;44mmany\x1b[65536;70000Hwrapped\x1b[?7h\x1b[==\x1b[5;;3m" +
         "\x1b[2;3;4\x1b[32mcut\x1b[1;\"x;y\";5mquoted\x1b[;7;m\x1b[35;0;1;5mend";
}

std::string RealArt() {
  std::string art;
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator("/usr/share/doc/ansilove/examples", error)) {
    if (entry.path().extension() == ".ans") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    art.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return art;
}

struct RunCase {
  std::string name;
  std::string (*bytes)();
  std::uint16_t mode = kColour80;
  bool own_hook = false;     // every space and control to RecordControl
  bool redirected = false;   // standard output not the console
  bool needs_bytes = false;  // skipped where the bytes are not installed
};

// What one way of feeding leaves behind.
struct Outcome {
  ScreenState screen;
  AnsiParserState state = AnsiParserState::PlainText;
  bool reverse = false;
  std::string controls;
  std::string output;  // what reached a standard output that is not the console
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  PrintTo(outcome.screen, out);
  *out << "\n  state " << static_cast<int>(outcome.state) << ", reverse " << outcome.reverse << ", "
       << outcome.controls.size() << " controls, " << outcome.output.size() << " bytes out";
}

// The bell waits on the real clock; the hook skips it for both ways alike.
void ControlWithoutBell(std::uint8_t ch) {
  if (ch != '\x07') WriteControlChar(ch);
}

// chunk 0: byte by byte through AnsiWriteChar; else AnsiWriteText calls
// of chunk bytes each.
Outcome Draw(const RunCase& c, const std::string& bytes, std::size_t chunk) {
  Session session;
  crt::SetTextMode(c.mode);
  crt::TextAttribute = kYellowOnBlue;
  g_controls.clear();
  Ansi.AnsiControlHook = c.own_hook ? RecordControl : ControlWithoutBell;
  std::ostringstream elsewhere;
  std::streambuf* const console = c.redirected ? std::cout.rdbuf(elsewhere.rdbuf()) : nullptr;
  const auto* const data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (chunk == 0) {
    Feed(bytes);
  } else {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      AnsiWriteText(data + at, std::min(chunk, bytes.size() - at));
    }
  }
  if (console != nullptr) std::cout.rdbuf(console);
  return {Capture(), Ansi.AnsiState, Ansi.ReverseVideo, g_controls, elsewhere.str()};
}

class RunsTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunsTest, LeaveWhatSingleBytesLeave) {
  const RunCase& c = GetParam();
  const std::string bytes = c.bytes();
  if (c.needs_bytes && bytes.empty()) GTEST_SKIP() << "no art installed (ansilove)";
  const Outcome by_bytes = Draw(c, bytes, 0);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{128}, bytes.size()}) {
    EXPECT_EQ(Draw(c, bytes, chunk), by_bytes) << "in calls of " << chunk << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RunsTest,
    ::testing::Values(RunCase{"PlainText80", PlainStream},
                      RunCase{"PlainText40", PlainStream, kColour40},
                      RunCase{"Sequences80", SequenceStream},
                      RunCase{"Sequences40", SequenceStream, kColour40},
                      RunCase{"OwnHookSeesSpaces", SequenceStream, kColour80, true},
                      RunCase{"StandardOutputElsewhere", SequenceStream, kColour80, false, true},
                      RunCase{"RealArt", RealArt, kColour80, false, false, true}),
    RowName<RunCase>);

// A pending Ctrl-Break takes effect at the start of a run as at a single
// glyph: nothing of the run is drawn, "^C" is, and the program ends.
TEST_F(AnsiTest, CtrlBreakTakesEffectAtARun) {
  const int code = dos::RunProgram(
      [](const std::vector<std::string>&) {
        dos::RequestBreak();
        const std::uint8_t text[] = {'x', 'y', 'z'};
        AnsiWriteText(text, sizeof text);
        ADD_FAILURE() << "the program went on after Ctrl-Break";
      },
      {});
  EXPECT_EQ(code, 255);
  EXPECT_EQ(RowText(1, 3), "^C ");
}

}  // namespace
}  // namespace ansi_test

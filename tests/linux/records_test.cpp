// What the caller keeps of a session: the scrollback ring (its wrap, the
// colours it keeps, the search), the rows of a report worth keeping, the
// text log's lines, and the capture's tap on a line.
#include "platform/linux/controls/records.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/controls/scrollback.h"
#include "platform/linux/lines/capture_tap.h"
#include "platform/linux/lines/lines.h"
#include "tests/support/hand_fed_line.h"
#include "tests/support/scratch_dir.h"

namespace {

using linux_side::Cell;

// An attribute holds the background in its high nibble and the foreground in its low one: 0x07 is
// colour 7 on 0, and 0x1E below is colour 14 on 1.
constexpr std::uint8_t kGrey = 0x07;
constexpr std::uint8_t kYellowOnBlue = 0x1E;

// Only the cells that hold text take the given attribute; the padding up to the width stays grey
// blanks. Text longer than the row is cut at its width.
std::vector<Cell> RowOf(const std::string& text, std::uint8_t attribute = kGrey,
                        std::size_t columns = 80) {
  std::vector<Cell> row(columns, Cell{' ', kGrey});
  // The cast keeps a code page byte such as 0xC9 at 201 where plain char is signed, and makes the
  // conversion explicit, as a braced initialiser wants.
  for (std::size_t i = 0; i < text.size() && i < columns; ++i)
    row[i] = {static_cast<std::uint8_t>(text[i]), attribute};
  return row;
}

// A report of the kit over rows of 80 cells.
struct Report {
  // A member, not a local of the constructor, so the cells live as long as the report that is
  // built on them.
  std::vector<std::uint8_t> bytes;
  crt::LostRows lost;
  // Each row is padded to the full width, so the buffer is always rows times columns times two
  // bytes: two rows of 80 cells take 320.
  Report(crt::RowsLostBy by, const std::vector<std::string>& rows, std::size_t columns = 80) {
    for (const std::string& text : rows) {
      // Cells go in row by row as pairs, character first and then attribute.
      for (const Cell& cell : RowOf(text, kGrey, columns))
        bytes.insert(bytes.end(), {cell.character, cell.attribute});
    }
    lost = {by, static_cast<int>(columns), static_cast<int>(rows.size()), bytes};
  }
};

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a comparison
// with expected text fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rows of different widths share one ring, and each comes back at its own width. Cell 3 of the
// first row lies just past "one", so it must show the padding's grey and not the text's colours.
TEST(Scrollback, KeepsRowsOldestFirstWithTheirColoursAndWidth) {
  linux_side::Scrollback ring(4);
  ring.Add(RowOf("one", kYellowOnBlue));
  ring.Add(RowOf("two", kGrey, 40));
  ASSERT_EQ(ring.size(), 2);
  EXPECT_EQ(ring.Row(0).size(), 80U);
  EXPECT_EQ(ring.Row(0)[0], (Cell{'o', kYellowOnBlue}));
  EXPECT_EQ(ring.Row(0)[3], (Cell{' ', kGrey}));
  EXPECT_EQ(ring.Row(1).size(), 40U);
  EXPECT_EQ(linux_side::RowText(ring.Row(1)), "two");
}

// Seven rows into a ring of three leave rows 5 to 7, with index 0 the oldest still held. size()
// stops at the capacity, while added() goes on counting the rows that were dropped.
TEST(Scrollback, WrapsDroppingTheOldest) {
  linux_side::Scrollback ring(3);
  for (int n = 1; n <= 7; ++n) ring.Add(RowOf("row " + std::to_string(n)));
  EXPECT_EQ(ring.size(), 3);
  EXPECT_EQ(ring.added(), 7U);
  std::vector<std::string> rows;
  for (int i = 0; i < ring.size(); ++i) rows.push_back(linux_side::RowText(ring.Row(i)));
  EXPECT_EQ(rows, (std::vector<std::string>{"row 5", "row 6", "row 7"}));
}

// The ring takes its memory with the first row and must then hold that figure through two and a
// half times its capacity.
TEST(Scrollback, TenThousandRowsByDefaultInAFixedRing) {
  linux_side::Scrollback ring;
  EXPECT_EQ(ring.capacity(), 10000);
  EXPECT_EQ(ring.MemoryBytes(), 0U) << "nothing is taken before the first row";
  ring.Add(RowOf("first"));
  const std::size_t bytes = ring.MemoryBytes();
  EXPECT_GE(bytes, 10000U * 80 * sizeof(Cell));
  // With "first" this makes 25001 rows. The last 10000 are the numbers 15000 to 24999, which is
  // what the two ends are checked for below.
  for (int n = 0; n < 25000; ++n) ring.Add(RowOf(std::to_string(n)));
  EXPECT_EQ(ring.MemoryBytes(), bytes) << "the ring never grows past its first allocation";
  EXPECT_EQ(linux_side::RowText(ring.Row(ring.size() - 1)), "24999");
  EXPECT_EQ(linux_side::RowText(ring.Row(0)), "15000");
}

// A scrolled row counts even when blank, as it was part of the flow of text. A cleared screen
// counts down to its last row with something visible, blank rows in between included: "a", "",
// "b", "", "" is worth 3.
TEST(Scrollback, KeepsWhatTheReportsAreWorth) {
  using crt::RowsLostBy;
  struct Row {
    const char* name;
    Report report;
    int worth;
  };
  const Row rows[] = {
      {"a scrolled row, even blank", Report(RowsLostBy::kScroll, {""}), 1},
      {"a cleared screen down to its last text", Report(RowsLostBy::kClear, {"a", "", "b", "", ""}),
       3},
      {"a blank screen cleared", Report(RowsLostBy::kClear, {"", "", ""}), 0},
      {"NUL and 0xFF show nothing",
       Report(RowsLostBy::kClear, {"x", "\xff\xff", std::string(3, '\0')}), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(linux_side::RowsWorthKeeping(row.report.lost), row.worth);
    // A fresh ring for each case, so that its size is the number of rows kept from this one
    // report.
    linux_side::Scrollback ring;
    ring.Keep(row.report.lost);
    EXPECT_EQ(ring.size(), row.worth);
  }
}

// RowOf pads the cells to 80 columns, so each case also has the padding to lose: the empty text is
// a row of 80 blanks.
TEST(RowText, IsCp437AsUtf8WithoutTheBlanksAtItsEnd) {
  struct Row {
    std::string cells;
    std::string text;
  };
  // The cells with a NUL in them are given with their length, since a plain literal would end at
  // the first one. A NUL between letters becomes a space; at the end of a row NUL and 0xFF go the
  // way of blanks.
  const Row rows[] = {
      {"plain text   ", "plain text"},
      {"", ""},
      {"  indented", "  indented"},
      {"\xc9\xcd\xbb box", "\u2554\u2550\u2557 box"},
      {"\x01 face \x03", "\u263a face \u2665"},
      {std::string("a\0b", 3), "a b"},
      {std::string("tail\xff\xff\0\0", 8), "tail"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(linux_side::RowText(RowOf(row.cells)), row.text);
  }
}

TEST(RowHolds, FindsTextInEitherCaseOfItsAsciiLetters) {
  struct Row {
    std::string cells, needle;
    bool holds;
    int at;
  };
  const Row rows[] = {
      {"Line 42 of 300", "line 42", true, 0}, {"Line 42 of 300", "OF 3", true, 8},
      {"Line 42 of 300", "43", false, 0},     {"Line 42", "", false, 0},
      {"\xc4\xc4 end", "\xc4 e", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cells + " / " + row.needle);
    int at = -1;
    EXPECT_EQ(linux_side::RowHolds(RowOf(row.cells), row.needle, &at), row.holds);
    // The position is checked only for a hit; what a miss leaves in it is not part of the contract
    // tested here.
    if (row.holds) {
      EXPECT_EQ(at, row.at);
    }
  }
}

// Opening appends, so the line already in the file must survive. The blank scrolled row becomes an
// empty line, and the cleared screen gives three lines, without its two blank rows at the end.
TEST(TextLog, AppendsALineForEachRowWorthKeeping) {
  zq5_test::ScratchDir dir;
  const std::string path = dir.Path("log.txt");
  { std::ofstream(path) << "before\n"; }
  linux_side::TextLog log;
  std::string why;
  ASSERT_TRUE(log.Open(path, why)) << why;
  // The temporary report lives until the end of the whole statement, so its cells are there
  // throughout the call.
  log.Keep(Report(crt::RowsLostBy::kScroll, {"scrolled \xb0\xb1"}).lost);
  log.Keep(Report(crt::RowsLostBy::kScroll, {""}).lost);
  log.Keep(Report(crt::RowsLostBy::kClear, {"top", "", "last", "", ""}, 40).lost);
  // The log is still open here, so each Keep must have brought its lines to the file by the time
  // it returns.
  EXPECT_EQ(ReadFile(path), "before\nscrolled \u2591\u2592\n\ntop\n\nlast\n");
}

TEST(Records, TheLastScreenEndsTheTextLog) {
  zq5_test::ScratchDir dir;
  linux_side::Records records;
  std::string why;
  ASSERT_TRUE(records.StartTextLog(dir.Path("log.txt"), why)) << why;
  records.Keep(Report(crt::RowsLostBy::kScroll, {"scrolled off"}).lost);
  linux_side::ScreenSnapshot last;
  last.columns = 80;
  last.rows = 5;
  for (const char* text : {"top", "", "bottom", "", ""}) {
    // Made at the default 80 columns, which has to agree with last.columns: five such rows give
    // the 400 cells that the snapshot's size promises.
    const std::vector<Cell> row = RowOf(text, kYellowOnBlue);
    last.cells.insert(last.cells.end(), row.begin(), row.end());
  }
  // The final screen is trimmed like a cleared one: the blank row between "top" and "bottom" stays
  // and the two after it go. The colours leave no trace in the text.
  records.EndTextLog(last);
  EXPECT_EQ(ReadFile(dir.Path("log.txt")), "scrolled off\ntop\n\nbottom\n");
}

// The reason is the system's text alone, without the path.
TEST(TextLog, RefusesAFileItCannotOpen) {
  zq5_test::ScratchDir dir;
  linux_side::TextLog log;
  std::string why;
  EXPECT_FALSE(log.Open(dir.Path("no/such/dir/log.txt"), why));
  EXPECT_EQ(why, "No such file or directory");
}

// Stands where the machine would and records what the line hands on. ModemSays is not overridden,
// and got is filled only by Received, so a modem's words show up in Text() only if they arrive by
// that way.
class RecordingSink : public machine::LineSink {
 public:
  bool Received(std::span<const std::uint8_t> bytes) override {
    got.insert(got.end(), bytes.begin(), bytes.end());
    return true;
  }
  void Closed() override { closed = true; }
  void CarrierBack() override { carrier_back = true; }
  void ModemLines(std::uint8_t msr_lines) override { modem_lines = msr_lines; }
  std::string Text() const { return {got.begin(), got.end()}; }
  std::vector<std::uint8_t> got;
  bool closed = false;
  bool carrier_back = false;
  // An int, so that -1 can mean "never told" and stay distinct from every value of the byte, 0
  // included.
  int modem_lines = -1;
};

// A view of the caller's characters, not a copy, so the text must outlive its use; the literals
// passed here do. A literal is measured up to its first NUL.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The tap on a line counts what the line delivers, and writes none of it:
// the capture is of what the machine shows it (Received) while one is on.
TEST(ReceiveTap, CountsWhatTheLineDeliversAndCapturesWhatItIsShown) {
  zq5_test::ScratchDir dir;
  const std::string path = dir.Path("capture.ans");
  auto tap = std::make_shared<linux_side::ReceiveTap>();
  auto scripted = std::make_unique<zq5_test::HandFedLine>("scripted");
  // Taken before the move, which leaves the pointer null; the test speaks as the far end through
  // this reference afterwards.
  zq5_test::HandFedLine& far_end = *scripted;
  const auto line = linux_side::TapLine(std::move(scripted), tap);
  EXPECT_EQ(line->Describe(), "scripted");
  RecordingSink sink;
  line->Start(sink);

  // No file is open yet, so these bytes must not turn up in the capture.
  tap->Received(Bytes("before the capture "));
  std::string why;
  ASSERT_TRUE(tap->Open(path, why)) << why;
  EXPECT_TRUE(tap->capturing());
  // The same bytes go two ways. Through the line they are counted and passed to the sink; the
  // direct call to the tap on the next line is what writes them. Had both written, the file would
  // hold them twice.
  far_end.sink_->Received(Bytes("\x1b[1;33mhello\xff\r\n"));
  tap->Received(Bytes("\x1b[1;33mhello\xff\r\n"));
  far_end.sink_->ModemSays(Bytes("\r\nNO CARRIER\r\n"));
  far_end.sink_->Closed();
  tap->Close();
  tap->Received(Bytes("after"));

  EXPECT_EQ(ReadFile(path), "\x1b[1;33mhello\xff\r\n") << "written once, while on";
  EXPECT_EQ(sink.Text(), "\x1b[1;33mhello\xff\r\n\r\nNO CARRIER\r\n");
  EXPECT_TRUE(sink.closed);
  // The sink has 29 bytes, 14 of them the modem's, so the count must be 15. The bytes given
  // directly to the tap add nothing to it.
  EXPECT_EQ(tap->received(), sink.got.size() - std::string_view("\r\nNO CARRIER\r\n").size())
      << "the modem's words are not the board's";
}

// A modem line drives DCD, DSR, CTS and RI through its sink: the tap in
// between must not swallow them, nor the carrier coming back.
TEST(ReceiveTap, HandsOnTheModemLinesAndTheCarrier) {
  auto scripted = std::make_unique<zq5_test::HandFedLine>();
  zq5_test::HandFedLine& far_end = *scripted;
  const auto line =
      linux_side::TapLine(std::move(scripted), std::make_shared<linux_side::ReceiveTap>());
  RecordingSink sink;
  line->Start(sink);
  // In the modem status register DCD is bit 7 and DSR bit 5: 0x80 + 0x20 = 0xA0.
  constexpr std::uint8_t kDcdAndDsr = 0xA0;
  far_end.sink_->ModemLines(kDcdAndDsr);
  far_end.sink_->CarrierBack();
  EXPECT_EQ(sink.modem_lines, kDcdAndDsr);
  EXPECT_TRUE(sink.carrier_back);
}

TEST(ReceiveTap, ATappedPtyLineStillSaysItsSlave) {
  std::string why;
  const auto config = linux_side::ParseLineConfig("pty", why);
  ASSERT_TRUE(config) << why;
  auto pty = linux_side::OpenLine(*config, why);
  ASSERT_TRUE(pty) << why;
  // Asked before the line is moved into the tap, to compare with what the wrapped line answers.
  const std::string slave = linux_side::PtySlavePath(*pty);
  EXPECT_TRUE(slave.starts_with("/dev/pts/")) << slave;
  const auto tapped =
      linux_side::TapLine(std::move(pty), std::make_shared<linux_side::ReceiveTap>());
  EXPECT_EQ(linux_side::PtySlavePath(*tapped), slave);
}

TEST(ReceiveTap, AppendsToWhatTheFileHeld) {
  zq5_test::ScratchDir dir;
  const std::string path = dir.Path("capture.ans");
  { std::ofstream(path) << "old "; }
  linux_side::ReceiveTap tap;
  std::string why;
  ASSERT_TRUE(tap.Open(path, why)) << why;
  tap.Received(Bytes("new"));
  EXPECT_EQ(ReadFile(path), "old new") << "written through, with no buffer to flush";
}

// A file that takes less than a chunk: a full device, or a file that
// reaches the process's file size limit part way through a chunk, where the
// system writes what fits and refuses the rest. Either ends the capture
// with the reason; a chunk that just fits is no failure.
struct ShortWriteCase {
  const char* name;
  bool full_device;
  rlim_t size_limit;  // RLIM_INFINITY for none
  const char* bytes;
  const char* reason;  // after the path; empty when the capture goes on
  const char* kept;    // what the file holds afterwards (not for the device)
};
// Googletest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case is printed as raw bytes.
void PrintTo(const ShortWriteCase& c, std::ostream* os) { *os << c.name; }

// The file size limit for one test, with SIGXFSZ ignored so that a write
// past it fails with EFBIG instead of ending the test program.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered. The hard limit keeps its old value, since an unprivileged
  // process could not raise it again in the destructor. The signal is ignored before the limit
  // takes effect.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order, so that the old signal handling returns only once the limit is
  // lifted.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

class ShortWrites : public testing::TestWithParam<ShortWriteCase> {};

TEST_P(ShortWrites, EndTheCaptureAndSayWhy) {
  const ShortWriteCase& c = GetParam();
  zq5_test::ScratchDir dir;
  // /dev/full opens normally and then refuses each write for lack of space, so the failure comes
  // from Received and not from Open.
  const std::string path = c.full_device ? "/dev/full" : dir.Path("capture.ans");
  linux_side::ReceiveTap tap;
  std::string why;
  ASSERT_TRUE(tap.Open(path, why)) << why;
  {
    // The limit holds for the whole process, so it is kept to this one write and is gone before
    // the checks report or read anything.
    FileSizeLimit limit(c.size_limit);
    tap.Received(Bytes(c.bytes));
  }
  const std::string reason = c.reason;
  EXPECT_EQ(tap.capturing(), reason.empty());
  EXPECT_EQ(tap.TakeFailure(), reason.empty() ? "" : path + ": " + reason);
  if (!c.full_device) {
    EXPECT_EQ(ReadFile(path), c.kept);
  }
}

// "kept lost" is nine bytes. A limit of 4 lets "kept" through and refuses the rest; a limit of 9
// takes it all, and the capture stays on.
INSTANTIATE_TEST_SUITE_P(
    Capture, ShortWrites,
    testing::Values(
        ShortWriteCase{"FullDevice", true, RLIM_INFINITY, "lost", "No space left on device", ""},
        ShortWriteCase{"CutByTheFileSizeLimit", false, 4, "kept lost", "File too large", "kept"},
        ShortWriteCase{"JustWithinTheFileSizeLimit", false, 9, "kept lost", "", "kept lost"}),
    [](const testing::TestParamInfo<ShortWriteCase>& info) { return info.param.name; });

TEST(Records, ToggleUsesTheGivenFileOrTheDefaultInTheWorkingDirectory) {
  zq5_test::ScratchDir dir;
  // Declared after the scratch directory and so destroyed before it: the stay in the directory
  // ends before the directory itself goes.
  zq5_test::InDirectory in(dir.path());
  linux_side::Records plain;
  const std::string default_path = dir.Path(linux_side::Records::kDefaultCaptureName);
  EXPECT_EQ(plain.ToggleCapture(), "capture on: " + default_path);
  EXPECT_TRUE(plain.capturing());
  EXPECT_EQ(plain.ToggleCapture(), "capture off (" + default_path + ")");
  EXPECT_FALSE(plain.capturing());

  linux_side::Records given;
  std::string why;
  ASSERT_TRUE(given.StartCapture(dir.Path("board.ans"), why)) << why;
  // StartCapture has already turned the capture on, so this first toggle turns it off, and the
  // next one must go back to the given file, not to the default name.
  given.ToggleCapture();
  given.tap()->Received(Bytes("not kept"));
  EXPECT_EQ(given.ToggleCapture(), "capture on: " + dir.Path("board.ans"));
  given.tap()->Received(Bytes("kept"));
  EXPECT_EQ(ReadFile(dir.Path("board.ans")), "kept");
}

TEST(Records, ToggleSaysWhyAFileCannotBeOpened) {
  zq5_test::ScratchDir dir;
  linux_side::Records records;
  std::string why;
  ASSERT_TRUE(records.StartCapture(dir.Path("c.ans"), why));
  records.ToggleCapture();
  // With the capture off, a directory takes the file's place. Opening it for writing fails even
  // for root, which a file without permissions would not ensure.
  std::filesystem::remove(dir.Path("c.ans"));
  std::filesystem::create_directory(dir.Path("c.ans"));
  EXPECT_EQ(records.ToggleCapture(), "capture: " + dir.Path("c.ans") + ": Is a directory");
  EXPECT_FALSE(records.capturing());
}

}  // namespace

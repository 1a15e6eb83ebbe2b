// The start of a ZMODEM send found in the received bytes, the watch that
// holds them for rz, and the download's decisions on names and places.
#include "platform/linux/transfers/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/lines/zmodem_headers.h"
#include "platform/linux/lines/zmodem_watch.h"
#include "platform/linux/startup/options.h"
#include "platform/linux/transfers/file_transfer.h"
#include "tests/support/hand_fed_line.h"
#include "tests/support/scratch_dir.h"

namespace linux_side {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length comes from string_view, so a plain literal would be cut at its first NUL; kZrqinit is
// a string_view and its zeros are the digit '0', not NUL bytes. Characters above 0x7f, such as
// \x8a, come out as the same byte value whether char is signed or not.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The literal is split after \x18 because a hex escape takes every hex digit that follows: joined
// up, "B000..." would become part of the escape. The whole header is 21 bytes, yet the rows below
// match on its first six, "**\x18B00", so tests that need only a detection often feed no more than
// that.
constexpr std::string_view kZrqinit =
    "**\x18"
    "B00000000000000\r\x8a\x11";

// A found header is described in two parts: carried, then the completing chunk from offset on. Put
// together they give the held bytes without loss or overlap. When the header began in an earlier
// chunk, offset is 0 and carried holds the rest.
struct MatchCase {
  const char* name;
  std::vector<std::string> chunks;
  int found_in;         // the chunk that completes the header; -1 for none
  std::size_t offset;   // where the held bytes begin in that chunk
  std::string carried;  // the header's bytes from earlier chunks
};

class MatcherTable : public testing::TestWithParam<MatchCase> {};

// One matcher sees all the chunks of a row, because it must remember a header cut between two Feed
// calls. Feeding stops at the first match, so found_in names the chunk that completed the header.
TEST_P(MatcherTable, FindsTheHeaderAndWhereItBegan) {
  const MatchCase& row = GetParam();
  ZmodemStartMatcher matcher;
  int found_in = -1;
  ZmodemStartMatcher::Start start;
  for (std::size_t i = 0; i < row.chunks.size() && found_in < 0; ++i) {
    const Bytes chunk = B(row.chunks[i]);
    if (auto got = matcher.Feed(chunk)) {
      found_in = static_cast<int>(i);
      start = *got;
    }
  }
  EXPECT_EQ(found_in, row.found_in);
  // Without a match, start was never assigned, so the offset and carried columns of such rows mean
  // nothing and are not compared.
  if (found_in < 0) return;
  EXPECT_EQ(start.offset, row.offset);
  EXPECT_EQ(std::string(start.carried.begin(), start.carried.end()), row.carried);
}

// Offsets count what comes before the start. "Ready\r\n" is 7 bytes, and the offset stays 7 when
// "rz\r" follows it, since that command belongs to the start. Only the last two pads count:
// "***\x18B00" begins at 1, and with "***" then "*\x18B00" just one star is carried. In the false
// start, "**\x18x" is 4 bytes of text, so the real header begins at 4. "B01" differs from the
// wanted header in its last digit alone.
INSTANTIATE_TEST_SUITE_P(
    Zmodem, MatcherTable,
    testing::Values(MatchCase{"AloneAtTheStart", {std::string(kZrqinit)}, 0, 0, ""},
                    MatchCase{"AfterText", {"Ready\r\n" + std::string(kZrqinit)}, 0, 7, ""},
                    MatchCase{
                        "WithTheSendersRz", {"Ready\r\nrz\r" + std::string(kZrqinit)}, 0, 7, ""},
                    MatchCase{"ThreePadsStillMatch",
                              {"***\x18"
                               "B00"},
                              0,
                              1,
                              ""},
                    MatchCase{"SplitAcrossChunks",
                              {"art **",
                               "\x18"
                               "B0",
                               "0000"},
                              2,
                              0,
                              "**\x18"
                              "B0"},
                    MatchCase{"PadsSplitAcrossChunks",
                              {"***",
                               "*\x18"
                               "B00"},
                              1,
                              0,
                              "*"},
                    MatchCase{"AfterAFalseStart",
                              {"**\x18x**\x18"
                               "B00"},
                              0,
                              4,
                              ""},
                    MatchCase{"ArtStarsAreNotAHeader", {"** stars **\x18[0m **B00"}, -1, 0, ""},
                    MatchCase{"AReceiversHeaderIsNot",
                              {"**\x18"
                               "B01"},
                              -1,
                              0,
                              ""},
                    MatchCase{"Empty", {""}, -1, 0, ""}),
    [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// The UART's side, collecting what reaches it.
class CollectingSink : public machine::LineSink {
 public:
  // The lock is needed because some tests call the watch from a reader thread while the test's own
  // thread may read or write here too. Returning true accepts the whole chunk.
  bool Received(std::span<const std::uint8_t> bytes) override {
    std::lock_guard guard(lock);
    got.insert(got.end(), bytes.begin(), bytes.end());
    return true;
  }
  void Closed() override {}
  // Returns a copy made under the lock, so the caller can compare it while another thread goes on
  // appending.
  Bytes Got() {
    std::lock_guard guard(lock);
    return got;
  }
  std::mutex lock;
  Bytes got;
};

// Stands where rz would be in a hand-over. It has no lock, unlike the sink: the tests call
// HandOver and read got on the same thread.
class CollectingBorrower : public machine::LineBorrower {
 public:
  // Reports the whole span as taken, so the giver has nothing left over to offer again.
  std::size_t Received(std::span<const std::uint8_t> bytes) override {
    got.insert(got.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  // Empty because Received consumes at once and keeps nothing unread that would have to go back to
  // the line.
  std::vector<std::uint8_t> TakeUnread() override { return {}; }
  Bytes got;
};

// The first chunk is cut in two: "MENU\r\n" goes to the UART and "rz\r" with the header stays in
// the hold. The second chunk joins the hold whole, although it holds plain text too, and must not
// wake the owner again, hence one wake for two chunks. After the hand-over the watch is back in
// its first state and passes bytes on.
TEST(ZmodemWatch, HoldsTheHeaderAndWhatFollowsForTheHandOver) {
  ZmodemWatch watch;
  CollectingSink uart;
  int woken = 0;
  watch.SetWake([&] { ++woken; });
  watch.Received(uart, B("MENU\r\nrz\r**\x18"
                         "B00"));
  watch.Received(uart, B("0000 more"));
  EXPECT_EQ(uart.Got(), B("MENU\r\n"));
  EXPECT_TRUE(watch.Detected());
  EXPECT_EQ(woken, 1);
  CollectingBorrower rz;
  watch.HandOver(rz);
  EXPECT_EQ(rz.got, B("rz\r**\x18"
                      "B000000 more"));
  EXPECT_FALSE(watch.Detected());
  watch.Received(uart, B("after"));
  EXPECT_EQ(uart.Got(), B("MENU\r\nafter"));
}

// Reads end wherever the line's chunks end: the program sees none of the
// header or its "rz\r", however they are cut, and stars that cannot yet be
// a header pass at once.
struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string program;  // what reaches the UART
  std::string rz;       // what the hand-over gives; empty for no header
};

class WatchSplits : public testing::TestWithParam<SplitCase> {};

// HandOver is called in every row, also where no header came; there it must give rz nothing.
// Comparing both receivers shows that each byte went to exactly one side and kept its order.
TEST_P(WatchSplits, TheProgramSeesNoneOfTheStart) {
  const SplitCase& row = GetParam();
  ZmodemWatch watch;
  CollectingSink uart;
  for (const std::string& chunk : row.chunks) watch.Received(uart, B(chunk));
  EXPECT_EQ(watch.Detected(), !row.rz.empty());
  CollectingBorrower rz;
  watch.HandOver(rz);
  EXPECT_EQ(uart.Got(), B(row.program));
  EXPECT_EQ(rz.got, B(row.rz));
}

// What came before the stars decides whether they wait. After "rz\r" they are kept back, even one
// at a time as in PadByPad, while bare stars at the end of "password: **" pass. Bare stars with a
// CAN behind them are kept too. When the next byte disproves a start, as the x after "rz\r**"
// does, the kept bytes go to the program ahead of it, and the search goes on in the same chunk:
// the "**\x18B00" behind the x is still found.
INSTANTIATE_TEST_SUITE_P(
    Zmodem, WatchSplits,
    testing::Values(SplitCase{"AfterThePads",
                              {"MENU\r\nrz\r**",
                               "\x18"
                               "B0000"},
                              "MENU\r\n",
                              "rz\r**\x18"
                              "B0000"},
                    SplitCase{"AfterTheCommand",
                              {"MENU\r\nrz\r",
                               "**\x18"
                               "B00"},
                              "MENU\r\n",
                              "rz\r**\x18"
                              "B00"},
                    SplitCase{"PadByPad",
                              {"rz\r*", "*",
                               "\x18"
                               "B00"},
                              "",
                              "rz\r**\x18"
                              "B00"},
                    SplitCase{"AfterTheCan",
                              {"menu **\x18", "B00"},
                              "menu ",
                              "**\x18"
                              "B00"},
                    SplitCase{"StarsAtTheEndPassAtOnce", {"password: **"}, "password: **", ""},
                    SplitCase{"CommandWithoutAHeader", {"rz\r", "hello"}, "rz\rhello", ""},
                    SplitCase{"PadsThatWereNotTheHeader",
                              {"rz\r**",
                               "x**\x18"
                               "B00"},
                              "rz\r**x",
                              "**\x18"
                              "B00"}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// Disabling and pausing are separate switches, so each is tried alone on a fresh watch. In both
// states a complete header must reach the UART unchanged and leave no detection behind.
TEST(ZmodemWatch, OffOrPausedLetsEveryBytePass) {
  for (const bool off : {true, false}) {
    ZmodemWatch watch;
    CollectingSink uart;
    if (off) {
      watch.SetEnabled(false);
    } else {
      watch.SetPaused(true);
    }
    watch.Received(uart, B(kZrqinit));
    EXPECT_EQ(uart.Got(), B(kZrqinit)) << (off ? "off" : "paused");
    EXPECT_FALSE(watch.Detected());
  }
}

// A reader that fills the hold waits for the hand-over, and what it brought
// then reaches the UART's side (the lent line) after the held bytes.
TEST(ZmodemWatch, AFullHoldWaitsForTheHandOverAndKeepsTheOrder) {
  ZmodemWatch watch;
  CollectingSink line;
  watch.Received(line, B(kZrqinit));
  // The header already takes 21 bytes of the hold, so a chunk as large as the limit cannot fit
  // beside it.
  const Bytes big(ZmodemWatch::kHoldLimit, 'x');
  std::atomic<bool> passed{false};
  std::thread reader([&] {
    watch.Received(line, big);
    passed = true;
  });
  CollectingBorrower rz;
  watch.HandOver(rz);
  // Joining first makes sure that the reader has delivered everything before the two sides are
  // read. It returns only if Received came back.
  reader.join();
  EXPECT_TRUE(passed);
  // The threads may run in either order, so how the bytes divide between rz and the line is not
  // fixed. Only the sequence, rz's share followed by the line's, has to be the same each time.
  const Bytes all = [&] {
    Bytes bytes = rz.got;
    const Bytes later = line.Got();
    bytes.insert(bytes.end(), later.begin(), later.end());
    return bytes;
  }();
  Bytes expected = B(kZrqinit);
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(all, expected);
}

// With no hand-over in time the held bytes go on to the program, in
// order: a reader waiting on a full hold is let go at the limit, and
// bytes that come after the limit pass at once.
class HandOverLimit : public testing::TestWithParam<std::size_t> {};

// The parameter picks who does the waiting. A small chunk fits the hold, so the test sleeps until
// the limit and then delivers it; a chunk of kHoldLimit bytes does not fit beside the header, so
// Received itself has to block until the limit. Both end with the header first and the later bytes
// after it.
TEST_P(HandOverLimit, HeldBytesGoToTheProgramAtTheLimit) {
  constexpr std::chrono::milliseconds kLimit{300};
  const std::size_t later_bytes = GetParam();
  ZmodemWatch watch(kLimit);
  CollectingSink uart;
  // Taken before the header is fed, so the watch cannot have begun its wait earlier than this. A
  // reader let go at the limit therefore measures at least kLimit.
  const auto detected = std::chrono::steady_clock::now();
  watch.Received(uart, B(kZrqinit));
  ASSERT_TRUE(watch.Detected());
  const Bytes later(later_bytes, 'x');
  if (later_bytes < ZmodemWatch::kHoldLimit) {
    // A chunk that fits the hold does not wait: it comes after the limit.
    while (std::chrono::steady_clock::now() < detected + kLimit) {
      std::this_thread::sleep_for(detected + kLimit - std::chrono::steady_clock::now());
    }
  }
  watch.Received(uart, later);
  EXPECT_GE(std::chrono::steady_clock::now() - detected, kLimit);
  EXPECT_FALSE(watch.Detected());
  Bytes expected = B(kZrqinit);
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(uart.Got(), expected);
  watch.Received(uart, B("after"));
  // The 5 is the length of "after": the watch no longer holds anything back once the limit has let
  // the bytes go.
  EXPECT_EQ(uart.Got().size(), expected.size() + 5) << "bytes pass again";
}

INSTANTIATE_TEST_SUITE_P(Zmodem, HandOverLimit,
                         testing::Values(std::size_t{16}, ZmodemWatch::kHoldLimit),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           // Uses the same comparison as the test body, so the name of a case
                           // tells which of its two paths ran.
                           return info.param < ZmodemWatch::kHoldLimit ? "ChunkAfterTheLimit"
                                                                       : "ReaderOnAFullHold";
                         });

// Release may run before the reader has entered Received or while it waits there; the call has to
// return in both orders. No hand-over takes place, and the check is simply that join comes back.
TEST(ZmodemWatch, AStoppingLineLetsAWaitingReaderGo) {
  ZmodemWatch watch;
  CollectingSink line;
  watch.Received(line, B(kZrqinit));
  std::thread reader([&] { watch.Received(line, Bytes(ZmodemWatch::kHoldLimit, 'x')); });
  watch.Release();
  reader.join();
}

// Stopped for the call, a board's header goes to the program; what makes
// a new call (and nothing else) lets the next header start a download.
TEST(ZmodemWatch, StoppedForTheCallUntilTheNextCall) {
  using machine::modem::kCts, machine::modem::kDcd;
  // Each event gets the watched line, the sink on the line's side and the UART, and uses what it
  // needs. A connect is a rise of DCD: ModemConnects drops to kCts and then adds kDcd, while
  // CarrierStaysUp repeats the state already set before the stop and so shows no rise.
  struct Row {
    const char* name;
    std::function<void(machine::Line&, machine::LineSink& line_side, machine::LineSink& uart)>
        event;
    bool new_call;
  } rows[] = {
      {"CarrierBack",
       [](machine::Line&, machine::LineSink& sink, machine::LineSink&) { sink.CarrierBack(); },
       true},
      {"ModemConnects",
       [](machine::Line&, machine::LineSink& sink, machine::LineSink&) {
         sink.ModemLines(kCts);
         sink.ModemLines(kCts | kDcd);
       },
       true},
      {"LineOpenedAnew",
       [](machine::Line& line, machine::LineSink&, machine::LineSink& uart) { line.Start(uart); },
       true},
      {"CarrierStaysUp",
       [](machine::Line&, machine::LineSink& sink, machine::LineSink&) {
         sink.ModemLines(kCts | kDcd);
       },
       false},
      {"NothingHappens", [](machine::Line&, machine::LineSink&, machine::LineSink&) {}, false},
  };
  for (const Row& row : rows) {
    auto watch = std::make_shared<ZmodemWatch>(std::chrono::milliseconds(0));
    auto fed = std::make_unique<zq5_test::HandFedLine>();
    // The reference is taken before the pointer is moved into WatchLine. Moving a unique_ptr
    // leaves the object where it is, so raw goes on driving the line from the far side.
    zq5_test::HandFedLine& raw = *fed;
    const auto line = WatchLine(std::move(fed), watch);
    CollectingSink uart;
    line->Start(uart);
    // Carrier has to be up before StopForCall. Otherwise the kDcd in CarrierStaysUp would be a
    // rise and look like a new call.
    raw.sink_->ModemLines(kCts | kDcd);  // the call is up
    watch->StopForCall();
    raw.sink_->Received(B(kZrqinit));
    EXPECT_FALSE(watch->Detected()) << row.name;
    EXPECT_EQ(uart.Got(), B(kZrqinit)) << row.name << ": the header passes as text";
    row.event(*line, *raw.sink_, uart);
    EXPECT_EQ(watch->StoppedForCall(), !row.new_call) << row.name;
    // sink_ is read from raw again rather than kept in a variable, because the LineOpenedAnew
    // event has called Start in between. The same header that passed as text above is now the
    // probe: it is detected only in the rows with a new call.
    raw.sink_->Received(B(kZrqinit));
    EXPECT_EQ(watch->Detected(), row.new_call) << row.name;
  }
}

// Dots are refused only when "." or ".." is the whole name, so "..hidden" and "x.." pass. A slash
// anywhere is refused, as are control bytes, DEL (0x7f) among them.
TEST(DownloadNames, OnlyAPlainNameIsAFileOfTheDirectory) {
  for (const char* good : {"a.zip", "FILE.TXT", "name with spaces", "..hidden", "x.."})
    EXPECT_TRUE(PlainFileName(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "/etc/passwd", "sub/x", "a\x01b", "a\x7f"})
    EXPECT_FALSE(PlainFileName(bad)) << bad;
}

// Replacement is byte for byte, which keeps the rest readable: ESC and BEL each become '_' while
// "]0;PWNED" between them stays. An empty name and ".." have no refused byte to replace, so each
// becomes a single "_" as a whole.
TEST(DownloadNames, EveryRefusedByteOfABoardsNameIsReplaced) {
  struct Row {
    std::string given, safe;
  };
  const Row rows[] = {{"a.zip", "a.zip"},
                      {"\x1b]0;PWNED\x07", "_]0;PWNED_"},
                      {"\x1b[2J", "_[2J"},
                      {"cr\rname.txt", "cr_name.txt"},
                      {"lf\nname", "lf_name"},
                      {"del\x7f", "del_"},
                      {"sub/x", "sub_x"},
                      {"..", "_"},
                      {"", "_"}};
  for (const Row& row : rows) EXPECT_EQ(SafeFileName(row.given), row.safe) << row.given;
}

// rz leaves what the board named in the private directory; each file goes
// to the download directory under a safe name, never over one there.
TEST(ReceivingDirectory, MovesEachFileOutUnderASafeFreeName) {
  zq5_test::ScratchDir scratch("receiving");
  const std::string downloads = scratch.path().string();
  // Takes the name a.txt in the download directory beforehand, so that the board's file of that
  // name must go elsewhere. The temporary stream closes at the end of the statement, which puts
  // the bytes on disk before the move.
  std::ofstream(scratch.Path("a.txt")) << "the caller's own";
  ReceivingDirectory receiving;
  std::string why;
  ASSERT_TRUE(receiving.Make(downloads, why)) << why;
  EXPECT_EQ(std::filesystem::status(receiving.path()).permissions(),
            std::filesystem::perms::owner_all);
  for (const char* name : {"\x1b]0;PWNED\x07", "cr\rname.txt", "a.txt", "plain"})
    std::ofstream(receiving.path() + "/" + name) << "from the board";
  // MoveOut must leave why empty when all went well. The map below makes the comparison
  // independent of the order in which the directory was read.
  const std::vector<ReceivedFile> files = receiving.MoveOut(why);
  EXPECT_EQ(why, "");
  std::map<std::string, std::string> moved;
  for (const ReceivedFile& file : files) {
    moved[file.name] = file.given;
    // "from the board" is 14 bytes long.
    EXPECT_EQ(file.bytes, 14u) << file.name;
  }
  // The given name is filled in only where bytes had to be replaced. "a.txt.0" has none: its name
  // was fine and merely taken, so a number was added.
  const std::map<std::string, std::string> expected = {{"_]0;PWNED_", "\x1b]0;PWNED\x07"},
                                                       {"cr_name.txt", "cr\rname.txt"},
                                                       {"a.txt.0", ""},
                                                       {"plain", ""}};
  EXPECT_EQ(moved, expected);
  EXPECT_FALSE(std::filesystem::exists(receiving.path())) << "the private directory is gone";
  std::ifstream own(scratch.Path("a.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "the caller's own");
}

// A directory given by the user is used as it stands, whatever home is. With none given the fixed
// path goes under home, and a null home, as getenv returns for an unset variable, falls back to
// the working directory.
TEST(DownloadDirectory, GivenOrUnderHome) {
  EXPECT_EQ(DownloadDirectory("/srv/in", "/home/u"), "/srv/in");
  EXPECT_EQ(DownloadDirectory("", "/home/u"), "/home/u/Downloads/zq5term");
  EXPECT_EQ(DownloadDirectory("", nullptr), "./Downloads/zq5term");
}

// Several levels are missing at first, so the parents are made as well. A second call on the
// finished directory succeeds, which lets every download ask for it.
TEST(DownloadDirectory, IsMadeForTheUserAloneAndAFileIsRefused) {
  zq5_test::ScratchDir scratch("downloads");
  const std::string made = scratch.Path("a/b/zq5term");
  std::string why;
  ASSERT_TRUE(MakeDownloadDirectory(made, why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // The mask removes the file type bits of st_mode and leaves the permissions: owner only, nothing
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDownloadDirectory(made, why)) << "there already";
  const std::string file = scratch.Path("file");
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_FALSE(MakeDownloadDirectory(file, why));
  EXPECT_NE(why.find("not a directory"), std::string::npos) << why;
  const std::string dangling = scratch.Path("dangling");
  // The link exists but its target does not, so a check that follows links would see nothing
  // there. The message names both ends, so the user can tell which path to mend.
  std::filesystem::create_symlink(scratch.Path("gone"), dangling);
  EXPECT_FALSE(MakeDownloadDirectory(dangling, why)) << "a link that points nowhere";
  EXPECT_EQ(why, dangling + ": a symbolic link to " + scratch.Path("gone") + ", which is missing");
}

// The count and the bytes come from the arguments, not from result.files, which lists two names
// throughout. The rate is bytes over elapsed time: 23040 / 2.0 = 11520, and 100 / 2.0 = 50. A
// cancelled download shows no file count, and a note, if there is one, follows after "; ".
TEST(DownloadSummary, SaysWhatCameAndHowFast) {
  FileTransferResult result;
  result.started = true;
  result.exit_status = 0;
  result.files = {"a", "b"};
  result.elapsed = std::chrono::seconds(2);
  EXPECT_EQ(DownloadSummary(result, 2, 23040, {}),
            "Received 2 files, 23040 bytes in 2.0 s, 11520 B/s");
  EXPECT_EQ(DownloadSummary(result, 0, 0, {}), "Received no files, 0 bytes in 2.0 s, 0 B/s")
      << "what is on disk counts, not what rz named";
  result.cancelled = true;
  EXPECT_EQ(DownloadSummary(result, 1, 100, "b kept as far as it came"),
            "Download cancelled, 100 bytes in 2.0 s, 50 B/s; b kept as far as it came");
}

// A name is taken only from the "Receiving: " and "Sending: " messages; a progress line yields an
// empty string although it also has a colon. Of the 16 bytes of the cancel sequence, the first 8
// must all be CAN (0x18).
TEST(FileTransfer, NamesTheFilesOfItsMessagesAndCancelsWithEightCans) {
  EXPECT_EQ(FileNamedBy("Receiving: a.zip"), "a.zip");
  EXPECT_EQ(FileNamedBy("Sending: b"), "b");
  EXPECT_EQ(FileNamedBy("Bytes received: 1024/2048"), "");
  const std::vector<std::uint8_t> cancel = CancelSequence();
  ASSERT_EQ(cancel.size(), 16u);
  EXPECT_EQ(std::count(cancel.begin(), cancel.begin() + 8, 0x18), 8);
}

// rz reads its input in chunks, so a board's prompt right after the
// transfer may be read by it: the relay gives back what follows the end.
TEST(FileTransfer, ZmodemEndsAfterTheOverAndOutThatFollowsTheLastZfin) {
  const std::string zfin =
      "**\x18"
      "B0800000000022d\r\n";
  struct Case {
    std::string sent;
    std::size_t end;
  };
  // The end is the offset just past the "OO". zfin is 20 bytes, so the first row ends at 22 and
  // the board's text starts there. In the second, 2 bytes come before it and an x after it: 2 + 20
  // + 1 + 2 = 25, which is zfin.size() + 5. A lone "O" gives npos, since the other may be in the
  // next read.
  const Case cases[] = {
      {zfin + "OOBACK AT THE BOARD", zfin.size() + 2},
      {"OO" + zfin + "xOO", zfin.size() + 5},  // an "OO" before the ZFIN is data
      {zfin + "O", std::string::npos},         // the sender's last bytes still to come
      {"BACK AT THE BOARD OO", std::string::npos},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> sent(reinterpret_cast<const std::uint8_t*>(c.sent.data()),
                                             c.sent.size());
    EXPECT_EQ(ZmodemSessionEnd(sent), c.end) << c.sent;
  }
}

// After a cancel the board's text is drawn: only what is recognisably the
// protocol's, up to its last piece, is dropped.
TEST(FileTransfer, AfterACancelOnlyTheProtocolsBytesAreDropped) {
  const std::string can_run = std::string(10, '\x18') + std::string(10, '\b');
  // The four CRC bytes take five places here, as \x18X stands for one of them. Counting places
  // instead of bytes would leave the \x04 in front of the board's text.
  const std::string subpacket_end = "data\x18i\x01\x02\x18X\x04";  // ZCRCG, an escaped CRC byte
  const std::string hex_header =
      "**\x18"
      "B0800000000022d\r\x8a\x11";
  // The second and third bytes are the block number and its complement, 0x05 + 0xfa = 0xff. With
  // the 128 data bytes and two check bytes the block is 133 bytes long.
  const std::string block = "\x01\x05\xfa" + std::string(128, 'b') + "\x12\x34";
  struct Case {
    const char* name;
    std::string heard;
    std::string text;  // what is the board's
  };
  // The cut falls after the last protocol piece, and ordinary text before that piece goes with it.
  // In CanRunThenPrompt that is 20 bytes of leftover data and the 20 of the run, backspaces
  // included, so the prompt starts at 40. A single CAN is too little to count as protocol, so
  // "a\x18z" stays whole.
  const Case cases[] = {
      {"OnlyText", "\r\nCancelled.\r\nMenu> ", "\r\nCancelled.\r\nMenu> "},
      {"CanRunThenPrompt", "\x07rest of a subpacket" + can_run + "Menu> ", "Menu> "},
      {"SubpacketsThenPrompt", "tail" + subpacket_end + subpacket_end + "\r\nMenu> ", "\r\nMenu> "},
      {"HeaderAndOverAndOut", subpacket_end + hex_header + "OO" + "Bye\r\n", "Bye\r\n"},
      {"XmodemBlockThenPrompt", "\x04" + block + "Menu> ", "Menu> "},
      {"NothingAfterTheCans", "junk" + can_run, ""},
      {"AStarInTheTextStays", can_run + "** Menu **", "** Menu **"},
      {"OneCanIsText", "a\x18z", "a\x18z"},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> heard(reinterpret_cast<const std::uint8_t*>(c.heard.data()),
                                              c.heard.size());
    // The result is an offset into heard. When nothing is left it equals the size, for which
    // substr gives an empty string rather than throwing.
    EXPECT_EQ(c.heard.substr(linux_side::BoardTextAfterCancel(heard)), c.text) << c.name;
  }
}

// With no arguments both automatic start and keeping partial files are on, so the options tested
// first each turn one off. A value outside the known words, or an empty directory, must give an
// error text.
TEST(DownloadOptions, ParseAndRefuseWhatTheyDoNotKnow) {
  ParsedCommandLine parsed =
      ParseCommandLine({"--downloads=/srv/in", "--zmodem=off", "--partial=remove"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.options.downloads, "/srv/in");
  EXPECT_FALSE(parsed.options.zmodem_auto);
  EXPECT_FALSE(parsed.options.keep_partial);
  parsed = ParseCommandLine({});
  EXPECT_TRUE(parsed.options.zmodem_auto);
  EXPECT_TRUE(parsed.options.keep_partial);
  for (const char* bad : {"--zmodem=yes", "--partial=maybe", "--downloads="})
    EXPECT_NE(ParseCommandLine({bad}).error, "") << bad;
}

}  // namespace
}  // namespace linux_side

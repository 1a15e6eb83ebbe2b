// The start of a ZMODEM send found in the received bytes, the watch that
// holds them for rz, and the download's decisions on names and places.
#include "platform/linux/transfers/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/lines/zmodem_headers.h"
#include "platform/linux/lines/zmodem_watch.h"
#include "platform/linux/startup/options.h"
#include "platform/linux/transfers/file_transfer.h"
#include "tests/support/scratch_dir.h"

namespace linux_side {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

constexpr std::string_view kZrqinit =
    "**\x18"
    "B00000000000000\r\x8a\x11";

struct MatchCase {
  const char* name;
  std::vector<std::string> chunks;
  int found_in;         // the chunk that completes the header; -1 for none
  std::size_t offset;   // where the held bytes begin in that chunk
  std::string carried;  // the header's bytes from earlier chunks
};

class MatcherTable : public testing::TestWithParam<MatchCase> {};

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
  if (found_in < 0) return;
  EXPECT_EQ(start.offset, row.offset);
  EXPECT_EQ(std::string(start.carried.begin(), start.carried.end()), row.carried);
}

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
  bool Received(std::span<const std::uint8_t> bytes) override {
    std::lock_guard guard(lock);
    got.insert(got.end(), bytes.begin(), bytes.end());
    return true;
  }
  void Closed() override {}
  Bytes Got() {
    std::lock_guard guard(lock);
    return got;
  }
  std::mutex lock;
  Bytes got;
};

class CollectingBorrower : public machine::LineBorrower {
 public:
  std::size_t Received(std::span<const std::uint8_t> bytes) override {
    got.insert(got.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::vector<std::uint8_t> TakeUnread() override { return {}; }
  Bytes got;
};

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
  const Bytes big(ZmodemWatch::kHoldLimit, 'x');
  std::atomic<bool> passed{false};
  std::thread reader([&] {
    watch.Received(line, big);
    passed = true;
  });
  CollectingBorrower rz;
  watch.HandOver(rz);
  reader.join();
  EXPECT_TRUE(passed);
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

TEST_P(HandOverLimit, HeldBytesGoToTheProgramAtTheLimit) {
  constexpr std::chrono::milliseconds kLimit{300};
  const std::size_t later_bytes = GetParam();
  ZmodemWatch watch(kLimit);
  CollectingSink uart;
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
  EXPECT_EQ(uart.Got().size(), expected.size() + 5) << "bytes pass again";
}

INSTANTIATE_TEST_SUITE_P(Zmodem, HandOverLimit,
                         testing::Values(std::size_t{16}, ZmodemWatch::kHoldLimit),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return info.param < ZmodemWatch::kHoldLimit ? "ChunkAfterTheLimit"
                                                                       : "ReaderOnAFullHold";
                         });

TEST(ZmodemWatch, AStoppingLineLetsAWaitingReaderGo) {
  ZmodemWatch watch;
  CollectingSink line;
  watch.Received(line, B(kZrqinit));
  std::thread reader([&] { watch.Received(line, Bytes(ZmodemWatch::kHoldLimit, 'x')); });
  watch.Release();
  reader.join();
}

TEST(DownloadNames, OnlyAPlainNameIsAFileOfTheDirectory) {
  for (const char* good : {"a.zip", "FILE.TXT", "name with spaces", "..hidden", "x.."})
    EXPECT_TRUE(PlainFileName(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "/etc/passwd", "sub/x", "a\x01b", "a\x7f"})
    EXPECT_FALSE(PlainFileName(bad)) << bad;
}

TEST(DownloadDirectory, GivenOrUnderHome) {
  EXPECT_EQ(DownloadDirectory("/srv/in", "/home/u"), "/srv/in");
  EXPECT_EQ(DownloadDirectory("", "/home/u"), "/home/u/Downloads/zq5term");
  EXPECT_EQ(DownloadDirectory("", nullptr), "./Downloads/zq5term");
}

TEST(DownloadDirectory, IsMadeForTheUserAloneAndAFileIsRefused) {
  zq5_test::ScratchDir scratch("downloads");
  const std::string made = scratch.Path("a/b/zq5term");
  std::string why;
  ASSERT_TRUE(MakeDownloadDirectory(made, why)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeDownloadDirectory(made, why)) << "there already";
  const std::string file = scratch.Path("file");
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_FALSE(MakeDownloadDirectory(file, why));
  EXPECT_NE(why.find("not a directory"), std::string::npos) << why;
}

TEST(DownloadSummary, SaysWhatCameAndHowFast) {
  FileTransferResult result;
  result.started = true;
  result.exit_status = 0;
  result.files = {"a", "b"};
  result.elapsed = std::chrono::seconds(2);
  EXPECT_EQ(DownloadSummary(result, 23040, {}),
            "Received 2 files, 23040 bytes in 2.0 s, 11520 B/s");
  result.cancelled = true;
  EXPECT_EQ(DownloadSummary(result, 100, "b kept as far as it came"),
            "Download cancelled, 100 bytes in 2.0 s, 50 B/s; b kept as far as it came");
}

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

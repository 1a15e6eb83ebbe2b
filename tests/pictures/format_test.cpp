// The shared format code: name packing, CRC, the encoder's choices, and
// building a library, checked against bytes worked out by hand.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lbr/lbr_format.h"
#include "pictures/pictures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string AsText(const lbr::PackedName& name) { return std::string(name.begin(), name.end()); }

struct PackCase {
  const char* label;
  std::string name;
  std::string packed;
};
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.label; }

class PackMemberNameTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackMemberNameTest, PacksToElevenBytes) {
  EXPECT_EQ(AsText(PackMemberName(GetParam().name)), GetParam().packed);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PackMemberNameTest,
    ::testing::Values(PackCase{"OneLetter", "c", "C          "},
                      PackCase{"NameAndExtension", "picture1.scr", "PICTURE1SCR"},
                      PackCase{"LongExtensionCutAtTwelve", "picture1.screen", "PICTURE1SCR"},
                      PackCase{"TwelveLettersNoDot", "verylongname", "VERYLONG   "},
                      PackCase{"LeadingDot", ".x", "        X  "},
                      PackCase{"SecondDotIsCopied", "a.b.c", "A       B.C"},
                      PackCase{"OnlyAsciiLettersUpperCased", "\x84z9_", "\x84Z9_       "},
                      PackCase{"Empty", "", "           "}),
    [](const auto& info) { return std::string(info.param.label); });

struct ValidNameCase {
  const char* label;
  std::string name;
  bool valid;
};
void PrintTo(const ValidNameCase& c, std::ostream* os) { *os << c.label; }

class ValidNameTest : public ::testing::TestWithParam<ValidNameCase> {};

TEST_P(ValidNameTest, AcceptsOnlyEightPlusThree) {
  EXPECT_EQ(lbr::IsValidMemberName(GetParam().name), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Names, ValidNameTest,
                         ::testing::Values(ValidNameCase{"OneLetter", "A", true},
                                           ValidNameCase{"EightAndThree", "PICTURE1.SCR", true},
                                           ValidNameCase{"LowerCase", "menu.ans", true},
                                           ValidNameCase{"Empty", "", false},
                                           ValidNameCase{"NineLetters", "ABCDEFGHI", false},
                                           ValidNameCase{"FourLetterExtension", "A.SCRN", false},
                                           ValidNameCase{"EmptyExtension", "A.", false},
                                           ValidNameCase{"NoName", ".X", false},
                                           ValidNameCase{"TwoDots", "A.B.C", false},
                                           ValidNameCase{"Blank", "A B", false},
                                           ValidNameCase{"ControlCharacter", "A\x01", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Crc16, MatchesTheXmodemCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(lbr::Crc16(Bytes(check.begin(), check.end())), 0x31C3);
  EXPECT_EQ(lbr::Crc16(Bytes{}), 0);
}

// Seven A and one B, all light grey on black, at the top left.
lbr::CellPicture WorkedExample() {
  lbr::CellPicture picture{1, 1, 1, 8, {}};
  for (int i = 0; i < 7; ++i) picture.cells.insert(picture.cells.end(), {0x41, 0x07});
  picture.cells.insert(picture.cells.end(), {0x42, 0x07});
  return picture;
}

const Bytes kWorkedExampleBlock = {0x17, 0x00, 0x01, 0x01, 0x01, 0x08, 0x07, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xBE, 0x07,
                                   0x00, 0xBD, 0x00, 0x00, 0xF8, 0x08, 0x00};

TEST(EncodeWindow, GivesTheWorkedExampleByteForByte) {
  EXPECT_EQ(lbr::EncodeWindow(WorkedExample()), kWorkedExampleBlock);
}

TEST(BuildLibrary, StoresTheWorkedExampleInOneSectorWithPad105) {
  const std::vector<lbr::Member> members = {{lbr::PackName("A"), kWorkedExampleBlock}};
  const Bytes file = lbr::BuildLibrary(members);
  ASSERT_EQ(file.size(), 2 * lbr::kSectorBytes);
  const auto entries = lbr::ReadDirectory(file);
  ASSERT_TRUE(entries);
  const lbr::EntryInfo& a = entries->at(0);
  EXPECT_EQ(a.status, lbr::status::kActive);
  EXPECT_EQ(a.index, 1);
  EXPECT_EQ(a.length, 1);
  EXPECT_EQ(a.pad, 105);
  EXPECT_EQ(a.size(), kWorkedExampleBlock.size());
  // The CRC covers the whole sector, padding included.
  EXPECT_EQ(a.crc, lbr::Crc16(std::span(file).subspan(lbr::kSectorBytes, lbr::kSectorBytes)));
  // Entries 2 and 3 are unused.
  EXPECT_EQ(entries->at(1).status, lbr::status::kUnused);
  EXPECT_EQ(entries->size(), 3u);
}

TEST(BuildLibrary, SizesTheDirectoryToTheMembers) {
  EXPECT_EQ(lbr::DirectorySectorsFor(0), 1);
  EXPECT_EQ(lbr::DirectorySectorsFor(3), 1);
  EXPECT_EQ(lbr::DirectorySectorsFor(4), 2);
  EXPECT_EQ(lbr::DirectorySectorsFor(26), 7);
}

struct RunCase {
  const char* label;
  std::size_t repeats;  // equal values, then one different value
  std::size_t records;  // run records the character stream should hold
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class EncoderRunTest : public ::testing::TestWithParam<RunCase> {};

// The character stream's size tells records from literals: a record is 5
// bytes where a literal is 1.
TEST_P(EncoderRunTest, RecordsOnlyFromSixEqualValues) {
  const RunCase& c = GetParam();
  lbr::CellPicture picture{1, 1, 1, static_cast<std::uint8_t>(c.repeats + 1), {}};
  for (std::size_t i = 0; i < c.repeats; ++i) picture.cells.insert(picture.cells.end(), {'x', 1});
  picture.cells.insert(picture.cells.end(), {'y', 2});
  const Bytes block = lbr::EncodeWindow(picture);
  const auto header = lbr::ReadHeader(block);
  ASSERT_TRUE(header);
  const std::size_t char_stream = header->attribute_start - 1u;
  const std::size_t literals = c.records ? 1 : c.repeats + 1;
  EXPECT_EQ(char_stream, c.records * lbr::run_record::kBytes + literals);
  EXPECT_EQ(lbr::DecodeWindow(block)->cells, picture.cells);
}

INSTANTIATE_TEST_SUITE_P(Runs, EncoderRunTest,
                         ::testing::Values(RunCase{"FiveStayLiteral", 5, 0},
                                           RunCase{"SixBecomeARecord", 6, 1},
                                           RunCase{"SeventyNineBecomeARecord", 79, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(EncodeWindow, RoundTripsMixedArt) {
  std::mt19937 random(1990);
  for (int trial = 0; trial < 20; ++trial) {
    lbr::CellPicture picture{3, 5, 12, 40, {}};
    std::uint8_t value = 0, attribute = 0;
    for (int i = 0; i < 12 * 40; ++i) {
      if (random() % 4 == 0) value = static_cast<std::uint8_t>(random());
      if (random() % 9 == 0) attribute = static_cast<std::uint8_t>(random());
      picture.cells.insert(picture.cells.end(), {value, attribute});
    }
    const Bytes block = lbr::EncodeWindow(picture);
    ASSERT_EQ(lbr::ReadWord(block.data()), block.size());
    const auto decoded = lbr::DecodeWindow(block);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->cells, picture.cells);
    EXPECT_EQ(decoded->row, 3);
    EXPECT_EQ(decoded->column, 5);
  }
}

TEST(DecodeWindow, RefusesABlockCutShort) {
  Bytes block = kWorkedExampleBlock;
  block.pop_back();
  EXPECT_FALSE(lbr::DecodeWindow(block));  // the size word says 23
  lbr::WriteWord(block.data(), static_cast<std::uint16_t>(block.size()));
  EXPECT_FALSE(lbr::DecodeWindow(block));  // the attribute run record is cut
}

TEST(ReadDirectory, RefusesWhatIsNoLibrary) {
  Bytes file(lbr::kSectorBytes, 0);
  std::fill(file.begin() + 1, file.begin() + 12, ' ');
  EXPECT_FALSE(lbr::ReadDirectory(file));  // a directory of 0 sectors
  file[lbr::entry::kLength] = 2;
  EXPECT_FALSE(lbr::ReadDirectory(file));  // shorter than its directory
  file[lbr::entry::kLength] = 1;
  EXPECT_TRUE(lbr::ReadDirectory(file));
  file[lbr::entry::kStatus] = lbr::status::kUnused;
  EXPECT_FALSE(lbr::ReadDirectory(file));
}

}  // namespace

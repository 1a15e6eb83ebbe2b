// What a received file becomes: the padding cut, the library check and the
// name.
#include "transfer/received_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lbr/lbr_format.h"
#include "transfer/xmodem.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSector = lbr::kSectorBytes;
constexpr std::uint8_t kPad = xmodem::kPadByte;

// A library of members of the given sizes, as the library tool writes it.
Bytes Library(std::initializer_list<std::size_t> sizes) {
  std::vector<lbr::Member> members;
  char name = 'A';
  for (std::size_t size : sizes) {
    // Members are called A, B and so on in the order of sizes, so no two share a name.
    lbr::Member member{lbr::PackName(std::string(1, name++)), Bytes(size, 'x')};
    members.push_back(member);
  }
  return lbr::BuildLibrary(members);
}

// The size to must not be below the current one, or resize would cut data instead of padding it.
Bytes Padded(Bytes bytes, std::size_t to) {
  bytes.resize(to, kPad);
  return bytes;
}

struct KeptCase {
  std::string name;
  Bytes received;
  // Size of the final block on the wire; in a plain file only this stretch is searched for
  // padding.
  std::size_t last_block;
  std::size_t kept;
};

class KeptLengthTable : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptLengthTable, KeepsWhatIsNotPadding) {
  EXPECT_EQ(transfer::KeptLength(GetParam().received, GetParam().last_block), GetParam().kept);
}

const Bytes kLibrary = Library({300, 5});  // 1 + 3 + 1 sectors
const std::size_t kLibraryBytes = 5 * kSector;

Bytes Join(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Bytes WithByteAt(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// A library whose member lies past what arrived.
Bytes Truncated(Bytes library, std::size_t size) {
  library.resize(size);
  return library;
}

// A library is cut to the end its directory gives, 5 sectors here, whatever follows: padding, a
// stray 'z' in sector 7 or a sector of garbage. If its members reach past what arrived, nothing is
// cut. A plain file loses whole padding sectors from the last block only, and that block keeps at
// least one: 129 bytes of 'a' in a 1024-byte block keep 2 sectors, and 2048 bytes of nothing but
// padding keep 1024 + 128 = 1152.
INSTANTIATE_TEST_SUITE_P(
    Files, KeptLengthTable,
    testing::Values(
        KeptCase{"LibraryInShortBlocks", kLibrary, kSector, kLibraryBytes},
        KeptCase{"LibraryCutBackFromALongBlock", Padded(kLibrary, 8 * kSector), 1024,
                 kLibraryBytes},
        KeptCase{"LibraryWithDataBeyondIsCutToTheLibrary",
                 WithByteAt(Padded(kLibrary, 8 * kSector), 7 * kSector, 'z'), 1024, kLibraryBytes},
        KeptCase{"LibraryWithASectorOfGarbageBeyond", Join(kLibrary, Bytes(kSector, 'g')), kSector,
                 kLibraryBytes},
        KeptCase{"LibraryShorterThanItsMembersKeepsAll", Truncated(kLibrary, 4 * kSector), kSector,
                 4 * kSector},
        KeptCase{"PlainShortBlockKeepsItsSector", Padded({'a'}, kSector), kSector, kSector},
        KeptCase{"PlainLongBlockKeepsOneSector", Padded({'a'}, 1024), 1024, kSector},
        KeptCase{"PlainLongBlockKeepsSectorsWithData", Padded(Bytes(129, 'a'), 1024), 1024,
                 2 * kSector},
        KeptCase{"PlainAllPaddingBlockKeepsItsFirstSector", Bytes(1024, kPad), 1024, kSector},
        KeptCase{"PlainPaddingOnlyInTheLastBlockIsCut", Padded(Bytes(1024, kPad), 2048), 1024,
                 1024 + kSector},
        KeptCase{"Empty", {}, 0, 0}),
    [](const testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

struct LibraryCase {
  std::string name;
  Bytes file;
  bool library;
};

class LibraryCheck : public testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryCheck, TellsALibrary) {
  EXPECT_EQ(transfer::IsPictureLibrary(GetParam().file), GetParam().library);
}

// Each false case that starts from kLibrary breaks one thing in entry zero, which describes the
// directory itself: its status, its blank name or its length in sectors, low byte first. A length
// of 6 is more than the 5 sectors of the file. For the upper limit the bytes 0 and 2 make 2 * 256
// = 512 sectors, and the file is padded to 512 so that it is not refused for being too short.
INSTANTIATE_TEST_SUITE_P(
    Files, LibraryCheck,
    testing::Values(
        LibraryCase{"Library", kLibrary, true}, LibraryCase{"DirectoryOnly", Library({}), true},
        LibraryCase{"Empty", {}, false}, LibraryCase{"Text", Padded({'h', 'i'}, kSector), false},
        LibraryCase{"DeletedEntryZero", WithByteAt(kLibrary, 0, lbr::status::kDeleted), false},
        LibraryCase{"NamedEntryZero", WithByteAt(kLibrary, 1, 'A'), false},
        LibraryCase{"NoDirectorySectors", WithByteAt(kLibrary, lbr::entry::kLength, 0), false},
        LibraryCase{"DirectoryLongerThanTheFile", WithByteAt(kLibrary, lbr::entry::kLength, 6),
                    false},
        LibraryCase{"DirectoryOfMoreThan511Sectors",
                    WithByteAt(WithByteAt(Padded(kLibrary, 512 * kSector), lbr::entry::kLength, 0),
                               lbr::entry::kLength + 1, 2),
                    false}),
    [](const testing::TestParamInfo<LibraryCase>& info) { return info.param.name; });

// Names with a separator or a drive are refused in DOS form as well as in Unix form, and so are
// the two directory names.
TEST(FileName, OnlyANameInTheCurrentDirectory) {
  for (const char* good : {"ZQ5TERM.GFX", "zq5term.gfx", "a", ".hidden"})
    EXPECT_TRUE(transfer::IsPlainFileName(good)) << good;
  for (const char* bad : {"", ".", "..", "dir/ZQ5TERM.GFX", "/tmp/x", "..\\X.GFX", "C:X.GFX"})
    EXPECT_FALSE(transfer::IsPlainFileName(bad)) << bad;
}

// Runs each test in a directory of its own, as the current directory.
class InDirectory : public testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp fills in the X's in place.
    char name[] = "/tmp/zq5-received-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before removing it, so that the process is not left in one that no
    // longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  static void Write(const std::string& name, const Bytes& bytes) {
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path dir_, old_;
};

// With no match the name comes back as given, a match in another case gives the name on disk, and
// an exact match wins over it. The last step needs a file system that tells case apart, or both
// writes would open the same file.
TEST_F(InDirectory, FindsTheFileInAnyCase) {
  EXPECT_EQ(transfer::ResolveInCurrentDirectory("ZQ5TERM.GFX"), "ZQ5TERM.GFX");
  Write("zq5term.gfx", {});
  EXPECT_EQ(transfer::ResolveInCurrentDirectory("ZQ5TERM.GFX"), "zq5term.gfx");
  Write("ZQ5TERM.GFX", {});
  EXPECT_EQ(transfer::ResolveInCurrentDirectory("ZQ5TERM.GFX"), "ZQ5TERM.GFX");
}

}  // namespace

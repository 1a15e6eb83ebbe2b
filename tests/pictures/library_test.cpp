// The library directory rules: small library files built by hand, opened,
// searched and read through DOS and the DOS heap.
#include <functional>

#include "tests/pictures/picture_fixture.h"

namespace picture_test {
namespace {

constexpr const char* kLibrary = "TEST.GFX";
constexpr int kNone = -1;  // no window expected

struct Scenario {
  Bytes file;
  bool exists = true;
  bool read_only = false;
  std::uint32_t heap_bytes = dos::kDefaultHeapBytes;
  std::string member = "A";
};

struct DirectoryCase {
  const char* label;
  std::function<Scenario()> build;
  std::int16_t open_status;
  std::int16_t read_status;  // LibraryStatus after ReadPackedWindow
  int marker;                // the marker byte of the member read, or kNone
  std::size_t size = 0;      // its size, when one is read
};
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.label; }

// One sector of directory holding a member of one sector at sector 1.
Scenario OneMember(std::string name11, std::uint16_t first_word = 16, std::uint8_t pad = 112) {
  LibraryImage image(1);
  image.SetEntry(1, lbr::status::kActive, name11, 1, 1, pad).PutMember(1, 128 - pad, first_word, 1);
  return {image.bytes()};
}

const DirectoryCase kDirectoryCases[] = {
    {"OneSectorHoldsThreeMembers",
     [] {
       LibraryImage image(1);
       image.SetEntry(1, 0, "A          ", 1, 1, 112).PutMember(1, 16, 16, 1);
       image.SetEntry(2, 0, "B          ", 2, 1, 112).PutMember(2, 16, 16, 2);
       image.SetEntry(3, 0, "C          ", 3, 1, 112).PutMember(3, 16, 16, 3);
       return Scenario{image.bytes(), true, false, dos::kDefaultHeapBytes, "c"};
     },
     0, 0, 3, 16},
    {"LowerCaseEntryIsNeverFound", [] { return OneMember("a          "); }, 0, 0, kNone},
    {"DuplicateNamesLowerEntryWins",
     [] {
       LibraryImage image(1);
       image.SetEntry(1, 0, "A          ", 1, 1, 112).PutMember(1, 16, 16, 1);
       image.SetEntry(2, 0, "A          ", 2, 1, 112).PutMember(2, 16, 16, 2);
       return Scenario{image.bytes()};
     },
     0, 0, 1, 16},
    {"DeletedEntryBeforeActiveOne",
     [] {
       LibraryImage image(1);
       image.SetEntry(1, lbr::status::kDeleted, "A          ", 1, 1, 112).PutMember(1, 16, 16, 1);
       image.SetEntry(2, 0, "A          ", 2, 1, 112).PutMember(2, 16, 16, 2);
       return Scenario{image.bytes()};
     },
     0, 0, 2, 16},
    {"ThreeSectorsPad100Is284Bytes",
     [] {
       LibraryImage image(1);
       image.SetEntry(1, 0, "A          ", 1, 3, 100).PutMember(1, 284, 284, 7);
       return Scenario{image.bytes()};
     },
     0, 0, 7, 284},
    {"FirstWordNotTheSize", [] { return OneMember("A          ", 17); }, 0, -6, kNone},
    {"MemberTooSmallForItsSizeWord", [] { return OneMember("A          ", 1, 127); }, 0, -6, kNone},
    {"MemberPastTheEndOfTheFile",
     [] {
       LibraryImage image(1);
       image.SetEntry(1, 0, "A          ", 1, 2, 0).PutMember(1, 16, 256, 1);
       return Scenario{image.bytes()};
     },
     0, 100, kNone},
    {"ReadOnlyFile",
     [] {
       Scenario s = OneMember("A          ");
       s.read_only = true;
       return s;
     },
     5, 5, kNone},
    {"MissingFile",
     [] {
       return Scenario{{}, false};
     },
     2, 2, kNone},
    {"EmptyFile", [] { return Scenario{}; }, 100, 100, kNone},
    {"FirstByteFF",
     [] {
       Scenario s = OneMember("A          ");
       s.file[0] = 0xFF;
       return s;
     },
     -3, -3, kNone},
    {"FirstEntryNotBlank",
     [] {
       Scenario s = OneMember("A          ");
       s.file[lbr::entry::kName] = 'X';
       return s;
     },
     -3, -3, kNone},
    {"DirectoryOfZeroSectors",
     [] {
       Scenario s = OneMember("A          ");
       lbr::WriteWord(&s.file[lbr::entry::kLength], 0);
       return s;
     },
     -3, -3, kNone},
    {"DirectoryOf512Sectors",
     [] {
       Scenario s = OneMember("A          ");
       lbr::WriteWord(&s.file[lbr::entry::kLength], 512);
       s.file.resize(512 * lbr::kSectorBytes);
       return s;
     },
     -3, -3, kNone},
    {"FileShorterThanItsDirectory",
     [] {
       Scenario s = OneMember("A          ");
       lbr::WriteWord(&s.file[lbr::entry::kLength], 3);
       return s;
     },
     100, 100, kNone},
    {"NoHeapForTheDirectory",
     [] {
       LibraryImage image(4);
       image.SetEntry(1, 0, "A          ", 4, 1, 112).PutMember(4, 16, 16, 1);
       Scenario s{image.bytes()};
       s.heap_bytes = 256;
       return s;
     },
     -1, -1, kNone},
    {"NoHeapForTheMember",
     [] {
       LibraryImage image(1);
       image.SetEntry(1, 0, "A          ", 1, 3, 0).PutMember(1, 384, 384, 1);
       Scenario s{image.bytes()};
       s.heap_bytes = 256;
       return s;
     },
     0, -1, kNone},
    {"Entry255IsTheLastReadable",
     [] {
       // 64 sectors hold entries 0 to 255; only the last of them names A.
       LibraryImage image(64);
       image.SetEntry(255, 0, "A          ", 64, 1, 112).PutMember(64, 16, 16, 9);
       return Scenario{image.bytes()};
     },
     0, 0, 9, 16},
    {"EntryPast255CannotBeRead",
     [] {
       // 65 sectors hold entries up to 259; only entry 256 names A.
       LibraryImage image(65);
       image.SetEntry(256, 0, "A          ", 65, 1, 112).PutMember(65, 16, 16, 1);
       return Scenario{image.bytes()};
     },
     0, 0, kNone},
};

class DirectoryRules : public PictureFixture,
                       public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryRules, OpenReadFreeClose) {
  const DirectoryCase& c = GetParam();
  const Scenario s = c.build();
  Restart({}, s.heap_bytes);
  if (s.exists) WriteFile(kLibrary, s.file, s.read_only);
  const std::uint32_t free_before = dos::MemAvail();

  PictureLibrary library = OpenPictureLibrary(kLibrary);
  EXPECT_EQ(LibraryStatus, c.open_status);
  EXPECT_EQ(library.Directory != nullptr, c.open_status == 0);
  PackedWindow window = ReadPackedWindow(library, s.member);
  EXPECT_EQ(LibraryStatus, c.read_status);
  ASSERT_EQ(window != nullptr, c.marker != kNone);
  if (window != nullptr) {
    EXPECT_EQ(window[2], c.marker);
    EXPECT_EQ(lbr::ReadWord(window), c.size);
  }
  FreePackedWindow(window);
  EXPECT_EQ(window, nullptr);
  ClosePictureLibrary(library);
  EXPECT_EQ(LibraryStatus, c.open_status == 0 ? 0 : library_status::kFileNotOpen);
  EXPECT_EQ(library.Directory, nullptr);
  EXPECT_EQ(dos::MemAvail(), free_before) << "a heap block was not released";
}

INSTANTIATE_TEST_SUITE_P(Libraries, DirectoryRules, ::testing::ValuesIn(kDirectoryCases),
                         [](const auto& info) { return std::string(info.param.label); });

class Library : public PictureFixture {};

TEST_F(Library, NothingIsAllocatedWhenTheHeapIsShort) {
  LibraryImage image(1);
  image.SetEntry(1, 0, "A          ", 1, 3, 0).PutMember(1, 384, 384, 1);
  Restart({}, 256);
  WriteFile(kLibrary, image.bytes());
  PictureLibrary library = OpenPictureLibrary(kLibrary);
  ASSERT_EQ(LibraryStatus, 0);
  const std::uint32_t free_with_directory = dos::MemAvail();
  EXPECT_EQ(ReadPackedWindow(library, "A"), nullptr);
  EXPECT_EQ(LibraryStatus, library_status::kNotEnoughMemory);
  EXPECT_EQ(dos::MemAvail(), free_with_directory);
  ClosePictureLibrary(library);
}

TEST_F(Library, WindowOutlivesItsLibraryAndClosingTwiceSays103) {
  WriteFile(kLibrary, OneMember("A          ").file);
  PictureLibrary library = OpenPictureLibrary(kLibrary);
  PackedWindow window = ReadPackedWindow(library, "a");
  ASSERT_NE(window, nullptr);
  ClosePictureLibrary(library);
  EXPECT_EQ(LibraryStatus, 0);
  EXPECT_EQ(lbr::ReadWord(window), 16);
  FreePackedWindow(window);
  FreePackedWindow(window);  // none: nothing happens
  ClosePictureLibrary(library);
  EXPECT_EQ(LibraryStatus, library_status::kFileNotOpen);
}

TEST_F(Library, MissingMemberKeepsTheStatusOfTheLastOperation) {
  WriteFile(kLibrary, OneMember("A          ", 17).file);
  PictureLibrary library = OpenPictureLibrary(kLibrary);
  EXPECT_EQ(ReadPackedWindow(library, "A"), nullptr);
  EXPECT_EQ(LibraryStatus, library_status::kDamagedMember);
  EXPECT_EQ(ReadPackedWindow(library, "B"), nullptr);
  EXPECT_EQ(LibraryStatus, library_status::kDamagedMember);
  ClosePictureLibrary(library);
}

TEST(FindMember, StaysInsideTheImageItIsGiven) {
  // Entry 0 claims 2 sectors (8 entries) but only 3 entries were read; the
  // wanted name lies just past them.
  LibraryImage image(2);
  image.SetEntry(3, 0, "Z          ", 2, 1, 0);
  const std::span<const std::uint8_t> three_entries(image.bytes().data(), 3 * lbr::kEntryBytes);
  EXPECT_EQ(FindMember(three_entries, "Z"), 0);
  EXPECT_EQ(FindMember(image.bytes(), "Z"), 3);
  EXPECT_EQ(FindMember({}, "Z"), 0);
}

}  // namespace
}  // namespace picture_test

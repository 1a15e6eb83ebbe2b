// zq5-gfx against the terminal: what the tool packs, unpacks and draws the
// same; bad input never leaves a library behind; the stock library.
#include <png.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "tests/pictures/picture_fixture.h"
#include "tools/gfx_tool.h"

namespace picture_test {
namespace {

constexpr const char* kLibrary = "ZQ5TERM.GFX";

Bytes ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Cells of mixed art: runs and short stretches of both bytes.
Bytes MakeCells(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  Bytes cells;
  std::uint8_t character = ' ', attribute = 0x07;
  for (int i = 0; i < width * height; ++i) {
    if (random() % 3 == 0) character = static_cast<std::uint8_t>(random());
    if (random() % 7 == 0) attribute = static_cast<std::uint8_t>(random());
    cells.insert(cells.end(), {character, attribute});
  }
  return cells;
}

struct ToolResult {
  int code;
  std::string out, err;
};

ToolResult RunTool(const std::vector<std::string>& args, bool out_is_terminal = false) {
  std::ostringstream out, err;
  const int code = gfx::Run(args, out, err, out_is_terminal);
  return {code, out.str(), err.str()};
}

std::set<std::string> FilesHere() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("."))
    names.insert(entry.path().filename().string());
  return names;
}

Bytes EmptyLibrary() { return lbr::BuildLibrary(std::vector<lbr::Member>{}); }

Bytes OneMemberLibrary() {
  const lbr::CellPicture picture{1, 1, 1, 1, {'x', 0x07}};
  const std::vector<lbr::Member> members{{lbr::PackName("A"), lbr::EncodeWindow(picture)}};
  return lbr::BuildLibrary(members);
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

class Tool : public PictureFixture {};

TEST_F(Tool, PackThenUnpackGivesTheSameCells) {
  const Bytes cells = MakeCells(30, 7, 4);
  WriteFile("art.cells", cells);
  ASSERT_EQ(RunTool({"pack", kLibrary, "A=art.cells:5,7,30", "B.ANS=art.cells:1,51,30"}).code, 0);
  ASSERT_EQ(RunTool({"unpack", kLibrary, "a", "a.out"}).code, 0);
  ASSERT_EQ(RunTool({"unpack", kLibrary, "b.ans", "b.out"}).code, 0);
  EXPECT_EQ(ReadFile("a.out"), cells);
  EXPECT_EQ(ReadFile("b.out"), cells);
}

TEST_F(Tool, PackedPictureDrawsTheSameVideoMemory) {
  constexpr int kWidth = 30, kHeight = 7, kRow = 5, kColumn = 7;
  const Bytes cells = MakeCells(kWidth, kHeight, 9);
  WriteFile("art.cells", cells);
  ASSERT_EQ(RunTool({"pack", kLibrary, "Q=art.cells:5,7,30"}).code, 0);

  FillVideo();
  PictureLibrary library = OpenPictureLibrary(kLibrary);
  ASSERT_EQ(LibraryStatus, 0);
  PackedWindow window = ReadPackedWindow(library, "Q");
  ASSERT_NE(window, nullptr);
  DrawPackedWindow(window);
  FreePackedWindow(window);
  ClosePictureLibrary(library);

  const std::span<std::uint8_t> video = Video();
  for (int r = 0; r < kHeight; ++r) {
    const std::size_t screen = ((kRow - 1 + r) * kColumns + (kColumn - 1)) * kCellBytes;
    const Bytes row(video.begin() + screen, video.begin() + screen + kWidth * kCellBytes);
    const Bytes expected(cells.begin() + r * kWidth * kCellBytes,
                         cells.begin() + (r + 1) * kWidth * kCellBytes);
    EXPECT_EQ(row, expected) << "row " << r;
    EXPECT_EQ(video[screen - kCellBytes], kUntouched);
    EXPECT_EQ(video[screen + kWidth * kCellBytes], kUntouched);
  }
}

TEST_F(Tool, ListShowsEachMember) {
  WriteFile("art.cells", MakeCells(10, 2, 1));
  ASSERT_EQ(RunTool({"pack", kLibrary, "A=art.cells:3,4,10"}).code, 0);
  const ToolResult list = RunTool({"list", kLibrary});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("A             active"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("     3    4       2     10  ok"), std::string::npos) << list.out;
  const ToolResult show = RunTool({"show", kLibrary, "A"}, true);
  EXPECT_EQ(show.code, 0);
  EXPECT_NE(show.out.find("\x1b[0;38;5;"), std::string::npos);
  // Into a pipe or a file: the characters alone, a line each row.
  const ToolResult piped = RunTool({"show", kLibrary, "A"});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
  EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 3) << piped.out;
}

TEST_F(Tool, HelpAndVersionExitZero) {
  const ToolResult help = RunTool({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--version"), std::string::npos);
  const ToolResult version = RunTool({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("zq5-gfx ") + ZQ5_VERSION + "\n");
}

TEST_F(Tool, DateOptionGivesTheDosStampOfThatDay) {
  WriteFile("art.cells", MakeCells(10, 2, 1));
  ASSERT_EQ(RunTool({"pack", "--date", "1990-10-04", kLibrary, "A=art.cells:1,1,10"}).code, 0);
  dos::FileHandle handle = 0;
  ASSERT_EQ(dos::OpenFile(kLibrary, dos::open_mode::kReadWrite, handle), 0);
  std::uint16_t date = 0, time = 0;
  ASSERT_EQ(dos::GetFileStamp(handle, date, time), 0);
  dos::CloseFile(handle);
  EXPECT_EQ(date, (1990 - 1980) << 9 | 10 << 5 | 4);
}

// A file of the most bytes an LBR can hold is read; one byte more is
// refused without reading on. Both are sparse, so they cost no disk.
TEST_F(Tool, ListReadsNoMoreThanALibraryCanHold) {
  WriteFile(kLibrary, OneMemberLibrary());
  std::filesystem::resize_file(kLibrary, lbr::kMaxLibraryBytes);
  const ToolResult whole = RunTool({"list", kLibrary});
  EXPECT_EQ(whole.code, 0) << whole.err;
  EXPECT_NE(whole.out.find("A             active"), std::string::npos) << whole.out;

  std::filesystem::resize_file(kLibrary, lbr::kMaxLibraryBytes + 1);
  const ToolResult longer = RunTool({"list", kLibrary});
  EXPECT_EQ(longer.code, 1);
  EXPECT_NE(longer.err.find("larger than 8388480 bytes"), std::string::npos) << longer.err;
}

// As cp does: a library the user may not write stays as it is (for root
// too, as DOS refuses a file with no write bit), and one that may be
// written keeps its permission bits.
TEST_F(Tool, PackRefusesAReadOnlyLibraryAndKeepsTheModeOfAWritableOne) {
  WriteFile("art.cells", MakeCells(10, 2, 1));
  const Bytes old_library = EmptyLibrary();
  WriteFile(kLibrary, old_library, /*read_only=*/true);
  const ToolResult refused = RunTool({"pack", kLibrary, "A=art.cells:1,1,10"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            std::string("zq5-gfx: cannot write ") + kLibrary + ": Permission denied\n");
  EXPECT_EQ(ReadFile(kLibrary), old_library);
  EXPECT_EQ(ModeOf(kLibrary) & 07777, 0444u);

  ASSERT_EQ(::chmod(kLibrary, 0640), 0);
  ASSERT_EQ(RunTool({"pack", kLibrary, "A=art.cells:1,1,10"}).code, 0);
  EXPECT_NE(ReadFile(kLibrary), old_library);
  EXPECT_EQ(ModeOf(kLibrary) & 07777, 0640u);
}

// The link stays a link and the file it points at gets the new library,
// through a chain of links, relative ones included, and a dangling link
// creates the file it names.
TEST_F(Tool, PackThroughASymbolicLinkWritesItsTarget) {
  WriteFile("art.cells", MakeCells(10, 2, 1));
  std::filesystem::create_directory("real");
  WriteFile("real/LIB.GFX", EmptyLibrary());
  std::filesystem::create_symlink("LIB.GFX", "real/near");
  std::filesystem::create_symlink("real/near", kLibrary);
  std::filesystem::create_symlink("real/NEW.GFX", "dangling");

  ASSERT_EQ(RunTool({"pack", kLibrary, "A=art.cells:1,1,10"}).code, 0);
  ASSERT_EQ(RunTool({"pack", "dangling", "A=art.cells:1,1,10"}).code, 0);
  EXPECT_TRUE(S_ISLNK(ModeOf(kLibrary)));
  EXPECT_TRUE(S_ISLNK(ModeOf("real/near")));
  EXPECT_TRUE(S_ISLNK(ModeOf("dangling")));
  EXPECT_TRUE(S_ISREG(ModeOf("real/LIB.GFX")));
  const Bytes packed = ReadFile("real/LIB.GFX");
  EXPECT_NE(packed, EmptyLibrary());
  EXPECT_EQ(ReadFile("real/NEW.GFX"), packed);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("real"), {}), 3)
      << "a temporary file was left behind";
}

Bytes Rgb(const std::string& png_file, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, png_file.c_str()) == 0) return {};
  image.format = PNG_FORMAT_RGB;
  Bytes rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return rgb;
}

// A full block in yellow on blue at row 5, column 7 of an otherwise blank
// screen: its 8x16 pixels are yellow, the cells around it black.
TEST_F(Tool, RenderDrawsThePictureAtItsPlaceOnABlankScreen) {
  constexpr std::uint8_t kFullBlock = 0xDB, kYellowOnBlue = 0x1E;
  WriteFile("art.cells", Bytes{kFullBlock, kYellowOnBlue, ' ', kYellowOnBlue});
  ASSERT_EQ(RunTool({"pack", kLibrary, "A=art.cells:5,7,2"}).code, 0);
  const ToolResult result = RunTool({"render", kLibrary, "a", "a.png"});
  ASSERT_EQ(result.code, 0) << result.err;
  int width = 0, height = 0;
  const Bytes rgb = Rgb("a.png", width, height);
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 400);
  auto pixel = [&](int x, int y) {
    const std::size_t at = (std::size_t(y) * 640 + std::size_t(x)) * 3;
    return Bytes(rgb.begin() + at, rgb.begin() + at + 3);
  };
  const Bytes yellow{0xFF, 0xFF, 0x55}, blue{0x00, 0x00, 0xAA}, black{0, 0, 0};
  constexpr int kLeft = 6 * 8, kTop = 4 * 16;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(pixel(kLeft + x, kTop + y), yellow) << x << "," << y;
  EXPECT_EQ(pixel(kLeft + 8, kTop), blue) << "the blank beside it";
  EXPECT_EQ(pixel(kLeft - 1, kTop), black);
  EXPECT_EQ(pixel(kLeft, kTop - 1), black);
  EXPECT_EQ(pixel(kLeft, kTop + 16), black);
}

struct BadCase {
  const char* label;
  std::vector<std::string> args;
  const char* says = "";  // what the one line must tell the user, where it matters
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

const BadCase kBadCases[] = {
    {"MissingCellFile", {"pack", kLibrary, "A=missing.cells:1,1,10"}},
    {"BelowTheScreen", {"pack", kLibrary, "A=good.cells:25,1,10"}},
    {"PastTheRightEdge", {"pack", kLibrary, "A=good.cells:1,72,10"}},
    {"RowZero", {"pack", kLibrary, "A=good.cells:0,1,10"}},
    {"NotWholeRows", {"pack", kLibrary, "A=good.cells:1,1,7"}},
    {"WiderThanTheScreen", {"pack", kLibrary, "A=good.cells:1,1,81"}},
    {"NameTooLong", {"pack", kLibrary, "PICTURES1=good.cells:1,1,10"}},
    {"ExtensionTooLong", {"pack", kLibrary, "A.ANSI=good.cells:1,1,10"}},
    {"NoName", {"pack", kLibrary, "=good.cells:1,1,10"}},
    {"TwoDots", {"pack", kLibrary, "A.B.C=good.cells:1,1,10"}},
    {"SameNameTwice", {"pack", kLibrary, "A=good.cells:1,1,10", "a=good.cells:5,1,10"}},
    {"MissingWidth", {"pack", kLibrary, "A=good.cells:1,1"}},
    {"GoodThenBad", {"pack", kLibrary, "A=good.cells:1,1,10", "B=good.cells:1,1,x"}},
    {"BadDate", {"pack", "--date", "1990-13-04", kLibrary, "A=good.cells:1,1,10"}},
    {"MissingListFile", {"pack", kLibrary, "@nothing.list"}},
    {"UnknownCommand", {"frobnicate"}},
    {"NoCommand", {}},
    {"UnpackMissingMember", {"unpack", kLibrary, "Z", "z.out"}},
    {"ShowNotALibrary", {"show", "good.cells", "A"}},
    {"ListADirectory", {"list", "."}, ".: is a directory"},
    {"ListADevice", {"list", "/dev/zero"}, "/dev/zero: not a regular file"},
    {"ListAPipe", {"list", "fifo"}, "fifo: not a regular file"},
    {"CellFileIsADirectory", {"pack", kLibrary, "A=.:1,1,10"}, ".: is a directory"},
    {"CellFileLongerThanAScreen", {"pack", kLibrary, "A=big.cells:1,1,80"}, "larger than 4000"},
    {"ListFileIsADirectory", {"pack", kLibrary, "@."}, ".: is a directory"},
    {"ListFileIsEmpty", {"pack", kLibrary, "@empty.list"}, "empty.list: no pictures listed"},
    {"UnpackOntoADirectory", {"unpack", kLibrary, "A", "."}, "cannot write .: not a regular"},
    {"RenderMissingMember", {"render", kLibrary, "Z", "z.png"}, "no member Z"},
    {"RenderIntoNoDirectory", {"render", kLibrary, "A", "none/a.png"}, "No such file or directory"},
    {"RenderWithoutAFile", {"render", kLibrary, "A"}, "render takes"},
};

class ToolBadInput : public PictureFixture, public ::testing::WithParamInterface<BadCase> {};

TEST_P(ToolBadInput, OneLineErrorExitOneAndTheOldLibraryStays) {
  WriteFile("good.cells", MakeCells(10, 2, 3));
  WriteFile("big.cells", MakeCells(80, 26, 3));
  WriteFile("empty.list", Bytes{'#', '\n'});
  ASSERT_EQ(::mkfifo("fifo", S_IRUSR | S_IWUSR), 0);
  const std::vector<std::string>& args = GetParam().args;
  const bool unpacks = !args.empty() && (args[0] == "unpack" || args[0] == "render");
  const Bytes old_library = unpacks ? OneMemberLibrary() : EmptyLibrary();
  WriteFile(kLibrary, old_library);
  const std::set<std::string> before = FilesHere();

  const ToolResult result = RunTool(GetParam().args);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(result.err.rfind("zq5-gfx: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
  EXPECT_EQ(ReadFile(kLibrary), old_library);
  EXPECT_EQ(FilesHere(), before) << "a file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Arguments, ToolBadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.label); });

class StockLibrary : public PictureFixture {};

TEST_F(StockLibrary, HoldsAToZDrawableAndIsStampedTheFourthOfOctober1990) {
  const std::filesystem::path stock = ZQ5_STOCK_LIBRARY;
  ASSERT_TRUE(std::filesystem::exists(stock)) << stock;
  std::filesystem::copy_file(stock, kLibrary);
  std::filesystem::last_write_time(kLibrary, std::filesystem::last_write_time(stock));

  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    FillVideo();
    const std::uint32_t free_before = dos::MemAvail();
    PictureLibrary library = OpenPictureLibrary(kLibrary);
    ASSERT_EQ(LibraryStatus, 0);
    PackedWindow window = ReadPackedWindow(library, std::string(1, letter));
    ASSERT_NE(window, nullptr) << letter;
    const auto picture = lbr::DecodeWindow(std::span(window, lbr::ReadWord(window)));
    ASSERT_TRUE(picture) << letter;
    DrawPackedWindow(window);
    const std::size_t corner = ((picture->row - 1) * kColumns + picture->column - 1) * kCellBytes;
    EXPECT_EQ(Video()[corner], picture->cells[0]) << letter;
    FreePackedWindow(window);
    ClosePictureLibrary(library);
    EXPECT_EQ(dos::MemAvail(), free_before);
  }

  dos::FileHandle handle = 0;
  ASSERT_EQ(dos::OpenFile(kLibrary, dos::open_mode::kReadWrite, handle), 0);
  std::uint16_t date = 0, time = 0;
  ASSERT_EQ(dos::GetFileStamp(handle, date, time), 0);
  dos::CloseFile(handle);
  EXPECT_EQ(date, (1990 - 1980) << 9 | 10 << 5 | 4);
}

}  // namespace
}  // namespace picture_test

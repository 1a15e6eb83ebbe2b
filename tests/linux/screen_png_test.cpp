// Screen pictures: the font's glyphs found by their Unicode names, and PNG
// files that libpng reads back with the right size, colours and glyphs.
#include "platform/linux/terminal/screen_png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/scratch_dir.h"

namespace linux_side {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFullBlock = 0xDB;
constexpr std::uint8_t kHouse = 0x7F;
constexpr std::uint8_t kSmile = 0x01;
constexpr std::uint8_t kYellowOnBlue = 0x1E;
constexpr std::uint8_t kBrownOnBlack = 0x06;
constexpr std::uint8_t kBlinkingRedOnGrey = 0xF4;  // blink, background 7, foreground 4
// Brown is the odd one: colour 6 would be AA AA 00 by its bits alone, but CGA monitors halve its
// green.
constexpr Rgb kBlue{0x00, 0x00, 0xAA}, kYellow{0xFF, 0xFF, 0x55}, kBrown{0xAA, 0x55, 0x00},
    kGrey{0xAA, 0xAA, 0xAA}, kRed{0xAA, 0x00, 0x00}, kBlack{0, 0, 0};

// Googletest builds a new fixture for each test, so each one gets its own directory. The class has
// the same name as the helper it wraps, hence the qualified name of the member.
class ScratchDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }

 private:
  zq5_test::ScratchDir dir_{"zq5png"};
};

struct DecodedPng {
  int width = 0, height = 0;
  Bytes rgb;
  // Pixels lie row by row, three bytes each: in a picture 640 wide, (0, 1) starts at byte 1920.
  // Nothing is checked against the size, so tests assert width and height before they ask.
  Rgb At(int x, int y) const {
    const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

// A file that cannot be read is noted as a failure and comes back as 0 by 0, so that the caller's
// size assertion stops the test before At is used.
DecodedPng Decode(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng decoded;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    return decoded;
  }
  // Set between the two read calls: the buffer's size below is computed from it, and libpng
  // converts whatever the file holds to three bytes a pixel.
  image.format = PNG_FORMAT_RGB;
  decoded.rgb.resize(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr), 0)
      << image.message;
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  return decoded;
}

// A font that does not load marks the test as failed and gives an empty one, as a function
// returning a value cannot use ASSERT.
ConsoleFont DefaultFont() {
  std::string why;
  const auto font = LoadConsoleFont(kDefaultConsoleFont, why);
  EXPECT_TRUE(font) << why;
  return font.value_or(ConsoleFont{});
}

// Checks every pixel of the cell at (row, column) against the glyph.
void ExpectCell(const DecodedPng& png, const ConsoleFont& font, int scale, int row, int column,
                std::uint8_t code, Rgb foreground, Rgb background) {
  // Counts the glyph's lit pixels, for the check at the end.
  int set = 0;
  for (int y = 0; y < font.height; ++y) {
    for (int x = 0; x < font.width * scale; ++x) {
      // At scale 2 the picture's columns 0 and 1 both show the glyph's column 0. Rows are not
      // scaled.
      const bool on = font.Pixel(code, x / scale, y);
      set += on;
      const Rgb pixel = png.At(column * font.width * scale + x, row * font.height + y);
      // Stops at the first wrong pixel, but leaves only this function: the test that called it
      // goes on to its next cell.
      ASSERT_EQ(pixel, on ? foreground : background)
          << "code " << int{code} << " at row " << row << ", column " << column << ", pixel " << x
          << "," << y;
    }
  }
  // A glyph without lit pixels would match any blank cell, and the loop above would prove nothing
  // about the character.
  EXPECT_GT(set, 0) << "the glyph of " << int{code} << " is empty";
}

struct Screen {
  int columns, rows;
  Bytes cells;
  // Starts as blanks in colour 7 on 0, so a test sets only the cells it cares about.
  Screen(int c, int r) : columns(c), rows(r), cells(std::size_t(c) * std::size_t(r) * 2) {
    for (std::size_t i = 0; i < cells.size(); i += 2) {
      cells[i] = ' ';
      cells[i + 1] = 0x07;
    }
  }
  void Put(int row, int column, std::uint8_t code, std::uint8_t attribute) {
    // Two bytes a cell, character then attribute: row 12, column 40 of 80 columns is cell 1000, at
    // byte 2000.
    const std::size_t at = (std::size_t(row) * std::size_t(columns) + std::size_t(column)) * 2;
    cells[at] = code;
    cells[at + 1] = attribute;
  }
  TextScreen View() const { return {columns, rows, cells}; }
};

TEST(ConsoleFontTest, DefaultFontHasTheVgaShapesOfCodePage437) {
  const ConsoleFont font = DefaultFont();
  ASSERT_EQ(font.width, 8);
  ASSERT_EQ(font.height, 16);
  // The full block must reach every edge, or neighbouring blocks would show gaps, and the space
  // must light nothing.
  for (int y = 0; y < font.height; ++y)
    for (int x = 0; x < font.width; ++x) {
      EXPECT_TRUE(font.Pixel(kFullBlock, x, y)) << x << "," << y;
      EXPECT_FALSE(font.Pixel(' ', x, y)) << x << "," << y;
    }
  // The loader puts the question mark's shape where a font lacks a character, so a glyph equal to
  // it is a missing one. The question mark itself is left out of the comparison.
  for (int code = 0; code < kCodePageGlyphs; ++code) {
    if (code == '?') continue;
    EXPECT_NE(font.glyphs[code], font.glyphs['?']) << "no glyph for " << code;
  }
  EXPECT_NE(font.glyphs[kSmile], font.glyphs[' ']);
  EXPECT_NE(font.glyphs[kHouse], font.glyphs[' ']);
  EXPECT_NE(font.glyphs['A'], font.glyphs['B']);
}

// A PSF2 font whose glyphs are not in code page order: its table says
// which is which, by single characters of one to three UTF-8 bytes, and
// the sequence after FE names no glyph.
TEST_F(ScratchDir, GlyphsAreFoundThroughTheFontsUnicodeTable) {
  constexpr std::uint32_t kGlyphs = 4, kHeight = 2, kWidth = 8;
  // The PSF2 magic number, the first of the header's eight 32-bit words.
  Bytes font = {0x72, 0xB5, 0x4A, 0x86};
  // The rest of the header, least significant byte first: version, header size (32), flags (1 says
  // that a Unicode table follows the glyphs), glyph count, bytes per glyph, height and width.
  // Bytes per glyph equals the height because a row 8 pixels wide fits in one byte.
  for (std::uint32_t word : {0u, 32u, 1u, kGlyphs, kHeight, kHeight, kWidth})
    for (int i = 0; i < 4; ++i) font.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  // Two rows for each glyph, both with the same value, so that the bytes alone tell which glyph
  // was picked.
  const Bytes glyphs = {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44};
  font.insert(font.end(), glyphs.begin(), glyphs.end());
  // FF ends a glyph's entry and FE begins a sequence. The A inside glyph 2's sequence is a trap: a
  // reader that took it for a single character could give A the wrong shape, 33 instead of 44.
  const Bytes table = {'B',  0xFF,                    // glyph 0 is B
                       0xE2, 0x96, 0x88, 0xFF,        // glyph 1 is U+2588, the full block
                       0xC3, 0xA9, 0xFE, 'A',  0xFF,  // glyph 2 is U+00E9 (and a sequence)
                       '?',  'A',  0xFF};             // glyph 3 is ? and A
  font.insert(font.end(), table.begin(), table.end());
  {
    std::ofstream out(Path("test.psf"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(font.data()), std::streamsize(font.size()));
  }
  std::string why;
  const auto loaded = LoadConsoleFont(Path("test.psf"), why);
  ASSERT_TRUE(loaded) << why;
  EXPECT_EQ(loaded->glyphs['B'], (Bytes{0x11, 0x11}));
  EXPECT_EQ(loaded->glyphs[kFullBlock], (Bytes{0x22, 0x22}));
  EXPECT_EQ(loaded->glyphs[0x82], (Bytes{0x33, 0x33}));  // e acute in code page 437
  EXPECT_EQ(loaded->glyphs['A'], (Bytes{0x44, 0x44}));
  EXPECT_EQ(loaded->glyphs['Z'], (Bytes{0x44, 0x44})) << "a missing glyph shows as ?";
}

TEST_F(ScratchDir, FontThatIsNotOneIsRefused) {
  // In turn: an empty file, a PSF1 header that stops before its height, a PSF1 header that
  // promises 256 glyphs of 16 bytes and has two bytes after it, and text without a magic number.
  for (const Bytes& bytes : {Bytes{}, Bytes{0x36, 0x04, 0x02}, Bytes{0x36, 0x04, 0x00, 16, 1, 2},
                             Bytes{'h', 'e', 'l', 'l', 'o'}}) {
    {
      std::ofstream out(Path("bad.psf"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string why;
    EXPECT_FALSE(LoadConsoleFont(Path("bad.psf"), why)) << bytes.size();
    EXPECT_NE(why.find("is not a PSF font"), std::string::npos) << why;
  }
  // A file that is not there is refused too, and the reason must name it.
  std::string why;
  EXPECT_FALSE(LoadConsoleFont(Path("missing.psf.gz"), why));
  EXPECT_NE(why.find("missing.psf.gz"), std::string::npos) << why;
}

TEST_F(ScratchDir, EightyColumnScreenIs640By400InCgaColours) {
  Screen screen(80, 25);
  screen.Put(0, 0, 'A', kYellowOnBlue);
  // Cells at two opposite corners and in the middle, so that an error in the row or column step
  // cannot pass. This one starts at pixel (320, 192).
  screen.Put(12, 40, kSmile, kYellowOnBlue);
  screen.Put(24, 79, kFullBlock, kBrownOnBlack);
  screen.Put(24, 78, 'Z', kBlinkingRedOnGrey);
  std::string why;
  ASSERT_TRUE(WriteTextScreenPng(Path("screen.png"), screen.View(), why)) << why;

  const DecodedPng png = Decode(Path("screen.png"));
  ASSERT_EQ(png.width, 640);
  ASSERT_EQ(png.height, 400);
  const ConsoleFont font = DefaultFont();
  ExpectCell(png, font, 1, 0, 0, 'A', kYellow, kBlue);
  ExpectCell(png, font, 1, 12, 40, kSmile, kYellow, kBlue);
  ExpectCell(png, font, 1, 24, 79, kFullBlock, kBrown, kBlack);
  ExpectCell(png, font, 1, 24, 78, 'Z', kRed, kGrey);  // blinking, in its visible phase
  // Pixel 8 is the first of the second cell, which was never set and is a space in 7 on 0.
  EXPECT_EQ(png.At(8, 0), kBlack) << "a blank cell is its background";
  EXPECT_EQ(CgaRgb(14), kYellow);
}

// 40 columns of 8 pixels, each doubled, give the same 640 as 80 columns. The last column is used
// because its right edge lies at the picture's own.
TEST_F(ScratchDir, FortyColumnScreenHasCellsTwiceAsWide) {
  Screen screen(40, 25);
  screen.Put(1, 39, 'W', kYellowOnBlue);
  std::string why;
  ASSERT_TRUE(WriteTextScreenPng(Path("narrow.png"), screen.View(), why)) << why;
  const DecodedPng png = Decode(Path("narrow.png"));
  ASSERT_EQ(png.width, 640);
  ASSERT_EQ(png.height, 400);
  ExpectCell(png, DefaultFont(), 2, 1, 39, 'W', kYellow, kBlue);
}

// Each of the 256 attributes, with bit 7 as blink (the visible phase: the
// background is the low three bits) and as a bright background.
TEST_F(ScratchDir, EveryAttributeWithAndWithoutBrightBackgrounds) {
  Screen screen(80, 25);
  // Every attribute gets a cell of its own, wrapped at 80 columns: 200 is at row 2, column 40.
  for (int code = 0; code < 256; ++code)
    screen.Put(code / 80, code % 80, 'A', static_cast<std::uint8_t>(code));
  const ConsoleFont font = DefaultFont();
  for (const bool bright : {false, true}) {
    TextScreen view = screen.View();
    view.bright_backgrounds = bright;
    std::string why;
    ASSERT_TRUE(WriteTextScreenPng(Path("attributes.png"), view, why)) << why;
    const DecodedPng png = Decode(Path("attributes.png"));
    for (int code = 0; code < 256; ++code) {
      // For attribute 0xF4 the high nibble is 15: with bright backgrounds that is the colour,
      // otherwise bit 7 is blink and 15 % 8 leaves 7.
      const int background = bright ? code >> 4 : (code >> 4) % 8;
      // The whole attribute is passed for the foreground, so this relies on CgaRgb going by the
      // low four bits alone.
      ExpectCell(png, font, 1, code / 80, code % 80, 'A', CgaRgb(static_cast<std::uint8_t>(code)),
                 CgaRgb(static_cast<std::uint8_t>(background)));
    }
  }
}

// VGA text mode's ninth column: the eighth again for the line-drawing
// characters C0 to DF, the background for the rest.
TEST_F(ScratchDir, NineDotCellsJoinTheLineDrawingCharacters) {
  constexpr std::uint8_t kHorizontalLine = 0xC4, kTopRightCorner = 0xBF;
  Screen screen(80, 25);
  screen.Put(0, 0, kHorizontalLine, kYellowOnBlue);
  screen.Put(0, 1, kFullBlock, kYellowOnBlue);
  screen.Put(0, 2, kTopRightCorner, kYellowOnBlue);
  // Rendered in memory and not written as PNG, so the checks below compare colour numbers instead
  // of RGB values.
  TextScreen view = screen.View();
  view.nine_dots = true;
  const ConsoleFont font = DefaultFont();
  const ScreenImage image = RenderTextScreen(view, font);
  ASSERT_EQ(image.width, 720);
  ASSERT_EQ(image.height, 400);
  const auto pixel = [&](int x, int y) { return image.pixels[std::size_t(y * image.width + x)]; };
  constexpr std::uint8_t kYellowIndex = 14, kBlueIndex = 1;
  // Cells begin at x = 0, 9 and 18, so their ninth columns are 8, 17 and 26. The full block, 0xDB,
  // is within C0 to DF and repeats its eighth column; the corner, 0xBF, is one below the range and
  // ends in background.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 8; ++x) ASSERT_EQ(pixel(9 + x, y), kYellowIndex) << x << "," << y;
    ASSERT_EQ(pixel(8, y), font.Pixel(kHorizontalLine, 7, y) ? kYellowIndex : kBlueIndex) << y;
    ASSERT_EQ(pixel(17, y), font.Pixel(kFullBlock, 7, y) ? kYellowIndex : kBlueIndex) << y;
    ASSERT_EQ(pixel(26, y), kBlueIndex) << "the corner is not a line-drawing code: row " << y;
  }
}

TEST(StretchToMonitor, RowsAreOneAndAThirdTimesAsTall) {
  ScreenImage image;
  image.width = 2;
  image.height = 400;
  // Each row is filled with its own number modulo 16, so a row of the result tells which source
  // row it came from.
  for (int y = 0; y < image.height; ++y)
    image.pixels.insert(image.pixels.end(), 2, static_cast<std::uint8_t>(y % 16));
  const ScreenImage tall = StretchToMonitor(image);
  ASSERT_EQ(tall.width, 2);
  ASSERT_EQ(tall.height, 540);
  int previous = 0;
  for (int y = 0; y < tall.height; ++y) {
    // 400 rows become 540, so 27 rows are made from 20 by repeating some, without blending: rows 0
    // and 1 both come from row 0, row 2 from row 1, and row 539 from row 399.
    const int from = y * 20 / 27;
    ASSERT_EQ(tall.pixels[std::size_t(2 * y)], from % 16) << y;
    ASSERT_GE(from, previous);
    previous = from;
  }
}

// The glyphs where other renderings of the VGA font differ (a dotted zero,
// the narrower v, w and V, a taller f, a wider square): ours are the VGA
// ROM's, as console-data keeps them in its default font.
struct RomGlyph {
  std::uint8_t code;
  // One byte for each of the 16 rows, the leftmost pixel in the top bit: 0xC3 is 11000011, a
  // stroke two pixels wide at either edge.
  Bytes rows;
};

TEST(ConsoleFontTest, DisputedGlyphsAreTheVgaRomsOwn) {
  const RomGlyph kRomGlyphs[] = {
      {'0', {0, 0, 0x7C, 0xC6, 0xC6, 0xCE, 0xDE, 0xF6, 0xE6, 0xC6, 0xC6, 0x7C, 0, 0, 0, 0}},
      {'V', {0, 0, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0xC3, 0x66, 0x3C, 0x18, 0, 0, 0, 0}},
      {'f', {0, 0, 0x38, 0x6C, 0x64, 0x60, 0xF0, 0x60, 0x60, 0x60, 0x60, 0xF0, 0, 0, 0, 0}},
      {'v', {0, 0, 0, 0, 0, 0xC3, 0xC3, 0xC3, 0xC3, 0x66, 0x3C, 0x18, 0, 0, 0, 0}},
      {'w', {0, 0, 0, 0, 0, 0xC3, 0xC3, 0xC3, 0xDB, 0xDB, 0xFF, 0x66, 0, 0, 0, 0}},
      {0xFE, {0, 0, 0, 0, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0, 0, 0, 0, 0}},
      {0x00, Bytes(16, 0)},
  };
  const ConsoleFont font = DefaultFont();
  // Compared as whole glyphs, so a shape moved by one row fails too. Code 0 must be blank, not the
  // question mark of a missing glyph.
  for (const RomGlyph& glyph : kRomGlyphs)
    EXPECT_EQ(font.glyphs[glyph.code], glyph.rows) << "code " << int{glyph.code};
}

TEST_F(ScratchDir, UnwritablePlaceGivesTheReasonAndNoFile) {
  const Screen screen(80, 25);
  std::string why;
  EXPECT_FALSE(WriteTextScreenPng(Path("no/such/dir/screen.png"), screen.View(), why));
  EXPECT_EQ(why, "cannot write " + Path("no/such/dir/screen.png") + ": No such file or directory");
  // An empty name gives the scratch directory itself, a path that exists but cannot be opened as a
  // file to write, so the failure is of another kind than the missing directory above.
  EXPECT_FALSE(WriteTextScreenPng(Path(""), screen.View(), why));
  EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
}

}  // namespace
}  // namespace linux_side

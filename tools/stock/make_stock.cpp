// zq5-stock: turns the stock picture source (stock.txt beside this file)
// into one raw cell file per picture and a list file for `zq5-gfx pack`.
//
//   zq5-stock SOURCE OUTDIR    writes OUTDIR/A.cells ... and OUTDIR/stock.list
//
// Each picture is a banner letter from the source's glyphs, two columns per
// glyph cell with a shade to the right and below, in a frame, with a caption.
#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/gfx_tool.h"

namespace {

constexpr int kGlyphRows = 7;
constexpr int kGlyphColumns = 5;
constexpr int kCellsPerGlyphCell = 2;
constexpr int kShade = 1;  // the shade adds one column and one row
constexpr int kArtColumns = kGlyphColumns * kCellsPerGlyphCell + kShade;
constexpr int kArtRows = kGlyphRows + kShade;
constexpr int kSideMargin = 2;
constexpr int kFrame = 1;
// The sum is 1 + 1 + 8 + 1 + 1 + 1 = 13: frame at row 0, pad at 1, art at 2 to 9, caption at 10,
// pad at 11, frame at 12. WritePicture places the parts in this same order, so a change here needs
// one there.
constexpr int kPictureRows = kFrame + 1 + kArtRows + 1 + 1 + kFrame;  // pad, art, caption, pad
constexpr char kInk = '#';
constexpr char kPaper = '.';
constexpr char kComment = '#';
constexpr int kColours = 16, kBackgrounds = 8, kBackgroundShift = 4;

// Code page 437 cells used for drawing.
namespace glyph {
constexpr std::uint8_t kBlank = ' ';
constexpr std::uint8_t kFullBlock = 0xDB;
constexpr std::uint8_t kMediumShade = 0xB1;
constexpr std::uint8_t kLightShade = 0xB0;
}  // namespace glyph
constexpr std::uint8_t kDarkGrey = 8;
constexpr std::uint8_t kBackgroundBits = 0xF0;

// Corners and edges in the order top-left, top-right, bottom-left,
// bottom-right, horizontal, vertical.
using FrameSet = std::array<std::uint8_t, 6>;
const std::map<std::string, FrameSet> kFrames = {
    {"single", {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3}},
    {"double", {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA}},
    {"heavy", {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB}},
    {"shade", {0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2}},
};
// A name's place in this list is its colour number, which ParseAttribute packs into an attribute
// byte, so the order must stay. The first eight can also be backgrounds.
const std::array<std::string, kColours> kColourNames = {
    "black",    "blue",         "green",    "cyan",      "red",        "magenta",
    "brown",    "lightgrey",    "darkgrey", "lightblue", "lightgreen", "lightcyan",
    "lightred", "lightmagenta", "yellow",   "white"};

// Row and column count from 1. The border, paper and ink are whole attribute bytes, background
// included, and the caption is drawn in the border's.
struct Picture {
  char letter = 0;
  int row = 0, column = 0;
  FrameSet frame{};
  std::uint8_t border = 0, paper = 0, ink = 0;
  std::string caption;
};

std::optional<int> ColourIndex(const std::string& name) {
  for (int i = 0; i < kColours; ++i)
    if (kColourNames[i] == name) return i;
  return std::nullopt;
}

// Takes FOREGROUND/BACKGROUND by name and puts the background in the upper four bits: white/blue
// gives 1 << 4 | 15 = 0x1F. Only colours 0 to 7 pass as a background, which keeps the top bit
// clear. A missing slash or an unknown name gives nothing.
std::optional<std::uint8_t> ParseAttribute(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto fore = ColourIndex(text.substr(0, slash));
  const auto back = ColourIndex(text.substr(slash + 1));
  if (!fore || !back || *back >= kBackgrounds) return std::nullopt;
  return static_cast<std::uint8_t>(*back << kBackgroundShift | *fore);
}

// The result is false whatever the message, so a caller that returns bool can report and fail in
// one statement.
bool Fail(const std::string& why) {
  std::cerr << "zq5-stock: " << why << '\n';
  return false;
}

bool ParsePicture(std::istringstream& words, Picture& picture) {
  std::string letter, frame, border, paper, ink;
  // A missing word or a bad number leaves the stream failed. The getline below then leaves rest
  // empty, and the search for a quote rejects the line.
  words >> letter >> picture.row >> picture.column >> frame >> border >> paper >> ink;
  std::string rest;
  std::getline(words, rest);
  // The caption runs from the first quote to the last, so it may hold quotes itself. A lone quote
  // makes open and close equal and is refused; an empty pair gives an empty caption.
  const std::size_t open = rest.find('"'), close = rest.rfind('"');
  if (!words.eof() || letter.size() != 1 || open == std::string::npos || close == open)
    return Fail("bad picture line for '" + letter + "'");
  picture.letter = letter[0];
  picture.caption = rest.substr(open + 1, close - open - 1);
  const auto frame_set = kFrames.find(frame);
  const auto b = ParseAttribute(border), p = ParseAttribute(paper), i = ParseAttribute(ink);
  if (frame_set == kFrames.end() || !b || !p || !i)
    return Fail("bad frame or colour in picture " + letter);
  picture.frame = frame_set->second;
  picture.border = *b;
  picture.paper = *p;
  picture.ink = *i;
  return true;
}

bool IsGlyphRow(const std::string& line) {
  return line.size() == kGlyphColumns &&
         line.find_first_not_of(std::string{kInk, kPaper}) == std::string::npos;
}

// Glyph and picture lines may come in any order, since main looks a glyph up only after the whole
// source is read. Reading stops at the first bad line, which Fail has then reported.
bool ReadSource(const std::string& path, std::map<char, std::vector<std::string>>& glyphs,
                std::vector<Picture>& pictures) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path);
  // Points into the map, whose elements stay where they are when others are added. It is null
  // before the first glyph line and after each picture line, and a line that begins with '#' is
  // then a comment whatever follows.
  std::vector<std::string>* glyph_rows = nullptr;
  for (std::string line; std::getline(in, line);) {
    // A glyph's rows come first: they may begin with ink, which looks like a comment.
    if (glyph_rows != nullptr && glyph_rows->size() < kGlyphRows && IsGlyphRow(line)) {
      glyph_rows->push_back(line);
      continue;
    }
    // A blank or comment line between a glyph's rows does not end the glyph, because glyph_rows is
    // left as it was.
    if (line.empty() || line[0] == kComment) continue;
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "glyph") {
      std::string letter;
      words >> letter;
      if (letter.size() != 1) return Fail("bad glyph line: " + line);
      glyph_rows = &glyphs[letter[0]];
    } else if (keyword == "picture") {
      glyph_rows = nullptr;
      pictures.emplace_back();
      if (!ParsePicture(words, pictures.back())) return false;
    } else {
      return Fail("unexpected line: " + line);
    }
  }
  return true;
}

class Canvas {
 public:
  Canvas(int width, int height, std::uint8_t attribute)
      : width_(width), cells_(std::size_t(width) * height * lbr::kCellBytes) {
    for (std::size_t i = 0; i < cells_.size(); i += lbr::kCellBytes) {
      cells_[i] = glyph::kBlank;
      cells_[i + 1] = attribute;
    }
  }
  // Cells lie row by row: at width 17, row 2 and column 3 is cell 2 * 17 + 3 = 37. The position is
  // not checked, so callers must keep it inside the canvas.
  void Put(int row, int column, std::uint8_t character, std::uint8_t attribute) {
    const std::size_t at = (std::size_t(row) * width_ + column) * lbr::kCellBytes;
    cells_[at] = character;
    cells_[at + 1] = attribute;
  }
  std::uint8_t CharacterAt(int row, int column) const {
    return cells_[(std::size_t(row) * width_ + column) * lbr::kCellBytes];
  }
  const std::vector<std::uint8_t>& cells() const { return cells_; }

 private:
  int width_;
  std::vector<std::uint8_t> cells_;
};

// The two loops leave the corners out, so each border cell is written once and the order of the
// steps does not matter.
void DrawFrame(Canvas& canvas, int width, const Picture& picture) {
  const FrameSet& f = picture.frame;
  const int bottom = kPictureRows - 1, right = width - 1;
  for (int c = 1; c < right; ++c) {
    canvas.Put(0, c, f[4], picture.border);
    canvas.Put(bottom, c, f[4], picture.border);
  }
  for (int r = 1; r < bottom; ++r) {
    canvas.Put(r, 0, f[5], picture.border);
    canvas.Put(r, right, f[5], picture.border);
  }
  canvas.Put(0, 0, f[0], picture.border);
  canvas.Put(0, right, f[1], picture.border);
  canvas.Put(bottom, 0, f[2], picture.border);
  canvas.Put(bottom, right, f[3], picture.border);
}

void DrawLetter(Canvas& canvas, int top, int left, const std::vector<std::string>& rows,
                const Picture& picture) {
  // Keeps the paper's background under dark grey: paper 0x17 gives 0x10 | 8 = 0x18.
  const auto shade = static_cast<std::uint8_t>((picture.paper & kBackgroundBits) | kDarkGrey);
  for (int r = 0; r < kGlyphRows; ++r)
    for (int c = 0; c < kGlyphColumns * kCellsPerGlyphCell; ++c)
      if (rows[r][c / kCellsPerGlyphCell] == kInk)
        canvas.Put(top + r, left + c, glyph::kFullBlock, picture.ink);
  // The shade falls one cell right and one down wherever no ink is.
  for (int r = kGlyphRows; r > 0; --r)
    for (int c = kGlyphColumns * kCellsPerGlyphCell; c > 0; --c) {
      // Ink is looked up in the glyph, not on the canvas, so a shade casts no shade of its own.
      // Ink in glyph cell (0, 0) fills columns 0 and 1 of row 0, and its shade falls on columns 1
      // and 2 of row 1.
      const bool ink_above_left = rows[r - 1][(c - 1) / kCellsPerGlyphCell] == kInk;
      // Needs the ink pass above to be finished: a full block already in place is kept, and the
      // shade shows only beside the letter.
      if (ink_above_left && canvas.CharacterAt(top + r, left + c) != glyph::kFullBlock)
        canvas.Put(top + r, left + c, glyph::kMediumShade, shade);
    }
}

bool WritePicture(const std::string& directory, const Picture& picture,
                  const std::vector<std::string>& rows, std::ofstream& list) {
  // The wider of art and caption sets the width. A caption of 20 gives 20 + 4 = 24 inside and 26
  // with the frame; one of 11 or fewer gives 17.
  const int inner =
      std::max<int>(kArtColumns, static_cast<int>(picture.caption.size())) + 2 * kSideMargin;
  const int width = inner + 2 * kFrame;
  // Positions count from 1 and the last row used is row + 12, so row can be 13 at most. The check
  // comes before this picture's cell file is opened.
  if (picture.row < 1 || picture.column < 1 || picture.row + kPictureRows - 1 > gfx::kScreenRows ||
      picture.column + width - 1 > gfx::kScreenColumns)
    return Fail(std::string("picture ") + picture.letter + " does not fit the screen");
  Canvas canvas(width, kPictureRows, picture.paper);
  DrawFrame(canvas, width, picture);
  const int art_top = kFrame + 1;
  DrawLetter(canvas, art_top, (width - kArtColumns) / 2, rows, picture);
  const int caption_row = art_top + kArtRows;
  // Art and caption are centred separately: at width 26 the art starts at column (26 - 11) / 2 = 7
  // and a caption of 20 at column 3, just past the frame and side margin.
  const int caption_left = (width - static_cast<int>(picture.caption.size())) / 2;
  for (std::size_t i = 0; i < picture.caption.size(); ++i)
    canvas.Put(caption_row, caption_left + static_cast<int>(i),
               static_cast<std::uint8_t>(picture.caption[i]), picture.border);
  // A light shade in the paper's corners keeps long runs and short literal
  // stretches side by side, as real art has them.
  canvas.Put(kFrame, kFrame, glyph::kLightShade, picture.paper);
  canvas.Put(kFrame, width - 1 - kFrame, glyph::kLightShade, picture.paper);

  const std::string file = std::string(1, picture.letter) + ".cells";
  std::ofstream out(directory + "/" + file, std::ios::binary);
  const auto& cells = canvas.cells();
  out.write(reinterpret_cast<const char*>(cells.data()),
            static_cast<std::streamsize>(cells.size()));
  if (!out) return Fail("cannot write " + directory + "/" + file);
  // Written in the form gfx::ParsePackSpec takes, for example A=A.cells:3,5,17. The file name
  // stands without the output directory.
  list << picture.letter << '=' << file << ':' << picture.row << ',' << picture.column << ','
       << width << '\n';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: zq5-stock SOURCE OUTDIR\n";
    return gfx::kExitBadInput;
  }
  std::map<char, std::vector<std::string>> glyphs;
  std::vector<Picture> pictures;
  if (!ReadSource(argv[1], glyphs, pictures)) return gfx::kExitBadInput;
  const std::string directory = argv[2];
  std::ofstream list(directory + "/stock.list");
  if (!list) {
    Fail("cannot write " + directory + "/stock.list");
    return gfx::kExitBadInput;
  }
  // The first failure ends the run; cell files and list lines of earlier pictures stay behind.
  for (const Picture& picture : pictures) {
    const auto glyph_rows = glyphs.find(picture.letter);
    // DrawLetter indexes all seven rows without a check, so a glyph with too few rows is refused
    // here just like a missing one.
    if (glyph_rows == glyphs.end() || glyph_rows->second.size() != kGlyphRows) {
      Fail(std::string("no glyph for picture ") + picture.letter);
      return gfx::kExitBadInput;
    }
    if (!WritePicture(directory, picture, glyph_rows->second, list)) return gfx::kExitBadInput;
  }
  return gfx::kExitOk;
}

// PSF fonts, read with zlib, and PNG files, written with libpng.
//
// PSF1: magic 36 04, mode byte (bit 0: 512 glyphs, bit 1: a Unicode table),
//   glyph height byte, the glyphs of one byte a row, then for each glyph
//   its UCS-2 values (little-endian words) up to FFFF; FFFE opens the
//   sequences of several characters, which are not single glyphs.
// PSF2: magic 72 B5 4A 86, then little-endian 32-bit words: version, header
//   size, flags (bit 0: a Unicode table), glyph count, bytes a glyph,
//   height, width; the glyphs at the header's end, rows padded to whole
//   bytes; then for each glyph its UTF-8 characters up to FF, with FE
//   opening the sequences.
#include "platform/linux/terminal/screen_png.h"

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/linux/terminal/cp437.h"
#include "platform/machine/video.h"

namespace linux_side {
namespace {

namespace psf1 {
constexpr std::uint8_t kMagic[] = {0x36, 0x04};
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kMode = 2, kHeight = 3;
constexpr std::uint8_t kMode512 = 0x01;
constexpr std::uint8_t kModeHasTable = 0x02;
constexpr int kWidth = 8;
constexpr std::uint16_t kEndOfGlyph = 0xFFFF;
constexpr std::uint16_t kStartOfSequences = 0xFFFE;
}  // namespace psf1

namespace psf2 {
constexpr std::uint8_t kMagic[] = {0x72, 0xB5, 0x4A, 0x86};
constexpr std::size_t kHeaderSize = 8, kFlags = 12, kGlyphCount = 16, kGlyphBytes = 20,
                      kHeight = 24, kWidth = 28, kHeaderBytes = 32;
constexpr std::uint32_t kFlagHasTable = 0x01;
constexpr std::uint8_t kEndOfGlyph = 0xFF;
constexpr std::uint8_t kStartOfSequences = 0xFE;
}  // namespace psf2

constexpr std::size_t kMostFontBytes = std::size_t{1} << 20;
constexpr int kMostGlyphPixels = 64;  // a side; console fonts are at most 32
constexpr std::uint32_t kMostGlyphs = 65536;
constexpr std::size_t kReadChunkBytes = 16384;
constexpr int kByteBits = 8;
constexpr std::uint8_t kTopBit = 0x80;
constexpr char32_t kReplacement = U'?';

using machine::video::kCellBytes;
constexpr std::uint8_t kForegroundMask = 0x0F;
constexpr std::uint8_t kBackgroundMask = 0x07;
constexpr int kBackgroundShift = 4;
constexpr int kNarrowScreenColumns = 40;  // and fewer: each pixel drawn twice as wide
constexpr int kNarrowScale = 2;

// The 16 CGA colours as the monitor shows them: two thirds and one third
// intensities, with dark yellow turned into brown as the monitor does.
constexpr std::uint8_t kFull = 0xFF, kTwoThirds = 0xAA, kOneThird = 0x55, kOff = 0x00;
constexpr std::array<Rgb, 16> kCgaRgb = {{
    {kOff, kOff, kOff},
    {kOff, kOff, kTwoThirds},
    {kOff, kTwoThirds, kOff},
    {kOff, kTwoThirds, kTwoThirds},
    {kTwoThirds, kOff, kOff},
    {kTwoThirds, kOff, kTwoThirds},
    {kTwoThirds, kOneThird, kOff},  // brown
    {kTwoThirds, kTwoThirds, kTwoThirds},
    {kOneThird, kOneThird, kOneThird},
    {kOneThird, kOneThird, kFull},
    {kOneThird, kFull, kOneThird},
    {kOneThird, kFull, kFull},
    {kFull, kOneThird, kOneThird},
    {kFull, kOneThird, kFull},
    {kFull, kFull, kOneThird},
    {kFull, kFull, kFull},
}};

using Bytes = std::vector<std::uint8_t>;

bool StartsWith(const Bytes& bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

std::uint32_t ReadLong(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = sizeof(std::uint32_t) - 1; i >= 0; --i)
    value = (value << kByteBits) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// gzread passes a file that is not compressed through unchanged.
bool ReadFontFile(const std::string& path, Bytes& bytes, std::string& why) {
  gzFile in = ::gzopen(path.c_str(), "rb");
  if (in == nullptr) {
    why = "cannot read the font " + path + ": " + std::strerror(errno ? errno : ENOMEM);
    return false;
  }
  std::uint8_t chunk[kReadChunkBytes];
  int got = 0;
  while (bytes.size() <= kMostFontBytes && (got = ::gzread(in, chunk, sizeof chunk)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  ::gzclose(in);
  if (got < 0 || bytes.size() > kMostFontBytes) {
    why = "cannot read the font " + path + ": damaged or too large";
    return false;
  }
  return true;
}

// A font as it stands in the file: its glyphs in their own order, and the
// glyph of each Unicode character its table names.
struct RawFont {
  int width = 0, height = 0, bytes_per_row = 0;
  std::size_t glyph_bytes = 0;
  std::vector<Bytes> glyphs;
  std::map<char32_t, std::size_t> glyph_of;
  bool has_table = false;
};

bool TakeGlyphs(const Bytes& file, std::size_t first, std::uint32_t count, RawFont& font) {
  if (font.width < 1 || font.height < 1 || font.width > kMostGlyphPixels ||
      font.height > kMostGlyphPixels || count == 0 || count > kMostGlyphs)
    return false;
  font.bytes_per_row = (font.width + kByteBits - 1) / kByteBits;
  if (font.glyph_bytes < std::size_t(font.bytes_per_row) * std::size_t(font.height)) return false;
  if (first > file.size() || (file.size() - first) / font.glyph_bytes < count) return false;
  for (std::uint32_t g = 0; g < count; ++g) {
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(first + g * font.glyph_bytes);
    font.glyphs.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(font.glyph_bytes));
  }
  return true;
}

void NameGlyph(RawFont& font, char32_t character, std::size_t glyph) {
  font.glyph_of.emplace(character, glyph);  // the first glyph named wins
}

void ReadPsf1Table(const Bytes& file, std::size_t at, RawFont& font) {
  std::size_t glyph = 0;
  bool in_sequences = false;
  for (; at + 1 < file.size() && glyph < font.glyphs.size(); at += sizeof(std::uint16_t)) {
    const std::uint16_t value = static_cast<std::uint16_t>(file[at] | (file[at + 1] << kByteBits));
    if (value == psf1::kEndOfGlyph) {
      ++glyph;
      in_sequences = false;
    } else if (value == psf1::kStartOfSequences) {
      in_sequences = true;
    } else if (!in_sequences) {
      NameGlyph(font, value, glyph);
    }
  }
}

// One UTF-8 character from the table, or none when the bytes are not one.
std::optional<char32_t> NextUtf8(const Bytes& file, std::size_t& at) {
  constexpr std::uint8_t kContinuation = 0x80, kContinuationMask = 0xC0, kPayload = 0x3F;
  constexpr int kPayloadBits = 6;
  constexpr std::uint8_t kLead2 = 0xC0, kLead3 = 0xE0, kLead4 = 0xF0, kLead5 = 0xF8;
  const std::uint8_t lead = file[at++];
  int more = 0;
  char32_t value = lead;
  if (lead >= kLead4 && lead < kLead5) {
    more = 3;
    value = lead & static_cast<std::uint8_t>(~kLead4);
  } else if (lead >= kLead3) {
    more = 2;
    value = lead & static_cast<std::uint8_t>(~kLead3);
  } else if (lead >= kLead2) {
    more = 1;
    value = lead & static_cast<std::uint8_t>(~kLead2);
  } else if (lead >= kContinuation) {
    return std::nullopt;
  }
  for (; more > 0; --more) {
    if (at >= file.size() || (file[at] & kContinuationMask) != kContinuation) return std::nullopt;
    value = (value << kPayloadBits) | (file[at++] & kPayload);
  }
  return value;
}

void ReadPsf2Table(const Bytes& file, std::size_t at, RawFont& font) {
  std::size_t glyph = 0;
  bool in_sequences = false;
  while (at < file.size() && glyph < font.glyphs.size()) {
    if (file[at] == psf2::kEndOfGlyph) {
      ++at;
      ++glyph;
      in_sequences = false;
    } else if (file[at] == psf2::kStartOfSequences) {
      ++at;
      in_sequences = true;
    } else if (const auto character = NextUtf8(file, at); character && !in_sequences) {
      NameGlyph(font, *character, glyph);
    }
  }
}

bool ParsePsf1(const Bytes& file, RawFont& font) {
  if (file.size() < psf1::kHeaderBytes) return false;
  const std::uint8_t mode = file[psf1::kMode];
  const std::uint32_t count = (mode & psf1::kMode512) ? 2 * kCodePageGlyphs : kCodePageGlyphs;
  font.width = psf1::kWidth;
  font.height = file[psf1::kHeight];
  font.glyph_bytes = file[psf1::kHeight];
  if (!TakeGlyphs(file, psf1::kHeaderBytes, count, font)) return false;
  font.has_table = (mode & psf1::kModeHasTable) != 0;
  if (font.has_table) ReadPsf1Table(file, psf1::kHeaderBytes + count * font.glyph_bytes, font);
  return true;
}

bool ParsePsf2(const Bytes& file, RawFont& font) {
  if (file.size() < psf2::kHeaderBytes) return false;
  const std::uint32_t first = ReadLong(file, psf2::kHeaderSize);
  const std::uint32_t count = ReadLong(file, psf2::kGlyphCount);
  font.width = static_cast<int>(std::min<std::uint32_t>(ReadLong(file, psf2::kWidth), kMostGlyphs));
  font.height =
      static_cast<int>(std::min<std::uint32_t>(ReadLong(file, psf2::kHeight), kMostGlyphs));
  font.glyph_bytes = ReadLong(file, psf2::kGlyphBytes);
  if (font.glyph_bytes == 0 || !TakeGlyphs(file, first, count, font)) return false;
  font.has_table = (ReadLong(file, psf2::kFlags) & psf2::kFlagHasTable) != 0;
  if (font.has_table) ReadPsf2Table(file, first + std::size_t{count} * font.glyph_bytes, font);
  return true;
}

// The glyph a CP437 code shows as: the one the table names for the code's
// Unicode character, or the code's own place in a font without a table.
const Bytes* GlyphFor(const RawFont& font, std::uint8_t code) {
  if (!font.has_table) return code < font.glyphs.size() ? &font.glyphs[code] : nullptr;
  const auto found = font.glyph_of.find(Cp437ToUnicode(code));
  return found == font.glyph_of.end() ? nullptr : &font.glyphs[found->second];
}

ConsoleFont InCodePageOrder(const RawFont& raw) {
  ConsoleFont font;
  font.width = raw.width;
  font.height = raw.height;
  font.bytes_per_row = raw.bytes_per_row;
  const auto replacement = raw.glyph_of.find(kReplacement);
  const Bytes blank(raw.glyph_bytes, 0);
  for (int code = 0; code < kCodePageGlyphs; ++code) {
    const Bytes* glyph = GlyphFor(raw, static_cast<std::uint8_t>(code));
    if (glyph == nullptr && replacement != raw.glyph_of.end())
      glyph = &raw.glyphs[replacement->second];
    font.glyphs[static_cast<std::size_t>(code)] = glyph ? *glyph : blank;
  }
  return font;
}

// The ninth column repeats the eighth for the line-drawing characters, so
// that their lines join across cells.
constexpr std::uint8_t kFirstLineDrawing = 0xC0, kLastLineDrawing = 0xDF;
constexpr int kNinthDot = 1;
// A 400-line mode on a 4:3 monitor: rows 27/20 as tall.
constexpr int kMonitorRows = 27, kModeRows = 20;

bool Ink(const ConsoleFont& font, std::uint8_t code, int x, int y) {
  if (x < font.width) return font.Pixel(code, x, y);
  return code >= kFirstLineDrawing && code <= kLastLineDrawing && font.Pixel(code, x - 1, y);
}

void DrawCell(const TextScreen& screen, const ConsoleFont& font, int row, int column, int scale,
              ScreenImage& image) {
  const std::size_t at =
      (std::size_t(row) * std::size_t(screen.columns) + std::size_t(column)) * kCellBytes;
  const std::uint8_t code = screen.cells[at];
  const std::uint8_t attribute = screen.cells[at + 1];
  const std::uint8_t foreground = attribute & kForegroundMask;
  const std::uint8_t background = BackgroundOf(attribute, screen.bright_backgrounds);
  const int cell_width = font.width + (screen.nine_dots ? kNinthDot : 0);
  for (int y = 0; y < font.height; ++y) {
    std::uint8_t* line =
        &image.pixels[std::size_t(row * font.height + y) * std::size_t(image.width)];
    for (int x = 0; x < cell_width * scale; ++x)
      line[column * cell_width * scale + x] =
          Ink(font, code, x / scale, y) ? foreground : background;
  }
}

}  // namespace

bool ConsoleFont::Pixel(std::uint8_t code, int x, int y) const {
  const std::vector<std::uint8_t>& glyph = glyphs[code];
  const std::size_t at = std::size_t(y) * std::size_t(bytes_per_row) + std::size_t(x / kByteBits);
  return at < glyph.size() && (glyph[at] & (kTopBit >> (x % kByteBits))) != 0;
}

std::optional<ConsoleFont> LoadConsoleFont(const std::string& path, std::string& why) {
  Bytes file;
  if (!ReadFontFile(path, file, why)) return std::nullopt;
  RawFont raw;
  const bool parsed = StartsWith(file, psf1::kMagic)   ? ParsePsf1(file, raw)
                      : StartsWith(file, psf2::kMagic) ? ParsePsf2(file, raw)
                                                       : false;
  if (!parsed) {
    why = "the font " + path + " is not a PSF font";
    return std::nullopt;
  }
  return InCodePageOrder(raw);
}

Rgb CgaRgb(std::uint8_t cga_colour) { return kCgaRgb[cga_colour & kForegroundMask]; }

ScreenImage RenderTextScreen(const TextScreen& screen, const ConsoleFont& font) {
  ScreenImage image;
  if (screen.columns < 1 || screen.rows < 1 ||
      screen.cells.size() < std::size_t(screen.columns) * std::size_t(screen.rows) * kCellBytes)
    return image;
  const int scale = screen.columns <= kNarrowScreenColumns ? kNarrowScale : 1;
  image.width = screen.columns * (font.width + (screen.nine_dots ? kNinthDot : 0)) * scale;
  image.height = screen.rows * font.height;
  image.pixels.assign(std::size_t(image.width) * std::size_t(image.height), 0);
  for (int row = 0; row < screen.rows; ++row)
    for (int column = 0; column < screen.columns; ++column)
      DrawCell(screen, font, row, column, scale, image);
  return image;
}

ScreenImage StretchToMonitor(const ScreenImage& image) {
  ScreenImage tall;
  tall.width = image.width;
  tall.height = image.height * kMonitorRows / kModeRows;
  tall.pixels.resize(std::size_t(tall.width) * std::size_t(tall.height));
  for (int y = 0; y < tall.height; ++y) {
    const int from = y * kModeRows / kMonitorRows;
    std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(from) * image.width, image.width,
                tall.pixels.begin() + static_cast<std::ptrdiff_t>(y) * tall.width);
  }
  return tall;
}

std::uint8_t BackgroundOf(std::uint8_t attribute, bool bright_backgrounds) {
  const std::uint8_t colour = attribute >> kBackgroundShift;
  return bright_backgrounds ? colour : colour & kBackgroundMask;
}

bool WriteScreenPng(const std::string& path, const ScreenImage& image, std::string& why) {
  if (image.width < 1 || image.height < 1) {
    why = "cannot write " + path + ": the screen is empty";
    return false;
  }
  std::array<png_color, kCgaRgb.size()> palette{};
  for (std::size_t i = 0; i < kCgaRgb.size(); ++i)
    palette[i] = png_color{kCgaRgb[i].red, kCgaRgb[i].green, kCgaRgb[i].blue};
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB_COLORMAP;
  png.colormap_entries = palette.size();

  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = png_image_write_to_stdio(&png, out, 0, image.pixels.data(), 0, palette.data()) != 0;
  if (!ok) why = "cannot write " + path + ": " + png.message;
  png_image_free(&png);
  if (std::fclose(out) != 0 && ok) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool WriteTextScreenPng(const std::string& path, const TextScreen& screen, std::string& why) {
  const std::optional<ConsoleFont> font = LoadConsoleFont(kDefaultConsoleFont, why);
  return font && WriteScreenPng(path, RenderTextScreen(screen, *font), why);
}

}  // namespace linux_side

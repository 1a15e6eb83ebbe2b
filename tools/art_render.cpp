// The art is fed to the emulator byte by byte on the tallest screen that
// colour memory holds at the art's width. Rows that scroll off its top
// reach the kit's lost-rows hook and are kept in order; the drawn rows
// are counted from where the cursor stands at each byte that the console
// puts a glyph for, so that the picture ends with the art's last glyph,
// not at the screen's bottom nor at a last line end.
#include "tools/art_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ansi/ansi.h"
#include "platform/crt/crt.h"
#include "platform/linux/terminal/screen_png.h"
#include "platform/machine/machine.h"
#include "platform/machine/video.h"

namespace gfx {
namespace {

constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kEndOfFile = 26;  // Ctrl-Z
constexpr std::uint8_t kEscape = 27;
constexpr std::uint8_t kTallestScreen = 255;
constexpr std::size_t kReadChunkBytes = 1 << 16;
using machine::video::kCellBytes;

// Whether the console puts a glyph at the cursor for this byte, given the
// emulator's state before it.
bool DrawsGlyph(std::uint8_t ch) {
  if (Ansi.AnsiState != AnsiParserState::PlainText) return false;
  return ch != kEscape && ch != kCarriageReturn && ch != kLineFeed && ch != kBackspace &&
         ch != kTab;
}

struct Drawing {
  int columns = 0;
  std::vector<std::uint8_t> gone;  // the rows scrolled off the top, in order
  long long drawn_rows = 0;        // counted from the first row of the picture
  long long GoneRows() const {
    return static_cast<long long>(gone.size() / (std::size_t(columns) * kCellBytes));
  }
};

void KeepLostRows(Drawing& drawing, const crt::LostRows& lost) {
  if (lost.by == crt::RowsLostBy::kClear) {
    drawing.gone.clear();
    drawing.drawn_rows = 0;
    return;
  }
  drawing.gone.insert(drawing.gone.end(), lost.cells.begin(), lost.cells.end());
}

// The bell's glyph rather than its tone: a blank written where the console
// would beep, then given the bell's character in whichever row it ended in
// (one up when writing it scrolled the screen).
void DrawBell(Drawing& drawing, machine::Video& video) {
  const machine::CursorPosition at = video.ActiveCursor();
  const long long before = drawing.GoneRows();
  crt::WriteOutput(' ');
  const long long row = before + at.row;
  const std::size_t offset =
      (std::size_t(row) * std::size_t(drawing.columns) + at.column) * kCellBytes;
  if (row < drawing.GoneRows()) {
    drawing.gone[offset] = kBell;
  } else {
    const std::size_t on_screen =
        offset - std::size_t(drawing.GoneRows()) * std::size_t(drawing.columns) * kCellBytes;
    video.Buffer(crt::VideoSegment)[on_screen] = kBell;
  }
}

ArtCells Collect(Drawing& drawing, machine::Video& video) {
  ArtCells picture;
  picture.columns = drawing.columns;
  picture.rows = static_cast<int>(std::max<long long>(drawing.drawn_rows, 1));
  const std::size_t row_bytes = std::size_t(drawing.columns) * kCellBytes;
  std::vector<std::uint8_t>& cells = drawing.gone;
  const std::size_t want = std::size_t(picture.rows) * row_bytes;
  if (cells.size() < want) {
    const auto screen = video.Buffer(crt::VideoSegment);
    const std::size_t more = std::min(want - cells.size(), screen.size());
    cells.insert(cells.end(), screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(more));
  }
  cells.resize(want);
  picture.cells = std::move(cells);
  return picture;
}

}  // namespace

std::optional<ArtFile> ReadArtFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    why = "cannot read " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  ArtFile file;
  bool ok = S_ISREG(info.st_mode);
  if (!ok) why = path + ": " + (S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
  std::vector<std::uint8_t> chunk(kReadChunkBytes);
  while (ok && file.art.size() <= kMostArtBytes) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = "cannot read " + path + ": " + std::strerror(errno);
      ok = false;
    }
    if (got <= 0) break;
    file.art.insert(file.art.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  if (ok && file.art.size() > kMostArtBytes) {
    why = path + ": larger than " + std::to_string(kMostArtBytes) + " bytes";
    ok = false;
  }
  if (!ok) return std::nullopt;
  const std::size_t tail_size = std::min(file.art.size(), sauce::kTailLimit);
  const std::span<const std::uint8_t> tail = std::span(file.art).last(tail_size);
  file.record = sauce::Read(tail);
  file.art.resize(file.art.size() - tail_size + sauce::ArtLength(tail));
  return file;
}

ArtCells DrawArt(std::span<const std::uint8_t> art, int columns) {
  columns = std::clamp(columns, kArtDefaultColumns, kArtMostColumns);
  machine::MachineConfig config;
  config.video.rows = kTallestScreen;
  config.video.columns = static_cast<std::uint8_t>(columns);
  machine::Machine pc(config);
  crt::ResetKit();
  crt::InitKit();
  AnsiResetState();
  AnsiInit();
  Ansi.AnsiReplyHook = IgnoreText;  // a picture answers no one
  Drawing drawing;
  drawing.columns = crt::ScreenColumns;
  crt::SetLostRowsHook([&drawing](const crt::LostRows& lost) { KeepLostRows(drawing, lost); });
  machine::Video& video = pc.video();
  for (const std::uint8_t ch : art) {
    if (ch == kEndOfFile) break;
    if (DrawsGlyph(ch)) {
      const long long row = drawing.GoneRows() + video.ActiveCursor().row;
      drawing.drawn_rows = std::max(drawing.drawn_rows, row + 1);
    }
    if (ch == kBell && Ansi.AnsiState == AnsiParserState::PlainText)
      DrawBell(drawing, video);
    else
      AnsiWriteChar(ch);
  }
  ArtCells picture = Collect(drawing, video);
  crt::ResetKit();
  AnsiResetState();
  return picture;
}

bool WriteArtPng(const std::string& art_path, const std::string& png_path, const ArtStyle& style,
                 std::string& why) {
  const auto file = ReadArtFile(art_path, why);
  if (!file) return false;
  const sauce::Record record = file->record.value_or(sauce::Record{});
  int columns = style.columns != 0 ? style.columns : record.Columns();
  if (columns < kArtDefaultColumns || columns > kArtMostColumns) columns = kArtDefaultColumns;
  const ArtCells cells = DrawArt(file->art, columns);
  linux_side::TextScreen screen{cells.columns, cells.rows, cells.cells};
  screen.bright_backgrounds = style.ice || record.IceColours();
  screen.nine_dots = style.nine_dots || record.Spacing() == sauce::LetterSpacing::kNine;
  const auto font = linux_side::LoadConsoleFont(linux_side::kDefaultConsoleFont, why);
  if (!font) return false;
  linux_side::ScreenImage image = linux_side::RenderTextScreen(screen, *font);
  if (record.Aspect() == sauce::AspectRatio::kLegacy) image = linux_side::StretchToMonitor(image);
  return linux_side::WriteScreenPng(png_path, image, why);
}

}  // namespace gfx

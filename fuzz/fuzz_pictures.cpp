// Any bytes as a picture library, and any bytes as a packed window: open,
// find, read and draw must stay inside their blocks and the video buffer,
// and every heap block must come back. Each draw must also put exactly the
// cells that the window decodes to where they belong on the screen, and
// change nothing else: a reference decoder here, written from the format
// alone, says what the cells are.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lbr/lbr_format.h"
#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "platform/machine/video.h"

namespace {

constexpr const char* kLibrary = "FUZZ.GFX";
constexpr std::size_t kNamesFromDirectory = 8;

void StartOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  std::string scratch = (std::filesystem::temp_directory_path() / "zq5fuzz.XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) std::abort();
  std::filesystem::current_path(scratch);
  static machine::Machine pc;
  dos::ResetMemory();
  crt::InitKit();
}

// One stream of a packed window, decoded as the format describes it: a
// count of literals, then run records (literals that follow, value, run
// length), every value complemented, a run length of 0 standing for 65536
// cells. It stops for good at a byte or record that lies past the block.
// The offsets here are the format's own, written out rather than taken
// from lbr::, so that a wrong constant there does not hide in both.
class ReferenceStream {
 public:
  ReferenceStream(std::span<const std::uint8_t> block, std::size_t start, std::uint16_t literals)
      : block_(block), next_(start), literals_(literals) {}

  bool Next(std::uint8_t& value) {
    if (repeats_ > 0) {
      --repeats_;
    } else if (literals_ == 0) {
      constexpr std::size_t kRecordBytes = 5;
      if (next_ + kRecordBytes > block_.size()) return false;
      literals_ = Word(next_);
      value_ = static_cast<std::uint8_t>(~block_[next_ + 2]);
      const std::uint16_t length = Word(next_ + 3);
      repeats_ = length == 0 ? 0xFFFF : length - 1;
      next_ += kRecordBytes;
    } else {
      if (next_ >= block_.size()) return false;
      value_ = static_cast<std::uint8_t>(~block_[next_++]);
      --literals_;
    }
    value = value_;
    return true;
  }

 private:
  std::uint16_t Word(std::size_t at) const {
    return static_cast<std::uint16_t>(block_[at] | block_[at + 1] << 8);
  }
  std::span<const std::uint8_t> block_;
  std::size_t next_;
  std::uint32_t literals_;
  std::uint32_t repeats_ = 0;
  std::uint8_t value_ = 0;
};

constexpr std::size_t kCellBytes = 2;

// The bytes video memory holds before each draw: no run of equal bytes, so
// that a cell written with its old value is rare, and built once, since
// the whole colour memory is compared after every draw.
const std::vector<std::uint8_t>& Untouched(std::size_t bytes) {
  static std::vector<std::uint8_t> pattern;
  if (pattern.size() != bytes) {
    constexpr std::uint8_t kPattern[] = {0xA5, 0x3C, 0x5A, 0xC3, 0x96};
    pattern.resize(bytes);
    for (std::size_t i = 0; i < bytes; ++i) pattern[i] = kPattern[i % std::size(kPattern)];
  }
  return pattern;
}

[[noreturn]] void Fail(const char* what, std::size_t offset, std::uint8_t found,
                       std::uint8_t wanted) {
  std::fprintf(stderr,
               "picture drawn wrongly: %s at video offset %zu (row %zu column %zu): 0x%02X, "
               "expected 0x%02X\n",
               what, offset, offset / kCellBytes / crt::ScreenColumns,
               offset / kCellBytes % crt::ScreenColumns, found, wanted);
  std::abort();
}

// What the window should leave in a video buffer filled with the untouched
// pattern: its cells in order, row by row from its stored 1-based position,
// up to the first cell that either stream cannot give. The display clips
// cell by cell: a cell off the screen (row or column 0, or past the last
// row or column) is not written, and does not wrap onto the next row.
std::vector<std::uint8_t> ExpectedScreen(const std::uint8_t* window, std::size_t buffer_bytes) {
  std::vector<std::uint8_t> screen = Untouched(buffer_bytes);
  constexpr std::size_t kHeaderBytes = 12;
  const std::size_t size = static_cast<std::size_t>(window[0] | window[1] << 8);
  if (size < kHeaderBytes) return screen;
  const std::span<const std::uint8_t> block(window, size);
  const int row = block[2], column = block[3], height = block[4], width = block[5];
  const std::size_t attribute_start = block[6] | block[7] << 8;
  ReferenceStream characters(block, kHeaderBytes,
                             static_cast<std::uint16_t>(block[8] | block[9] << 8));
  ReferenceStream attributes(block, std::min(kHeaderBytes - 1 + attribute_start, size),
                             static_cast<std::uint16_t>(block[10] | block[11] << 8));
  const int rows = crt::ScreenRows, columns = crt::ScreenColumns;
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      std::uint8_t character = 0, attribute = 0;
      if (!characters.Next(character) || !attributes.Next(attribute)) return screen;
      const int screen_row = row - 1 + r, screen_column = column - 1 + c;
      if (screen_row < 0 || screen_row >= rows || screen_column < 0 || screen_column >= columns)
        continue;
      const std::size_t offset =
          (static_cast<std::size_t>(screen_row) * columns + screen_column) * kCellBytes;
      if (offset + kCellBytes > buffer_bytes) continue;
      screen[offset] = character;
      screen[offset + 1] = attribute;
    }
  }
  return screen;
}

// Draws the window into a buffer of the untouched pattern and compares the
// whole buffer with what the reference decoder expects; the kit's cursor
// and attribute, which the display does not use, must not move either.
void DrawAndCheck(const std::uint8_t* window) {
  machine::Video& video = machine::Current().video();
  const std::span<std::uint8_t> buffer = video.Buffer(crt::VideoSegment);
  const std::vector<std::uint8_t>& untouched = Untouched(buffer.size());
  std::copy(untouched.begin(), untouched.end(), buffer.begin());
  const machine::CursorPosition cursor = video.Cursor(video.ActivePage());
  const std::uint8_t attribute = crt::TextAttribute;
  DrawPackedWindow(window);
  const std::vector<std::uint8_t> expected =
      window != nullptr ? ExpectedScreen(window, buffer.size()) : untouched;
  if (std::memcmp(buffer.data(), expected.data(), buffer.size()) != 0) {
    const auto [found, wanted] = std::mismatch(buffer.begin(), buffer.end(), expected.begin());
    const std::size_t offset = static_cast<std::size_t>(found - buffer.begin());
    // A cell the window should have drawn, or one it should have left.
    const bool in_window = *wanted != untouched[offset];
    Fail(in_window ? "a cell of the window" : "a cell outside the window", offset, *found, *wanted);
  }
  const machine::CursorPosition after = video.Cursor(video.ActivePage());
  if (after.row != cursor.row || after.column != cursor.column || crt::TextAttribute != attribute) {
    std::fprintf(stderr, "drawing a picture moved the cursor or changed the text attribute\n");
    std::abort();
  }
}

void ReadAndDraw(PictureLibrary& library, const std::string& name) {
  PackedWindow window = ReadPackedWindow(library, name);
  DrawAndCheck(window);
  FreePackedWindow(window);
}

// The names the library's own entries hold, so that members are found.
std::vector<std::string> NamesIn(const PictureLibrary& library) {
  std::vector<std::string> names;
  for (std::size_t e = 1; e <= kNamesFromDirectory; ++e) {
    const std::size_t at = e * lbr::kEntryBytes + lbr::entry::kName;
    if (at + lbr::kPackedNameBytes > library.DirectoryBytes) break;
    lbr::PackedName packed;
    std::copy(library.Directory + at, library.Directory + at + packed.size(), packed.begin());
    names.push_back(lbr::UnpackName(packed));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StartOnce();
  const std::uint32_t free_before = dos::MemAvail();
  {
    std::ofstream out(kLibrary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  PictureLibrary library = OpenPictureLibrary(kLibrary);
  for (const std::string& name : NamesIn(library)) ReadAndDraw(library, name);
  ReadAndDraw(library, "A");
  ClosePictureLibrary(library);
  if (dos::MemAvail() != free_before) std::abort();  // a block was not released

  // The same bytes as a window block, with its size word made true as the
  // library's read would have checked it.
  if (size >= sizeof(std::uint16_t) && size <= lbr::kMaxMemberBytes) {
    std::vector<std::uint8_t> block(data, data + size);
    lbr::WriteWord(block.data(), static_cast<std::uint16_t>(size));
    DrawAndCheck(block.data());
  }
  return 0;
}

// Drawing a packed window: the two streams are decoded cell by cell while
// the cells are written straight into video memory, with a retrace wait per
// cell on a CGA that would otherwise show snow.
#include <algorithm>

#include "pictures/pictures.h"
#include "platform/crt/crt.h"
#include "platform/machine/cpu.h"
#include "platform/machine/video_memory.h"

namespace {

// The high byte of a segment in the first 4 KB of the colour adapter's own
// memory: page 0 in 80-column modes, the only memory a CGA shows snow on.
constexpr std::uint8_t kColourMemoryHigh = 0xB8;
constexpr int kByteBits = 8;
using machine::video::kCellBytes;
static_assert(lbr::kCellBytes == kCellBytes, "a picture's cells are laid out as video memory's");
// A real CGA always comes round to a retrace; a status port that never does
// (a broken card) must not hang the terminal, so a wait gives up after this
// many reads and writes anyway.
constexpr std::uint32_t kMaxStatusReads = 0x10000;

bool ShouldAvoidSnow() {
  return crt::CheckSnow && (crt::VideoSegment >> kByteBits) == kColourMemoryHigh;
}

bool InRetrace(std::uint8_t status) { return (status & machine::video::status::kRetrace) != 0; }
bool InVerticalRetrace(std::uint8_t status) {
  return (status & machine::video::status::kVerticalRetrace) != 0;
}

// Waits, with interrupts already off, for the moment a cell can be written
// without snow: at once in a vertical retrace, else at the start of the next
// horizontal retrace (the one under way may be about to end).
void WaitForRetrace() {
  std::uint32_t reads = 0;
  auto read_status = [&reads] {
    ++reads;
    return machine::PortIn(machine::video::kCgaStatusPort);
  };
  std::uint8_t status = read_status();
  while (InRetrace(status) && !InVerticalRetrace(status) && reads < kMaxStatusReads)
    status = read_status();
  if (InVerticalRetrace(status)) return;
  while (!InRetrace(status) && reads < kMaxStatusReads) status = read_status();
}

// Where the cells go: the visible part of the screen in a video buffer.
struct Screen {
  std::span<std::uint8_t> buffer;
  int columns = 0;
  int rows = 0;
  bool avoid_snow = false;

  void Write(int row, int column, std::uint8_t character, std::uint8_t attribute) const {
    if (row < 0 || row >= rows || column < 0 || column >= columns) return;
    const std::size_t offset = (std::size_t(row) * columns + column) * kCellBytes;
    if (offset + kCellBytes > buffer.size()) return;
    if (avoid_snow) {
      machine::DisableInterrupts();
      WaitForRetrace();
    }
    buffer[offset] = character;
    buffer[offset + 1] = attribute;
    if (avoid_snow) machine::EnableInterrupts();
  }
};

}  // namespace

void DrawPackedWindow(const std::uint8_t* window) {
  if (window == nullptr) return;
  const std::uint16_t size = lbr::ReadWord(window + lbr::window::kSize);
  if (size < lbr::window::kHeaderBytes) return;
  const lbr::WindowHeader header = *lbr::ReadHeader(std::span(window, size));
  if (header.height == 0 || header.width == 0) return;

  const Screen screen{machine::VideoMemory(crt::VideoSegment), crt::ScreenColumns, crt::ScreenRows,
                      ShouldAvoidSnow()};
  const std::uint8_t* end = window + size;
  const std::size_t attribute_offset =
      std::min<std::size_t>(lbr::window::kHeaderBytes - 1 + header.attribute_start, size);
  lbr::StreamDecoder characters(window + lbr::window::kHeaderBytes, end, header.character_literals);
  lbr::StreamDecoder attributes(window + attribute_offset, end, header.attribute_literals);

  // Rows and columns are 1-based on the screen; 0 lies off its edge.
  const int top = int{header.row} - 1;
  const int left = int{header.column} - 1;
  std::uint8_t character = 0, attribute = 0;
  for (int r = 0; r < header.height; ++r) {
    for (int c = 0; c < header.width; ++c) {
      if (!characters.Next(character) || !attributes.Next(attribute)) {
        machine::VideoMemoryChanged();
        return;
      }
      screen.Write(top + r, left + c, character, attribute);
    }
  }
  machine::VideoMemoryChanged();
}

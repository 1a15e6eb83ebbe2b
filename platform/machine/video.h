// The text-mode video adapter and its BIOS (INT 10h): video memory at B000
// and B800, the BIOS's mode, columns, rows, active page and cursors, the
// multitasker query, and on a CGA the status port with its retrace bits.
//
// Memory map kept here: one 64 KB array standing for B000:0000..B000:FFFF.
// Monochrome memory is its first 4 KB (B000), colour memory its upper 32 KB
// (B800), eight 4 KB pages of 80x25 or eight 2 KB pages of 40x25.
//
// A pure model with no thread of its own: the CPU's thread alone (the kit
// writes it, the Linux side's session, on the same thread, draws from it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/machine/io_bus.h"
#include "platform/machine/video_memory.h"

namespace machine {

enum class Adapter : std::uint8_t { Vga, Cga, Mda };

struct VideoConfig {
  Adapter adapter = Adapter::Vga;
  // A multitasker that answers INT 10h AX=FE00 with a shadow buffer of its
  // own (a test configuration only).
  bool multitasker = false;
  // The text rows, and the columns of the 80-column modes: more than 25 by
  // 80 make a tall or wide screen for drawing a whole picture at once (the
  // art renderer), cut to what colour memory holds.
  std::uint8_t rows = 25;
  std::uint8_t columns = 80;
};

struct CursorPosition {
  std::uint8_t row = 0;     // 0-based
  std::uint8_t column = 0;  // 0-based
};

class Video {
 public:
  Video(IoBus& bus, const VideoConfig& config);
  ~Video();

  // The bytes from segment:0000 up to the end of the memory that holds that
  // segment (the adapter's memory or the shadow buffer); empty when nothing
  // is there. Writes through it are video memory writes.
  std::span<std::uint8_t> Buffer(std::uint16_t segment) {
    // Colour memory, where nearly every write goes, without the call.
    const std::size_t offset =
        static_cast<std::size_t>(segment - video::kColourSegment) * video::kParagraphBytes;
    if (segment >= video::kColourSegment && offset < colour_.size()) return colour_.subspan(offset);
    return OtherBuffer(segment);
  }

  // INT 10h services.
  void SetMode(std::uint8_t mode);  // AH=00: clears the page memory, cursor home
  std::uint8_t Mode() const;
  std::uint8_t Columns() const { return columns_; }
  std::uint8_t Rows() const { return rows_; }
  std::uint8_t ActivePage() const { return page_; }
  void SetActivePage(std::uint8_t page);
  // Kept to the screen, as the BIOS does; a page out of range is ignored.
  void SetCursor(std::uint8_t page, CursorPosition position) {
    if (page >= kPages) return;
    if (position.row >= rows_) position.row = static_cast<std::uint8_t>(rows_ - 1);
    if (position.column >= columns_) position.column = static_cast<std::uint8_t>(columns_ - 1);
    cursors_[page] = position;
  }
  CursorPosition Cursor(std::uint8_t page) const {
    return page < kPages ? cursors_[page] : CursorPosition{};
  }
  // The active page's cursor itself, for the kit's writes at the cursor; a
  // position stored through it must lie on the screen, as SetCursor keeps it.
  CursorPosition& ActiveCursor() { return cursors_[page_]; }
  // The segment of the active page: B000 in mode 7, else B800 plus the page.
  std::uint16_t PageSegment() const;
  // AX=FE00 with ES=es: a multitasker answers with its shadow buffer's segment.
  std::uint16_t MultitaskerQuery(std::uint16_t es) const;

  Adapter adapter() const;

  // AX=1003h: the attribute controller's mode bit. BL=1 (as at power-on)
  // makes an attribute's bit 7 blink the cell; BL=0 gives the bit to the
  // background, whose 16 colours then include the bright eight. A mode set
  // leaves it as it is: the user's side sets it for the whole session.
  void SetBlinkEnabled(bool blink) {
    if (blink_ == blink) return;
    blink_ = blink;
    MarkChanged();
  }
  bool BlinkEnabled() const { return blink_; }

  // Bumped by the kit after it changes video memory or the cursor, so that
  // a display knows there is something to draw.
  void MarkChanged() { ++changes_; }
  std::uint64_t ChangeCount() const { return changes_; }
  // Set when a snow wait sampled the CGA status (tests look at it).
  std::uint64_t StatusReads() const;

 private:
  std::span<std::uint8_t> OtherBuffer(std::uint16_t segment);
  static constexpr int kPages = 8;
  // The BIOS's screen state is kept here rather than behind impl_: the kit
  // asks for it at every character it writes.
  std::uint8_t columns_ = 80;
  std::uint8_t rows_ = 25;
  bool blink_ = true;
  std::uint8_t page_ = 0;
  CursorPosition cursors_[kPages] = {};
  std::uint64_t changes_ = 0;
  std::span<std::uint8_t> colour_;  // B800 up to the end of colour memory
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace machine

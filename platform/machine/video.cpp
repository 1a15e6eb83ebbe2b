// The text video adapter and its BIOS.
//
// Memory layout (one 64 KB array standing for B000:0000..B000:FFFF):
//   offset 0x0000..0x0FFF  monochrome memory (segment B000), 4 KB
//   offset 0x1000..0x7FFF  nothing: reads through Buffer() come back empty
//   offset 0x8000..0xFFFF  colour memory (segment B800), 32 KB: eight pages
//                          of 4 KB in 80-column modes, of 2 KB in 40-column
// A multitasker's shadow buffer (4 KB at kShadowSegment) exists only when the
// configuration asks for one.
//
// CGA status register (port 3DA), as read:
//   bit 0  display is in a retrace, horizontal or vertical
//   bit 3  vertical retrace
// The bits follow a counter of reads rather than real time, so that a snow
// wait in a test is deterministic and always ends.
#include "platform/machine/video.h"

#include <algorithm>
#include <vector>

namespace machine {
namespace {

using video::kParagraphBytes;
constexpr std::size_t kAdapterBytes = 64 * 1024;
constexpr std::size_t kMonoBytes = 4 * 1024;
constexpr std::size_t kColourOffset =
    (video::kColourSegment - video::kMonoSegment) * kParagraphBytes;
constexpr std::size_t kShadowBytes = 4 * 1024;
constexpr std::size_t kPageBytes80 = 4 * 1024;
constexpr std::size_t kPageBytes40 = 2 * 1024;
constexpr std::uint8_t kColumns40 = 40;
constexpr std::uint8_t kColumns80 = 80;
constexpr std::uint8_t kRows25 = 25;
constexpr std::size_t kColourBytes = 32 * 1024;
constexpr std::uint8_t kBlankChar = 0x20;
constexpr std::uint8_t kBlankAttribute = 0x07;
using video::kCellBytes;

static_assert(kColourOffset + kColourBytes == kAdapterBytes);
static_assert(kPageBytes80 * 8 == kColourBytes);  // eight pages

// How the status register moves: each scan line takes kReadsPerLine reads,
// the last of which falls in the horizontal retrace; each frame ends with
// kVerticalReads reads in the vertical retrace.
constexpr std::uint64_t kReadsPerLine = 4;
constexpr std::uint64_t kLinesPerFrame = 50;
constexpr std::uint64_t kVerticalReads = 8;
constexpr std::uint64_t kReadsPerFrame = kReadsPerLine * kLinesPerFrame + kVerticalReads;

bool IsSupportedMode(std::uint8_t mode) {
  return mode == video::kMode40Mono || mode == video::kMode40Colour || mode == video::kMode80Mono ||
         mode == video::kMode80Colour || mode == video::kModeMonochrome;
}

std::uint8_t ColumnsOf(std::uint8_t mode, std::uint8_t wide_columns) {
  return (mode == video::kMode40Mono || mode == video::kMode40Colour) ? kColumns40 : wide_columns;
}

// The configured screen, at least 80x25 and at most what colour memory
// holds: the rows are cut to fit the columns.
VideoConfig Fitted(VideoConfig config) {
  config.columns = std::max(config.columns, kColumns80);
  config.rows = std::max(config.rows, kRows25);
  const std::size_t most_rows = kColourBytes / (std::size_t{config.columns} * kCellBytes);
  config.rows = static_cast<std::uint8_t>(std::min<std::size_t>(config.rows, most_rows));
  return config;
}

void Blank(std::span<std::uint8_t> cells) {
  for (std::size_t i = 0; i + 1 < cells.size(); i += kCellBytes) {
    cells[i] = kBlankChar;
    cells[i + 1] = kBlankAttribute;
  }
}

// The status register as a function of how many times it has been read.
std::uint8_t StatusAt(std::uint64_t read_number) {
  const std::uint64_t in_frame = read_number % kReadsPerFrame;
  if (in_frame >= kReadsPerLine * kLinesPerFrame) {
    return video::status::kRetrace | video::status::kVerticalRetrace;
  }
  return (in_frame % kReadsPerLine == kReadsPerLine - 1) ? video::status::kRetrace : 0;
}

class CgaStatus : public IoDevice {
 public:
  explicit CgaStatus(std::uint64_t& reads) : reads_(reads) {}
  std::uint8_t Read(IoPort) override { return StatusAt(reads_++); }
  void Write(IoPort, std::uint8_t) override {}

 private:
  std::uint64_t& reads_;
};

}  // namespace

struct Video::Impl {
  explicit Impl(const VideoConfig& c)
      : config(Fitted(c)), memory(kAdapterBytes), status(status_reads) {
    if (config.multitasker) shadow.resize(kShadowBytes);
  }

  std::span<std::uint8_t> Mono() { return std::span(memory).first(kMonoBytes); }
  std::span<std::uint8_t> Colour() { return std::span(memory).subspan(kColourOffset); }
  static std::size_t PageBytes(std::uint8_t columns) {
    return columns == kColumns40 ? kPageBytes40 : kPageBytes80;
  }

  VideoConfig config;
  std::vector<std::uint8_t> memory;
  std::vector<std::uint8_t> shadow;
  std::uint8_t mode = video::kMode80Colour;
  std::uint64_t status_reads = 0;
  CgaStatus status;
  PortRegistration status_port;
};

Video::Video(IoBus& bus, const VideoConfig& config) : impl_(std::make_unique<Impl>(config)) {
  colour_ = impl_->Colour();
  rows_ = impl_->config.rows;
  Blank(impl_->memory);
  Blank(impl_->shadow);
  if (config.adapter == Adapter::Cga) {
    impl_->status_port = PortRegistration(bus, video::kCgaStatusPort, 1, impl_->status);
  }
  SetMode(config.adapter == Adapter::Mda ? video::kModeMonochrome : video::kMode80Colour);
}

Video::~Video() = default;

std::span<std::uint8_t> Video::OtherBuffer(std::uint16_t segment) {
  const auto from = [](std::span<std::uint8_t> region, std::uint16_t base, std::uint16_t seg) {
    const std::size_t offset = static_cast<std::size_t>(seg - base) * kParagraphBytes;
    return offset < region.size() ? region.subspan(offset) : std::span<std::uint8_t>{};
  };
  if (segment >= video::kColourSegment)
    return from(impl_->Colour(), video::kColourSegment, segment);
  if (segment >= video::kMonoSegment) return from(impl_->Mono(), video::kMonoSegment, segment);
  if (!impl_->shadow.empty() && segment >= video::kShadowSegment) {
    return from(impl_->shadow, video::kShadowSegment, segment);
  }
  return {};
}

// Unsupported modes are ignored, as the BIOS does with a mode it lacks.
void Video::SetMode(std::uint8_t mode) {
  if (!IsSupportedMode(mode)) return;
  impl_->mode = mode;
  columns_ = ColumnsOf(mode, impl_->config.columns);
  page_ = 0;
  for (auto& cursor : cursors_) cursor = {};
  Blank(mode == video::kModeMonochrome ? impl_->Mono() : impl_->Colour());
  MarkChanged();
}

std::uint8_t Video::Mode() const { return impl_->mode; }

// The monochrome adapter has a single page; a page number out of range is ignored.
void Video::SetActivePage(std::uint8_t page) {
  if (page >= kPages || impl_->mode == video::kModeMonochrome) return;
  page_ = page;
  MarkChanged();
}

std::uint16_t Video::PageSegment() const {
  if (impl_->mode == video::kModeMonochrome) return video::kMonoSegment;
  const std::size_t page_paragraphs = Impl::PageBytes(columns_) / kParagraphBytes;
  return static_cast<std::uint16_t>(video::kColourSegment + page_ * page_paragraphs);
}

std::uint16_t Video::MultitaskerQuery(std::uint16_t es) const {
  return impl_->config.multitasker ? video::kShadowSegment : es;
}

Adapter Video::adapter() const { return impl_->config.adapter; }

std::uint64_t Video::StatusReads() const { return impl_->status_reads; }

}  // namespace machine

// The video adapter and its BIOS state, driven without a machine: a bus and
// the adapter are all it needs.
#include "platform/machine/video.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/machine/io_bus.h"

namespace {

using machine::Adapter;
using machine::Video;
using machine::VideoConfig;
namespace video = machine::video;

struct BufferCase {
  const char* name;
  bool multitasker;
  std::uint16_t segment;
  std::size_t bytes;
};

const BufferCase kBufferCases[] = {
    {"MonoStart", false, video::kMonoSegment, 4096},
    {"MonoLastParagraph", false, 0xB0FF, 16},
    {"GapAfterMono", false, 0xB100, 0},
    {"GapBeforeColour", false, 0xB7FF, 0},
    {"ColourStart", false, video::kColourSegment, 32768},
    {"ColourPageOne", false, 0xB900, 32768 - 4096},
    {"ColourLastParagraph", false, 0xBFFF, 16},
    {"AboveVideo", false, 0xC000, 0},
    {"LowMemory", false, 0x0000, 0},
    {"NoShadowWithoutMultitasker", false, video::kShadowSegment, 0},
    {"Shadow", true, video::kShadowSegment, 4096},
    {"PastShadow", true, 0xA100, 0},
};

class VideoBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(VideoBuffer, SpansToTheEndOfItsMemory) {
  machine::IoBus bus;
  Video adapter(bus, {Adapter::Vga, GetParam().multitasker});
  EXPECT_EQ(adapter.Buffer(GetParam().segment).size(), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, VideoBuffer, ::testing::ValuesIn(kBufferCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Video, StartsInModeThreeWithABlankScreen) {
  machine::IoBus bus;
  Video adapter(bus, {});
  EXPECT_EQ(adapter.Mode(), video::kMode80Colour);
  EXPECT_EQ(adapter.Columns(), 80);
  EXPECT_EQ(adapter.Rows(), 25);
  EXPECT_EQ(adapter.PageSegment(), video::kColourSegment);
  const auto cells = adapter.Buffer(video::kColourSegment);
  for (std::size_t i = 0; i < cells.size(); i += 2) {
    ASSERT_EQ(cells[i], ' ') << i;
    ASSERT_EQ(cells[i + 1], 0x07) << i;
  }
}

// A tall or wide screen is cut to the 32 KB of colour memory; a smaller one
// than the PC's own is the PC's own.
struct ScreenSizeCase {
  const char* name;
  std::uint8_t rows, columns;
  int shown_rows, shown_columns;
};

const ScreenSizeCase kScreenSizeCases[] = {
    {"ThePcsOwn", 25, 80, 25, 80},    {"TallestOf80", 255, 80, 204, 80},
    {"Wide160", 255, 160, 102, 160},  {"Widest", 255, 255, 64, 255},
    {"NeverSmaller", 10, 40, 25, 80},
};

class VideoScreenSize : public ::testing::TestWithParam<ScreenSizeCase> {};

TEST_P(VideoScreenSize, FitsColourMemory) {
  machine::IoBus bus;
  VideoConfig config;
  config.rows = GetParam().rows;
  config.columns = GetParam().columns;
  Video adapter(bus, config);
  EXPECT_EQ(adapter.Rows(), GetParam().shown_rows);
  EXPECT_EQ(adapter.Columns(), GetParam().shown_columns);
  adapter.SetCursor(0, {255, 255});
  EXPECT_EQ(adapter.Cursor(0).row, GetParam().shown_rows - 1);
  EXPECT_EQ(adapter.Cursor(0).column, GetParam().shown_columns - 1);
  adapter.SetMode(video::kMode40Colour);
  EXPECT_EQ(adapter.Columns(), 40);
}

INSTANTIATE_TEST_SUITE_P(Table, VideoScreenSize, ::testing::ValuesIn(kScreenSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Video, BlinkBitIsTheUsersToGiveToTheBackground) {
  machine::IoBus bus;
  Video adapter(bus, {});
  EXPECT_TRUE(adapter.BlinkEnabled());
  const std::uint64_t before = adapter.ChangeCount();
  adapter.SetBlinkEnabled(false);
  EXPECT_FALSE(adapter.BlinkEnabled());
  EXPECT_GT(adapter.ChangeCount(), before) << "the display must redraw every blinking cell";
  adapter.SetMode(video::kMode80Colour);
  EXPECT_FALSE(adapter.BlinkEnabled());
  adapter.SetBlinkEnabled(true);
  EXPECT_TRUE(adapter.BlinkEnabled());
}

struct ModeCase {
  const char* name;
  std::uint8_t mode;
  std::uint8_t page;
  std::uint8_t columns;
  std::uint16_t page_segment;
};

const ModeCase kModeCases[] = {
    {"Mode0Page0", video::kMode40Mono, 0, 40, 0xB800},
    {"Mode1Page1", video::kMode40Colour, 1, 40, 0xB880},
    {"Mode1Page7", video::kMode40Colour, 7, 40, 0xBB80},
    {"Mode2Page0", video::kMode80Mono, 0, 80, 0xB800},
    {"Mode3Page1", video::kMode80Colour, 1, 80, 0xB900},
    {"Mode3Page7", video::kMode80Colour, 7, 80, 0xBF00},
    {"Mode7IgnoresPages", video::kModeMonochrome, 1, 80, 0xB000},
};

class VideoMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(VideoMode, ColumnsAndPageSegment) {
  machine::IoBus bus;
  Video adapter(bus, {});
  adapter.SetMode(GetParam().mode);
  adapter.SetActivePage(GetParam().page);
  EXPECT_EQ(adapter.Mode(), GetParam().mode);
  EXPECT_EQ(adapter.Columns(), GetParam().columns);
  EXPECT_EQ(adapter.PageSegment(), GetParam().page_segment);
}

INSTANTIATE_TEST_SUITE_P(Table, VideoMode, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Video, SetModeClearsHomesAndKeepsUnknownModesOut) {
  machine::IoBus bus;
  Video adapter(bus, {});
  adapter.SetActivePage(2);
  adapter.SetCursor(2, {10, 20});
  adapter.Buffer(video::kColourSegment)[0] = 'X';
  adapter.SetMode(video::kMode40Colour);
  EXPECT_EQ(adapter.ActivePage(), 0);
  EXPECT_EQ(adapter.Cursor(2).row, 0);
  EXPECT_EQ(adapter.Buffer(video::kColourSegment)[0], ' ');

  adapter.SetMode(0x13);  // a graphics mode the adapter here does not have
  EXPECT_EQ(adapter.Mode(), video::kMode40Colour);
}

TEST(Video, CursorsArePerPage) {
  machine::IoBus bus;
  Video adapter(bus, {});
  adapter.SetCursor(0, {3, 4});
  adapter.SetCursor(1, {5, 6});
  EXPECT_EQ(adapter.Cursor(0).row, 3);
  EXPECT_EQ(adapter.Cursor(1).column, 6);
  adapter.SetCursor(8, {1, 1});  // no such page
  EXPECT_EQ(adapter.Cursor(8).row, 0);
}

TEST(Video, MultitaskerAnswersOnlyWhenThere) {
  machine::IoBus bus;
  Video plain(bus, {});
  Video shadowed(bus, {Adapter::Vga, true});
  EXPECT_EQ(plain.MultitaskerQuery(video::kColourSegment), video::kColourSegment);
  EXPECT_EQ(shadowed.MultitaskerQuery(video::kColourSegment), video::kShadowSegment);
}

TEST(Video, MonochromeAdapterStartsInModeSeven) {
  machine::IoBus bus;
  Video adapter(bus, {Adapter::Mda, false});
  EXPECT_EQ(adapter.Mode(), video::kModeMonochrome);
  EXPECT_EQ(adapter.PageSegment(), video::kMonoSegment);
}

TEST(Video, StatusPortOnlyOnACga) {
  machine::IoBus bus;
  {
    Video vga(bus, {});
    EXPECT_EQ(bus.Read(video::kCgaStatusPort), machine::kOpenBus);
    EXPECT_EQ(vga.StatusReads(), 0u);
  }
  Video cga(bus, {Adapter::Cga, false});
  bus.Read(video::kCgaStatusPort);
  EXPECT_EQ(cga.StatusReads(), 1u);
}

// The snow wait the picture display runs per cell: wait out a horizontal
// retrace under way, then wait for the next one to begin; a vertical retrace
// ends the wait at once. It must end from wherever the counter stands.
int SnowWait(machine::IoBus& bus) {
  int reads = 0;
  auto status = [&] {
    ++reads;
    return bus.Read(video::kCgaStatusPort);
  };
  std::uint8_t s = status();
  if (s & video::status::kVerticalRetrace) return reads;
  while ((s & video::status::kRetrace) && !(s & video::status::kVerticalRetrace)) s = status();
  if (s & video::status::kVerticalRetrace) return reads;
  while (!(status() & video::status::kRetrace)) {
  }
  return reads;
}

TEST(Video, CgaRetraceBitsMoveSoEverySnowWaitEnds) {
  machine::IoBus bus;
  Video cga(bus, {Adapter::Cga, false});
  constexpr int kWaits = 2000;  // several frames' worth of scan lines
  int longest = 0;
  for (int i = 0; i < kWaits; ++i) longest = std::max(longest, SnowWait(bus));
  EXPECT_LE(longest, 16);
  EXPECT_GT(cga.StatusReads(), static_cast<std::uint64_t>(kWaits));

  bool saw_vertical = false;
  for (int i = 0; i < 1000 && !saw_vertical; ++i) {
    saw_vertical = bus.Read(video::kCgaStatusPort) & video::status::kVerticalRetrace;
  }
  EXPECT_TRUE(saw_vertical);
}

TEST(Video, ChangeCountFollowsMarks) {
  machine::IoBus bus;
  Video adapter(bus, {});
  const std::uint64_t before = adapter.ChangeCount();
  adapter.MarkChanged();
  adapter.MarkChanged();
  EXPECT_EQ(adapter.ChangeCount(), before + 2);
}

}  // namespace

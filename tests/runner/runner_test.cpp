// RunCommand over the memory model: where the free list is saved, how far
// the block shrinks, what each result leaves behind, and what DOS is
// handed. Load-and-execute is stood in for, so each case sees exactly what
// the program would have been given.
#include "runner/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/machine/machine.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr std::uint32_t kHeapBytes = 64 * 1024;
constexpr std::uint32_t kParagraph = dos::kParagraphBytes;
constexpr std::uint16_t kDeepStack = dos::kStackBytes;  // nothing pushed
constexpr std::uint16_t kShallowStack = 900;            // below the 1000-byte margin
constexpr std::size_t kSignatureOffset = 0xE0;
constexpr std::uint8_t kStackPattern = 0x5A;
constexpr const char* kPort2Line = "ZQ5SCR.EXE PORT 2 RX -C ZQ5TERM.GFX";

// Distinct handlers: what the table holds, and what the run time saved.
template <int N>
void Handler() {}
template <std::size_t... I>
constexpr std::array<machine::InterruptHandler, sizeof...(I)> Handlers(int base,
                                                                       std::index_sequence<I...>) {
  return {(base == 0 ? &Handler<static_cast<int>(I)> : &Handler<static_cast<int>(100 + I)>)...};
}
constexpr auto kCount = dos::kRunTimeVectors.size();
const auto kTableHandlers = Handlers(0, std::make_index_sequence<kCount>{});
const auto kSavedHandlers = Handlers(1, std::make_index_sequence<kCount>{});

// What the memory model looks like, to compare before and after.
struct MemoryPicture {
  std::uint16_t paragraphs = 0;
  std::uint32_t heap_top = 0, free_list_start = 0, mem_avail = 0, max_avail = 0;
  std::vector<std::uint8_t> free_list;  // its entries, up to the heap end
  bool operator==(const MemoryPicture&) const = default;
};

std::vector<std::uint8_t> FreeListEntries() {
  const std::uint8_t* bottom = dos::BlockAddress(dos::FreeListBottom());
  return {bottom, bottom + (dos::HeapEnd() - dos::FreeListBottom())};
}

MemoryPicture Picture() {
  MemoryPicture p;
  p.paragraphs = dos::ProgramMcb().size_paragraphs;
  p.heap_top = dos::HeapTop();
  p.free_list_start = dos::FreeListStart();
  p.mem_avail = dos::MemAvail();
  p.max_avail = dos::MaxAvail();
  p.free_list = FreeListEntries();
  return p;
}

// What the stand-in for the program saw.
struct RunSeen {
  std::string program;
  std::vector<std::uint8_t> tail;
  dos::FileControlBlock fcb1, fcb2;
  std::uint16_t paragraphs = 0;
  std::vector<std::uint8_t> free_list;  // the entries, as the run began
  bool vectors_are_the_saved_ones = false;
  std::vector<std::uint8_t> stack_bottom;  // the first kStackBottomBytes
};
constexpr std::size_t kStackBottomBytes = 64;
const std::vector<std::uint8_t> kUntouchedBottom(kStackBottomBytes, kStackPattern);

// The first bytes of the stack's bottom, as long as list.
std::vector<std::uint8_t> Prefix(const std::vector<std::uint8_t>& bottom,
                                 const std::vector<std::uint8_t>& list) {
  return {bottom.begin(), bottom.begin() + static_cast<std::ptrdiff_t>(list.size())};
}

// How a case arranges the heap and the stack.
struct Arrangement {
  std::uint32_t hole_bytes = 0;          // a freed block below the heap top; 0 for none
  std::optional<std::uint32_t> release;  // R, the paragraphs the shrink gives back
  bool fill_heap = false;                // only the hole left free
  std::uint16_t stack_pointer = kDeepStack;
  bool emulator = false;  // no coprocessor and the signature
  int holes = 1;          // how many freed blocks of hole_bytes
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dos::ResetMemory(kHeapBytes);
    dos::ResetExec();
    for (std::size_t i = 0; i < kCount; ++i) {
      dos::SetIntVec(dos::kRunTimeVectors[i], kTableHandlers[i]);
      dos::SetSavedVector(dos::kRunTimeVectors[i], kSavedHandlers[i]);
    }
    dos::SetExecStandIn([this](std::string_view program, const dos::ExecParameters& p) {
      return StandIn(program, p);
    });
  }
  void TearDown() override {
    dos::ResetExec();
    dos::ResetMemory();
  }

  std::uint16_t StandIn(std::string_view program, const dos::ExecParameters& p) {
    RunSeen s;
    s.program = std::string(program);
    s.tail.assign(p.command_tail.begin(), p.command_tail.end());
    s.fcb1 = p.fcb1;
    s.fcb2 = p.fcb2;
    s.paragraphs = dos::ProgramMcb().size_paragraphs;
    s.free_list = FreeListEntries();
    s.vectors_are_the_saved_ones = true;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (dos::GetIntVec(dos::kRunTimeVectors[i]) != kSavedHandlers[i]) {
        s.vectors_are_the_saved_ones = false;
      }
    }
    const auto stack = dos::StackSegment();
    s.stack_bottom.assign(stack.begin(), stack.begin() + kStackBottomBytes);
    seen_ = std::move(s);
    return exec_result_;
  }

  void Arrange(const Arrangement& a) {
    std::vector<void*> holes;
    for (int i = 0; a.hole_bytes != 0 && i < a.holes; ++i) {
      holes.push_back(dos::GetMem(a.hole_bytes));
      kept_.push_back(dos::GetMem(8));
    }
    for (void* hole : holes) dos::FreeMem(hole, a.hole_bytes);
    if (a.release) {
      const std::uint32_t room = (*a.release + 1) * kParagraph;
      const std::uint32_t fill = dos::HeapEnd() - dos::HeapTop() - room;
      if (fill != 0) kept_.push_back(dos::GetMem(fill));
      ASSERT_EQ(dos::HeapEnd() - dos::HeapTop(), room);
    }
    if (a.fill_heap) kept_.push_back(dos::GetMem(dos::MaxAvail()));  // all above the heap top
    dos::SetStackPointer(a.stack_pointer);
    auto stack = dos::StackSegment();
    std::fill(stack.begin(), stack.end(), kStackPattern);
    if (a.emulator) {
      dos::SetCoprocessorPresent(false);
      std::memcpy(stack.data() + kSignatureOffset, "emu", 3);
    }
  }

  void ExpectVectorsAsBefore() {
    for (std::size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(dos::GetIntVec(dos::kRunTimeVectors[i]), kTableHandlers[i]) << "vector " << i;
      EXPECT_EQ(dos::SavedVector(dos::kRunTimeVectors[i]), kSavedHandlers[i]) << "saved " << i;
    }
  }

  machine::Machine machine_;
  std::optional<RunSeen> seen_;
  std::uint16_t exec_result_ = 0;
  std::vector<void*> kept_;
};

std::vector<std::uint8_t> DosTail(std::string_view text) {
  std::vector<std::uint8_t> tail{static_cast<std::uint8_t>(text.size())};
  tail.insert(tail.end(), text.begin(), text.end());
  tail.push_back(0x0D);
  return tail;
}

std::string Field(const auto& chars) { return std::string(chars.begin(), chars.end()); }

// --- What DOS is handed ---

struct LineCase {
  const char* name;
  std::string line;
  std::string program;
  std::string tail_text;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RunnerLineTest : public RunnerTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(RunnerLineTest, SplitsAtTheFirstBlankAndCutsToWhatDosTakes) {
  const LineCase& c = GetParam();
  EXPECT_EQ(RunCommand(c.line), 0);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->program, c.program);
  EXPECT_EQ(seen_->tail, DosTail(c.tail_text));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RunnerLineTest,
    ::testing::Values(
        LineCase{"TransferLineForPort2", kPort2Line, "ZQ5SCR.EXE", " PORT 2 RX -C ZQ5TERM.GFX"},
        LineCase{"NoBlankIsAllProgram", "PROGRAM.EXE", "PROGRAM.EXE", ""},
        LineCase{"TrailingBlankIsTheTail", "A.EXE ", "A.EXE", " "},
        LineCase{"OnlyTheFirstBlankSplits", "A.EXE  two  blanks", "A.EXE", "  two  blanks"},
        LineCase{"ProgramCutTo79", std::string(100, 'P') + " x", std::string(79, 'P'), " x"},
        LineCase{"TailCutTo126", "A.EXE " + std::string(200, 't'), "A.EXE",
                 " " + std::string(125, 't')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, TransferLineHasTwentyFiveCharactersAndTheParsedBlocks) {
  ASSERT_EQ(RunCommand(kPort2Line), 0);
  ASSERT_TRUE(seen_);
  ASSERT_EQ(seen_->tail.size(), 27u);
  EXPECT_EQ(seen_->tail.front(), 25);
  EXPECT_EQ(seen_->tail[1], ' ');
  EXPECT_EQ(seen_->tail.back(), 0x0D);
  EXPECT_EQ(Field(seen_->fcb1.name) + Field(seen_->fcb1.extension), "PORT       ");
  EXPECT_EQ(Field(seen_->fcb2.name) + Field(seen_->fcb2.extension), "2          ");
  EXPECT_EQ(seen_->fcb1.drive, 0);
}

// --- Where the free list is saved ---

enum class Place { kNowhere, kStack, kHeap };

struct SaveCase {
  const char* name;
  Arrangement arrangement;
  Place place;
  std::uint32_t free_list_bytes;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class RunnerSaveTest : public RunnerTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(RunnerSaveTest, SavesTheFreeListAndPutsItBack) {
  const SaveCase& c = GetParam();
  Arrange(c.arrangement);
  const MemoryPicture before = Picture();
  ASSERT_EQ(dos::HeapEnd() - before.free_list_start, c.free_list_bytes);
  const std::uint8_t* start = dos::BlockAddress(before.free_list_start);
  const std::vector<std::uint8_t> span(start, start + c.free_list_bytes);
  EXPECT_EQ(RunCommand(kPort2Line), 0);
  ASSERT_TRUE(seen_);
  if (c.place == Place::kStack) {
    EXPECT_EQ(Prefix(seen_->stack_bottom, span), span) << "the stack's bottom holds the list";
  } else {
    EXPECT_EQ(seen_->stack_bottom, kUntouchedBottom);
  }
  // A save area from the heap shows in the list: its hole shrank or went.
  EXPECT_EQ(seen_->free_list != before.free_list, c.place == Place::kHeap);
  EXPECT_EQ(Picture(), before) << "block, heap and free list as they were";
}

INSTANTIATE_TEST_SUITE_P(
    Places, RunnerSaveTest,
    ::testing::Values(
        SaveCase{"NoFreedBlocksNoSaveAreaEvenOnAShallowStack",
                 {0, {}, false, kShallowStack},
                 Place::kNowhere,
                 0},
        SaveCase{"DeepStackTakesTheList", {64, {}, false, kDeepStack}, Place::kStack, 16},
        SaveCase{"ShallowStackMeansAHeapBlock", {64, {}, false, kShallowStack}, Place::kHeap, 16},
        SaveCase{"ActiveEmulatorKeepsTheStackBottom",
                 {64, {}, false, kDeepStack, true},
                 Place::kHeap,
                 16},
        // The save area fills the only hole, so the list it was to hold is gone.
        SaveCase{"SaveAreaTakesTheOnlyHole", {16, {}, false, kShallowStack}, Place::kHeap, 16},
        // Three entries: the list's start rounds down past a blank entry's room.
        SaveCase{"ThreeHolesOnTheStack", {64, {}, false, kDeepStack, false, 3}, Place::kStack, 32},
        SaveCase{
            "ThreeHolesInAHeapBlock", {64, {}, false, kShallowStack, false, 3}, Place::kHeap, 32}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, SignatureCountsOnlyWithoutACoprocessor) {
  Arrange({64, {}, false, kDeepStack});
  std::memcpy(dos::StackSegment().data() + kSignatureOffset, "emu", 3);
  const MemoryPicture before = Picture();
  EXPECT_EQ(RunCommand(kPort2Line), 0);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->free_list, before.free_list) << "a coprocessor: the emulator is idle";
  EXPECT_NE(seen_->stack_bottom, kUntouchedBottom);

  dos::SetCoprocessorPresent(false);
  dos::StackSegment()[kSignatureOffset] = 'E';
  EXPECT_EQ(RunCommand(kPort2Line), 0);
  EXPECT_EQ(seen_->free_list, before.free_list) << "no signature: no emulator";
}

TEST_F(RunnerTest, StackPointerMustExceedTheMarginPlusTheList) {
  Arrange({64, {}, false, 1016});  // exactly 1000 + L
  EXPECT_EQ(RunCommand(kPort2Line), 0);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->stack_bottom, kUntouchedBottom);
  dos::SetStackPointer(1017);
  EXPECT_EQ(RunCommand(kPort2Line), 0);
  EXPECT_NE(seen_->stack_bottom, kUntouchedBottom);
}

TEST_F(RunnerTest, WithoutTheCopyTheProgramWouldHaveLeftTheListInRuins) {
  // The model hands the memory above the shrunk block to the program, as
  // DOS does; only the copy back makes the list whole again.
  Arrange({64, {}, false, kDeepStack});
  const std::uint32_t list_start = dos::FreeListStart();
  EXPECT_EQ(RunCommand(kPort2Line), 0);
  ASSERT_TRUE(seen_);
  EXPECT_LT(std::uint32_t{seen_->paragraphs} * kParagraph, list_start)
      << "the list lay outside the block during the run";
  void* again = dos::GetMem(64);
  EXPECT_EQ(dos::FreeListStart(), dos::HeapEnd()) << "the hole is found again and taken";
  dos::FreeMem(again, 64);
}

// --- How far the block shrinks, and the results ---

struct ResultCase {
  const char* name;
  Arrangement arrangement;
  int refuse_shrinks = 0, refuse_grows = 0;
  std::uint16_t exec_result = 0;
  std::int16_t expected;
  bool program_runs;
  std::uint32_t shrink_paragraphs;  // during the run
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class RunnerResultTest : public RunnerTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(RunnerResultTest, ResultAndWhatItLeaves) {
  const ResultCase& c = GetParam();
  Arrange(c.arrangement);
  if (c.refuse_shrinks) dos::RefuseResizes(c.refuse_shrinks, dos::ResizeKind::kShrink);
  if (c.refuse_grows) dos::RefuseResizes(c.refuse_grows, dos::ResizeKind::kGrow);
  exec_result_ = c.exec_result;
  const MemoryPicture before = Picture();
  EXPECT_EQ(RunCommand(kPort2Line), c.expected);
  EXPECT_EQ(seen_.has_value(), c.program_runs);
  if (seen_) {
    EXPECT_EQ(before.paragraphs - seen_->paragraphs, c.shrink_paragraphs);
    EXPECT_TRUE(seen_->vectors_are_the_saved_ones);
  }
  ExpectVectorsAsBefore();
  if (c.expected != -3) {
    EXPECT_EQ(Picture(), before) << "everything as it was, the save area released";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Results, RunnerResultTest,
    ::testing::Values(
        ResultCase{"ReleaseOfNothingRunsUnshrunk", {64, 0}, 0, 0, 0, 0, true, 0},
        ResultCase{"ReleaseOfOneParagraphIsTooLittle", {64, 1}, 0, 0, 0, -4, false, 0},
        ResultCase{"ReleaseJustUnder20000Bytes", {64, 1249}, 0, 0, 0, -4, false, 0},
        ResultCase{"ReleaseOf20000Bytes", {64, 1250}, 0, 0, 0, 0, true, 1250},
        ResultCase{"TooLittleOnAShallowStackReleasesTheHeapBlock",
                   {64, 100, false, kShallowStack},
                   0,
                   0,
                   0,
                   -4,
                   false,
                   0},
        ResultCase{"NoHeapRoomForTheSaveArea", {8, {}, true, kShallowStack}, 0, 0, 0, -1, false, 0},
        ResultCase{"ShrinkRefused", {64, {}, false, kShallowStack}, 1, 0, 0, -2, false, 0},
        ResultCase{
            "ProgramNotFoundRestoresAll", {64, 1250, false, kShallowStack}, 0, 0, 2, 2, true, 1250},
        ResultCase{
            "BadFormatRestoresAll", {64, 4000, false, kDeepStack}, 0, 0, 11, 11, true, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, ReleaseOfZeroStillAsksDosAndTakesItsRefusal) {
  Arrange({64, 0});
  dos::RefuseResizes(1);
  EXPECT_EQ(RunCommand(kPort2Line), -2);
  EXPECT_FALSE(seen_);
}

TEST_F(RunnerTest, RefusedRestoreLeavesTheBlockShrunkAndDoesNotWriteOutsideIt) {
  Arrange({64, {}, false, kShallowStack});
  const std::uint16_t full = dos::ProgramMcb().size_paragraphs;
  const std::uint32_t list_start = dos::FreeListStart();
  dos::RefuseResizes(1, dos::ResizeKind::kGrow);
  EXPECT_EQ(RunCommand(kPort2Line), -3);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(dos::ProgramMcb().size_paragraphs, seen_->paragraphs);
  EXPECT_LT(seen_->paragraphs, full);
  // The list, outside the block now, holds what the program left there:
  // neither the copy back nor a release of the save area wrote into it.
  const std::uint8_t* list = dos::BlockAddress(list_start);
  EXPECT_TRUE(std::all_of(list, list + (dos::HeapEnd() - list_start),
                          [](std::uint8_t b) { return b == dos::kForeignFill; }));
  ExpectVectorsAsBefore();
}

TEST_F(RunnerTest, ProgramNotInTheCurrentDirectoryGivesTwoThroughTheRealService) {
  dos::SetExecStandIn(nullptr);
  const zq5_test::ScratchDir directory("zq5-runner");
  dos::SetCurrentDirectory(directory.path().string());
  const MemoryPicture before = Picture();
  EXPECT_EQ(RunCommand("NO-SUCH-PROGRAM.EXE PORT 1"), 2);
  EXPECT_EQ(RunCommand("sh -c true"), 2) << "on PATH, but not in the current directory";
  EXPECT_EQ(Picture(), before);
  ExpectVectorsAsBefore();
  dos::SetCurrentDirectory({});
}

}  // namespace

// The memory block and heap model.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dos/dos.h"
#include "tests/support/reset.h"

namespace {

constexpr std::uint32_t kHeapBytes = 64 * 1024;
constexpr std::uint32_t kFreeEntryBytes = 8;
constexpr std::uint32_t kParagraph = 16;

class DosHeap : public ::testing::Test {
 protected:
  void SetUp() override { zq5_test::ResetProgram(kHeapBytes); }
  void TearDown() override { zq5_test::ResetProgram(); }
};

TEST_F(DosHeap, FreshHeapIsOneFreeBlockUpToTheBlockEnd) {
  EXPECT_EQ(dos::HeapTop(), dos::HeapOrg());
  EXPECT_EQ(dos::HeapEnd() - dos::HeapOrg(), kHeapBytes);
  EXPECT_EQ(dos::MaxAvail(), kHeapBytes);
  EXPECT_EQ(dos::MemAvail(), kHeapBytes);
  EXPECT_EQ(dos::FreeListStart(), dos::HeapEnd());
  EXPECT_EQ(dos::BlockParagraphs() * kParagraph, dos::HeapEnd());
}

TEST_F(DosHeap, BlocksAreRealMemoryOfTheSizeAsked) {
  auto* block = static_cast<std::uint8_t*>(dos::GetMem(100));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAA, 100);  // a sanitizer would catch a short block
  EXPECT_EQ(dos::HeapTop() - dos::HeapOrg(), 104u) << "accounted in 8-byte units";
  dos::FreeMem(block, 100);
  EXPECT_EQ(dos::HeapTop(), dos::HeapOrg());
}

TEST_F(DosHeap, HoleGoesToTheFreeListAtTheHeapEnd) {
  void* low = dos::GetMem(1000);
  void* high = dos::GetMem(2000);
  const std::uint32_t top = dos::HeapTop();
  dos::FreeMem(low, 1000);
  EXPECT_EQ(dos::HeapTop(), top) << "a hole does not lower the heap top";
  EXPECT_EQ(dos::FreeListStart(), (dos::HeapEnd() - kFreeEntryBytes) / kParagraph * kParagraph);
  EXPECT_EQ(dos::MemAvail(), kHeapBytes - 2000 - kFreeEntryBytes);
  EXPECT_EQ(dos::MaxAvail(), dos::HeapEnd() - kFreeEntryBytes - top);

  // First fit: a small block goes into the hole, not at the top.
  void* small = dos::GetMem(8);
  EXPECT_EQ(dos::HeapTop(), top);
  dos::FreeMem(small, 8);
  dos::FreeMem(high, 2000);
  EXPECT_EQ(dos::HeapTop(), dos::HeapOrg()) << "the hole merges into the heap top";
  EXPECT_EQ(dos::FreeListStart(), dos::HeapEnd());
  EXPECT_EQ(dos::MemAvail(), kHeapBytes);
}

TEST_F(DosHeap, LargestFreeBlockIsTheLargestHole) {
  void* a = dos::GetMem(8000);
  void* keep1 = dos::GetMem(8);
  void* b = dos::GetMem(16000);
  void* keep2 = dos::GetMem(8);
  void* rest = dos::GetMem(dos::MaxAvail() - 2 * kFreeEntryBytes);
  dos::FreeMem(a, 8000);
  dos::FreeMem(b, 16000);
  EXPECT_EQ(dos::MaxAvail(), 16000u);
  EXPECT_EQ(dos::MemAvail(), 24000u);
  for (void* p : {keep1, keep2, rest}) dos::FreeMem(p, 0);
  EXPECT_EQ(dos::MemAvail(), kHeapBytes);
}

TEST_F(DosHeap, AskingForMoreThanMaxAvailIsRunTimeError203) {
  try {
    dos::GetMem(kHeapBytes + 1);
    FAIL() << "no run-time error";
  } catch (const dos::RunTimeError& error) {
    EXPECT_EQ(error.code(), dos::run_time::kHeapOverflow);
  }
  EXPECT_EQ(dos::MemAvail(), kHeapBytes) << "nothing was taken";
}

TEST_F(DosHeap, FreeingAStrangePointerIsRunTimeError204) {
  int not_from_the_heap = 0;
  EXPECT_THROW(dos::FreeMem(&not_from_the_heap, sizeof not_from_the_heap), dos::RunTimeError);
  dos::FreeMem(nullptr, 10);  // nothing to release
}

TEST_F(DosHeap, ResizeCanShrinkAndGrowBackAndCanBeRefused) {
  const std::uint16_t full = dos::BlockParagraphs();
  EXPECT_EQ(dos::ResizeBlock(full - 100), 0);
  EXPECT_EQ(dos::BlockParagraphs(), full - 100);
  EXPECT_EQ(dos::ResizeBlock(full + 1), dos::error::kNotEnoughMemory)
      << "DOS has nothing beyond the block's first size";

  dos::RefuseResizes(1);
  EXPECT_EQ(dos::ResizeBlock(full), dos::error::kNotEnoughMemory);
  EXPECT_EQ(dos::BlockParagraphs(), full - 100) << "a refused resize changes nothing";
  EXPECT_EQ(dos::ResizeBlock(full), 0) << "only the next one was refused";
  EXPECT_EQ(dos::BlockParagraphs(), full);
}

TEST_F(DosHeap, ShrunkBlockLimitsTheHeap) {
  const std::uint16_t full = dos::BlockParagraphs();
  ASSERT_EQ(dos::ResizeBlock(static_cast<std::uint16_t>(dos::HeapOrg() / kParagraph + 1)), 0);
  EXPECT_EQ(dos::MaxAvail(), kParagraph);
  ASSERT_EQ(dos::ResizeBlock(full), 0);
  EXPECT_EQ(dos::MaxAvail(), kHeapBytes);
}

}  // namespace

namespace {

class DosBlockMemory : public ::testing::Test {
 protected:
  void SetUp() override { dos::ResetMemory(kHeapBytes); }
  void TearDown() override { dos::ResetMemory(); }
};

TEST_F(DosBlockMemory, FreeListLivesInTheBlockAndGoesWithIt) {
  void* hole = dos::GetMem(64);
  void* keep = dos::GetMem(8);
  dos::FreeMem(hole, 64);
  ASSERT_EQ(dos::FreeListBottom(), dos::HeapEnd() - kFreeEntryBytes);
  std::uint8_t saved[kFreeEntryBytes];
  std::memcpy(saved, dos::BlockAddress(dos::FreeListBottom()), sizeof saved);

  // A program that DOS loads above the shrunk block may overwrite the list.
  const std::uint16_t full = dos::ProgramMcb().size_paragraphs;
  ASSERT_EQ(dos::ResizeBlock(dos::PrefixSegment(), full - 100), 0);
  dos::GiveAwayMemoryAboveBlock();
  ASSERT_EQ(dos::ResizeBlock(dos::PrefixSegment(), full), 0);
  EXPECT_EQ(dos::BlockAddress(dos::FreeListBottom())[0], dos::kForeignFill);
  EXPECT_NE(dos::MemAvail(), kHeapBytes - 8 - kFreeEntryBytes)
      << "the allocator sees what lies there now: no hole";

  std::memcpy(dos::BlockAddress(dos::FreeListBottom()), saved, sizeof saved);
  EXPECT_EQ(dos::MemAvail(), kHeapBytes - 8 - kFreeEntryBytes) << "the hole is back";
  dos::FreeMem(keep, 8);
  EXPECT_EQ(dos::HeapTop(), dos::HeapOrg());
}

TEST_F(DosBlockMemory, ResizesRefusedOnlyOfTheKindAsked) {
  const std::uint16_t full = dos::ProgramMcb().size_paragraphs;
  dos::RefuseResizes(1, dos::ResizeKind::kGrow);
  EXPECT_EQ(dos::ResizeBlock(dos::PrefixSegment(), full - 10), 0) << "a shrink is not counted";
  EXPECT_EQ(dos::ResizeBlock(dos::PrefixSegment(), full), dos::error::kNotEnoughMemory);
  EXPECT_EQ(dos::ResizeBlock(dos::PrefixSegment(), full), 0);
  dos::RefuseResizes(1, dos::ResizeKind::kShrink);
  EXPECT_EQ(dos::ResizeBlock(dos::PrefixSegment(), full - 10), dos::error::kNotEnoughMemory);
  EXPECT_EQ(dos::ProgramMcb().size_paragraphs, full);
  EXPECT_EQ(dos::ResizeBlock(dos::PrefixSegment() + 1, full - 10), dos::error::kInvalidBlock);
}

}  // namespace

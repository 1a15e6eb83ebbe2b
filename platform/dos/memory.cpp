// The program's DOS memory block, the heap at its top and the stack segment.
//
// The block is an accounting model: byte offsets from the block's start,
// sizes in paragraphs for DOS. Below the heap lie the program's code, data
// and stack; the heap runs from HeapOrg up to HeapEnd, the end of the block.
// Blocks are handed out in 8-byte units, first fit from the free list, else
// from the heap top. The free list sits at the heap end, 8 bytes per entry,
// growing downward, as the run time keeps it, so FreeListStart and the room
// above HeapTop are what a program that shrinks its block must know.
//
// Every block the caller gets is a real allocation of exactly the size asked
// for, so a sanitizer sees its bounds; the offsets only do the accounting.
// The free list itself lives in the block's memory (BlockAddress), so that
// what happens to that memory while the block is shrunk happens to the list.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/dos/dos.h"

namespace dos {
namespace {

constexpr std::uint32_t kGranuleBytes = 8;
constexpr std::uint32_t kFreeEntryBytes = 8;  // two 4-byte offsets: start and end
constexpr std::uint32_t kOffsetBytes = 4;
constexpr int kBitsPerByte = 8;
constexpr std::uint8_t kLastBlockMark = 'Z';  // the control block's kind: the chain's last
// Where DOS loads the program: its prefix segment, the block's first paragraph.
constexpr std::uint16_t kProgramSegment = 0x0A00;
// The program's image (code, data, stack) below the heap.
constexpr std::uint32_t kImageBytes = 64 * 1024;
constexpr std::uint32_t kMaxBlockParagraphs = 0xFFFF;
constexpr std::uint32_t kMaxBlockBytes = kMaxBlockParagraphs * kParagraphBytes;

struct FreeBlock {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t end() const { return offset + size; }
};

struct UsedBlock {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;  // in granules' bytes, as accounted
  std::unique_ptr<std::uint8_t[]> storage;
};

struct HeapState {
  std::vector<std::uint8_t> memory;  // the whole block at its first size
  std::uint32_t heap_org = 0;
  std::uint32_t heap_top = 0;
  std::uint32_t heap_end = 0;
  std::uint16_t block_paragraphs = 0;
  std::uint16_t max_paragraphs = 0;  // all that DOS has for the block
  int refused_resizes = 0;
  ResizeKind refused_kind = ResizeKind::kAny;
  std::uint32_t free_entries = 0;  // the run time's free-list pointer, as a count
  std::map<const void*, UsedBlock> used;
  std::vector<std::uint8_t> stack = std::vector<std::uint8_t>(kStackBytes);
  std::uint16_t stack_pointer = kStackBytes;  // nothing pushed yet
  bool coprocessor = true;
};

// The free list as the allocator works on it: ascending offsets, never adjacent.
using FreeList = std::vector<FreeBlock>;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

HeapState FreshHeap(std::uint32_t heap_bytes) {
  HeapState h;
  const std::uint64_t wanted = kImageBytes + RoundUp(heap_bytes, kParagraphBytes);
  const auto block_bytes =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, kMaxBlockBytes));
  h.heap_org = kImageBytes;
  h.heap_top = kImageBytes;
  h.heap_end = block_bytes;
  h.block_paragraphs = static_cast<std::uint16_t>(block_bytes / kParagraphBytes);
  h.max_paragraphs = h.block_paragraphs;
  h.memory.assign(block_bytes, 0);
  return h;
}

HeapState& Heap() {
  static HeapState heap = FreshHeap(kDefaultHeapBytes);
  return heap;
}

}  // namespace

std::uint32_t FreeListBottom() {
  const HeapState& h = Heap();
  return h.heap_end - h.free_entries * kFreeEntryBytes;
}

namespace {

std::uint32_t LoadOffset(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < kOffsetBytes; ++i)
    value |= std::uint32_t{at[i]} << (kBitsPerByte * i);
  return value;
}

void StoreOffset(std::uint8_t* at, std::uint32_t value) {
  for (std::uint32_t i = 0; i < kOffsetBytes; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (kBitsPerByte * i));
  }
}

// Entry i (in ascending order) lies i + 1 entries below the heap end.
std::uint8_t* EntryAddress(std::uint32_t i) {
  HeapState& h = Heap();
  return h.memory.data() + h.heap_end - (i + 1) * kFreeEntryBytes;
}

FreeList LoadFreeList() {
  FreeList list;
  for (std::uint32_t i = 0; i < Heap().free_entries; ++i) {
    const std::uint8_t* entry = EntryAddress(i);
    const std::uint32_t start = LoadOffset(entry);
    const std::uint32_t end = LoadOffset(entry + kOffsetBytes);
    list.push_back({start, end > start ? end - start : 0});
  }
  return list;
}

void StoreFreeList(const FreeList& list) {
  Heap().free_entries = static_cast<std::uint32_t>(list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    std::uint8_t* entry = EntryAddress(i);
    StoreOffset(entry, list[i].offset);
    StoreOffset(entry + kOffsetBytes, list[i].end());
  }
}

// Room between the heap top and the free list, within the block as it is now.
std::uint32_t TopRoom() {
  const HeapState& h = Heap();
  const std::uint32_t block_end = h.block_paragraphs * kParagraphBytes;
  const std::uint32_t limit = std::min(FreeListBottom(), block_end);
  return limit > h.heap_top ? limit - h.heap_top : 0;
}

std::uint32_t TakeFrom(std::uint32_t size) {
  HeapState& h = Heap();
  FreeList list = LoadFreeList();
  for (auto entry = list.begin(); entry != list.end(); ++entry) {
    if (entry->size < size) continue;
    const std::uint32_t offset = entry->offset;
    entry->offset += size;
    entry->size -= size;
    if (entry->size == 0) list.erase(entry);
    StoreFreeList(list);
    return offset;
  }
  const std::uint32_t offset = h.heap_top;
  h.heap_top += size;
  return offset;
}

// Free blocks just below the heap top give their room back to it.
void LowerHeapTop(FreeList& list) {
  HeapState& h = Heap();
  while (!list.empty() && list.back().end() == h.heap_top) {
    h.heap_top = list.back().offset;
    list.pop_back();
  }
}

void GiveBack(std::uint32_t offset, std::uint32_t size) {
  HeapState& h = Heap();
  FreeList list = LoadFreeList();
  if (offset + size == h.heap_top) {
    h.heap_top = offset;
    LowerHeapTop(list);
    StoreFreeList(list);
    return;
  }
  auto next = std::lower_bound(list.begin(), list.end(), offset,
                               [](const FreeBlock& b, std::uint32_t o) { return b.offset < o; });
  const bool joins_previous = next != list.begin() && std::prev(next)->end() == offset;
  const bool joins_next = next != list.end() && next->offset == offset + size;
  if (joins_previous && joins_next) {
    std::prev(next)->size += size + next->size;
    list.erase(next);
  } else if (joins_previous) {
    std::prev(next)->size += size;
  } else if (joins_next) {
    next->offset = offset;
    next->size += size;
  } else if (FreeListBottom() - kFreeEntryBytes >= h.heap_top) {
    list.insert(next, {offset, size});
  }
  StoreFreeList(list);
  // With no room left for another entry the run time's allocator loses the
  // block's bytes, and so does this model; the storage itself is freed.
}

}  // namespace

void ResetMemory(std::uint32_t heap_bytes) { Heap() = FreshHeap(heap_bytes); }

void* GetMem(std::uint32_t size) {
  if (size == 0) return nullptr;
  const std::uint64_t accounted = RoundUp(size, kGranuleBytes);
  if (accounted > MaxAvail()) RunError(run_time::kHeapOverflow);
  const auto bytes = static_cast<std::uint32_t>(accounted);
  UsedBlock block{TakeFrom(bytes), bytes, std::make_unique<std::uint8_t[]>(size)};
  void* data = block.storage.get();
  Heap().used.emplace(data, std::move(block));
  return data;
}

// The size the caller gives is not trusted: the block is released with the
// size it was allocated with, so a wrong size cannot damage the accounting.
void FreeMem(void* block, std::uint32_t size) {
  (void)size;
  if (block == nullptr) return;
  HeapState& h = Heap();
  const auto found = h.used.find(block);
  if (found == h.used.end()) RunError(run_time::kInvalidPointer);
  const std::uint32_t offset = found->second.offset;
  const std::uint32_t accounted = found->second.size;
  h.used.erase(found);
  GiveBack(offset, accounted);
}

std::uint32_t MaxAvail() {
  std::uint32_t largest = TopRoom();
  for (const FreeBlock& b : LoadFreeList()) largest = std::max(largest, b.size);
  return largest;
}

std::uint32_t MemAvail() {
  std::uint32_t total = TopRoom();
  for (const FreeBlock& b : LoadFreeList()) total += b.size;
  return total;
}

std::uint32_t HeapOrg() { return Heap().heap_org; }
std::uint32_t HeapTop() { return Heap().heap_top; }
std::uint32_t HeapEnd() { return Heap().heap_end; }
std::uint32_t FreeListStart() { return FreeListBottom() / kParagraphBytes * kParagraphBytes; }
std::uint16_t BlockParagraphs() { return Heap().block_paragraphs; }

std::uint8_t* BlockAddress(std::uint32_t offset) {
  HeapState& h = Heap();
  assert(offset <= h.memory.size());
  return h.memory.data() + offset;
}

std::uint16_t PrefixSegment() { return kProgramSegment; }

MemoryControlBlock ProgramMcb() {
  return {kLastBlockMark, kProgramSegment, Heap().block_paragraphs};
}

// DOS gave the program all the memory it had, so a block can shrink to any
// size but never grow beyond its first size.
std::uint16_t ResizeBlock(std::uint16_t paragraphs) {
  HeapState& h = Heap();
  const bool shrinking = paragraphs < h.block_paragraphs;
  const bool counted =
      h.refused_kind == ResizeKind::kAny || (h.refused_kind == ResizeKind::kShrink) == shrinking;
  if (h.refused_resizes > 0 && counted) {
    --h.refused_resizes;
    return error::kNotEnoughMemory;
  }
  if (paragraphs > h.max_paragraphs) return error::kNotEnoughMemory;
  h.block_paragraphs = paragraphs;
  return error::kNone;
}

std::uint16_t ResizeBlock(std::uint16_t segment, std::uint16_t paragraphs) {
  if (segment != kProgramSegment) return error::kInvalidBlock;
  return ResizeBlock(paragraphs);
}

void RefuseResizes(int count, ResizeKind kind) {
  Heap().refused_resizes = std::max(count, 0);
  Heap().refused_kind = kind;
}

// What DOS hands to a program it loads: everything above the block, which
// that program may use as it likes.
void GiveAwayMemoryAboveBlock() {
  HeapState& h = Heap();
  const std::uint32_t block_end = std::uint32_t{h.block_paragraphs} * kParagraphBytes;
  if (block_end >= h.memory.size()) return;
  std::fill(h.memory.begin() + block_end, h.memory.end(), kForeignFill);
}

std::span<std::uint8_t> StackSegment() { return Heap().stack; }
std::uint16_t StackPointer() { return Heap().stack_pointer; }
void SetStackPointer(std::uint16_t stack_pointer) { Heap().stack_pointer = stack_pointer; }
bool CoprocessorPresent() { return Heap().coprocessor; }
void SetCoprocessorPresent(bool present) { Heap().coprocessor = present; }

}  // namespace dos

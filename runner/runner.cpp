// RunCommand: the terminal's memory block is shrunk to just above the heap
// top so that the external program gets as much memory as DOS can give,
// the program runs, and the block gets its size back.
//
// The heap's free list lies at the heap end, above the heap top, so the
// shrink gives it away with the rest. It is saved first, either at the
// bottom of the stack segment (free while the stack is shallow) or in a
// heap block of its own, and copied back once the block is whole again.
#include "runner/runner.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace {

// The stack room that must stay free between a save area at the bottom of
// the stack and the stack pointer.
constexpr std::uint32_t StackSaveMargin = 1000;
// The least a shrink may give back, unless it gives back nothing.
constexpr std::uint32_t MinimumRelease = 20000;
constexpr std::uint32_t kMinimumReleaseParagraphs = MinimumRelease / dos::kParagraphBytes;
// The run time's floating-point emulator marks the stack segment while it
// is active, and keeps its state at the bottom.
constexpr std::string_view EmulatorSignature = "emu";
constexpr std::size_t kEmulatorSignatureOffset = 0xE0;

constexpr std::size_t kMaxProgramFile = 79;
constexpr std::size_t kMaxTail = dos::kMaxTailText;
constexpr char kBlank = ' ';

constexpr std::int16_t kNoRoomForSaveArea = -1;
constexpr std::int16_t kShrinkRefused = -2;
constexpr std::int16_t kRestoreRefused = -3;
constexpr std::int16_t kReleaseTooSmall = -4;

// The free list as the run time keeps it: from its start F, rounded down
// to a paragraph, up to the heap end; L bytes.
struct FreeListSpan {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

FreeListSpan LocateFreeList() {
  const std::uint32_t start = dos::FreeListStart();
  return {start, dos::HeapEnd() - start};
}

struct SaveArea {
  std::uint8_t* bytes = nullptr;
  std::uint32_t heap_bytes = 0;  // the heap block's size; 0 at the stack's bottom
};

bool EmulatorActive() {
  if (dos::CoprocessorPresent()) return false;
  const std::span<const std::uint8_t> stack = dos::StackSegment();
  const auto signature = stack.subspan(kEmulatorSignatureOffset, EmulatorSignature.size());
  return std::equal(signature.begin(), signature.end(), EmulatorSignature.begin());
}

// The stack's bottom when it is free and deep enough, else a heap block of
// L bytes (none for 0 bytes). False when the heap has no such block; then
// nothing has changed. The list is located again after an allocation,
// which may have taken an entry from it.
bool ChooseSaveArea(FreeListSpan& list, SaveArea& area) {
  if (!EmulatorActive() && dos::StackPointer() > StackSaveMargin + list.length) {
    area.bytes = dos::StackSegment().data();
    return true;
  }
  if (list.length > dos::MaxAvail()) return false;
  if (list.length != 0) {
    area.bytes = static_cast<std::uint8_t*>(dos::GetMem(list.length));
    area.heap_bytes = list.length;
  }
  list = LocateFreeList();
  return true;
}

// The paragraphs above the heap top that can go, keeping one.
std::uint32_t ParagraphsToRelease() {
  const std::uint32_t room = (dos::HeapEnd() - dos::HeapTop()) / dos::kParagraphBytes;
  return room > 0 ? room - 1 : 0;
}

// The command line split at its first blank, cut to what DOS takes.
struct SplitLine {
  std::string program;
  std::string tail;  // from the blank on
};

SplitLine Split(std::string_view command_line) {
  const std::size_t blank = command_line.find(kBlank);
  const std::string_view program = command_line.substr(0, blank);
  const std::string_view tail =
      blank == std::string_view::npos ? std::string_view{} : command_line.substr(blank);
  return {std::string(program.substr(0, kMaxProgramFile)), std::string(tail.substr(0, kMaxTail))};
}

// The tail as DOS takes it: a length byte, the text and a carriage return.
std::vector<std::uint8_t> DosTail(const std::string& text) {
  std::vector<std::uint8_t> tail(text.size() + 2);
  tail.front() = static_cast<std::uint8_t>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) tail[i + 1] = static_cast<std::uint8_t>(text[i]);
  tail.back() = dos::kTailEnd;
  return tail;
}

// Swaps the run time's vectors with those it found at start; twice puts
// everything back.
void SwapRunTimeVectors() {
  for (const std::uint8_t vector : dos::kRunTimeVectors) {
    const machine::InterruptHandler current = dos::GetIntVec(vector);
    dos::SetIntVec(vector, dos::SavedVector(vector));
    dos::SetSavedVector(vector, current);
  }
}

std::uint16_t Execute(const SplitLine& line) {
  const std::vector<std::uint8_t> tail = DosTail(line.tail);
  dos::ExecParameters parameters;
  parameters.command_tail = tail;
  const std::size_t first = dos::ParseFileName(line.tail, parameters.fcb1);
  dos::ParseFileName(std::string_view(line.tail).substr(first), parameters.fcb2);
  SwapRunTimeVectors();
  const std::uint16_t result = dos::Exec(line.program, parameters);
  SwapRunTimeVectors();
  return result;
}

// From the shrink to the restore; the heap is not touched in between.
std::int16_t RunShrunk(std::string_view command_line, const FreeListSpan& list,
                       const SaveArea& area) {
  const std::uint16_t old_size = dos::ProgramMcb().size_paragraphs;
  const std::uint32_t release = ParagraphsToRelease();
  if (release >= 1 && release < kMinimumReleaseParagraphs) return kReleaseTooSmall;
  const auto new_size = static_cast<std::uint16_t>(old_size - release);
  if (dos::ResizeBlock(dos::PrefixSegment(), new_size) != dos::error::kNone) return kShrinkRefused;
  const SplitLine line = Split(command_line);
  if (list.length != 0) std::memcpy(area.bytes, dos::BlockAddress(list.start), list.length);
  const std::uint16_t exec_error = Execute(line);
  if (dos::ResizeBlock(dos::PrefixSegment(), old_size) != dos::error::kNone) return kRestoreRefused;
  if (list.length != 0) std::memcpy(dos::BlockAddress(list.start), area.bytes, list.length);
  return static_cast<std::int16_t>(exec_error);
}

}  // namespace

std::int16_t RunCommand(std::string_view command_line) {
  FreeListSpan list = LocateFreeList();
  SaveArea area;
  if (!ChooseSaveArea(list, area)) return kNoRoomForSaveArea;
  const std::int16_t result = RunShrunk(command_line, list, area);
  // After a refused restore the free list lies outside the block, and
  // releasing the save area would write into it: the block stays taken, and
  // the caller ends the program anyway.
  if (area.heap_bytes != 0 && result != kRestoreRefused) dos::FreeMem(area.bytes, area.heap_bytes);
  return result;
}

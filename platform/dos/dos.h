// The small DOS under the program: files in the current directory, the
// interrupt vector services, the program's memory block with its heap, the
// exit chain with Halt, run-time errors and the Ctrl-Break flag.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/cpu.h"

namespace dos {

// DOS error codes.
namespace error {
inline constexpr std::uint16_t kNone = 0;
inline constexpr std::uint16_t kFileNotFound = 2;
inline constexpr std::uint16_t kPathNotFound = 3;
inline constexpr std::uint16_t kTooManyOpenFiles = 4;
inline constexpr std::uint16_t kAccessDenied = 5;
inline constexpr std::uint16_t kInvalidHandle = 6;
inline constexpr std::uint16_t kNotEnoughMemory = 8;
inline constexpr std::uint16_t kInvalidBlock = 9;  // a memory block address DOS does not know
inline constexpr std::uint16_t kBadEnvironment = 10;
inline constexpr std::uint16_t kBadFormat = 11;
inline constexpr std::uint16_t kInvalidAccess = 12;  // an open mode other than 0, 1, 2
}  // namespace error

namespace open_mode {
inline constexpr std::uint8_t kRead = 0;
inline constexpr std::uint8_t kWrite = 1;
inline constexpr std::uint8_t kReadWrite = 2;
}  // namespace open_mode

using FileHandle = std::uint16_t;

// --- The current directory ---
// Where file and program names are looked up: the process's working
// directory until set (an empty path means just that).
// Setting it starts MissingNames afresh.
void SetCurrentDirectory(std::string path);
const std::string& CurrentDirectory();
// The files the program opened and the programs it ran that were not in
// the current directory, each once, in the order first looked for: what
// the user is told after the program ends, beside its own screen text.
const std::vector<std::string>& MissingNames();

// --- Files (INT 21h 3Dh, 3Fh, 42h, 3Eh, 57h) ---
// Names are looked up case-insensitively in the current directory. Mode 2
// refuses a file that has no write bits with code 5, for root too.
std::uint16_t OpenFile(std::string_view name, std::uint8_t mode, FileHandle& handle);
// Reads up to buffer.size() bytes; fewer at the end of the file.
std::uint16_t ReadFile(FileHandle handle, std::span<std::uint8_t> buffer,
                       std::uint16_t& bytes_read);
std::uint16_t SeekFile(FileHandle handle, std::uint32_t position);  // from the start
std::uint16_t CloseFile(FileHandle handle);
// The last-write stamp in DOS's packed form: date = (year-1980)<<9 | month<<5
// | day, time = hour<<11 | minute<<5 | second/2, in local time.
std::uint16_t GetFileStamp(FileHandle handle, std::uint16_t& date, std::uint16_t& time);
// Closes every open handle (tests, and a fresh start).
void CloseAllFiles();

// --- Interrupt vectors (INT 21h 35h and 25h) ---
machine::InterruptHandler GetIntVec(std::uint8_t vector);
void SetIntVec(std::uint8_t vector, machine::InterruptHandler handler);

// --- The program's memory block and heap ---
// The block is a model with sizes in paragraphs; the heap sits at its top and
// hands out real memory of the exact size asked for, so that a sanitizer sees
// every block's bounds. Addresses below are byte offsets in the block.
inline constexpr std::uint32_t kDefaultHeapBytes = 256 * 1024;
inline constexpr std::uint32_t kParagraphBytes = 16;
// A fresh block and heap, and a fresh stack segment with nothing pushed.
void ResetMemory(std::uint32_t heap_bytes = kDefaultHeapBytes);
void* GetMem(std::uint32_t size);  // a run-time error (203) when it does not fit
void FreeMem(void* block, std::uint32_t size);
std::uint32_t MaxAvail();  // the largest free block
std::uint32_t MemAvail();  // all free bytes
std::uint32_t HeapOrg();
std::uint32_t HeapTop();         // first byte above the blocks in use
std::uint32_t HeapEnd();         // the end of the block
std::uint32_t FreeListBottom();  // the lowest byte of the free list
std::uint32_t FreeListStart();   // FreeListBottom rounded down to a paragraph
std::uint16_t BlockParagraphs();
// The block's memory at offset, as the program reaches it with a pointer;
// the free list lies there, at the heap end.
std::uint8_t* BlockAddress(std::uint32_t offset);
// The program's prefix segment: the block's first paragraph.
std::uint16_t PrefixSegment();
// The memory control block in the paragraph below the program's block.
struct MemoryControlBlock {
  std::uint8_t kind;              // 'Z': the last block of the chain
  std::uint16_t owner;            // the prefix segment of the owning program
  std::uint16_t size_paragraphs;  // the size word, at offset 3
};
MemoryControlBlock ProgramMcb();
// INT 21h 4Ah: 0 or a DOS error code (8 when refused).
std::uint16_t ResizeBlock(std::uint16_t paragraphs);
// The same with the block's segment, as the call takes it (9 for another).
std::uint16_t ResizeBlock(std::uint16_t segment, std::uint16_t paragraphs);
// Tests: the next count resizes of that kind are refused.
enum class ResizeKind : std::uint8_t { kAny, kShrink, kGrow };
void RefuseResizes(int count, ResizeKind kind = ResizeKind::kAny);
// What a program that DOS loads finds in the memory above the block, which
// it may use as it likes. Load-and-execute leaves it there.
inline constexpr std::uint8_t kForeignFill = 0xE5;
void GiveAwayMemoryAboveBlock();

// --- The stack segment ---
// A segment of its own; the stack grows downward from its end, and the
// bytes from offset 0 up to the stack pointer are free.
inline constexpr std::uint16_t kStackBytes = 16384;
std::span<std::uint8_t> StackSegment();
std::uint16_t StackPointer();
void SetStackPointer(std::uint16_t stack_pointer);  // tests
// Whether the run time found a coprocessor; without one its floating-point
// emulator is active and keeps its state at the bottom of the stack segment.
bool CoprocessorPresent();
void SetCoprocessorPresent(bool present);  // tests

// --- Load and execute (INT 21h 4B00h) ---
// A default file control block as DOS's file-name parser fills it.
struct FileControlBlock {
  std::uint8_t drive = 0;  // 0 the default drive, 1 A:, 2 B:, ...
  std::array<char, 8> name{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::array<char, 3> extension{' ', ' ', ' '};
};
// INT 21h 29h: skips leading separators, parses [d:]name[.ext] in capitals,
// '*' filling with '?'. Returns how many characters of text it used.
std::size_t ParseFileName(std::string_view text, FileControlBlock& fcb);

inline constexpr std::uint8_t kTailEnd = 0x0D;  // a command tail ends with CR
inline constexpr std::size_t kMaxTailText = 126;
struct ExecParameters {
  std::uint16_t environment = 0;  // 0: a copy of the caller's own
  // A length byte, the text and kTailEnd.
  std::span<const std::uint8_t> command_tail;
  FileControlBlock fcb1, fcb2;
};
// Runs program, a file in the current directory found whatever its case
// (never along a path, never through a shell), with the tail's words as its
// arguments, and waits until it ends. Its standard input and output are the
// line of the COM port in use (Machine::ComInUse), lent to it for the run;
// its standard error is what the Linux side's exec hooks give it. 0, or the DOS
// error code of a failed start: 2 not found, 3 a name with a path, 5 access
// denied, 8 not enough memory, 10 bad environment, 11 bad format. The
// program's own exit code is not looked at.
std::uint16_t Exec(std::string_view program, const ExecParameters& parameters);
// What the Linux side's watch over a running program decided.
enum class RunWatch : std::uint8_t {
  kEnded,  // the program ended by itself
  kStop,   // the program is to be stopped (the user cancelled, Ctrl-Break)
};
// How the Linux side shares the user's terminal with the program: before gives
// the descriptor for the program's standard error, after takes the
// terminal back. during serves the user while the program runs: it returns
// kEnded once ended_fd is readable (the program has ended), or kStop; then
// the program is asked to stop (SIGTERM) and, if it has not ended within
// kStopGraceMs, killed. Without hooks the program's standard error is ours
// and nothing but its end ends the wait.
struct ExecHooks {
  std::function<int()> before;
  std::function<void()> after;
  std::function<RunWatch(int ended_fd)> during;
};
inline constexpr int kStopGraceMs = 2000;
void SetExecHooks(ExecHooks hooks);
// Told, as the line is given back, what goes back to the UART of what the
// program never read (LineRelay::WhenGivenBack); nullptr for none.
using GivenBackHook = std::function<void(std::span<const std::uint8_t> unread)>;
void SetGivenBackHook(GivenBackHook hook);
// Tests: run stand_in instead of a program, with what Exec was given. It
// returns what Exec returns; nullptr puts the real one back.
using ExecStandIn = std::function<std::uint16_t(std::string_view, const ExecParameters&)>;
void SetExecStandIn(ExecStandIn stand_in);
// How long the line waits for the UART's transmitter before it is lent.
inline constexpr machine::Micros kDrainLimitUs = 2'000'000;

// --- The run time's interrupt vectors ---
// The vectors that the run time takes over at start, and the values that
// they had before it did, which a program it starts should find.
inline constexpr std::array<std::uint8_t, 18> kRunTimeVectors = {
    0x00, 0x02, 0x1B, 0x23, 0x24, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x75};
// nullptr for a vector that is not one of them.
machine::InterruptHandler SavedVector(std::uint8_t vector);
void SetSavedVector(std::uint8_t vector, machine::InterruptHandler handler);
// Tests: no hooks, no stand-in, no saved vectors.
void ResetExec();

// --- The exit chain, Halt and run-time errors ---
namespace run_time {
inline constexpr int kHeapOverflow = 203;
inline constexpr int kInvalidPointer = 204;
}  // namespace run_time
// A run-time error: the program cannot go on. RunProgram reports it.
class RunTimeError : public std::runtime_error {
 public:
  explicit RunTimeError(int code);
  int code() const { return code_; }

 private:
  int code_;
};
[[noreturn]] void RunError(int code);  // throws RunTimeError

using ExitProc = void (*)();
// The "first handler" slot: a handler saves it, puts itself there, and puts
// the saved one back when it runs.
ExitProc GetExitProc();
void SetExitProc(ExitProc handler);
// Runs the exit chain and ends the program with code.
[[noreturn]] void Halt(int code);
inline constexpr int kRunTimeErrorExit = 1;
// Runs program with its arguments as DOS would: a normal return is exit code
// 0, Halt gives its code, an exception that escapes is a run-time error
// (reported on standard error, exit code kRunTimeErrorExit). The exit chain
// runs in every case. Returns the exit code.
int RunProgram(const std::function<void(const std::vector<std::string>&)>& program,
               const std::vector<std::string>& args);

// --- Ctrl-Break ---
void RequestBreak();  // async-signal-safe
bool BreakPending();
void ClearBreak();

}  // namespace dos

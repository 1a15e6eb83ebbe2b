// The PC as the program's own modules reach it: the CPU's I/O ports, its
// interrupt flag, its halt, the interrupt vector table and memory at a
// segment (video memory), all on the current machine. This is the whole
// door into the machine for the program: it never sees a Machine, its
// lines or its devices, and the build gives it no other machine header
// than this one and video_memory.h.
//
// Every function here runs on the CPU's thread, the thread that built the
// current machine (see machine.h), and is a point where the CPU notices
// interrupts, but for InterruptsEnabled and the vector table.
#pragma once

#include <cstdint>
#include <span>

namespace machine {

using IoPort = std::uint16_t;
using InterruptHandler = void (*)();
using Micros = std::int64_t;

namespace pic {  // 8259 ports and commands
inline constexpr IoPort kCommandPort = 0x20;
inline constexpr IoPort kMaskPort = 0x21;
inline constexpr std::uint8_t kEndOfInterrupt = 0x20;  // non-specific EOI
inline constexpr std::uint8_t kFirstVector = 0x08;     // IRQ n on vector 8 + n
}  // namespace pic

// CLI: no handler runs until EnableInterrupts. Never nested.
void DisableInterrupts();
// STI: delivers what became pending meanwhile.
void EnableInterrupts();
// The interrupt flag as the calling code sees it (false inside a handler).
bool InterruptsEnabled();

// A point where the CPU notices interrupts: what the lines handed over is
// taken, what is due is run and pending interrupts are delivered. Cheap
// when there is nothing to do; the kit calls it at its poll points.
void Poll();

// HLT with a time limit: returns once an interrupt has been delivered or
// timeout has passed, whichever comes first (Machine::WaitForInterrupt).
void WaitForInterrupt(Micros timeout);
// The same, to a deadline on the machine's clock: a wait cut into slices
// that each end at their own deadline lasts as long however late the
// wakes come.
void WaitForInterruptUntil(Micros deadline);
// The machine's clock, in microseconds since it was built.
Micros Now();

std::uint8_t PortIn(IoPort port);
void PortOut(IoPort port, std::uint8_t value);
std::uint16_t PortInWord(IoPort port);
// A word write: the low byte goes to port, the high byte to port + 1.
void PortOutWord(IoPort port, std::uint16_t value);

// The interrupt vector table (DOS reaches it through INT 21h 25h and 35h).
InterruptHandler GetVector(std::uint8_t vector);
void SetVector(std::uint8_t vector, InterruptHandler handler);

// The bytes from segment:0000 to the end of the video memory that holds
// that segment (the layout is in video_memory.h); empty when nothing is
// there. Writes through it are video memory writes; a writer says so with
// VideoMemoryChanged when it is done, so that the screen is drawn again.
std::span<std::uint8_t> VideoMemory(std::uint16_t segment);
void VideoMemoryChanged();

}  // namespace machine

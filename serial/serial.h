// The serial port driver: takes over one of COM1 to COM4 with an interrupt
// handler of its own, keeps a 4096-byte receive ring and a 4096-byte
// transmit ring, sets line speed and character format, and gives the port
// back however the program ends.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"

inline constexpr std::uint16_t kRingSize = 4096;

// A ring with 1-based Head and Tail. Count is read by the main side without
// disabling interrupts, so it is an atomic 16-bit value.
template <typename Index>
struct ByteRing {
  std::uint8_t Buffer[kRingSize] = {};  // slots 1..4096 at Buffer[0..4095]
  Index Head = 0;
  Index Tail = 0;
  std::atomic<Index> Count = 0;
};
using RxByteRing = ByteRing<std::uint16_t>;
using TxByteRing = ByteRing<std::int16_t>;

// The driver's one state. Com_ResetDriver puts it back to program load.
struct ComDriverState {
  bool Installed = false;
  machine::IoPort RbrAddress = 0, IerAddress = 0, IirAddress = 0, LcrAddress = 0, McrAddress = 0,
                  LsrAddress = 0, MsrAddress = 0;
  std::uint8_t VectorNumber = 0;
  std::uint8_t IrqMask = 0;
  std::uint8_t SavedIer = 0, SavedMcr = 0, SavedPicMask = 0;
  machine::InterruptHandler SavedVector = nullptr;
  dos::ExitProc SavedExitHandler = nullptr;
  RxByteRing RxRing;
  TxByteRing TxRing;
};
extern ComDriverState ComDriver;

// Start-up step: put Com_ExitHandler first in the exit chain.
void Com_Startup();
// Back to the state at program load (tests).
void Com_ResetDriver();

void Com_Install(std::uint16_t Port, std::uint16_t& Error);  // Error: 0, 1, 2 or 3
void Com_Uninstall();                                        // idempotent
void Com_SetSpeed(std::uint16_t Speed);                      // bits per second
void Com_SetFormat(std::uint8_t Format, std::uint8_t StopBits);
void Com_ExitHandler();

bool Com_RxEmpty();
std::uint8_t Com_ReadByte();  // 0 when empty or not installed
bool Com_TxReady();
void Com_WriteByte(std::uint8_t b);  // waits while the transmit ring is full
void Com_ClearRx();
void Com_ClearTx();
void Com_Isr();  // the UART's interrupt handler

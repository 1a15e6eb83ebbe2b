// The 8259 programmable interrupt controller, as the PC's BIOS leaves it:
// eight IRQ lines, edge triggered, fixed priority (IRQ 0 highest), vectors
// 8 to 15.
//
// Ports:
//   0x20  write: OCW2 (0x20 non-specific EOI, 0x60 + n specific EOI for IRQ n),
//                OCW3 (0x0A read IRR, 0x0B read ISR); ICW1 is ignored
//         read:  the IRR or ISR, as OCW3 last selected (IRR at start)
//   0x21  read/write: the interrupt mask register (a set bit masks the IRQ)
//
// A rising edge on an IRQ line sets its request bit; the request is dropped
// again if the line falls before the CPU takes it. Taking an interrupt moves
// the request into the in-service register, which holds it (and every IRQ of
// the same or lower priority) until an end of interrupt. Private to the machine:
// a pure model with no thread of its own, driven by the CPU's thread alone.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "platform/machine/io_bus.h"

namespace machine {

namespace pic {
inline constexpr int kIrqLines = 8;
inline constexpr std::uint8_t kSpecificEoi = 0x60;  // OCW2 with the IRQ in bits 0-2
inline constexpr std::uint8_t kOcw2Mask = 0xF8;
inline constexpr std::uint8_t kIrqBits = 0x07;
inline constexpr std::uint8_t kReadIrr = 0x0A;  // OCW3
inline constexpr std::uint8_t kReadIsr = 0x0B;  // OCW3
// What the BIOS leaves masked: the serial and printer lines (3, 4, 5, 7).
inline constexpr std::uint8_t kBiosMask = 0xB8;
}  // namespace pic

class Pic : public IoDevice {
 public:
  Pic();

  std::uint8_t Read(IoPort port) override;
  void Write(IoPort port, std::uint8_t value) override;

  // A device's output on an IRQ line. Several devices may share one line:
  // each has its own bit in source_bit, and the line is the OR of them.
  void SetSource(int irq, std::uint8_t source_bit, bool level);

  // The IRQ the CPU would take now, if any.
  std::optional<int> Deliverable() const;
  // The same as a plain number, -1 for none, in bit operations: on the
  // path of every interrupt. The lowest set bit is the highest priority,
  // so a request wins when its bit is below the lowest bit in service.
  int DeliverableIrq() const {
    const unsigned requests = irr_ & static_cast<std::uint8_t>(~imr_);
    const unsigned first_request = requests & (0u - requests);
    const unsigned first_serving = isr_ & (0u - isr_);
    if (first_request == 0 || (first_serving != 0 && first_request >= first_serving)) return -1;
    return std::countr_zero(first_request);
  }
  // The CPU takes the interrupt: request into service.
  void Acknowledge(int irq);
  // An end of interrupt for one IRQ, for a vector with no handler.
  void EndOfInterrupt(int irq);
  // Is an interrupt deliverable now? Kept up to date, for the CPU's every poll.
  bool HasDeliverable() const { return has_deliverable_; }

  std::uint8_t Mask() const { return imr_; }
  std::uint8_t InService() const { return isr_; }
  std::uint8_t Requests() const { return irr_; }

 private:
  void Update();
  void NonSpecificEoi();

  std::uint8_t imr_ = pic::kBiosMask;
  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  bool read_isr_ = false;
  std::uint8_t sources_[pic::kIrqLines] = {};
  bool has_deliverable_ = false;
};

}  // namespace machine

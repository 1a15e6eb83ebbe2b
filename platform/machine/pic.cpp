/*
 * Keeps the requests, the IRQs in service and the mask as bit sets, fed by device levels and port
 * writes. A rising line sets a request, Acknowledge moves it into service, and an end of interrupt
 * clears it there. Whatever changes these sets must end in Update, because HasDeliverable returns
 * a cached answer.
 */
#include "platform/machine/pic.h"

#include <bit>

#include "platform/machine/machine.h"

namespace machine {
namespace {

constexpr std::uint8_t Bit(int irq) { return static_cast<std::uint8_t>(1u << irq); }

// The lowest-numbered set bit, which is the highest priority.
std::optional<int> Highest(std::uint8_t bits) {
  if (bits == 0) return std::nullopt;
  return std::countr_zero(bits);
}

}  // namespace

Pic::Pic() = default;

std::uint8_t Pic::Read(IoPort port) {
  if (port == pic::kMaskPort) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic::Write(IoPort port, std::uint8_t value) {
  if (port == pic::kMaskPort) {
    imr_ = value;
  } else if (value == pic::kEndOfInterrupt) {
    NonSpecificEoi();
  } else if ((value & pic::kOcw2Mask) == pic::kSpecificEoi) {
    // For example 0x63 masked with 0xF8 is 0x60, and its low bits clear IRQ 3 alone.
    isr_ &= static_cast<std::uint8_t>(~Bit(value & pic::kIrqBits));
  } else if (value == pic::kReadIrr || value == pic::kReadIsr) {
    read_isr_ = value == pic::kReadIsr;
  }
  // Initialisation words and the other commands: the BIOS set-up stays.
  Update();
}

void Pic::SetSource(int irq, std::uint8_t source_bit, bool level) {
  if (irq < 0 || irq >= pic::kIrqLines) return;
  const bool was_high = sources_[irq] != 0;
  if (level) {
    sources_[irq] |= source_bit;
  } else {
    sources_[irq] &= static_cast<std::uint8_t>(~source_bit);
  }
  const bool is_high = sources_[irq] != 0;
  // Only the step from no source to some source makes a request. If sources go from 0x01 to 0x05,
  // the line was already high and nothing new is requested.
  if (is_high && !was_high) irr_ |= Bit(irq);
  if (!is_high) irr_ &= static_cast<std::uint8_t>(~Bit(irq));
  Update();
}

std::optional<int> Pic::Deliverable() const {
  const int irq = DeliverableIrq();
  if (irq < 0) return std::nullopt;
  return irq;
}

void Pic::Acknowledge(int irq) {
  irr_ &= static_cast<std::uint8_t>(~Bit(irq));
  isr_ |= Bit(irq);
  Update();
}

void Pic::EndOfInterrupt(int irq) {
  isr_ &= static_cast<std::uint8_t>(~Bit(irq));
  Update();
}

void Pic::NonSpecificEoi() {
  // With isr_ at 0x18 this ends IRQ 3 and leaves IRQ 4; with nothing in service it does nothing.
  // Write calls Update afterwards.
  if (const std::optional<int> serving = Highest(isr_)) {
    isr_ &= static_cast<std::uint8_t>(~Bit(*serving));
  }
}

void Pic::Update() { has_deliverable_ = DeliverableIrq() >= 0; }

}  // namespace machine

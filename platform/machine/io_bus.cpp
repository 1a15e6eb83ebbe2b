// The I/O port bus: one device pointer per port, claimed and given up by
// PortRegistration, and an optional trace of the accesses.
#include "platform/machine/io_bus.h"

#include <utility>

#include "platform/machine/cpu_state.h"

namespace machine {
namespace {

constexpr std::size_t kPortCount = 65536;

}  // namespace

PortRegistration::PortRegistration(IoBus& bus, IoPort first, IoPort count, IoDevice& device)
    : bus_(&bus), first_(first), count_(count) {
  bus.Claim(first, count, &device);
}

PortRegistration::PortRegistration(PortRegistration&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)), first_(other.first_), count_(other.count_) {}

PortRegistration& PortRegistration::operator=(PortRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    bus_ = std::exchange(other.bus_, nullptr);
    first_ = other.first_;
    count_ = other.count_;
  }
  return *this;
}

PortRegistration::~PortRegistration() { Release(); }

void PortRegistration::Release() {
  if (bus_ != nullptr) {
    bus_->Unclaim(first_, count_);
    bus_ = nullptr;
  }
}

IoBus::IoBus() : devices_(kPortCount, nullptr) {}
IoBus::~IoBus() = default;

std::uint8_t IoBus::Read(IoPort port) {
  IoDevice* device = devices_[port];
  const std::uint8_t value = device != nullptr ? device->Read(port) : kOpenBus;
  if (tracing_ && trace_reads_) Trace(port, value, false);
  return value;
}

void IoBus::Write(IoPort port, std::uint8_t value) {
  if (tracing_) Trace(port, value, true);
  if (IoDevice* device = devices_[port]; device != nullptr) device->Write(port, value);
}

// Apart from Read and Write, which every access runs through: the trace is
// for tests, and its code would weigh on the accesses that keep none.
void IoBus::Trace(IoPort port, std::uint8_t value, bool is_write) {
  const detail::CpuState cpu = detail::CallerCpuState();
  trace_.push_back({port, value, is_write, cpu.interrupts_enabled, cpu.in_handler});
}

void IoBus::StartTrace(bool reads_too) {
  tracing_ = true;
  trace_reads_ = reads_too;
  trace_.clear();
}

void IoBus::StopTrace() { tracing_ = false; }

std::vector<IoTraceEntry> IoBus::TakeTrace() { return std::exchange(trace_, {}); }

void IoBus::Claim(IoPort first, IoPort count, IoDevice* device) {
  for (std::size_t i = 0; i < count && first + i < kPortCount; ++i) devices_[first + i] = device;
}

void IoBus::Unclaim(IoPort first, IoPort count) {
  for (std::size_t i = 0; i < count && first + i < kPortCount; ++i) devices_[first + i] = nullptr;
}

}  // namespace machine

// The PC's I/O port bus: devices claim port ranges, the CPU reads and writes
// bytes and words, and a test can keep a trace of the accesses together with
// the state of the interrupt flag at each one. A pure model, on the CPU's
// thread alone.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine/cpu.h"

namespace machine {

// What a port nobody claims reads as.
inline constexpr std::uint8_t kOpenBus = 0xFF;

// A device behind one or more I/O ports. Only the CPU's thread reaches the
// bus, so a device needs no lock of its own.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual std::uint8_t Read(IoPort port) = 0;
  virtual void Write(IoPort port, std::uint8_t value) = 0;
};

// One port access as the trace keeps it.
struct IoTraceEntry {
  IoPort port = 0;
  std::uint8_t value = 0;
  bool is_write = true;
  bool interrupts_enabled = true;  // the CPU's interrupt flag at the access
  bool in_handler = false;         // made by an interrupt handler
  bool operator==(const IoTraceEntry&) const = default;
};

class IoBus;

// A claim on a range of ports that is given up when the object is destroyed.
class PortRegistration {
 public:
  PortRegistration() = default;
  PortRegistration(IoBus& bus, IoPort first, IoPort count, IoDevice& device);
  PortRegistration(PortRegistration&& other) noexcept;
  PortRegistration& operator=(PortRegistration&& other) noexcept;
  PortRegistration(const PortRegistration&) = delete;
  PortRegistration& operator=(const PortRegistration&) = delete;
  ~PortRegistration();

 private:
  void Release();
  IoBus* bus_ = nullptr;
  IoPort first_ = 0;
  IoPort count_ = 0;
};

class IoBus {
 public:
  IoBus();
  ~IoBus();

  std::uint8_t Read(IoPort port);
  void Write(IoPort port, std::uint8_t value);

  // Trace of port writes (and of reads, when asked for), oldest first.
  void StartTrace(bool reads_too = false);
  void StopTrace();
  std::vector<IoTraceEntry> TakeTrace();

 private:
  friend class PortRegistration;
  void Claim(IoPort first, IoPort count, IoDevice* device);
  void Unclaim(IoPort first, IoPort count);
  [[gnu::noinline, gnu::cold]] void Trace(IoPort port, std::uint8_t value, bool is_write);

  std::vector<IoDevice*> devices_;  // one slot per port, 65536
  bool tracing_ = false;
  bool trace_reads_ = false;
  std::vector<IoTraceEntry> trace_;
};

}  // namespace machine

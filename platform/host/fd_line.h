// A line over one file descriptor (a tty, a socket, a pty master): a reader
// thread that hands what arrives to the machine, and writes that wait a
// bounded time for a slow far end.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/host/fd.h"
#include "platform/machine/line.h"

namespace host {

class FdLine : public machine::Line {
 public:
  ~FdLine() override;
  void Start(machine::LineSink& sink) override;
  void Send(std::span<const std::uint8_t> bytes) override;
  void Stop() override;
  std::string Describe() const override { return description_; }

 protected:
  FdLine(UniqueFd fd, std::string description);
  int fd() const { return fd_.get(); }
  // Stops the reader and closes the descriptor (the far end sees it go).
  void Close();
  // Each chunk that arrives, on the reader thread. The plain line hands it
  // on; a protocol decodes it first. False: the machine is stopping.
  virtual bool Deliver(std::span<const std::uint8_t> bytes, machine::LineSink& sink);
  // The far end went away (on the reader thread, before the sink hears that
  // the line closed). A network, command or pseudo-terminal line says so as
  // a modem does when its carrier drops; a device leaves that to its modem.
  virtual void FarEndGone(machine::LineSink& sink);
  // Writes all of bytes unless the far end stops taking them for
  // kSendStallMs or has gone; what cannot be written is dropped, as a
  // line with nobody listening loses it. Safe from any one thread at a time.
  bool WriteAll(std::span<const std::uint8_t> bytes);

 private:
  void ReadLoop(machine::LineSink& sink);

  UniqueFd fd_;
  std::string description_;
  WakePipe stop_;
  std::thread reader_;
  std::atomic<bool> gone_{false};  // the far end closed or failed
  bool is_socket_ = false;
};

}  // namespace host

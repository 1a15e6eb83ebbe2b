// A line whose far end is reached on a thread of its own (a telnet or TCP
// connect, its name lookup first), so that the program's thread never
// waits for the network: the line is there at once, silent, and what the
// UART sends meanwhile waits (up to kSendQueueLimit bytes) for the call to
// go through. Then the carrier comes back and the connected line takes
// over; a call that fails says NO CARRIER, as a modem whose call did not
// go through. The connect is bounded by the line's own time-out.
//
// Threads: the connect runs on a thread that nothing waits for: Stop
// returns at once, and a connect that ends after it closes what it made.
// The line's calls come from the machine's thread; the connect thread
// hands over under the line's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/machine/line.h"

namespace linux_side {

class ConnectingLine final : public machine::Line {
 public:
  // Opens the far end's line (null and why when it cannot), on the
  // connect thread: it must own everything it uses.
  using Open = std::function<std::unique_ptr<machine::Line>(std::string& why)>;
  // Why the call failed, on the connect thread.
  using Failed = std::function<void(const std::string& why)>;
  // description: what the line is called until the far end's line is there.
  ConnectingLine(Open open, std::string description, Failed failed);
  ~ConnectingLine() override { Stop(); }

  void Start(machine::LineSink& sink) override;
  void Send(std::span<const std::uint8_t> bytes) override;
  void Configure(const machine::LineSettings& settings) override;
  void Stop() override;
  std::string Describe() const override;
  std::size_t SendRoom() override;

  struct Call;  // what the connect thread shares with the line

 private:
  Open open_;
  Failed failed_;
  std::shared_ptr<Call> call_;
};

// Whether line (under its stages) is still to connect, and raises the
// carrier itself once it has.
bool ConnectsLater(const machine::Line& line);

}  // namespace linux_side

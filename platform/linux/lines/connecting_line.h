// A line whose far end is reached on a thread of its own (a telnet or TCP
// connect, its name lookup first), so that the program's thread never
// waits long for the network. A connect that ends within a short wait
// gives its line (or its failure) as an open on the spot would; one that
// takes longer gives a ConnectingLine: there at once and silent, what the
// UART sends meanwhile waits (up to kSendQueueLimit bytes) for the call to
// go through. Then the carrier comes back and the connected line takes
// over; a call that fails says NO CARRIER, as a modem whose call did not
// go through. A connect, its name lookup included, that has not ended
// within its time limit fails so; what it makes later is closed unused.
//
// Threads: the connect runs on a thread that nothing waits for after the
// first wait: Stop returns at once, and a connect that ends after it
// closes what it made. The line's calls come from the machine's thread;
// the connect thread hands over under the line's lock.
#pragma once

#include <chrono>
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
  struct Call;  // what the connect thread shares with the line

  // From ConnectAside.
  ConnectingLine(std::shared_ptr<Call> call, Failed failed);
  ~ConnectingLine() override { Stop(); }

  void Start(machine::LineSink& sink) override;
  void Send(std::span<const std::uint8_t> bytes) override;
  void Configure(const machine::LineSettings& settings) override;
  void Stop() override;
  std::string Describe() const override;
  std::size_t SendRoom() override;

 private:
  std::shared_ptr<Call> call_;
};

// How long an open waits for its connect before the program goes on.
inline constexpr std::chrono::milliseconds kConnectWaitOnTheSpot{250};
// How long a connect may take, its name lookup included, before it fails.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{30'000};

// Starts open on a thread of its own and waits for it up to wait: its line
// (null, and why) when it ended by then, or else a ConnectingLine called
// description until the far end's line is there, which tells failed if
// the call does not go through or has not within limit.
std::unique_ptr<machine::Line> ConnectAside(ConnectingLine::Open open, std::string description,
                                            ConnectingLine::Failed failed,
                                            std::chrono::milliseconds wait,
                                            std::chrono::milliseconds limit, std::string& why);

// Whether line (under its stages) is still to connect, and raises the
// carrier itself once it has.
bool ConnectsLater(const machine::Line& line);

}  // namespace linux_side

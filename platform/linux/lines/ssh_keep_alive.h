// Private to the lines: when an SSH line asks a silent host whether it is
// still there, and when it gives the host up, as OpenSSH's
// ServerAliveInterval and ServerAliveCountMax do. Anything the host sends
// is its answer. The decision takes the time from its caller, so that it
// holds no clock and no socket of its own.
#pragma once

#include <chrono>
#include <cstdint>

namespace linux_side {

// What the line does now.
enum class AliveStep : std::uint8_t {
  Wait,  // nothing yet
  Ask,   // send the host a request that it must answer
  Drop,  // the host let every asking go unanswered: the carrier is lost
};

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;
  // interval_s of 0 never asks (and never drops); count is how many
  // askings may go unanswered, at least 1.
  KeepAlive(int interval_s, int count, Clock::time_point now);
  // The host sent something: it is there.
  void Heard(Clock::time_point now);
  // The step due at now; each Ask is given once per silent interval.
  AliveStep Next(Clock::time_point now);
  // How long a wait at now may last before the next step is due, in
  // milliseconds as poll(2) takes them: -1 (for ever) when it never asks.
  int WaitMs(Clock::time_point now) const;

 private:
  Clock::duration interval_;
  int count_;
  int unanswered_ = 0;
  Clock::time_point due_;  // when the host is next asked, or given up
};

}  // namespace linux_side

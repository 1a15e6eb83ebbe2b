/*
 * A silence timer its caller drives: Heard restarts it, WaitMs bounds the poll, and Next, called
 * after that wait, says whether to ask or give up.
 */
#include "platform/linux/lines/ssh_keep_alive.h"

#include <algorithm>
#include <cstdint>

namespace linux_side {

KeepAlive::KeepAlive(int interval_s, int count, Clock::time_point now)
    : interval_(std::chrono::seconds(std::max(interval_s, 0))),
      count_(std::max(count, 1)),
      due_(now + interval_) {}

void KeepAlive::Heard(Clock::time_point now) {
  unanswered_ = 0;
  due_ = now + interval_;
}

AliveStep KeepAlive::Next(Clock::time_point now) {
  if (interval_ == Clock::duration::zero() || now < due_) return AliveStep::Wait;
  // With interval 15 and count 3, a silent host is asked at 15, 30 and 45 seconds and dropped at
  // 60.
  if (unanswered_ >= count_) return AliveStep::Drop;
  ++unanswered_;
  due_ = now + interval_;
  return AliveStep::Ask;
}

int KeepAlive::WaitMs(Clock::time_point now) const {
  constexpr int kForever = -1;
  if (interval_ == Clock::duration::zero()) return kForever;
  if (now >= due_) return 0;
  // Rounded up, so that the wait never ends just before the step is due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - now);
  // Capped to fit poll's int; a wait cut short gets Wait from Next.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT32_MAX));
}

}  // namespace linux_side

#include "platform/linux/lines/ssh_keep_alive.h"

#include <algorithm>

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
  if (unanswered_ >= count_) return AliveStep::Drop;
  ++unanswered_;
  due_ = now + interval_;
  return AliveStep::Ask;
}

}  // namespace linux_side

// The machine's time: one queue of events ordered by when they fall due.
//
// Owns: the pending events, at most one per source (a UART's next received
// byte or THR emptying is one source: the UART posts the earlier of them).
// Thread: the CPU's only. The queue is a pure model; the interrupt side
// (cpu.cpp) runs it at the CPU's delivery points and sleeps until its
// first event when the CPU halts.
//
// An event is served at its own moment, not at the moment the CPU got
// round to it: while it is served, Serving() is that moment, and what its
// source does in answer (a handler reads RBR, so the next byte is due one
// character later) is timed from it. So a program that was busy for a
// while sees the bytes that came meanwhile one interrupt each, each at
// its own time, in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace machine {

using Nanos = std::int64_t;

class EventQueue {
 public:
  using Source = int;

  struct Event {
    Nanos due = 0;
    Source source = 0;
  };

  // Replaces the source's pending event by one at due, or removes it.
  void Post(Source source, std::optional<Nanos> due) {
    Remove(source);
    if (!due) return;
    const auto at = std::upper_bound(events_.begin(), events_.end(), *due,
                                     [](Nanos t, const Event& e) { return t < e.due; });
    events_.insert(at, Event{*due, source});
  }
  // The first event, if any.
  std::optional<Event> Next() const {
    if (events_.empty()) return std::nullopt;
    return events_.front();
  }
  std::optional<Nanos> NextDue() const {
    if (events_.empty()) return std::nullopt;
    return events_.front().due;
  }
  // Takes the first event off the queue when it is due at now.
  std::optional<Event> PopDue(Nanos now) {
    if (events_.empty() || events_.front().due > now) return std::nullopt;
    const Event first = events_.front();
    events_.erase(events_.begin());
    return first;
  }
  bool Empty() const { return events_.empty(); }

 private:
  void Remove(Source source) {
    std::erase_if(events_, [source](const Event& e) { return e.source == source; });
  }

  // Earliest first; a handful of sources, so a sorted vector.
  std::vector<Event> events_;
};

}  // namespace machine

// Carries events and deferred answers from worker threads to the GTK main thread in order.
//
// One script evaluation per event saturates the main loop near 10,000 events/s and starves
// everything else, so events are handed over in bounded batches, with the next batch taken only
// after the page has run the previous one. Answers of asynchronous commands travel in the same
// queue so that a command's events reach the page before its answer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace cairnlight::shell {

class EventQueue {
 public:
  struct Batch {
    std::vector<std::string> entries;
  };
  using Action = std::function<void()>;
  // Nothing left: the queue went idle, and the next push asks for a wake-up again.
  struct Idle {};
  using Next = std::variant<Idle, Batch, Action>;

  EventQueue(std::size_t max_batch_events, std::size_t max_batch_bytes)
      : max_events_(max_batch_events), max_bytes_(max_batch_bytes) {}

  // Any thread. True when the caller must wake the consumer (it was idle).
  bool push_event(std::uint64_t generation, std::string entry);
  bool push_action(Action action);

  // Consumer thread only. Events pushed for another page generation than `generation` are
  // dropped. A batch holds at least one entry and stops before the next action.
  Next take(std::uint64_t generation);

 private:
  struct Event {
    std::uint64_t generation;
    std::string entry;
  };
  bool wake_locked();

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::deque<std::variant<Event, Action>> items_;
  bool awake_ = false;
};

}  // namespace cairnlight::shell

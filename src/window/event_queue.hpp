// Carries events and deferred answers from worker threads to the GTK main thread.
//
// One script evaluation per event saturates the main loop near 10,000 events/s and starves
// everything else, so events are handed over in bounded batches, with the next batch taken only
// after the page has run the previous one. An answer waits for the events that its own thread
// emitted before it (a download's progress reaches the page before the download's answer), but
// not for other threads' events, so an unrelated call is not held up behind a flood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace cairnlight::window {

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

  // Consumer thread only, and only once the previous batch has been delivered. Events pushed
  // for another page generation than `generation` are dropped. A batch holds at least one entry.
  Next take(std::uint64_t generation);

 private:
  struct Event {
    std::uint64_t generation;
    std::uint64_t producer;
    std::string entry;
  };
  struct PendingAction {
    std::uint64_t producer;
    std::uint64_t after;  // runs once this many of its producer's events are delivered
    Action action;
  };
  struct Producer {
    std::uint64_t pushed = 0;
    std::uint64_t taken = 0;
  };
  bool wake_locked();
  bool blocked_by_action_locked(const Event& event);
  std::optional<Action> take_ready_action_locked();

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::deque<Event> events_;
  std::deque<PendingAction> actions_;
  std::unordered_map<std::uint64_t, Producer> producers_;
  bool awake_ = false;
};

}  // namespace cairnlight::window

/*
 * Queues events and actions under one mutex and hands them to a single consumer in push order. The
 * awake_ flag makes just the first push after Idle ask for a wake-up, so the consumer must keep
 * calling take until it gets Idle, or later pushes go unannounced.
 */
#include "event_queue.hpp"

#include <utility>

namespace cairnlight::shell {

bool EventQueue::wake_locked() {
  if (awake_) return false;
  awake_ = true;
  return true;
}

bool EventQueue::push_event(std::uint64_t generation, std::string entry) {
  std::lock_guard lock(mutex_);
  items_.emplace_back(Event{generation, std::move(entry)});
  return wake_locked();
}

bool EventQueue::push_action(Action action) {
  std::lock_guard lock(mutex_);
  items_.emplace_back(std::move(action));
  return wake_locked();
}

EventQueue::Next EventQueue::take(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  Batch batch;
  std::size_t bytes = 0;
  while (!items_.empty()) {
    auto& front = items_.front();
    if (auto* action = std::get_if<Action>(&front)) {
      if (!batch.entries.empty()) break;
      Action taken = std::move(*action);
      items_.pop_front();
      return taken;
    }
    auto& event = std::get<Event>(front);
    if (event.generation == generation) {
      // The first entry is taken whatever its size, or one larger than max_bytes_ would block the
      // queue for good.
      if (!batch.entries.empty() &&
          (batch.entries.size() >= max_events_ || bytes + event.entry.size() > max_bytes_))
        break;
      bytes += event.entry.size();
      batch.entries.push_back(std::move(event.entry));
    }
    items_.pop_front();
  }
  if (!batch.entries.empty()) return batch;
  awake_ = false;
  return Idle{};
}

}  // namespace cairnlight::shell

#include "window/event_queue.hpp"

#include <atomic>
#include <utility>

namespace cairnlight::window {

namespace {

// Identifies the calling thread for ordering; unlike std::thread::id never reused by a later
// thread, whose answer would otherwise wait for a finished thread's queued events.
std::uint64_t producer_id() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next++;
  return id;
}

}  // namespace

bool EventQueue::wake_locked() {
  if (awake_) return false;
  awake_ = true;
  return true;
}

bool EventQueue::push_event(std::uint64_t generation, std::string entry) {
  const auto self = producer_id();
  std::lock_guard lock(mutex_);
  ++producers_[self].pushed;
  events_.push_back(Event{generation, self, std::move(entry)});
  return wake_locked();
}

bool EventQueue::push_action(Action action) {
  const auto self = producer_id();
  std::lock_guard lock(mutex_);
  actions_.push_back(PendingAction{self, producers_[self].pushed, std::move(action)});
  return wake_locked();
}

// An event its producer emitted after one of its still pending answers must wait for that answer.
bool EventQueue::blocked_by_action_locked(const Event& event) {
  const std::uint64_t taken = producers_[event.producer].taken;
  for (const auto& action : actions_)
    if (action.producer == event.producer && action.after <= taken) return true;
  return false;
}

std::optional<EventQueue::Action> EventQueue::take_ready_action_locked() {
  for (auto it = actions_.begin(); it != actions_.end(); ++it) {
    if (producers_[it->producer].taken >= it->after) {
      Action ready = std::move(it->action);
      actions_.erase(it);
      return ready;
    }
  }
  return std::nullopt;
}

EventQueue::Next EventQueue::take(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (auto ready = take_ready_action_locked()) return std::move(*ready);
  Batch batch;
  std::size_t bytes = 0;
  while (!events_.empty()) {
    Event& event = events_.front();
    if (!actions_.empty() && blocked_by_action_locked(event)) break;
    if (event.generation == generation) {
      if (!batch.entries.empty() &&
          (batch.entries.size() >= max_events_ || bytes + event.entry.size() > max_bytes_))
        break;
      bytes += event.entry.size();
      batch.entries.push_back(std::move(event.entry));
    }
    ++producers_[event.producer].taken;
    events_.pop_front();
  }
  if (!batch.entries.empty()) return batch;
  // Dropped events of a replaced page can make an answer ready without a batch.
  if (auto ready = take_ready_action_locked()) return std::move(*ready);
  awake_ = false;
  producers_.clear();  // all delivered: the counts start afresh
  return Idle{};
}

}  // namespace cairnlight::window

/*
 * Keeps the same facts twice under one mutex: the event of each id, and the number of ids per
 * event, so that heard needs one lookup.
 */
#include "window/subscriptions.hpp"

namespace cairnlight::window {

void Subscriptions::reset(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  generation_ = generation;
  by_id_.clear();
  listeners_.clear();
}

void Subscriptions::remove(std::int64_t id) {
  auto existing = by_id_.find(id);
  if (existing == by_id_.end()) return;
  // The count may stay in the map at zero; heard treats that as nobody listening.
  --listeners_[existing->second];
  by_id_.erase(existing);
}

void Subscriptions::listen(std::int64_t id, const std::string& event) {
  std::lock_guard lock(mutex_);
  // Without this, listening twice with one id would count 2 and a single unlisten would leave 1
  // behind.
  remove(id);
  by_id_.emplace(id, event);
  ++listeners_[event];
}

void Subscriptions::unlisten(std::int64_t id) {
  std::lock_guard lock(mutex_);
  remove(id);
}

std::optional<std::uint64_t> Subscriptions::heard(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(std::string(event));
  if (found == listeners_.end() || found->second == 0) return std::nullopt;
  return generation_;
}

}  // namespace cairnlight::window

// The current page's event subscriptions: which events it listens to, so that events nobody
// hears never reach the page. The page changes them on the main thread; workers ask on emit.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cairnlight::window {

class Subscriptions {
 public:
  // A new page: every subscription of the old one is gone.
  void reset(std::uint64_t generation);
  // Subscription `id` now listens to `event` (replacing what `id` listened to before).
  void listen(std::int64_t id, const std::string& event);
  // Subscription `id` ends; an unknown id is no error.
  void unlisten(std::int64_t id);
  // The page generation when some subscription listens to `event`; nothing otherwise.
  std::optional<std::uint64_t> heard(std::string_view event) const;

 private:
  void remove(std::int64_t id);  // mutex_ held

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::map<std::int64_t, std::string> by_id_;
  std::unordered_map<std::string, int> listeners_;
};

}  // namespace cairnlight::window

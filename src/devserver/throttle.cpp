#include "throttle.hpp"

#include <algorithm>

namespace cairnlight::devserver {
namespace {

// Failures older than this are forgotten, so the maps hold only recent guessing.
constexpr auto kMemory = std::chrono::hours(1);

}  // namespace

std::optional<std::chrono::seconds> SignInThrottle::pause(const std::string& name,
                                                          const std::string& address) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto by_name = remaining(names_, name, now);
  auto by_address = remaining(addresses_, address, now);
  if (by_name && by_address) return std::max(*by_name, *by_address);
  return by_name ? by_name : by_address;
}

void SignInThrottle::failed(const std::string& name, const std::string& address) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  forget_old(now);
  count_failure(names_, name, kPerName, now);
  count_failure(addresses_, address, kPerAddress, now);
}

void SignInThrottle::succeeded(const std::string& name) {
  std::lock_guard lock(mutex_);
  names_.erase(name);
}

void SignInThrottle::count_failure(Records& records, const std::string& key, const Limits& limits,
                                   Clock::time_point now) {
  Record& record = records[key];
  record.failures += 1;
  record.last_failure = now;
  const int over = record.failures - limits.free_failures;
  if (over <= 0) return;
  auto pause = limits.first_pause * (1LL << std::min(over - 1, 20));
  record.paused_until = now + std::min<std::chrono::seconds>(pause, limits.longest_pause);
}

std::optional<std::chrono::seconds> SignInThrottle::remaining(const Records& records,
                                                              const std::string& key,
                                                              Clock::time_point now) {
  auto it = records.find(key);
  if (it == records.end() || it->second.paused_until <= now) return std::nullopt;
  // Whole seconds, rounded up, as Retry-After gives them.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.paused_until - now);
  return std::max(left, std::chrono::seconds(1));
}

void SignInThrottle::forget_old(Clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  for (Records* records : {&names_, &addresses_}) {
    std::erase_if(*records, [&](const auto& entry) {
      return now - entry.second.last_failure > kMemory && entry.second.paused_until <= now;
    });
  }
}

}  // namespace cairnlight::devserver

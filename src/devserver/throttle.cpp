/*
 * Counts sign-in attempts in three throttle rows, editing them inside Store::update_throttle so
 * that checking for a pause and counting are one step. begin() comes before the password check and
 * succeeded() after a right password, undoing what begin() counted; a wrong password needs no
 * call.
 */
#include "throttle.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "builds.hpp"
#include "log.hpp"

namespace cairnlight::devserver {
namespace {

using std::chrono::milliseconds;

std::int64_t ms(std::chrono::seconds s) {
  return std::chrono::duration_cast<milliseconds>(s).count();
}

// Names come from the client: kept as digests, they have one size, one alphabet and no
// readable guesses in them.
std::string digest(const std::string& text) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return to_hex(hash, sizeof hash);
}

// Both callbacks below index the rows in this order: pair, address, name. The prefixes keep the
// three kinds of key apart.
std::vector<std::string> keys_of(const std::string& name, const std::string& address) {
  return {"p:" + digest(address + "\n" + name), "a:" + address, "n:" + digest(name)};
}

void count_failure(ThrottleRow& row, const SignInThrottle::Limits& limits, std::int64_t now) {
  if (now - row.last_failure_ms > ms(SignInThrottle::kMemory)) row.failures = 0;
  row.failures += 1;
  row.last_failure_ms = now;
  const std::int64_t over = row.failures - limits.free_failures;
  if (over <= 0) return;
  // For a pair the sixth failure pauses 15 s, the seventh 30 s, and the twelfth would reach 960 s
  // but is cut to 900. Capping the shift at 20 keeps a large count from overflowing.
  const std::int64_t pause = ms(limits.first_pause) << std::min<std::int64_t>(over - 1, 20);
  row.paused_until_ms = now + std::min(pause, ms(limits.longest_pause));
}

void take_back(ThrottleRow& row, const SignInThrottle::Limits& limits) {
  row.failures = std::max<std::int64_t>(row.failures - 1, 0);
  // Lifts the pause this attempt itself set off in begin(). A count still above the allowance
  // keeps its pause.
  if (row.failures <= limits.free_failures) row.paused_until_ms = 0;
  if (row.failures == 0) row.last_failure_ms = 0;
}

}  // namespace

std::int64_t SignInThrottle::system_time_ms() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<std::optional<std::chrono::seconds>, std::string> SignInThrottle::begin(
    const std::string& name, const std::string& address) {
  const std::int64_t now = clock_();
  std::int64_t wait_ms = 0;
  auto done = store_.update_throttle(keys_of(name, address), [&](std::vector<ThrottleRow>& rows) {
    ThrottleRow &pair = rows[0], &from = rows[1], &of_name = rows[2];
    const bool known = pair.known_until_ms > now;
    wait_ms = std::max(pair.paused_until_ms, from.paused_until_ms) - now;
    if (!known) wait_ms = std::max(wait_ms, of_name.paused_until_ms - now);
    // A paused attempt changes no row, so retrying during a pause does not lengthen it.
    if (wait_ms > 0) return;
    count_failure(pair, kPerPair, now);
    count_failure(from, kPerAddress, now);
    count_failure(of_name, kPerName, now);
  });
  if (!done) return std::unexpected(done.error());
  if (wait_ms <= 0) return std::nullopt;
  // Whole seconds, rounded up, as Retry-After gives them.
  return std::chrono::seconds((wait_ms + 999) / 1000);
}

std::expected<void, std::string> SignInThrottle::succeeded(const std::string& name,
                                                           const std::string& address) {
  const std::int64_t now = clock_();
  return store_.update_throttle(keys_of(name, address), [&](std::vector<ThrottleRow>& rows) {
    ThrottleRow& pair = rows[0];
    // The pair is cleared outright, but the shared address and name rows give back one count each,
    // so one success does not wipe out other failures.
    pair.failures = pair.last_failure_ms = pair.paused_until_ms = 0;
    pair.known_until_ms = now + ms(kKnownFor);
    take_back(rows[1], kPerAddress);
    take_back(rows[2], kPerName);
  });
}

void SignInThrottle::forget_old() {
  const std::int64_t now = clock_();
  {
    // The lock covers the timestamp and not the deletes, so other threads return at once during a
    // sweep. A failed sweep is logged and waits for the next minute.
    std::lock_guard lock(sweep_mutex_);
    if (now - last_sweep_ms_ < 60'000) return;
    last_sweep_ms_ = now;
  }
  if (auto swept = store_.forget_old(now, ms(kMemory)); !swept) log_line(swept.error());
}

}  // namespace cairnlight::devserver

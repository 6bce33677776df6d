// Slows down password guessing without locking players out. Every attempt is counted as a
// failure before its password is checked (a correct one takes its count back), so concurrent
// guesses cannot slip past, under three keys kept in the store that every instance shares:
// - the (client address, name) pair: one guesser of one account is paused soon;
// - the client address: many names guessed from one address pause that address only;
// - the name: one account guessed from many addresses is paused for addresses that never
//   signed in to it, while the addresses its player signed in from recently go on.
// A pause grows with every further failure; other names and addresses are never affected.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "store.hpp"

namespace cairnlight::devserver {

class SignInThrottle {
 public:
  struct Limits {
    int free_failures;                 // failures before the first pause
    std::chrono::seconds first_pause;  // doubled with every further failure
    std::chrono::seconds longest_pause;
  };
  // A player mistyping a few times is not paused; behind one address (a home, an office) several
  // players share the allowance.
  static constexpr Limits kPerPair{5, std::chrono::seconds(15), std::chrono::minutes(15)};
  static constexpr Limits kPerAddress{30, std::chrono::seconds(15), std::chrono::minutes(15)};
  static constexpr Limits kPerName{10, std::chrono::seconds(15), std::chrono::minutes(15)};
  // Failures are forgotten this long after the last one.
  static constexpr std::chrono::hours kMemory{1};
  // How long an address a player signed in from keeps passing a pause of the name.
  static constexpr std::chrono::hours kKnownFor{30 * 24};

  // Milliseconds since the epoch; every instance must agree on it, as on the store.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t system_time_ms();

  explicit SignInThrottle(Store& store, Clock clock = system_time_ms)
      : store_(store), clock_(std::move(clock)) {}

  // Counts an attempt of `name` from `address` before its password is checked. The wait when
  // it must not be checked now (nothing counted then), nothing when it may.
  std::expected<std::optional<std::chrono::seconds>, std::string> begin(const std::string& name,
                                                                        const std::string& address);
  // The attempt's password was right: its counts are taken back, the pair's failures cleared,
  // and the address becomes one the name's player is known at.
  std::expected<void, std::string> succeeded(const std::string& name, const std::string& address);

  // Drops rows with nothing recent in them (and ended refresh families) at most once a minute.
  void forget_old();

 private:
  Store& store_;
  Clock clock_;
  std::mutex sweep_mutex_;
  std::int64_t last_sweep_ms_ = 0;
};

}  // namespace cairnlight::devserver

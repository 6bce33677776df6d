// Slows down password guessing: after a few failed sign-ins for one account name, or many from
// one client address, further attempts are refused for a while (growing with each failure)
// without checking the password. Other names and addresses are not affected.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace cairnlight::devserver {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int free_failures;                 // failures before the first pause
    std::chrono::seconds first_pause;  // doubled with every further failure
    std::chrono::seconds longest_pause;
  };
  // A player mistyping a few times is not paused; behind one address (a home, an office, a
  // proxy) several players share the allowance.
  static constexpr Limits kPerName{5, std::chrono::seconds(15), std::chrono::minutes(15)};
  static constexpr Limits kPerAddress{30, std::chrono::seconds(15), std::chrono::minutes(15)};

  // How long `name` from `address` has to wait before a password is checked again; nothing
  // when it may be checked now.
  std::optional<std::chrono::seconds> pause(const std::string& name, const std::string& address);

  void failed(const std::string& name, const std::string& address);
  // A correct password clears the name's failures (not the address's: one account known to an
  // attacker must not reset the count for the others).
  void succeeded(const std::string& name);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last_failure;
    Clock::time_point paused_until;
  };
  using Records = std::unordered_map<std::string, Record>;

  static void count_failure(Records& records, const std::string& key, const Limits& limits,
                            Clock::time_point now);
  static std::optional<std::chrono::seconds> remaining(const Records& records,
                                                       const std::string& key,
                                                       Clock::time_point now);
  void forget_old(Clock::time_point now);

  std::mutex mutex_;
  Records names_, addresses_;
  Clock::time_point last_sweep_;
};

}  // namespace cairnlight::devserver

// Slows down guessing of the disable password, across all connections and
// all clients: the first few attempts of a burst are weighed at once, later
// ones only after a gap that doubles with each attempt up to a cap. An
// attempt that could not be weighed within the cap is refused unweighed.
// A burst ends after a quiet spell with no attempt, or with the right
// password.
//
// With the daemon's values (5 free attempts, gaps from 250 ms doubling to
// 2 s) back-to-back guessing gets at most 10 passwords weighed in the first
// five seconds and one every two seconds after, and a user who comes after
// the guessing has stopped waits at most about two seconds.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "settings.h"

namespace movralin::app {

class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int freeAttempts = 5;
    Duration firstGap{std::chrono::milliseconds(250)};
    Duration maxGap{std::chrono::seconds(2)};
    Duration quiet{std::chrono::seconds(10)};  // no attempt for this long ends a burst
  };

  explicit PasswordThrottle(Limits limits) : limits_(limits) {}

  // When an attempt that arrives at `now` may be weighed (now or later), or
  // nothing when that would be more than maxGap away: refuse it unweighed.
  std::optional<Clock::time_point> admit(Clock::time_point now);

  // The outcome of a weighed attempt. True once per burst, for the first
  // wrong attempt that is slowed down (the one to log).
  bool record(bool right);

 private:
  const Limits limits_;
  std::mutex mu_;
  int attempts_ = 0;          // admitted in this burst
  Clock::time_point next_{};  // no attempt is weighed before this
  Clock::time_point last_{};  // when the last admitted attempt is weighed
  bool reported_ = false;
};

}  // namespace movralin::app

/*
 * Spaces out password attempts for all callers. admit gives each attempt a time slot, with a gap
 * that doubles after the free attempts. record resets the count on a right password and reports
 * only the first wrong one past the free attempts.
 */
#include "app/password_throttle.h"

#include <algorithm>

namespace movralin::app {

std::optional<PasswordThrottle::Clock::time_point> PasswordThrottle::admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (attempts_ > 0 && now - last_ > limits_.quiet) {
    attempts_ = 0;
    reported_ = false;
  }
  Clock::time_point at = std::max(now, next_);
  // A slot more than maxGap away is refused rather than queued.
  if (at - now > limits_.maxGap) return std::nullopt;
  ++attempts_;
  Duration gap{0};
  if (attempts_ > limits_.freeAttempts) {
    gap = limits_.firstGap;
    // Example: with firstGap 1s and freeAttempts 3, the 6th attempt runs the loop for i=2 and i=1,
    // so the gap is 4s, capped at maxGap.
    for (int i = attempts_ - limits_.freeAttempts - 1; i > 0 && gap < limits_.maxGap; --i) gap *= 2;
    gap = std::min(gap, limits_.maxGap);
  }
  next_ = at + gap;
  last_ = at;
  return at;
}

bool PasswordThrottle::record(bool right) {
  std::lock_guard lock(mu_);
  if (right) {
    attempts_ = 0;
    reported_ = false;
    return false;
  }
  if (attempts_ > limits_.freeAttempts && !reported_) {
    reported_ = true;
    return true;
  }
  return false;
}

}  // namespace movralin::app

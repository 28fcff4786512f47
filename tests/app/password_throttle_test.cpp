// The throttle of disable passwords, on a time line of its own.
#include "app/password_throttle.h"

#include <gtest/gtest.h>

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using Clock = PasswordThrottle::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// Back-to-back guessing by one client: each guess arrives when the previous
// one has been answered.
int weighedBackToBack(PasswordThrottle& t, Clock::time_point from, Clock::duration span) {
  int weighed = 0;
  Clock::time_point now = from;
  while (now < from + span) {
    auto at = t.admit(now);
    if (!at) {
      now += 10ms;  // refused at once; the client tries again
      continue;
    }
    if (*at >= from + span) break;
    ++weighed;
    t.record(false);
    now = *at;
  }
  return weighed;
}

TEST(PasswordThrottle, BackToBackGuessingIsSlowedDown) {
  PasswordThrottle t{PasswordThrottle::Limits{}};
  int first = weighedBackToBack(t, t0, 5s);
  EXPECT_GE(first, 5);  // the first few go at once
  EXPECT_LE(first, 30);
  // Sustained guessing: one every two seconds.
  EXPECT_LE(weighedBackToBack(t, t0 + 5s, 60s), 31);
}

TEST(PasswordThrottle, ManyConcurrentGuessesAreNotWeighedTogether) {
  PasswordThrottle t{PasswordThrottle::Limits{}};
  int soon = 0, refused = 0;
  for (int i = 0; i < 1000; ++i) {
    auto at = t.admit(t0);
    if (!at) {
      ++refused;
    } else if (*at < t0 + 5s) {
      ++soon;
    }
  }
  EXPECT_LE(soon, 30);
  EXPECT_GE(refused, 970);
}

TEST(PasswordThrottle, TheRightPasswordPassesSoonAfterGuessingStops) {
  PasswordThrottle t{PasswordThrottle::Limits{}};
  for (int i = 0; i < 1000; ++i) {
    if (t.admit(t0)) t.record(false);
  }
  // Within twenty seconds of the last guess the right password is weighed.
  Clock::time_point user = t0 + 1s;
  std::optional<Clock::time_point> at;
  while (!(at = t.admit(user)) && user < t0 + 20s) user += 1s;
  ASSERT_TRUE(at);
  EXPECT_LE(*at, t0 + 20s);
  EXPECT_FALSE(t.record(true));
  // The right password ends the burst: the next attempts are free again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.admit(*at + 3s), *at + 3s);
}

TEST(PasswordThrottle, OneReportPerBurst) {
  PasswordThrottle::Limits l;
  l.quiet = 10s;
  PasswordThrottle t{l};
  int reports = 0;
  Clock::time_point now = t0;
  for (int i = 0; i < 20; ++i) {
    auto at = t.admit(now);
    if (!at) continue;
    reports += t.record(false);
    now = *at;
  }
  EXPECT_EQ(reports, 1);
  // After a quiet spell a new burst starts with free attempts and reports again.
  now += 11s;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.admit(now), now);
    EXPECT_FALSE(t.record(false));
  }
  auto slowed = t.admit(now);
  ASSERT_TRUE(slowed);
  EXPECT_TRUE(t.record(false));
}

}  // namespace
}  // namespace movralin::app

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/schedule.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Schedule, RunsAtOnceThenOnePeriodAfterEachRunEnds) {
  std::mutex mu;
  std::vector<Clock::time_point> starts, ends;
  auto h = schedule(
      [&]() -> Result<void> {
        {
          std::lock_guard l(mu);
          starts.push_back(Clock::now());
        }
        std::this_thread::sleep_for(30ms);  // a run longer than the period
        std::lock_guard l(mu);
        ends.push_back(Clock::now());
        return fail("ignored");
      },
      20ms);
  auto t0 = Clock::now();
  while (true) {
    {
      std::lock_guard l(mu);
      if (starts.size() >= 3) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  h.stop();
  std::lock_guard l(mu);
  EXPECT_LT(starts[0] - t0, 20ms);  // the first run starts at once
  for (size_t i = 1; i < starts.size(); ++i) {
    // The next run starts a period after the previous one ended: never overlapping.
    EXPECT_GE(starts[i] - ends[i - 1], 20ms);
  }
  EXPECT_EQ(starts.size(), ends.size());  // stop waited for the running job
}

TEST(Schedule, StopWaitsForTheRunningJobAndEndsTheTask) {
  std::atomic<int> runs{0};
  std::atomic<bool> inJob{false};
  auto h = schedule(
      [&]() -> Result<void> {
        inJob = true;
        std::this_thread::sleep_for(50ms);
        ++runs;
        inJob = false;
        return {};
      },
      1h);
  while (!inJob) std::this_thread::sleep_for(1ms);
  auto t0 = Clock::now();
  h.stop();
  EXPECT_GE(Clock::now() - t0, 30ms);  // waited for the job in progress
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(h.active());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.load(), 1);
  h.stop();  // a second stop has no effect
}

TEST(Schedule, StopDuringTheWaitIsTakenPromptly) {
  std::atomic<int> runs{0};
  auto h = schedule(
      [&]() -> Result<void> {
        ++runs;
        return {};
      },
      1h);
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);
  auto t0 = Clock::now();
  h.stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace movralin::app

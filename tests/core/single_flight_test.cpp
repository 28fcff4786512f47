#include "core/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace movralin {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `cond` holds.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Calls for other keys run beside the one in flight; a call that throws
// leaves its waiters to run calls of their own; once a call has returned,
// the next runs anew.
TEST(SingleFlight, KeysAreSeparateAThrowIsNotSharedNothingIsKept) {
  SingleFlight<std::string, int> sf;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto slowThrow = [&]() -> int {
    ++calls;
    released.wait();
    throw std::runtime_error("broke");
  };
  auto first = std::async(std::launch::async, [&] { return sf.run("a", slowThrow); });
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  auto waiter = std::async(std::launch::async, [&] { return sf.run("a", [&] { return ++calls * 100; }); });
  // Another key does not wait for "a".
  EXPECT_EQ(sf.run("b", [&] { return 7; }), 7);
  ASSERT_TRUE(eventually([&] { return sf.waiting("a") == 1; }));
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_EQ(waiter.get(), 200);  // its own call, the second
  EXPECT_EQ(sf.waiting("a"), 0u);
  EXPECT_EQ(sf.run("a", [&] { return ++calls * 100; }), 300);
}

}  // namespace
}  // namespace movralin

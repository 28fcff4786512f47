#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "kit/protection_env.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using testkit::FakePortal;
using testkit::ProtectionEnv;

// Waits until pred() holds; false after the deadline.
template <class P>
bool eventually(P pred, std::chrono::milliseconds deadline = 10s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Lifecycle, StartRunsEveryJobOnceAndShutdownStopsThemInOrder) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  a.settings.heartbeatPeriod = 20ms;
  ASSERT_TRUE(a.Start());
  EXPECT_TRUE(env.app.log->has("Starting.."));
  EXPECT_TRUE(env.app.log->has("Registering.."));
  ASSERT_TRUE(eventually([&] { return env.portal.requests(FakePortal::kAlive).size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return env.portal.requests(FakePortal::kInfo).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return env.app.log->has("Checking new updates.."); }));
  ASSERT_TRUE(eventually([&] { return a.checkStatusCnt.load() == 1; }));
  ASSERT_TRUE(a.Shutdown());
  EXPECT_TRUE(env.app.log->has("Shutting down.."));
  size_t alive = env.portal.requests(FakePortal::kAlive).size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(env.portal.requests(FakePortal::kAlive).size(), alive);  // the tasks are stopped
  EXPECT_EQ(env.portal.requests(FakePortal::kInfo).size(), 1u);      // long period: ran once
}

TEST(StartConcurrency, FirstCheckAndStartBothRegisterOneAfterTheOther) {
  ProtectionEnv env(R"({"dnsservers":"127.0.0.2","mac":"aa:bb:cc:dd:ee:01","IP":"10.0.0.9"})");
  env.allHealthy();
  // A slow box request keeps the first registration busy while the check
  // finds no agent serial and registers too.
  testkit::Answer box;
  box.body = env.portal.encryptBoxReply(R"({"boxSerial":"S","value":"K"})");
  box.delay = 100ms;
  env.portal.set(FakePortal::kGetBox, box);
  App& a = *env.app;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(eventually([&] { return a.checkStatusCnt.load() == 1; }));
  ASSERT_TRUE(a.Shutdown());

  std::vector<std::string> registration;
  for (const auto& e : env.portal.endpointsCalled()) {
    if (e == FakePortal::kGetBox || e == FakePortal::kRegister || e == FakePortal::kAgentSerial) {
      registration.push_back(e);
    }
  }
  std::vector<std::string> once = {FakePortal::kGetBox, FakePortal::kRegister, FakePortal::kAgentSerial};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(registration, twice);
  EXPECT_EQ(env.app.log->count("Registering.."), 2u);
  EXPECT_TRUE(env.app.log->has("No agent serial found, will register.."));
  EXPECT_EQ(a.conf->snapshot().GroupA, FakePortal::kAgentSerialValue);
}

}  // namespace
}  // namespace movralin::app

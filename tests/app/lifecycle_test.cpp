/*
 * Tests App's start and shutdown against a ProtectionEnv of fakes: a portal that records requests,
 * a helper script whose steps can be held, and a log. Background tasks are awaited with
 * eventually. The checks then pin down order: Shutdown stops the check task first and waits for
 * its running job, while the heartbeat and the control API keep going, and only afterwards does
 * the server close. Other tests cover failing hostname and user tools, which are only logged, and
 * a first check and Start that both register, one after the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/app.h"
#include "http/raw_client.h"
#include "http/server.h"
#include "kit/protection_env.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using testkit::FakePortal;
using testkit::ProtectionEnv;

using testkit::eventually;

TEST(Lifecycle, StartRunsEveryJobAndShutdownStopsTheTasksBeforeTheServer) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  // A short heartbeat period lets several alive requests arrive within the eventually waits.
  a.settingsForTest().heartbeatPeriod = 20ms;
  // The first check's enable waits inside its first helper step (let go
  // before the stop is waited for, however the test ends).
  env.helper->holdOn("--save");
  // Declared before the guard so that it is destroyed after it. The guard lets the helper go
  // first; otherwise the future's destructor could wait forever on a Shutdown blocked by the held
  // step.
  std::future<Result<void>> stopped;
  // Releases the held step on every exit path, including an early return from a failed ASSERT.
  struct Release {
    testkit::HelperScript& h;
    ~Release() { h.release("--save"); }
  } release{*env.helper};
  ASSERT_TRUE(a.Start());
  EXPECT_TRUE(env.app.log->has("Starting.."));
  EXPECT_TRUE(env.app.log->has("Registering.."));
  // At least three alive requests show that the heartbeat repeats.
  ASSERT_TRUE(eventually([&] { return env.portal.requests(FakePortal::kAlive).size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return env.portal.requests(FakePortal::kInfo).size() == 1; }));
  ASSERT_TRUE(eventually([&] { return env.app.log->has("Checking new updates.."); }));
  // The helper has received exactly "--save" and is held there, so the check job is still running.
  ASSERT_TRUE(eventually([&] { return env.helper->calls() == std::vector<std::string>{"--save"}; }));

  // Shutdown runs on its own thread because it blocks until the held job finishes.
  stopped = std::async(std::launch::async, [&] { return a.Shutdown(); });
  ASSERT_TRUE(eventually([&] { return env.app.log->has("Shutting down.."); }));
  // The check task is stopped first and waits for its running job; the
  // heartbeat task still runs meanwhile, and the server still answers.
  size_t alive = env.portal.requests(FakePortal::kAlive).size();
  // The alive count still grows after shutdown has begun, so the heartbeat task has not been
  // stopped yet.
  EXPECT_TRUE(eventually([&] { return env.portal.requests(FakePortal::kAlive).size() > alive; }));
  testkit::RawConn conn(a.controlApiForTest().port());
  EXPECT_EQ(conn.request("GET", "/api/status").status, 200);
  // Shutdown is still waiting on the held job at this point.
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);

  env.helper->release("--save");
  ASSERT_TRUE(stopped.get());
  // The running job was finished first; then every task ended and the server closed.
  EXPECT_EQ(env.helper->calls(), (std::vector<std::string>{"--save", "--set"}));
  EXPECT_EQ(a.disabledBy.load(), DisableReasonNone);
  EXPECT_FALSE(a.tasksActiveForTest());
  EXPECT_TRUE(conn.closedByPeer());
  // A new connection fails because the listener is gone.
  EXPECT_FALSE(testkit::RawConn(a.controlApiForTest().port()).ok());
  EXPECT_EQ(env.portal.requests(FakePortal::kInfo).size(), 1u);  // long period: ran once
}

TEST(Lifecycle, HostAndUserToolsThatFailLeaveTheFieldsEmptyAndTheStartGoesOn) {
  testkit::TempDir dir;
  // The config holds an old hostname and user, so the test can see them cleared when the tools
  // fail.
  dir.write("Config.json", R"({"group_a":"agent-1","hostname":"old-host","user":"old-user"})", 0600);
  Settings s = testkit::testSettings(dir);
  // Two kinds of tool failure are covered: a script that exits with status 3, and a program path
  // that does not exist and cannot be started.
  s.scutilProgram = dir.script("scutil", "exit 3\n");
  s.idProgram = dir.file("no-such-id");
  auto made = testkit::makeApp(dir, s);
  ASSERT_TRUE(made) << made.error().text;
  testkit::TestApp& app = *made;
  EXPECT_TRUE(app.log->has("Cannot read hostname: exit status 3"));
  EXPECT_TRUE(app.log->has("Cannot read current user: start " + s.idProgram + ": No such file or directory"))
      << testing::PrintToString(app.log->messages());
  // The values from the config file are replaced by empty strings, not kept.
  EXPECT_EQ(app->conf->snapshot().Hostname, "");
  EXPECT_EQ(app->conf->snapshot().User, "");

  // Neither failure stops Start: the check and status jobs run and the control API answers.
  ASSERT_TRUE(app->Start());
  EXPECT_TRUE(eventually([&] { return app.log->has("Checking new updates.."); }));
  EXPECT_TRUE(eventually([&] { return app.log->has("Status check"); }));
  EXPECT_EQ(testkit::RawConn(app->controlApiForTest().port()).request("GET", "/api/status").status, 200);
  EXPECT_TRUE(app->Shutdown());
}

TEST(StartConcurrency, FirstCheckAndStartBothRegisterOneAfterTheOther) {
  // The config has no agent serial, so the first check finds none and registers on its own while
  // Start is registering too.
  ProtectionEnv env(R"({"dnsservers":"127.0.0.2","mac":"aa:bb:cc:dd:ee:01","IP":"10.0.0.9"})");
  env.allHealthy();
  // A slow box request keeps the first registration busy while the check
  // finds no agent serial and registers too.
  testkit::Answer box;
  box.body = env.portal.encryptBoxReply(R"({"boxSerial":"S","value":"K"})");
  // The 100 ms delay keeps the first registration in progress long enough for the second to
  // overlap.
  box.delay = 100ms;
  env.portal.set(FakePortal::kGetBox, box);
  App& a = *env.app;
  ASSERT_TRUE(a.Start());
  // Waiting for one finished status check ensures both registrations are done before Shutdown.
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
  // Two complete get-box, register, agent-serial sequences with no interleaving: the second
  // registration starts only after the first has ended.
  EXPECT_EQ(registration, twice);
  EXPECT_EQ(env.app.log->count("Registering.."), 2u);
  EXPECT_TRUE(env.app.log->has("No agent serial found, will register.."));
  // GroupA ends up holding the serial the portal hands out.
  EXPECT_EQ(a.conf->snapshot().GroupA, FakePortal::kAgentSerialValue);
}

}  // namespace
}  // namespace movralin::app

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "api/client.h"
#include "app/app.h"
#include "http/raw_client.h"
#include "http/server.h"
#include "kit/protection_env.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
using testkit::ProtectionEnv;

TEST(StateCheck, FirstCheckForcesEnableAndASteadySecondCheckRunsNothing) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  ASSERT_TRUE(a.checkState());
  EXPECT_EQ(env.helper->calls(), (Calls{"--save", "--set"}));
  EXPECT_EQ(a.disabledBy.load(), DisableReasonNone);
  EXPECT_TRUE(a.serverActive.load());
  EXPECT_EQ(a.checkStatusCnt.load(), 1u);
  EXPECT_NE(env.resolv().find("nameserver 127.0.0.1"), std::string::npos);
  EXPECT_TRUE(env.app.log->has("Disable checks finished, must be active"));
  // The sync saved what the portal sent, so the second sync finds no change.
  env.helper->clearCalls();
  ASSERT_TRUE(a.checkState());
  EXPECT_TRUE(env.helper->calls().empty());
  EXPECT_EQ(a.checkStatusCnt.load(), 2u);
  EXPECT_TRUE(a.lastSyncSet());
}

TEST(StateCheck, ForwarderThatStopsAnsweringForcesAFullEnableEachCheck) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  ASSERT_TRUE(a.checkState());
  env.forwarder->on(env.settings.probeDomain, testkit::DnsServer::kA, testkit::DnsServer::Answer::code(5));
  env.forwarder->on(env.settings.probeDomain, testkit::DnsServer::kAAAA, testkit::DnsServer::Answer::code(5));
  for (int i = 0; i < 2; ++i) {
    env.helper->clearCalls();
    ASSERT_TRUE(a.checkState());
    EXPECT_EQ(env.helper->calls(), (Calls{"--save", "--set"})) << i;
    EXPECT_FALSE(a.serverActive.load());
  }
}

TEST(StateCheck, ConfigChangeForcesEnable) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  ASSERT_TRUE(a.checkState());
  env.helper->clearCalls();
  env.boxConf(R"("donttouchdomains":"intranet.example,.new.test")");
  ASSERT_TRUE(a.checkState());
  EXPECT_TRUE(env.app.log->has("Config change detected"));
  EXPECT_EQ(env.helper->calls(), (Calls{"--save", "--set"}));
  EXPECT_NE(testkit::readFileOrEmpty(env.dir.file(".config")).find(".new.test"), std::string::npos);
}

// With no descriptor left, no probe can ask anything: that is no verdict
// on the network, and protection stays as it is.
TEST(StateCheck, NoDescriptorLeftDecidesNothing) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  ASSERT_TRUE(a.checkState());
  env.helper->clearCalls();
  env.app.log->clear();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open;
  rlimit none = saved;
  none.rlim_cur = open;  // every descriptor in use
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto r = a.checkState();
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().local) << r.error().text;
  EXPECT_EQ(a.disabledBy.load(), DisableReasonNone);
  EXPECT_TRUE(env.helper->calls().empty());
  EXPECT_FALSE(env.app.log->has("Disabling.."));
  EXPECT_TRUE(env.app.log->has("Cannot check the network, keeping the current state: " + r.error().text));
  EXPECT_EQ(a.checkStatusCnt.load(), 1u);
  // With descriptors back, the next check finds everything as it was.
  ASSERT_TRUE(a.checkState());
  EXPECT_EQ(a.disabledBy.load(), DisableReasonNone);
  EXPECT_TRUE(env.helper->calls().empty());
}

// Settings that a registration's sync picked up (after a 404 to the
// information report, say) reach the forwarder: the next check runs a full
// enable although its own sync finds nothing new.
TEST(StateCheck, AChangeThatARegistrationSyncedForcesTheNextEnable) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  ASSERT_TRUE(a.checkState());
  env.helper->clearCalls();
  env.boxConf(R"("donttouchdomains":"intranet.example,.new.test")");
  ASSERT_TRUE(a.Register());
  env.app.log->clear();
  ASSERT_TRUE(a.checkState());
  EXPECT_TRUE(env.app.log->has("Config change detected"));
  EXPECT_EQ(env.helper->calls(), (Calls{"--save", "--set"}));
  EXPECT_NE(testkit::readFileOrEmpty(env.dir.file(".config")).find(".new.test"), std::string::npos);
  // Counted once: the check after it is steady again.
  env.helper->clearCalls();
  ASSERT_TRUE(a.checkState());
  EXPECT_TRUE(env.helper->calls().empty());
}

TEST(StateCheck, DecisionsThatTurnProtectionOff) {
  struct Case {
    const char* name;
    std::function<void(ProtectionEnv&)> arrange;
    DisableReason reason;
    bool probes;  // whether any DNS query is sent for the decision
  } cases[] = {
      {"portal switch", [](ProtectionEnv& e) { e.agentConf(R"({"isDisabled":1,"isSmartCacheEnabled":0})"); },
       DisableReasonPortal, false},
      {"user switch", [](ProtectionEnv& e) { e.app->conf->update([](api::Config& c) { c.IsUserDisabled = 1; }); },
       DisableReasonUser, false},
      {"local network",
       [](ProtectionEnv& e) {
         e.boxConf(R"("localnetips":" 127.0.0.4 ")");
         e.localNet->addresses(e.settings.probeDomain, {"10.1.1.1"});
       },
       DisableReasonLocalNetwork, true},
      {"no internet", [](ProtectionEnv& e) { e.internetDown(); }, DisableReasonNoInternet, true},
      {"resolvers down", [](ProtectionEnv& e) { e.resolversDown(); }, DisableReasonResolversDown, true},
  };
  for (const auto& c : cases) {
    ProtectionEnv env;
    env.allHealthy();
    ASSERT_TRUE(env.app->Enable(true)) << c.name;  // protection is on
    env.helper->clearCalls();
    c.arrange(env);
    env.forwarder->clearQueries();
    env.service->clearQueries();
    env.publicDns->clearQueries();
    env.localNet->clearQueries();
    ASSERT_TRUE(env.app->checkState()) << c.name;
    EXPECT_EQ(env.app->disabledBy.load(), c.reason) << c.name;
    EXPECT_EQ(env.helper->calls(), (Calls{"--reset"})) << c.name;
    EXPECT_EQ(env.app->checkStatusCnt.load(), 1u) << c.name;
    EXPECT_EQ(env.dnsQueries() > 0, c.probes) << c.name;
    EXPECT_EQ(env.app.log->has("Checking local net"), c.probes) << c.name;
    EXPECT_TRUE(env.app.log->has("Disable checks finished, must be deactive, reason=" + std::to_string(c.reason)))
        << c.name;
  }
}

TEST(StateCheck, AlreadyOffKeepsItsReasonAndResetsOnlyAStaleResolverFile) {
  ProtectionEnv env;
  App& a = *env.app;
  a.disabledBy = DisableReasonNoInternet;
  env.internetDown();
  // The resolver file still names the forwarder: reset once per check.
  env.dir.write("resolv.conf", "# nameserver 127.0.0.1\n");
  env.helper->resetDoesNotTake(5);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(a.checkState());
    EXPECT_EQ(env.app.log->count("Already deactive"), static_cast<size_t>(i));
    EXPECT_EQ(env.app.log->count("Invalid resolv.conf detected, fixing.."), static_cast<size_t>(i));
    EXPECT_EQ(env.helper->calls().size(), static_cast<size_t>(i));
  }
  // The portal now switches the agent off: the decision changes, the reason held does not.
  env.agentConf(R"({"isDisabled":1})");
  env.helper->resetDoesNotTake(0);
  env.dir.write("resolv.conf", "nameserver 192.0.2.53\n");
  env.helper->clearCalls();
  ASSERT_TRUE(a.checkState());
  EXPECT_TRUE(env.app.log->has("Disable checks finished, must be deactive, reason=3"));
  EXPECT_EQ(a.disabledBy.load(), DisableReasonNoInternet);
  EXPECT_TRUE(env.helper->calls().empty());  // the file is clean: no reset
}

TEST(StateCheck, OffForTheUserWithTheFlagClearedSwitchesBackOnInFull) {
  ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  // An API enable cleared the user flag, then a helper step failed: still
  // off for the user, with the flag clear.
  a.disabledBy = DisableReasonUser;
  ASSERT_TRUE(a.checkState());
  EXPECT_EQ(env.helper->calls(), (Calls{"--save", "--set"}));
  EXPECT_EQ(a.disabledBy.load(), DisableReasonNone);
}

TEST(StateCheck, UnregisteredAgentWithThePortalDownStopsEachCheck) {
  ProtectionEnv env(R"({"dnsservers":"127.0.0.2"})");
  env.allHealthy();
  App& a = *env.app;
  a.settingsForTest().portalAddress = "https://127.0.0.1:9";
  a.rebuildClientForTest();
  for (int i = 1; i <= 2; ++i) {
    auto r = a.checkState();
    EXPECT_FALSE(r);
    EXPECT_EQ(env.app.log->count("No agent serial found, will register.."), static_cast<size_t>(i));
    EXPECT_EQ(env.app.log->count("Registration failed"), static_cast<size_t>(i));
  }
  EXPECT_EQ(a.checkStatusCnt.load(), 0u);
  EXPECT_TRUE(env.helper->calls().empty());
}

TEST(StateCheck, RegistersWhenNoAgentSerialIsKnown) {
  ProtectionEnv env(R"({"dnsservers":"127.0.0.2","mac":"aa:bb:cc:dd:ee:01","IP":"10.0.0.9"})");
  env.allHealthy();
  ASSERT_TRUE(env.app->checkState());
  EXPECT_EQ(env.app->conf->snapshot().GroupA, testkit::FakePortal::kAgentSerialValue);
  EXPECT_EQ(env.app->disabledBy.load(), DisableReasonNone);
}

TEST(StateCheck, SyncFailureIsLoggedAndTheDecisionGoesOn) {
  ProtectionEnv env;
  env.allHealthy();
  env.portal.set(testkit::FakePortal::kBoxConf, testkit::answer(500, "oops"));
  ASSERT_TRUE(env.app->checkState());
  EXPECT_TRUE(env.app.log->has("Config fetching failed"));
  EXPECT_TRUE(env.app.log->has("invalid response: 500"));
  EXPECT_EQ(env.helper->calls(), (Calls{"--save", "--set"}));
}

TEST(StateCheck, EnableFailureIsLoggedAndReturned) {
  ProtectionEnv env;
  env.allHealthy();
  env.helper->exitWith("--set", 1);
  auto r = env.app->checkState();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "helper script --set failed");
  EXPECT_TRUE(env.app.log->has("Enable failed: helper script --set failed"));
}

// A check and the control API meeting: the API's requests run on the
// server's workers while the check task is in its probes or procedures.
class StateCheckRace : public ::testing::Test {
 protected:
  void SetUp() override {
    env.allHealthy();
    // A look-up may wait as long as the test holds the resolver's answers.
    env.app->settingsForTest().resolveConnectTimeout = 10s;
    env.app->settingsForTest().resolveDeadline = 10s;
    ASSERT_TRUE(env.app->controlApiForTest().listen("127.0.0.1:0"));
    ASSERT_TRUE(env.app->checkState());  // protection on
    env.helper->clearCalls();
  }
  void TearDown() override {
    // However a test ends, nothing stays held and its threads are joined.
    env.service->releaseAnswers();
    env.helper->release("--reset");
    for (auto& t : threads) t.join();
  }
  void inThread(std::function<void()> f) { threads.emplace_back(std::move(f)); }
  testkit::RawResponse api(const std::string& method, const std::string& path, const std::string& body = "") {
    testkit::RawConn c(env.app->controlApiForTest().port());
    return c.request(method, path, {{"Content-Type", "application/json"}}, body);
  }

  ProtectionEnv env;
  std::vector<std::thread> threads;
};

TEST_F(StateCheckRace, UserDisableDuringTheProbesIsNotUndoneByTheCheck) {
  App& a = *env.app;
  env.service->clearQueries();
  env.service->holdAnswers();
  inThread([&] { EXPECT_TRUE(a.checkState()); });
  // The check is asking the service's resolver, its last probe.
  ASSERT_TRUE(testkit::eventually([&] { return !env.service->queries().empty(); }));

  EXPECT_EQ(api("POST", "/api/disable", R"({"pass":""})").status, 200);
  EXPECT_EQ(a.disabledBy.load(), DisableReasonUser);
  env.service->releaseAnswers();
  threads.back().join();
  threads.pop_back();

  // The probes said "on", but the user's switch came meanwhile: the check
  // leaves protection off.
  EXPECT_TRUE(env.app.log->has("Disable checks finished, must be active"));
  EXPECT_TRUE(env.app.log->has("User disabled during status checks"));
  EXPECT_EQ(env.helper->calls(), (Calls{"--reset"}));
  EXPECT_EQ(a.disabledBy.load(), DisableReasonUser);
  EXPECT_EQ(a.conf->snapshot().IsUserDisabled, 1);
  EXPECT_EQ(a.checkStatusCnt.load(), 2u);
  EXPECT_EQ(env.resolv().find("nameserver 127.0.0.1"), std::string::npos) << env.resolv();
}

TEST_F(StateCheckRace, ApiEnableWaitsForTheChecksDisableThenSwitchesBackOn) {
  App& a = *env.app;
  env.agentConf(R"({"isDisabled":1})");  // the next check decides "off"
  env.helper->holdOn("--reset");
  inThread([&] { EXPECT_TRUE(a.checkState()); });
  // The check's disable holds the procedure lock, inside its helper step.
  ASSERT_TRUE(testkit::eventually([&] { return env.helper->calls() == Calls{"--reset"}; }));

  auto enableStatus = std::make_shared<int>(0);  // outlives the test body if it ends early
  inThread([this, enableStatus] { *enableStatus = api("POST", "/api/enable").status; });
  ASSERT_TRUE(testkit::eventually([&] { return env.app.log->has("Enable request received"); }));
  EXPECT_EQ(env.app.log->count("Enabling.."), 1u);  // the first check's only: waiting for the lock
  env.helper->release("--reset");
  for (auto& t : threads) t.join();
  threads.clear();

  // The disable finished first (reason: the portal); the user's enable then
  // found protection off and switched it on in full.
  EXPECT_EQ(*enableStatus, 200);
  EXPECT_EQ(env.helper->calls(), (Calls{"--reset", "--save", "--set"}));
  EXPECT_EQ(a.disabledBy.load(), DisableReasonNone);
  EXPECT_NE(env.resolv().find("nameserver 127.0.0.1"), std::string::npos) << env.resolv();
}

}  // namespace
}  // namespace movralin::app

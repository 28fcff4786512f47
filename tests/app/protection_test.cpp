#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "kit/app_fixture.h"
#include "kit/helper_script.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

class ProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override { build(testkit::testSettings(dir)); }
  void build(Settings s) {
    settings = s;
    dir.write("Config.json", R"({"group_a":"agent-1","dnsservers":"192.0.2.10"})", 0600);
    dir.write("resolv.conf", "nameserver 192.0.2.53\n");
    helper = std::make_unique<testkit::HelperScript>(dir, settings);
    helper->clearCalls();
    app = {};
    auto a = testkit::makeApp(dir, settings);
    ASSERT_TRUE(a) << a.error().text;
    app = std::move(*a);
  }
  std::string resolv() { return testkit::readFileOrEmpty(settings.resolvConf); }
  std::string configFile() { return testkit::readFileOrEmpty(dir.file("Config.json")); }

  testkit::TempDir dir;
  Settings settings;
  std::unique_ptr<testkit::HelperScript> helper;
  testkit::TestApp app;
};

TEST_F(ProtectionTest, EnableWithoutForceWhileOnDoesNothing) {
  ASSERT_TRUE(app->Enable(false));
  EXPECT_TRUE(helper->calls().empty());
  EXPECT_FALSE(app.log->has("Enabling.."));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".config")));
}

TEST_F(ProtectionTest, ForcedEnableRunsTheWholeSwitch) {
  helper->saveWrites("10.9.9.9\n");
  ASSERT_TRUE(app->Enable(true));
  EXPECT_EQ(helper->calls(), (Calls{"--save", "--set"}));
  EXPECT_TRUE(app.log->has("Enabling.."));
  EXPECT_EQ(app->disabledBy.load(), DisableReasonNone);
  EXPECT_FALSE(app->enabling.load());
  // .config was written between the two steps, from the .orig that --save left.
  EXPECT_NE(testkit::readFileOrEmpty(dir.file(".config")).find("forward . 10.9.9.9 {"), std::string::npos);
  EXPECT_EQ(resolv(), "nameserver 127.0.0.1\n");
  EXPECT_NE(app->watcher, nullptr);
  // Nothing answers DNS on the test's port: the forwarder is not active.
  EXPECT_FALSE(app->serverActive.load());
}

TEST_F(ProtectionTest, EnableStepFailures) {
  struct Case {
    const char* failingArg;
    bool kill;
    const char* error;
    Calls calls;
    bool configWritten;
  } cases[] = {
      {"--save", false, "helper script --save failed", {"--save"}, false},
      {"--save", true, "helper script --save failed", {"--save"}, false},
      {"--set", false, "helper script --set failed", {"--save", "--set"}, true},
      {"--set", true, "helper script --set failed", {"--save", "--set"}, true},
  };
  for (const auto& c : cases) {
    build(testkit::testSettings(dir));
    std::filesystem::remove(dir.file(".config"));
    app->disabledBy = DisableReasonNoInternet;
    if (c.kill) {
      helper->killOn(c.failingArg);
    } else {
      helper->exitWith(c.failingArg, 2);
    }
    auto r = app->Enable(false);
    ASSERT_FALSE(r) << c.failingArg;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(helper->calls(), c.calls);
    EXPECT_EQ(std::filesystem::exists(dir.file(".config")), c.configWritten);
    EXPECT_EQ(app->disabledBy.load(), DisableReasonNoInternet);
    EXPECT_EQ(app->watcher, nullptr);
    EXPECT_FALSE(app->enabling.load());
    helper->clearCalls();
    helper->exitWith(c.failingArg, 0);
    std::filesystem::remove(dir.file("helper-ctl/kill") + c.failingArg);
  }
}

TEST_F(ProtectionTest, EnableAfterUserDisableClearsAndSavesTheUserFlag) {
  app->conf->update([](api::Config& c) { c.IsUserDisabled = 1; });
  app->disabledBy = DisableReasonUser;
  ASSERT_TRUE(app->Enable(false));
  EXPECT_NE(configFile().find(R"("is_user_disabled":0)"), std::string::npos);
  EXPECT_EQ(app->disabledBy.load(), DisableReasonNone);

  // Off for another reason: the user flag is left alone.
  app->conf->update([](api::Config& c) { c.IsUserDisabled = 1; });
  app->disabledBy = DisableReasonPortal;
  ASSERT_TRUE(app->Enable(false));
  EXPECT_EQ(app->conf->snapshot().IsUserDisabled, 1);
}

TEST_F(ProtectionTest, EnableStopsWhenTheUserFlagCannotBeSaved) {
  app->disabledBy = DisableReasonUser;
  app->confPath = dir.file("no-such-dir/Config.json");
  auto r = app->Enable(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(app.log->has("Cannot save config file"));
  EXPECT_TRUE(helper->calls().empty());
  EXPECT_EQ(app->conf->snapshot().IsUserDisabled, 0);  // the change stays in memory
  EXPECT_EQ(app->disabledBy.load(), DisableReasonUser);
}

TEST_F(ProtectionTest, DisableWhileOnResetsAndRechecks) {
  ASSERT_TRUE(app->Enable(true));
  helper->clearCalls();
  ASSERT_TRUE(app->Disable(DisableReasonPortal));
  EXPECT_EQ(helper->calls(), (Calls{"--reset"}));
  EXPECT_EQ(app->disabledBy.load(), DisableReasonPortal);
  EXPECT_FALSE(app->serverActive.load());
  EXPECT_FALSE(app->disabling.load());
  EXPECT_NE(app->watcher, nullptr);
  EXPECT_EQ(app->conf->snapshot().IsUserDisabled, 0);
  EXPECT_EQ(app.log->count("Invalid resolv.conf after disable, fixing.."), 0u);
}

TEST_F(ProtectionTest, DisableRetriesAResetThatDidNotTakeThreeTimesAtMost) {
  ASSERT_TRUE(app->Enable(true));
  helper->clearCalls();
  helper->resetDoesNotTake(10);
  ASSERT_TRUE(app->Disable(DisableReasonResolversDown));
  EXPECT_EQ(helper->calls(), (Calls{"--reset", "--reset", "--reset", "--reset"}));
  EXPECT_EQ(app.log->count("Invalid resolv.conf after disable, fixing.."), 3u);
  EXPECT_EQ(app->disabledBy.load(), DisableReasonResolversDown);

  // A reset that takes on the second try ends the loop there.
  build(testkit::testSettings(dir));
  ASSERT_TRUE(app->Enable(true));
  helper->clearCalls();
  helper->resetDoesNotTake(1);
  ASSERT_TRUE(app->Disable(DisableReasonResolversDown));
  EXPECT_EQ(helper->calls(), (Calls{"--reset", "--reset"}));
  EXPECT_EQ(app.log->count("Invalid resolv.conf after disable, fixing.."), 1u);
}

TEST_F(ProtectionTest, DisableFailures) {
  // The helper fails or is killed: "helper script failed"; state unchanged.
  for (bool kill : {false, true}) {
    build(testkit::testSettings(dir));
    if (kill) {
      helper->killOn("--reset");
    } else {
      helper->exitWith("--reset", 1);
    }
    auto r = app->Disable(DisableReasonLocalNetwork);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "helper script failed");
    EXPECT_EQ(app->disabledBy.load(), DisableReasonNone);
    EXPECT_EQ(app->watcher, nullptr);
  }
  // The runner cannot start anything: its own error, unchanged.
  Settings s = testkit::testSettings(dir);
  s.envProgram = dir.file("no-env");
  build(s);
  auto r = app->Disable(DisableReasonLocalNetwork);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("no-env"), std::string::npos) << r.error().text;
  EXPECT_TRUE(helper->calls().empty());
}

TEST_F(ProtectionTest, UserDisableWhileAlreadyOffOnlySavesTheFlag) {
  app->disabledBy = DisableReasonNoInternet;
  ASSERT_TRUE(app->Disable(DisableReasonUser));
  EXPECT_TRUE(app.log->has("Disabling.."));
  EXPECT_TRUE(helper->calls().empty());
  EXPECT_EQ(app->disabledBy.load(), DisableReasonNoInternet);
  EXPECT_NE(configFile().find(R"("is_user_disabled":1)"), std::string::npos);
}

TEST_F(ProtectionTest, ResolverFileChangeWakesTheWatcherOnce) {
  Settings s = testkit::testSettings(dir);
  s.watcherDelay = 1ms;
  build(s);
  ASSERT_TRUE(app->Enable(true));
  auto waitFor = [&](const char* msg, size_t n) {
    for (int i = 0; i < 500 && app.log->count(msg) < n; ++i) std::this_thread::sleep_for(2ms);
    return app.log->count(msg);
  };
  // A rename or an attribute change does not wake it.
  ::chmod(s.resolvConf.c_str(), 0600);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.log->count("System DNS configuration change detected"), 0u);

  dir.write("resolv.conf", "nameserver 192.0.2.99\n");
  EXPECT_EQ(waitFor("System DNS configuration change detected", 1), 1u);
  EXPECT_GE(waitFor("Status check", 1), 1u);  // one state check ran
  // The task handled one change only.
  dir.write("resolv.conf", "nameserver 192.0.2.98\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app.log->count("System DNS configuration change detected"), 1u);
}

TEST_F(ProtectionTest, ClosingAWatcherEndsItsTaskWithoutACheck) {
  Settings s = testkit::testSettings(dir);
  s.watcherDelay = 1ms;
  build(s);
  ASSERT_TRUE(app->Enable(true));
  auto first = app->watcher;
  ASSERT_TRUE(app->Disable(DisableReasonPortal));  // closes the watcher, then makes a new one
  EXPECT_NE(app->watcher, first);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(app.log->has("System DNS configuration change detected"));
  EXPECT_FALSE(app.log->has("Status check"));
}

}  // namespace
}  // namespace movralin::app

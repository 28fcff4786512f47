#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "app/app.h"
#include "kit/app_fixture.h"
#include "kit/helper_script.h"
#include "kit/protection_env.h"
#include "platform/watcher.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
using Kind = platform::FileWatcher::Kind;

// Watcher tasks that have not ended yet.
size_t runningWatcherTasks(App& a) { return a.runningWatcherTasksForTest(); }

// Appends a line to the file with one write: a single change of its content.
void appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  std::string text = line + "\n";
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The kind of the next event of a watcher that no task reads; nothing when
// none comes within a generous limit (the watcher is closed then).
std::optional<Kind> nextKind(platform::FileWatcher& w) {
  auto next = std::async(std::launch::async, [&w] { return w.next(); });
  if (next.wait_for(10s) != std::future_status::ready) w.close();
  auto ev = next.get();
  if (!ev || !*ev) return std::nullopt;
  return (*ev)->kind;
}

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
  EXPECT_NE(app->watcherForTest(), nullptr);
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
    EXPECT_EQ(app->watcherForTest(), nullptr);
    EXPECT_FALSE(app->enabling.load());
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
  app->conf->update([](api::Config& c) { c.IsUserDisabled = 1; });
  app->disabledBy = DisableReasonUser;
  app->setConfigPathForTest(dir.file("no-such-dir/Config.json"));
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
  EXPECT_NE(app->watcherForTest(), nullptr);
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
    EXPECT_EQ(app->watcherForTest(), nullptr);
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

TEST_F(ProtectionTest, WatcherThatCannotBeMadeLeavesTheProceduresSucceeding) {
  Settings s = testkit::testSettings(dir);
  s.watchedResolvConf = dir.file("missing-resolv.conf");
  build(s);
  ASSERT_TRUE(app->Enable(true));
  EXPECT_EQ(helper->calls(), (Calls{"--save", "--set"}));
  EXPECT_EQ(app->disabledBy.load(), DisableReasonNone);
  EXPECT_EQ(app->watcherForTest(), nullptr);
  EXPECT_EQ(app.log->count("Cannot create new watcher"), 1u);

  // Disable says nothing about it.
  ASSERT_TRUE(app->Disable(DisableReasonPortal));
  EXPECT_EQ(app->disabledBy.load(), DisableReasonPortal);
  EXPECT_EQ(app->watcherForTest(), nullptr);
  EXPECT_EQ(app.log->count("Cannot create new watcher"), 1u);
  // The refused watchers are not used: their tasks end.
  EXPECT_TRUE(testkit::eventually([&] { return runningWatcherTasks(*app) == 0; }));
}

TEST(ResolverFileWatcher, OneChangeRunsOneCheckAndTheWatcherStaysOpenUnread) {
  testkit::ProtectionEnv env;
  env.allHealthy();
  App& a = *env.app;
  a.settingsForTest().watcherDelay = 1ms;
  const std::string resolv = env.settings.resolvConf;
  ASSERT_TRUE(a.checkState());  // protection on, with a watcher on the resolver file
  std::shared_ptr<platform::FileWatcher> watcher = a.watcherForTest();
  ASSERT_NE(watcher, nullptr);
  env.helper->clearCalls();

  // An attribute change does not wake the task; the write after it does.
  ASSERT_EQ(::chmod(resolv.c_str(), 0600), 0);
  appendLine(resolv, "# changed");
  ASSERT_TRUE(testkit::eventually([&] { return a.checkStatusCnt.load() == 2; }));
  // The task handled that one change and ended.
  ASSERT_TRUE(testkit::eventually([&] { return runningWatcherTasks(a) == 0; }));
  EXPECT_EQ(env.app.log->count("System DNS configuration change detected"), 1u);
  // Its check found protection working: nothing ran, the watcher is the same.
  EXPECT_TRUE(env.helper->calls().empty());
  EXPECT_EQ(a.watcherForTest(), watcher);

  // The watcher stays open and nobody reads it: later changes wait in it, in
  // order. (Had the attribute change woken the task, the first write would
  // still be waiting here.)
  ASSERT_EQ(::chmod(resolv.c_str(), 0644), 0);
  appendLine(resolv, "# changed again");
  EXPECT_EQ(nextKind(*watcher), Kind::Chmod);
  EXPECT_EQ(nextKind(*watcher), Kind::Write);
  EXPECT_EQ(env.app.log->count("System DNS configuration change detected"), 1u);
  EXPECT_EQ(a.checkStatusCnt.load(), 2u);
}

TEST_F(ProtectionTest, ClosingAWatcherEndsItsTaskWithoutACheck) {
  Settings s = testkit::testSettings(dir);
  s.watcherDelay = 1ms;
  build(s);
  ASSERT_TRUE(app->Enable(true));
  auto first = app->watcherForTest();
  ASSERT_TRUE(app->Disable(DisableReasonPortal));  // closes the watcher, then makes a new one
  EXPECT_NE(app->watcherForTest(), first);
  // Only the new watcher's task is left.
  ASSERT_TRUE(testkit::eventually([&] { return runningWatcherTasks(*app) == 1; }));
  EXPECT_FALSE(app.log->has("System DNS configuration change detected"));
  EXPECT_FALSE(app.log->has("Status check"));
}

}  // namespace
}  // namespace movralin::app

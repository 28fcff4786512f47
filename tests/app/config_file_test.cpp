/*
 * Tests the App's configuration file: NewApp must refuse to start on a missing, empty, malformed,
 * mistyped or directory config and must leave the file as it was. saveConf must rewrite the whole
 * file in normalized form with mode 0600, leave no temporary files, keep the previous file when
 * its rename fails, and stay whole under concurrent saves. Each test works in its own TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "api/config.h"
#include "app/app.h"
#include "kit/app_fixture.h"
#include "kit/log_capture.h"
#include "kit/temp_dir.h"

namespace movralin::app {
namespace {

using testkit::readFileOrEmpty;

TEST(ConfigFile, LoadFailuresStopTheStartAndWriteNothing) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    mode_t mode;
    const char* errorPart;
  } cases[] = {
      {"missing", nullptr, 0600, "No such file or directory"},
      {"empty", "", 0600, "parse error"},
      {"malformed", "{\"mac\":", 0600, "parse error"},
      {"float integer", "{\"cache_ttl\":1.0}", 0600, "cache_ttl"},
      {"string integer", "{\"cache_ttl\":\"5\"}", 0600, "cache_ttl"},
      {"directory", nullptr, 0700, "Is a directory"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    // POSIX treats the doubled slash as one, so this names the file NewApp opens.
    std::string path = dir.path() + "//Config.json";
    if (c.content != nullptr) dir.write("Config.json", c.content, c.mode);
    // Config.json becomes a directory, so reading it fails with Is a directory.
    if (std::string(c.name) == "directory") ::mkdir(path.c_str(), 0700);
    auto [logger, sink] = testkit::captureLogger();
    auto app = App::NewApp(dir.path() + "/", testkit::testSettings(dir), std::move(logger));
    ASSERT_FALSE(app) << c.name;
    EXPECT_NE(app.error().text.find(c.errorPart), std::string::npos) << c.name << ": " << app.error().text;
    // A failed start leaves the file byte for byte as written.
    if (c.content != nullptr) {
      EXPECT_EQ(readFileOrEmpty(path), c.content) << c.name;
    }
  }
}

TEST(ConfigFile, SaveReplacesTheFileWithMode0600) {
  testkit::TempDir dir;
  // Mode 0644, an upper-case key, an unknown member and an empty array are what the save must
  // normalize.
  dir.write("Config.json", R"({"GROUP_U":"box","extra":1,"blockpage_ips":[],"drop_aaaa":1})", 0644);
  auto app = testkit::makeApp(dir);
  ASSERT_TRUE(app);
  // NewApp refreshes host and user names but writes nothing.
  EXPECT_EQ(readFileOrEmpty(dir.file("Config.json")).find("extra") != std::string::npos, true);

  // The save lowers the key, drops the unknown member, keeps the empty array, adds the names
  // NewApp filled in, sets mode 0600 and ends the file at the closing brace.
  ASSERT_TRUE((*app)->saveConf());
  std::string first = readFileOrEmpty(dir.file("Config.json"));
  EXPECT_EQ(testkit::fileMode(dir.file("Config.json")), 0600u);
  EXPECT_EQ(first.find("extra"), std::string::npos);
  EXPECT_NE(first.find(R"("group_u":"box")"), std::string::npos);
  EXPECT_NE(first.find(R"("blockpage_ips":[])"), std::string::npos);
  EXPECT_NE(first.find(R"("hostname":"test-host")"), std::string::npos);
  EXPECT_NE(first.find(R"("user":"test-user")"), std::string::npos);
  EXPECT_EQ(first.back(), '}');

  // A second save of the same record writes the same bytes.
  ASSERT_TRUE((*app)->saveConf());
  EXPECT_EQ(readFileOrEmpty(dir.file("Config.json")), first);
  // No temporary files are left beside it.
  EXPECT_EQ(testkit::listDir(dir.path()), std::vector<std::string>{"Config.json"});
}

TEST(ConfigFile, FailedRenameKeepsThePreviousFile) {
  testkit::TempDir dir;
  dir.write("Config.json", R"({"group_u":"box"})", 0644);
  auto app = testkit::makeApp(dir);
  ASSERT_TRUE(app);
  // A non-empty directory cannot be renamed over: point confPath at one.
  std::string blocker = dir.file("blocked");
  ::mkdir(blocker.c_str(), 0700);
  dir.write("blocked/keep", "x");
  (*app)->setConfigPathForTest(blocker);
  auto r = (*app)->saveConf();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("rename"), std::string::npos) << r.error().text;
  // The directory in the way and its content are untouched, and no temporary file is left beside
  // Config.json.
  EXPECT_EQ(readFileOrEmpty(dir.file("blocked/keep")), "x");
  EXPECT_EQ(testkit::listDir(dir.path()), (std::vector<std::string>{"Config.json", "blocked"}));
}

TEST(ConfigFileConcurrency, SavesNeverInterleave) {
  testkit::TempDir dir;
  dir.write("Config.json", "{}", 0600);
  auto app = testkit::makeApp(dir);
  ASSERT_TRUE(app);
  App& a = **app;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread writes lengths no other thread uses: 100 + 37t + i gives 100..124, 137..161,
        // 174..198 and 211..235, so a record mixed from two saves would show.
        a.conf->update([&](api::Config& c) { c.DontTouchDomains = std::string(100 + t * 37 + i, 'a' + t); });
        EXPECT_TRUE(a.saveConf());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The file holds one complete record: the last state saved.
  auto onDisk = api::parseConfig(readFileOrEmpty(dir.file("Config.json")));
  ASSERT_TRUE(onDisk) << onDisk.error().text;
  // Serialized forms ignore layout; the file must equal the record as it stands after all threads
  // end, so no older snapshot lands after a newer one.
  EXPECT_EQ(api::serializeConfig(*onDisk), api::serializeConfig(a.conf->snapshot()));
  EXPECT_EQ(testkit::listDir(dir.path()), std::vector<std::string>{"Config.json"});
}

}  // namespace
}  // namespace movralin::app

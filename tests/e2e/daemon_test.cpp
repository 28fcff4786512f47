// The real daemon binary (sandbox build): exit statuses and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "kit/sandbox.h"

namespace movralin::testkit {
namespace {

using namespace std::chrono_literals;

int exitCode(std::optional<int> st) { return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1000; }

TEST(DaemonExit, NotRootEndsWithStatusOneBeforeReadingTheConfiguration) {
  Sandbox sb;
  sb.dir().write("support/Config.json", "{}", 0600);
  auto p = sb.start({sandboxDaemon()}, "nobody");
  EXPECT_EQ(exitCode(p.wait(10s)), 1) << p.err();
  EXPECT_NE(p.out().find("msg=\"Starting the daemon (v2.2.3)..\""), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("level=ERROR msg=\"Must run as root\""), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find("Cannot load the app"), std::string::npos);
}

TEST(DaemonExit, ConfigurationMissingOrInvalidEndsWithStatusTwo) {
  struct Case {
    const char* content;  // nullptr: missing
    const char* stderrPart;
  } cases[] = {
      {nullptr, "No such file or directory"},
      {"{\"cache_ttl\":1.0}", "cache_ttl"},
      {"not json", "parse error"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    if (c.content != nullptr) sb.dir().write("support/Config.json", c.content, 0600);
    auto p = sb.start({sandboxDaemon()});
    EXPECT_EQ(exitCode(p.wait(10s)), 2) << p.err();
    EXPECT_NE(p.err().find(c.stderrPart), std::string::npos) << p.err();
    EXPECT_NE(p.out().find("msg=\"Cannot load the app "), std::string::npos) << p.out();
    if (c.content != nullptr) {
      EXPECT_EQ(readFileOrEmpty(sb.path("support/Config.json")), c.content);
    }
  }
}

TEST(DaemonExit, SigtermStopsInOrderWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Sandbox sb;
    sb.dir().write("support/Config.json", R"({"group_u":"box"})", 0600);
    auto p = sb.start({sandboxDaemon()});
    ASSERT_TRUE(p.waitForOutput("msg=Starting..", 10s)) << p.out() << p.err();
    // The first registration fails at once (nothing listens on the portal's
    // port in the private network); the daemon then waits for the signal.
    std::this_thread::sleep_for(300ms);
    p.signal(sig);
    EXPECT_EQ(exitCode(p.wait(10s)), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("msg=\"Shutting down..\""), std::string::npos) << p.out();
    // Host and user names were read; nothing saved the record yet.
    EXPECT_EQ(readFileOrEmpty(sb.path("support/Config.json")), R"({"group_u":"box"})");
  }
}

}  // namespace
}  // namespace movralin::testkit

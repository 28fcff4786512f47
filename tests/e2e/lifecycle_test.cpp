// The sandbox daemon's start and stop with its peers present: --revert, a
// taken control port, a second instance, a stop with half-sent requests, and
// a stop while the update job installs a package.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/world.h"

namespace movralin::testkit {
namespace {

// A TCP socket listening on 127.0.0.1:port that never accepts (the kernel
// still completes connections); -1 when the port cannot be had.
int listenWithoutAnswering(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DaemonLifecycle, RestartKeepsTheOriginalServersAndRevertPutsThemBackWithoutStarting) {
  World w;
  // A stop leaves protection in place: the forwarder keeps answering. The
  // next start enables again while the resolver file names the forwarder,
  // and the servers saved before stay the original ones.
  for (int run = 0; run < 2; ++run) {
    SandboxProcess& d = w.startDaemon();
    ASSERT_TRUE(w.waitProtected()) << d.out() << w.file("log/helper.log");
    ASSERT_TRUE(d.waitForOutput("msg=Enabling..", 1s));
    // The start (with its registration) has returned: the stop is orderly.
    ASSERT_TRUE(World::waitUntil([&] { return mainThreadSleepsOnAFutex(d.pid()); }, 10s)) << d.out();
    d.signal(SIGTERM);
    ASSERT_EQ(exitCode(d.wait(20s)), 0) << d.out();
    EXPECT_TRUE(w.forwarderRunning());
    EXPECT_EQ(w.resolv(), "search sandbox.test\nnameserver 127.0.0.1\n");
    EXPECT_EQ(w.file("support/.orig"), "127.0.0.4");
  }

  SandboxProcess& r = w.startDaemon({"--revert"});
  EXPECT_EQ(exitCode(r.wait(20s)), 0) << r.out() << r.err();
  EXPECT_NE(r.out().find("msg=Disabling.."), std::string::npos) << r.out();
  EXPECT_EQ(r.out().find("msg=Starting.."), std::string::npos) << r.out();
  EXPECT_EQ(w.resolv(), "search sandbox.test\nnameserver 127.0.0.4\n");
  EXPECT_FALSE(w.forwarderRunning());
}

// Any user can take the control API's port before the daemon starts: the
// daemon protects all the same and takes the port once it is free.
TEST(DaemonLifecycle, ATakenControlPortIsRetriedWhileProtectionRuns) {
  World w;
  int squatter = listenWithoutAnswering(8008);
  ASSERT_GE(squatter, 0);
  SandboxProcess& d = w.startDaemon();
  ASSERT_TRUE(World::waitUntil([&] { return w.resolv().find("nameserver 127.0.0.1") != std::string::npos; }, 20s))
      << d.out();
  EXPECT_EQ(d.out().find("Control API listening"), std::string::npos);
  EXPECT_FALSE(d.wait(0ms).has_value());
  ::close(squatter);
  ASSERT_TRUE(d.waitForOutput("msg=\"Control API listening on 127.0.0.1:8008\"", 10s)) << d.out();
  EXPECT_EQ(w.api("GET", "/api/status").status, 200);
  const std::string refused =
      "msg=\"Cannot open the control API, will retry: cannot listen on 127.0.0.1:8008: bind: Address already in use\"";
  std::string out = d.out();
  auto first = out.find(refused);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(refused, first + 1), std::string::npos) << "logged more than once";
  d.signal(SIGTERM);
  EXPECT_EQ(exitCode(d.wait(20s)), 0) << d.out();
}

// One daemon per support directory: a second one, or a --revert beside a
// running daemon, ends before it runs anything.
TEST(DaemonLifecycle, ASecondInstanceEndsBeforeRunningAnything) {
  World w;
  SandboxProcess& first = w.startDaemon();
  ASSERT_TRUE(w.waitProtected()) << first.out();
  const std::string resolvBefore = w.resolv();
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--revert"}}) {
    SandboxProcess& second = w.startDaemon(args);
    EXPECT_EQ(exitCode(second.wait(20s)), 2) << second.out();
    EXPECT_EQ(second.err(), "another instance is running\n");
    EXPECT_NE(second.out().find("Cannot start the daemon: another instance is running"), std::string::npos);
    for (const char* never : {"Registering", "Enabling", "Disabling", "Starting.."}) {
      EXPECT_EQ(second.out().find(never), std::string::npos) << never << " in\n" << second.out();
    }
  }
  EXPECT_FALSE(first.wait(0ms).has_value());
  EXPECT_EQ(w.resolv(), resolvBefore);
  EXPECT_EQ(w.api("GET", "/api/status").status, 200);
}

// Clients that send half a request never hold the stop up.
TEST(DaemonLifecycle, SigtermWithHalfSentRequestsStopsAtOnce) {
  World w;
  SandboxProcess& d = w.startDaemon();
  ASSERT_TRUE(w.waitProtected()) << d.out();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8008);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string part = i % 2 == 0 ? "GET /api/status HTTP/1.1\r\nHost: x\r\n"
                                  : "POST /api/disable HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"pass\"";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    clients.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  d.signal(SIGTERM);
  EXPECT_EQ(exitCode(d.wait(20s)), 0) << d.out();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int fd : clients) ::close(fd);
}

// The update job runs once at start; the package comes from the portal
// simulator, signed by its package identity.
TEST(DaemonLifecycle, SigtermWhileTheInstallerRunsStopsOnlyAfterTheJobReturned) {
  World w(false);
  w.sb.dir().write("portal/state.json", R"({"box":{"uuid":"box-uuid-1"},"version":"2.2.4"})");
  w.startPortal();
  // The installer stand-in runs until the test lets it go (at most 60 s).
  w.sb.dir().script(
      "bin/installer",
      "d=$(dirname \"$0\")\n"
      "echo \"$@\" > \"$d/installer.args\"\n"
      "touch \"$d/installer.started\"\n"
      "i=0\n"
      "while [ ! -e \"$d/installer.release\" ] && [ \"$i\" -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done\n"
      "touch \"$d/installer.done\"\n");
  SandboxProcess& d = w.startDaemon();
  ASSERT_TRUE(World::waitUntil([&] { return std::filesystem::exists(w.sb.path("bin/installer.started")); }, 30s))
      << d.out();
  EXPECT_EQ(w.file("bin/installer.args"),
            "-pkg /run/movralin-sandbox/support/update/tolvaupdatex/Movralin_2.2.4.pkg -target /\n");
  // The first check has switched protection on: besides the held update job,
  // the stop can only find a short periodic check running.
  ASSERT_TRUE(w.waitProtected()) << d.out();

  d.signal(SIGTERM);
  auto shutting = d.waitForOutputAfter("msg=\"Shutting down..\"", 0, 2s);
  ASSERT_TRUE(shutting) << d.out();
  // Further signals while the stop runs change nothing.
  d.signal(SIGTERM);
  d.signal(SIGINT);
  // The other tasks stop; the update task waits for its job, and the control
  // API, stopped last, still answers.
  EXPECT_FALSE(d.wait(500ms).has_value()) << "exited before the job returned";
  EXPECT_EQ(w.api("GET", "/api/status").status, 200);
  EXPECT_FALSE(std::filesystem::exists(w.sb.path("bin/installer.done")));

  w.sb.dir().write("bin/installer.release", "");
  EXPECT_EQ(exitCode(d.wait(20s)), 0) << d.out() << d.err();
  EXPECT_TRUE(std::filesystem::exists(w.sb.path("bin/installer.done")));
  EXPECT_TRUE(d.waitForOutputAfter("msg=\"Update finished: 2.2.3 -> 2.2.4\"", *shutting, 0ms)) << d.out();
}

// Until the daemon waits for its stop signal (after the first registration),
// SIGTERM keeps its default action: the process ends at once.
TEST(DaemonLifecycle, SigtermDuringTheFirstRegistrationEndsTheProcessAtOnce) {
  World w(false);
  std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", w.sb.path("ca/ca.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  // A portal that takes connections and never answers holds the first
  // registration for the whole request time-out.
  int fd = listenWithoutAnswering(9443);
  ASSERT_GE(fd, 0);
  SandboxProcess& d = w.startDaemon();
  ASSERT_TRUE(d.waitForOutput("msg=Registering..", 20s)) << d.out();
  d.signal(SIGTERM);
  auto st = d.wait(5s);
  ::close(fd);
  ASSERT_TRUE(st.has_value()) << d.out();
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM) << "status " << *st << "\n" << d.out();
  EXPECT_EQ(d.out().find("Shutting down"), std::string::npos) << d.out();
  EXPECT_EQ(d.out().find("Registration failed"), std::string::npos) << d.out();
}

// The Linux build's installer refuses macOS packages; the daemon logs it and
// carries on.
TEST(DaemonLifecycle, LinuxInstallerStandInRefusesThePackage) {
  World w(false);
  w.sb.dir().write("portal/state.json", R"({"box":{"uuid":"box-uuid-1"},"version":"2.2.10"})");
  w.startPortal();
  std::filesystem::copy_file(std::string(MOVRALIN_LINUX_TOOLS_DIR) + "/installer", w.sb.path("bin/installer"),
                             std::filesystem::copy_options::overwrite_existing);
  SandboxProcess& d = w.startDaemon();
  ASSERT_TRUE(d.waitForOutput("msg=\"New version found: 2.2.3 -> 2.2.10\"", 30s)) << d.out();
  ASSERT_TRUE(d.waitForOutput("level=ERROR msg=\"installer failed, exit code: 1\"", 30s)) << d.out();
  EXPECT_EQ(d.out().find("Update finished"), std::string::npos);
  ASSERT_TRUE(w.waitProtected()) << d.out();  // the daemon carries on
}

}  // namespace
}  // namespace movralin::testkit

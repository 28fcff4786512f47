// movralinctl against the daemon's real control API (an App on loopback with
// the fake portal and the helper stand-in), against loopback servers that
// answer what the App never does, and as the built program on the shipped
// listen address inside a private network namespace.
#include "ctl/ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "app/app.h"
#include "app/password.h"
#include "http/server.h"
#include "kit/app_fixture.h"
#include "kit/fake_portal.h"
#include "kit/helper_script.h"
#include "kit/https_server.h"
#include "kit/net_namespace.h"

namespace movralin::ctl {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int code;
  std::string out, err;
};

// ctl::run with a console of strings.
Outcome runCtl(const std::vector<std::string>& args, const std::string& address, const std::string& input = "",
               std::function<Result<std::string>()> readPassword = nullptr, Duration timeout = 5s) {
  std::istringstream in(input);
  std::ostringstream out, err;
  if (!readPassword) readPassword = [] { return Result<std::string>(fail("no terminal to read the password from")); };
  Console io{in, out, err, readPassword};
  Options opts{address, timeout};
  int code = run(args, opts, io);
  return {code, out.str(), err.str()};
}

// A daemon's App with its control API on a free loopback port.
class DaemonApi {
 public:
  explicit DaemonApi(const std::string& listenAddress = "127.0.0.1:0") {
    settings = portal.settings(testkit::testSettings(dir));
    dir.write("Config.json", R"({"group_a":"agent-1"})", 0600);
    dir.write("resolv.conf", "nameserver 192.0.2.53\n");
    helper = std::make_unique<testkit::HelperScript>(dir, settings);
    version("2.2.4");
    auto a = testkit::makeApp(dir, settings);
    if (!a) throw std::runtime_error(a.error().text);
    app = std::move(*a);
    app->checkStatusCnt = 1;  // a check has decided: status reports, it does not probe
    if (auto r = app->controlApiForTest().listen(listenAddress); !r) throw std::runtime_error(r.error().text);
    address = "127.0.0.1:" + std::to_string(app->controlApiForTest().port());
  }

  void version(const std::string& v) {
    portal.server().on("GET", "/download/mac/version.txt",
                       [v](const testkit::RecordedRequest&) { return testkit::answer(200, v + "\n"); });
  }
  void password(const std::string& pass) {
    app->conf->update([&](api::Config& c) { c.DP = pass.empty() ? "" : app::hashPass(pass); });
  }

  testkit::TempDir dir;
  testkit::FakePortal portal;
  Settings settings;
  std::unique_ptr<testkit::HelperScript> helper;
  testkit::TestApp app;
  std::string address;
};

TEST(Ctl, StatusInWordsAndAsTheDaemonSentIt) {
  DaemonApi d;
  d.app->serverActive = true;
  Outcome s = runCtl({"status"}, d.address);
  EXPECT_EQ(s.code, kOk) << s.err;
  EXPECT_EQ(s.out,
            "Protection:    on\n"
            "Forwarder:     answering on 127.0.0.1\n"
            "Last sync:     never\n"
            "Version:       2.2.3\n"
            "Next version:  2.2.4\n"
            "Smart cache:   off\n");
  EXPECT_EQ(s.err, "");

  Outcome j = runCtl({"status", "--json"}, d.address);
  EXPECT_EQ(j.code, kOk);
  EXPECT_EQ(j.out, R"({"active":true,"disableReason":1,"disabling":false,"enabled":true,"enabling":false,)"
                   R"("lastSync":"01 Jan 01 00:00 UTC","nextVersion":"2.2.4","smartCache":false,"version":"2.2.3"})"
                   "\n");

  // Every reason in words; the update server failing; this version offered.
  struct Case {
    app::DisableReason reason;
    bool active;
    const char* protection;
  } cases[] = {
      {app::DisableReasonNone, false, "on, but the local forwarder does not answer (yet)"},
      {app::DisableReasonUser, false, "off: switched off by the user"},
      {app::DisableReasonPortal, false, "off: switched off by the portal"},
      {app::DisableReasonLocalNetwork, false, "off: inside the protected local network"},
      {app::DisableReasonNoInternet, false, "off: no internet connection"},
      {app::DisableReasonResolversDown, false, "off: the service's resolvers do not answer"},
      {app::DisableReasonRevert, false, "off: switched off by movralin-daemon --revert"},
  };
  d.portal.server().on("GET", "/download/mac/version.txt",
                       [](const testkit::RecordedRequest&) { return testkit::answer(404, "no"); });
  for (const auto& c : cases) {
    d.app->disabledBy = c.reason;
    d.app->serverActive = c.active;
    Outcome r = runCtl({"status"}, d.address);
    EXPECT_EQ(r.code, kOk) << c.protection;
    EXPECT_NE(r.out.find(std::string("Protection:    ") + c.protection + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Forwarder:     not answering\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Next version:  unknown (the update server did not answer)\n"), std::string::npos) << r.out;
  }
  d.version("2.2.3");
  EXPECT_NE(runCtl({"status"}, d.address).out.find("Next version:  2.2.3 (this version)\n"), std::string::npos);
}

TEST(Ctl, SummaryOfDocumentsThatAreNotStatusDocuments) {
  const std::string good =
      R"({"active":false,"disableReason":5,"disabling":true,"enabled":false,"enabling":false,)"
      R"("lastSync":"05 Mar 24 14:07 CET","nextVersion":"2.2.4","smartCache":true,"version":"2.2.3"})";
  auto s = summarize(good);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*s,
            "Protection:    off: no internet connection\n"
            "Forwarder:     not answering\n"
            "Now:           switching off\n"
            "Last sync:     05 Mar 24 14:07 CET\n"
            "Version:       2.2.3\n"
            "Next version:  2.2.4\n"
            "Smart cache:   on\n");
  EXPECT_EQ(reasonText(9), "reason 9");

  struct Case {
    std::string doc;
    const char* error;
  } cases[] = {
      {"Internal Server Error", "not a status document: not a JSON object"},
      {"[1,2]", "not a status document: not a JSON object"},
      {R"({"active":true})", "not a status document: no \"disableReason\""},
      {std::string(good).replace(good.find("\"disableReason\":5"), 17, "\"disableReason\":\"5\""),
       "not a status document: \"disableReason\" is a string"},
  };
  for (const auto& c : cases) {
    auto r = summarize(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(Ctl, DisableWithThePasswordThenEnable) {
  DaemonApi d;
  const std::string pass = "s\"cr\\t \xc3\xbc";  // quote, backslash, blank and a non-ASCII letter
  d.password(pass);

  Outcome wrong = runCtl({"disable", "--password-stdin"}, d.address, "guess\n");
  EXPECT_EQ(wrong.code, kWrongPassword);
  EXPECT_EQ(wrong.err, "movralinctl: wrong password: the daemon did not switch protection off\n");
  EXPECT_EQ(d.app->disabledBy.load(), app::DisableReasonNone);
  EXPECT_TRUE(d.helper->calls().empty());

  Outcome right = runCtl({"disable", "--password-stdin"}, d.address, pass + "\r\nignored\n");
  EXPECT_EQ(right.code, kOk) << right.err;
  EXPECT_EQ(right.out, "Protection is switched off.\n");
  EXPECT_EQ(d.app->disabledBy.load(), app::DisableReasonUser);
  EXPECT_EQ(d.helper->calls(), std::vector<std::string>{"--reset"});

  Outcome on = runCtl({"enable"}, d.address);
  EXPECT_EQ(on.code, kOk) << on.err;
  EXPECT_EQ(on.out, "Protection is switched on.\n");
  EXPECT_EQ(d.app->disabledBy.load(), app::DisableReasonNone);
  EXPECT_EQ(d.helper->calls(), (std::vector<std::string>{"--reset", "--save", "--set"}));

  // From the terminal; and no terminal at all.
  Outcome tty = runCtl({"disable"}, d.address, "", [&] { return Result<std::string>(pass); });
  EXPECT_EQ(tty.code, kOk) << tty.err;
  EXPECT_EQ(d.app->disabledBy.load(), app::DisableReasonUser);
  d.helper->clearCalls();
  Outcome none = runCtl({"disable"}, d.address);
  EXPECT_EQ(none.code, kUsage);
  EXPECT_EQ(none.err, "movralinctl: no terminal to read the password from (use --password-stdin)\n");
  EXPECT_TRUE(d.helper->calls().empty());
}

TEST(Ctl, TheDaemonFailingIsExitStatusOneWithWhereToLook) {
  DaemonApi d;
  d.app->disabledBy = app::DisableReasonUser;
  d.helper->exitWith("--save", 3);
  Outcome on = runCtl({"enable"}, d.address);
  EXPECT_EQ(on.code, kFailed);
  EXPECT_EQ(on.out, "");
  EXPECT_EQ(on.err,
            "movralinctl: the daemon could not switch protection on (500 Internal Server Error); its log says why: "
            "journalctl -t com.movralin.agent.macos.daemon\n");
  EXPECT_TRUE(d.app.log->has("API error: helper script --save failed"));
}

TEST(Ctl, NoDaemonOrNoAnswerOrARefusal) {
  std::string closed;
  {
    testkit::HttpsServer gone(false);
    closed = "127.0.0.1:" + std::to_string(gone.port());
  }
  Outcome down = runCtl({"status"}, closed);
  EXPECT_EQ(down.code, kNotRunning);
  EXPECT_EQ(down.err, "movralinctl: the daemon is not running (nothing answers on " + closed + ")\n");

  testkit::HttpsServer other(false);
  const std::string address = "127.0.0.1:" + std::to_string(other.port());
  other.on("GET", "/api/status", [](const testkit::RecordedRequest&) {
    testkit::Answer a = testkit::answer(200, "{}");
    a.delay = 3s;
    return a;
  });
  other.on("POST", "/api/enable", [](const testkit::RecordedRequest&) { return testkit::answer(403, "Forbidden"); });
  other.on("POST", "/api/disable", [](const testkit::RecordedRequest&) { return testkit::answer(404, "gone"); });

  Outcome slow = runCtl({"status"}, address, "", nullptr, 200ms);
  EXPECT_EQ(slow.code, kNotRunning);
  EXPECT_EQ(slow.err.rfind("movralinctl: no answer from the daemon on " + address + ": ", 0), 0u) << slow.err;

  Outcome forbidden = runCtl({"enable"}, address);
  EXPECT_EQ(forbidden.code, kForbidden);
  EXPECT_EQ(forbidden.err, "movralinctl: the daemon refused the request (403 Forbidden)\n");

  Outcome odd = runCtl({"disable", "--password-stdin"}, address, "x\n");
  EXPECT_EQ(odd.code, kFailed);
  EXPECT_EQ(odd.err, "movralinctl: unexpected answer from the daemon: 404 gone\n");

  // What the disable request carried.
  auto reqs = other.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/api/disable");
  EXPECT_EQ(reqs.back().header("content-type"), "application/json");
  EXPECT_EQ(reqs.back().body, R"({"pass":"x"})");
}

TEST(Ctl, WrongCommandLinesSendNothing) {
  testkit::HttpsServer server(false);
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "movralinctl: no command\n"},
      {{"start"}, "movralinctl: unknown command: start\n"},
      {{"status", "--password-stdin"}, "movralinctl: unknown option for status: --password-stdin\n"},
      {{"enable", "--json"}, "movralinctl: unknown option for enable: --json\n"},
      {{"disable", "secret"}, "movralinctl: unknown option for disable: secret\n"},
  };
  for (const auto& c : cases) {
    Outcome r = runCtl(c.args, address);
    EXPECT_EQ(r.code, kUsage) << c.message;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: movralinctl status [--json]"), std::string::npos);
  }
  Outcome help = runCtl({"--help"}, address);
  EXPECT_EQ(help.code, kOk);
  EXPECT_NE(help.out.find("Exit status: 0 done;"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

// The built program, on the listen address compiled into it, in a private
// network namespace where the test's App listens on that address.
class CtlProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net.ok()) GTEST_SKIP() << "no network namespace: " << net.error();
    d = std::make_unique<DaemonApi>(Settings::defaults().listenAddress);
  }

  // Runs the program with `input` on standard input.
  Outcome program(const std::vector<std::string>& args, const std::string& input = "") {
    std::string inPath = files.write("in", input), outPath = files.file("out"), errPath = files.file("err");
    std::vector<std::string> argv = {MOVRALIN_CTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int i = ::open(inPath.c_str(), O_RDONLY), o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      setsid();  // no controlling terminal
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, testkit::readFileOrEmpty(outPath), testkit::readFileOrEmpty(errPath)};
  }

  testkit::NetNamespace net;  // first: the App's listener is made inside it
  testkit::TempDir files;
  std::unique_ptr<DaemonApi> d;
};

TEST_F(CtlProgram, TalksToTheShippedListenAddress) {
  Outcome s = program({"status"});
  EXPECT_EQ(s.code, kOk) << s.err;
  EXPECT_EQ(s.out.rfind("Protection:    on, but the local forwarder does not answer (yet)\n", 0), 0u) << s.out;

  d->password("secret");
  Outcome off = program({"disable", "--password-stdin"}, "secret\n");
  EXPECT_EQ(off.code, kOk) << off.err;
  EXPECT_EQ(d->app->disabledBy.load(), app::DisableReasonUser);

  Outcome noTty = program({"disable"});
  EXPECT_EQ(noTty.code, kUsage);
  EXPECT_EQ(noTty.err, "movralinctl: no terminal to read the password from (use --password-stdin)\n");
}

TEST_F(CtlProgram, ReadsThePasswordFromTheTerminalWithoutEcho) {
  d->password("secret");
  std::string bin = MOVRALIN_CTL_BINARY;
  char* argv[] = {bin.data(), const_cast<char*>("disable"), nullptr};
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  // The terminal's transcript: the prompt, then whatever the terminal echoes.
  std::string screen;
  auto readFor = [&](std::chrono::milliseconds limit, const std::string& until) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && (until.empty() || screen.find(until) == std::string::npos)) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;  // the program has ended
      screen.append(buf, static_cast<size_t>(n));
    }
  };
  readFor(5s, "none): ");
  ASSERT_NE(screen.find("Disable password (empty when the portal has set none): "), std::string::npos) << screen;
  ASSERT_EQ(::write(master, "secret\n", 7), 7);
  readFor(10s, "switched off.");
  int st = 0;
  waitpid(pid, &st, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == kOk) << screen;
  EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Protection is switched off."), std::string::npos) << screen;
  EXPECT_EQ(d->app->disabledBy.load(), app::DisableReasonUser);
}

}  // namespace
}  // namespace movralin::ctl

/*
 * Exercises the app's local control HTTP API end to end: each test runs a real App against a fake
 * portal and a scripted helper, sends hand-built HTTP/1.1 requests over loopback, and checks
 * status codes, headers, bodies, the captured log and which helper steps ran. ApiTest::SetUp
 * writes the config and resolver files, installs the version-file answer and only then starts the
 * App, so a test that changes settings must call startApp again. The file also pins hashPass, the
 * last-sync layout, password checks with their slowdown, Origin checks on switching requests, and
 * how concurrent status requests share one version fetch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/password.h"
#include "http/raw_client.h"
#include "http/server.h"
#include "http/server_fixture.h"
#include "kit/app_fixture.h"
#include "kit/fake_portal.h"
#include "kit/helper_script.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using testkit::RawConn;
using testkit::RawResponse;

// SHA-256 of "secret" in lower-case hexadecimal, computed outside this code
// (printf %s secret | sha256sum).
constexpr const char* kSecretDigest = "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411";

// Each case pins hashPass to a fixed lower-case hex digest, covering an empty pass, multi-byte
// UTF-8 and a NUL in the middle; the two-argument std::string constructor keeps that NUL as the
// second of three bytes, which a plain literal would cut off.
TEST(HashPass, KnownAnswers) {
  struct Case {
    std::string pass;
    const char* digest;
  } cases[] = {
      {"secret", kSecretDigest},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"p\xc3\xa4ssw\xc3\xb6rd", "46970bef70aced8123f0d5d094717e2a5cd412041e03b26376049fe65b2834a4"},  // UTF-8 bytes
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashPass(c.pass), c.digest) << c.pass;
}

// Fields are destroyed in reverse order of declaration, so the App goes first and the helper, fake
// portal and temporary directory it uses outlive it.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings must exist before the helper script and the App, which are both built on them.
    settings = portal.settings(testkit::testSettings(dir));
    // is_smartcache_enabled 1 here is what makes the status document report smartCache as true.
    dir.write("Config.json", R"({"group_a":"agent-1","is_smartcache_enabled":1})", 0600);
    dir.write("resolv.conf", "nameserver 192.0.2.53\n");
    helper = std::make_unique<testkit::HelperScript>(dir, settings);
    // The trailing newline is trimmed, so status shows 2.2.4; a test that needs another answer
    // registers a new handler for the same path, and the later one takes over.
    portal.server().on("GET", "/download/mac/version.txt",
                       [](const testkit::RecordedRequest&) { return testkit::answer(200, "2.2.4\n"); });
    startApp();
  }

  // A new App on `settings`, its control API listening.
  void startApp() {
    // The old App is dropped before the new one is made, so two instances never exist at once.
    app = {};
    auto a = testkit::makeApp(dir, settings);
    // An ASSERT here ends only startApp; the fatal failure is recorded, but the caller keeps
    // running.
    ASSERT_TRUE(a) << a.error().text;
    app = std::move(*a);
    // Port 0 lets the system pick a free port; the bound one is read back for request.
    ASSERT_TRUE(app->controlApiForTest().listen("127.0.0.1:0"));
    port = app->controlApiForTest().port();
  }

  // Writes the request by hand so tests can send any method, path letter case or repeated header;
  // each entry in extraHeaders must end with CRLF. A POST always gets a Content-Length, 0 for an
  // empty body; other methods get one only with a body.
  RawResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& extraHeaders = "") {
    RawConn c(port);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (method == "POST" || !body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    c.send(req);
    // A HEAD answer announces the GET body's length but has no body, so the reader is told not to
    // wait for one.
    return c.read(method == "HEAD");
  }
  // The type is pasted before CRLF unchanged, so a caller can append further header lines to it,
  // as the origin test does; an empty type sends no Content-Type.
  RawResponse disableWith(const std::string& body, const std::string& type = "application/json") {
    return request("POST", "/api/disable", body, type.empty() ? "" : "Content-Type: " + type + "\r\n");
  }

  testkit::TempDir dir;
  testkit::FakePortal portal;
  Settings settings;
  std::unique_ptr<testkit::HelperScript> helper;
  testkit::TestApp app;
  uint16_t port = 0;
};

TEST_F(ApiTest, StatusDocumentWithAFixedState) {
  app->checkStatusCnt = 1;  // a check has decided: status does not probe itself
  app->serverActive = true;
  RawResponse r = request("GET", "/api/status", "", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.has("Content-Encoding"));  // under 200 bytes: plain even to a gzip client
  // Keys are in alphabetical order; lastSync is the placeholder for no recorded sync, and
  // disableReason 1 goes with enabled true, while the other tests show 2 after a user disable and
  // 3 for a portal disable.
  EXPECT_EQ(r.body, R"({"active":true,"disableReason":1,"disabling":false,"enabled":true,"enabling":false,)"
                    R"("lastSync":"01 Jan 01 00:00 UTC","nextVersion":"2.2.4","smartCache":true,"version":"2.2.3"})");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");

  // HEAD: the same headers, no body; any letter case and a trailing slash.
  RawResponse h = request("HEAD", "/API/Status/");
  EXPECT_EQ(h.status, 200);
  // HEAD announces exactly the GET body's length, so it builds the same document.
  EXPECT_EQ(h.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(h.body.empty());
}

TEST_F(ApiTest, StatusWhileNothingIsKnownYet) {
  app->serverActive = true;
  app->disabledBy = DisableReasonPortal;
  // The version file fails here, so nextVersion must report the failure.
  portal.server().on("GET", "/download/mac/version.txt",
                     [](const testkit::RecordedRequest&) { return testkit::answer(404, "no"); });
  RawResponse r = request("GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  // No check has decided: status asks IsActive itself (nothing answers DNS here).
  EXPECT_NE(r.body.find(R"("active":false,"disableReason":3,)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("enabled":false,)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("nextVersion":"Failed to fetch")"), std::string::npos) << r.body;
  // The probe's false result replaces the true set above.
  EXPECT_FALSE(app->serverActive.load());
  // The 404 shows up in the body, but this message does not reach the log.
  EXPECT_FALSE(app.log->has("Cannot check new version: error fetching version info: 404"));
}

TEST_F(ApiTest, StatusWhileTheVersionServerNeverAnswers) {
  portal.server().on("GET", "/download/mac/version.txt", [](const testkit::RecordedRequest&) {
    testkit::Answer a = testkit::answer(200, "2.2.4");
    a.delay = 1h;
    return a;
  });
  // Far below the handler's one-hour delay; the App is rebuilt so it is made with this time-out.
  settings.updateVersionTimeout = 300ms;
  startApp();
  app->checkStatusCnt = 1;
  // Two rounds: the failed fetch is not reused, so each status request sends its own version
  // request and the portal's count rises by one each time.
  for (size_t i = 1; i <= 2; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    RawResponse r = request("GET", "/api/status");
    // The version request's time-out ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2 * settings.updateVersionTimeout) << i;
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_NE(r.body.find(R"("nextVersion":"Failed to fetch")"), std::string::npos) << r.body;
    EXPECT_EQ(portal.server().requests().size(), i);
  }
}

// Status requests that come while a version request runs take its answer,
// a failure as well as a version; one that comes after it makes a new one.
TEST_F(ApiTest, ConcurrentStatusRequestsShareOneVersionRequest) {
  struct Case {
    int status;
    const char* body;
    const char* nextVersion;
  } cases[] = {{200, "2.2.4\n", "2.2.4"}, {404, "no", "Failed to fetch"}};
  app->checkStatusCnt = 1;
  // The key under which the App counts status requests waiting on one fetch.
  const std::string url = settings.portalAddress + "/download/mac/version.txt";
  constexpr size_t kClients = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Cleared per case so the counts below cover this case only.
    portal.server().clearRequests();
    testkit::Gate slow;
    std::atomic<int> served{0};
    portal.server().on("GET", "/download/mac/version.txt", [&](const testkit::RecordedRequest&) {
      // Only the first call blocks; a second fetch would answer at once and show up in the count.
      if (++served == 1) slow.wait();  // the first is slow: the others come while it runs
      return testkit::answer(c.status, c.body);
    });
    std::vector<std::future<RawResponse>> answers;
    auto ask = [&] {
      answers.push_back(std::async(std::launch::async, [&] { return request("GET", "/api/status"); }));
    };
    ask();
    // Waits until the first version request is held inside the handler, so the other clients
    // arrive while it runs.
    bool inFlight = slow.awaitWaiting(1);
    for (size_t i = 1; i < kClients; ++i) ask();
    // Five of the six clients must be waiting on the one fetch that the first client started; if
    // the first never reached the gate, the wait is skipped.
    bool joined =
        inFlight && testkit::eventually([&] { return app->versionRequestWaitersForTest(url) == kClients - 1; });
    // The gate opens before any check can end the test, so no client thread stays blocked.
    slow.open();
    EXPECT_TRUE(joined);
    for (auto& a : answers) {
      RawResponse r = a.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(std::string(R"("nextVersion":")") + c.nextVersion + "\""), std::string::npos) << r.body;
    }
    EXPECT_EQ(portal.server().requests().size(), 1u);

    // Once the shared fetch has ended, its result is not kept: the next status sends a second
    // request and sees 2.2.5.
    portal.server().on("GET", "/download/mac/version.txt",
                       [](const testkit::RecordedRequest&) { return testkit::answer(200, "2.2.5"); });
    RawResponse later = request("GET", "/api/status");
    EXPECT_NE(later.body.find(R"("nextVersion":"2.2.5")"), std::string::npos) << later.body;
    EXPECT_EQ(portal.server().requests().size(), 2u);
  }
}

TEST_F(ApiTest, LastSyncLayout) {
  // A POSIX TZ rule: CET one hour east of UTC, with summer time from the last Sunday of March to
  // the last Sunday of October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1709644029);  // 2024-03-05 13:07:09 UTC
  // Day, month name, two-digit year, local hours and minutes, then the zone: 13:07 UTC in March is
  // 14:07 CET, seconds dropped.
  EXPECT_EQ(formatLastSync(true, t), "05 Mar 24 14:07 CET");
  auto summer = std::chrono::system_clock::from_time_t(1720000000);  // 2024-07-03 09:46:40 UTC
  // In July the summer rule applies: 09:46 UTC plus two hours is 11:46 CEST.
  EXPECT_EQ(formatLastSync(true, summer), "03 Jul 24 11:46 CEST");
  // TZ is cleared and re-read so later tests see the default zone again.
  unsetenv("TZ");
  tzset();
  // With false the time point is not formatted; the placeholder from the status document comes
  // back, not the epoch.
  EXPECT_EQ(formatLastSync(false, {}), "01 Jan 01 00:00 UTC");
}

TEST_F(ApiTest, EnableWhileOnDoesNothingAndErrorsBecome500) {
  // Protection is already on, so enable answers 200 with an empty body, logs the request and calls
  // no helper step.
  RawResponse r = request("POST", "/api/enable");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_TRUE(app.log->has("Enable request received"));
  EXPECT_TRUE(helper->calls().empty());

  // A user disable gives enable work to do; the helper's --save step then exits with 3, and the
  // failure comes back as a plain 500 while the detail goes only to the log.
  app->disabledBy = DisableReasonUser;
  helper->exitWith("--save", 3);
  RawResponse f = request("POST", "/api/enable");
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, "Internal Server Error");
  EXPECT_TRUE(app.log->has("API error: helper script --save failed"));
}

// With no stored digest an empty pass is accepted; a wrong pass is 400, while a body that is not a
// JSON object of string members holding pass, or that lacks a JSON media type (parameters and a
// +json suffix count), is 500. Digests compare exactly, so the right one in upper case fails.
TEST_F(ApiTest, DisablePasswords) {
  struct Case {
    const char* name;
    std::string dp;
    std::string body;
    std::string type;
    int status;
    bool disabled;
  } cases[] = {
      {"no password set, empty pass", "", R"({"pass":""})", "application/json", 200, true},
      {"no password set, no pass member", "", R"({})", "application/json", 500, false},
      {"wrong password", kSecretDigest, R"({"pass":"guess"})", "application/json", 400, false},
      {"right password", kSecretDigest, R"({"pass":"secret","other":"x"})", "application/json; charset=utf-8", 200,
       true},
      {"vendor json type", kSecretDigest, R"({"pass":"secret"})", "application/vnd.example+json", 200, true},
      {"upper-case digest never matches", "2BB80D537B1DA3E38BD30361AA855686BDE0EACD7162FEF6A25FE97BF527A25B",
       R"({"pass":"secret"})", "application/json", 400, false},
      {"text body", kSecretDigest, R"({"pass":"secret"})", "text/plain", 500, false},
      {"no content type", kSecretDigest, R"({"pass":"secret"})", "", 500, false},
      {"form body", "", "pass=x", "application/x-www-form-urlencoded", 500, false},
      {"a member that is not a string", kSecretDigest, R"({"pass":"secret","n":1})", "application/json", 500, false},
  };
  for (const auto& c : cases) {
    // Each case starts with protection on, its own stored digest, and helper calls and log
    // cleared, so no case leaks into the next.
    app->disabledBy = DisableReasonNone;
    app->conf->update([&](api::Config& cfg) {
      cfg.DP = c.dp;
      cfg.IsUserDisabled = 0;
    });
    helper->clearCalls();
    app.log->clear();
    RawResponse r = disableWith(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(app.log->has("Disable request received")) << c.name;
    EXPECT_EQ(app->disabledBy.load() == DisableReasonUser, c.disabled) << c.name;
    EXPECT_EQ(helper->calls().size(), c.disabled ? 1u : 0u) << c.name;
    // A wrong password is answered without an API error line; malformed input takes the error path
    // and is logged as Bad Request but answered 500.
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Bad Request") << c.name;
      EXPECT_FALSE(app.log->has("API error: Bad Request")) << c.name;
    }
    if (c.status == 500) {
      EXPECT_EQ(r.body, "Internal Server Error") << c.name;
      EXPECT_TRUE(app.log->has("API error: Bad Request")) << c.name;
    }
  }
}

TEST_F(ApiTest, WrongPasswordsAreSlowedDownButKeepTheirAnswer) {
  // The config stores the digest from hashPass, not the password.
  app->conf->update([](api::Config& c) { c.DP = hashPass("1234"); });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) {
    RawResponse r = disableWith(R"({"pass":")" + std::to_string(i) + R"("})");
    EXPECT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.body, "Bad Request") << i;
  }
  // After five free attempts the gaps grow: 10, 20, then 40 ms (the cap).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 70ms);
  // The warning is written once when slowing starts, not for each slowed request.
  EXPECT_EQ(app.log->count("Too many wrong passwords, slowing down disable requests"), 1u);
  EXPECT_EQ(helper->calls().size(), 0u);
  // The right password still switches protection off.
  EXPECT_EQ(disableWith(R"({"pass":"1234"})").status, 200);
  EXPECT_EQ(app->disabledBy.load(), DisableReasonUser);
}

TEST_F(ApiTest, WebPagesOfOtherSitesCannotSwitchProtection) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://evil.example", false},
      {"http://evil.example:8008", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:8008", true},
      {"https://127.12.0.1", true},
      {"http://app.localhost", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      // Sandboxed frames, file: and data: pages send "null".
      {"null", false},
      {"", false},
      {"file://", false},
      {"chrome-extension://abcdef", false},
      {"http://localhost:80/path", false},
      {"http://localhost:x", false},
  };
  for (const auto& c : cases) {
    app.log->clear();
    RawResponse r = request("POST", "/api/enable", "", std::string("Origin: ") + c.origin + "\r\n");
    EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.origin;
    // A refused request never reaches the handler, so nothing is logged for it.
    EXPECT_EQ(app.log->has("Enable request received"), c.allowed) << c.origin;
  }
  for (const char* origin : {"https://evil.example", "null"}) {
    // Origin rides on the type string; a refused disable leaves protection on.
    RawResponse d = disableWith(R"({"pass":""})", std::string("application/json\r\nOrigin: ") + origin);
    EXPECT_EQ(d.status, 403) << origin;
    EXPECT_EQ(app->disabledBy.load(), DisableReasonNone) << origin;
  }
  // A loopback origin beside a foreign one does not pass either.
  RawResponse two = request("POST", "/api/enable", "", "Origin: http://localhost\r\nOrigin: https://evil.example\r\n");
  EXPECT_EQ(two.status, 403);
  // Reading the status stays open to any page, as before.
  RawResponse s = request("GET", "/api/status", "", "Origin: https://evil.example\r\n");
  EXPECT_EQ(s.status, 200);
}

// Unknown methods and paths are logged as API errors and answered 500, while an OPTIONS preflight
// to any path gets 204 with the allowed methods.
TEST_F(ApiTest, RoutingErrorsAreLoggedAndAnswered500) {
  RawResponse m = request("GET", "/api/enable");
  EXPECT_EQ(m.status, 500);
  EXPECT_TRUE(app.log->has("API error: Method Not Allowed"));
  RawResponse n = request("GET", "/");
  EXPECT_EQ(n.status, 500);
  EXPECT_TRUE(app.log->has("API error: Cannot GET /"));
  RawResponse p = request("OPTIONS", "/nowhere");
  EXPECT_EQ(p.status, 204);
  EXPECT_EQ(p.header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
}

TEST_F(ApiTest, StatusIsAnsweredWhileADisableRuns) {
  // --reset blocks in the helper until released, so the disable stays running.
  helper->holdOn("--reset");
  std::thread disabler([&] { EXPECT_EQ(disableWith(R"({"pass":""})").status, 200); });
  // However the test ends, the disable is let go and its thread joined.
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish{[&] {
    helper->release("--reset");
    if (disabler.joinable()) disabler.join();
  }};
  // The disable holds the procedure lock, inside its helper step.
  ASSERT_TRUE(testkit::eventually([&] { return !helper->calls().empty(); }));

  auto t0 = std::chrono::steady_clock::now();
  // Status must not wait for the procedure lock the disable holds.
  RawResponse s = request("GET", "/api/status");
  // It waited only for its own requests (the version, the forwarder probe).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, settings.updateVersionTimeout + settings.resolveDeadline);
  // Mid-disable, status shows disabling true with the old reason and enabled still true.
  EXPECT_NE(s.body.find(R"("disableReason":1,"disabling":true,"enabled":true,)"), std::string::npos) << s.body;

  // The disable can now finish; the Finish guard later finds the thread already joined.
  helper->release("--reset");
  disabler.join();
  EXPECT_EQ(app->disabledBy.load(), DisableReasonUser);
  RawResponse after = request("GET", "/api/status");
  EXPECT_NE(after.body.find(R"("disableReason":2,"disabling":false,"enabled":false,)"), std::string::npos)
      << after.body;
}

}  // namespace
}  // namespace movralin::app

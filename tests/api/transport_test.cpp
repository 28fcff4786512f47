#include "api/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/https_server.h"
#include "kit/test_ca.h"

namespace movralin::api {
namespace {

using namespace std::chrono_literals;
using testkit::Answer;
using testkit::answer;
using testkit::HttpsServer;
using testkit::RecordedRequest;

constexpr Duration kTimeout = 400ms;

TransportOptions optionsFor(const HttpsServer& s, Duration timeout = kTimeout) {
  TransportOptions o;
  o.timeout = timeout;
  o.caFile = s.caFile();
  return o;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.method = "GET";
  r.url = url;
  return r;
}

TEST(Transport, SendsMethodBodyAndHeadersAndGivesAnyStatusWithItsBody) {
  HttpsServer server;
  server.on("POST", "/p", [](const RecordedRequest&) { return answer(201, "made"); });
  server.on("GET", "/g", [](const RecordedRequest&) { return answer(500, "broken"); });
  Transport t(optionsFor(server));

  HttpRequest post;
  post.method = "POST";
  post.url = server.baseUrl() + "/p";
  post.body = R"({"a":1})";
  post.sendBody = true;
  post.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
  HttpReply r = t.perform(post);
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "made");

  HttpReply g = t.perform(get(server.baseUrl() + "/g"));
  ASSERT_FALSE(g.error) << g.error->text;
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(g.body, "broken");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("content-length"), "7");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("x-one"), "1");
  EXPECT_FALSE(reqs[0].has("cookie"));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_FALSE(reqs[1].has("content-length"));
  EXPECT_FALSE(reqs[1].has("transfer-encoding"));
  EXPECT_EQ(reqs[1].body, "");
}

TEST(Transport, OffersGzipOnlyAndNamesTheAgent) {
  HttpsServer server;
  const std::string text(5000, 'z');
  server.on("GET", "/z", [&](const RecordedRequest&) {
    Answer a = answer(200, text);
    a.gzip = true;
    return a;
  });
  Transport t(optionsFor(server));
  HttpReply r = t.perform(get(server.baseUrl() + "/z"));
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.body, text);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("accept-encoding"), "gzip");
  EXPECT_EQ(server.requests()[0].header("user-agent"), "Movralin-Agent/2.2.3");
}

TEST(Transport, ReusesOneConnectionForConsecutiveRequests) {
  HttpsServer server;
  server.on("GET", "/a", [](const RecordedRequest&) { return answer(200, "a"); });
  Transport t(optionsFor(server));
  for (int i = 0; i < 3; ++i) {
    HttpReply r = t.perform(get(server.baseUrl() + "/a"));
    ASSERT_FALSE(r.error) << r.error->text;
  }
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(Transport, FollowsRedirectsAndKeepsTheStatusWhenItGivesUp) {
  HttpsServer server;
  server.on("GET", "/from", [](const RecordedRequest&) {
    Answer a = answer(302, "");
    a.headers = {{"Location", "/to"}};
    return a;
  });
  server.on("GET", "/to", [](const RecordedRequest&) { return answer(200, "arrived"); });
  server.on("GET", "/loop", [](const RecordedRequest&) {
    Answer a = answer(302, "again");
    a.headers = {{"Location", "/loop"}};
    return a;
  });
  Transport t(optionsFor(server));

  HttpReply ok = t.perform(get(server.baseUrl() + "/from"));
  ASSERT_FALSE(ok.error) << ok.error->text;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "arrived");

  HttpReply loop = t.perform(get(server.baseUrl() + "/loop"));
  ASSERT_TRUE(loop.error);
  EXPECT_EQ(loop.status, 302);
  EXPECT_FALSE(loop.body);
  EXPECT_NE(loop.error->text.find("redirects"), std::string::npos) << loop.error->text;
  // The first request and ten redirects.
  size_t loops = 0;
  for (const auto& r : server.requests()) loops += r.path == "/loop";
  EXPECT_EQ(loops, 11u);
}

// A redirect whose target never answers: no response came back.
TEST(Transport, ARedirectToAClosedPortGivesNoStatus) {
  HttpsServer server;
  server.on("GET", "/gone", [](const RecordedRequest&) {
    Answer a = answer(302, "");
    a.headers = {{"Location", "https://127.0.0.1:9/elsewhere"}};
    return a;
  });
  Transport t(optionsFor(server));
  HttpReply r = t.perform(get(server.baseUrl() + "/gone"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, -1) << r.error->text;
  EXPECT_FALSE(r.body);
}

TEST(Transport, FollowsRedirectsToHttpsOnly) {
  HttpsServer server;
  server.on("GET", "/down", [](const RecordedRequest&) {
    Answer a = answer(302, "");
    a.headers = {{"Location", "http://127.0.0.1:9/plain"}};
    return a;
  });
  Transport t(optionsFor(server));
  HttpReply r = t.perform(get(server.baseUrl() + "/down"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, 302);  // it came back; the client would not follow it
  EXPECT_FALSE(r.body);
  EXPECT_NE(r.error->text.find("http"), std::string::npos) << r.error->text;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Transport, BoundsTheReplyBody) {
  HttpsServer server;
  server.on("GET", "/big", [](const RecordedRequest&) { return answer(200, std::string(5000, 'x')); });
  server.on("GET", "/fits", [](const RecordedRequest&) { return answer(200, std::string(4000, 'y')); });
  TransportOptions o = optionsFor(server);
  o.maxBody = 4000;
  Transport t(o);
  HttpReply big = t.perform(get(server.baseUrl() + "/big"));
  ASSERT_TRUE(big.error);
  EXPECT_EQ(big.error->text, "reply body larger than 4000 bytes");
  EXPECT_FALSE(big.body);
  HttpReply fits = t.perform(get(server.baseUrl() + "/fits"));
  ASSERT_FALSE(fits.error) << fits.error->text;
  EXPECT_EQ(fits.body->size(), 4000u);
}

TEST(Transport, TimesOutAsAWhole) {
  HttpsServer server;
  server.on("GET", "/slow-head", [](const RecordedRequest&) {
    Answer a = answer(200, "late");
    a.delay = 5s;
    return a;
  });
  server.on("GET", "/slow-body", [](const RecordedRequest&) {
    Answer a = answer(200, "late body");
    a.bodyDelay = 5s;
    return a;
  });
  Transport t(optionsFor(server, 150ms));

  auto start = std::chrono::steady_clock::now();
  HttpReply head = t.perform(get(server.baseUrl() + "/slow-head"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(head.error);
  EXPECT_EQ(head.status, -1);
  EXPECT_FALSE(head.body);
  EXPECT_NE(head.error->text.find("timed out"), std::string::npos) << head.error->text;
  EXPECT_FALSE(head.noConnection);  // it was connected, it did not answer

  // The header arrived: its status stays with the error.
  HttpReply body = t.perform(get(server.baseUrl() + "/slow-body"));
  ASSERT_TRUE(body.error);
  EXPECT_EQ(body.status, 200);
  EXPECT_FALSE(body.body);
}

TEST(Transport, ABodyThatBreaksOffIsAnErrorWithTheStatus) {
  HttpsServer server;
  server.on("GET", "/cut", [](const RecordedRequest&) {
    Answer a = answer(200, std::string(1000, 'x'));
    a.dropBody = true;
    return a;
  });
  Transport t(optionsFor(server));
  HttpReply r = t.perform(get(server.baseUrl() + "/cut"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body);
}

TEST(Transport, RefusesServersThatDoNotVerify) {
  testkit::TestCa otherCa("Untrusted Test CA");
  testkit::IssuedCert foreign = otherCa.issueLoopback();
  testkit::IssuedCert wrongName = testkit::sharedTestCa().issue("wrong-name", {"127.0.0.9"}, {"elsewhere.test"});
  struct Case {
    const char* name;
    const testkit::IssuedCert* cert;
  } cases[] = {{"unknown CA", &foreign}, {"name mismatch", &wrongName}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpsServerOptions o;
    o.certFile = c.cert->certFile;
    o.keyFile = c.cert->keyFile;
    HttpsServer server(o);
    server.on("GET", "/x", [](const RecordedRequest&) { return answer(200, "secret"); });
    TransportOptions to;
    to.timeout = kTimeout;
    to.caFile = testkit::sharedTestCa().certFile();
    Transport t(to);
    HttpReply r = t.perform(get(server.baseUrl() + "/x"));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.body);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(Transport, FailsWithoutAResponse) {
  std::string closedUrl;
  {
    HttpsServer gone;
    closedUrl = gone.baseUrl() + "/x";
  }
  Transport t(TransportOptions{kTimeout, testkit::sharedTestCa().certFile()});
  struct Case {
    const char* name;
    HttpRequest req;
    bool noConnection;
  } cases[] = {
      {"closed port", get(closedUrl), true},
      {"malformed URL", get("https://[not-an-address/x"), false},
      {"method with a blank", HttpRequest{"G T", closedUrl, "", false, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = t.perform(c.req);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error->text.empty());
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.body);
    EXPECT_EQ(r.noConnection, c.noConnection);
  }
}

TEST(Transport, DirectRequestsIgnoreTheProxyOfTheEnvironment) {
  HttpsServer target(false), proxy(false);
  target.on("GET", "/x", [](const RecordedRequest&) { return answer(200, "from the target"); });
  setenv("http_proxy", proxy.baseUrl().c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("http_proxy"); }
  } unset;
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "through the proxy");
    TransportOptions o{kTimeout, ""};
    o.direct = direct;
    Transport t(o);
    HttpReply r = t.perform(get(target.baseUrl() + "/x"));
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.status, direct ? 200 : 404);  // the proxy answers 404 to what it does not know
  }
  EXPECT_EQ(target.requests().size(), 1u);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, target.baseUrl() + "/x");
}

TEST(Transport, StreamsTheBodyToASinkThatMayAbort) {
  HttpsServer server(false);
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.on("GET", "/big", [&](const RecordedRequest&) { return answer(200, big); });
  Transport t(TransportOptions{kTimeout, ""});

  std::string got;
  HttpReply r = t.perform(get(server.baseUrl() + "/big"), [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  });
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body);
  EXPECT_EQ(got, big);

  size_t calls = 0;
  HttpReply aborted = t.perform(get(server.baseUrl() + "/big"), [&](std::string_view) { return ++calls < 2; });
  ASSERT_TRUE(aborted.error);
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(calls, 2u);
}

TEST(TransportConcurrency, ManyThreadsShareOneTransport) {
  HttpsServer server;
  server.on("GET", "/echo", [](const RecordedRequest& r) { return answer(200, r.query); });
  Transport t(optionsFor(server, 2s));
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        std::string q = std::to_string(i) + "-" + std::to_string(j);
        HttpReply r = t.perform(get(server.baseUrl() + "/echo?" + q));
        if (!r.error && r.status == 200 && r.body == q) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Idle handles keep their connections: never more than one per thread.
  EXPECT_LE(server.connectionCount(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace movralin::api

// The server over real loopback connections: routing, the error path, the
// request limits, framing defaults, concurrency and shutdown.
#include "http/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "http/raw_client.h"
#include "http/server_fixture.h"

namespace movralin::http {
namespace {

using testkit::Gate;
using testkit::RawConn;
using testkit::RawResponse;
using testkit::TestServer;

Handler sends(std::string body) {
  return [body](Context& c) -> Result<void> {
    c.send(body);
    return {};
  };
}

// 500 "Internal Server Error" as plain text: the answer of every error.
void expectInternalError(const RawResponse& r) {
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

TEST(ServerRouting, MatchesCaseAndSlashInsensitivelyWithoutDecodingOrQuery) {
  TestServer ts([](Server& s) {
    auto api = s.group("/api");
    api.get("/status", sends("status"));
    api.post("/enable", sends("enable"));
    api.get("/a%20b", sends("escaped"));
    s.group("/deep").group("inner/").del("/item", sends("deleted"));
  });
  struct Case {
    const char* method;
    const char* target;
    const char* body;   // the handler's answer, or null for an error
    const char* error;  // the error handed to the error handler
  };
  const Case cases[] = {
      {"GET", "/api/status", "status", nullptr},
      {"GET", "/API/Status/", "status", nullptr},
      {"GET", "/api/status//", "status", nullptr},
      {"GET", "/api/status?x=1&next=/other", "status", nullptr},
      {"POST", "/api/ENABLE", "enable", nullptr},
      {"GET", "/api/a%20b", "escaped", nullptr},
      {"DELETE", "/deep/inner/item", "deleted", nullptr},
      {"GET", "/api/stat%75s", nullptr, "Cannot GET /api/stat%75s"},
      {"GET", "/api/enable", nullptr, "Method Not Allowed"},
      {"DELETE", "/api/status/", nullptr, "Method Not Allowed"},
      {"GET", "/", nullptr, "Cannot GET /"},
      {"PUT", "/Nope/?q=<x>", nullptr, "Cannot PUT /Nope/"},
      {"GET", "/a<b>&'\"c", nullptr, "Cannot GET /a&lt;b&gt;&amp;&#39;&#34;c"},
      // The absolute form is routed by its path.
      {"GET", "http://127.0.0.1:8008/api/status", "status", nullptr},
      {"GET", "HTTP://localhost/API/status?x=1", "status", nullptr},
      {"GET", "http://127.0.0.1:8008", nullptr, "Cannot GET /"},
      {"GET", "https://x/nope", nullptr, "Cannot GET /nope"},
  };
  RawConn conn(ts.port());
  ASSERT_TRUE(conn.ok());
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    size_t errorsBefore = ts.errors().size();
    RawResponse r = conn.request(tc.method, tc.target);
    if (tc.body) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, tc.body);
      EXPECT_EQ(ts.errors().size(), errorsBefore);
    } else {
      expectInternalError(r);
      ASSERT_EQ(ts.errors().size(), errorsBefore + 1);
      EXPECT_EQ(ts.errors().back(), tc.error);
    }
  }
}

TEST(ServerRouting, HeadRunsTheGetHandlerAndSendsOnlyTheHeader) {
  std::atomic<int> runs{0};
  std::string seenMethod;
  TestServer ts([&](Server& s) {
    s.group("/api").get("/status", [&](Context& c) -> Result<void> {
      ++runs;
      seenMethod = c.method();
      c.set("X-Kind", "status");
      c.send(std::string(1000, 's'));
      return {};
    });
  });
  RawConn conn(ts.port());
  RawResponse head = conn.request("HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.header("X-Kind"), "status");
  EXPECT_EQ(seenMethod, "HEAD");
  // No body bytes followed: the next answer on the connection starts clean.
  RawResponse get = conn.request("GET", "/api/status");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body.size(), 1000u);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(conn.pending().empty());
}

TEST(ServerErrors, ErrorsGoThroughTheErrorHandlerAndEndInTheFixedAnswer) {
  TestServer ts([](Server& s) {
    s.use(cors());
    auto g = s.group("/");
    g.get("/fails", [](Context&) -> Result<void> { return fail("procedure failed"); });
    g.get("/half", [](Context& c) -> Result<void> {
      c.sendJSON("{\"partial\":true}");
      return fail("late failure");
    });
    g.get("/throws", [](Context&) -> Result<void> { throw std::runtime_error("thrown"); });
  });
  const std::pair<const char*, const char*> cases[] = {
      {"/fails", "procedure failed"}, {"/half", "late failure"}, {"/throws", "thrown"}, {"/none", "Cannot GET /none"}};
  RawConn conn(ts.port());
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    RawResponse r = conn.request("GET", target);
    expectInternalError(r);
    // Headers of the stages that ran stay.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Vary"), "Origin");
    EXPECT_FALSE(r.has("Connection"));
    EXPECT_EQ(ts.errors().back(), error);
  }
}

TEST(ServerErrors, AnErrorHandlerThatAnswersItselfKeepsItsAnswer) {
  Config cfg;
  cfg.errorHandler = [](Context& c, const Error& e) -> Result<void> {
    c.status(418);
    c.send("handled: " + e.text);
    return {};
  };
  TestServer ts([](Server& s) { s.group("/").get("/x", [](Context&) -> Result<void> { return fail("oops"); }); },
                std::move(cfg));
  RawConn conn(ts.port());
  RawResponse r = conn.request("GET", "/x");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "handled: oops");
  r = conn.request("GET", "/missing");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "handled: Cannot GET /missing");
}

TEST(ServerDefaults, DateNoServerDefaultTypeAndEmptyAnswer) {
  TestServer ts([](Server& s) {
    auto g = s.group("/");
    g.post("/empty", [](Context&) -> Result<void> { return {}; });
    g.get("/text", sends("hi"));
    g.get("/json", [](Context& c) -> Result<void> {
      c.sendJSON("{}");
      return {};
    });
    g.get("/teapot", [](Context& c) -> Result<void> {
      c.status(418);
      return {};
    });
  });
  RawConn conn(ts.port());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;  // null: no Content-Type at all
    const char* length;
  };
  const Case cases[] = {
      {"POST", "/empty", 200, nullptr, "0"},
      {"GET", "/text", 200, "text/plain; charset=utf-8", "2"},
      {"GET", "/json", 200, "application/json", "2"},
      {"GET", "/teapot", 418, nullptr, "0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    RawResponse r = conn.request(tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.get("Content-Type"), tc.contentType ? std::optional<std::string>(tc.contentType) : std::nullopt);
    EXPECT_EQ(r.header("Content-Length"), tc.length);
    EXPECT_FALSE(r.has("Server"));
    EXPECT_FALSE(r.has("ETag"));
    // "Sun, 06 Nov 1994 08:49:37 GMT", and it is now.
    std::tm tm{};
    std::string date = r.header("Date");
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_TRUE(end && *end == '\0') << date;
    EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - std::time(nullptr))), 60) << date;
  }
}

TEST(ServerConnections, KeepAlivePipeliningHttp10AndContinue) {
  TestServer ts([](Server& s) {
    auto g = s.group("/");
    g.get("/a", sends("A"));
    g.get("/b", sends("B"));
    g.post("/echo", [](Context& c) -> Result<void> {
      c.send(c.body());
      return {};
    });
  });
  {
    // Two requests in one write come back in order on the same connection.
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(conn.read().body, "A");
    EXPECT_EQ(conn.read().body, "B");
    EXPECT_EQ(conn.request("GET", "/a").body, "A");
  }
  {
    // A client that asks before sending its body is told to go on.
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(conn.read().status, 100);
    ASSERT_TRUE(conn.send("hello"));
    RawResponse r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }
  {
    // HTTP/1.0 without keep-alive: one answer, then the server closes.
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send("GET /a HTTP/1.0\r\n\r\n"));
    RawResponse r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "A");
    EXPECT_TRUE(conn.closedByPeer());
  }
}

TEST(ServerMethods, UnknownMethodsGet400WithoutReachingAnything) {
  std::atomic<int> stageRuns{0};
  TestServer ts([&](Server& s) {
    s.use([&](Context&, const Next& next) {
      ++stageRuns;
      return next();
    });
    s.group("/").get("/a", sends("A"));
  });
  RawConn conn(ts.port());
  for (const char* method : {"FOO", "get", "PROPFIND"}) {
    SCOPED_TRACE(method);
    RawResponse r = conn.request(method, "/a");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid http method");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(stageRuns, 0);
  EXPECT_TRUE(ts.errors().empty());
  // The connection stays usable.
  EXPECT_EQ(conn.request("GET", "/a").body, "A");
  EXPECT_EQ(stageRuns, 1);
}

// A request line plus fields plus the blank line of exactly `size` bytes.
std::string headerBlockOf(size_t size) {
  std::string start = "GET /a HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  std::string pad(size - start.size() - 4, 'p');
  return start + pad + "\r\n\r\n";
}

// The answer to a request that cannot be read: 500, Connection: close, no
// stage headers, the connection closed, and an error line of the server's own.
void expectUnreadable(RawConn& conn, const TestServer& ts, const std::string& error) {
  RawResponse r = conn.read();
  expectInternalError(r);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(r.has("Date"));
  EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r.has("Vary"));
  EXPECT_TRUE(conn.closedByPeer());
  ASSERT_FALSE(ts.errors().empty());
  EXPECT_EQ(ts.errors().back(), error);
  EXPECT_NE(ts.errorLines().find(error), std::string::npos) << ts.errorLines();
}

TEST(ServerLimits, HeaderBlockOfAtMost4096Bytes) {
  TestServer ts([](Server& s) {
    s.use(cors());
    s.group("/").get("/a", sends("A"));
  });
  for (size_t size : {size_t{200}, size_t{4096}}) {
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send(headerBlockOf(size)));
    EXPECT_EQ(conn.read().status, 200) << size;
  }
  for (size_t size : {size_t{4097}, size_t{6000}, size_t{20000}}) {
    SCOPED_TRACE(size);
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send(headerBlockOf(size)));
    expectUnreadable(conn, ts, "Request Header Fields Too Large");
  }
  // A request line alone over the limit counts too.
  RawConn conn(ts.port());
  ASSERT_TRUE(conn.send("GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"));
  expectUnreadable(conn, ts, "Request Header Fields Too Large");
}

TEST(ServerLimits, BodyOfAtMost4MiB) {
  TestServer ts([](Server& s) {
    s.use(cors());
    s.group("/").post("/size", [](Context& c) -> Result<void> {
      c.send(std::to_string(c.body().size()));
      return {};
    });
  });
  {
    RawConn conn(ts.port());
    RawResponse r = conn.request("POST", "/size", {}, std::string(kDefaultBodyLimit, 'b'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(kDefaultBodyLimit));
  }
  const std::string overLimit[] = {
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n",
      "POST /size HTTP/1.0\r\nContent-Length: 4194305\r\n\r\n",  // "Connection: close" for 1.0 too
  };
  for (const auto& raw : overLimit) {
    SCOPED_TRACE(raw);
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send(raw));
    expectUnreadable(conn, ts, "Request Entity Too Large");
  }
  {
    // The client is still sending its body when the answer comes: it gets the
    // answer all the same.
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n"));
    ASSERT_TRUE(conn.send(std::string(100000, 'b')));
    expectUnreadable(conn, ts, "Request Entity Too Large");
  }
}

TEST(ServerLimits, MalformedRequestsAreNamedAndClosed) {
  TestServer ts([](Server& s) { s.group("/").get("/a", sends("A")); });
  const std::string cases[] = {
      "GET /a HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /a HTTP/1.0\r\nNo colon here\r\n\r\n",
      "GET /a HTTP/7.5\r\n\r\n",
      "\x01\x02 /a HTTP/1.1\r\n\r\n",
      "GET /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    size_t before = ts.errors().size();
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send(raw));
    RawResponse r = conn.read();
    expectInternalError(r);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
    ASSERT_EQ(ts.errors().size(), before + 1);
    EXPECT_TRUE(ts.errors().back().starts_with("malformed request: ")) << ts.errors().back();
    EXPECT_GT(ts.errors().back().size(), std::string("malformed request: ").size());
    EXPECT_NE(ts.errorLines().find(ts.errors().back()), std::string::npos);
  }
}

TEST(ServerConcurrency, ABlockedHandlerDoesNotHoldUpOtherConnections) {
  Gate gate;
  TestServer ts([&](Server& s) {
    auto g = s.group("/api");
    g.post("/enable", [&](Context& c) -> Result<void> {
      gate.wait();
      c.send("enabled");
      return {};
    });
    g.get("/status", sends("status"));
  });
  RawConn slow1(ts.port()), slow2(ts.port()), other(ts.port());
  ASSERT_TRUE(slow1.send("POST /api/enable HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slow2.send("POST /api/enable HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.awaitWaiting(2));
  // Both handlers are blocked; another connection is still answered.
  EXPECT_EQ(other.request("GET", "/api/status").body, "status");
  gate.open();
  EXPECT_EQ(slow1.read().body, "enabled");
  EXPECT_EQ(slow2.read().body, "enabled");
}

TEST(ServerConcurrency, IdleKeepAliveConnectionsCostNoThreads) {
  TestServer ts([](Server& s) { s.group("/").get("/a", sends("A")); });
  {
    RawConn warm(ts.port());
    ASSERT_EQ(warm.request("GET", "/a").status, 200);
  }
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_EQ(conns.back()->request("GET", "/a").status, 200);
  }
  // Every connection is open and idle now, and still served.
  EXPECT_LE(threadCount(), before + 2);
  EXPECT_EQ(conns.front()->request("GET", "/a").body, "A");
  EXPECT_EQ(conns.back()->request("GET", "/a").body, "A");
}

TEST(ServerLifecycle, ShutdownWaitsForRequestsInFlightAndClosesIdleConnections) {
  Gate gate;
  TestServer ts([&](Server& s) {
    auto g = s.group("/");
    g.get("/slow", [&](Context& c) -> Result<void> {
      gate.wait();
      c.send("done");
      return {};
    });
    g.get("/a", sends("A"));
  });
  RawConn busy(ts.port()), idle(ts.port());
  ASSERT_EQ(idle.request("GET", "/a").status, 200);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.awaitWaiting(1));

  auto stopped = std::async(std::launch::async, [&] { return ts.server->shutdown(); });
  // The idle connection is closed while the busy one is still being served.
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.open();
  RawResponse r = busy.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("Connection"), "close");
  auto result = stopped.get();
  EXPECT_TRUE(result);
  EXPECT_TRUE(busy.closedByPeer());
  EXPECT_FALSE(RawConn(ts.port()).ok());
  EXPECT_TRUE(ts.server->shutdown());  // a second call does nothing
}

// Runs the server's shutdown and tells whether it returned within a generous
// limit. If not, `unstick` runs and the shutdown gets a second chance; a
// shutdown that hangs even then ends the test program, since it cannot be
// left running.
bool shutdownReturns(Server& server, const std::function<void()>& unstick = nullptr) {
  auto stopped = std::async(std::launch::async, [&] { return server.shutdown(); });
  if (stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return static_cast<bool>(stopped.get());
  if (unstick) unstick();
  if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "shutdown does not return\n");
    std::_Exit(1);
  }
  (void)stopped.get();
  return false;
}

TEST(ServerLifecycle, AClientStalledInItsHeaderHoldsUpNeitherOthersNorShutdown) {
  TestServer ts([](Server& s) { s.group("/").get("/a", sends("A")); });
  auto stalled = std::make_unique<RawConn>(ts.port());
  ASSERT_TRUE(stalled->send("GET /a HTTP/1.1\r\nHost: x\r\nX-Half: "));
  RawConn other(ts.port());
  EXPECT_EQ(other.request("GET", "/a").body, "A");
  EXPECT_TRUE(shutdownReturns(*ts.server, [&] { stalled.reset(); }))
      << "shutdown waited for the rest of a header that never came";
  if (stalled) {
    EXPECT_TRUE(stalled->closedByPeer());
  }
  EXPECT_TRUE(other.closedByPeer());
  EXPECT_TRUE(ts.errors().empty()) << ts.errors().front();  // an unfinished request is no error
}

TEST(ServerLifecycle, AClientThatLeavesWhileItsHandlerRuns) {
  Gate gate;
  std::atomic<int> handled{0};
  TestServer ts([&](Server& s) {
    auto g = s.group("/");
    g.get("/slow", [&](Context& c) -> Result<void> {
      gate.wait();
      c.send(std::string(4 << 20, 'x'));  // more than the socket buffers take
      ++handled;
      return {};
    });
    g.get("/a", sends("A"));
  });
  {
    RawConn gone(ts.port());
    ASSERT_TRUE(gone.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.awaitWaiting(1));
  }  // the client closes its end while the handler waits
  gate.open();
  // The answer finds nobody to take it; the next client is served all the same.
  RawConn next(ts.port());
  EXPECT_EQ(next.request("GET", "/a").body, "A");
  EXPECT_EQ(next.request("GET", "/a").body, "A");
  EXPECT_TRUE(shutdownReturns(*ts.server));
  EXPECT_EQ(handled.load(), 1);
}

TEST(ServerLifecycle, BannerAndListenErrors) {
  TestServer ts([](Server& s) {
    s.use(compression());
    s.use(cors());
    s.group("/api").get("/status", sends("s"));
  });
  EXPECT_EQ(ts.server->handlerCount(), 3u);
  std::string banner = ts.bannerText();
  for (const std::string& part :
       {std::string("Movralin HTTP 2.2.3"), "| http://127.0.0.1:" + std::to_string(ts.port()) + " ",
        std::string("handlers: 3"), "processors: " + std::to_string(std::thread::hardware_concurrency()),
        std::string("prefork: off"), "pid: " + std::to_string(getpid())}) {
    EXPECT_NE(banner.find(part), std::string::npos) << part << " in\n" << banner;
  }

  Config quiet;
  quiet.bannerOut = nullptr;
  const std::pair<std::string, std::string> bad[] = {
      {"127.0.0.1:" + std::to_string(ts.port()), "Address already in use"},
      {"127.0.0.1", "invalid listen address"},
      {"[::1]:8008", "invalid listen address"},
      {"127.0.0.1:70000", "invalid listen address"},
      {"example:8008", "invalid listen address"},
  };
  for (const auto& [address, text] : bad) {
    Server other(quiet);
    auto r = other.listen(address);
    ASSERT_FALSE(r) << address;
    EXPECT_NE(r.error().text.find(text), std::string::npos) << r.error().text;
  }
}

// The socketless path of the fuzz targets writes what a connection writes,
// byte for byte (but the date), however the bytes are split into reads.
TEST(ServerBytes, ServeBytesAnswersAsAConnectionDoes) {
  Config cfg;
  cfg.bodyLimit = 64;
  TestServer ts(
      [](Server& s) {
        s.use(cors());
        auto g = s.group("/");
        g.get("/a", sends("A"));
        g.post("/echo", [](Context& c) -> Result<void> {
          c.send(c.body());
          return {};
        });
      },
      cfg);
  const std::string cases[] = {
      // Pipelined: a handler, HEAD, a body, and a request that reaches no
      // handler (answered without a worker).
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /nope HTTP/1.1\r\nHost: x\r\nOrigin: http://o.test\r\n\r\n",
      "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\n\r\n",
      "GET /a HTTP/1.0\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
      "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /a "
      "HTTP/1.1\r\n\r\n",
      "GET /a HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\nNo colon\r\n\r\n",
      "GET /a HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 65\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e') + "\r\nx\r\n0\r\n\r\n",
      "GET /a HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",  // ends part-way
  };
  auto withoutDate = [](std::string text) {
    for (std::size_t at = 0; (at = text.find("\r\nDate: ", at)) != std::string::npos;) {
      at += 8;
      text.erase(at, text.find("\r\n", at) - at);
    }
    return text;
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 120));
    RawConn conn(ts.port());
    ASSERT_TRUE(conn.send(raw));
    conn.shutdownSend();
    const std::string written = withoutDate(conn.readToEnd());
    ASSERT_FALSE(written.empty());
    for (std::size_t segment : {0, 1, 5}) {
      std::string served;
      for (const auto& answer : ts.server->serveBytes(raw, segment)) served += answer;
      EXPECT_EQ(withoutDate(served), written) << "segment " << segment;
    }
  }
}

}  // namespace
}  // namespace movralin::http

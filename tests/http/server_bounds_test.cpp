// The server against clients that hold connections, trickle bytes or send
// without end: the connection cap, the header time-out, the bounds on what is
// buffered, the worker cap and the stop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "http/server.h"
#include "http/server_fixture.h"

namespace movralin::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

void routesAB(Server& s) {
  auto g = s.group("/");
  g.get("/a", sends("A"));
  g.post("/b", [](Context& c) -> Result<void> {
    c.send("got " + std::to_string(c.body().size()));
    return {};
  });
}

TEST(ServerBounds, AtTheCapTheLongestIdleConnectionMakesRoom) {
  Config cfg;
  cfg.maxConnections = 4;
  TestServer ts(routesAB, cfg);
  EXPECT_EQ(ts.server->connectionCap(), 4u);

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConn>(ts.port()));
    ASSERT_EQ(idle.back()->request("GET", "/a").status, 200);
  }
  // The server has finished with each answer (a loaded machine may lag).
  auto until = Clock::now() + 5s;
  while (ts.server->idleConnectionCount() < 4 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ts.server->idleConnectionCount(), 4u);
  // A fifth client is served; the connection idle longest was closed for it.
  RawConn fresh(ts.port());
  EXPECT_EQ(fresh.request("GET", "/a").body, "A");
  EXPECT_TRUE(idle.front()->closedByPeer());
  EXPECT_EQ(idle.back()->request("GET", "/a").body, "A");
  EXPECT_LE(ts.server->connectionCount(), 4u);
}

TEST(ServerBounds, ConnectionsRunningAHandlerAreNeverCut) {
  Gate gate;
  Config cfg;
  cfg.maxConnections = 2;
  TestServer ts(
      [&](Server& s) {
        s.group("/").get("/slow", [&](Context& c) -> Result<void> {
          gate.wait();
          c.send("done");
          return {};
        });
      },
      cfg);
  RawConn busy1(ts.port()), busy2(ts.port());
  ASSERT_TRUE(busy1.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(busy2.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.awaitWaiting(2));
  // No room can be made: the newcomer is closed unanswered.
  RawConn refused(ts.port());
  ASSERT_TRUE(refused.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(refused.read().status, 0);
  gate.open();
  EXPECT_EQ(busy1.read().body, "done");
  EXPECT_EQ(busy2.read().body, "done");
  EXPECT_NE(ts.errorLines().find("too many connections"), std::string::npos);
}

// A flood of idle connections from another process, against a low
// descriptor limit: the server stays under its cap, the process keeps free
// descriptors, and a new client is served.
TEST(ServerBounds, AFloodOfIdleConnectionsNeitherExhaustsDescriptorsNorLocksOut) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 160;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit r;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};

  TestServer ts(routesAB);
  ASSERT_EQ(ts.server->connectionCap(), 40u);

  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    close(ready[0]);
    // 300 connections that never send a byte.
    rlimit high{1024, 1024};
    setrlimit(RLIMIT_NOFILE, &high);
    int opened = 0;
    for (int i = 0; i < 300; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(ts.port());
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ++opened;
      }
    }
    char c = static_cast<char>(opened > 250);
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char flooded = 0;
  ASSERT_EQ(read(ready[0], &flooded, 1), 1);
  EXPECT_TRUE(flooded);

  RawConn fresh(ts.port());
  ASSERT_TRUE(fresh.ok()) << "the test process ran out of descriptors";
  EXPECT_EQ(fresh.request("GET", "/a").body, "A");
  // Connections closed to make room go a moment after the newcomer came.
  auto until = Clock::now() + 5s;
  while (ts.server->connectionCount() > 40u && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_LE(ts.server->connectionCount(), 40u);
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(probe, 0) << "no descriptor left for a DNS probe";
  if (probe >= 0) close(probe);

  close(release[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(ServerBounds, AHeaderThatDoesNotArriveInTimeEndsTheConnection) {
  Config cfg;
  cfg.headerTimeout = 200ms;
  TestServer ts(routesAB, cfg);

  RawConn silent(ts.port()), trickle(ts.port()), keepAlive(ts.port());
  ASSERT_EQ(keepAlive.request("GET", "/a").status, 200);
  ASSERT_TRUE(trickle.send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  auto start = Clock::now();
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(trickle.closedByPeer());
  EXPECT_LT(Clock::now() - start, 5s);
  // An idle keep-alive connection has no time-out of its own.
  std::this_thread::sleep_for(cfg.headerTimeout * 2);
  EXPECT_EQ(keepAlive.request("GET", "/a").body, "A");
  EXPECT_NE(ts.errorLines().find("request header not received in time"), std::string::npos);
}

TEST(ServerBounds, ChunkExtensionsAreBounded) {
  TestServer ts(routesAB);
  struct Case {
    std::size_t extension;
    int status;
  };
  for (Case c : {Case{100, 200}, Case{300, 500}}) {
    RawConn conn(ts.port());
    std::string req = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    req += "1;" + std::string(c.extension, 'a') + "\r\nX\r\n0\r\n\r\n";
    ASSERT_TRUE(conn.send(req));
    RawResponse r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.extension;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "got 1");
    }
  }

  // An endless extension is cut off long before the client is done.
  RawConn endless(ts.port());
  ASSERT_TRUE(endless.send("POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
  std::string chunk(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < 64 * 1024 * 1024 && endless.send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, 64u * 1024 * 1024) << "the server kept reading";
  EXPECT_EQ(endless.read().status, 500);
}

// Bodies on their way are held within one budget across connections.
TEST(ServerBounds, BodiesBeyondTheSharedBudgetGet503) {
  Config cfg;
  cfg.bodyBudget = 1024 * 1024;
  TestServer ts(routesAB, cfg);
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 819200\r\n\r\n";

  RawConn first(ts.port()), second(ts.port());
  // "100 Continue" shows that the server has taken the first header.
  ASSERT_TRUE(first.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 819200\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(first.read().status, 100);
  ASSERT_TRUE(first.send(std::string(400 * 1024, 'x')));
  ASSERT_TRUE(second.send(head));
  RawResponse refused = second.read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable");
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_TRUE(second.closedByPeer());

  ASSERT_TRUE(first.send(std::string(400 * 1024, 'x')));
  EXPECT_EQ(first.read().body, "got 819200");
  // The budget is given back with the answer.
  RawConn third(ts.port());
  ASSERT_TRUE(third.send(head + std::string(819200, 'y')));
  EXPECT_EQ(third.read().body, "got 819200");

  // Chunked bodies count by what they hold.
  RawConn chunked(ts.port());
  std::string req = "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) req += "8000\r\n" + std::string(0x8000, 'z') + "\r\n";
  req += "0\r\n\r\n";
  chunked.send(req);  // the server may close before everything is sent
  EXPECT_EQ(chunked.read().status, 503);
}

TEST(ServerBounds, NoFreeWorkerGives503) {
  Gate gate;
  Config cfg;
  cfg.maxWorkers = 1;
  TestServer ts(
      [&](Server& s) {
        auto g = s.group("/");
        g.get("/slow", [&](Context& c) -> Result<void> {
          gate.wait();
          c.send("done");
          return {};
        });
        g.get("/a", sends("A"));
      },
      cfg);
  RawConn busy(ts.port()), other(ts.port());
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.awaitWaiting(1));
  RawResponse r = other.request("GET", "/a");
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(other.closedByPeer());
  gate.open();
  EXPECT_EQ(busy.read().body, "done");
  RawConn later(ts.port());
  EXPECT_EQ(later.request("GET", "/a").body, "A");
}

TEST(ServerBounds, ShutdownDoesNotWaitForHalfSentRequests) {
  Config cfg;
  cfg.headerTimeout = std::chrono::minutes(1);
  TestServer ts(routesAB, cfg);
  RawConn halfHeader(ts.port()), halfBody(ts.port()), silent(ts.port());
  ASSERT_TRUE(halfHeader.send("GET /a HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(halfBody.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  RawConn sync(ts.port());
  ASSERT_EQ(sync.request("GET", "/a").status, 200);

  auto start = Clock::now();
  EXPECT_TRUE(ts.server->shutdown());
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(halfHeader.closedByPeer());
  EXPECT_TRUE(halfBody.closedByPeer());
  EXPECT_TRUE(silent.closedByPeer());
}

}  // namespace
}  // namespace movralin::http

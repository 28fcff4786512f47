#include "app/probes.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "core/error.h"
#include "kit/app_fixture.h"
#include "kit/dns_server.h"
#include "kit/https_server.h"
#include "kit/temp_dir.h"

namespace movralin::app {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testkit::DnsServer;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// Builds an answer with a fixed body and the given status and headers.
testkit::Answer page(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  testkit::Answer a;
  a.status = status;
  a.body = "page";
  a.headers = std::move(headers);
  return a;
}

// Elapsed time is converted to Duration so it compares directly with the durations in Settings.
Duration since(Clock::time_point t) { return std::chrono::duration_cast<Duration>(Clock::now() - t); }

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // Binds to port 0 so the kernel assigns a free port, reads it back with getsockname, then closes
  // the socket. A later connect to that port is expected to be refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Every probe of a test uses one DNS port: the local server 127.0.0.1:P
// picks it, and the others (127.0.0.2, 127.0.0.3, ...) share it.
class ProbeTest : public testing::Test {
 protected:
  // Deadlines are shortened so failures end quickly. The resolve deadline of 300 ms spans several
  // 100 ms tries, and checkConn's 100 ms DNS time fits within its 500 ms overall limit.
  ProbeTest() {
    s = testkit::testSettings(dir);
    // Every fake uses the local server's port, so settings need only one port.
    s.dnsPort = local.port();
    s.resolveConnectTimeout = 100ms;
    s.resolveDeadline = 300ms;
    s.checkConnDnsTimeout = 100ms;
    s.checkConnTimeout = 500ms;
  }

  // Creates the fake at 127.0.0.N on the shared port the first time it is asked for. A fake
  // listens only once it exists, so tests call server(n) before probing; clearing others removes
  // them along with their records and queries.
  DnsServer& server(int lastOctet) {
    auto& slot = others[lastOctet];
    if (!slot)
      slot = std::make_unique<DnsServer>("127.0.0." + std::to_string(lastOctet) + ":" + std::to_string(s.dnsPort));
    return *slot;
  }

  // The A queries of all servers, in order of arrival, as "<server> <name>".
  Strings trace() const {
    // Only A queries are merged. stable_sort keeps each server's own order when two queries carry
    // the same time stamp.
    std::vector<std::pair<Clock::time_point, std::string>> all;
    auto add = [&](const DnsServer& d) {
      for (const auto& q : d.queries())
        if (q.type == DnsServer::kA) all.emplace_back(q.at, d.host() + " " + q.name);
    };
    add(local);
    for (const auto& [n, d] : others) add(*d);
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Strings out;
    for (auto& [t, text] : all) out.push_back(text);
    return out;
  }

  testkit::TempDir dir;
  // Port 0 lets the system pick a free port, which then becomes s.dnsPort for all the fakes.
  DnsServer local{"127.0.0.1:0"};
  std::map<int, std::unique_ptr<DnsServer>> others;
  Settings s;
};

// --- resolve ---

TEST_F(ProbeTest, ResolveAsksTheNamedServerOnly) {
  // Three servers know the name with different answers, so the result shows which one was asked.
  // The expected result puts the IPv4 addresses first, in answer order, and then the IPv6 one.
  server(2).addresses("host.test", {"192.0.2.7", "2001:db8::1", "192.0.2.3"});
  server(3).addresses("host.test", {"198.51.100.1"});
  local.addresses("host.test", {"203.0.113.1"});

  auto r = resolve("host.test", "127.0.0.2", s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(*r, ElementsAre("192.0.2.7", "192.0.2.3", "2001:db8::1"));

  auto q = server(2).queries();
  // Exactly two queries, one A and one AAAA, both over UDP.
  ASSERT_EQ(q.size(), 2u);
  for (const auto& one : q) {
    EXPECT_EQ(one.name, "host.test");
    EXPECT_EQ(one.transport, DnsServer::Transport::Udp);
  }
  EXPECT_THAT(server(2).names(DnsServer::kAAAA), ElementsAre("host.test"));
  EXPECT_TRUE(server(3).queries().empty());
  EXPECT_TRUE(local.queries().empty());
}

TEST_F(ProbeTest, EmptyServerMeansThisMachine) {
  local.addresses("host.test", {"203.0.113.1"});
  auto r = resolve("host.test", "", s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(*r, ElementsAre("203.0.113.1"));
  EXPECT_THAT(local.names(DnsServer::kA), ElementsAre("host.test"));
}

TEST_F(ProbeTest, UnusableServerTextsFailWithoutAQuery) {
  local.addresses("host.test", {"203.0.113.1"});
  // Only a plain dotted IPv4 address without a port is accepted. IPv6 in either form, a port, a
  // host name, an out-of-range octet, a short form and a leading space are all rejected before any
  // query is sent, and the error quotes the text.
  for (const char* text :
       {"::1", "[::1]", "2001:db8::53", "garbage", "127.0.0.1:53", "localhost", "127.0.0.256", "127.1", " 127.0.0.1"}) {
    SCOPED_TRACE(text);
    auto r = resolve("host.test", text, s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, HasSubstr(std::string("\"") + text + "\""));
  }
  EXPECT_TRUE(local.queries().empty());
}

TEST_F(ProbeTest, ResolveAnswersAndErrors) {
  using A = DnsServer::Answer;
  struct Case {
    const char* what;
    std::function<void(DnsServer&)> setup;
    Strings addresses;   // expected on success
    const char* reason;  // expected error reason otherwise
  };
  // A reason of "" means failure with any text, since every string contains the empty one; nullptr
  // means the lookup must succeed.
  std::vector<Case> cases = {
      {"no such name", [](DnsServer& d) { d.fallback(A::code(DnsServer::NxDomain)); }, {}, "no such host"},
      {"refused", [](DnsServer& d) { d.fallback(A::code(DnsServer::Refused)); }, {}, "connection refused"},
      {"server failure", [](DnsServer& d) { d.fallback(A::code(DnsServer::ServFail)); }, {}, ""},
      {"no records", [](DnsServer& d) { d.addresses("host.test", {}); }, {}, ""},
      {"IPv4 only, AAAA refused",
       [](DnsServer& d) {
         // The A answer alone is enough when AAAA is refused; one family failing does not fail the
         // lookup.
         d.on("host.test", DnsServer::kA, A::addrs({"192.0.2.1"}));
         d.on("host.test", DnsServer::kAAAA, A::code(DnsServer::Refused));
       },
       {"192.0.2.1"},
       nullptr},
      {"IPv6 only", [](DnsServer& d) { d.addresses("host.test", {"2001:db8::5"}); }, {"2001:db8::5"}, nullptr},
      {"answer within the try time",
       [](DnsServer& d) { d.addresses("host.test", {"192.0.2.9"}, 30ms); },
       {"192.0.2.9"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsServer d("127.0.0.2:" + std::to_string(s.dnsPort));
    c.setup(d);
    auto start = Clock::now();
    auto r = resolve("host.test", "127.0.0.2", s);
    // Every case, success or failure, ends before the overall deadline.
    EXPECT_LT(since(start), s.resolveDeadline);
    if (c.reason == nullptr) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.addresses);
    } else {
      ASSERT_FALSE(r);
      // Failures read "lookup <name> on <server>:<port>: <reason>".
      EXPECT_THAT(r.error().text, HasSubstr("lookup host.test on 127.0.0.2:" + std::to_string(s.dnsPort) + ": "));
      EXPECT_THAT(r.error().text, HasSubstr(c.reason));
    }
    EXPECT_FALSE(d.queries().empty());
  }
}

TEST_F(ProbeTest, NothingListeningFailsAtOnce) {
  // The refusal ends the look-up, not the per-try time.
  s.resolveConnectTimeout = 2s;
  s.resolveDeadline = 3s;
  auto start = Clock::now();
  auto r = resolve("host.test", "127.0.0.9", s);
  ASSERT_FALSE(r);
  EXPECT_LT(since(start), s.resolveConnectTimeout);
}

// The server never answers: tries are repeated after the per-try time and
// the look-up ends at the deadline, long before c-ares would give up (its
// four tries of doubling length take 15 per-try times).
TEST_F(ProbeTest, SilentServerEndsAtTheDeadline) {
  s.resolveConnectTimeout = 200ms;
  s.resolveDeadline = 600ms;
  // dropped() receives each query but never replies.
  server(2).fallback(DnsServer::Answer::dropped());
  auto start = Clock::now();
  auto r = resolve("host.test", "127.0.0.2", s);
  auto took = since(start);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("timeout"));
  // The look-up lasts at least until the deadline but ends within one per-try time after it.
  EXPECT_GE(took, s.resolveDeadline);
  EXPECT_LT(took, s.resolveDeadline + s.resolveConnectTimeout);
  EXPECT_GE(server(2).names(DnsServer::kA).size(), 2u) << "no retry after the per-try time";
}

TEST_F(ProbeTest, TruncatedAnswerIsRetriedOverTcp) {
  DnsServer::Answer tc = DnsServer::Answer::addrs({"192.0.2.5"});
  // The truncate flag makes the UDP answer incomplete. resolve must ask again over TCP and use
  // that answer.
  tc.truncate = true;
  server(2).on("big.test", DnsServer::kA, tc);
  server(2).on("big.test", DnsServer::kAAAA, DnsServer::Answer::addrs({}));
  auto r = resolve("big.test", "127.0.0.2", s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(*r, ElementsAre("192.0.2.5"));
  Strings transports;
  for (const auto& q : server(2).queries())
    if (q.type == DnsServer::kA) transports.push_back(testkit::transportName(q.transport));
  EXPECT_THAT(transports, ElementsAre("udp", "tcp"));
}

// --- checkConn ---

class CheckConnTest : public ProbeTest {
 protected:
  CheckConnTest() { server(2).addresses("page.test", {"127.0.0.1"}); }
  std::string url(const std::string& path, const std::string& host = "page.test") const {
    return "http://" + host + ":" + std::to_string(http.port()) + path;
  }
  Strings paths() const {
    Strings out;
    for (const auto& r : http.requests()) out.push_back(r.path);
    return out;
  }
  testkit::HttpsServer http{false};
};

TEST_F(CheckConnTest, AnyHttpAnswerCounts) {
  // Any status counts, 404 and 500 included: only reaching an HTTP server matters.
  for (int status : {200, 204, 302, 404, 500}) {
    SCOPED_TRACE(status);
    http.clearRequests();
    // The body never comes in time: only the headers are waited for.
    http.on("GET", "/page", [status](const testkit::RecordedRequest&) {
      testkit::Answer a = page(status);
      // The body is held for 2 s, beyond checkConnTimeout. Returning within the timeout proves
      // that only the headers are awaited.
      a.bodyDelay = 2s;
      return a;
    });
    auto start = Clock::now();
    EXPECT_TRUE(checkConn(url("/page"), "127.0.0.2", s));
    EXPECT_LT(since(start), s.checkConnTimeout);
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].method, "GET");
    // The Host header carries the URL's name and port, not the resolved address.
    EXPECT_EQ(http.requests()[0].header("host"), "page.test:" + std::to_string(http.port()));
  }
  for (const auto& q : server(2).queries()) EXPECT_EQ(q.transport, DnsServer::Transport::Udp);
  EXPECT_TRUE(local.queries().empty());
}

TEST_F(CheckConnTest, IPv6PageAddress) {
  testkit::HttpsServerOptions o;
  o.tls = false;
  // The page listens on IPv6 loopback and six.test has only an IPv6 record, so checkConn must use
  // the AAAA answer and connect over IPv6.
  o.address = "::1";
  testkit::HttpsServer http6(o);
  http6.on("GET", "/", [](const testkit::RecordedRequest&) { return page(204); });
  server(2).addresses("six.test", {"::1"});
  EXPECT_TRUE(checkConn("http://six.test:" + std::to_string(http6.port()) + "/", "127.0.0.2", s));
  EXPECT_EQ(http6.requests().size(), 1u);
}

TEST_F(CheckConnTest, FailuresGiveFalse) {
  s.checkConnTimeout = 500ms;
  http.on("GET", "/slow", [](const testkit::RecordedRequest&) {
    testkit::Answer a = page(200);
    // The 2 s delay exceeds the 500 ms check timeout.
    a.delay = 2s;
    return a;
  });
  // Both families answer truncated. Unlike resolve, checkConn is expected to fail here instead of
  // retrying over TCP; the UDP-only check after the loop confirms it.
  DnsServer::Answer tc = DnsServer::Answer::addrs({"127.0.0.1"});
  tc.truncate = true;
  server(2).on("tc.test", DnsServer::kA, tc);
  server(2).on("tc.test", DnsServer::kAAAA, tc);
  server(2).on("silent.test", DnsServer::kA, DnsServer::Answer::dropped());
  server(2).on("silent.test", DnsServer::kAAAA, DnsServer::Answer::dropped());
  // The local server knows page.test, so if the "no DNS server" or "unusable server text" cases
  // fell back to this machine they would succeed; they must still fail.
  local.addresses("page.test", {"127.0.0.1"});

  struct Case {
    const char* what;
    std::string url;
    std::string server;
  };
  std::vector<Case> cases = {
      {"unknown host", url("/", "nowhere.test"), "127.0.0.2"},
      {"truncated answer, no TCP retry", url("/", "tc.test"), "127.0.0.2"},
      {"silent DNS server", url("/", "silent.test"), "127.0.0.2"},
      {"no DNS server", url("/"), "127.0.0.9"},
      {"unusable server text", url("/"), "::1"},
      {"connection refused", "http://page.test:" + std::to_string(closedPort()) + "/", "127.0.0.2"},
      {"no answer in time", url("/slow"), "127.0.0.2"},
      {"not a URL", "not a url", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = Clock::now();
    EXPECT_FALSE(checkConn(c.url, c.server, s));
    EXPECT_LT(since(start), 2 * s.checkConnTimeout);  // the one deadline of the whole check ends it
  }
  for (const auto& q : server(2).queries()) EXPECT_EQ(q.transport, DnsServer::Transport::Udp);
  EXPECT_TRUE(local.queries().empty());
  // Only /slow reached the HTTP server; every other case failed before a request was sent.
  EXPECT_THAT(paths(), ElementsAre("/slow"));
}

TEST_F(CheckConnTest, RedirectsAreResolvedThroughTheNamedServer) {
  // Both servers know other.test, so the check below shows the redirect target was looked up
  // through the named server only.
  server(2).addresses("other.test", {"127.0.0.1"});
  local.addresses("other.test", {"127.0.0.1"});
  std::string other = url("/next", "other.test");
  http.on("GET", "/start", [other](const testkit::RecordedRequest&) { return page(302, {{"Location", other}}); });
  // The relative Location resolves against /next to /final, and its query string is kept.
  http.on("GET", "/next", [](const testkit::RecordedRequest&) { return page(301, {{"Location", "final?x=1"}}); });
  http.on("GET", "/final", [](const testkit::RecordedRequest&) { return page(200); });

  EXPECT_TRUE(checkConn(url("/start"), "127.0.0.2", s));
  EXPECT_THAT(paths(), ElementsAre("/start", "/next", "/final"));
  auto reqs = http.requests();
  EXPECT_EQ(reqs[1].header("host"), "other.test:" + std::to_string(http.port()));
  EXPECT_EQ(reqs[2].target, "/final?x=1");
  // page.test is looked up once and other.test twice: the relative redirect to /final, on the same
  // host, is resolved again.
  EXPECT_THAT(server(2).names(DnsServer::kA), ElementsAre("page.test", "other.test", "other.test"));
  EXPECT_TRUE(local.queries().empty());
}

TEST_F(CheckConnTest, AtMostTenRedirects) {
  // /r0 -> /r1 -> ... -> /r10 answers 200; /x -> /r0 makes eleven.
  for (int i = 0; i <= 10; ++i) {
    http.on("GET", "/r" + std::to_string(i), [i](const testkit::RecordedRequest&) {
      if (i == 10) return page(200);
      return page(307, {{"Location", "/r" + std::to_string(i + 1)}});
    });
  }
  http.on("GET", "/x", [](const testkit::RecordedRequest&) { return page(302, {{"Location", "/r0"}}); });

  // The chain from /r0 takes ten redirects and is allowed: eleven requests, /r0 through /r10.
  EXPECT_TRUE(checkConn(url("/r0"), "127.0.0.2", s));
  EXPECT_EQ(http.requests().size(), 11u);
  http.clearRequests();
  // From /x the eleventh redirect would lead to /r10, which is never requested, so the check
  // fails.
  EXPECT_FALSE(checkConn(url("/x"), "127.0.0.2", s));
  EXPECT_EQ(http.requests().size(), 11u);  // the eleventh redirect is not followed
}

// --- connected ---

class ConnectedTest : public ProbeTest {
 protected:
  // Two public resolvers and the check pages, with a 5 ms wait unit. Servers 2 and 3 start with no
  // records, so every lookup fails unless a test adds one.
  ConnectedTest() {
    s.publicResolvers = {"127.0.0.2", "127.0.0.3"};
    s.checkPages = pages.urls;
    s.connectivityWaitUnit = 5ms;
    server(2);
    server(3);
  }

  // Records each wait with the trace length at that moment.
  WaitFn recorder() {
    // Notes each wait with the number of A queries seen so far, and returns true so that connected
    // carries on.
    return [this](Duration d) {
      waits.push_back(std::to_string(d.count()) + "ms after " + std::to_string(trace().size()));
      return true;
    };
  }

  testkit::CheckPages pages;
  Strings waits;
};

TEST_F(ConnectedTest, EveryPageThroughEveryServerEveryPassThenFalse) {
  // Two passes, each asking every page through every server, with no page resolving. Each wait is
  // 2*2*5 = 20 ms and comes after each server's three lookups.
  EXPECT_FALSE(connected(2, s, recorder()));
  const Strings onePass = {"127.0.0.2 check1.test", "127.0.0.2 check2.test", "127.0.0.2 check3.test",
                           "127.0.0.3 check1.test", "127.0.0.3 check2.test", "127.0.0.3 check3.test"};
  Strings expected = onePass;
  expected.insert(expected.end(), onePass.begin(), onePass.end());
  EXPECT_EQ(trace(), expected);
  // count*count units after each server, the last one included.
  EXPECT_THAT(waits, ElementsAre("20ms after 3", "20ms after 6", "20ms after 9", "20ms after 12"));
  // No page was fetched, since no name ever resolved.
  EXPECT_TRUE(pages.http.requests().empty());
}

TEST_F(ConnectedTest, FirstAnsweringPageEndsAtOnce) {
  // A 500 still counts as an answer.
  pages.http.on("GET", "/hotspot-detect.html", [](const testkit::RecordedRequest&) { return page(500); });
  pages.publish(server(2));
  EXPECT_TRUE(connected(3, s, recorder()));
  EXPECT_TRUE(waits.empty());
  EXPECT_THAT(trace(), ElementsAre("127.0.0.2 check1.test"));
  ASSERT_EQ(pages.http.requests().size(), 1u);
  EXPECT_EQ(pages.http.requests()[0].path, "/hotspot-detect.html");
}

TEST_F(ConnectedTest, LaterServerAndPage) {
  server(3).addresses("check3.test", {"127.0.0.1"});
  EXPECT_TRUE(connected(3, s, recorder()));
  EXPECT_THAT(waits, ElementsAre("45ms after 3"));
  EXPECT_EQ(trace().back(), "127.0.0.3 check3.test");
  EXPECT_EQ(pages.http.requests().size(), 1u);
}

TEST_F(ConnectedTest, StoppedWaitGivesFalse) {
  pages.publish(server(3));
  // A wait that returns false ends connected before the second server is asked, even though its
  // pages would resolve.
  EXPECT_FALSE(connected(3, s, [](Duration) { return false; }));
  EXPECT_EQ(trace().size(), 3u);  // the second server is never asked
  EXPECT_TRUE(server(3).queries().empty());
}

TEST_F(ConnectedTest, SleepsWithoutAWaitFunction) {
  s.publicResolvers = {"127.0.0.2"};
  auto start = Clock::now();
  EXPECT_FALSE(connected(2, s));
  // Without a wait function it sleeps itself: one server and two passes give two waits of 2*2
  // units each.
  EXPECT_GE(since(start), 2 * 4 * s.connectivityWaitUnit);
}

// --- resolver file ---

TEST_F(ProbeTest, CheckResolvConfIsAByteSearch) {
  struct Case {
    const char* content;
    bool named;
  };
  for (const Case& c : std::vector<Case>{
           {"nameserver 127.0.0.1\n", true},
           {"search lan\nnameserver 127.0.0.1", true},
           {"# nameserver 127.0.0.1\nnameserver 192.0.2.1\n", true},
           {"nameserver 127.0.0.10\n", true},
           {"nameserver 127.0.0.2\n", false},
           {"nameserver  127.0.0.1\n", false},
           {"nameserver\t127.0.0.1\n", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.content);
    dir.write("resolv.conf", c.content);
    auto r = checkResolvConf(s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.named);
  }
  // A missing file is an error whose text carries the path and the ENOENT text.
  s.resolvConf = dir.file("missing.conf");
  auto r = checkResolvConf(s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr(dir.file("missing.conf")));
  EXPECT_THAT(r.error().text, HasSubstr(platform::errnoText(ENOENT)));
}

// --- App probes ---

class AppProbeTest : public ProbeTest {
 protected:
  // An empty config file is written before SetUp builds the app from dir.
  AppProbeTest() { dir.write("Config.json", "{}", 0600); }
  void SetUp() override {
    // Built in SetUp rather than the constructor so that a failed fatal assertion can end the
    // test.
    auto a = testkit::makeApp(dir, s);
    ASSERT_TRUE(a) << a.error().text;
    app = std::move(*a);
  }
  void configure(const std::function<void(api::Config&)>& f) { app->conf->update(f); }
  testkit::TestApp app;
};

TEST_F(AppProbeTest, LocalNetworkWithoutEntriesAsksNobody) {
  local.addresses("probe.test", {"192.0.2.1"});
  // An empty list gives false in both modes, and no server is asked.
  configure([](api::Config& c) { c.LocalNetIPS = ""; });
  EXPECT_FALSE(app->isInLocalNet());
  configure([](api::Config& c) { c.IsEnableLocalDetect = 1; });
  EXPECT_FALSE(app->isInLocalNet());
  EXPECT_TRUE(trace().empty());
}

TEST_F(AppProbeTest, LocalNetworkEntriesInOrder) {
  struct Case {
    const char* what;
    std::string ips;
    std::function<void()> setup;
    bool inside;
    Strings trace;
  };
  std::vector<Case> cases = {
      // Entries that would ask this machine, where the forwarder answers,
      // are never asked.
      {"blank entry is skipped",
       "127.0.0.2, ,127.0.0.3",
       [&] { server(3).addresses("probe.test", {"192.0.2.1"}); },
       true,
       {"127.0.0.2 probe.test", "127.0.0.3 probe.test"}},
      {"trailing comma, the forwarder's address and 0.0.0.0 are skipped",
       " 127.0.0.2 ,127.0.0.1,0.0.0.0,",
       [&] { local.addresses("probe.test", {"192.0.2.1"}); },
       false,
       {"127.0.0.2 probe.test"}},
      {"first answers",
       "127.0.0.2,127.0.0.3",
       [&] { server(2).addresses("probe.test", {"2001:db8::1"}); },
       true,
       {"127.0.0.2 probe.test"}},
      {"none answers", "127.0.0.2,127.0.0.9,127.0.0.3", [] {}, false, {"127.0.0.2 probe.test", "127.0.0.3 probe.test"}},
      {"no records is no answer",
       "127.0.0.2",
       [&] { server(2).addresses("probe.test", {}); },
       false,
       {"127.0.0.2 probe.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from scratch: the fakes and their records are dropped, the local server
    // answers NXDOMAIN with no recorded queries, and servers 2 and 3 listen again.
    others.clear();
    local.fallback(DnsServer::Answer::code(DnsServer::NxDomain));
    local.clearQueries();
    server(2);
    server(3);
    c.setup();
    configure([&](api::Config& conf) {
      conf.LocalNetIPS = c.ips;
      // Mode 0: any answer for the probe domain, IPv6 included, means inside.
      conf.IsEnableLocalDetect = 0;
    });
    EXPECT_EQ(app->isInLocalNet(), c.inside);
    EXPECT_EQ(trace(), c.trace);
  }
  // One warning per skipped entry of a list, not one per check.
  EXPECT_EQ(app.log->count("Local network server \"\" skipped: it names this machine"), 2u);
  EXPECT_EQ(app.log->count("Local network server \"127.0.0.1\" skipped: it names this machine"), 1u);
  EXPECT_EQ(app.log->count("Local network server \"0.0.0.0\" skipped: it names this machine"), 1u);
  app->isInLocalNet();
  EXPECT_EQ(app.log->count("Local network server \"127.0.0.1\" skipped: it names this machine"), 1u);
}

TEST_F(AppProbeTest, LocalDetectModeNeedsTheExactAddress) {
  // 127.0.0.2 answers, but not with the detect address: the probe domain is
  // not tried there. 127.0.0.3 gives the address among others.
  server(2).addresses("detect.test", {"10.0.0.6", "10.0.0.50"});
  server(2).addresses("probe.test", {"192.0.2.1"});
  server(3).addresses("detect.test", {"10.0.0.9", "10.0.0.5"});
  configure([](api::Config& c) {
    c.LocalNetIPS = "127.0.0.2,127.0.0.3";
    c.IsEnableLocalDetect = 1;
    c.LocalDetectDomain = "detect.test";
    c.LocalDetectIP = "10.0.0.5";
  });
  EXPECT_TRUE(app->isInLocalNet());
  EXPECT_THAT(trace(), ElementsAre("127.0.0.2 detect.test", "127.0.0.3 detect.test"));

  // The fakes are rebuilt so that the second check starts with fresh records and an empty trace.
  others.clear();
  server(2).addresses("detect.test", {"10.0.0.6"});
  configure([](api::Config& c) { c.LocalDetectIP = "10.0.0.05"; });  // byte for byte
  server(3).addresses("detect.test", {"10.0.0.5"});
  EXPECT_FALSE(app->isInLocalNet());
  EXPECT_THAT(trace(), ElementsAre("127.0.0.2 detect.test", "127.0.0.3 detect.test"));
}

TEST_F(AppProbeTest, ServiceResolversPassesAndOrder) {
  server(2);
  server(3);
  // The empty entry between the two spaces is skipped rather than treated as this machine.
  configure([](api::Config& c) { c.Dnsservers = "127.0.0.2  127.0.0.3"; });
  // Three passes over both servers with no answer: six queries alternating between servers.
  EXPECT_FALSE(app->isMovralinWorking(3));
  EXPECT_THAT(trace(), ElementsAre("127.0.0.2 probe.test", "127.0.0.3 probe.test", "127.0.0.2 probe.test",
                                   "127.0.0.3 probe.test", "127.0.0.2 probe.test", "127.0.0.3 probe.test"));
  EXPECT_TRUE(local.queries().empty()) << "the empty entry must be skipped";

  server(2).clearQueries();
  server(3).clearQueries();
  server(3).addresses("probe.test", {"192.0.2.1"});
  // Server 3 answers in the first pass, so the check stops there after two queries.
  EXPECT_TRUE(app->isMovralinWorking(3));
  EXPECT_THAT(trace(), ElementsAre("127.0.0.2 probe.test", "127.0.0.3 probe.test"));

  server(2).clearQueries();
  server(3).clearQueries();
  // Zero or negative passes, or a list of only spaces, give false without any query.
  EXPECT_FALSE(app->isMovralinWorking(0));
  EXPECT_FALSE(app->isMovralinWorking(-1));
  configure([](api::Config& c) { c.Dnsservers = "   "; });
  EXPECT_FALSE(app->isMovralinWorking(3));
  EXPECT_TRUE(trace().empty());
}

TEST_F(AppProbeTest, IsActiveNeedsForwarderAndResolverFile) {
  const std::string named = "nameserver 127.0.0.1\n";
  const std::string other = "nameserver 192.0.2.53\n";
  struct Case {
    const char* what;
    bool forwarderAnswers;
    const char* file;  // nullptr: no file
    bool active;
    const char* error;  // expected part of the error, nullptr: none
  };
  // IsActive needs both a forwarder that answers the probe domain and a resolver file naming it. A
  // refusing forwarder or an unreadable file is an error, not false.
  for (const Case& c : std::vector<Case>{
           {"both", true, named.c_str(), true, nullptr},
           {"file does not name the forwarder", true, other.c_str(), false, nullptr},
           {"forwarder refuses", false, named.c_str(), false, "lookup probe.test on 127.0.0.1:"},
           {"file unreadable", true, nullptr, false, "resolv.conf"},
       }) {
    SCOPED_TRACE(c.what);
    if (c.forwarderAnswers)
      local.addresses("probe.test", {"192.0.2.1"});
    else
      for (uint16_t type : {DnsServer::kA, DnsServer::kAAAA})
        local.on("probe.test", type, DnsServer::Answer::code(DnsServer::Refused));
    ::unlink(s.resolvConf.c_str());
    if (c.file) dir.write("resolv.conf", c.file);
    local.clearQueries();

    auto r = app->IsActive();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text, HasSubstr(c.error));
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.active);
    }
    // The forwarder is asked in every case, even when the resolver file is missing.
    EXPECT_THAT(local.names(DnsServer::kA), testing::Contains("probe.test"));
  }
}

// dnsmasq as the local forwarder on 127.0.0.1 at a free port: the probes
// against a real DNS server.
class RealForwarderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Runs only when dnsmasq is installed at this path; otherwise the test is skipped.
    const char* dnsmasq = "/usr/sbin/dnsmasq";
    if (::access(dnsmasq, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    int port = DnsServer("127.0.0.1:0").port();  // free for UDP and TCP a moment ago
    s = testkit::testSettings(dir);
    s.dnsPort = port;
    s.probeDomain = "probe.test";
    std::vector<std::string> args = {dnsmasq,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-hosts",
                                     "--no-resolv",
                                     "--pid-file=",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port),
                                     "--address=/probe.test/192.0.2.77",
                                     "--local=/test/"};
    // As root, dnsmasq is told to stay root instead of switching to another user.
    if (::geteuid() == 0) args.push_back("--user=root");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output and errors go to /dev/null to keep the test log clean.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, dnsmasq, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << platform::errnoText(rc);
    // Ready once it answers.
    auto until = Clock::now() + 5s;
    while (!resolve("probe.test", "127.0.0.1", s) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    dir.write("Config.json", "{}", 0600);
  }
  void TearDown() override {
    // pid stays -1 when SetUp skipped or the spawn failed, so there is nothing to stop.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  testkit::TempDir dir;
  Settings s;
  pid_t pid = -1;
};

TEST_F(RealForwarderTest, LookupsAndIsActive) {
  // The empty server text reaches dnsmasq, because it listens at the address and port used for
  // "this machine".
  auto r = resolve("probe.test", "", s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_THAT(*r, ElementsAre("192.0.2.77"));
  auto missing = resolve("other.test", "127.0.0.1", s);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, HasSubstr("no such host"));

  auto app = testkit::makeApp(dir, s);
  ASSERT_TRUE(app) << app.error().text;
  // The resolver file is written after the app is built and is read by IsActive.
  dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  auto active = (*app)->IsActive();
  ASSERT_TRUE(active) << active.error().text;
  EXPECT_TRUE(*active);
}

}  // namespace
}  // namespace movralin::app

// The compression and CORS stages over real loopback connections; compressed
// answers are decoded with the codec libraries directly.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "http/raw_client.h"
#include "http/server.h"
#include "http/server_fixture.h"

namespace movralin::http {
namespace {

using testkit::RawConn;
using testkit::RawResponse;
using testkit::TestServer;

std::string inflateAll(const std::string& data, int windowBits) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return "<init failed>";
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<corrupt>";
}

// The body as the client reads it, with the announced coding removed.
std::string decoded(const RawResponse& r) {
  std::string coding = r.header("Content-Encoding");
  if (coding.empty()) return r.body;
  if (coding == "gzip") return inflateAll(r.body, 15 + 16);
  if (coding == "deflate") return inflateAll(r.body, 15);  // the zlib format, header and checksum included
  if (coding == "br") {
    std::string out(1 << 20, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(r.body.size(), reinterpret_cast<const uint8_t*>(r.body.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      return "<corrupt>";
    }
    out.resize(size);
    return out;
  }
  return "<unknown coding " + coding + ">";
}

std::string textOf(size_t n) {
  std::string s;
  while (s.size() < n) s += "status line " + std::to_string(s.size()) + "; ";
  s.resize(n);
  return s;
}

TEST(Compression, PicksTheCodingByTheTokenRule) {
  const std::string body = textOf(600);
  TestServer ts([&](Server& s) {
    s.use(compression());
    s.group("/").get("/doc", [&](Context& c) -> Result<void> {
      c.send(body);
      return {};
    });
  });
  const std::pair<const char*, const char*> cases[] = {
      {"gzip", "gzip"},
      {"br", "br"},
      {"deflate", "deflate"},
      {"gzip, deflate, br", "br"},
      {"deflate, gzip", "gzip"},
      {"gzip,br", "gzip"},  // br follows a comma, not a blank
      {"gzip;q=1", ""},     // parameters: the token does not count
      {"gzip;q=1, deflate", "deflate"},
      {"br;q=0.5, gzip", "gzip"},
      {"gzip ,br", ""},
      {"xgzip, gzipx", ""},
      {"GZIP", ""},
      {"identity", ""},
      {"*", ""},
      {"", ""},
  };
  RawConn conn(ts.port());
  for (const auto& [accept, coding] : cases) {
    SCOPED_TRACE(accept);
    RawResponse r = conn.request("GET", "/doc", {{"Accept-Encoding", accept}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Encoding"), coding);
    EXPECT_EQ(decoded(r), body);
    if (*coding) {
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
      EXPECT_LT(r.body.size(), body.size());
    } else {
      EXPECT_FALSE(r.has("Vary"));
    }
  }
  RawResponse none = conn.request("GET", "/doc");
  EXPECT_FALSE(none.has("Content-Encoding"));
  EXPECT_EQ(none.body, body);
}

TEST(Compression, OnlyCompressibleAnswersOfAtLeast200Bytes) {
  struct Case {
    size_t size;
    const char* type;      // null: left unset
    const char* encoding;  // set by the handler, or null
    const char* vary;      // set by the handler, or null
    bool compressed;
    const char* wantVary;
  };
  const Case cases[] = {
      {199, nullptr, nullptr, nullptr, false, nullptr},
      {200, nullptr, nullptr, nullptr, true, "Accept-Encoding"},
      {1000, "application/json", nullptr, nullptr, true, "Accept-Encoding"},
      {1000, "image/svg+xml", nullptr, nullptr, true, "Accept-Encoding"},
      {1000, "image/x-icon", nullptr, nullptr, true, "Accept-Encoding"},
      {1000, "font/woff2", nullptr, nullptr, true, "Accept-Encoding"},
      {1000, "multipart/mixed; boundary=x", nullptr, nullptr, true, "Accept-Encoding"},
      {1000, "image/png", nullptr, nullptr, false, nullptr},
      {1000, "video/mp4", nullptr, nullptr, false, nullptr},
      {1000, nullptr, "x-custom", nullptr, false, nullptr},
      {1000, nullptr, nullptr, "Cookie", true, "Cookie,Accept-Encoding"},
  };
  TestServer ts([&](Server& s) {
    s.use(compression());
    auto g = s.group("/case");
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case tc = cases[i];
      g.get("/" + std::to_string(i), [tc](Context& c) -> Result<void> {
        if (tc.type) c.set("Content-Type", tc.type);
        if (tc.encoding) c.set("Content-Encoding", tc.encoding);
        if (tc.vary) c.set("Vary", tc.vary);
        c.send(textOf(tc.size));
        return {};
      });
    }
    s.group("/").get("/fails", [](Context& c) -> Result<void> {
      c.send(textOf(1000));
      return fail("no");
    });
  });
  RawConn conn(ts.port());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(i);
    RawResponse r = conn.request("GET", "/case/" + std::to_string(i), {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Encoding"), tc.compressed ? "gzip" : (tc.encoding ? tc.encoding : ""));
    EXPECT_EQ(r.get("Vary"), tc.wantVary ? std::optional<std::string>(tc.wantVary) : std::nullopt);
    EXPECT_EQ(tc.compressed ? decoded(r) : r.body, textOf(tc.size));
  }
  // HEAD announces the length of the compressed GET answer.
  RawResponse get = conn.request("GET", "/case/1", {{"Accept-Encoding", "br"}});
  RawResponse head = conn.request("HEAD", "/case/1", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(head.header("Content-Encoding"), "br");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  // Errors pass through untouched: the fixed answer, uncompressed.
  RawResponse failed = conn.request("GET", "/fails", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Internal Server Error");
  EXPECT_FALSE(failed.has("Content-Encoding"));
}

TEST(Cors, PreflightIsAnsweredForAnyPathWithoutRunningRoutes) {
  std::atomic<int> routeRuns{0};
  TestServer ts([&](Server& s) {
    s.use(compression());
    s.use(cors());
    auto g = s.group("/api");
    g.options("/status", [&](Context&) -> Result<void> {
      ++routeRuns;
      return {};
    });
    g.get("/status", [](Context& c) -> Result<void> {
      c.send(textOf(500));
      return {};
    });
  });
  RawConn conn(ts.port());
  for (const char* target : {"/api/status", "/nowhere/at/all"}) {
    SCOPED_TRACE(target);
    RawResponse r = conn.request("OPTIONS", target,
                                 {{"Origin", "http://ui.local"},
                                  {"Access-Control-Request-Method", "POST"},
                                  {"Access-Control-Request-Headers", "X-A, Content-Type"},
                                  {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_FALSE(r.has("Content-Type"));
    EXPECT_EQ(r.header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "X-A, Content-Type");
    EXPECT_FALSE(r.has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(r.has("Access-Control-Max-Age"));
  }
  // Without requested headers there is no Allow-Headers; nothing ran.
  RawResponse bare = conn.request("OPTIONS", "/api/status");
  EXPECT_EQ(bare.status, 204);
  EXPECT_FALSE(bare.has("Access-Control-Allow-Headers"));
  EXPECT_EQ(routeRuns, 0);
  EXPECT_TRUE(ts.errors().empty());

  // Other requests: Origin in Vary, any origin allowed, then the routes; the
  // compression stage joins its Vary value with a bare comma.
  RawResponse get = conn.request("GET", "/api/status", {{"Origin", "http://ui.local"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(get.header("Vary"), "Origin,Accept-Encoding");
  EXPECT_FALSE(get.has("Access-Control-Allow-Methods"));
  EXPECT_EQ(decoded(get), textOf(500));
}

TEST(Cors, ExtendsAnExistingVaryWithCommaBlank) {
  TestServer ts([](Server& s) {
    s.use([](Context& c, const Next& next) {
      c.set("Vary", "Accept");
      return next();
    });
    s.use(cors());
    s.group("/").get("/a", [](Context&) -> Result<void> { return {}; });
  });
  RawConn conn(ts.port());
  EXPECT_EQ(conn.request("OPTIONS", "/a").header("Vary"),
            "Accept, Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_EQ(conn.request("GET", "/a").header("Vary"), "Accept, Origin");
}

}  // namespace
}  // namespace movralin::http

// The server lays its answers out by hand for speed; they must stay byte for
// byte what Beast's serializer makes of the same response.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "core/text.h"
#include "http/answer.h"
#include "http/server.h"

namespace movralin::http {
namespace {

namespace bhttp = boost::beast::http;

// Both serialisers get the same fixed date, so their outputs can be compared byte for byte.
constexpr std::string_view kDate = "Wed, 16 Dec 2026 12:00:00 GMT";

// The answer as the server built it with Beast before: the same steps, then
// Beast's own serializer.
std::string beastAnswer(const Context& c, bool keepAlive, unsigned version, bool head) {
  bhttp::response<bhttp::string_body> res;
  int code = c.statusCode();
  // Codes outside 100 to 999 become 500: the 42 and 1000 cases expect "500".
  if (code < 100 || code > 999) code = 500;
  res.version(version);
  res.result(static_cast<unsigned>(code));
  // A code Beast has no name for, such as 299, gets the reason "Unknown".
  if (bhttp::int_to_status(static_cast<unsigned>(code)) == bhttp::status::unknown) res.reason("Unknown");
  for (const auto& [name, value] : c.responseHeaders()) {
    // Framing fields set by the handler are dropped whatever their case; the server sets Date,
    // Content-Length and Connection itself, as the "framing fields" case checks.
    if (equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding") ||
        equalFoldAscii(name, "Connection") || equalFoldAscii(name, "Date")) {
      continue;
    }
    res.insert(name, value);
  }
  res.set(bhttp::field::date, kDate);
  // 1xx, 204 and 304 answers carry neither a length nor a body; a HEAD answer keeps the length and
  // drops only the body.
  bool bodiless = code < 200 || code == 204 || code == 304;
  if (!bodiless) res.set(bhttp::field::content_length, std::to_string(c.responseBody().size()));
  if (!head && !bodiless) res.body() = c.responseBody();
  res.keep_alive(keepAlive);
  // With keep-alive off both HTTP/1.0 and 1.1 get an explicit "Connection: close".
  if (!keepAlive) res.set(bhttp::field::connection, "close");
  std::ostringstream os;
  os << res;
  return os.str();
}

TEST(Answer, LaidOutAsBeastSerialisesIt) {
  struct Case {
    const char* what;
    int status;
    Context::Headers headers;
    std::string body;
    bool keepAlive;
    unsigned version;
    bool head;
  };
  const Case cases[] = {
      {"JSON, keep-alive", 200, {{"Content-Type", "application/json"}}, R"({"active":true})", true, 11, false},
      {"closing", 200, {{"Content-Type", "text/plain"}}, "done", false, 11, false},
      {"HTTP/1.0 kept", 200, {}, "x", true, 10, false},
      {"HTTP/1.0 closing", 404, {}, "Cannot GET /nope", false, 10, false},
      {"HEAD keeps the length", 200, {{"Content-Type", "application/json"}}, "{}", true, 11, true},
      {"204 has no length", 204, {{"Access-Control-Allow-Origin", "http://localhost"}}, "", true, 11, false},
      {"204 drops a body", 204, {}, "ignored", true, 11, false},
      {"304", 304, {}, "", true, 11, false},
      {"1xx", 103, {}, "", true, 11, false},
      {"unknown code", 299, {}, "odd", true, 11, false},
      {"code below 100", 42, {}, "", true, 11, false},
      {"code above 999", 1000, {}, "", false, 11, false},
      {"500 fixed answer",
       500,
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "Internal Server Error",
       false,
       11,
       false},
      {"framing fields are the server's",
       200,
       {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"CONNECTION", "upgrade"}, {"date", "x"}},
       "abc",
       true,
       11,
       false},
      {"values trimmed, names as spelled, order kept",
       200,
       {{"x-b", "  two  "}, {"X-A", "\tone\t"}, {"Vary", "Origin"}, {"x-empty", ""}},
       "",
       true,
       11,
       false},
      {"empty body", 200, {}, "", true, 11, false},
  };
  for (const auto& tc : cases) {
    Context c("GET", "/", {}, "");
    c.status(tc.status);
    for (const auto& [name, value] : tc.headers) c.set(name, value);
    c.send(tc.body);
    // Starts non-empty to show that serialiseAnswer replaces the buffer's contents rather than
    // appending to them.
    std::string ours = "left over from the last answer";
    serialiseAnswer(ours, c, tc.keepAlive, tc.version, tc.head, kDate);
    EXPECT_EQ(ours, beastAnswer(c, tc.keepAlive, tc.version, tc.head)) << tc.what;
  }
}

TEST(Answer, OversizedFieldsAreRefusedAsBeastRefusesThem) {
  Context c("GET", "/", {}, "");
  // A 70000-byte field value, which Beast refuses with std::length_error; the hand-made layout
  // must throw the same type.
  c.set("X-Big", std::string(70000, 'a'));
  std::string out;
  EXPECT_THROW(serialiseAnswer(out, c, true, 11, false, kDate), std::length_error);
  EXPECT_THROW(beastAnswer(c, true, 11, false), std::length_error);
}

}  // namespace
}  // namespace movralin::http

// Request bodies read as a map of strings.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "http/server.h"

namespace movralin::http {
namespace {

using Map = std::map<std::string, std::string>;

// windowBits 15 gives a zlib wrapper and 15+16 a gzip one; deflateBound sizes the output so a
// single Z_FINISH call packs all input, and total_out trims the rest.
std::string zlibPack(const std::string& data, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gzip(const std::string& d) { return zlibPack(d, 15 + 16); }
std::string zlib(const std::string& d) { return zlibPack(d, 15); }
// Quality 5 with the default window; size goes in as the buffer's capacity and comes back as the
// packed length.
std::string brotli(const std::string& d) {
  std::string out(BrotliEncoderMaxCompressedSize(d.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, d.size(),
                        reinterpret_cast<const uint8_t*>(d.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Headers are added only when non-empty, so an empty type or encoding tests a request without that
// field; limit defaults to the server's own body limit.
Result<Map> parse(const std::string& contentType, const std::string& body, const std::string& encoding = "",
                  size_t limit = kDefaultBodyLimit) {
  Context::Headers h;
  if (!contentType.empty()) h.emplace_back("content-type", contentType);
  if (!encoding.empty()) h.emplace_back("Content-Encoding", encoding);
  Context c("POST", "/api/disable", std::move(h), body);
  return parseStringMap(c, limit);
}

// Accepted: the json subtype or a "+json" suffix, in any case and with parameters;
// "application/json-seq" shows a longer subtype merely starting with json is refused.
TEST(ParseStringMap, OnlyJsonMediaTypesFillTheMap) {
  const std::string body = R"({"pass":"secret"})";
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.example+json", true},
      {"application/problem+json;v=1", true},
      {"text/json", true},
      {"text/plain", false},
      {"", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/xml", false},
      {"text/xml", false},
      {"application/json-seq", false},
  };
  for (const auto& [type, ok] : cases) {
    SCOPED_TRACE(type);
    auto r = parse(type, body);
    ASSERT_EQ(r.has_value(), ok);
    if (ok) {
      EXPECT_EQ(*r, (Map{{"pass", "secret"}}));
    }
  }
}

TEST(ParseStringMap, AnObjectOfStringsOrNothing) {
  const std::pair<const char*, std::optional<Map>> cases[] = {
      {R"({"pass":""})", Map{{"pass", ""}}},
      {R"({})", Map{}},
      {R"({"pass":"a","other":"b"})", Map{{"pass", "a"}, {"other", "b"}}},
      {R"({"pass":"a","pass":"b"})", Map{{"pass", "b"}}},
      {R"({"pass":"x\u00e9\n"})", Map{{"pass", "x\xc3\xa9\n"}}},
      {R"({"pass":"a","n":1})", std::nullopt},
      {R"({"pass":"a","b":true})", std::nullopt},
      {R"({"pass":null})", std::nullopt},
      {R"({"pass":{"x":"y"}})", std::nullopt},
      {R"({"pass":["a"]})", std::nullopt},
      {R"(["pass"])", std::nullopt},
      {R"("pass")", std::nullopt},
      {"", std::nullopt},
      {R"({"pass":"a")", std::nullopt},
      {"{\"pass\":\"\xff\"}", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    auto r = parse("application/json", body);
    ASSERT_EQ(r.has_value(), want.has_value()) << (r ? "" : r.error().text);
    if (want) {
      EXPECT_EQ(*r, *want);
    }
  }
}

TEST(ParseStringMap, DeclaredContentCodingsAreRemovedFirst) {
  const std::string json = R"({"pass":"secret"})";
  struct Case {
    std::string body;
    std::string encoding;
    bool ok;
  };
  // "gzip, br" lists codings in the order applied, so the body is brotli(gzip(json)) and is undone
  // last first; an unknown coding, a wrong coding, a truncated stream or trailing junk all fail.
  const Case cases[] = {
      {gzip(json), "gzip", true},
      {zlib(json), "deflate", true},
      {brotli(json), "br", true},
      {gzip(json), "GZip", true},
      {brotli(gzip(json)), "gzip, br", true},
      {json, "identity", true},
      {json, "gzip", false},
      {gzip(json).substr(0, 10), "gzip", false},
      {gzip(json) + "junk", "gzip", false},
      {zlib(json), "compress", false},
      {gzip(json), "br", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.encoding);
    auto r = parse("application/json", tc.body, tc.encoding);
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? "" : r.error().text);
    if (tc.ok) {
      EXPECT_EQ(*r, (Map{{"pass", "secret"}}));
    }
  }
  // A small body that inflates past the limit is refused.
  std::string big = R"({"pass":")" + std::string(100000, 'a') + R"("})";
  EXPECT_TRUE(parse("application/json", gzip(big), "gzip", 200000));
  EXPECT_FALSE(parse("application/json", gzip(big), "gzip", 50000));
  EXPECT_FALSE(parse("application/json", brotli(big), "br", 50000));
}

TEST(ParseStringMap, DeeplyNestedBodiesFailWithoutHarm) {
  // 2 MiB of nesting inside an object, then 4 MiB of open braces: both must come back as plain
  // parse failures.
  std::string deep(2 * 1024 * 1024, '[');
  deep += std::string(2 * 1024 * 1024, ']');
  EXPECT_FALSE(parse("application/json", R"({"pass":)" + deep + "}"));
  EXPECT_FALSE(parse("application/json", std::string(4 * 1024 * 1024, '{')));
}

}  // namespace
}  // namespace movralin::http

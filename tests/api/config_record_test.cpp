#include <gtest/gtest.h>

#include "api/config.h"

namespace movralin::api {
namespace {

constexpr const char* kZeroLine =
    R"({"group_u":"","attach_domain":"","dont_touch_domains":"","dont_touch_ips":"","local_net_ips":"","mac":"","dnsservers":"","dnsserverv4":"","dnsserverv6":"","cache_ttl":0,"drop_aaaa":0,"permit_aaaa":0,"group_s":"","group_k":"","group_a":"","u_p":"","d_p":"","is_disabled":0,"is_user_disabled":0,"is_user_disabled_smartcache":0,"blockpage_ips":null,"start_capture":0,"is_movralin_working":false,"is_local_network":false,"is_smartcache_enabled":0,"start_smartcache":0,"override_api_url":"","override_dns_ping":"","is_notif_enabled":0,"is_enable_local_detect":0,"local_detect_domain":"","local_detect_ip":"","hostname":"","IP":"","is_enable_ssl_blockpage":false,"ssl_blockpage_ips":null,"use_rc_package":false,"user":""})";

TEST(ConfigRecord, ZeroValueLine) {
  EXPECT_EQ(serializeConfig(Config{}), kZeroLine);
  EXPECT_EQ(Config::table().fields.size(), 38u);
}

TEST(ConfigRecord, RoundTripKeepsEveryField) {
  Config c;
  c.GroupU = "u";
  c.MAC = "aa:bb:cc:dd:ee:ff";
  c.CacheTTL = -5;
  c.DropAaaa = 1;
  c.IsUserDisabled = INT64_MAX;
  c.BlockpageIPS = std::vector<std::string>{"1.2.3.4", "5.6.7.8"};
  c.SSLBlockPageIPs = std::vector<std::string>{};
  c.EnableSslBlockPage = true;
  c.IP = "10.0.0.1";
  c.User = "alice";
  std::string text = serializeConfig(c);
  auto back = parseConfig(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(serializeConfig(*back), text);
  EXPECT_NE(text.find(R"("cache_ttl":-5,)"), std::string::npos);
  EXPECT_NE(text.find(R"("blockpage_ips":["1.2.3.4","5.6.7.8"])"), std::string::npos);
  EXPECT_NE(text.find(R"("ssl_blockpage_ips":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("is_user_disabled":9223372036854775807,)"), std::string::npos);
}

TEST(ConfigRecord, TextEscapes) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xc3\xa9", "\"ok\xc3\xa9\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.DontTouchDomains = c.value;
    std::string text = serializeConfig(cfg);
    EXPECT_NE(text.find("\"dont_touch_domains\":" + c.written + ","), std::string::npos) << text;
  }
}

TEST(ConfigRecord, ReadingRules) {
  // Keys in other letter case, unknown keys, null, duplicates, escapes.
  auto c = parseConfig(R"( {"GROUP_U":"g","ip":"1.1.1.1","mac":null,"extra":{"x":[1,2]},
      "cache_ttl":7,"cache_ttl":-8,"hostname":"\u00e9\ud83d\ude00","blockpage_ips":[],"IS_ENABLE_SSL_BLOCKPAGE":true} )");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->GroupU, "g");
  EXPECT_EQ(c->IP, "1.1.1.1");
  EXPECT_EQ(c->MAC, "");
  EXPECT_EQ(c->CacheTTL, -8);
  EXPECT_EQ(c->Hostname, "\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_TRUE(c->BlockpageIPS.has_value());
  EXPECT_TRUE(c->BlockpageIPS->empty());
  EXPECT_FALSE(c->SSLBlockPageIPs.has_value());
  EXPECT_TRUE(c->EnableSslBlockPage);

  // An exact key wins over a case-folded one only by coming later.
  auto order = parseConfig(R"({"IP":"exact","ip":"folded"})");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->IP, "folded");

  auto top = parseConfig("null");
  ASSERT_TRUE(top);
  EXPECT_EQ(serializeConfig(*top), kZeroLine);

  auto big = parseConfig(R"({"cache_ttl":9223372036854775807,"drop_aaaa":-9223372036854775808})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->CacheTTL, INT64_MAX);
  EXPECT_EQ(big->DropAaaa, INT64_MIN);
}

// A surrogate escape that is not half of a pair is valid JSON and reads as
// U+FFFD, as invalid UTF-8 does; a proper pair stays one character.
TEST(ConfigRecord, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("\udc00")", fffd},
      {R"("\ud800\ud800\ude00")", fffd + "\xf0\x90\x88\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\ud800\n")", fffd + "\n"},
  };
  for (const auto& [json, want] : cases) {
    auto c = parseConfig(R"({"hostname":)" + json + "}");
    ASSERT_TRUE(c) << json << ": " << c.error().text;
    EXPECT_EQ(c->Hostname, want) << json;
  }
}

TEST(ConfigRecord, RejectedContent) {
  const char* bad[] = {
      "\xEF\xBB\xBF{}",  // a byte-order mark is not white space
      "",
      "   ",
      "{",
      "{} {}",
      "{}x",
      "[]",
      "\"text\"",
      "5",
      R"({"cache_ttl":1.0})",
      R"({"cache_ttl":1e2})",
      R"({"cache_ttl":"5"})",
      R"({"cache_ttl":true})",
      R"({"cache_ttl":9223372036854775808})",
      R"({"cache_ttl":-9223372036854775809})",
      R"({"mac":5})",
      R"({"mac":false})",
      R"({"mac":["a"]})",
      R"({"is_movralin_working":1})",
      R"({"blockpage_ips":"1.2.3.4"})",
      R"({"blockpage_ips":[1]})",
      R"({"blockpage_ips":[null]})",
      R"({"blockpage_ips":{}})",
  };
  for (const char* text : bad) {
    auto c = parseConfig(text);
    EXPECT_FALSE(c) << text;
    if (!c) {
      EXPECT_FALSE(c.error().text.empty()) << text;
    }
  }
}

TEST(ConfigRecord, ErrorsNameTheProblem) {
  auto kind = parseConfig(R"({"cache_ttl":1.0})");
  ASSERT_FALSE(kind);
  EXPECT_NE(kind.error().text.find("cache_ttl"), std::string::npos) << kind.error().text;
  auto bom = parseConfig("\xEF\xBB\xBF{}");
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().text, "json: invalid byte-order mark before the value");
  auto syntax = parseConfig("{\"a\":");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().text.find("parse error"), std::string::npos) << syntax.error().text;
}

// Nesting is bounded: a megabyte of brackets is refused with a clear error
// (and the reader neither recurses through nor frees the tree recursively).
TEST(ConfigRecord, NestingDepthIsBounded) {
  auto nested = [](std::size_t depth) {
    return R"({"unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parseConfig(nested(kMaxJsonDepth - 1)));
  for (std::size_t depth : {kMaxJsonDepth, std::size_t{1} << 20}) {
    auto r = parseConfig(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().text, "json: nesting deeper than 512 levels");
  }
  // Unclosed brackets fail the same way before the syntax error.
  auto open = parseConfig(std::string(1 << 20, '['));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "json: nesting deeper than 512 levels");
}

}  // namespace
}  // namespace movralin::api

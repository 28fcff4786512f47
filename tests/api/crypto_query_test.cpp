#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api/crypto.h"
#include "api/payloads.h"
#include "api/query.h"
#include "kit/fake_portal.h"

namespace movralin::api {
namespace {

using testkit::FakePortal;

const std::string kKey = "00112233aabbccdd";
const std::string kIV = "0f1e2d3c4b5a6978";

TEST(PKCS5Padding, AddsOneToAWholeBlockOfItsLength) {
  struct Case {
    size_t len, block, padded;
  } cases[] = {{13, 8, 16}, {16, 8, 24}, {0, 8, 8}, {15, 16, 16}, {1, 1, 2}};
  for (const auto& c : cases) {
    std::string in(c.len, 'x');
    std::string out = PKCS5Padding(in, c.block);
    ASSERT_EQ(out.size(), c.padded) << c.len << "@" << c.block;
    EXPECT_EQ(out.substr(0, c.len), in);
    size_t n = c.padded - c.len;
    EXPECT_EQ(out.substr(c.len), std::string(n, static_cast<char>(n))) << c.len << "@" << c.block;
  }
}

std::string unbase64(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Decrypt, OneBlockOfCiphertextDecryptsAZeroedAndPaddedBuffer) {
  // 15 bytes encrypt to one block: a 24-character text ending in "==".
  std::string plain = "{\"a\":\"bcdefg\"}\n";
  ASSERT_EQ(plain.size(), 15u);
  std::string text = FakePortal::encryptRaw(plain, kKey, kIV);
  ASSERT_EQ(text.size(), 24u);
  ASSERT_EQ(text.substr(22), "==");
  EXPECT_EQ(decrypt(text, kKey, kIV), "{\"a\":\"bcdefg\"}");

  // Without a line feed all 32 bytes come back. The second block is the
  // decryption of 8 zero bytes and 8 bytes of value 8, chained to the first
  // ciphertext block: encrypting it again with that block as IV gives them back.
  std::string noLf = "{\"a\":\"bcdefgh\"}";
  std::string text2 = FakePortal::encryptRaw(noLf, kKey, kIV);
  std::string all = decrypt(text2, kKey, kIV);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.substr(0, 15), noLf);
  std::string c1 = unbase64(text2).substr(0, 16);
  std::string again = unbase64(FakePortal::encryptRaw(all.substr(16), kKey, c1)).substr(0, 16);
  EXPECT_EQ(again, std::string(8, '\0') + std::string(8, '\x08'));
}

TEST(Decrypt, TwoBlocksGiveThePlaintextBeforeTheLineFeed) {
  std::string json = R"({"boxSerial":"S","value":"V"})";
  std::string plain = json + "\n";  // 30 bytes: two blocks, a 44-character text
  std::string text = FakePortal::encryptRaw(plain, kKey, kIV);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(decrypt(text, kKey, kIV), json);
  // Line breaks in the text are skipped (they only lengthen the buffer)...
  EXPECT_EQ(decrypt(text.substr(0, 20) + "\r\n" + text.substr(20), kKey, kIV), json);
  // ...but a blank is not: decoding stops before its group.
  EXPECT_NE(decrypt(text.substr(0, 20) + " " + text.substr(20), kKey, kIV), json);
  // Whatever follows the line feed is dropped.
  std::string tail = json + "\n" + std::string(20, 'n');  // 50 bytes: four blocks
  EXPECT_EQ(decrypt(FakePortal::encryptRaw(tail, kKey, kIV), kKey, kIV), json);
}

TEST(Decrypt, LengthsThatDoNotSplitIntoBlocksGiveNothing) {
  struct Case {
    size_t len;
    bool ok;
  } cases[] = {{0, false}, {7, false}, {8, true}, {15, true}, {16, false}, {24, true}, {44, true}, {64, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(decryptableLength(c.len), c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(decrypt(std::string(c.len, 'A'), kKey, kIV), "") << c.len;
    }
  }
  // A 48-byte ciphertext is such a text.
  std::string text = FakePortal::encryptRaw(std::string(40, 'x'), kKey, kIV);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(decrypt(text, kKey, kIV), "");
}

TEST(Decrypt, TheFakePortalsRepliesAlwaysDecrypt) {
  FakePortal portal(kKey, kIV);
  for (size_t n = 10; n < 120; ++n) {
    std::string json = "{\"v\":\"" + std::string(n, 'q') + "\"}";
    std::string text = portal.encryptBoxReply(json);
    ASSERT_TRUE(decryptableLength(text.size())) << n;
    EXPECT_EQ(decrypt(text, kKey, kIV), json) << n;
  }
}

TEST(Query, EncodesSortedFormEscapedPairs) {
  struct Case {
    QueryMap query;
    std::string want;
  } cases[] = {
      {{{"mac", "aa:bb:cc:dd:ee:ff"}, {"boxSerial", "S 1"}}, "boxSerial=S+1&mac=aa%3Abb%3Acc%3Add%3Aee%3Aff"},
      {{{"agentSerial", ""}}, "agentSerial="},
      {{}, ""},
      {{{"k", "-_.~aZ09"}}, "k=-_.~aZ09"},
      {{{"k", "a+b/c*d%e&f=g?\xc3\xa9"}}, "k=a%2Bb%2Fc%2Ad%25e%26f%3Dg%3F%C3%A9"},
      // Byte order: upper case before "_" before lower case before bytes >= 0x80.
      {{{"\xc3\xa9", "1"}, {"a", "2"}, {"_", "3"}, {"B", "4"}}, "B=4&_=3&a=2&%C3%A9=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.query), c.want);
}

TEST(Query, Obj2dictKeysEveryTextFieldByItsJsonKey) {
  AgentSerialRequest r;
  r.BoxSerial = "S";
  r.MAC = "m";
  auto q = obj2dict(r);
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(*q, (QueryMap{{"boxSerial", "S"}, {"boxKey", ""}, {"mac", "m"}}));

  // Only records made of texts can become a query.
  auto bad = obj2dict(AgentInfoReqeust{});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("isUserDisabled"), std::string::npos);
}

}  // namespace
}  // namespace movralin::api

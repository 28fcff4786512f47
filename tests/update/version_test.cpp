#include "update/version.h"

#include <gtest/gtest.h>

namespace movralin::update {
namespace {

TEST(CmpVer, ComparesPartsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.2.10", "2.2.3", 1},
      {"2.3", "2.2.9", 1},
      {"1.9.9", "2.2.3", -1},
      {"2.2.3", "2.2.3.0", 0},
      {"2.2.3-rc1", "2.2.3", 1},
      {"", "2.2.3", -1},
      {"", "", 0},
      {"2.02", "2.2", 0},                               // leading zeros
      {"2.100000000000000000000001", "2.99999999", 1},  // beyond 64 bits
      {"2..3", "2.0.3", 0},                             // an empty part is 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmpVer(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(cmpVer(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(PlainVersion, OnlyVersionCharactersAndNoClimbing) {
  for (const char* v : {"2.2.4", "2.2.4-rc1", "10_1+b", "a"}) EXPECT_TRUE(isPlainVersion(v)) << v;
  for (const char* v : {"", "9 9", "../9", "9/../x", "<html>", "2..3", "\xc3\xa9"})
    EXPECT_FALSE(isPlainVersion(v)) << v;
  EXPECT_TRUE(isPlainVersion(std::string(64, '1')));
  EXPECT_FALSE(isPlainVersion(std::string(65, '1')));
}

}  // namespace
}  // namespace movralin::update

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/text.h"
#include "core/utf8.h"

namespace movralin {
namespace {

TEST(Format, VerbsAndArguments) {
  EXPECT_EQ(format("a=%s b=%d", "x", 42), "a=x b=42");
  EXPECT_EQ(format("%d%%", std::int64_t{-7}), "-7%");
  EXPECT_EQ(format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(format("%s", std::string("nul\0byte", 8)), std::string("nul\0byte", 8));
}

TEST(Strings, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
  EXPECT_EQ(trimSpace("\u00a0\u3000x\u2009"), "x");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace(" \t "), "");
}

TEST(Strings, SplitAllKeepsEmptyParts) {
  EXPECT_EQ(splitAll("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(splitAll("", ","), (std::vector<std::string>{""}));
}

TEST(Utf8, DecodeRejectsInvalidForms) {
  struct Case {
    std::string in;
    bool valid;
    size_t size;
  } cases[] = {
      {"a", true, 1},
      {"\xc3\xa9", true, 2},
      {"\xe2\x82\xac", true, 3},
      {"\xf0\x9f\x98\x80", true, 4},
      {"\xc0\x80", false, 1},
      {"\xed\xa0\x80", false, 1},  // overlong, surrogate
      {"\xf4\x90\x80\x80", false, 1},
      {"\xe2\x82", false, 1},
      {"\x80", false, 1},
  };
  for (const auto& c : cases) {
    auto r = utf8::decode(c.in, 0);
    EXPECT_EQ(r.valid, c.valid) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

TEST(Utf8, IsPrintFollowsGeneralCategories) {
  EXPECT_TRUE(utf8::isPrint(' '));
  EXPECT_FALSE(utf8::isPrint(0x7F));
  EXPECT_TRUE(utf8::isPrint(0xE9));     // é
  EXPECT_FALSE(utf8::isPrint(0xA0));    // no-break space
  EXPECT_FALSE(utf8::isPrint(0x200B));  // zero-width space (format)
  EXPECT_TRUE(utf8::isPrint(0x1F600));  // emoji
  EXPECT_FALSE(utf8::isPrint(0xE000));  // private use
}

}  // namespace
}  // namespace movralin

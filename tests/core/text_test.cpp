// The small text helpers that every module shares.
#include "core/text.h"

#include <gtest/gtest.h>

namespace movralin {
namespace {

TEST(Text, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},         {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
               {"/a/b/..", "/a"}, {"./", "."}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Text, SplitPath) {
  struct Case {
    const char* in;
    const char* dir;
    const char* name;
  } cases[] = {{"/etc/resolv.conf", "/etc", "resolv.conf"}, {"/x", "/", "x"}, {"x", ".", "x"}, {"a/b/", "a/b", ""}};
  for (const auto& c : cases) {
    PathParts p = splitPath(c.in);
    EXPECT_EQ(p.dir, c.dir) << c.in;
    EXPECT_EQ(p.name, c.name) << c.in;
  }
}

TEST(Text, AsciiCaseAndHex) {
  EXPECT_TRUE(equalFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalFoldAscii("abc", "abd"));
  EXPECT_FALSE(equalFoldAscii("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_EQ(toLowerAscii("MiXeD-09"), "mixed-09");
  EXPECT_EQ(toHex(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  std::string upper;
  appendHex(upper, "\x3a\xc0", true);
  EXPECT_EQ(upper, "3AC0");
  for (char c : std::string("09afAF")) EXPECT_GE(hexDigitValue(c), 0) << c;
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_EQ(hexDigitValue('F'), 15);
}

TEST(Text, Trimming) {
  EXPECT_EQ(trimSpace("\xc2\xa0 a b\t\n"), "a b");  // Unicode white space included
  EXPECT_EQ(trimBlanks(" \ta b\t "), "a b");
  EXPECT_EQ(trimBlanks("\na\n"), "\na\n");  // blanks and tabs only
}

}  // namespace
}  // namespace movralin

#include <gtest/gtest.h>

#include "kit/log_capture.h"
#include "ul/ul.h"

namespace movralin::ul {
namespace {

TEST(SystemLog, EachOperationSendsItsLevelByte) {
  testkit::clearSystemLogRecords();
  Logger l = New_object("sub", "cat");
  l.Log("a");
  l.Infof("b%d", 1);
  l.Debug("c");
  l.Errorf("%s", "d");
  l.Fault("e");
  auto recs = testkit::systemLogRecords();
  ASSERT_EQ(recs.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(recs[i].level, i);
    EXPECT_EQ(recs[i].subsystem, "sub");
    EXPECT_EQ(recs[i].category, "cat");
  }
  EXPECT_EQ(recs[1].message, "b1");
}

TEST(SystemLog, EmptyNamesUseTheDefaultObject) {
  Logger both = New_object("", "");
  Logger one = New_object("", "cat");
  EXPECT_EQ(both.log, native::defaultLog());
  EXPECT_NE(one.log, native::defaultLog());
  EXPECT_STREQ(categoryOf(one.log), "cat");
  one.Release();
}

}  // namespace
}  // namespace movralin::ul

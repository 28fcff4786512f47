// Test entry point: records sent to the system log are kept in memory
// instead of reaching the machine's journal.
#include <gtest/gtest.h>

#include "kit/log_capture.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  movralin::testkit::captureSystemLog();
  return RUN_ALL_TESTS();
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "kit/log_capture.h"
#include "log/line.h"
#include "log/log.h"

namespace movralin::log {
namespace {

TEST(LogLine, QuotingAndEscapes) {
  struct Case {
    std::string msg;
    std::string written;
  } cases[] = {
      {"Starting..", "Starting.."},
      {"Starting the daemon (v2.2.3)..", "\"Starting the daemon (v2.2.3)..\""},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
      {"bell\a\v\f\r\b", "\"bell\\a\\v\\f\\r\\b\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "del\x7f"},                         // DEL alone does not force quotes...
      {"del\x7f x", "\"del\\x7f x\""},                // ...but is escaped inside them
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // printable non-ASCII stays bare
      {"bad\xff", "\"bad\\xff\""},                    // invalid UTF-8
      {"repl\xef\xbf\xbd", "\"repl\xef\xbf\xbd\""},   // U+FFFD itself forces quotes, written as is
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},            // non-ASCII white space
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},            // not printable below U+10000
      {"tag\xf3\xa0\x80\x81", "\"tag\\U000e0001\""},  // not printable above
  };
  for (const auto& c : cases) {
    std::string line = formatLine(std::chrono::system_clock::time_point{}, "INFO", c.msg);
    std::string expectedTail = " level=INFO msg=" + c.written + "\n";
    ASSERT_GE(line.size(), expectedTail.size());
    EXPECT_EQ(line.substr(line.size() - expectedTail.size()), expectedTail) << c.msg;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.msg;
  }
}

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = getenv("TZ");
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(LogLine, TimeHasTruncatedMillisecondsAndOffset) {
  using namespace std::chrono;
  // 2024-03-05T13:07:09.1239 UTC
  auto t = system_clock::time_point{seconds{1709644029} + microseconds{123900}};
  {
    TimeZone tz("UTC0");
    EXPECT_EQ(formatTime(t), "2024-03-05T13:07:09.123Z");
  }
  {
    TimeZone tz("CET-1");
    EXPECT_EQ(formatTime(t), "2024-03-05T14:07:09.123+01:00");
  }
  {
    TimeZone tz("XST+3:30");
    EXPECT_EQ(formatTime(t), "2024-03-05T09:37:09.123-03:30");
  }
}

TEST(Logger, WritesBothSinksAtOrAboveItsLevel) {
  struct Case {
    int level;
    size_t lines;
  } cases[] = {{kDebug, 3}, {kInfo, 2}, {kError, 1}, {9, 0}};
  for (const auto& c : cases) {
    testkit::clearSystemLogRecords();
    auto [logger, sink] = testkit::captureLogger(c.level);
    logger->Debugf("debug %d", 1);
    logger->Info("info");
    logger->Errorf("failed: %s", "boom");
    EXPECT_EQ(sink->lines().size(), c.lines) << c.level;
    EXPECT_EQ(testkit::systemLogRecords().size(), c.lines) << c.level;
  }
  testkit::clearSystemLogRecords();
  auto [logger, sink] = testkit::captureLogger();
  logger->Debug("d");
  logger->Infof("i %s", "x");
  logger->Error("e");
  auto recs = testkit::systemLogRecords();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level, 2);
  EXPECT_EQ(recs[1].level, 1);
  EXPECT_EQ(recs[2].level, 3);
  EXPECT_EQ(recs[1].message, "i x");
  EXPECT_EQ(recs[1].subsystem, "com.movralin.agent.macos.daemon");
  EXPECT_EQ(recs[1].category, "main");
  std::regex shape(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=(DEBUG|INFO|ERROR) msg=.*\n)");
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, shape)) << l;
  EXPECT_NE(lines[0].find("level=DEBUG msg=d"), std::string::npos);
  EXPECT_NE(lines[1].find("level=INFO msg=\"i x\""), std::string::npos);
  EXPECT_NE(lines[2].find("level=ERROR msg=e"), std::string::npos);
}

TEST(Logger, NulAndLineFeedReachTheSinksDifferently) {
  testkit::clearSystemLogRecords();
  auto [logger, sink] = testkit::captureLogger();
  logger->Info(std::string("before\0after", 12));
  logger->Info("two\nlines");
  auto recs = testkit::systemLogRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "before");  // the system log stops at the NUL
  EXPECT_EQ(recs[1].message, "two\nlines");
  EXPECT_TRUE(sink->has(std::string("before\0after", 12)));
  EXPECT_NE(sink->lines()[0].find("msg=\"before\\x00after\""), std::string::npos);
  EXPECT_NE(sink->lines()[1].find("msg=\"two\\nlines\"\n"), std::string::npos);
}

class CountingSink : public LineSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(line);
  }
  std::vector<std::string> writes_;
  std::mutex mu_;
};

TEST(LoggerConcurrency, EachRecordIsOneWholeWrite) {
  auto sink = std::make_shared<CountingSink>();
  auto logger = NewLogger(kDebug, sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger->Infof("thread %d message %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink->writes_.size(), 800u);
  for (const auto& w : sink->writes_) {
    EXPECT_EQ(w.back(), '\n');
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace movralin::log

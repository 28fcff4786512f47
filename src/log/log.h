// The dual logger: every record goes to the system log (ul) first and then,
// as one key=value line, to standard output.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/format.h"
#include "ul/ul.h"

namespace movralin::log {

// Levels and thresholds.
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kError = 8;

// Where text lines go. Each call receives one whole line.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
  // The longest line that concurrent writes keep whole without a lock of
  // the logger's; the logger serialises longer ones.
  virtual std::size_t atomicLineLimit() const { return 0; }
};

// Writes each line with a single write(2) to a file descriptor; failures are
// ignored. One write of up to platform::atomicWriteLimit() bytes stays whole beside others (a
// regular file, a pipe, a socket), so such lines take no lock.
class FdSink : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view line) override;
  std::size_t atomicLineLimit() const override;

 private:
  int fd_;
};

// The standard-output sink: a structured text logger with its own threshold
// and its own lock (unless the sink's lines are atomic), so lines never
// interleave.
class TextLogger {
 public:
  TextLogger(int threshold, std::shared_ptr<LineSink> sink) : threshold_(threshold), sink_(std::move(sink)) {}
  void write(int level, std::string_view msg);

 private:
  int threshold_;
  std::shared_ptr<LineSink> sink_;
  std::mutex mu_;
};

class Logger {
 public:
  std::unique_ptr<ul::Logger> ul;
  std::unique_ptr<TextLogger> l;
  int level;

  void Debug(std::string_view msg) { emit(kDebug, msg, &ul::Logger::Debug); }
  void Info(std::string_view msg) { emit(kInfo, msg, &ul::Logger::Info); }
  void Error(std::string_view msg) { emit(kError, msg, &ul::Logger::Error); }

  template <class... A>
  void Debugf(std::string_view fmt, const A&... a) {
    if (level <= kDebug) Debug(format(fmt, a...));
  }
  template <class... A>
  void Infof(std::string_view fmt, const A&... a) {
    if (level <= kInfo) Info(format(fmt, a...));
  }
  template <class... A>
  void Errorf(std::string_view fmt, const A&... a) {
    if (level <= kError) Error(format(fmt, a...));
  }

 private:
  void emit(int recordLevel, std::string_view msg, void (ul::Logger::*sink)(std::string_view));
};

// A logger of the given level writing lines to standard output.
std::unique_ptr<Logger> NewLogger(int level);
// The same with another line sink (tests).
std::unique_ptr<Logger> NewLogger(int level, std::shared_ptr<LineSink> sink);

}  // namespace movralin::log

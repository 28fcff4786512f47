// Log capture for tests: a line sink that keeps the text lines, and the
// records that reached the system-log shim.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace movralin::testkit {

class MemorySink : public log::LineSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  // The msg values of the lines, unquoted only when written bare.
  std::vector<std::string> messages() const;
  // Whether some line's msg equals `msg` (quoted or bare form).
  bool has(std::string_view msg) const;
  size_t count(std::string_view msg) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger of level -4 writing to a new MemorySink, returned beside it.
struct CapturedLogger {
  std::unique_ptr<log::Logger> logger;
  std::shared_ptr<MemorySink> sink;
};
CapturedLogger captureLogger(int level = log::kDebug);

struct SystemLogRecord {
  uint8_t level;
  std::string subsystem;
  std::string category;
  std::string message;
};

// Replaces the system-log shim with an in-memory recorder (process-wide).
void captureSystemLog();
std::vector<SystemLogRecord> systemLogRecords();
void clearSystemLogRecords();

}  // namespace movralin::testkit

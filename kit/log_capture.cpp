/*
 * Test capture for two log paths. MemorySink keeps every line a logger writes, and captureLogger
 * pairs a new logger with such a sink. captureSystemLog swaps the system log shim for one that
 * appends records to a global list guarded by its own mutex. Message checks take the text after "
 * msg=" in each line.
 */
#include "kit/log_capture.h"

#include "log/line.h"

namespace movralin::testkit {
namespace {

std::mutex gRecMu;
std::vector<SystemLogRecord> gRecords;

void recordShim(uint8_t level, ul::os_log_t log, const char* message) {
  std::lock_guard lock(gRecMu);
  gRecords.push_back({level, ul::subsystemOf(log), ul::categoryOf(log), message});
}

// Takes everything after the first " msg=", e.g. "level=info msg=hello\n" gives "hello"; a line
// without it gives an empty string.
std::string msgOf(const std::string& line) {
  auto pos = line.find(" msg=");
  if (pos == std::string::npos) return {};
  std::string m = line.substr(pos + 5);
  if (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

}  // namespace

void MemorySink::write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> MemorySink::messages() const {
  std::vector<std::string> out;
  for (const auto& l : lines()) out.push_back(msgOf(l));
  return out;
}

size_t MemorySink::count(std::string_view msg) const {
  // The wanted message is put into the form log::quote gives it whenever log::needsQuoting says
  // so, so it compares equal to the text as it appears in a line.
  std::string quoted = log::needsQuoting(msg) ? log::quote(msg) : std::string(msg);
  size_t n = 0;
  for (const auto& m : messages()) {
    if (m == quoted) ++n;
  }
  return n;
}

bool MemorySink::has(std::string_view msg) const { return count(msg) > 0; }

void MemorySink::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

CapturedLogger captureLogger(int level) {
  auto sink = std::make_shared<MemorySink>();
  // The caller holds the sink through a shared_ptr, so it can read the lines the logger writes.
  return {log::NewLogger(level, sink), sink};
}

// From here on, system log calls append to gRecords until they are cleared with
// clearSystemLogRecords.
void captureSystemLog() { ul::replaceShimForTesting(recordShim); }

std::vector<SystemLogRecord> systemLogRecords() {
  std::lock_guard lock(gRecMu);
  return gRecords;
}

void clearSystemLogRecords() {
  std::lock_guard lock(gRecMu);
  gRecords.clear();
}

}  // namespace movralin::testkit

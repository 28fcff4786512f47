// Linux backend of the system-log shim: records go to syslog(3), so journald
// shows them with the subsystem as identifier and the category in the text.
#include <syslog.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ul/native.h"

namespace movralin::ul {

struct LogObject {
  std::string subsystem;
  std::string category;
};

namespace {

LogObject gDefault;
std::atomic<ShimFn> gShim{nullptr};

std::mutex gOpenMu;
const LogObject* gOpenFor = nullptr;  // whose identifier openlog() holds

int priorityOf(uint8_t level) {
  switch (level) {
    case 0: return LOG_NOTICE;
    case 1: return LOG_INFO;
    case 2: return LOG_DEBUG;
    case 3: return LOG_ERR;
    default: return LOG_CRIT;
  }
}

void syslogShim(uint8_t level, os_log_t log, const char* message) {
  if (level > 4 || log == nullptr) return;
  int prio = priorityOf(level);
  std::lock_guard lock(gOpenMu);
  if ((setlogmask(0) & LOG_MASK(prio)) == 0) return;  // type switched off
  if (gOpenFor != log) {
    // The identifier string must outlive openlog; log objects are never freed
    // while in use by the daemon.
    openlog(log->subsystem.empty() ? nullptr : log->subsystem.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    gOpenFor = log;
  }
  if (log->category.empty()) {
    syslog(prio, "%s", message);
  } else {
    syslog(prio, "[%s] %s", log->category.c_str(), message);
  }
}

}  // namespace

namespace native {
// Log objects are interned: one per subsystem and category for the life of
// the process, as the system keeps its own log objects.
os_log_t createLog(const char* subsystem, const char* category) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<LogObject>> objects;
  std::lock_guard lock(mu);
  auto& slot = objects[{subsystem, category}];
  if (!slot) slot = std::make_unique<LogObject>(LogObject{subsystem, category});
  return slot.get();
}
os_log_t defaultLog() { return &gDefault; }
}  // namespace native

void ul_log(uint8_t level, os_log_t log, const char* message) {
  ShimFn fn = gShim.load();
  (fn != nullptr ? fn : syslogShim)(level, log, message);
}

void release(os_log_t log) {
  // The object itself stays (it is shared); the connection to the system log
  // is given back.
  std::lock_guard lock(gOpenMu);
  if (log != nullptr && gOpenFor == log) {
    closelog();
    gOpenFor = nullptr;
  }
}

ShimFn replaceShimForTesting(ShimFn fn) { return gShim.exchange(fn); }

const char* subsystemOf(os_log_t log) { return log->subsystem.c_str(); }
const char* categoryOf(os_log_t log) { return log->category.c_str(); }

}  // namespace movralin::ul

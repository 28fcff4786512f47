// The native shim under the system-log wrapper. One backend per OS sits
// beside this header (native_linux.cpp: syslog; a macOS backend would call
// os_log_create / os_log_with_type with "%{public}s").
#pragma once

#include <cstdint>

namespace movralin::ul {

// Opaque system-log object.
struct LogObject;
using os_log_t = LogObject*;

namespace native {
// os_log_create: the log object for the subsystem and category (the same
// object for the same pair).
os_log_t createLog(const char* subsystem, const char* category);
// OS_LOG_DEFAULT: the system's default log object.
os_log_t defaultLog();
}  // namespace native

// Level bytes: 0 default, 1 info, 2 debug, 3 error, 4 fault. Bytes above 4
// are ignored; types the system has switched off produce nothing.
void ul_log(uint8_t level, os_log_t log, const char* message);

// Gives the log object back to the system (os_release).
void release(os_log_t log);

// Tests replace the shim to see the records it receives; returns the
// previous one. Passing nullptr restores the system backend.
using ShimFn = void (*)(uint8_t level, os_log_t log, const char* message);
ShimFn replaceShimForTesting(ShimFn fn);

// Subsystem and category of a log object (empty for the default object).
const char* subsystemOf(os_log_t log);
const char* categoryOf(os_log_t log);

}  // namespace movralin::ul

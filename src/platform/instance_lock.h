// One running instance per support directory: an exclusive lock on a file,
// held until the lock object goes away or the process ends. The descriptor
// is not inherited by children, so no program that the daemon starts (the
// forwarder among them) keeps the lock after the daemon has gone.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace movralin::platform {

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates `path` (mode 0600) when missing and locks it. No lock (a null
  // pointer) when the file's directory does not exist: there is nothing to
  // guard then. Errors: "another instance is running" when another process
  // holds the lock; "open <path>: <reason>" or "lock <path>: <reason>".
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::string& path);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace movralin::platform

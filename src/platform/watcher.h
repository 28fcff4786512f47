// File-change watcher.
#pragma once

namespace movralin::platform {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
};

}  // namespace movralin::platform

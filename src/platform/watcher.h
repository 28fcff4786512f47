// File-change watcher: reports what happens to the files at the watched
// paths. One backend per OS (watcher_inotify.cpp on Linux).
//
// A watch follows the path, not one file: when a file is moved or renamed
// onto the path (the usual write-to-a-temporary-file-and-rename way of
// replacing a configuration file), that is a Create of the path and the
// watch goes on with the new file. Kinds:
//   Create  a file appears at the path (created, or moved/renamed onto it)
//   Write   the file's content changes (write, truncate)
//   Remove  the file at the path is deleted (or, where the path is a symbolic
//           link, the file it points to is deleted or replaced)
//   Rename  the file at the path is moved away
//   Chmod   an attribute changes (mode, owner, times: chmod, touch)
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace movralin::platform {

class FileWatcher {
 public:
  enum class Kind { Create, Write, Remove, Rename, Chmod };
  struct Event {
    Kind kind;
    std::string path;  // as given to add()
  };

  static Result<std::shared_ptr<FileWatcher>> create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching `path`, which must exist ("watch <path>: No such file or
  // directory" otherwise). Fails once closed.
  Result<void> add(const std::string& path);

  // Blocks until the next event or error; std::nullopt once closed (events
  // still queued are dropped then). May be called before add().
  std::optional<Result<Event>> next();

  // Ends the watcher: a next() blocked in another thread returns std::nullopt
  // at once, and so does every later call. Never waits for such a call to
  // return. Idempotent and safe from any thread. The system resources go when
  // no next() is running any more.
  void close();

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

const char* kindName(FileWatcher::Kind k);

}  // namespace movralin::platform

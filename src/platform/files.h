// Files and directories, with the error texts the daemon reports: the step,
// the path and the system's reason ("open /x/Config.json: No such file or
// directory"). Modes are permission bits (0600), applied before the umask
// where a file is created unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace movralin::platform {

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Replaces the file at `path` with `data`: a temporary file in the same
// directory is written, flushed to disk, given `mode` and renamed over the
// path. On failure the previous file is left as it was and the temporary
// file is removed.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, std::uint32_t mode);

// Opens `path` for writing (created with `mode` when missing, truncated when
// present, existing permission bits kept) and writes `data` whole.
Result<void> writeFileInPlace(const std::string& path, std::string_view data, std::uint32_t mode);

// The standard streams.
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Writes all of `data` to an open descriptor (standard output, say) in as
// few writes as it takes; no error is reported.
void writeToDescriptor(int fd, std::string_view data);
// One write of `data` (again only when interrupted before writing anything):
// a line that must never interleave with another writer's. A short or
// failed write is not retried.
void writeOnce(int fd, std::string_view data);
// The longest write that stays whole beside concurrent writes to the same
// file, pipe or socket.
std::size_t atomicWriteLimit();

// The permission bits of `path`; chmod, never following a final link.
Result<std::uint32_t> fileMode(const std::string& path);
Result<void> setFileMode(const std::string& path, std::uint32_t mode);

// Removes `path` with everything beneath it. Only descriptors of opened
// directories are used below the path's parent, so no symbolic link is
// followed, even one that appears while the tree is removed. A missing path
// is no error.
Result<void> removeTree(const std::string& path);

// Makes the directory `path` (one level) with mode 0700 whatever the umask;
// anything already at the path makes it fail ("mkdir <path>: File exists").
Result<void> makePrivateDir(const std::string& path);

// A regular file open for reading by position; closed when the object goes.
class ReadFile {
 public:
  ~ReadFile();
  ReadFile(ReadFile&&) noexcept;
  ReadFile& operator=(ReadFile&&) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // Errors: "open <path>: <reason>", "open <path>: not a regular file".
  static Result<ReadFile> open(const std::string& path);
  std::uint64_t size() const { return size_; }
  // Exactly `len` bytes from `offset` ("read <path>: unexpected end of
  // file" when the file ends first).
  Result<std::string> readAt(std::uint64_t offset, std::size_t len) const;

 private:
  ReadFile(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

// A file open for writing; closed when the object goes (errors from closing
// are ignored).
class WriteFile {
 public:
  ~WriteFile();
  WriteFile(WriteFile&&) noexcept;
  WriteFile& operator=(WriteFile&&) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;

  // Creates `path` for reading and writing, exclusively: any entry at the
  // path (a link included, which is not followed) makes it fail ("open
  // <path>: File exists"). Not inherited by child processes.
  static Result<WriteFile> createExclusive(const std::string& path, std::uint32_t mode);

  // Writes all of `data` ("write <path>: <reason>").
  Result<void> write(std::string_view data);

 private:
  friend class DirHandle;
  WriteFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // as shown in error texts
};

// A directory opened without following a symbolic link; entries are made
// relative to it, so a link planted anywhere below is never followed.
class DirHandle {
 public:
  ~DirHandle();
  DirHandle(DirHandle&&) noexcept;
  DirHandle& operator=(DirHandle&&) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  // Opens the directory `path` ("open <path>: <reason>"); `path` itself may
  // not be a link.
  static Result<DirHandle> open(const std::string& path);

  // The subdirectory `name`, made (mode 0777) when missing. A link there is
  // refused: "mkdir <shown>: refusing to follow a symbolic link".
  Result<DirHandle> subdirectory(const std::string& name) const;

  // Opens the regular file `name` for writing, made with `mode` when missing
  // and truncated otherwise. Refused, and never written through: a link
  // ("open <shown>: refusing to follow a symbolic link"), anything but a
  // regular file ("open <shown>: not a regular file", a pipe included,
  // without waiting on it), a file with other hard links ("open <shown>:
  // file has other links").
  Result<WriteFile> createFile(const std::string& name, std::uint32_t mode) const;

  // How this directory is shown in error texts (its path).
  const std::string& shown() const { return shown_; }

 private:
  DirHandle(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}
  int fd_ = -1;
  std::string shown_;
};

}  // namespace movralin::platform

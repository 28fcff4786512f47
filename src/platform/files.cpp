#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/errors.h"

namespace movralin::platform {
namespace {

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::string tempNameFor(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  PathParts p = splitPath(path);
  char suffix[20];
  snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return p.dir + "/." + p.name + ".tmp-" + suffix;
}

Result<void> removeBelow(int dirFd, const std::string& name, const std::string& shown, int depth) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(sysError("remove", shown, errno));
  if (depth > 256) return fail("remove " + shown + ": directories nested too deeply");
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", shown, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(sysError("open", shown, e));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  Result<void> first;
  for (const auto& n : names) {
    auto r = removeBelow(::dirfd(dir), n, shown + "/" + n, depth + 1);
    if (!r && first) first = r;
  }
  ::closedir(dir);
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
    first = fail(sysError("remove", shown, errno));
  }
  return first;
}

bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, std::uint32_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = tempNameFor(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) return fail(sysError("open", tmp, errno));
  }
  if (fd < 0) return fail(sysError("open", tmp, EEXIST));
  auto cleanup = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto r = writeAll(fd, data, tmp); !r) return cleanup(r.error());
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return cleanup(sysError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return cleanup(sysError("sync", tmp, errno));
  if (::close(fd) != 0) {
    fd = -1;
    return cleanup(sysError("close", tmp, errno));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(sysError("rename", path, errno));
  return {};
}

Result<void> writeFileInPlace(const std::string& path, std::string_view data, std::uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(sysError("open", path, errno));
  auto r = writeAll(fd, data, path);
  if (::close(fd) != 0 && r) return fail(sysError("close", path, errno));
  return r;
}

void writeToDescriptor(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::size_t atomicWriteLimit() { return PIPE_BUF; }

void writeOnce(int fd, std::string_view data) {
  while (::write(fd, data.data(), data.size()) < 0 && errno == EINTR) {
  }
}

Result<std::uint32_t> fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

Result<void> setFileMode(const std::string& path, std::uint32_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), 0) != 0)
    return fail(sysError("chmod", path, errno));
  return {};
}

Result<void> removeTree(const std::string& path) {
  PathParts p = splitPath(path);
  int fd = ::open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", p.dir, errno));
  auto r = removeBelow(fd, p.name, path, 0);
  ::close(fd);
  return r;
}

Result<void> makePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(sysError("mkdir", path, errno));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  int rc = ::fchmod(fd, 0700);  // the umask may have taken bits away, never added any
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(sysError("chmod", path, e));
  return {};
}

// --- ReadFile ---

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}
ReadFile::ReadFile(ReadFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), size_(o.size_) {}
ReadFile& ReadFile::operator=(ReadFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    size_ = o.size_;
  }
  return *this;
}

Result<ReadFile> ReadFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  ReadFile f(fd, path, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

Result<std::string> ReadFile::readAt(std::uint64_t offset, std::size_t len) const {
  std::string out(len, '\0');
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path_, errno));
    if (n == 0) return fail("read " + path_ + ": unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// --- WriteFile ---

WriteFile::~WriteFile() {
  if (fd_ >= 0) ::close(fd_);
}
WriteFile::WriteFile(WriteFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
WriteFile& WriteFile::operator=(WriteFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<WriteFile> WriteFile::createExclusive(const std::string& path, std::uint32_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(sysError("open", path, errno));
  return WriteFile(fd, path);
}

Result<void> WriteFile::write(std::string_view data) { return writeAll(fd_, data, path_); }

// --- DirHandle ---

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}
DirHandle::DirHandle(DirHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), shown_(std::move(o.shown_)) {}
DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    shown_ = std::move(o.shown_);
  }
  return *this;
}

Result<DirHandle> DirHandle::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  return DirHandle(fd, path);
}

Result<DirHandle> DirHandle::subdirectory(const std::string& name) const {
  std::string sub = shown_ + "/" + name;
  if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(sysError("mkdir", sub, errno));
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (isLinkAt(fd_, name)) return fail("mkdir " + sub + ": refusing to follow a symbolic link");
    return fail(sysError("mkdir", sub, e));
  }
  return DirHandle(fd, sub);
}

Result<WriteFile> DirHandle::createFile(const std::string& name, std::uint32_t mode) const {
  std::string path = shown_ + "/" + name;
  // An existing entry must be a regular file with no other name: a link
  // (symbolic or hard) or a special file is never written through. The open
  // checks again (no link followed, no wait on a pipe) and truncates only
  // after the checks.
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("open " + path + ": refusing to follow a symbolic link");
    if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  }
  int fd =
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return fail("open " + path + ": refusing to follow a symbolic link");
    return fail(sysError("open", path, e));
  }
  WriteFile out(fd, path);
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  if (st.st_nlink > 1) return fail("open " + path + ": file has other links");
  if (::ftruncate(fd, 0) != 0) return fail(sysError("truncate", path, errno));
  return out;
}

}  // namespace movralin::platform

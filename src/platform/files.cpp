#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace movralin::platform {
namespace {

Error sysError(const char* op, const std::string& path, int e) {
  return Error{std::string(op) + " " + path + ": " + errnoText(e)};
}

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
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[20];
  snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return dir + "." + base + ".tmp-" + suffix;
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

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = tempNameFor(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return fail(sysError("open", tmp, errno));
  }
  if (fd < 0) return fail(sysError("open", tmp, EEXIST));
  auto cleanup = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto r = writeAll(fd, data, tmp); !r) return cleanup(r.error());
  if (::fchmod(fd, mode) != 0) return cleanup(sysError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return cleanup(sysError("sync", tmp, errno));
  if (::close(fd) != 0) {
    fd = -1;
    return cleanup(sysError("close", tmp, errno));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(sysError("rename", path, errno));
  return {};
}

Result<void> writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", path, errno));
  auto r = writeAll(fd, data, path);
  if (::close(fd) != 0 && r) return fail(sysError("close", path, errno));
  return r;
}

}  // namespace movralin::platform

#include "platform/instance_lock.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace movralin::platform {

InstanceLock::~InstanceLock() { ::close(fd_); }

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) return std::unique_ptr<InstanceLock>();
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return fail("another instance is running");
    return fail("lock " + path + ": " + errnoText(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

}  // namespace movralin::platform

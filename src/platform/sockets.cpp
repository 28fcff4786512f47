/*
 * Thin wrappers over socket system calls that convert between the caller's plain types and the
 * system's address and vector types, and return the system call's result unchanged. A failure
 * comes back as a negative result, with errno copied to err where that pointer is given.
 */
#include "platform/sockets.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace movralin::platform {

int openSocket(int family, int type, int protocol, int* err) {
  // Every socket is created close-on-exec and non-blocking.
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0 && err != nullptr) *err = errno;
  return fd;
}

int closeSocket(int fd) { return ::close(fd); }

long bytesWaiting(int fd) {
  int n = 0;
  // Gives -1 when ioctl fails; otherwise gives the byte count that FIONREAD reports.
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int connectSocket(int fd, const void* address, unsigned addressLength) {
  return ::connect(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(addressLength));
}

long receiveFrom(int fd, void* buffer, std::size_t length, int flags, void* from, unsigned* fromLength) {
  // fromLength is both input and output: it gives the room in from and receives the address length
  // the system filled in.
  socklen_t len = fromLength != nullptr ? static_cast<socklen_t>(*fromLength) : 0;
  ssize_t n =
      ::recvfrom(fd, buffer, length, flags, static_cast<sockaddr*>(from), fromLength != nullptr ? &len : nullptr);
  if (fromLength != nullptr) *fromLength = static_cast<unsigned>(len);
  return static_cast<long>(n);
}

long sendVector(int fd, const void* vectors, int count) {
  return static_cast<long>(::writev(fd, static_cast<const iovec*>(vectors), count));
}

// pollfd entries are built in item order, so entry k of the result belongs to items[k]. POLLERR or
// POLLHUP mark an item both readable and writable, so the caller's next read or write reports the
// condition. Returns the count of ready descriptors, 0 on time-out; on failure the items are left
// untouched.
int waitReady(std::vector<PollItem>& items, int timeoutMs, int* err) {
  std::vector<pollfd> fds;
  fds.reserve(items.size());
  for (const auto& i : items) {
    short ev = 0;
    if (i.wantRead) ev |= POLLIN;
    if (i.wantWrite) ev |= POLLOUT;
    fds.push_back(pollfd{i.fd, ev, 0});
  }
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  if (r < 0) {
    if (err != nullptr) *err = errno;
    return r;
  }
  for (std::size_t k = 0; k < items.size(); ++k) {
    short rev = fds[k].revents;
    items[k].readable = (rev & (POLLIN | POLLERR | POLLHUP)) != 0;
    items[k].writable = (rev & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
  return r;
}

}  // namespace movralin::platform

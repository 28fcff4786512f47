// Sockets as the network libraries (the DNS client) drive them. Thin: each
// call gives what the system call gives (-1 on failure) and leaves the error
// number in *err where it takes one; addresses and vectors are passed through
// as the library hands them over.
#pragma once

#include <cstddef>
#include <vector>

namespace movralin::platform {

// A new socket, non-blocking and not inherited by child processes.
int openSocket(int family, int type, int protocol, int* err);
int closeSocket(int fd);
int connectSocket(int fd, const void* address, unsigned addressLength);
long receiveFrom(int fd, void* buffer, std::size_t length, int flags, void* from, unsigned* fromLength);
long sendVector(int fd, const void* vectors, int count);
// Bytes received and not yet read; -1 on failure.
long bytesWaiting(int fd);

// Waits up to `timeoutMs` until one of the descriptors is ready. Gives the
// number ready (0 on time-out, -1 on error with *err set); fills in
// `readable`/`writable` (errors and hang-ups count as both).
struct PollItem {
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  bool readable = false;
  bool writable = false;
};
int waitReady(std::vector<PollItem>& items, int timeoutMs, int* err);

}  // namespace movralin::platform
